// A page's failures: what it shows in place of a page it cannot show (a
// session that could not be opened or that ended, or the session proxy's own
// answer where the app's was wanted), the lost SSH connection on the status
// line while it is made again, and the Reload and Edit Server actions.
#include "page_failures.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "page_internal.hpp"
#include "tc/page_rules.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/server_list.hpp"
#include "tc/text.hpp"
#include "tc/ui.hpp"
#include "tc/unicode_text.hpp"
#include "tc/url.hpp"
#include "tovelssh/failure_texts.h"

namespace tc {

namespace {

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A host that names the server itself, as the proxy reads page addresses.
bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "ip6-localhost" || host == "::1" || host.starts_with("127.")) return true;
  return ends_with(host, ".tcp.tovelssh.localhost");
}

constexpr int kColumn = 560;   // widest text column
constexpr int kGlyph = 48;
constexpr int kButtonHeight = 38;
constexpr int kButtonWidth = 140;

ui::Font title_font(int dpi) { return ui::Font::pixels(24, 600, dpi); }
constexpr unsigned title_flags = ui::text::center | ui::text::vcenter | ui::text::word_break | ui::text::end_ellipsis;
constexpr int title_lines = 3;
ui::Font text_font(int dpi) { return ui::Font::pixels(14, 400, dpi); }

}  // namespace

std::optional<PageFailure> proxy_failure_of(const web::ResponseInfo& response, const std::string& server_name) {
  if (!response.main_frame || response.status < 400) return std::nullopt;
  // Only a plain http answer can be the proxy's own: inside an https page's
  // tunnel every field is the app's, which may not dress up as the proxy.
  if (response.uri.size() < 7 || ascii_lowercase(response.uri.substr(0, 7)) != "http://") return std::nullopt;
  const std::string field = response.header(TOVELSSH_FAILURE_FIELD);
  const TovelSSHFailureKind kind = tovelssh_failure_from_field(field.data(), field.size());
  if (kind == TOVELSSH_FAILURE_NONE) return std::nullopt;
  TovelSSHFailurePlace place{};
  // Paths go into the sentence as link text does: a path that another
  // account chose (a folder of its own in /tmp behind a link) could
  // otherwise put lines of its choosing on the page or reverse its text.
  const std::string socket = shown_escaped(socket_path_of(response.uri));
  Url url;
  try {
    url = parse_url(response.uri);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!socket.empty()) {
    place.socket = true;
    place.name = socket.data();
    place.length = socket.size();
  } else {
    place.loopback = loopback_host(url.host);
    place.name = url.host.data();
    place.length = url.host.size();
  }
  place.port = static_cast<std::uint16_t>(url.port);
  place.server = server_name.data();
  place.server_length = server_name.size();
  // The socket's path without links, which the link failures name.
  const std::string encoded = response.header(TOVELSSH_FAILURE_PATH_FIELD);
  std::string real_path(encoded.size(), '\0');
  std::size_t real_length = 0;
  if (!place.socket || !tovelssh_failure_path_decode(encoded.data(), encoded.size(), real_path.data(), &real_length))
    real_length = 0;
  real_path.resize(real_length);
  real_path = shown_escaped(real_path);
  if (!real_path.empty()) {
    place.real_path = real_path.data();
    place.real_path_length = real_path.size();
  }
  std::array<char, 96> title{};
  std::array<char, 1024> text{};
  if (!tovelssh_failure_texts(kind, &place, title.data(), title.size(), text.data(), text.size())) return std::nullopt;
  return PageFailure{title.data(), text.data(), false};
}

