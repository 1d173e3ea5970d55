// What a page does as its top document loads: the load begins (the page
// leaves a failure or a dialog, shows its web view and "Loading…"), and
// ends, loaded or with the text or failure page that says why not; an
// address the page opens, which shows once its document has drawn; a port
// forwarding the server refused while it loaded; and the one place that
// decides whether the web view shows.
#include <exception>
#include <stdexcept>
#include <utility>

#include "page_internal.hpp"
#include "tc/browser.hpp"
#include "tc/downloads.hpp"
#include "tc/page_icons.hpp"
#include "tc/page_rules.hpp"
#include "tc/url.hpp"

namespace tc {

namespace {

std::string origin_of(const std::string& uri) {
  try {
    return parse_url(uri).origin;
  } catch (const std::exception&) {
    return uri;
  }
}

}  // namespace

void Browser::on_navigation_started(const web::NavigationStarted& started) {
  if (!window) return;
  const std::string& url = started.uri;
  if (const auto found = requested_urls.find(url); found != requested_urls.end()) {
    requested_urls.erase(found);
  } else if (started.id != navigation_id) {
    ++generation;  // the page's content navigated by itself: pending address work is stale
  }
  close_page_dialog();
  dialog_picture_ = {};
  hide_suggestions();
  ++favicon_generation;
  load_cached_favicon(url);
  window->invalidate(address_rect);
  target_url = url;
  request_unstarted_ = false;
  failure_text.clear();
  refused_document_.clear();
  failed = false;
  shown_failure.reset();
  proxy_failure_.reset();
  navigating_url = url;
  report_socket_tab();
  navigation_id = started.id;
  navigation_generation = generation;
  refresh_web_view();
  take_keyboard(false);
  download_status.clear();
  downloading = false;
  loading = true;
  set_status(loading_text);
  update_state(false);
}

void Browser::on_navigation_completed(const web::NavigationCompleted& completed) {
  if (!window || completed.id != navigation_id) return;
  navigating_url.clear();
  report_socket_tab();
  refresh_favicon();
  if (navigation_generation != generation) return;
  loading = false;
  if (completed.succeeded()) {
    if (!home_placeholder) title = page_title();
    // Its document shows once it has drawn (on_navigation_drawn), and is
    // still coming until then.
    if (opening_ == Opening::requested) end_opening(false);
    set_status(opening_ == Opening::committed ? loading_text : "");
    update_state(false);
    return;
  }
  if (proxy_failure_) {
    show_failure(*std::exchange(proxy_failure_, std::nullopt));
  } else if (!refused_document_.empty()) {
    failed = true;
    show_error(std::exchange(refused_document_, {}));
  } else if (downloading || completed.error == web::LoadError::Download) {
    downloading = false;
    set_status(download_status.empty() ? std::string(download_started_status) : download_status);
  } else if (!download_status.empty()) {
    set_status(download_status);
  } else if (const auto message = completion_error(completed.error, completed.http_status, failure_text)) {
    failed = true;
    // Nothing came from the app: the failure page stands in for the page.
    if (completed.http_status == 0 && failure_text.empty())
      show_failure(PageFailure{"Could Not Load This Page", *message, false});
    else
      show_error(*message);
  } else {
    set_status("");  // stopped or refused: nothing is loading any more
  }
  // The web view still holds the page it showed before, unless a failure
  // page stands in for it.
  if (!shown_failure && !home_placeholder) title = page_title();
  end_opening(true);
  update_state(false);
}

void Browser::on_forwarding_denied(const std::string& host, int port) {
  if (!window || target_url.empty()) return;
  if (!forwarding_matches(target_url, host, port)) return;
  failure_text = forwarding_denied_text(port);
  if (failed) show_error(failure_text);
}

bool Browser::web_view_covered() const {
  // Nothing of the page's own to show yet, the home placeholder, a failure
  // page, a page dialog, or an address being opened stands in its place.
  const bool no_page = home_placeholder || (address.empty() && target_url.empty());
  return no_page || shown_failure.has_value() || page_dialog != nullptr || opening_ != Opening::none ||
         awaiting_other_app_;
}

bool Browser::web_view_awaits_picture() const {
  // The view holds the document now, and nothing but its first picture is
  // missing: no failure, dialog or placeholder stands in its place.
  return (opening_ == Opening::committed || awaiting_other_app_) && !home_placeholder && !shown_failure &&
         page_dialog == nullptr;
}

void Browser::refresh_web_view() {
  if (!web_host_) return;
  // Covered, never hidden, for what the page shows in its place: a hidden
  // view stops drawing, and the picture it would have drawn meanwhile may
  // never come (a page loaded then stayed blank until it changed). Covered
  // only until its document's first picture, it keeps the keyboard: what
  // is typed meanwhile reaches the document, as on a page on screen.
  web_host_->set_visible(!hidden);
  web_host_->set_covered(web_view_covered(), web_view_awaits_picture());
}

bool Browser::web_view_takes_keys() const {
  return web_host_ && web_host_->visible() && !web_host_->covered_from_keys();
}

void Browser::request_address(const Address& target) {
  const Url parsed = parse_url(target.url);
  socket_origins[parsed.origin] = target;
  requested_urls[target.url] = generation;
  if (!webview) throw std::runtime_error("Could not navigate");
  address_before_request_ = address;
  request_unstarted_ = true;
  begin_opening(target);
  webview->navigate(target.url);
}

void Browser::begin_opening(const Address& target) {
  if (!window) return;
  // A jump within the document shown loads nothing: the page stays.
  if (same_document(target.url, address)) return;
  // The picture stands behind a leave question, which comes before the
  // page goes.
  if (opening_ == Opening::none) capture_page_picture();
  opening_ = Opening::requested;
  loading = true;
  std::string shown;
  try {
    shown = display_address(target, target.url, false, connection ? connection->endpoint_records() : nullptr);
  } catch (const std::exception&) {
    shown.clear();
  }
  title = shown.empty() ? target.url : shown;
  refresh_web_view();
  update_state(false);
  window->invalidate();
}

void Browser::end_opening(bool restore) {
  if (opening_ == Opening::none) return;
  // Once its document has come, nothing is left to restore: the page
  // shows as soon as that document has drawn, and not before (the view
  // still holds the picture of the page left).
  if (restore && opening_ == Opening::committed) return;
  // A document the web view committed and has not drawn yet (one opened
  // before, or one its content went on to) is still coming: until it draws,
  // the view would show the page before it.
  opening_ = restore && !shown_drawn_ ? Opening::committed : Opening::none;
  if (restore) {
    if (std::exchange(request_unstarted_, false)) {
      // Nothing started: the web view still names and holds its page.
      address = address_before_request_;
      loading = false;
      report_socket_tab();
    }
    title = page_title();
  }
  refresh_web_view();
  take_keyboard(false);
  if (window) window->invalidate();
  if (on_state_changed) on_state_changed();
}

std::string Browser::page_title() const {
  if (home_placeholder) return "Home";
  const std::string held = webview ? webview->title() : std::string();
  if (!held.empty()) return held;
  if (address.empty()) return "Home";
  // Until the document names itself, the address it came from names it.
  try {
    const auto found = socket_origins.find(parse_url(address).origin);
    const Address origin = found == socket_origins.end() ? Address{} : found->second;
    const std::string shown =
        display_address(origin, address, false, connection ? connection->endpoint_records() : nullptr);
    if (!shown.empty()) return shown;
  } catch (const std::exception&) {
  }
  return address;
}

void Browser::on_navigation_committed(std::uint64_t id) {
  if (!window) return;
  // A new document: the files chosen for the one before go with it.
  end_page_uploads(this);
  if (id != navigation_id) return;
  shown_navigation_ = id;
  shown_drawn_ = false;
  // Until it draws, the view still holds the picture of the page before:
  // where that is another app's, an empty page stands in for it.
  const std::string origin = webview ? origin_of(webview->uri()) : std::string();
  awaiting_other_app_ = !drawn_origin_.empty() && origin != drawn_origin_;
  if (awaiting_other_app_) {
    refresh_web_view();
    window->invalidate();
  }
  if (home_placeholder) return;
  // The new document is the view's from now on, under its own title; an
  // address being opened still waits for its first picture.
  if (opening_ == Opening::requested) opening_ = Opening::committed;
  title = page_title();
  refresh_web_view();
  // The document has the keys from now on, where the page had them (on
  // what stood in its place, or asked for when it shows): keys typed before
  // its first picture are not lost. Keys in the address box stay there.
  if (webview && !webview->has_keyboard() && keyboard_in_page() && !(address_box && address_box->focused()))
    keyboard_wanted = true;
  take_keyboard(false);
  if (on_state_changed) on_state_changed();
}

void Browser::on_navigation_drawn(std::uint64_t id) {
  // The document the view holds drew (a navigation begun since by the
  // page's content may still be on its way).
  if (!window || id != shown_navigation_) return;
  shown_drawn_ = true;
  drawn_origin_ = webview ? origin_of(webview->uri()) : std::string();
  if (std::exchange(awaiting_other_app_, false)) {
    refresh_web_view();
    window->invalidate();
  }
  if (opening_ != Opening::committed) return;
  end_opening(false);
  if (!loading && status == loading_text) set_status("");
  update_state(false);
}

void Browser::on_address_changed(const std::string& uri) {
  const auto site = [](const std::string& url) {
    const auto keys = page_icon_keys(url);
    return keys.empty() ? url : keys.back();
  };
  const bool other_site = site(uri) != site(address);
  address = uri;
  if (other_site) {
    // The icon of the site left goes with it; the new one's shows when it
    // comes (at once when it was seen before).
    ++favicon_generation;
    load_cached_favicon(uri);
    window->invalidate(address_rect);
  }
  report_socket_tab();
  update_state(false);
}

bool Browser::holds_addressed_document() const {
  return opening_ != Opening::requested && (!loading || shown_navigation_ == navigation_id);
}

bool Browser::web_view_shown() const { return web_host_ && web_host_->visible() && !web_host_->covered(); }

}  // namespace tc
