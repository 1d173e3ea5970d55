// Unpacking a verified package into private staging and running its install
// script under a time limit.
#include "tc/platform/update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "tc/platform/process.hpp"
#include "tc/unique_fd.hpp"

namespace tc::platform::update {
namespace {

namespace fs = std::filesystem;

// Reads a gzip tar package through a borrowed descriptor with libarchive and runs a script from
// it. Version and platform checks each scan the archive for one top-level line, and unpacking
// writes the entries below a folder held open as a descriptor. run_package makes a temporary
// folder, unpacks into it, starts the script and waits for exit, cancel or time limit; the folder
// goes when the function leaves. It does not call the version or platform check, so a caller that
// wants them calls them itself. Failures leave as PackageError, while the script's own exit code
// is returned.
[[noreturn]] void fail(PackageFailure failure, const std::string& detail) { throw PackageError(failure, detail); }

std::string errno_text(int error) { return std::generic_category().message(error); }

// Reads the package with pread from offset 0, so that the caller's file
// offset stays where it was and a descriptor shared with a verifier is read
// from its start.
struct PackageSource {
  // Borrowed: the archive is opened without a close callback, so the descriptor stays open for the
  // caller after the archive is freed.
  int fd = -1;
  off_t offset = 0;
  // Handed to libarchive by pointer, so a block is good only until the next read overwrites it.
  char buffer[65536];
};

la_ssize_t read_source(struct archive* archive, void* context, const void** block) {
  auto* source = static_cast<PackageSource*>(context);
  for (;;) {
    // A return of 0 at the end of the file passes through below as it is, which is how libarchive
    // learns that the input has ended. A signal that interrupts the read only repeats it at the
    // same offset.
    const ssize_t got = ::pread(source->fd, source->buffer, sizeof source->buffer, source->offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      archive_set_error(archive, errno, "%s", "the package could not be read");
      return -1;
    }
    source->offset += got;
    *block = source->buffer;
    return got;
  }
}

struct ArchiveDeleter {
  void operator()(struct archive* archive) const { archive_read_free(archive); }
};

// The components of an entry's name, "." and empty ones dropped. Nothing
// when the name is absolute or climbs ("..").
std::optional<std::vector<std::string>> split_name(std::string_view name) {
  // An empty list and no list mean different things: "./" gives an empty list, the package's own
  // top folder, while "/etc" or "a/../b" gives none. The second is refused although it would end
  // up inside, so no caller has to resolve "..".
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  // The bound includes name.size() so that a name ending in a slash takes one last pass with an
  // empty part, which is dropped. "./bin//run/" thus gives "bin" and "run".
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(at, end - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = end + 1;
  }
  return parts;
}

// The reverse of split_name for a cleaned name: "bin" and "run" give "bin/run", without a leading
// slash, so the result can be appended to the staging path.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : "/") + part;
  return text;
}

// Opens the folder that holds the last component, creating missing folders
// on the way. Never follows a link: a link in the way is refused.
UniqueFd open_parent(int root, const std::vector<std::string>& parts, const std::string& name) {
  // Works on a duplicate, because the result is owned and closed by the caller while root must
  // stay open for the next entry. For a name of one component the loop does not run and the
  // duplicate itself is returned.
  UniqueFd folder(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (folder.get() < 0) fail(PackageFailure::staging, "Could not unpack the package: " + errno_text(errno) + ".");
  // Stops before the last component: for "a/b/c" it opens a, then b inside a, and leaves c to the
  // caller. Each step starts from the descriptor just opened, so a folder already passed is not
  // looked up by path again.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // An existing name is no error here, since entries share folders; whether it really is a
    // folder is settled by the openat that follows.
    if (::mkdirat(folder.get(), parts[i].c_str(), 0700) < 0 && errno != EEXIST)
      fail(PackageFailure::staging, "Could not unpack " + name + ": " + errno_text(errno) + ".");
    UniqueFd next(::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // With O_DIRECTORY and O_NOFOLLOW a link or a plain file in the way shows up as one of these
      // two errors. They blame the package; other errors blame the staging folder.
      if (errno == ELOOP || errno == ENOTDIR)
        fail(PackageFailure::unsafe_entry, "The package entry " + name + " passes through a link or a file.");
      fail(PackageFailure::staging, "Could not unpack " + name + ": " + errno_text(errno) + ".");
    }
    folder = std::move(next);
  }
  return folder;
}

// Permissions worth keeping: read and execute bits, the owner's write; never
// set-id, sticky or write for others (the staging folder is private anyway).
mode_t kept_mode(mode_t mode, mode_t owner) { return (mode & 0755) | owner; }

std::string message_of(struct archive* archive) {
  const char* text = archive_error_string(archive);
  return text != nullptr ? text : "unreadable archive";
}

void write_file(struct archive* archive, struct archive_entry* entry, int folder, const std::string& leaf,
                const std::string& name) {
  // A later entry of the same name replaces the earlier one, as tar does.
  if (::unlinkat(folder, leaf.c_str(), 0) < 0 && errno != ENOENT)
    fail(errno == EISDIR ? PackageFailure::unsafe_entry : PackageFailure::staging,
         "Could not unpack " + name + ": " + errno_text(errno) + ".");
  // The old name was removed first and O_EXCL insists on a new file. Writing into an existing one
  // would also change the content seen under its other hard links, or go through a link. The mode
  // stays 0600 until the data is complete.
  UniqueFd file(::openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) fail(PackageFailure::staging, "Could not unpack " + name + ": " + errno_text(errno) + ".");
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    // Blocks arrive with their own offsets, and a sparse entry skips ranges. Writing at the given
    // offset leaves those ranges as holes that read as zeros.
    const int status = archive_read_data_block(archive, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      fail(PackageFailure::unreadable, "The package is damaged: " + message_of(archive) + ".");
    const char* data = static_cast<const char*>(block);
    while (size > 0) {
      // pwrite may take only part of a block, so pointer, offset and remaining size move on
      // together until nothing is left.
      const ssize_t wrote = ::pwrite(file.get(), data, size, static_cast<off_t>(offset));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) fail(PackageFailure::staging, "Could not unpack " + name + ": " + errno_text(errno) + ".");
      data += wrote;
      offset += wrote;
      size -= static_cast<std::size_t>(wrote);
    }
  }
  // A sparse file may end in a hole: its length is the entry's size.
  if (archive_entry_size_is_set(entry) && ::ftruncate(file.get(), archive_entry_size(entry)) < 0)
    fail(PackageFailure::staging, "Could not unpack " + name + ": " + errno_text(errno) + ".");
  // Set through the descriptor rather than by name, and explicitly, because the mode given at
  // creation is narrowed by the process's umask while fchmod is not.
  if (::fchmod(file.get(), kept_mode(archive_entry_perm(entry), 0600)) < 0)
    fail(PackageFailure::staging, "Could not unpack " + name + ": " + errno_text(errno) + ".");
}

