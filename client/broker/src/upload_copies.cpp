/*
 * Copies the files and folders a person chose into a new upload folder, where a page can read
 * them. copy_for_upload makes that folder and one numbered folder for each chosen path, then hands
 * each opened source to a Copier, which counts entries over the whole upload and checks the free
 * space before each file. Folders below the parent are reached by descriptor, one name at a time,
 * so no link there is followed. Once the upload folder exists, a failure travels as an exception
 * to copy_for_upload, which removes the partial tree and throws it on.
 */
#include "upload_copies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "downloads.hpp"
#include "tc/text.hpp"
#include "tc/unique_fd.hpp"

namespace tc {
namespace {

constexpr char too_many_paths[] = "Choose at most 150 files at once, or a folder that holds them.";
constexpr char too_many_entries[] = "The folder holds too many files to hand to a page (at most 10,000).";
constexpr char no_space[] = "There is not enough free space to hand these files to the page.";
constexpr char copy_failed[] = "Could not hand the files to the page.";
constexpr char not_text_name[] = "A chosen file's name is not UTF-8 text: rename it to hand it to the page.";
constexpr std::size_t copy_block = 1 << 20;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The names of a folder's entries, "." and ".." left out.
std::vector<std::string> entries_of(int folder) {
  std::vector<std::string> names;
  // closedir() closes the descriptor it was given, so a duplicate keeps the caller's open. Both
  // share one read position, hence the rewind below.
  const int own = ::dup(folder);
  if (own < 0) return names;
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    ::close(own);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// One Copier serves a whole upload, so its count runs across all chosen paths. It borrows the root
// descriptor, which must stay open as long as it is used.
class Copier {
 public:
  explicit Copier(int root) : root_(root) {}

  // One chosen path: `source` is open on it, `name` its name in `target`.
  void copy_chosen(int source, const struct stat& info, int target, const std::string& name, bool folders) {
    if (S_ISREG(info.st_mode)) return copy_file(source, info, target, name, name);
    // The last name is the path shown in messages; it grows with each level ("photos", then
    // "photos/2024"), while the name used on disk stays a single component.
    if (folders && S_ISDIR(info.st_mode)) return copy_folder(source, info, target, name, name, 0);
    fail("Could not read " + name + ".");
  }

 private:
  void count_entry() {
    // Counted first, then compared: entry 10,000 passes and entry 10,001 fails. A chosen folder
    // counts as an entry, its numbered holder does not.
    if (++entries_ > max_upload_entries) fail(too_many_entries);
  }

  void check_space(std::uint64_t size) const {
    struct statvfs space {};
    if (::fstatvfs(root_, &space) != 0) return;  // the write tells, if it must
    // f_bavail is what an unprivileged process may still use, counted in units of f_frsize.
    const std::uint64_t available = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    // A 10 MiB file needs 74 MiB available, as the 64 MiB margin must remain after it.
    if (size + upload_free_margin > available) fail(no_space);
  }

  void copy_file(int source, const struct stat& info, int target, const std::string& name, const std::string& shown) {
    count_entry();
    check_space(static_cast<std::uint64_t>(info.st_size));
    // O_EXCL makes an existing name an error and never overwrites it. Mode 0444 binds later opens
    // only; this descriptor can still write.
    const UniqueFd copy(open_retrying(target, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
    if (!copy) fail(copy_failed);
    // Blocking reads from here on: it is a regular file.
    const int flags = ::fcntl(source, F_GETFL);
    if (flags >= 0) ::fcntl(source, F_SETFL, flags & ~O_NONBLOCK);
    bool plain = false;  // copy_file_range cannot serve: read and write
    std::vector<char> block;
    for (;;) {
      if (!plain) {
        // Null offsets make both files' own positions advance, so the read and write fallback can
        // go on from where this stopped.
        const ssize_t moved = ::copy_file_range(source, nullptr, copy.get(), nullptr, copy_block, 0);
        if (moved > 0) continue;
        if (moved == 0) break;
        if (errno == EINTR) continue;
        // These errors mean that this pair of files or this kernel cannot copy directly, so the
        // fallback takes over. Others end the copy.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) {
          if (errno == ENOSPC || errno == EDQUOT) fail(no_space);
          fail("Could not read " + shown + ".");
        }
        plain = true;
        block.resize(copy_block);
      }
      const ssize_t got = ::read(source, block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail("Could not read " + shown + ".");
      if (got == 0) break;
      if (!write_all(copy.get(), block.data(), static_cast<std::size_t>(got))) {
        if (errno == ENOSPC || errno == EDQUOT) fail(no_space);
        fail(copy_failed);
      }
    }
    // The page sees when the person's file last changed.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::futimens(copy.get(), times);
  }

  // Makes the folder, then goes through the source's entries and calls itself for subfolders. The
  // mode is 0755 because the copies still have to be created inside.
  void copy_folder(int source, const struct stat& info, int target, const std::string& name, const std::string& shown,
                   int depth) {
    // The chosen folder has depth 0, so depths 0 to 64 are copied and depth 65 fails the whole
    // upload.
    if (depth > max_upload_depth) fail(too_many_entries);
    count_entry();
    if (::mkdirat(target, name.c_str(), 0755) != 0) fail(copy_failed);
    const UniqueFd folder(open_retrying(target, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) fail(copy_failed);
    for (const std::string& entry : entries_of(source)) {
      // Hidden entries are not handed to pages: they are not copied.
      if (entry.front() == '.') continue;
      if (!is_valid_utf8(entry)) fail(not_text_name);
      const std::string inside = shown + "/" + entry;
      // Links are not followed: what the person chose is what the folder holds.
      const UniqueFd child(
          open_retrying(source, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!child) {
        if (errno == ELOOP || errno == ENXIO || errno == ENOENT) continue;  // a link, a socket, gone meanwhile
        fail("Could not read " + inside + ".");
      }
      struct stat child_info {};
      // The type is taken from the open descriptor, so a name exchanged after the open changes
      // nothing.
      if (::fstat(child.get(), &child_info) != 0) fail("Could not read " + inside + ".");
      if (S_ISREG(child_info.st_mode))
        copy_file(child.get(), child_info, folder.get(), entry, inside);
      else if (S_ISDIR(child_info.st_mode))
        copy_folder(child.get(), child_info, folder.get(), entry, inside, depth + 1);
      // Devices and pipes are nothing a page can read.
    }
    // Set once the entries are in, since each one created changes the folder's modification time.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::futimens(folder.get(), times);
  }

  int root_;
  std::size_t entries_ = 0;
};

// Empties a folder from the bottom up, then removes it. A failure is remembered but does not stop
// the work, so as much as possible goes.
bool remove_tree_below(int parent, const std::string& name, int depth) noexcept {
  const UniqueFd folder(open_retrying(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT) return true;
    // A file or a link in its place: the name itself goes.
    return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  // Folders at depth 256 are not read, which bounds the recursion and the open descriptors. The
  // result is then false, even if the folder was empty and could be removed.
  bool removed = depth < 256;
  if (removed) {
    for (const std::string& entry : entries_of(folder.get())) {
      struct stat info {};
      if (::fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // The recursive call stands left of the && so that it runs even after an earlier entry
      // failed.
      if (S_ISDIR(info.st_mode))
        removed = remove_tree_below(folder.get(), entry, depth + 1) && removed;
      else if (::unlinkat(folder.get(), entry.c_str(), 0) != 0 && errno != ENOENT)
        removed = false;
    }
  }
  return (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && removed;
}

}  // namespace

bool is_upload_name(const std::string& name) noexcept {
  // Refusing a leading dot also refuses "." and "..", and the letters allowed below leave out the
  // slash.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '{' ||
                       c == '}' || c == '.' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

std::vector<std::string> copy_for_upload(int parent, const std::string& upload,
                                         const std::vector<std::filesystem::path>& chosen, bool folders) {
  if (chosen.size() > max_upload_paths) fail(too_many_paths);
  // Stays outside the try block: if the folder already exists, mkdirat fails and the clean-up must
  // not delete what was there.
  if (!is_upload_name(upload) || ::mkdirat(parent, upload.c_str(), 0755) != 0) fail(copy_failed);
  std::vector<std::string> made;
  try {
    const UniqueFd root(open_retrying(parent, upload.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat root_info {};
    // The folder just made, and no other put in its place.
    if (!root || ::fstat(root.get(), &root_info) != 0 || root_info.st_uid != ::geteuid()) fail(copy_failed);
    Copier copier(root.get());
    std::size_t number = 0;
    for (const std::filesystem::path& path : chosen) {
      // A path that ends in a slash has an empty filename and is refused below.
      const std::string name = path.filename().string();
      if (!path.is_absolute() || name.empty() || name == "." || name == "..") fail("Could not read " + path.string() + ".");
      // Its path goes to the window as text, and to the page as a name.
      if (!is_valid_utf8(name)) fail(not_text_name);
      // The person's own choice: a link they chose is followed to what it names.
      const UniqueFd source(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat info {};
      if (!source || ::fstat(source.get(), &info) != 0) fail("Could not read " + name + ".");
      // Counted up before use, so the first holder is "1". Two chosen files named a.txt become
      // "1/a.txt" and "2/a.txt".
      const std::string holder_name = std::to_string(++number);
      if (::mkdirat(root.get(), holder_name.c_str(), 0755) != 0) fail(copy_failed);
      const UniqueFd holder(
          open_retrying(root.get(), holder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!holder) fail(copy_failed);
      copier.copy_chosen(source.get(), info, holder.get(), name, folders);
      made.push_back(holder_name + "/" + name);
    }
  } catch (...) {
    // The descriptors opened in the try block are closed by now; the result is ignored because the
    // first error is the one to report.
    remove_tree_at(parent, upload);
    throw;
  }
  return made;
}

bool remove_tree_at(int parent, const std::string& name) noexcept { return remove_tree_below(parent, name, 0); }

}  // namespace tc
