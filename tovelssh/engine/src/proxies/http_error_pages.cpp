// The HTTP proxy's own answers, in the look of the client's error pages: its
// glyph, a title, the sentence of tovelssh/failure_texts.h and a Reload
// link, on the window colours of the desktop's light or dark scheme.
#include "http_error_pages.h"

#include "http_rewrite.h"
#include "tovelssh/failure_texts.h"

#include <cstring>
#include <string_view>

namespace {

constexpr char kHead[] =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width\"><title>";
// The client's palette: its window, text and secondary text colours and the
// default accent, light and dark.
constexpr char kStyle[] =
    "</title><style>"
    ":root{color-scheme:light dark;--window:#f6f6f6;--text:#1c2431;--muted:#606c7e}"
    "@media (prefers-color-scheme:dark){:root{--window:#202020;--text:#f5f5f5;--muted:#bebebe}}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:var(--window);color:var(--text);font:14px/1.45 system-ui,-apple-system,\"Segoe UI\",sans-serif}"
    "main{max-width:560px;padding:32px;text-align:center}"
    "svg{display:block;margin:0 auto 16px;color:var(--muted)}"
    "h1{font-size:24px;font-weight:600;margin:0 0 8px}"
    "p{color:var(--muted);margin:0 0 28px;overflow-wrap:anywhere}"
    "a{display:inline-block;min-width:84px;padding:9px 28px;border-radius:19px;background:#005fb8;"
    "color:#fff;font-weight:600;text-decoration:none}"
    "a:focus-visible{outline:2px solid currentColor;outline-offset:3px}"
    "</style></head><body><main>"
    // The client's glyph of a server out of reach: its rack, struck through.
    "<svg width=\"48\" height=\"48\" viewBox=\"0 0 48 48\" fill=\"none\" stroke=\"currentColor\" "
    "stroke-width=\"3\" stroke-linecap=\"round\" aria-hidden=\"true\"><rect x=\"4\" y=\"7\" width=\"40\" "
    "height=\"15\" rx=\"3\"/><rect x=\"4\" y=\"26\" width=\"40\" height=\"15\" rx=\"3\"/>"
    "<path d=\"M11 14.5h3M22 14.5h12M11 33.5h3M22 33.5h12\"/><path d=\"M2 2L46 46\" stroke=\"var(--window)\" "
    "stroke-width=\"9\"/><path d=\"M2 2L46 46\"/></svg><h1>";

// Text for HTML: the markup characters escaped.
std::string html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

TovelSSHFailurePlace place_of(const TovelSSHHTTPFailureFacts& facts) {
  TovelSSHFailurePlace place{};
  const TovelSSHProxyTarget* target = facts.destination;
  if (target != nullptr && target->kind == TOVELSSH_TARGET_SOCKET) {
    place.socket = true;
    place.name = target->path;
    place.length = static_cast<size_t>(target->path_length);
  } else if (target != nullptr && target->kind == TOVELSSH_TARGET_TCP) {
    place.name = target->connect.host;
    place.length = static_cast<size_t>(target->connect.length);
    place.loopback = target->loopback;
    place.port = target->connect.port;
  }
  // The port the page asked for, which the loopback aliases may map.
  if (!place.socket && facts.request_target != nullptr && facts.request_target->port != 0)
    place.port = facts.request_target->port;
  return place;
}

}  // namespace

const char* tovelsshpriv_http_failure_reason(uint8_t failure) {
  switch (failure) {
    case TOVELSSH_FAILURE_FORWARDING_DENIED: return "SSH Server Denied Port Forwarding";
    case TOVELSSH_FAILURE_NOT_ALLOWLISTED: return "Socket Not on the Allowlist";
    case TOVELSSH_FAILURE_SYSTEM_ALLOWLIST: return "Socket Needs the System Allowlist";
    case TOVELSSH_FAILURE_SYMBOLIC_LINK:
    case TOVELSSH_FAILURE_SYSTEM_FOLDER_LINK: return "Socket Path Passes Through a Symbolic Link";
    case TOVELSSH_FAILURE_ACCESS_NOT_GRANTED: return "Access Not Granted";
    default: return "SSH Connection Failed";
  }
}

TovelSSHHTTPErrorAnswer tovelsshpriv_http_error_answer(const TovelSSHHTTPFailureFacts& facts, const char* reason) {
  TovelSSHHTTPErrorAnswer answer;
  TovelSSHFailureKind kind = TOVELSSH_FAILURE_NONE;
  if (facts.status == 403) {
    kind = TOVELSSH_FAILURE_BLOCKED;
  } else if (facts.status == 502 && (std::strcmp(reason, "SSH Connection Failed") == 0 ||
                                     std::strcmp(reason, "Upstream Connection Closed") == 0)) {
    answer.fields = TOVELSSH_ERROR_FIELD ": connection-failed\r\n";
    kind = facts.failure != TOVELSSH_FAILURE_NONE && std::strcmp(reason, "SSH Connection Failed") == 0
               ? static_cast<TovelSSHFailureKind>(facts.failure)
               : TOVELSSH_FAILURE_CONNECTION_FAILED;
  } else if (facts.status == 502 && std::strcmp(reason, tovelsshpriv_http_failure_reason(facts.failure)) == 0 &&
             (facts.failure == TOVELSSH_FAILURE_FORWARDING_DENIED ||
              facts.failure == TOVELSSH_FAILURE_NOT_ALLOWLISTED ||
              facts.failure == TOVELSSH_FAILURE_SYSTEM_ALLOWLIST ||
              facts.failure == TOVELSSH_FAILURE_SYMBOLIC_LINK ||
              facts.failure == TOVELSSH_FAILURE_SYSTEM_FOLDER_LINK ||
              facts.failure == TOVELSSH_FAILURE_ACCESS_NOT_GRANTED)) {
    kind = static_cast<TovelSSHFailureKind>(facts.failure);
  }
  if (kind == TOVELSSH_FAILURE_NONE) return answer;
  TovelSSHFailurePlace place = place_of(facts);
  const bool names_real_path = (kind == TOVELSSH_FAILURE_SYMBOLIC_LINK || kind == TOVELSSH_FAILURE_SYSTEM_FOLDER_LINK) &&
                               !facts.real_path.empty();
  std::string encoded;
  if (names_real_path) {
    place.real_path = facts.real_path.data();
    place.real_path_length = facts.real_path.size();
    encoded.resize(3 * facts.real_path.size() + 1);
    if (!tovelssh_failure_path_encode(facts.real_path.data(), facts.real_path.size(), encoded.data(),
                                      encoded.size()))
      encoded.clear();
    encoded.resize(std::strlen(encoded.c_str()));
  }
  char title[96];
  char text[1024];
  if (!tovelssh_failure_texts(kind, &place, title, sizeof title, text, sizeof text)) return answer;
  answer.fields += std::string(TOVELSSH_FAILURE_FIELD ": ") + tovelssh_failure_field(kind) + "\r\n";
  if (!encoded.empty()) answer.fields += std::string(TOVELSSH_FAILURE_PATH_FIELD ": ") + encoded + "\r\n";
  answer.body = std::string(kHead) + html_text(title) + kStyle + html_text(title) + "</h1><p>" + html_text(text) +
                "</p><a href=\"\">Reload</a></main></body></html>";
  return answer;
}