// True when the link, resolved as far as it exists, stays inside the folder.
bool link_stays_inside(const fs::path& root, const fs::path& link) {
  std::error_code error;
  // weakly_canonical resolves the part of the path that exists and tidies the rest, so a dangling
  // link can be judged too. A loop of links gives an error and counts as outside.
  const fs::path target = fs::weakly_canonical(link, error);
  if (error) return false;
  // Compares whole path components, not characters: with root /tmp/p a target /tmp/pq/x stops at
  // the last component and is refused, while /tmp/p/x uses up the root and passes. The root must
  // already be canonical.
  const auto [end, unused] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  return end == root.end();
}

// The archive read from the package descriptor, from its start.
struct OpenArchive {
  std::unique_ptr<struct archive, ArchiveDeleter> archive;
  // Kept on the heap because libarchive holds its raw address; moving an OpenArchive moves the
  // pointer, not the buffer behind it.
  std::unique_ptr<PackageSource> source;
};

// Each call starts a fresh read at offset 0, so the version check, the platform check and the
// unpacking can run one after another on the same descriptor. Only the gzip filter and tar are
// switched on, which keeps libarchive's other format readers out of play.
OpenArchive open_archive(int package) {
  OpenArchive opened{std::unique_ptr<struct archive, ArchiveDeleter>(archive_read_new()),
                     std::make_unique<PackageSource>()};
  if (!opened.archive) fail(PackageFailure::unreadable, "Could not read the package.");
  archive_read_support_filter_gzip(opened.archive.get());
  archive_read_support_format_tar(opened.archive.get());
  opened.source->fd = package;
  if (archive_read_open(opened.archive.get(), opened.source.get(), nullptr, read_source, nullptr) != ARCHIVE_OK)
    fail(PackageFailure::unreadable, "The package is damaged: " + message_of(opened.archive.get()) + ".");
  return opened;
}

bool version_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '+' || c == '_';
}

