/*
 * Mounts a fresh tmpfs over a folder so that its contents drop out of view, then bind-mounts
 * chosen paths from below it back at their old places. The result is an empty string on success,
 * or else a message naming the step that failed. A failure after the tmpfs is mounted leaves it in
 * place.
 */
#include "tc/test/hidden_folder.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tc::test {

namespace fs = std::filesystem;

namespace {

// Purely lexical, so both paths must already be canonical. With folder /a, the path /a/b gives b
// and passes, while /a gives . and /c gives ../c, and both fail.
bool lies_below(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

}  // namespace

std::string hide_folder_keeping(const fs::path& folder, const std::vector<fs::path>& keep, const char* options) {
  std::error_code error;
  const fs::path hidden = fs::canonical(folder, error);
  if (error) return "cannot resolve " + folder.string() + ": " + error.message();
  // The kept folders are opened first: once the tmpfs is mounted, their
  // descriptors are the only way left to them.
  struct Kept {
    fs::path path;
    int fd;
  };
  std::vector<Kept> kept;
  const auto close_all = [&] {
    for (const Kept& k : kept) ::close(k.fd);
  };
  for (const fs::path& path : keep) {
    const fs::path real = fs::canonical(path, error);
    if (error) {
      close_all();
      return "cannot resolve " + path.string() + ": " + error.message();
    }
    // A path outside the hidden folder stays visible anyway, so it needs no descriptor.
    if (!lies_below(real, hidden)) continue;
    // O_PATH needs no read permission on the target and is enough for a bind mount through
    // /proc/self/fd.
    const int fd = ::open(real.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      close_all();
      return "cannot open " + real.string() + ": " + std::strerror(e);
    }
    kept.push_back({real, fd});
  }
  if (::mount("tmpfs", hidden.c_str(), "tmpfs", 0, options) != 0) {
    const int e = errno;
    close_all();
    return "cannot mount a tmpfs over " + hidden.string() + ": " + std::strerror(e);
  }
  std::string problem;
  for (const Kept& k : kept) {
    if (!problem.empty()) break;
    // A file keeps a file to bind over, a folder a folder.
    const bool directory = fs::is_directory("/proc/self/fd/" + std::to_string(k.fd), error);
    fs::create_directories(directory ? k.path : k.path.parent_path(), error);
    if (!directory && !error) ::close(::open(k.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Walks up from the mount point, stopping short of the hidden folder, and sets 0755 because
    // the umask may have narrowed the new folders.
    for (fs::path up = directory ? k.path : k.path.parent_path(); !error && lies_below(up, hidden);
         up = up.parent_path())
      fs::permissions(up, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, error);
    if (error) {
      problem = "cannot make " + k.path.string() + " in the fresh " + hidden.string() + ": " + error.message();
      break;
    }
    const std::string source = "/proc/self/fd/" + std::to_string(k.fd);
    if (::mount(source.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      problem = "cannot put " + k.path.string() + " back: " + std::strerror(errno);
  }
  close_all();
  return problem;
}

}  // namespace tc::test
