// Landlock file rules of a sandboxed child, through the raw system calls.
//
// The rights a ruleset handles grow with the kernel's Landlock ABI; rights
// that a kernel does not know cannot be restricted there and are left out.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "tc/unique_fd.hpp"
#include "sandbox_rules.hpp"

namespace tc::platform {
namespace {

// The ruleset attribute as the newest kernels read it; older kernels take
// the prefix they know when given its size.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// Rights by the ABI version that introduced them.
constexpr std::uint64_t access_execute = 1ULL << 0;
constexpr std::uint64_t access_write_file = 1ULL << 1;
constexpr std::uint64_t access_read_file = 1ULL << 2;
constexpr std::uint64_t access_read_dir = 1ULL << 3;
constexpr std::uint64_t abi1_rights = (1ULL << 13) - 1;  // execute .. make_sym
constexpr std::uint64_t access_refer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t access_truncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t access_ioctl_dev = 1ULL << 15;   // ABI 5
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t scope_signal = 1ULL << 1;                // ABI 6

// Rights that make sense on a file rather than a folder.
constexpr std::uint64_t file_rights = access_execute | access_write_file | access_read_file | access_truncate |
                                      access_ioctl_dev;

std::uint64_t handled_rights(int abi) {
  std::uint64_t rights = abi1_rights;
  if (abi >= 2) rights |= access_refer;
  if (abi >= 3) rights |= access_truncate;
  if (abi >= 5) rights |= access_ioctl_dev;
  return rights;
}

std::uint64_t rights_for(FileAccess access) {
  switch (access) {
    case FileAccess::read:
      return access_execute | access_read_file | access_read_dir;
    case FileAccess::device:
      return access_read_file | access_read_dir | access_write_file | access_truncate | access_ioctl_dev;
    case FileAccess::write:
      return ~0ULL;
  }
  return 0;
}


}  // namespace

int landlock_abi() noexcept {
  long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
#ifdef TC_LANDLOCK_ABI_CAP
  // A test build that behaves as on an older kernel.
  if (version > TC_LANDLOCK_ABI_CAP) version = TC_LANDLOCK_ABI_CAP;
#endif
  return version > 0 ? static_cast<int>(version) : 0;
}

namespace detail {

const char* access_tag(FileAccess access) {
  switch (access) {
    case FileAccess::read:
      return "r";
    case FileAccess::device:
      return "d";
    case FileAccess::write:
      return "w";
  }
  return "r";
}

bool access_from_tag(std::string_view tag, FileAccess& access) {
  if (tag == "r") {
    access = FileAccess::read;
  } else if (tag == "d") {
    access = FileAccess::device;
  } else if (tag == "w") {
    access = FileAccess::write;
  } else {
    return false;
  }
  return true;
}

int create_ruleset(const std::vector<FileRule>& rules, int abi) {
  abi = std::min(abi, landlock_abi());
  if (abi < 1) return -1;
  RulesetAttr attr{};
  attr.handled_access_fs = handled_rights(abi);
  std::size_t attr_size = sizeof(std::uint64_t);
  if (scopes_abstract_sockets(abi)) {
    // Signals and abstract sockets reach only processes of the same sandbox.
    attr.scoped = scope_abstract_unix_socket | scope_signal;
    attr_size = sizeof attr;
  }
  int raw = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0));
  if (raw < 0) throw SpawnError(SpawnStage::confine, errno);
  // The child's standard descriptors are set up around it: keep it above them.
  if (raw < 3) {
    const int moved = ::fcntl(raw, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(raw);
    if (moved < 0) throw SpawnError(SpawnStage::confine, error);
    raw = moved;
  }
  UniqueFd ruleset(raw);

  for (const FileRule& rule : rules) {
    UniqueFd parent(::open(rule.path.c_str(), O_PATH | O_CLOEXEC));
    if (parent.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      throw SpawnError(SpawnStage::confine, errno);
    }
    struct stat info {};
    if (::fstat(parent.get(), &info) != 0) throw SpawnError(SpawnStage::confine, errno);
    landlock_path_beneath_attr beneath{};
    beneath.parent_fd = parent.get();
    beneath.allowed_access = rights_for(rule.access) & attr.handled_access_fs;
    if (!S_ISDIR(info.st_mode)) beneath.allowed_access &= file_rights;
    if (beneath.allowed_access == 0) continue;
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
      throw SpawnError(SpawnStage::confine, errno);
  }
  return ruleset.release();
}

int restrict_self(int ruleset) noexcept {
  return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset, 0));
}

}  // namespace detail

}  // namespace tc::platform
