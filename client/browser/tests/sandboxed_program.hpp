// The window program as the broker starts it, for tests: in the sandbox, on
// a private channel with a scripted broker, the start-up packet first.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

// Before Xlib in every file that includes this one: its macros clash with these names.
#include "tc/window_layout.hpp"

#include "tc/platform/process.hpp"
#include "tc/sandbox.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/http_proxy.hpp"
#include "tc/test/process.hpp"

namespace tc::test {

// Starts the program (the built one, or a copy at `program`) with the
// broker's rules as they are set; the broker starts reading.
inline std::unique_ptr<ChildProcess> start_window_program(FakeBroker& broker, const std::filesystem::path& session,
                                                          const std::filesystem::path& program = TC_BROWSER_PROGRAM) {
  auto child_end = broker.take_child_end();
  const auto identity = create_sandbox_identity();
  auto child = start_sandbox_process(identity, false, program,
                                     {std::to_string(child_end->read), std::to_string(child_end->write)}, session,
                                     {child_end->read, child_end->write}, false);
  child_end.reset();
  broker.start();
  broker.send(Packet{kind_of(Message::Startup), 0, {session.string(), "1", ""}});
  return child;
}

// Its client window, once shown; nothing when the program ended first (its
// exit status in `ended`) or showed none within the limit.
inline std::optional<gui::TopWindow> wait_for_window(ChildProcess& child, std::optional<int>& ended, int seconds) {
  std::optional<gui::TopWindow> window;
  gui::wait_until([&] {
    window = gui::find_client_window();
    if (!window) ended = child.wait(std::chrono::milliseconds(0));
    return window.has_value() || ended.has_value();
  }, seconds);
  return window;
}

// Clicks the first card of the server list, as the window lays it out.
inline void click_first_card(const gui::TopWindow& window) {
  const auto layout = layout_window({window.width, window.height}, 96, 1, 1, false);
  const auto card = card_rects(0, layout.columns, layout.server_list.width(), 0, 96).card;
  gui::click_at(window.x + layout.server_list.left + card.left + card.width() / 3,
                window.y + layout.server_list.top + card.top + card.height() / 2);
}

// Once the window shows the server list, painted: clicks the first server's
// card, which opens that server. False when the list did not show.
inline bool open_first_server(std::optional<gui::TopWindow>& window) {
  if (!window || !gui::wait_until([&] { return gui::window_title(window->id) == "Servers — Tovel Cove"; }, 60))
    return false;
  gui::painted_client_window(window, 60);
  if (!window) return false;
  click_first_card(*window);
  return true;
}

// A server's session as a scripted broker opens it: OpenServer starts a test
// proxy on the listening socket the window program sent and serves the app's
// pages there; OpenHome names the app. Declared before the broker, since
// the broker's thread uses it.
class ProxiedSession {
 public:
  ProxiedSession(std::filesystem::path profile, std::string app) : profile_(std::move(profile)), app_(std::move(app)) {}

  void serve(FakeBroker& broker, std::function<void(HttpProxy&)> pages) {
    broker.on(Message::OpenServer, [this, &broker, pages](const Packet&) -> std::optional<Packet> {
      UniqueFd listener = broker.take_descriptor();
      if (!listener) return Packet{kind_of(Message::Failed), 0, {"no proxy listener came"}};
      std::lock_guard guard(lock_);
      proxy_ = std::make_unique<HttpProxy>(listener.release(), HttpProxyOptions{});
      pages(*proxy_);
      const auto& options = proxy_->options();
      return Packet{kind_of(Message::Ready), 0,
                    {"S1", std::to_string(proxy_->port()), options.user, options.password,
                     "Basic realm=\"" + options.realm + "\"", profile_.string(), "ann", app_}};
    });
    broker.on(Message::OpenHome, [this](const Packet&) -> std::optional<Packet> {
      return Packet{kind_of(Message::HomeAddress), 0, {app_, "", ""}};
    });
  }

  // Runs `use` on the proxy, under its lock; false before the session opened.
  bool with_proxy(const std::function<void(HttpProxy&)>& use) {
    std::lock_guard guard(lock_);
    if (!proxy_) return false;
    use(*proxy_);
    return true;
  }

 private:
  std::filesystem::path profile_;
  std::string app_;
  std::mutex lock_;
  std::unique_ptr<HttpProxy> proxy_;
};

// One saved server whose session serves a single page at the app's address,
// with the session folder the window program runs in. The proxied session
// comes before the broker, whose thread uses it.
struct OneAppServer {
  explicit OneAppServer(std::string page) : proxied(session.path() / "Profile", app) {
    broker.serve_servers({sample_servers()[1]});
    proxied.serve(broker, [this, page = std::move(page)](HttpProxy& proxy) {
      proxy.add_page(app, HttpResponse::html(page));
    });
  }
  // True once the page (or what it asked for, `path` below the app) was requested.
  bool requested(const std::string& path = {}) {
    bool seen = false;
    proxied.with_proxy([&](HttpProxy& proxy) { seen = proxy.received(app + path); });
    return seen;
  }

  const std::string app = "http://127.0.0.1:8080/";
  TempDir session;
  ProxiedSession proxied;
  FakeBroker broker;
};

// Opens the first server and waits until its session has opened and the
// page area has had the time to show what it is going to show. False when
// the list did not show or the window went.
inline bool open_first_server_and_settle(std::optional<gui::TopWindow>& window, ProxiedSession& proxied) {
  if (!open_first_server(window)) return false;
  if (!gui::wait_until([&] { return proxied.with_proxy([](HttpProxy&) {}); }, 60)) return false;
  gui::painted_client_window(window, 30);
  gui::wait_until([] { return false; }, 3);  // a page that was going to load would have by now
  return window.has_value();
}

}  // namespace tc::test

// A machine that cannot build the sandbox at all is the only reason for a
// test of the sandboxed window program to skip; a sandboxed program that
// fails to start or to show its window is a failure.
#define TC_REQUIRE_SANDBOX()                                                                     \
  do {                                                                                           \
    if (::access(tc::platform::namespace_sandbox_program, X_OK) != 0)                            \
      GTEST_SKIP() << "bubblewrap is not installed, so the window program cannot be sandboxed."; \
    if (!tc::platform::user_namespaces_available())                                              \
      GTEST_SKIP() << "This system does not allow user namespaces, which the sandbox needs.";    \
  } while (false)
