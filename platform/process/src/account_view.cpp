#include "account_view.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tc::platform::detail {
namespace {

// The view's root: a folder every system has, which bubblewrap itself does not
// use (it builds the new root on /tmp). A fresh file system is mounted over it
// in the child's own mount namespace only; what the sandbox gets from below
// it is bound before that, so nothing of it is lost.
constexpr char view_root[] = "/run";

// "/proc/self/fd/<fd>" without the allocating formatters. Async-signal-safe.
void descriptor_link(int fd, char (&out)[32]) noexcept {
  constexpr char prefix[] = "/proc/self/fd/";
  char digits[12];
  int count = 0;
  unsigned int value = static_cast<unsigned int>(fd);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 11);
  std::size_t at = 0;
  for (const char c : prefix)
    if (c != '\0') out[at++] = c;
  while (count > 0) out[at++] = digits[--count];
  out[at] = '\0';
}

}  // namespace

const std::string& AccountView::stage(const std::filesystem::path& path) {
  const std::string source = path.string();
  if (const auto found = index_.find(source); found != index_.end()) return staged_[found->second];
  WalkedPath walked;
  if (!resolve_walking(path, walked)) {
    // A path that is not there is left out, as the launcher leaves it out.
    if (errno != ENOENT && errno != ENOTDIR) throw SpawnError(SpawnStage::confine, errno);
    walked = WalkedPath{};
  }
  index_.emplace(source, sources_.size());
  sources_.push_back(std::move(walked));
  staged_.push_back(std::string(view_root) + "/.tovel-cove-" + std::to_string(staged_.size()));
  opened_.push_back(-1);
  return staged_.back();
}

bool AccountView::enter(const Account& account) noexcept {
  // Nothing done here reaches the host's mount table.
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Opened in this namespace, so that each is a mount of it that can be
  // bound; each is what the walk found, reached without following a link.
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i].path.empty()) continue;
    opened_[i] = open_without_links(sources_[i].path.c_str());
    if (opened_[i] < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return false;
    }
    struct stat info {};
    if (::fstat(opened_[i], &info) != 0) return false;
    if (info.st_dev != sources_[i].device || info.st_ino != sources_[i].inode) {
      errno = ESTALE;
      return false;
    }
  }
  if (::mount("tovel-cove-view", view_root, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
    return false;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (opened_[i] < 0) continue;
    struct stat info {};
    if (::fstat(opened_[i], &info) != 0) return false;
    const char* place = staged_[i].c_str();
    if (S_ISDIR(info.st_mode)) {
      if (::mkdir(place, 0755) != 0) return false;
    } else {
      const int made = ::open(place, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (made < 0) return false;
      ::close(made);
    }
    char link[32];
    descriptor_link(opened_[i], link);
    if (::mount(link, place, nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    ::close(opened_[i]);
    opened_[i] = -1;
  }
  // The account's own ids and nothing of root's: no supplementary groups, and
  // the change of user takes the capabilities with it.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) return false;
  if (::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0) return false;
  if (::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0) return false;
  return true;
}

}  // namespace tc::platform::detail
