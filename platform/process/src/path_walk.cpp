/*
 * Opens, resolves and removes paths one component at a time from a held folder descriptor, so that
 * a link is seen before anything goes through it. walk does this for open_walking, which accepts
 * the links link_is_ours approves, and for open_below, which accepts none. resolve_walking and
 * remove_walking build on open_walking; open_without_links runs its own loop without heap memory.
 * Failures come back as an empty descriptor, -1 or false, with the reason in errno.
 */
#include "tc/platform/path_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace tc::platform {
namespace {

// Counted over a whole walk, links met inside link targets included: the 40th is still followed,
// the 41st gives ELOOP.
constexpr int most_links = 40;
// Bounds the recursion of remove_entry, where every level keeps a folder descriptor open. The
// named entry is depth 0, so a folder at depth 129 is refused.
constexpr int deepest_removal = 128;

bool ours(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// A link in this folder was made by root or the caller's own account, and
// nobody else can swap it: the folder is theirs and only they may write it,
// or it is sticky (only an entry's owner may rename or remove it) and the
// link is theirs.
bool link_is_ours(int folder, const struct stat& link) {
  struct stat info {};
  if (::fstat(folder, &info) != 0 || !ours(info.st_uid)) return false;
  // A root-owned folder of mode 0755 passes whoever owns the link; one of mode 1777 passes only
  // for a link of root or the caller; mode 0775 without the sticky bit fails.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (info.st_mode & S_ISVTX) != 0 && ours(link.st_uid);
}

// The components of a path, "." and empty ones left out.
void add_components(const std::filesystem::path& path, std::deque<std::string>& out, bool in_front) {
  // Gathered first and inserted as a block, which keeps the order at the front too: "a/b" before a
  // pending "c" gives a, b, c.
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (!name.empty() && name != ".") names.push_back(name);
  }
  if (in_front)
    out.insert(out.begin(), names.begin(), names.end());
  else
    out.insert(out.end(), names.begin(), names.end());
}

UniqueFd fail(int error) {
  errno = error;
  return UniqueFd();
}

UniqueFd open_root() { return UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// One component after the other from `folder`; `follow` allows the links
// that link_is_ours accepts (a link's own components go in front of the
// rest, an absolute one from "/" again).
UniqueFd walk(UniqueFd folder, std::deque<std::string> pending, int flags, bool make, bool follow) {
  if (!folder) return UniqueFd();
  // Asked for, the last component is never a link at all.
  const bool follow_last = (flags & O_NOFOLLOW) == 0;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    UniqueFd entry(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry && errno == ENOENT && make) {
      // EEXIST means another process made it first, which serves as well. A missing last component
      // becomes a folder too.
      if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return UniqueFd();
      entry = UniqueFd(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!entry) return UniqueFd();
    struct stat info {};
    if (::fstat(entry.get(), &info) != 0) return UniqueFd();
    if (S_ISLNK(info.st_mode)) {
      if (!follow || (pending.empty() && !follow_last) || ++links > most_links || !link_is_ours(folder.get(), info))
        return fail(ELOOP);
      std::string target(PATH_MAX, '\0');
      // The empty name reads the link that entry already holds, the one just checked. A result
      // that fills the buffer may be cut short and is refused.
      const ssize_t length = ::readlinkat(entry.get(), "", target.data(), target.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return fail(length < 0 ? errno : ELOOP);
      target.resize(static_cast<std::size_t>(length));
      const std::filesystem::path leads(target);
      add_components(leads, pending, true);
      // A relative target goes on from the folder holding the link: in /a, a link to ../x with c
      // pending leaves .., x, c to walk from /a.
      if (leads.is_absolute()) folder = open_root();
      if (!folder) return UniqueFd();
      continue;
    }
    if (!pending.empty()) {
      if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR);
      folder = std::move(entry);
      continue;
    }
    // The last component: opened as asked, and it must be what was looked at.
    if ((flags & O_PATH) != 0 && (flags & O_DIRECTORY) == 0) return entry;
    // An O_PATH descriptor cannot be read or written, so the name is opened again. It may have
    // been swapped in between, hence the comparison of device and inode below.
    UniqueFd opened(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return UniqueFd();
    struct stat again {};
    if (::fstat(opened.get(), &again) != 0) return UniqueFd();
    if (again.st_dev != info.st_dev || again.st_ino != info.st_ino) return fail(EAGAIN);
    return opened;
  }
  // The walk ended in a folder ("/", or a link to one).
  if ((flags & O_PATH) != 0) return folder;
  return UniqueFd(::openat(folder.get(), ".", flags | O_CLOEXEC));
}

bool remove_entry(int parent, const char* name, int depth) noexcept {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  if (depth > deepest_removal) {
    errno = ELOOP;
    return false;
  }
  // Entries that come while it is emptied leave it not empty: a few rounds.
  for (int round = 0; round < 3; ++round) {
    const UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      if (errno == ENOENT) return true;
      // Swapped for a link or a file meanwhile: that goes, unfollowed.
      if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
      return false;
    }
    std::vector<std::string> names;
    try {
      // closedir closes the descriptor given to fdopendir, so it gets a copy and folder stays open
      // for the removals below.
      const int listing = ::dup(folder.get());
      DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
      if (!entries) {
        if (listing >= 0) ::close(listing);
        return false;
      }
      while (const dirent* entry = ::readdir(entries)) {
        const std::string found = entry->d_name;
        if (found != "." && found != "..") names.push_back(found);
      }
      ::closedir(entries);
    } catch (...) {
      errno = ENOMEM;
      return false;
    }
    bool emptied = true;
    // The call stands before && so that one failure does not keep the remaining entries from being
    // removed.
    for (const std::string& below : names) emptied = remove_entry(folder.get(), below.c_str(), depth + 1) && emptied;
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    // Another round helps only if all listed entries went and new ones arrived meanwhile.
    if (!emptied || (errno != ENOTEMPTY && errno != EEXIST)) return false;
  }
  return false;
}

}  // namespace

UniqueFd open_walking(const std::filesystem::path& path, int flags, bool make) {
  if (!path.is_absolute()) return fail(EINVAL);
  try {
    std::deque<std::string> pending;
    add_components(path, pending, false);
    return walk(open_root(), std::move(pending), flags, make, true);
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  }
}

UniqueFd open_below(int base, const std::filesystem::path& relative, int flags, bool make) {
  if (relative.is_absolute()) return fail(EINVAL);
  try {
    std::deque<std::string> pending;
    add_components(relative, pending, false);
    // Checked before anything is made: ".." could climb out of base, as could a link, which the
    // walk refuses. An empty path gives base itself.
    for (const std::string& name : pending)
      if (name == "..") return fail(EINVAL);
    // The walk closes the folder it is given, so it gets a duplicate and base stays open for the
    // caller.
    return walk(UniqueFd(::fcntl(base, F_DUPFD_CLOEXEC, 0)), std::move(pending), flags, make, false);
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  }
}

bool resolve_walking(const std::filesystem::path& path, WalkedPath& out) {
  const UniqueFd fd = open_walking(path, O_PATH);
  if (!fd) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return false;
  // The kernel shows the open object's full path, links already resolved, as the target of this
  // entry.
  std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size() || target[0] != '/') {
    if (length >= 0) errno = ENAMETOOLONG;
    return false;
  }
  target.resize(static_cast<std::size_t>(length));
  // Written only after every check has passed; a failed lookup leaves out as it was.
  out.path = std::move(target);
  out.device = info.st_dev;
  out.inode = info.st_ino;
  return true;
}