bool platform_character(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_'; }

// The one line of the regular file `name` at the archive's top level, its
// line end dropped; at most `limit` characters before it. Nothing when the
// file is missing, longer, or not a plain file, and when there are two:
// the package is not trusted to mean either.
std::optional<std::string> read_top_level_line(int package, std::string_view name, std::size_t limit) {
  OpenArchive opened = open_archive(package);
  struct archive* archive = opened.archive.get();
  std::optional<std::string> found;
  bool refused = false;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(archive, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      fail(PackageFailure::unreadable, "The package is damaged: " + message_of(archive) + ".");
    const char* raw = archive_entry_pathname(entry);
    const auto parts = split_name(raw != nullptr ? raw : "");
    // The name is compared after cleaning, so "VERSION" and "./VERSION" would count as the same
    // file. Names that split_name refuses are merely skipped here; unpack_package is where they
    // stop the package.
    if (!parts || parts->size() != 1 || (*parts)[0] != name) continue;
    if (found || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      // The scan goes on after a refusal, so damage further on is still reported as an unreadable
      // package.
      refused = true;
      continue;
    }
    // Two characters more than the limit: one for the line end and one to notice excess. With
    // limit 64, 64 characters and a newline fill 65 and pass, while 65 characters and a newline
    // fill 66 and leave 65, which is too long.
    std::string text(limit + 2, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
      const la_ssize_t got = archive_read_data(archive, text.data() + size, text.size() - size);
      if (got < 0) fail(PackageFailure::unreadable, "The package is damaged: " + message_of(archive) + ".");
      if (got == 0) break;
      size += static_cast<std::size_t>(got);
    }
    text.resize(size);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Text that is too long is stored as an empty string rather than nothing, so a second file of
    // that name is still seen as a duplicate. Both callers refuse empty text.
    found = text.size() <= limit ? std::move(text) : std::string();
  }
  if (refused) return std::nullopt;
  return found;
}

}  // namespace

std::string read_package_version(int package) {
  constexpr char missing[] = "The package does not name its version.";
  const std::optional<std::string> text = read_top_level_line(package, package_version_file, 64);
  // The order matters: the first character is looked at only after the text is known to be
  // non-empty. "1.4.0-rc1" passes and "v1.4.0" fails on its first character. Only one final
  // newline was dropped, so a carriage return or a second line fails the character test.
  if (!text || text->empty() || !std::all_of(text->begin(), text->end(), version_character) ||
      !((*text)[0] >= '0' && (*text)[0] <= '9'))
    fail(PackageFailure::no_version, missing);
  return *text;
}

// Decided when the program is built, not by asking the running machine. check_package_platform
// compares the whole string, so these spellings must match the package's platform line exactly.
std::string_view build_platform() noexcept {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-unknown";  // no package names it: such a build takes no update
#endif
}

void check_package_platform(int package) {
  const std::optional<std::string> text = read_top_level_line(package, package_platform_file, 64);
  // Checked before the text goes into the message below, so what is shown to the user holds only
  // lower-case letters, digits, "-" and "_". An upper-case name counts as no platform, not as a
  // wrong one.
  if (!text || text->empty() || !std::all_of(text->begin(), text->end(), platform_character))
    fail(PackageFailure::no_platform, "The update does not say which system it is for, so it was not installed.");
  if (*text != build_platform())
    fail(PackageFailure::wrong_platform, "The update is for " + *text + ", not for this computer (" +
                                             std::string(build_platform()) + "), so it was not installed.");
}

