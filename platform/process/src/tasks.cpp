/*
 * Keeps task definitions as small text files in one folder and starts tasks as processes.
 * Registering writes a definition through a temporary file and a rename; finding reads it back,
 * parses it and checks that it belongs to the requested path. Running takes its definition from
 * the caller and needs only the folder to exist. Starting a task creates a lock file whose flock
 * is handed on to the new process, so the running state is read from that lock and not from a
 * stored process id.
 */
#include "tc/unique_fd.hpp"
#include "tc/platform/tasks.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tc/platform/process.hpp"

namespace tc::platform {
namespace {

// Largest definition find() will load, in bytes: 65536 is accepted, 65537 fails with EFBIG.
constexpr std::size_t task_file_limit = 65536;


[[noreturn]] void fail(int error) { throw std::system_error(error, std::generic_category()); }

// Task paths may hold any text; file names hold only safe bytes.
std::string file_name(const std::string& path) {
  constexpr char digits[] = "0123456789ABCDEF";
  std::string name;
  for (const char ch : path) {
    // Unsigned, so bytes above 0x7F shift to a digit index of 0 to 15 and not to a negative one.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      name.push_back(ch);
    } else {
      // '%' is itself escaped, so two different paths cannot yield the same name. For example,
      // "a/b" becomes "a%2Fb" and "a%2Fb" becomes "a%252Fb".
      name.push_back('%');
      name.push_back(digits[c >> 4]);
      name.push_back(digits[c & 0x0F]);
    }
  }
  return name;
}

// The file format has one field per line and no escaping, so a line break inside a value would be
// read back as a separate field.
bool storable(const std::string& value) {
  for (const char c : value)
    if (c == '\n' || c == '\r' || c == '\0') return false;
  return true;
}

// Opens the store folder for reading; -1 with errno ENOENT when it is missing.
int open_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (const int error = check_trusted_descriptor(fd); error != 0) {
    ::close(fd);
    // Set after close(), which may change errno; callers read the reason from there.
    errno = error;
    return -1;
  }
  return fd;
}

// Reads "key value" lines into task. Single fields take the last value given, while each
// "argument" line appends, so argument order is kept. Returns false on an unknown key or a line
// without a space; task may then be partly filled.
bool parse(const std::string& text, TaskDefinition& task) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // When the last line has no newline, this moves start past the end and stops the loop.
    start = end + 1;
    if (line.empty()) continue;
    const auto blank = line.find(' ');
    if (blank == std::string::npos) return false;
    const std::string key = line.substr(0, blank);
    // Only the first space separates, so "argument a b" gives the single value "a b", and "user "
    // gives an empty user.
    const std::string value = line.substr(blank + 1);
    if (key == "path") {
      task.path = value;
    } else if (key == "user") {
      task.user = value;
    } else if (key == "run-level") {
      task.run_level = value;
    } else if (key == "logon-type") {
      task.logon_type = value;
    } else if (key == "program") {
      task.program = value;
    } else if (key == "argument") {
      task.arguments.push_back(value);
    } else if (key == "directory") {
      task.directory = value;
    } else {
      return false;
    }
  }
  return !task.path.empty() && task.program.is_absolute();
}

}  // namespace

// Returns 0 or an errno value. The object must belong to the effective user or root and must not
// be writable by group or others: mode 0644 passes, 0664 gives EPERM. Working on an open
// descriptor means the object checked is the one used afterwards.
int check_trusted_descriptor(int fd) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (S_ISLNK(info.st_mode)) return ELOOP;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return EPERM;
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return EPERM;
  return 0;
}

std::filesystem::path TaskStore::task_file(const std::string& path) const { return folder_ / (file_name(path) + ".task"); }

std::filesystem::path TaskStore::lock_file(const std::string& path) const { return folder_ / (file_name(path) + ".lock"); }

