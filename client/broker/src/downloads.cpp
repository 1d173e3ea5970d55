#include "downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <stdexcept>
#include <vector>

#include "tc/text.hpp"
#include "tc/ui.hpp"
#include "tc/unique_fd.hpp"

namespace tc {
namespace {

constexpr std::size_t max_name_units = 240;
constexpr std::size_t copy_block = 65536;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The process's file creation mask, read without changing it (other threads
// create files meanwhile).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
  return 022;
}

}  // namespace

int open_retrying(int folder, const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = folder >= 0 ? ::openat(folder, name, flags, mode) : ::open(name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

std::string download_file_name(const std::string& suggested) {
  const std::u16string units = utf8_to_utf16(suggested);
  const std::size_t cut = units.find_last_of(u"/\\");
  const std::u16string name = cut == std::u16string::npos ? units : units.substr(cut + 1);
  if (name.empty() || name.size() > max_name_units || name == u"." || name == u".." ||
      name.find_first_of(u":/\\") != std::u16string::npos)
    return "download";
  return utf16_to_utf8(name);
}

void choose_download_path(const std::string& suggested,
                          std::function<void(std::optional<std::filesystem::path>)> done) {
  ui::SaveDialogSpec spec;
  spec.title = "Save download — Tovel Cove";
  spec.suggested_name = download_file_name(suggested);
  spec.filter_name = "All files";
  spec.filter_pattern = "*";
  try {
    ui_backend().save_file_dialog(nullptr, spec, [done = std::move(done)](std::optional<std::string> path) {
      if (path) done(std::filesystem::path(*path));
      else done(std::nullopt);
    });
  } catch (const std::exception&) {
    fail("Could not choose a download destination.");
  }
}

UniqueFd open_staged_file(const std::filesystem::path& staging) {
  // The browser's sandbox may write the staging folder: it could put a link
  // there (to a private key, say) for the broker to copy out. The folder above
  // it is the broker's own; from there on nothing is followed.
  const std::filesystem::path folder = staging.parent_path();
  UniqueFd run(open_retrying(-1, folder.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!run) fail("The completed download is unavailable.");
  UniqueFd downloads(
      open_retrying(run.get(), folder.filename().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!downloads) {
    if (errno == ENOENT) fail("The completed download is unavailable.");
    fail("The download path changed.");
  }
  // Non-blocking, so that a FIFO planted there cannot hold the broker.
  UniqueFd source(open_retrying(downloads.get(), staging.filename().c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!source) {
    if (errno == ELOOP) fail("Invalid download file.");
    fail("The completed download is unavailable.");
  }
  struct stat info {};
  if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode)) fail("Invalid download file.");
  const int flags = ::fcntl(source.get(), F_GETFL);
  if (flags >= 0) ::fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK);
  return source;
}

void save_copy(int source, const std::filesystem::path& destination, bool mark) {
  // The copy is written beside the destination and renamed over it once it is
  // complete, so a failed save never destroys a file the user chose to replace
  // nor leaves a partial one behind.
  // A short name of its own: the chosen name may already be as long as the
  // file system allows.
  std::string temporary = (destination.parent_path() / ".tovelcove-download-XXXXXX").string();
  UniqueFd target(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!target) fail("Could not save the download to the selected location.");
  struct Unlink {
    std::string path;
    ~Unlink() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{temporary};
  ::fchmod(target.get(), 0666 & ~current_umask());
  // Marked before any content, so that no unmarked copy ever exists.
  if (mark && ::fsetxattr(target.get(), download_mark_attribute, download_mark, std::strlen(download_mark), 0) != 0)
    fail("Could not mark the download as internet content. Choose a folder on a drive that keeps extended attributes, such as one in your home folder.");

  std::vector<char> block(copy_block);
  for (;;) {
    const ssize_t got = ::read(source, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("Could not read the download.");
    if (got == 0) break;
    if (!write_all(target.get(), block.data(), static_cast<std::size_t>(got))) fail("Could not write the download.");
  }
  if (::fsync(target.get()) != 0) fail("Could not finish saving the download.");
  if (::rename(temporary.c_str(), destination.c_str()) != 0)
    fail("Could not save the download to the selected location.");
  cleanup.path.clear();
}

void finish_download(const std::filesystem::path& staging, const std::filesystem::path& destination) {
  const UniqueFd source = open_staged_file(staging);
  save_copy(source.get(), destination, true);
}

}  // namespace tc
