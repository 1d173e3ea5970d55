// Installing the home application on this PC: the setup package comes from
// the release site over HTTPS into a private staging folder, is checked
// against the signed release manifest on the descriptor it was written to,
// and is unpacked and run from that same descriptor, so the bytes that were
// checked are the bytes that run.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tc/digest.hpp"
#include "tc/home_release.hpp"
#include "tc/platform/https_get.hpp"
#include "tc/platform/update_package.hpp"
#include "tc/settings.hpp"
#include "tc/this_pc.hpp"
#include "tc/unique_fd.hpp"
#include "tc/user_values.hpp"

extern char** environ;

namespace tc {
namespace {

namespace fs = std::filesystem;
using platform::update::PackageError;
using platform::update::PackageFailure;

constexpr std::uint64_t setup_limit = 268435456;  // 256 MiB, exactly that size still accepted
constexpr char setup_file[] = "setup.tar.gz";
constexpr char user_agent[] = "Tovel Cove Setup";
constexpr char unsupported_processor[] =
    "Tovel Dunes is not available for this processor. It runs on 64-bit Intel or AMD (x86-64), 64-bit ARM "
    "(aarch64) and 32-bit x86 computers.";
constexpr char run_as_user[] =
    "Tovel Cove is running as root, so Tovel Dunes would be installed for root. Start Tovel Cove from your own "
    "account to install Tovel Dunes.";
constexpr char install_cancelled[] = "Installing Tovel Dunes was cancelled.";
constexpr char untrusted[] = "Tovel Dunes setup does not have a trusted signature from the expected publisher.";
// The release last installed on this PC, for the user.
constexpr char home_release_key[] = "TovelDunes";
constexpr char home_release_name[] = "InstalledRelease";

[[noreturn]] void fail(const char* sentence) { throw std::runtime_error(sentence); }

// The address's length as the release address rules count it: in UTF-16 units.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // a lead or ASCII byte starts a character
    if (byte >= 0xF0) ++units;           // four bytes: a surrogate pair
  }
  return units;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One GET with the release download's rules and sentences; the body of a
// 200 answer goes to the sink.
void download(const std::string& url, std::uint64_t limit, const platform::HttpsSink& sink,
              platform::HttpsCancel* cancel) {
  platform::HttpsGetRequest request;
  request.url = url;
  request.max_bytes = limit;
  request.ca_file = home_install_settings().ca_file;
  request.user_agent = user_agent;
  const platform::HttpsGetResult result = platform::https_get(request, sink, cancel);
  using Outcome = platform::HttpsGetOutcome;
  switch (result.outcome) {
    case Outcome::bad_url:
      fail("Could not request Tovel Dunes setup.");
    case Outcome::connect_failed:
      fail("Could not connect to the Tovel Dunes release server.");
    case Outcome::too_large:
      fail("Tovel Dunes setup exceeds the download limit.");
    case Outcome::sink_failed:
      fail("Could not save Tovel Dunes setup.");
    case Outcome::cancelled:
      fail(install_cancelled);
    case Outcome::tls_failed:
    case Outcome::timed_out:
    case Outcome::interrupted:
      // Without an answer the request failed; within the body it broke off.
      fail(result.status == 0 ? "Tovel Dunes download failed." : "Tovel Dunes download was interrupted.");
    case Outcome::complete:
      break;
  }
  // Redirects are never followed: the release server alone says what is installed.
  if (result.status != 200) fail("Tovel Dunes setup is not available from the release server.");
}

std::string download_text(const std::string& url, std::uint64_t limit, platform::HttpsCancel* cancel) {
  std::string text;
  download(
      url, limit,
      [&text](std::string_view chunk) {
        text.append(chunk);
        return true;
      },
      cancel);
  return text;
}

// The SHA-256 of the whole file behind the descriptor.
std::string digest_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size <= 0) fail(untrusted);
  const auto size = static_cast<std::size_t>(info.st_size);
  void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (bytes == MAP_FAILED) fail(untrusted);
  std::string digest;
  try {
    digest = sha256_hex(std::string_view(static_cast<const char*>(bytes), size));
  } catch (...) {
    ::munmap(bytes, size);
    throw;
  }
  ::munmap(bytes, size);
  return digest;
}

// The staging folder goes with everything in it when the call ends; the
// descriptors into it are closed first (they are declared after it).
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

HomeReleaseAddress read_home_release_url(const std::string& base_url) {
  constexpr std::string_view scheme = "https://";
  const std::size_t length = utf16_length(base_url);
  if (length < 9 || length > 1024 || base_url.compare(0, scheme.size(), scheme) != 0)
    fail("The Tovel Dunes release URL must use HTTPS.");
  const std::string_view rest = std::string_view(base_url).substr(scheme.size());
  const std::size_t slash = rest.find('/');
  HomeReleaseAddress address;
  address.host = std::string(rest.substr(0, slash));
  address.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  while (!address.path.empty() && address.path.back() == '/') address.path.pop_back();
  if (address.host.empty()) fail("The Tovel Dunes release URL has no host.");
  for (const char c : address.host)
    if (!ascii_alnum(c) && c != '.' && c != '-') fail("The Tovel Dunes release URL has an invalid host.");
  for (const char c : address.path)
    if (!ascii_alnum(c) && std::string_view("/.-_~").find(c) == std::string_view::npos)
      fail("The Tovel Dunes release URL has an invalid path.");
  return address;
}

