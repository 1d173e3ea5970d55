#include "update_download.hpp"

#include "tc/platform/update_package.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace tc::platform::update {
namespace {

constexpr char staging_failed[] = "Tovel Cove could not prepare a private folder for the update download.";

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// Makes the folder when missing (0700), then insists that it is a real
// folder of this user; `private_only` also takes away every other access.
void ensure_folder(const std::filesystem::path& folder, bool private_only) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw DownloadFailure(staging_failed);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw DownloadFailure(staging_failed);
  struct stat info {};
  const bool ours = ::fstat(fd, &info) == 0 && info.st_uid == ::getuid();
  const bool closed = !private_only || (info.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ours || !closed) throw DownloadFailure(staging_failed);
}

// The download's name from the last part of its address, in safe characters.
std::string file_name_of(const std::string& url) {
  std::string_view path = url;
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
  std::string name;
  for (const char c : path) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    name.push_back(safe ? c : '_');
  }
  if (name.empty() || name.front() == '.' || name.size() > 120) return "update.tar.gz";
  return name;
}

std::string status_failure(long status) {
  return "The update could not be downloaded (the server answered with HTTP " + std::to_string(status) +
         "). Try again later.";
}

// Checks the signature over the bytes as they are in the file now, read
// through the descriptor the download was written to.
bool verify_written(int fd, std::uint64_t length, const PublicKey& key, const std::string& signature) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != length) return false;
  void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return false;
  const bool valid = verify_signature(key, signature, std::string_view(static_cast<const char*>(mapped), length));
  ::munmap(mapped, length);
  return valid;
}

}  // namespace

std::filesystem::path staging_root() {
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
    cache = xdg;
  } else {
    const auto home = home_folder();
    if (home.empty()) return {};
    cache = home / ".cache";
  }
  return cache / "Tovel Cove" / "updates";
}

StagedUpdate::~StagedUpdate() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::unique_ptr<StagedUpdate> download_update(const DownloadRequest& request, HttpsCancel* cancel) {
  const FeedItem& item = request.item;
  if (item.length == 0 || item.length > max_update_bytes)
    throw DownloadFailure("The update is larger than Tovel Cove accepts, so it was not downloaded.");
  if (request.staging_root.empty()) throw DownloadFailure(staging_failed);

  // The parents may be shared with other programs' caches; the last two are ours.
  ensure_folder(request.staging_root.parent_path().parent_path(), false);
  ensure_folder(request.staging_root.parent_path(), true);
  ensure_folder(request.staging_root, true);
  std::string pattern = (request.staging_root / "download-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw DownloadFailure(staging_failed);
  const std::filesystem::path folder = pattern;
  const std::filesystem::path file = folder / file_name_of(item.url);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    throw DownloadFailure(staging_failed);
  }
  // From here on the folder goes with this object unless the download is verified.
  auto staged = std::make_unique<StagedUpdate>(fd, folder, file);

  HttpsGetRequest get;
  get.url = item.url;
  get.max_bytes = item.length;
  get.ca_file = request.ca_file;
  std::uint64_t written = 0;
  const HttpsSink sink = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      chunk.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
    if (request.progress) request.progress(written, item.length);
    return true;
  };
  const HttpsGetResult result = https_get(get, sink, cancel);
  switch (result.outcome) {
    case HttpsGetOutcome::complete:
      if (result.status != 200) throw DownloadFailure(status_failure(result.status));
      break;
    case HttpsGetOutcome::cancelled:
      throw DownloadFailure("The update download was cancelled.", true);
    case HttpsGetOutcome::too_large:
      throw DownloadFailure("The update is larger than its announced size, so it was not installed.");
    case HttpsGetOutcome::bad_url:
      throw DownloadFailure("The update's address is not a secure (HTTPS) address, so it was not downloaded.");
    case HttpsGetOutcome::connect_failed:
      throw DownloadFailure("Tovel Cove could not reach the update server. Check your internet connection and try again.");
    case HttpsGetOutcome::tls_failed:
      throw DownloadFailure("The update server's identity could not be verified, so nothing was downloaded.");
    case HttpsGetOutcome::timed_out:
      throw DownloadFailure("The update server stopped answering. Try again later.");
    case HttpsGetOutcome::sink_failed:
      throw DownloadFailure("Tovel Cove could not save the update. Check the free disk space and try again.");
    case HttpsGetOutcome::interrupted:
      throw DownloadFailure("The update download was interrupted. Try again later.");
  }
  if (written != item.length)
    throw DownloadFailure("The update download was incomplete. Try again later.");
  if (!verify_written(fd, item.length, request.key, item.signature))
    throw DownloadFailure("The update does not have a valid signature, so it was not installed.");
  // The feed's version is not signed; the package's own is. An older signed
  // package offered as new is refused here, before anyone is asked.
  std::string version;
  try {
    version = read_package_version(fd);
  } catch (const PackageError&) {
    throw DownloadFailure("The update does not name its version, so it was not installed.");
  }
  if (compare_versions(version, request.current_version) <= 0 || compare_versions(version, item.version) != 0)
    throw DownloadFailure("The update is not the newer version it was announced as, so it was not installed.");
  // The feed's os and arch are not signed either; the package's platform is.
  try {
    check_package_platform(fd);
  } catch (const PackageError& error) {
    throw DownloadFailure(error.what());
  }
  // Read-only for whoever opens it by name from now on (the installer).
  ::fchmod(fd, 0400);
  // The signature beside it, so that the installer can check the file again
  // against its own pinned key before anything runs.
  const std::filesystem::path signature_file = file.string() + ".sig";
  const int sig = ::open(signature_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (sig < 0) throw DownloadFailure(staging_failed);
  const bool saved = ::write(sig, item.signature.data(), item.signature.size()) ==
                     static_cast<ssize_t>(item.signature.size());
  ::close(sig);
  if (!saved) throw DownloadFailure(staging_failed);
  return staged;
}

}  // namespace tc::platform::update