void unpack_package(int package, const fs::path& folder) {
  // The folder must exist already. Entries are created relative to this descriptor, not through
  // the folder's path. A failure part way leaves what was unpacked so far; in run_package the
  // Staging object clears it.
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) fail(PackageFailure::staging, "Could not open the staging folder: " + errno_text(errno) + ".");

  OpenArchive opened = open_archive(package);
  auto& archive = opened.archive;

  std::vector<fs::path> links;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(archive.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      fail(PackageFailure::unreadable, "The package is damaged: " + message_of(archive.get()) + ".");
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    const auto parts = split_name(name);
    if (!parts) fail(PackageFailure::unsafe_entry, "The package entry " + name + " names a place outside the package.");
    const mode_t type = archive_entry_filetype(entry);
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // "./" itself
      fail(PackageFailure::unsafe_entry, "The package has an entry without a name.");
    }
    const UniqueFd parent = open_parent(root.get(), *parts, name);
    const std::string& leaf = parts->back();
    const mode_t mode = archive_entry_perm(entry);

    // Tested before the type, because a hard link is recognised by having a target. The target
    // must already be unpacked as a regular file: fstatat does not follow a symbolic link, so one
    // standing there is refused.
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      const auto target = split_name(hardlink);
      if (!target || target->empty())
        fail(PackageFailure::unsafe_entry, "The package entry " + name + " links outside the package.");
      const UniqueFd target_parent = open_parent(root.get(), *target, hardlink);
      struct stat info {};
      if (::fstatat(target_parent.get(), target->back().c_str(), &info, AT_SYMLINK_NOFOLLOW) < 0 ||
          !S_ISREG(info.st_mode))
        fail(PackageFailure::unsafe_entry, "The package entry " + name + " links to what is not a file of the package.");
      ::unlinkat(parent.get(), leaf.c_str(), 0);
      if (::linkat(target_parent.get(), target->back().c_str(), parent.get(), leaf.c_str(), 0) < 0)
        fail(PackageFailure::staging, "Could not unpack " + name + ": " + errno_text(errno) + ".");
      continue;
    }

    switch (type) {
      case AE_IFDIR: {
        // The folder may exist from an earlier entry or because open_parent made it for a file
        // listed before it. Opening it then proves that it is a folder, and the archive's mode
        // replaces the provisional 0700.
        if (::mkdirat(parent.get(), leaf.c_str(), 0700) < 0 && errno != EEXIST)
          fail(PackageFailure::staging, "Could not unpack " + name + ": " + errno_text(errno) + ".");
        UniqueFd made(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() < 0)
          fail(PackageFailure::unsafe_entry, "The package entry " + name + " is both a folder and something else.");
        if (::fchmod(made.get(), kept_mode(mode, 0700)) < 0)
          fail(PackageFailure::staging, "Could not unpack " + name + ": " + errno_text(errno) + ".");
        break;
      }
      case AE_IFREG:
        write_file(archive.get(), entry, parent.get(), leaf, name);
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        // Only absolute and empty targets are refused at once. A relative one such as "../bin"
        // from lib/current is legitimate and waits for the check after the loop; until then
        // open_parent refuses to pass through it, so no entry is written behind it.
        if (target == nullptr || *target == '\0' || *target == '/')
          fail(PackageFailure::unsafe_entry, "The package entry " + name + " links outside the package.");
        ::unlinkat(parent.get(), leaf.c_str(), 0);
        if (::symlinkat(target, parent.get(), leaf.c_str()) < 0)
          fail(PackageFailure::staging, "Could not unpack " + name + ": " + errno_text(errno) + ".");
        links.push_back(folder / joined(*parts));
        break;
      }
      default:
        fail(PackageFailure::unsafe_entry, "The package entry " + name + " is neither a file, a folder nor a link.");
    }
  }

  // Links are judged once everything is in place, where they really lead:
  // a chain of links that each look harmless can still climb out.
  std::error_code error;
  // The links' targets come out fully resolved, so the root has to be as well: if the temporary
  // folder is itself reached through a link, comparing with the unresolved path would refuse good
  // links.
  const fs::path canonical_root = fs::canonical(folder, error);
  if (error) fail(PackageFailure::staging, "Could not open the staging folder: " + error.message() + ".");
  for (const auto& link : links)
    if (!link_stays_inside(canonical_root, link))
      fail(PackageFailure::unsafe_entry,
           "The package entry " + fs::relative(link, folder, error).string() + " links outside the package.");
}

namespace {

// Removes the staging folder even where the script took away the owner's
// write or search permission on a folder inside it. Never follows links.
void remove_staging(const fs::path& folder) {
  std::error_code error;
  // The usual case ends here. remove_all reports failure as the largest uintmax_t, and only then
  // are permissions repaired and the removal tried again.
  if (fs::remove_all(folder, error) != static_cast<std::uintmax_t>(-1) && !error) return;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Permissions are widened before the loop's increment, which is the step that enters the
    // folder, so a locked folder is opened up before the walk descends.
    if (it->is_directory(error) && !it->is_symlink(error))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, error);
  }
  error.clear();
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
  fs::remove_all(folder, error);
}