namespace {

// The sentence of This PC's text field, shown as link text is.
std::string failure_sentence(const web::ResponseInfo& response) {
  const std::string encoded = response.header(TOVELSSH_FAILURE_TEXT_FIELD);
  std::string sentence(encoded.size(), '\0');
  std::size_t length = 0;
  if (!tovelssh_failure_path_decode(encoded.data(), encoded.size(), sentence.data(), &length)) length = 0;
  sentence.resize(length);
  return shown_escaped(sentence);
}

bool this_pc_host(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

}  // namespace

std::optional<PageFailure> this_pc_failure_of(const web::ResponseInfo& response) {
  if (!response.main_frame || response.status < 400) return std::nullopt;
  if (response.uri.size() < 7 || ascii_lowercase(response.uri.substr(0, 7)) != "http://") return std::nullopt;
  const std::string field = response.header(TOVELSSH_FAILURE_FIELD);
  const TovelSSHFailureKind kind = tovelssh_failure_from_field(field.data(), field.size());
  if (kind == TOVELSSH_FAILURE_NONE) return std::nullopt;
  Url url;
  try {
    url = parse_url(response.uri);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string pipe;
  try {
    pipe = shown_escaped(decode_pipe_host(ascii_lowercase(url.host)));
  } catch (const std::exception&) {
    pipe.clear();
  }
  const std::string port = std::to_string(url.port);
  std::string said = failure_sentence(response);
  switch (kind) {
    case TOVELSSH_FAILURE_NOTHING_LISTENING:
      if (!pipe.empty())
        return PageFailure{"Nothing Answers at This Named Pipe",
                           "Nothing answers at " + pipe + " on this PC. Start the app, then reload.", false};
      return PageFailure{
          "Nothing Answers on Port " + port,
          "Nothing answers on port " + port + " of this PC. Start the app, or check its port, then reload.", false};
    case TOVELSSH_FAILURE_NOT_ALLOWLISTED:
      if (said.empty()) said = "This named pipe is not on the allowlist of this PC.";
      return PageFailure{"Named Pipe Not on the Allowlist", said, false};
    case TOVELSSH_FAILURE_BLOCKED:
      if (said.empty()) said = "This PC's proxy refused a request that came from another site.";
      return PageFailure{"Request Blocked", said, false};
    default:
      if (said.empty()) said = "This PC's proxy could not open a connection for this page.";
      return PageFailure{"Could Not Open the Connection", said, false};
  }
}

std::optional<PageFailure> refused_tunnel_of(const web::ResponseInfo& response, bool this_pc,
                                             const std::string& server_name) {
  if (!response.main_frame || response.status < 400 || !response.headers.empty()) return std::nullopt;
  if (response.uri.size() < 8 || ascii_lowercase(response.uri.substr(0, 8)) != "https://") return std::nullopt;
  Url url;
  try {
    url = parse_url(response.uri);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string host = shown_escaped(url.host);
  if (this_pc) {
    const std::string port = std::to_string(url.port);
    if (!this_pc_host(url.host))
      return PageFailure{"Could Not Open the Connection",
                         "This window can only connect to apps on this PC, and " + host + " is not one of them.",
                         false};
    return PageFailure{"Could Not Open the Connection",
                       "This PC's proxy could not open a connection to port " + port +
                           " of this PC for this page. Check the app and its address, then reload.",
                       false};
  }
  TovelSSHFailurePlace place{};
  place.loopback = loopback_host(url.host);
  place.name = host.data();
  place.length = host.size();
  place.port = static_cast<std::uint16_t>(url.port);
  place.server = server_name.data();
  place.server_length = server_name.size();
  std::array<char, 96> title{};
  std::array<char, 1024> text{};
  if (!tovelssh_failure_texts(TOVELSSH_FAILURE_CONNECTION_FAILED, &place, title.data(), title.size(), text.data(),
                              text.size()))
    return std::nullopt;
  return PageFailure{title.data(), text.data(), false};
}

FailureLayout failure_layout(const PageFailure& failure, const ui::Rect& content, int dpi) {
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  FailureLayout out;
  const int width = std::max(s(120), std::min(s(kColumn), content.width() - 2 * s(32)));
  const int left = content.left + (content.width() - width) / 2;
  const int text_height =
      std::min(s(200), ui::measure_text(failure.text, text_font(dpi), ui::text::word_break | ui::text::center, width)
                           .height);
  // A heading wraps rather than lose its end (a title names what failed);
  // beyond three lines, which no title of ours reaches, it ends in "…".
  const int title_height = std::clamp(
      ui::measure_text(failure.title, title_font(dpi), title_flags, width).height, s(36), s(title_lines * 32));
  const int total = s(kGlyph) + s(16) + title_height + s(8) + text_height + s(28) + s(kButtonHeight);
  const int top = content.top + std::max(s(16), (content.height() - total) / 2);
  const int cx = content.left + content.width() / 2;
  out.glyph = ui::Rect::from_size(cx - s(kGlyph) / 2, top, s(kGlyph), s(kGlyph));
  out.title = ui::Rect::from_size(left, out.glyph.bottom + s(16), width, title_height);
  out.text = ui::Rect::from_size(left, out.title.bottom + s(8), width, text_height);
  const int buttons_top = out.text.bottom + s(28);
  const int gap = s(12);
  const int button = s(kButtonWidth);
  if (failure.edit_server) {
    out.reload = ui::Rect::from_size(cx - gap / 2 - button, buttons_top, button, s(kButtonHeight));
    out.edit = ui::Rect::from_size(cx + (gap - gap / 2), buttons_top, button, s(kButtonHeight));
  } else {
    out.reload = ui::Rect::from_size(cx - button / 2, buttons_top, button, s(kButtonHeight));
  }
  return out;
}

void paint_failure_page(ui::Canvas& canvas, const PageFailure& failure, const ui::Rect& content, int dpi) {
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  const FailureLayout layout = failure_layout(failure, content, dpi);
  // The Servers button's rack, struck through: the app, or its server, is
  // out of reach.
  const ui::Color ink = theme_color(ThemeColor::SecondaryText);
  const ui::Pen pen{ink, std::max(1, s(3)), ui::LineCap::Round, true};
  const ui::Rect g = layout.glyph;
  for (const int top : {7, 26}) {
    canvas.rounded_rect({g.left + s(4), g.top + s(top), g.right - s(4), g.top + s(top + 15)}, s(6), std::nullopt, pen);
    const int y = g.top + s(top) + s(15) / 2;
    canvas.line({g.left + s(11), y}, {g.left + s(14), y}, pen);
    canvas.line({g.left + s(22), y}, {g.left + s(34), y}, pen);
  }
  const ui::Point from{g.left + s(2), g.top + s(2)}, to{g.right - s(2), g.bottom - s(2)};
  canvas.line(from, to, ui::Pen{theme_color(ThemeColor::Window), std::max(1, s(9)), ui::LineCap::Round, true});
  canvas.line(from, to, pen);
  canvas.draw_text(failure.title, layout.title, title_font(dpi), theme_color(ThemeColor::Text), title_flags);
  canvas.draw_text(failure.text, layout.text, text_font(dpi), theme_color(ThemeColor::SecondaryText),
                   ui::text::center | ui::text::word_break);
}

void paint_failure_button(ui::Canvas& canvas, const ui::Button& button, bool primary) {
  const int dpi = button.host() ? button.host()->dpi() : 96;
  const ui::Rect item = button.local_bounds();
  const ItemState state = item_state(button);
  canvas.fill_rect(item, theme_color(ThemeColor::Window));
  ui::Color ink = theme_color(ThemeColor::Text);
  if (primary) {
    const ThemeColor face = state.disabled ? ThemeColor::WindowBlend : ThemeColor::Accent;
    canvas.rounded_rect(item, item.height(), theme_color(face), std::nullopt);
    ink = theme_color(state.disabled ? ThemeColor::SecondaryText : ThemeColor::OnAccent);
  } else {
    const ThemeColor face = state.selected ? ThemeColor::Pressed : button.hot() ? ThemeColor::Hover : ThemeColor::Surface;
    canvas.rounded_rect(item, item.height(), theme_color(face), ui::Pen{theme_color(ThemeColor::Border), 1});
  }
  canvas.draw_text(button.text(), item, ui::Font::points(10, 600, dpi), ink,
                   ui::text::single_line | ui::text::vcenter | ui::text::center | ui::text::end_ellipsis);
  if (state.focused && !state.hide_focus) canvas.focus_rect(item.inset(ui::scale(4, dpi)), ink);
}

// ---------------------------------------------------------------- the page

ui::Rect Browser::content_rect() const {
  if (!window) return {};
  const int dpi = window->host() ? window->host()->dpi() : 96;
  const ui::Rect client = window->local_bounds();
  const int top = ui::scale(toolbar_height, dpi);
  const int bottom = status_line_shown() ? client.bottom - ui::scale(24, dpi) : client.bottom;
  return {0, top, client.right, std::max(bottom, top)};
}

void Browser::show_failure(PageFailure shown) {
  shown_failure = std::move(shown);
  // The icon of the page shown before goes, and so does an answer about it
  // still on its way.
  ++favicon_generation;
  favicon.clear();
  favicon_size = 0;
  opening_ = Opening::none;  // the failure page stands in for the page
  title = shown_failure->title;
  failed = true;
  connecting = false;
  loading = false;
  awaiting_first_page = false;
  refresh_web_view();
  update_state(false);
  set_status(shown_failure->text);
  if (window) window->invalidate();
}

void Browser::show_open_failure(const std::string& message) {
  show_failure(PageFailure{"Could Not Connect to " + server.name, message, server.id != this_pc_server_id});
}

void Browser::show_engine_failure(const std::string& message) {
  show_failure(PageFailure{pages_cannot_be_shown_title, message, false});
}

void Browser::retry_engine() {
  // The session still stands: only the web engine is asked again, for every
  // page of the session (what kept it from starting may be mended by now).
  environment->error.clear();
  for (const auto& weak : environment->pages)
    if (const auto p = weak.lock(); p && p->window && p->shown_failure) {
      p->shown_failure.reset();
      p->failed = false;
      p->title = "Home";
      p->set_status("Connecting…");
    }
  try {
    create_webview();
  } catch (const std::exception& error) {
    environment->error = error.what();
    show_engine_failure(environment->error);
  }
}

void Browser::session_state(const std::string& reason) {
  if (!window) return;
  if (!reason.empty()) {
    // The page stays as it is: its next requests go to the new connection.
    reconnecting_status_ = reason + " " + reconnecting_text;
    if (!shown_failure) set_status(reconnecting_status_);
    return;
  }
  if (!reconnecting_status_.empty() && status == reconnecting_status_)
    set_status(loading || opening_address() ? loading_text : "");
  reconnecting_status_.clear();
}

void Browser::session_ended(const std::string& message) {
  reconnecting_status_.clear();
  show_failure(PageFailure{"Lost the Connection to " + server.name, message, false});
}

bool Browser::take_proxy_failure(const web::ResponseInfo& response) {
  const bool this_pc = server.id == this_pc_server_id;
  auto found = this_pc ? this_pc_failure_of(response) : proxy_failure_of(response, server.name);
  if (!found) found = refused_tunnel_of(response, this_pc, server.name);
  if (!found) return false;
  proxy_failure_ = std::move(found);
  return true;
}

void Browser::retry_failed() {
  if (engine_failed()) return retry_engine();
  if (session_failed() && on_reconnect) {
    on_reconnect(false);
    return;
  }
  if (!webview) return;
  // The address that failed, not the page the web view kept from before.
  const std::string url = target_url.empty() ? address : target_url;
  ++generation;
  if (url.empty()) {
    webview->reload();
    return;
  }
  Address target{url, {}};
  try {
    if (const auto found = socket_origins.find(parse_url(url).origin); found != socket_origins.end())
      target.socket = found->second.socket;
    shown_failure.reset();  // the address is opened again in its place
    set_status("Opening remote app…");
    request_address(target);
  } catch (const std::exception& error) {
    show_error(error.what());
  }
}

void Browser::layout_failure(const ui::Rect& content, int dpi) {
  ui::Button* reload = button(FailureReload);
  ui::Button* edit = button(EditServer);
  if (!reload || !edit) return;
  if (!shown_failure) {
    reload->set_visible(false);
    edit->set_visible(false);
    return;
  }
  PageFailure shown = *shown_failure;
  shown.edit_server = shown.edit_server && on_edit_server != nullptr;
  const FailureLayout placed = failure_layout(shown, content, dpi);
  reload->set_bounds(placed.reload);
  reload->set_visible(true);
  edit->set_bounds(placed.edit);
  edit->set_visible(shown.edit_server);
}

}  // namespace tc
