// The program: refused starts, the arguments, the hand-over between updaters
// started close together, the coordinator's wait, and starting Tovel Cove
// again after an installed update.
//
// Several updaters may start at once; one of them, the coordinator, drives
// the update library, and the others hand their request to it and exit.
// Three objects sort that out ("Requests", "Coordinator", "Check"): a
// requester holds "Requests" while it decides and signals, and the
// coordinator takes "Requests" before it looks at "Check" for the last time
// and keeps it until it has let go of "Coordinator". So a request either
// reaches a coordinator that will see it, or its updater becomes the next
// coordinator.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tc/sandbox.hpp"
#include "tc/ui.hpp"
#include "tc/ui/foreign_window.hpp"
#include "tc/updater_start.hpp"
#include "updater.hpp"

namespace tc::updater {
namespace {

using namespace std::chrono_literals;

constexpr int refused = 2;
constexpr char busy[] = "Another update operation is running.";
constexpr char system_install_notice[] =
    "This Tovel Cove is installed for all users of this computer, so its administrator updates it (with "
    "the system's package tools, or by installing the new version).";

struct Options {
  std::filesystem::path app_directory;
  bool check = false;
};

// The UI, whose windows open over the client window that asked for the
// check, when the broker named one.
void start_ui() {
  initialize_ui();
  const char* owner = std::getenv(updater_owner_variable);
  if (const auto window = ui::parse_foreign_window(owner ? owner : "")) ui_backend().set_foreign_owner(*window);
}

// Any process running with more rights than its user's: root, or set-id.
bool elevated() { return ::geteuid() == 0 || ::geteuid() != ::getuid() || ::getegid() != ::getgid(); }

std::optional<Options> read_arguments(int argc, char** argv) {
  if (argc != 3 && argc != 4) return std::nullopt;
  if (std::strcmp(argv[1], "--app-directory") != 0) return std::nullopt;
  if (argc == 4 && std::strcmp(argv[3], "--check") != 0) return std::nullopt;
  Options options;
  options.app_directory = argv[2];
  options.check = argc == 4;
  if (!options.app_directory.is_absolute()) return std::nullopt;
  return options;
}

// The folder must hold Tovel Cove itself as a regular file; a link is not
// followed. False when it does not; throws an unexpected error.
bool holds_program(const std::filesystem::path& folder) {
  struct stat status {};
  if (::lstat((folder / "tovel-cove").c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw std::system_error(errno, std::generic_category(), "Could not read the installation folder");
  }
  return S_ISREG(status.st_mode);
}

// An update replaces the programs in the installation folder as this user.
// A copy installed for everyone (a system prefix, with sudo) cannot be
// replaced so, and no update is offered that could not install.
bool can_replace_programs(const std::filesystem::path& folder) {
  return ::access(folder.c_str(), W_OK) == 0 && ::access((folder / "tovel-cove").c_str(), W_OK) == 0;
}

// Says so to the person who asked, and waits until they have read it.
void show_notice_and_wait(const std::string& message) {
  std::fprintf(stderr, "tovel-cove-updater: %s\n", message.c_str());
  try {
    start_ui();
  } catch (const std::exception&) {
    return;
  }
  try {
    ui::MessageBoxSpec spec;
    spec.title = "Update Tovel Cove";
    spec.text = message;
    spec.icon = ui::MessageIcon::Information;
    ui_backend().message_box(nullptr, spec, [](ui::DialogResult) { quit_ui_loop(); });
    run_ui_loop();
  } catch (const std::exception&) {
  }
  shutdown_ui();
}

// Hands the flag file's appearance to the UI thread: the coordinator waits
// for "Check" and for its UI's work at once.
class CheckWatch {
 public:
  CheckWatch(const UpdateEvent& check, std::function<void()> on_set) : check_(check), on_set_(std::move(on_set)) {
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    watch_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!stop_ || !watch_ ||
        ::inotify_add_watch(watch_.get(), check_.path().parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) <
            0)
      throw std::runtime_error("Could not wait for update events.");
    thread_ = std::thread([this] { run(); });
  }
  CheckWatch(const CheckWatch&) = delete;
  CheckWatch& operator=(const CheckWatch&) = delete;
  ~CheckWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void run() {
    // Watching began before this first look: a flag set in between is seen.
    if (check_.is_set()) on_set_();
    for (;;) {
      pollfd waits[2] = {{stop_.get(), POLLIN, 0}, {watch_.get(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "tovel-cove-updater: Could not wait for update events.\n");
        return;
      }
      if (waits[0].revents) return;
      alignas(inotify_event) char buffer[4096];
      while (::read(watch_.get(), buffer, sizeof buffer) > 0) {
      }
      if (check_.is_set()) on_set_();
    }
  }

  const UpdateEvent& check_;
  std::function<void()> on_set_;
  UniqueFd stop_;
  UniqueFd watch_;
  std::thread thread_;
};

// Every failure goes to standard error too.
void report(const std::string& message, bool ui_running) {
  std::fprintf(stderr, "tovel-cove-updater: %s\n", message.c_str());
  if (ui_running) show_error_and_wait(message);
}

int coordinate(const Options& options, const UpdateEvent& check, UpdateMutex& coordinator, UpdateMutex& requests) {
  Updater updater;
  updater.app_directory = options.app_directory;
  updater.settings = load_update_settings();
  const std::unique_ptr<UpdateLibrary> library = make_system_update_library(updater.settings.ca_file);
  updater.library = library.get();
  updater.run_package = make_system_package_runner();

  std::string failure;
  bool ui_running = false;
  bool leaving = false;

  // One turn of the coordinator's loop, after every piece of work.
  const std::function<void()> iterate = [&] {
    if (leaving) return;
    try {
      const auto idle = [&] { return !updater.check_active && !updater.ui_open && updater.error_boxes == 0; };
      bool taken = false;
      if (idle()) {
        if (!requests.acquire(10s)) throw std::runtime_error(busy);
        taken = true;
      }
      if (check.is_set()) {
        check.reset();
        run_update_check(updater, true, updater.settings.feed_address);
      }
      if (idle()) {
        leaving = true;  // still holding "Requests"
        quit_ui_loop();
        return;
      }
      if (taken) requests.release();
    } catch (const std::exception& error) {
      failure = error.what();
      leaving = true;
      quit_ui_loop();
    }
  };
  updater.after_task = iterate;

  try {
    start_ui();
    ui_running = true;
    if (options.check || update_check_delay() == 0)
      run_update_check(updater, options.check, updater.settings.feed_address);
    CheckWatch watch(check, [&iterate] { post_to_ui([&iterate] { iterate(); }); });
    iterate();
    if (!leaving) run_ui_loop();
  } catch (const std::exception& error) {
    if (failure.empty()) failure = error.what();
  }
  // Work still queued must not start a turn: the error box below runs the
  // UI's loop once more.
  leaving = true;
  updater.after_task = nullptr;
  updater.stopping = true;

  if (updater.library_started) {
    library->cleanup();
    updater.library_started = false;
  }
  // "Coordinator" first: an updater waiting for "Requests" then finds it free.
  coordinator.release();
  requests.release();

  if (!failure.empty()) report(failure, ui_running);
  try {
    relaunch_after_install(updater);
  } catch (const std::exception& error) {
    report(error.what(), ui_running);
    failure = error.what();
  }
  shutdown_ui();
  return failure.empty() ? 0 : 1;
}

}  // namespace

void relaunch_after_install(Updater& updater) {
  if (!updater.relaunch_requested.exchange(false)) return;
  // Detached: the new instance outlives the updater.
  start_trusted_helper(updater.app_directory / "tovel-cove", {}, {}, false, true);
}

int run_updater_program(int argc, char** argv) {
  // A failure to tell counts as a refused start.
  try {
    if (is_token_restricted() || in_app_container()) return refused;
  } catch (...) {
    return refused;
  }
  if (elevated()) return refused;
  const std::optional<Options> options = read_arguments(argc, argv);
  if (!options) return refused;

  try {
    if (!holds_program(options->app_directory)) return refused;
    if (!can_replace_programs(options->app_directory)) {
      // A scheduled check has nothing to offer; a person who asked learns why.
      if (options->check) show_notice_and_wait(system_install_notice);
      return 0;
    }

    const UpdateEvent check("Check");
    UpdateMutex coordinator("Coordinator");
    UpdateMutex requests("Requests");
    if (!requests.acquire(10s)) throw std::runtime_error(busy);
    if (!coordinator.acquire(0ms)) {
      // Another updater coordinates: an interactive request goes to it; a
      // scheduled one has nothing to add.
      if (options->check) check.set();
      requests.release();
      return 0;
    }
    // A request is only ever made while a coordinator runs, and a coordinator
    // that ends normally sees every request before it lets go. One still
    // waiting now was left by a coordinator that died, maybe days ago: the
    // person who asked is long gone, and no check opens for them now.
    check.reset();
    requests.release();
    return coordinate(*options, check, coordinator, requests);
  } catch (const std::exception& error) {
    bool ui_running = false;
    try {
      start_ui();
      ui_running = true;
    } catch (const std::exception&) {
    }
    report(error.what(), ui_running);
    if (ui_running) shutdown_ui();
    return 1;
  }
}

}  // namespace tc::updater
