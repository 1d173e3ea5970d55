/*
 * Answers the page's questions from the values passed in, keeping no state between calls: where
 * the toolbar's parts go, what the address box shows, which URLs name a socket, whether a
 * navigation may proceed, and how failures and permission requests are worded. The URL tests build
 * on one another, with navigation_verdict resting on is_handed_over_url and that on is_socket_url.
 * Input that does not parse yields an empty path, a refusal or false, while session_context_script
 * throws on a name that is too long.
 */
#include "tc/page_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "tc/endpoint_hosts.hpp"
#include "tc/text.hpp"
#include "tc/url.hpp"
#include "tovelssh/socket_hosts.h"

namespace tc {

namespace {

// Adds a half and cuts off the fraction, which rounds correctly for values from zero up: 2.5 gives
// 3, but -1.2 would give 0.
int round_half(double v) { return static_cast<int>(v + 0.5); }

// The rectangle keeps its full width and visible_width tells how much lies left of clip_right,
// from 0 to width. At x 48 and width 32, a clip at 60 leaves 12.
ToolbarButton place_button(int x, int width, int clip_right) {
  ToolbarButton button;
  button.rect = ui::Rect::from_size(x, 14, width, 28);
  button.visible_width = std::min(width, std::max(0, clip_right - x));
  return button;
}

// The prefix must be given in lower case, as just the text's ASCII capitals are folded.
bool starts_with_lower(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Adds 60 to the text's width within limits: 100 gives 160, 30 or less gives 90, and 172 or more
// gives 232.
int home_button_width(int text_width) { return std::clamp(text_width + 60, 90, 232); }

// Each section starts from the right edge of the one before it, so they have to be computed from
// left to right. The channels scale widths and gaps, which lets sections grow and shrink without
// jumps.
ToolbarGeometry toolbar_geometry(const ToolbarInput& in) {
  ToolbarGeometry g;
  const double c0 = in.channels[0], c1 = in.channels[1], c2 = in.channels[2];
  g.home_width = home_button_width(in.home_text_width);

  // With c1 at 1 and c2 at 0 the right edge is 48, so the back button shows in full and the
  // forward button not at all. With both at 1 it is 84, and the clip at 80 just fits the forward
  // button.
  g.history = {8, 10, 8 + round_half(40 * c1 + 36 * c2), 46};
  g.back = place_button(12, 32, g.history.right - 4);
  g.forward = place_button(48, 32, g.history.right - 4);

  const int servers_left = g.history.right + round_half(12 * c1);
  // The width runs from 108 when c0 is 0 down to 36 when it is 1, giving room to the home and
  // address sections as they open.
  g.servers = {servers_left, 10, servers_left + 36 + round_half(72 * (1 - c0)), 46};
  g.servers_button = {g.servers.left, 10, g.servers.right, 46};

  const int home_left = g.servers.right + 12;
  g.home = {home_left, 10, home_left + round_half(g.home_width * c0), 46};
  g.home_button = place_button(home_left + 4, g.home_width - 8, g.home.right - 4);

  const int address_left = g.home.right + round_half(12 * c0);
  // The space kept free on the right is 56 without an inset, and the inset plus 100 with one, so
  // 140 keeps 240. A window too narrow for this gives the address a width of 0, not a negative
  // one.
  const int reserve = in.toolbar_inset + (in.toolbar_inset != 0 ? 100 : 56);
  const int free = std::max(0, in.client_width - reserve - address_left);
  g.address = {address_left, 10, address_left + round_half(free * c0), 46};

  const int box_left = g.address.left + (in.connecting ? 16 : 40);
  // Both cases leave 40 to the right of the box, clear of the reload button that starts 34 from
  // the edge. An address 300 wide gives a box of 244 while connecting and 220 otherwise.
  const int box_width = std::max(0, g.address.width() - (in.connecting ? 56 : 80));
  g.address_box = ui::Rect::from_size(box_left, 18, box_width, 22);
  g.address_box_shown = g.address.width() > 80;
  g.reload = ui::Rect::from_size(g.address.right - 34, 14, 28, 28);
  g.reload_shown = g.address.width() >= 72;
  return g;
}

// Cubic, slow at both ends: 0.25 gives 0.0625, 0.75 gives 0.9375, and the halves meet at 0.5.
// Progress outside 0 to 1 is clamped.
double transition_ease(double p) {
  p = std::clamp(p, 0.0, 1.0);
  if (p < 0.5) return 4 * p * p * p;
  const double q = 2 - 2 * p;
  return 1 - q * q * q / 2;
}

// The order of the tests is the priority: connecting comes first, then a focused box that clears
// itself, then an empty address. A result with neither text nor display_address set leaves the
// box's content to stand.
AddressBoxText address_box_text(const AddressBoxState& s) {
  AddressBoxText out;
  if (s.connecting || (!s.focused && s.awaiting_first_page)) {
    out.read_only = true;
    out.text = "Connecting…";
    return out;
  }
  if (s.focused && s.clear_on_focus) {
    if (!s.address_typed) out.text = "";
    return out;
  }
  if (s.address.empty()) {
    out.text = "";
    return out;
  }
  // Typing is never overwritten; a box nobody typed into follows the page
  // (a redirect, a link), so it never keeps an address the page has left.
  if (s.refresh || !s.focused || !s.address_typed) out.display_address = true;
  return out;
}

std::string socket_path_of(const std::string& url) {
  if (url.empty() || url == "about:blank") return {};
  std::string host;
  try {
    host = parse_url(url).host;
  } catch (const std::exception&) {
    return {};
  }
  if (host.size() < 25 || host.size() > 253 || host.find('\0') != std::string::npos) return {};
  host = ascii_lowercase(host);
  const bool unix_host = host.ends_with(unix_host_suffix);
  if (!unix_host && !host.ends_with(pipe_tovelssh_host_suffix)) return {};
  int pipe = 0;
  char path[socket_path_capacity];
  std::size_t length = 0;
  if (!decode_socket_host(host.data(), host.size(), &pipe, path, &length)) return {};
  // The decoder's own finding must agree with the suffix, so a pipe under the unix suffix, or the
  // reverse, is refused.
  if ((pipe != 0) == unix_host) return {};
  const std::string decoded(path, length);
  if (unix_host) {
    // Encoding the decoded path again must give back the same host, so a path is accepted under
    // one spelling alone.
    char encoded[socket_host_capacity];
    std::size_t encoded_length = 0;
    if (!tovelssh_unix_socket_host_name(decoded.data(), decoded.size(), encoded, &encoded_length) ||
        std::string_view(encoded, encoded_length) != host)
      return {};
    return decoded;
  }
  constexpr std::string_view pipe_prefix = "\\\\.\\pipe\\";
  // The prefix has 9 characters, so a length of 10 to 110 leaves a pipe name of 1 to 101. Capitals
  // in that name are refused below.
  if (decoded.size() < 10 || decoded.size() > 110 || !decoded.starts_with(pipe_prefix)) return {};
  for (std::size_t i = pipe_prefix.size(); i < decoded.size(); ++i) {
    const char c = decoded[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) return {};
  }
  return decoded;
}

bool is_socket_url(const std::string& url) {
  return starts_with_lower(url, "http+unix://") || starts_with_lower(url, "http+pipe://");
}

bool is_handed_over_url(const std::string& url) { return starts_with_lower(url, "tovelcove://") || is_socket_url(url); }

bool is_local_document_url(const std::string& url) {
  return starts_with_lower(url, "data:") || starts_with_lower(url, "blob:") || starts_with_lower(url, "about:");
}

std::string home_placeholder_text(const std::string& server_name, bool installing) {
  const std::string server = server_name.empty() ? std::string("this server") : server_name;
  if (installing) return "Setting up Tovel Dunes on " + server + "…";
  return "Tovel Dunes is not running on " + server + " yet. Start it to set it up there and open it here.";
}

// True when the target has a fragment and both URLs agree up to their first '#': p#two from p#one
// or from p. A target without a fragment gives false, even when it equals the current URL.
bool same_document(const std::string& to, const std::string& from) {
  const auto fragment = to.find('#');
  if (fragment == std::string::npos || from.empty()) return false;
  return to.compare(0, fragment, from, 0, from.find('#')) == 0;
}

// Handed-over URLs are sorted out before parse_url is tried, so they are not judged by it. A
// refusal carries the parser's message.
NavigationVerdict navigation_verdict(const std::string& url) {
  if (is_handed_over_url(url)) return {NavigationRoute::HandOver, {}};
  if (url == "about:blank") return {NavigationRoute::Allow, {}};
  try {
    (void)parse_url(url);
    return {NavigationRoute::Allow, {}};
  } catch (const std::exception& error) {
    return {NavigationRoute::Refuse, error.what()};
  }
}

// No value means there is nothing to report, as for a cancelled load or one waiting for
// credentials. Otherwise the given failure text wins over the status, and a status below 400, 0
// included, gets the general wording.
std::optional<std::string> completion_error(web::LoadError error, int http_status, const std::string& failure_text) {
  using web::LoadError;
  if (error == LoadError::Cancelled || error == LoadError::AuthenticationRequired ||
      error == LoadError::ProxyAuthenticationRequired)
    return std::nullopt;
  if (!failure_text.empty()) return failure_text;
  if (http_status < 400) return std::string("Could not load this page. Check that the remote app is running, then reload.");
  return "The remote app returned HTTP " + std::to_string(http_status) + ". Check the app, then reload.";
}

std::string forwarding_denied_text(int port) {
  return "SSH Server Denied Port Forwarding\n\nYour SSH connection succeeded, but the server refused forwarding to port " +
         std::to_string(port) + ". The server's SSH policy does not allow this connection.";
}

bool forwarding_matches(const std::string& target_url, const std::string& host, int port) noexcept {
  try {
    const Url url = parse_url(target_url);
    return ascii_lowercase(host) == ascii_lowercase(url.host) && port == url.port;
  } catch (...) {
    return false;
  }
}

std::string session_context_script(const std::string& user_name) {
  // The name ends at its first NUL, and the limit counts the bytes that remain, not characters.
  const std::string name = user_name.substr(0, user_name.find('\0'));
  if (name.size() > 4096) throw std::runtime_error("Could not create session context script.");
  static constexpr char prefix[] =
      "(() => { const h = location.hostname.toLowerCase().replace(/\\.$/, '');"
      "if (!['http:', 'https:'].includes(location.protocol)) return;"
      "if (!(h === 'localhost' || h === '127.0.0.1' || h === '[::1]' || h.endsWith('.unix.tovelssh.localhost'))) return;"
      "const username = \"";
  static constexpr char suffix[] =
      "\"; const api = window.tovelCove || {};"
      "Object.defineProperty(api, 'sessionContext', {value: Object.freeze({username}), writable:false, configurable:false});"
      "if (!window.tovelCove) Object.defineProperty(window, 'tovelCove', {value:api, writable:false}); })();";
  std::string script = prefix;
  script.reserve(script.size() + 6 * name.size() + sizeof suffix);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(name[i + 2]) == 0xA8 || static_cast<unsigned char>(name[i + 2]) == 0xA9)) {
      // These three UTF-8 bytes are U+2028 or U+2029, which older JavaScript treats as line ends
      // inside a string literal. Skipping two more bytes keeps the rest of the sequence from being
      // copied as well.
      script += static_cast<unsigned char>(name[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (byte < 0x20 || byte == '"' || byte == '<' || byte == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      script += escaped;
    } else {
      script += static_cast<char>(byte);
    }
  }
  script += suffix;
  return script;
}

std::optional<std::string> permission_phrase(web::PermissionKind kind) {
  switch (kind) {
    case web::PermissionKind::Microphone: return "use your microphone";
    case web::PermissionKind::Camera: return "use your camera";
    case web::PermissionKind::CameraAndMicrophone: return "use your camera and microphone";
    case web::PermissionKind::Geolocation: return "access your location";
    case web::PermissionKind::Notifications: return "show notifications";
    case web::PermissionKind::ClipboardRead: return "read your clipboard";
    case web::PermissionKind::Other: break;
  }
  // Reached for Other and for a kind without a case above: there is no phrase to build a question
  // from.
  return std::nullopt;
}

std::string permission_question(const std::string& uri, const std::string& phrase) {
  return uri + "\n\nAllow this page to " + phrase + "?";
}

}  // namespace tc