std::string home_setup_path(const std::string& base_path, const std::string& machine) {
  std::string word;
  if (machine == "x86_64")
    word = "x64";
  else if (machine == "aarch64")
    word = "arm64";
  else if (machine == "i686")
    word = "x86";
  else
    fail(unsupported_processor);
  return base_path + "/latest/tovel-dunes-linux-" + word + "-setup.tar.gz";
}

void install_home_app(const std::string& base_url, platform::HttpsCancel* cancel) {
  const HomeReleaseAddress address = read_home_release_url(base_url);
  // An installer started by a broker running as root would install for root,
  // not for the user signed in at the desktop.
  if (::geteuid() == 0) fail(run_as_user);

  fs::path parent;
  try {
    std::error_code error;
    parent = fs::temp_directory_path(error);
    if (error || parent.empty()) fail("Could not locate the setup staging directory.");
  } catch (const fs::filesystem_error&) {
    fail("Could not locate the setup staging directory.");
  }
  std::string identifier;
  try {
    identifier = create_identifier();
  } catch (const std::exception&) {
    fail("Could not create the setup identifier.");
  }
  const fs::path folder = parent / ("TovelDunes-Setup-" + identifier);
  // Private from the start: no moment in which others could look in.
  if (::mkdir(folder.c_str(), 0700) != 0) fail("Could not create setup staging.");
  const StagingFolder staging(folder);
  // Held to the end, and the file is made through it: a folder renamed or
  // replaced meanwhile under the same name is never written to.
  const UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.get() < 0) fail("Could not lock setup staging.");
  const UniqueFd setup(
      ::openat(directory.get(), setup_file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (setup.get() < 0) fail("Could not create the setup file.");

  utsname machine{};
  if (::uname(&machine) != 0) fail("Could not determine this computer's processor.");
  const std::string download_path = home_setup_path(address.path, machine.machine);
  const HomeInstallSettings& settings = home_install_settings();
  const std::string origin = "https://" + address.host + ":" + std::to_string(settings.port);

  std::uint64_t total = 0;
  download(
      origin + download_path, setup_limit,
      [&](std::string_view chunk) {
        while (!chunk.empty()) {
          const ssize_t wrote = ::write(setup.get(), chunk.data(), chunk.size());
          if (wrote < 0 && errno == EINTR) continue;
          if (wrote <= 0) return false;
          chunk.remove_prefix(static_cast<std::size_t>(wrote));
          total += static_cast<std::uint64_t>(wrote);
        }
        return true;
      },
      cancel);
  if (total == 0 || ::fsync(setup.get()) != 0) fail("Tovel Dunes setup download is empty or incomplete.");

  // The release manifest names the package's digest; its signature must
  // verify with the pinned release key (never a name on a certificate).
  const std::string listing = origin + address.path + "/latest/";
  const std::string manifest = download_text(listing + home_manifest_file, home_manifest_limit, cancel);
  const std::string signature = download_text(listing + home_signature_file, home_signature_limit, cancel);
  HomeManifest checked;
  try {
    const std::string file = download_path.substr(download_path.rfind('/') + 1);
    checked = read_home_manifest(settings, manifest, signature);
    check_home_digest(checked, file, digest_of(setup.get()));
  } catch (const std::exception&) {
    fail(untrusted);
  }
  // A signed manifest of an older release, served again, would put back the
  // faults that release had.
  std::optional<std::string> installed;
  try {
    installed = read_user_value(home_release_key, home_release_name);
  } catch (const std::exception&) {
  }
  if (installed && !is_home_release_version(*installed)) installed.reset();
  check_home_release_order(checked, installed, "this PC");

  platform::update::PackageRun run;
  run.package = setup.get();
  run.staging_parent = folder;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) run.environment.emplace_back(*entry);
  // A setup that may have to be stopped runs only where it can be stopped:
  // the cancel ends its process group, and the staging goes with the run.
  if (cancel) {
    if (cancel->cancelled()) fail(install_cancelled);
    run.cancel = cancel->descriptor();
    if (run.cancel < 0) fail("Could not start verified Tovel Dunes setup.");
  }
  int exit_code = 0;
  try {
    exit_code = platform::update::run_package(run);
  } catch (const PackageError& error) {
    if (error.failure() == PackageFailure::timed_out) fail("Tovel Dunes setup timed out.");
    if (error.failure() == PackageFailure::cancelled) fail(install_cancelled);
    fail("Could not start verified Tovel Dunes setup.");
  }
  if (exit_code != 0) fail("Tovel Dunes setup failed. Run the installer locally to view its error details.");
  try {
    write_user_value(home_release_key, home_release_name, checked.version);
  } catch (const std::exception&) {
    // Installed all the same; only an older release could now follow it.
  }
}

}  // namespace tc