// Owns the temporary folder for the length of a run. It cannot be copied, since two owners would
// each remove the same path.
class Staging {
 public:
  explicit Staging(const fs::path& parent) {
    fs::path base = parent;
    if (base.empty()) {
      std::error_code error;
      base = fs::temp_directory_path(error);
      if (error) fail(PackageFailure::staging, "Could not locate the temporary folder: " + error.message() + ".");
    }
    std::string pattern = (base / "package-XXXXXX").string();
    // mkdtemp replaces the X's in the string in place and creates the folder with mode 0700, so
    // path_ can be taken from the pattern only afterwards. If it fails the constructor throws, and
    // no destructor runs for a folder that was never made.
    if (::mkdtemp(pattern.data()) == nullptr)
      fail(PackageFailure::staging, "Could not create the package staging folder: " + errno_text(errno) + ".");
    path_ = pattern;
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() { remove_staging(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

UniqueFd open_output(const fs::path& log) {
  UniqueFd fd(log.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                          : ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail(PackageFailure::staging, "Could not open the installation log: " + errno_text(errno) + ".");
  return fd;
}

// Follows the shell's convention for signals: a script ended by SIGKILL, signal 9, gives 137. An
// exit code of 137 chosen by the script looks the same to the caller.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

constexpr char cancelled_text[] = "The installation was cancelled.";

// Looks without waiting and without reading, so a cancel stays visible to later checks. A negative
// descriptor means that the run cannot be cancelled.
bool cancel_came(int cancel) {
  if (cancel < 0) return false;
  pollfd watch{cancel, POLLIN, 0};
  return ::poll(&watch, 1, 0) > 0 && (watch.revents & POLLIN) != 0;
}

// The script's wait status; nothing when the time limit passed or the
// cancel came first (`cancelled` tells which).
std::optional<int> wait_for_script(Process& process, const PackageRun& run, bool& cancelled) {
  // A fixed point on the steady clock: interrupted or shortened polls do not extend the limit, and
  // changes to the system time do not move it.
  const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
  for (;;) {
    if (cancel_came(run.cancel)) {
      cancelled = true;
      return std::nullopt;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // One last look without waiting, so a script that ended just at the limit still yields its
    // status instead of a timeout.
    if (left.count() <= 0) return process.wait(std::chrono::milliseconds(0));
    pollfd watch[2] = {{process.pidfd(), POLLIN, 0}, {run.cancel, POLLIN, 0}};
    // The wait is cut to 60 seconds so the count fits poll's int; with 150 seconds left it takes
    // at least three rounds. The second entry is passed only when there is a cancel descriptor.
    const int ready = ::poll(watch, run.cancel >= 0 ? 2 : 1,
                             static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR) return process.wait(run.time_limit);  // cannot watch: only the limit
    // The pidfd becomes readable when the script ends. If both descriptors are ready in one poll,
    // the status wins; a cancel alone is picked up at the top of the next round.
    if (ready > 0 && watch[0].revents != 0)
      if (const auto status = process.wait(std::chrono::milliseconds(0))) return status;
  }
}

}  // namespace

int run_package(const PackageRun& run) {
  // Must be a bare name, because it is appended to the staging path below: ".." would lead out of
  // the folder, and an absolute path would replace it altogether.
  if (run.script.empty() || run.script.find('/') != std::string::npos || run.script == "." || run.script == "..")
    fail(PackageFailure::no_script, "The install script's name is not a name at the package's top level.");
  if (cancel_came(run.cancel)) fail(PackageFailure::cancelled, cancelled_text);
  // Declared before the output and the process, so it is destroyed after them, also when unpacking
  // or starting throws.
  Staging staging(run.staging_parent);
  unpack_package(run.package, staging.path());
  if (cancel_came(run.cancel)) fail(PackageFailure::cancelled, cancelled_text);

  const fs::path script = staging.path() / run.script;
  struct stat info {};
  if (::lstat(script.c_str(), &info) < 0 || !S_ISREG(info.st_mode))
    fail(PackageFailure::no_script, "The package has no install script named " + run.script + ".");
  // Packers do not always keep the execute bit; the script is run, not read.
  if (::chmod(script.c_str(), (info.st_mode & 07777) | S_IRUSR | S_IXUSR) < 0)
    fail(PackageFailure::staging, "Could not prepare the install script: " + errno_text(errno) + ".");

  // The request carries only the descriptor's number, so this owner has to live until spawn has
  // used it.
  const UniqueFd output = open_output(run.log);
  SpawnRequest request;
  request.program = script;
  request.arguments = run.arguments;
  request.environment = run.environment;
  // Without a directory of its own the script starts in the unpacked package and can reach its
  // files by relative paths.
  request.directory = run.directory.empty() ? staging.path() : run.directory;
  request.output = output.get();
  Process process;
  try {
    process = spawn(request);
  } catch (const SpawnError& error) {
    fail(PackageFailure::start, "Could not start the install script: " + errno_text(error.error()) + ".");
  }

  bool cancelled = false;
  const std::optional<int> status = wait_for_script(process, run, cancelled);
  if (!status) {
    process.kill_job();
    // SIGKILL cannot be ignored: the leader ends promptly, and the staging
    // folder goes only after it has.
    (void)process.wait(std::chrono::minutes(1));
    if (cancelled) fail(PackageFailure::cancelled, cancelled_text);
    fail(PackageFailure::timed_out, "The install script did not finish in time and was stopped.");
  }
  return exit_code_of(*status);
}

}  // namespace tc::platform::update
