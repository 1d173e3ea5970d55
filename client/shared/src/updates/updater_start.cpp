#include "tc/updater_start.hpp"

#include "tc/digest.hpp"
#include "tc/installation.hpp"
#include "tc/sandbox.hpp"
#include "tc/settings.hpp"
#include "tc/update_schedule.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tc {
namespace {

constexpr std::uintmax_t updater_size_limit = 256ull * 1024 * 1024;

std::string read_program(const std::filesystem::path& path) {
  std::string bytes;
  try {
    if (!read_file_limited(path, updater_size_limit, bytes, "too large", "unreadable")) bytes.clear();
  } catch (const std::exception&) {
    bytes.clear();
  }
  return bytes;
}

void write_copy(const std::filesystem::path& target, const std::string& bytes) {
  const std::filesystem::path temporary = target.string() + ".tmp";
  std::filesystem::remove(temporary);
  {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0)
      throw std::filesystem::filesystem_error("copy_file", temporary, std::error_code(errno, std::generic_category()));
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = errno;
        ::close(fd);
        throw std::filesystem::filesystem_error("copy_file", temporary, std::error_code(error, std::generic_category()));
      }
      written += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
  }
  std::filesystem::rename(temporary, target);
}

// A pidfd: readable once the process has ended, and never another process
// that later takes the same id.
int open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool owned_by_user(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    // Real, effective, saved and file-system ids: all of them must be ours.
    std::istringstream ids(line.substr(4));
    uid_t id = 0;
    int count = 0;
    while (ids >> id) {
      if (id != ::getuid()) return false;
      ++count;
    }
    return count == 4;
  }
  return false;
}

}  // namespace

void start_updater(bool interactive, const std::filesystem::path& program_folder, const std::string& owner_window) {
  if (!is_installed_folder(program_folder)) {
    if (interactive) throw std::runtime_error("Install Tovel Cove to enable software updates.");
    return;
  }
  if (!interactive && update_check_delay() > 0) return;

  UpdateMutex cache("Cache");
  if (!cache.acquire(std::chrono::seconds(10))) throw std::runtime_error("The updater is starting. Try again shortly.");

  // The update library is linked into the updater, so the one file is the
  // whole updater. Its copy is written from the very bytes that were hashed,
  // and a copy already in the cache is hashed again before it runs: the
  // program that starts is the one the folder's name describes.
  const std::string bytes = read_program(program_folder / updater_program);
  if (bytes.empty()) throw std::runtime_error("Could not read updater files.");
  std::string digest;
  try {
    digest = sha256_hex(bytes);
  } catch (const std::exception&) {
    throw std::runtime_error("Could not identify the updater.");
  }
  const auto folder = app_data_directory() / "Updater" / digest;
  protect_session_directory(folder, "");
  const auto copy = folder / updater_program;
  if (!std::filesystem::exists(copy) || read_program(copy) != bytes) write_copy(copy, bytes);

  std::vector<std::string> arguments = {"--app-directory", program_folder.string()};
  if (interactive) arguments.emplace_back("--check");
  std::vector<std::string> environment;
  if (!owner_window.empty()) environment.push_back(std::string(updater_owner_variable) + "=" + owner_window);
  start_trusted_helper(copy, arguments, {}, false, interactive, -1, -1, environment);
}

std::vector<UniqueFd> close_app_instances(const std::filesystem::path& install_folder, bool signal) {
  DIR* processes = ::opendir("/proc");
  if (!processes) throw std::runtime_error("Could not enumerate Tovel Cove windows.");
  std::vector<UniqueFd> found;
  struct stat broker {};
  if (::stat((install_folder / "tovel-cove").c_str(), &broker) != 0) {
    ::closedir(processes);
    return found;  // no installed broker: none of its processes can run
  }
  while (const dirent* entry = ::readdir(processes)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (id <= 0 || *end != '\0') continue;
    const auto pid = static_cast<pid_t>(id);
    if (pid == ::getpid()) continue;
    // Open the process first, so that what is checked below is this process
    // and not one that took its id after it ended.
    UniqueFd process(open_process(pid));
    if (!process) continue;
    struct stat image {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(exe.c_str(), &image) != 0 || image.st_dev != broker.st_dev || image.st_ino != broker.st_ino) continue;
    if (!owned_by_user(pid)) continue;
    if (signal) {
      try {
        UpdateEvent("Close", static_cast<unsigned>(pid)).set();
      } catch (const std::exception&) {
        continue;
      }
    }
    found.push_back(std::move(process));
  }
  ::closedir(processes);
  return found;
}

}  // namespace tc
