// What a page does as its top document loads: the load begins (the page
// leaves a failure or a dialog, shows its web view and "Loading…"), and
// ends, loaded or with the text or failure page that says why not; and a
// port forwarding the server refused while it loaded.
#include "page_internal.hpp"
#include "tc/browser.hpp"
#include "tc/downloads.hpp"
#include "tc/page_rules.hpp"

namespace tc {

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
  set_web_view_visible(window->drawn() && !hidden);
  take_keyboard(false);
  download_status.clear();
  downloading = false;
  loading = true;
  set_status("Loading…");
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
    set_status("");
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
  update_state(false);
}

void Browser::on_forwarding_denied(const std::string& host, int port) {
  if (!window || target_url.empty()) return;
  if (!forwarding_matches(target_url, host, port)) return;
  failure_text = forwarding_denied_text(port);
  if (failed) show_error(failure_text);
}

void Browser::set_web_view_visible(bool visible) {
  web_view_wanted_ = visible;
  if (web_host_) web_host_->set_visible(visible && !page_dialog && !shown_failure);
}

bool Browser::web_view_shown() const { return web_host_ && web_host_->visible(); }

}  // namespace tc
