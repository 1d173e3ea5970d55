// Where a page goes: a typed address, a suggestion or a link handed over,
// the server's home application (found, installed or its placeholder),
// public sites left to the desktop's browser, and the sockets the page
// tells the broker it uses.
#include <exception>
#include <iostream>
#include <utility>

#include "page_internal.hpp"
#include "tc/browser.hpp"
#include "tc/page_rules.hpp"
#include "tc/ui.hpp"
#include "tc/url.hpp"
#include "tovelssh/step_times.h"

namespace tc {

void Browser::navigate(const std::string& text) { (void)take_address(text); }

// True means the address was handed on, either to the desktop's browser or to the connection, not
// that a page has loaded. A lookup that fails later reports through open_address instead.
bool Browser::take_address(const std::string& text) {
  if (!window) return false;
  if (!ready) {
    show_error(wait_for_connection_text);
    return false;
  }
  try {
    // Leaving the placeholder state before the lookup matters: an error that comes back is then
    // shown as a page error, not as a message on the placeholder, and the home retry no longer
    // applies.
    home_placeholder = false;
    installing_home = false;
    home_message.clear();
    home_timer_.stop();
    layout();
    const Address resolved = resolve_address(text, address);
    if (is_public_url(resolved.url)) {
      send_internet_url(resolved.url);
      return true;
    }
    // The number travels with the lookup, and open_address drops an answer whose number is no
    // longer current. When two addresses are entered quickly, the later one wins whichever answer
    // arrives first.
    const int g = ++generation;
    set_status("Opening remote app…");
    std::weak_ptr<Browser> weak = weak_from_this();
    connection->resolve(resolved, [weak, g](Address result, std::string error) {
      if (auto p = weak.lock()) p->open_address(std::move(result), std::move(error), g, false);
    });
  } catch (const std::exception& error) {
    show_error(error.what());
    return false;
  }
  return true;
}

void Browser::home() {
  // An install in progress is left alone, because a new generation here would make its answer
  // stale and open_address would discard it.
  if (!ready || installing_home || !connection) return;
  const int g = ++generation;
  // While the placeholder is up, this also runs from the retry timer, so the status line is left
  // as it is instead of changing at each look.
  if (!home_placeholder)
    set_status(connection->home_page().empty() ? "Looking for Tovel Dunes…" : "Loading homepage…");
  tovelssh_step_mark("window: home asked");
  connection->home(home_done(g), false);
}

void Browser::run_tovel_dunes() {
  // Starting is possible just from the placeholder, and a second request is ignored until
  // open_address clears installing_home with the current answer.
  if (!ready || !home_placeholder || installing_home || !connection) return;
  installing_home = true;
  home_message.clear();
  home_timer_.stop();
  const int g = ++generation;
  set_status("");
  layout();
  connection->home(home_done(g), true);
}

// Binds the generation and marks the answer as coming from home, so that an empty address leads to
// the placeholder. The weak pointer lets the page go away while the answer is pending.
BrowserConnection::Done Browser::home_done(int request_generation) {
  std::weak_ptr<Browser> weak = weak_from_this();
  return [weak, request_generation](Address result, std::string error) {
    if (auto p = weak.lock()) p->open_address(std::move(result), std::move(error), request_generation, true);
  };
}

// Passes an empty address and no error under a fresh generation, which takes open_address straight
// to its placeholder branch and makes earlier lookups stale.
void Browser::home_stopped() {
  if (!ready || installing_home) return;
  const int g = ++generation;
  open_address({}, {}, g, true);
}

void Browser::open_address(Address target, std::string error, int request_generation, bool from_home) {
  // The check stands before installing_home is cleared, so a stale answer cannot end an install
  // that was started after it.
  if (!window || request_generation != generation) return;
  installing_home = false;
  std::weak_ptr<Browser> weak = weak_from_this();
  // The timer callback holds just a weak pointer and tests the state again when it fires, since
  // within those five seconds the page may have closed, left the placeholder or begun an install.
  const auto arm_retry = [this, weak] {
    home_timer_ = ui::Timer(ui_backend(), 5000, [weak] {
      auto p = weak.lock();
      if (p && p->window && p->home_placeholder && !p->installing_home) p->home();
    });
  };
  if (!error.empty()) {
    // On the placeholder a failure becomes its message and the look is repeated; elsewhere it
    // takes the page's place through show_error and is not retried.
    if (home_placeholder) {
      home_message = error;
      set_status("");
      layout();
      arm_retry();
    } else {
      show_error(error);
    }
    return;
  }
  shown_failure.reset();  // what comes now takes the failure page's place
  if (from_home && target.url.empty()) {
    // The look for Tovel Dunes runs again every few seconds while the page
    // waits; finding it still not running changes nothing the person sees,
    // and no answer takes what they are typing out of the box.
    const bool again = home_placeholder && home_message.empty();
    home_placeholder = true;
    address.clear();
    navigating_url.clear();
    // Sent after both addresses are emptied, so the report carries no socket path for the page
    // that was left.
    report_socket_tab();
    loading = false;
    target_url.clear();
    requested_urls.clear();
    if (webview) webview->stop();
    end_opening(false);
    title = "Home";
    favicon.clear();
    favicon_size = 0;
    if (address_box && !(address_box->focused() && address_typed)) address_box->set_text("");
    refresh_web_view();
    if (!again) set_status("");
    layout();
    arm_retry();
    take_keyboard(true);  // nothing to show: the user types an address
    return;
  }
  home_placeholder = false;
  home_message.clear();
  home_timer_.stop();
  layout();
  if (from_home) home_url = target.url;
  try {
    request_address(target);
  } catch (const std::exception& failure) {
    show_error(failure.what());
  }
}

bool Browser::is_public_url(const std::string& url) const {
  return is_external_url(url, connection ? connection->home_page() : std::string());
}

void Browser::send_internet_url(const std::string& url) {
  const auto& request = browser_platform().request;
  if (!request) return;
  std::weak_ptr<Browser> weak = weak_from_this();
  // A reply is acted on just when it is a failure; its first part is the text shown, with a
  // standard text when that is missing or empty.
  request(Message::OpenInternetUrl, {url}, [weak](const Packet& reply) {
    if (reply.kind != kind_of(Message::Failed)) return;
    auto p = weak.lock();
    if (!p || !p->window) return;
    p->show_error(reply.parts.empty() || reply.parts[0].empty() ? default_browser_failed_text : reply.parts[0]);
  });
}

bool Browser::open_internet_url(const std::string& url) {
  if (!is_public_url(url)) return false;
  send_internet_url(url);
  return true;
}

void Browser::confirm_internet_url(const std::string& url) {
  // One question at a time: a script that keeps navigating gets no more.
  if (confirming_url_) return;
  // Set before posting, so requests made while the question is still queued are dropped too. It is
  // cleared once the question is answered, or if the window has gone before it could be shown.
  confirming_url_ = true;
  std::weak_ptr<Browser> weak = weak_from_this();
  post_to_ui([weak, url] {
    auto p = weak.lock();
    if (!p) return;
    if (!p->window) {
      p->confirming_url_ = false;
      return;
    }
    ui::MessageBoxSpec spec{"Open in browser — Tovel Cove",
                            "This page wants to open\n\n" + url + "\n\nin your default browser.",
                            ui::MessageIcon::Question, ui::MessageButtons::YesNo, ui::DialogResult::No};
    ui_backend().message_box(window_of(p->window), spec, [weak, url](ui::DialogResult result) {
      auto page = weak.lock();
      if (!page) return;
      page->confirming_url_ = false;
      if (result == ui::DialogResult::Yes && page->window) page->send_internet_url(url);
    });
  });
}

std::string Browser::page_url() const {
  if (address.empty()) return {};
  try {
    const Url parsed = parse_url(address);
    // The origin leads back to the socket address it stands for; an origin not in the map is
    // displayed with an empty Address, and an address that does not parse is returned unchanged.
    const auto found = socket_origins.find(parsed.origin);
    return display_address(found == socket_origins.end() ? Address{} : found->second, address, true,
                           connection ? connection->endpoint_records() : nullptr);
  } catch (const std::exception&) {
    return address;
  }
}

std::string Browser::socket_path(const std::string& url) { return socket_path_of(url); }

void Browser::report_socket_tab() {
  if (!connection || connection->closing() || connection->proxy_port() == 0) return;
  // A hidden, inactive or windowless page reports two empty paths in place of the sockets it had
  // named, and reports them again once it is back.
  const bool gone = hidden || inactive || !window;
  std::vector<std::string> fields{connection->session_id(), std::to_string(tab_id_),
                                  gone ? std::string() : socket_path(address),
                                  gone ? std::string() : socket_path(navigating_url)};
  // Callers may report freely: a report equal to the last recorded one stops here.
  if (fields == reported_socket_tab) return;
  reported_socket_tab = fields;
  const auto& request = browser_platform().request;
  if (!request) return;
  try {
    request(Message::ReportSocketTab, std::move(fields), [](const Packet& reply) {
      if (reply.kind == kind_of(Message::Failed) && !reply.parts.empty())
        std::cerr << "socket tab report refused: " << reply.parts[0] << '\n';
    });
  } catch (const std::exception& error) {
    std::cerr << "socket tab report failed: " << error.what() << '\n';
  }
}

}  // namespace tc
