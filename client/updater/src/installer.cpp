// Installing a downloaded update: the package is held open and its signature
// checked again against the pinned key, the user confirms, the running
// instances close, and the package's install script runs with a time limit.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <stdexcept>

#include "tc/platform/update_feed.hpp"
#include "tc/platform/update_package.hpp"
#include "tc/sandbox.hpp"
#include "tc/settings.hpp"
#include "tc/ui.hpp"
#include "tc/updater_start.hpp"
#include "updater.hpp"

namespace tc::updater {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char untrusted[] = "The update does not have a trusted signature from the expected publisher.";
constexpr char not_newer[] = "The update is not newer than the installed Tovel Cove, so it was not installed.";
constexpr std::uint64_t package_limit = 512ull << 20;
constexpr std::size_t signature_limit = 1024;

bool read_all(int fd, std::string& out, std::uint64_t limit) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > limit)
    return false;
  out.resize(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The detached signature the library leaves beside the download: the base64
// text of the feed's signature for it.
std::string read_signature(const std::string& package_path) {
  UniqueFd fd(::open((package_path + ".sig").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string text;
  if (!fd || !read_all(fd.get(), text, signature_limit)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The trust decision rests on the pinned key alone, made from the bytes
// behind the descriptor that the install will read.
void verify_package(const Updater& updater, int package, const std::string& path) {
  const auto key = platform::update::decode_public_key(updater.settings.public_key);
  const std::string signature = read_signature(path);
  std::string bytes;
  if (!key || signature.empty() || !read_all(package, bytes, package_limit) ||
      !platform::update::verify_signature(*key, signature, bytes))
    throw std::runtime_error(untrusted);
  // The version inside the signed bytes, not the feed's word for it: whoever
  // controls the feed could otherwise offer an older signed package with its
  // old faults.
  std::string version;
  try {
    version = platform::update::read_package_version(package);
  } catch (const platform::update::PackageError&) {
    throw std::runtime_error(not_newer);
  }
  if (platform::update::compare_versions(version, application_version) <= 0) throw std::runtime_error(not_newer);
  // The programs of another machine would not start after the install.
  try {
    platform::update::check_package_platform(package);
  } catch (const platform::update::PackageError& error) {
    throw std::runtime_error(error.what());
  }
}

bool ask_on_ui_thread(const Updater& updater) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  post_to_ui([answer] {
    ui::MessageBoxSpec spec;
    spec.title = "Update Tovel Cove";
    spec.text = "Installing this update will close all Tovel Cove windows. Save your work before continuing.";
    spec.icon = ui::MessageIcon::Information;
    spec.buttons = ui::MessageButtons::OkCancel;
    spec.default_button = ui::DialogResult::Cancel;
    try {
      ui_backend().message_box(nullptr, spec,
                               [answer](ui::DialogResult choice) { answer->set_value(choice == ui::DialogResult::Ok); });
    } catch (...) {
      answer->set_value(false);
    }
  });
  // A UI that stopped meanwhile drops the task and with it the promise; a
  // coordinator that is ending does not answer.
  try {
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (updater.stopping) return false;
    return result.get();
  } catch (const std::future_error&) {
    return false;
  }
}

// The failure stays on screen, and the coordinator with it, until the user
// has read it.
void show_failure(Updater* updater, const std::string& message) {
  post_to_ui([updater, message] {
    ui::MessageBoxSpec spec;
    spec.title = error_box_caption;
    spec.text = message;
    spec.icon = ui::MessageIcon::Error;
    ++updater->error_boxes;
    try {
      ui_backend().message_box(nullptr, spec, [updater](ui::DialogResult) {
        --updater->error_boxes;
        if (updater->after_task) updater->after_task();
      });
    } catch (const std::exception&) {
      --updater->error_boxes;
      std::fprintf(stderr, "tovel-cove-updater: %s\n", message.c_str());
    }
  });
}

// Waits until every process has ended, all within one limit.
bool wait_all(const std::vector<UniqueFd>& processes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (const UniqueFd& process : processes) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd entry{process.get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (ready > 0) break;
      if (ready == 0) return false;
      if (errno != EINTR) return false;
    }
  }
  return true;
}

// The user's own environment for the install script: the session's folders,
// locale and desktop, and the account's names from the password database;
// nothing else of the updater's own environment.
std::vector<std::string> installer_environment() {
  std::vector<std::string> environment;
  try {
    environment = session_environment({}, EnvironmentAccess{true, false});
  } catch (const std::exception&) {
    throw std::runtime_error("Could not load the installer environment.");
  }
  const passwd* account = ::getpwuid(::getuid());
  if (!account) throw std::runtime_error("Could not prepare the installer environment.");
  environment.push_back(std::string("USER=") + account->pw_name);
  environment.push_back(std::string("LOGNAME=") + account->pw_name);
  if (account->pw_shell && *account->pw_shell) environment.push_back(std::string("SHELL=") + account->pw_shell);
  return environment;
}

}  // namespace

std::filesystem::path install_log_path() { return app_data_directory() / "update-install.log"; }

std::string installer_failure_message(std::optional<std::int64_t> exit_code, const std::filesystem::path& log) {
  const std::uint32_t code = exit_code ? static_cast<std::uint32_t>(*exit_code) : 1u;
  return "The update installer failed (exit code " + std::to_string(code) +
         "). Your settings and keys have been preserved. See " + log.string();
}

int run_installer(Updater& updater, const std::string& path) {
  std::optional<UpdateMutex> gate;
  try {
    // Held open to the end: what was checked is what runs.
    UniqueFd package(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!package) throw std::runtime_error("Could not lock the verified update.");
    verify_package(updater, package.get(), path);

    const bool confirmed = updater.confirm_install ? updater.confirm_install() : ask_on_ui_thread(updater);
    if (!confirmed) return -1;

    gate.emplace("Gate");
    if (!gate->acquire(std::chrono::seconds(10))) throw std::runtime_error("Another update operation is running.");
    const std::vector<UniqueFd> brokers = close_app_instances(updater.app_directory, true);
    if (!wait_all(brokers, updater.close_limit))
      throw std::runtime_error("Some Tovel Cove windows could not close. Close them and try the update again.");

    const std::filesystem::path log = install_log_path();
    InstallRun run;
    run.package = package.get();
    run.arguments = {"--app-directory", updater.app_directory.string()};
    run.environment = installer_environment();
    run.directory = updater.app_directory;
    run.log = log;
    run.time_limit = install_time_limit;
    // Any result but a clean exit 0 is a failure; a run that could not be
    // waited for (or was ended at the time limit) has no exit code.
    const std::optional<std::int64_t> code = updater.run_package(run);
    if (!code || *code != 0) throw std::runtime_error(installer_failure_message(code, log));

    gate.reset();
    updater.relaunch_requested.exchange(true);
    return 1;
  } catch (const std::exception& failure) {
    gate.reset();
    show_failure(&updater, failure.what());
    return -1;
  }
}

}  // namespace tc::updater
