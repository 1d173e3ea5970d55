// The program's entry: refused starts, the command line, links for the
// sharing program, the hand-off to a running instance, and the run.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "tc/broker.hpp"
#include "tc/platform/process.hpp"
#include "tc/sandbox.hpp"
#include "tc/single_instance.hpp"
#include "tc/update_watch.hpp"
#include "tc/text.hpp"
#include "tc/ui.hpp"

namespace tc {
namespace {

constexpr std::size_t max_link_units = 8192;
// How long the browser may take to close for an update (the updater waits
// 30 s) or when the program is asked to end.
constexpr auto close_grace = std::chrono::seconds(15);
constexpr char scheme[] = "tovelcove://";
// How long the last lines of the run's ended children may take to arrive.
constexpr auto child_output_grace = std::chrono::seconds(5);

// Thrown at a step of the start when it was asked to end from outside.
class EndRequested {};

// Requests to end from outside (SIGTERM, SIGINT, SIGHUP), watched from the
// program's first moments on. While the start is under way, a request makes
// the start stop at its next step, undoing what it made; once the UI runs
// something that can end (the run, an error box), its closer runs on the UI
// thread instead.
class EndRequests {
 public:
  bool requested() const noexcept { return platform::termination_requested(); }

  void check() const {
    if (requested()) throw EndRequested();
  }

  // What a request does from now on (on the UI thread); a request that came
  // already does it now. Empty: nothing but the start's own checks.
  void set_closer(std::function<void()> closer) {
    {
      std::lock_guard lock(mutex_);
      closer_ = std::move(closer);
      posted_ = false;
    }
    post();
  }

  // Once a request has come: hands it to the closer, once.
  void post() {
    if (!requested()) return;
    {
      std::lock_guard lock(mutex_);
      if (!closer_ || posted_) return;
      posted_ = true;
    }
    post_to_ui([this] { close(); });
  }

 private:
  // The closer of the moment: a task posted for an earlier one finds it gone.
  void close() {
    std::function<void()> closer;
    {
      std::lock_guard lock(mutex_);
      closer = closer_;
    }
    if (closer) closer();
  }

  std::mutex mutex_;
  std::function<void()> closer_;
  bool posted_ = false;
};

EndRequests end_requests;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool have_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

class StartupFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A start that fails says so in the title of its box.
constexpr char start_failed_title[] = "Could not start \u2014 Tovel Cove";

// Every failure goes to standard error; with the desktop up it is also shown
// in an error box, and the program ends once the box is closed (or when it
// is asked to end).
int report(const std::string& message, bool ui_running, const std::string& title = start_failed_title) {
  std::cerr << "tovel-cove: " << message << '\n';
  if (ui_running) {
    if (!end_requests.requested()) {
      end_requests.set_closer([] { quit_ui_loop(); });
      show_error_and_wait(message, title);
      end_requests.set_closer(nullptr);
    }
    shutdown_ui();
  }
  return 1;
}

}  // namespace

int run_broker_program(int argc, char** argv) {
  // A failure to tell counts as a refused start.
  try {
    if (is_token_restricted() || in_app_container()) return 2;
  } catch (...) {
    return 2;
  }

  bool ui_running = false;
  try {
    // From here on a request to end from outside ends the start at its next
    // step, as a later one ends the run.
    platform::watch_termination_requests([] { end_requests.post(); });

    std::string link;
    if (argc == 3 && std::strcmp(argv[1], "--open") == 0) link = argv[2];
    // The desktop entry starts "tovel-cove --open %u" for links and for plain
    // starts alike; a start from the menu has no link, so "--open" comes alone.
    const bool plain_start = argc == 1 || (argc == 2 && std::strcmp(argv[1], "--open") == 0);
    if (!(plain_start || !link.empty())) throw StartupFailure("Invalid startup arguments.");
    if (utf8_to_utf16(link).size() > max_link_units) throw StartupFailure("Invalid startup arguments.");

    end_requests.check();
    if (starts_with(link, "tovelcove://pair/") || starts_with(link, "tovelcove://share/")) {
      // These belong to the sharing program, never to a running instance.
      start_trusted_helper(application_directory() / "tovel-cove-vurur", {link}, {}, false, true);
      return 0;
    }
    if (!link.empty() && !starts_with(link, scheme)) throw StartupFailure("Invalid Tovel Cove link.");

    std::optional<InstanceLock> lock = InstanceLock::acquire();
    if (!lock) {
      if (hand_off_link(link, [] { return end_requests.requested(); })) return 0;
      end_requests.check();
      // Started from the menu or a link, this start has no terminal to
      // write to: on a desktop the person who started it sees why nothing opened.
      if (have_display()) {
        try {
          initialize_ui();
          ui_running = true;
        } catch (const std::exception&) {
        }
      }
      throw StartupFailure("Tovel Cove is already running but did not respond.");
    }

    if (!have_display())
      throw StartupFailure("Tovel Cove needs a graphical desktop, but no display was found (DISPLAY and "
                           "WAYLAND_DISPLAY are not set).");
    try {
      initialize_ui();
    } catch (const std::exception& e) {
      throw StartupFailure(std::string("Tovel Cove could not open the desktop's display: ") + e.what());
    }
    ui_running = true;
    end_requests.check();

    const auto browser = application_directory() / "tovel-cove-browser";
    if (::access(browser.c_str(), X_OK) != 0)
      throw StartupFailure("The Tovel Cove window program (tovel-cove-browser) is missing beside tovel-cove. "
                           "Build or reinstall Tovel Cove.");

    HandOffListener listener;
    remove_stale_runs();
    {
      Broker broker;
      // An updater that asks this instance to close, or a request to end from
      // outside (a logout, Ctrl+C): the browser closes its windows as a person
      // would, and its end ends the run. One that cannot be asked, or has not
      // closed well within the grace, ends with the run.
      const auto close_run = [&broker] {
        if (broker.ask_browser_to_close())
          std::thread([] {
            std::this_thread::sleep_for(close_grace);
            post_to_ui([] { quit_ui_loop(); });
          }).detach();
        else
          post_to_ui([] { quit_ui_loop(); });
      };
      UpdateWatch updates(close_run, application_directory());
      end_requests.check();
      broker.start(link);
      updates.started();
      listener.set_receiver([&broker](const std::string& text) { return broker.deliver_link(text); });
      // A request that came while the browser started is posted now: its
      // windows close as soon as they are open.
      end_requests.set_closer(close_run);
      run_ui_loop();
      end_requests.set_closer(nullptr);
      listener.set_receiver(nullptr);
    }
    // The run's children have ended with it; their last lines go out before we do.
    platform::flush_child_output(child_output_grace);
    shutdown_ui();
    return 0;
  } catch (const EndRequested&) {
    // Asked to end before the run was on: what the start made went with the
    // unwinding (the hand-off socket, the run's folder, its children).
    platform::flush_child_output(child_output_grace);
    if (ui_running) shutdown_ui();
    return 0;
  } catch (const BrowserAccountError& e) {
    platform::flush_child_output(child_output_grace);
    return report(e.what(), ui_running, e.title());
  } catch (const std::exception& e) {
    platform::flush_child_output(child_output_grace);
    return report(e.what(), ui_running);
  }
}

}  // namespace tc
