/*
 * Decides whether an HTTP request may go on to a pipe app, judging by its method and header fields
 * alone, and writes the response sent when it may not. The decision gathers the origin, referer
 * and fetch metadata fields, reduces a Referer to its origin when no Origin came, and puts that
 * origin to the caller's check. A request that check does not admit can still pass on its fetch
 * metadata. No state is kept between calls, and the values read are views into the caller's
 * fields.
 */
#include "tc/pipe_rules.hpp"

#include <string>

#include "tc/local_failures.hpp"

namespace tc {
namespace {

// ASCII only and independent of the locale; bytes above 0x7F come back unchanged.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// "http[s]://host[:port]" at the start of a Referer, lower-cased, or empty.
std::string referer_origin(std::string_view referer) {
  if (referer.size() < 7) return {};
  std::size_t scheme = 0;
  if (equals_ignoring_case(referer.substr(0, 5), "http:"))
    scheme = 5;
  else if (referer.size() >= 6 && equals_ignoring_case(referer.substr(0, 6), "https:"))
    scheme = 6;
  else
    return {};
  if (referer.substr(scheme, 2) != "//") return {};
  const std::size_t authority = scheme + 2;
  std::size_t end = referer.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = referer.size();
  if (end > 511) return {};
  std::string origin(referer.substr(0, end));
  for (char& c : origin) c = lower(c);
  std::string_view rest = std::string_view(origin).substr(authority);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    // A position of 1 means "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return {};
    for (const char c : rest.substr(1, close - 1))
      if (!is_digit(c) && !(c >= 'a' && c <= 'f') && c != '.' && c != ':') return {};
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    // The colon stays in rest, so both branches leave either nothing or ":port" for the shared
    // check below: "app:8080" splits into "app" and ":8080".
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    for (const char c : host) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x21 || u > 0x7E || std::string_view("/@[]?#\\").find(c) != std::string_view::npos) return {};
    }
  }
  if (host.empty() || host.size() > 255) return {};
  if (!rest.empty()) {
    // A colon and one to five digits: "host:" is refused, and the largest value, 99999, cannot
    // overflow before the range check.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return {};
    unsigned value = 0;
    for (const char c : rest.substr(1)) {
      if (!is_digit(c)) return {};
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return {};
  }
  return origin;
}

// The fields the rule reads: how many of each, and the first one's value.
struct Metadata {
  std::size_t count = 0;
  std::string_view first;
};

Metadata metadata(const TovelSSHHTTPField* fields, std::size_t field_count, const char* name) {
  Metadata found;
  // An absent field leaves the view empty, as an empty value does, so callers test count to tell
  // them apart.
  if (const TovelSSHHTTPField* field = tovelssh_http_field(fields, field_count, name, &found.count))
    found.first = std::string_view(field->value, field->value_length);
  return found;
}

}  // namespace

bool pipe_request_allowed(std::string_view method, const TovelSSHHTTPField* fields, std::size_t field_count,
                          const OriginCheck& origin_check, bool permissive) {
  const Metadata origin = metadata(fields, field_count, "origin");
  const Metadata referer = metadata(fields, field_count, "referer");
  const Metadata site = metadata(fields, field_count, "sec-fetch-site");
  const Metadata mode = metadata(fields, field_count, "sec-fetch-mode");
  const Metadata dest = metadata(fields, field_count, "sec-fetch-dest");
  // Only the first value is judged, so a repeated field is refused rather than letting a second,
  // different value go unnoticed.
  if (origin.count > 1 || referer.count > 1 || site.count > 1 || mode.count > 1 || dest.count > 1) return false;
  const bool upgrade = tovelssh_http_field(fields, field_count, "upgrade", nullptr) != nullptr;

  bool allowed = false;
  // An Origin settles this step alone: neither the Referer nor permissive can make up for one the
  // check turns down.
  if (origin.count > 0) {
    allowed = origin_check && origin_check(origin.first);
  } else {
    const std::string from = referer.count > 0 ? referer_origin(referer.first) : std::string();
    if (!from.empty() && origin_check) allowed = origin_check(from);
    // Permissive admits any method, even after a Referer failed the check, but only when
    // sec-fetch-site is absent too.
    if (!allowed) allowed = permissive && site.count == 0;
  }
  if (allowed || (site.count > 0 && site.first == "same-origin")) return true;
  // What remains may only read. A WebSocket handshake is itself a GET, so the method test alone
  // would let it through.
  if ((method != "GET" && method != "HEAD") || upgrade) return false;
  if (mode.count > 0 && mode.first == "navigate" && dest.count > 0 && dest.first == "document")
    return true;  // a link the user opened
  // "none" marks a request no page started, such as a typed address. A cross-site image load ends
  // here and is refused.
  if (origin.count > 0 || site.count > 0) return site.count > 0 && site.first == "none";
  return true;  // a client that sends no fetch metadata
}

// Only 403 carries a body and uses blocked_sentence, where null selects the default sentence;
// other statuses send Content-Length 0.
std::string pipe_refusal_response(int status, const char* blocked_sentence) {
  std::string reason = "Bad Request";
  std::string body;
  std::string fields;
  if (status == 403) {
    reason = "Forbidden";
    const std::string sentence = blocked_sentence != nullptr ? blocked_sentence : pipe_blocked_sentence;
    // Sentences of ours only: nothing in them needs escaping for HTML.
    body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Request Blocked</title></head><body>"
           "<h1>Request Blocked</h1><p>" + sentence + "</p></body></html>";
    fields = failure_fields(TOVELSSH_FAILURE_BLOCKED, sentence);
  } else if (status == 431) {
    reason = "Request Header Fields Too Large";
  } else if (status == 500) {
    reason = "Internal Server Error";
  }
  // The extra fields run straight into Content-Length, so a non-empty set must end with its own
  // line break.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/html; charset=utf-8\r\n" +
         fields + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace tc
