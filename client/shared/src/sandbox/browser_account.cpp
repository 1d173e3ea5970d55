// The account the window program runs as when root starts it.
//
// Page code runs in the web engine's own sandbox, nested in the window
// program's, which the engine can build only where the window program is not
// root (bubblewrap covers parts of root's /proc, which a nested sandbox's own
// /proc may then not hide). Nor should page code ever run as root: root owns
// the files it sees and the kernel's settings answer to it. So a run started
// by root gives its window program a system account of its own, and hands it
// the folders it writes: from then on it is the same sandbox as an ordinary
// user's, with the same nested sandbox for its pages.
#include "browser_account.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "tc/text.hpp"
#include "tc/unique_fd.hpp"

namespace tc {
namespace {

// Folders nest no deeper than this in what is handed over.
constexpr int deepest = 128;

// Gives what root owns in the folder (and below) to the account. Nothing is
// followed: every entry is reached through the folder's descriptor without
// following links, so a link or a folder moved meanwhile cannot make root
// change the owner of anything outside. A file with more than one name is
// left as it is: another of its names may be outside.
void give_what_root_owns(int folder, const platform::Account& account, int depth) {
  if (depth > deepest) throw_system_error("Could not protect session directory", ELOOP);
  const int listing = ::dup(folder);
  if (listing < 0) throw_system_error("Could not protect session directory", errno);
  DIR* entries = ::fdopendir(listing);
  if (!entries) {
    ::close(listing);
    throw_system_error("Could not protect session directory", errno);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(entries);
  for (const std::string& name : names) {
    const UniqueFd item(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (item.get() < 0) continue;  // gone meanwhile
    struct stat info {};
    if (::fstat(item.get(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      const UniqueFd below(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (below.get() < 0) continue;
      struct stat opened {};
      // The folder looked at is the one opened.
      if (::fstat(below.get(), &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) continue;
      if (opened.st_uid == 0 && ::fchown(below.get(), account.uid, account.gid) != 0)
        throw_system_error("Could not protect session directory", errno);
      give_what_root_owns(below.get(), account, depth + 1);
      continue;
    }
    if (info.st_uid != 0 || (!S_ISLNK(info.st_mode) && info.st_nlink != 1)) continue;
    if (::fchownat(item.get(), "", account.uid, account.gid, AT_EMPTY_PATH) != 0)
      throw_system_error("Could not protect session directory", errno);
  }
}

}  // namespace

std::optional<platform::Account> browser_account() {
  if (::geteuid() != 0) return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  const int error = ::getpwnam_r(browser_account_name, &entry, buffer.data(), buffer.size(), &found);
  // Said to root, which needs no sudo; the script is the one the README names.
  if (error != 0 || !found) {
    throw BrowserAccountError("Window account missing \u2014 Tovel Cove",
                              std::string("Tovel Cove was started as root, and runs its window as the system account ") +
                                  browser_account_name +
                                  ", which this computer does not have. Create it with scripts/browser-account of "
                                  "Tovel Cove's source folder, or with this command:\n\nuseradd --system "
                                  "--user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " +
                                  browser_account_name + "\n\nOr start Tovel Cove from your own account.");
  }
  if (found->pw_uid == 0 || found->pw_gid == 0)
    throw BrowserAccountError("Window account unfit \u2014 Tovel Cove",
                              std::string("Tovel Cove was started as root, and runs its window as the system account ") +
                                  browser_account_name + ", which must not be root.");
  return platform::Account{found->pw_uid, found->pw_gid};
}

void give_folder_to(int folder, const platform::Account& account) {
  struct stat info {};
  if (::fstat(folder, &info) != 0) throw_system_error("Could not protect session directory", errno);
  if (info.st_uid == account.uid) return;
  if (info.st_uid != 0) throw_system_error("Could not protect session directory", EPERM);
  if (::fchown(folder, account.uid, account.gid) != 0) throw_system_error("Could not protect session directory", errno);
  give_what_root_owns(folder, account, 0);
}

}  // namespace tc
