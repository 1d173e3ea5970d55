// A folder of its own in /run for one test, as a service or an app that runs
// as an account makes there, and the same folder named through /var/run.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace tc::test {

class RunFolder {
 public:
  // Made with this owner, group (-1: unchanged) and mode; the path stays
  // empty where it cannot be made (only root may make a folder in /run).
  explicit RunFolder(uid_t owner, gid_t group = static_cast<gid_t>(-1), mode_t mode = 0700);
  // Removed with everything in it.
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder named through /var/run, where that is a link to /run; else empty.
  std::filesystem::path through_var_run() const;

 private:
  std::filesystem::path path_;
};

}  // namespace tc::test