// Returns an O_PATH descriptor that the caller must close. A link is refused in any position, the
// last included; repeated and trailing slashes are skipped, and "/" gives the root folder.
int open_without_links(const char* path) noexcept {
  if (path == nullptr || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  char name[NAME_MAX + 1];
  for (const char* at = path;;) {
    while (*at == '/') ++at;
    if (*at == '\0') return folder;
    std::size_t length = 0;
    while (at[length] != '\0' && at[length] != '/') {
      if (length == NAME_MAX) {
        ::close(folder);
        errno = ENAMETOOLONG;
        return -1;
      }
      name[length] = at[length];
      ++length;
    }
    name[length] = '\0';
    at += length;
    const int next = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(folder);
    if (next < 0) {
      errno = error;
      return -1;
    }
    struct stat info {};
    if (::fstat(next, &info) != 0 || S_ISLNK(info.st_mode)) {
      ::close(next);
      errno = ELOOP;
      return -1;
    }
    folder = next;
  }
}

bool remove_below(int parent, const std::string& name) noexcept {
  // Only a plain name is accepted: with a slash or "..", the removal could reach outside parent.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  return remove_entry(parent, name.c_str(), 0);
}

bool remove_walking(const std::filesystem::path& path) noexcept {
  try {
    const UniqueFd parent = open_walking(path.parent_path(), O_RDONLY | O_DIRECTORY);
    // Without a parent folder there is nothing to remove, which counts as success, as in
    // remove_entry.
    if (!parent) return errno == ENOENT;
    // If the last component is a link, the link itself is removed. A path ending in a slash has an
    // empty filename and gives EINVAL.
    return remove_below(parent.get(), path.filename().string());
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

}  // namespace tc::platform
