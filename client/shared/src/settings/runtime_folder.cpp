#include "tc/runtime_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tc/text.hpp"

namespace tc {
namespace {

constexpr char failure[] = "Could not prepare the runtime folder";

// Makes sure the folder exists, is a real folder of ours and nobody else's.
void ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw_system_error(failure, errno);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_system_error(failure, errno);
  struct stat info {};
  const bool ok = ::fstat(fd, &info) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) throw_system_error(failure, error);
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) throw_system_error(failure, EPERM);
}

}  // namespace

std::filesystem::path runtime_directory() {
  std::filesystem::path folder;
  if (const char* base = std::getenv("XDG_RUNTIME_DIR"); base && base[0] == '/') {
    folder = std::filesystem::path(base) / "tovelcove";
  } else {
    folder = "/tmp/tovelcove-" + std::to_string(::geteuid());
  }
  ensure_private_folder(folder);
  return folder;
}

std::filesystem::path runtime_subdirectory(const char* name) {
  const auto folder = runtime_directory() / name;
  ensure_private_folder(folder);
  return folder;
}

}  // namespace tc
