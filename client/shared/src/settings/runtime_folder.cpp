#include "tc/runtime_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tc/text.hpp"
#include "tc/unique_fd.hpp"

namespace tc {
namespace {

constexpr char failure[] = "Could not prepare the runtime folder";

[[noreturn]] void refuse(const std::filesystem::path& folder, const std::string& what) {
  throw std::runtime_error("The folder " + folder.string() + " " + what);
}

// Makes the folder (0700) when missing. The folder is opened without
// following a link, so a link planted under its name is refused, and so is
// a folder of another account or one that others may write to: what is in
// it could be theirs. A folder of the user's own that nobody else could
// write to (made by hand, with the usual mode 0755) is made private here.
void ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw_system_error(failure, errno);
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd) {
    const int error = errno;
    if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      refuse(folder, "is a symbolic link. Remove the link, then try again.");
    if (error == ENOTDIR)
      throw std::runtime_error("Something other than a folder is at " + folder.string() +
                               ". Remove it, then try again.");
    throw_system_error(failure, error);
  }
  if (::fstat(fd.get(), &info) != 0) throw_system_error(failure, errno);
  if (info.st_uid != ::geteuid()) refuse(folder, "belongs to another account. Remove it, then try again.");
  if ((info.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    refuse(folder, std::string("may be written by other accounts (mode ") + mode +
                       "). Check what is in it, then make it yours alone with chmod 700 (or remove it), and try "
                       "again.");
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) throw_system_error(failure, errno);
}

// ${XDG_CACHE_HOME:-$HOME/.cache}, the home folder taken from the account
// when HOME is unset or relative.
std::filesystem::path user_cache_directory() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return cache;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".cache";
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    throw_system_error(failure, ENOENT);
  return std::filesystem::path(found->pw_dir) / ".cache";
}

}  // namespace

std::filesystem::path choose_runtime_directory(const char* xdg_runtime,
                                               const std::function<std::filesystem::path()>& cache) {
  if (xdg_runtime && xdg_runtime[0] == '/') {
    const auto folder = std::filesystem::path(xdg_runtime) / "tovelcove";
    ensure_private_folder(folder);
    return folder;
  }
  // Never a name in the shared temporary folder: anyone can take it first or
  // free it later, and a choice that depends on what others do there would
  // put the instance lock of two starts in two places.
  const auto base = cache();
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);
  const auto own = base / "tovelcove-runtime";
  ensure_private_folder(own);
  return own;
}

std::filesystem::path runtime_directory() {
  return choose_runtime_directory(std::getenv("XDG_RUNTIME_DIR"), user_cache_directory);
}

std::filesystem::path runtime_subdirectory(const char* name) {
  const auto folder = runtime_directory() / name;
  ensure_private_folder(folder);
  return folder;
}

}  // namespace tc
