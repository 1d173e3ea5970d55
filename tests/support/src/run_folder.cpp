/*
 * Makes a temporary folder under /run with a given owner and mode, which takes root; an empty
 * path_ means there is none, whether for lack of root or after a failed step.
 */
#include "tc/test/run_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace tc::test {

RunFolder::RunFolder(uid_t owner, gid_t group, mode_t mode) {
  if (::getuid() != 0) return;
  std::string pattern = "/run/tovelcove-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return;
  path_ = pattern;
  if (::chown(path_.c_str(), owner, group) != 0 || ::chmod(path_.c_str(), mode) != 0) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }
}

RunFolder::~RunFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path RunFolder::through_var_run() const {
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/var/run", error);
  // Only when /var/run links to /run do both names reach the same folder.
  if (error || path_.empty() || (target != "/run" && target != "../run")) return {};
  return std::filesystem::path("/var/run") / path_.filename();
}

}  // namespace tc::test