// Creates or replaces the definition stored for task.path. Fields are validated before the disk is
// touched, so EINVAL leaves the store unchanged.
void TaskStore::register_task(const TaskDefinition& task) const {
  if (task.path.empty() || !task.program.is_absolute() || !storable(task.path) || !storable(task.user) ||
      !storable(task.run_level) || !storable(task.logon_type) || !storable(task.program.string()) ||
      !storable(task.directory.string()))
    fail(EINVAL);
  std::string text = "path " + task.path + "\nuser " + task.user + "\nrun-level " + task.run_level +
                     "\nlogon-type " + task.logon_type + "\nprogram " + task.program.string() + "\n";
  for (const auto& argument : task.arguments) {
    if (!storable(argument)) fail(EINVAL);
    text += "argument " + argument + "\n";
  }
  // Left out when empty; parse() then leaves the field empty and run() picks the directory.
  if (!task.directory.empty()) text += "directory " + task.directory.string() + "\n";

  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) fail(error.value());
  const UniqueFd folder(open_folder(folder_));
  if (folder.get() < 0) fail(errno);

  unsigned char random[8];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) fail(errno);
  std::string temporary = "." + file_name(task.path) + ".";
  // One hex digit from the low half of each byte gives an eight-digit suffix, so a leftover
  // temporary never ends in ".task".
  for (const unsigned char b : random) temporary += "0123456789abcdef"[b & 0x0F];
  const std::string target = file_name(task.path) + ".task";
  {
    // O_EXCL refuses a name that already exists, so two writers cannot share one temporary file.
    const UniqueFd file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0) fail(errno);
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first because unlinkat() may overwrite errno.
        const int saved = errno ? errno : EIO;
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        fail(saved);
      }
      written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so the final name is not given to data still waiting to be
    // written.
    if (::fsync(file.get()) != 0) {
      const int saved = errno;
      ::unlinkat(folder.get(), temporary.c_str(), 0);
      fail(saved);
    }
  }
  // The rename replaces any earlier definition in one step; a concurrent find() opens either the
  // old file or the new one, not a half-written one.
  if (::renameat(folder.get(), temporary.c_str(), folder.get(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    fail(saved);
  }
}

// Removes both files of the task. A missing folder or file counts as already deleted, so repeating
// the call is harmless.
void TaskStore::delete_task(const std::string& path) const {
  const UniqueFd folder(open_folder(folder_));
  if (folder.get() < 0) {
    if (errno == ENOENT) return;
    fail(errno);
  }
  for (const auto& name : {file_name(path) + ".task", file_name(path) + ".lock"})
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) fail(errno);
}

std::optional<TaskDefinition> TaskStore::find(const std::string& path) const {
  const UniqueFd folder(open_folder(folder_));
  if (folder.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno);
  }
  const std::string name = file_name(path) + ".task";
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the S_ISREG check below then
  // rejects it.
  const UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno);
  }
  if (const int error = check_trusted_descriptor(file.get()); error != 0) fail(error);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail(errno);
  if (!S_ISREG(info.st_mode)) fail(EINVAL);
  if (static_cast<std::size_t>(info.st_size) > task_file_limit) fail(EFBIG);
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes here means the file became shorter after fstat(), which is reported as EIO.
    if (n <= 0) fail(n < 0 ? errno : EIO);
    got += static_cast<std::size_t>(n);
  }
  TaskDefinition task;
  // The path stored inside must equal the one asked for, so a file copied to another task's name
  // is refused.
  if (!parse(text, task) || task.path != path) fail(EINVAL);
  return task;
}

TaskState TaskStore::state(const std::string& path) const {
  const UniqueFd folder(open_folder(folder_));
  // A folder or lock file that cannot be opened, for whatever reason, is reported as ready and not
  // as an error.
  if (folder.get() < 0) return TaskState::ready;
  const std::string name = file_name(path) + ".lock";
  const UniqueFd lock(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (lock.get() < 0) return TaskState::ready;
  // A running task holds the lock for as long as it (or what it started) keeps the descriptor.
  if (::flock(lock.get(), LOCK_SH | LOCK_NB) != 0) return TaskState::running;
  ::flock(lock.get(), LOCK_UN);
  return TaskState::ready;
}

// Returns true once the process is started, false if another holder has the lock, and throws on
// other failures.
bool TaskStore::run(const TaskDefinition& task, const std::vector<std::string>& environment) const {
  const UniqueFd folder(open_folder(folder_));
  if (folder.get() < 0) fail(errno);
  const std::string name = file_name(task.path) + ".lock";
  int raw = ::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (raw >= 0 && raw < 3) {
    // Moves the descriptor to 3 or higher, clear of the standard stream numbers 0 to 2, before it
    // is passed to the child.
    const int moved = ::fcntl(raw, F_DUPFD_CLOEXEC, 3);
    ::close(raw);
    raw = moved;
  }
  const UniqueFd lock(raw);
  if (lock.get() < 0) fail(errno);
  if (const int error = check_trusted_descriptor(lock.get()); error != 0) fail(error);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    fail(errno);
  }

  SpawnRequest request;
  request.program = task.program;
  request.arguments = task.arguments;
  request.environment = environment;
  request.directory = task.directory;
  // Falls back to the home directory of the effective user; if the lookup finds none, the
  // directory stays empty.
  if (request.directory.empty()) {
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      request.directory = found->pw_dir;
  }
  // A flock belongs to the open file description, so the child's inherited copy keeps it held
  // after this function closes its own.
  request.keep = {lock.get()};
  request.die_with_parent = false;
  try {
    // Released at once: the task outlives us, and the spawner reaps it if it ends first.
    Process started = spawn(request);
  } catch (const SpawnError& error) {
    fail(error.error());
  }
  return true;
}

}  // namespace tc::platform
