// libFuzzer target for the HTTP proxy's head reading: bytes a local client
// sends are parsed with llhttp as the proxy configures it (strict, the same
// callbacks' limits), the request target becomes a destination, the head is
// rebuilt, and the tunnel look-ahead judges the bytes too. Checks that what
// leaves the proxy never carries a line break inside a line.
#include <llhttp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "proxies/http_head.h"
#include "proxies/http_rewrite.h"
#include "proxies/proxy_target.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Head {
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  size_t bytes = 0;
  bool in_value = false;
  bool complete = false;
};

Head* head_of(llhttp_t* parser) { return static_cast<Head*>(parser->data); }

int count(Head* h, size_t length) {
  if (length > 65536 - h->bytes) return -1;
  h->bytes += length;
  return 0;
}

int on_url(llhttp_t* p, const char* at, size_t length) {
  Head* h = head_of(p);
  if (count(h, length) != 0) return -1;
  h->target.append(at, length);
  return 0;
}

int on_field(llhttp_t* p, const char* at, size_t length) {
  Head* h = head_of(p);
  if (count(h, length) != 0) return -1;
  if (h->fields.empty() || h->in_value) {
    if (h->fields.size() >= 256) return -1;
    h->fields.emplace_back();
    h->in_value = false;
  }
  h->fields.back().first.append(at, length);
  return 0;
}

int on_value(llhttp_t* p, const char* at, size_t length) {
  Head* h = head_of(p);
  if (count(h, length) != 0 || h->fields.empty()) return -1;
  h->in_value = true;
  h->fields.back().second.append(at, length);
  return 0;
}

int on_value_complete(llhttp_t* p) {
  Head* h = head_of(p);
  if (h->fields.empty()) return -1;
  h->in_value = true;
  return 0;
}

int on_headers_complete(llhttp_t* p) {
  head_of(p)->complete = true;
  return HPE_PAUSED;
}

bool append(void* context, const char* bytes, size_t length) {
  static_cast<std::string*>(context)->append(bytes, length);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const int look = tovelsshpriv_http_tunnel_start(bytes, size);
  check(look >= TOVELSSH_TUNNEL_UNDECIDED && look <= TOVELSSH_TUNNEL_TLS);

  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_url = on_url;
  settings.on_header_field = on_field;
  settings.on_header_value = on_value;
  settings.on_header_value_complete = on_value_complete;
  settings.on_headers_complete = on_headers_complete;
  llhttp_t parser;
  llhttp_init(&parser, HTTP_REQUEST, &settings);
  Head head;
  parser.data = &head;
  llhttp_execute(&parser, bytes, size);
  if (!head.complete) return 0;

  const bool connect = parser.method == HTTP_CONNECT;
  TovelSSHHostPort target{};
  size_t path_offset = 0;
  if (!tovelsshpriv_http_request_target(head.target.data(), head.target.size(), connect, true, &target,
                                        &path_offset)) {
    return 0;
  }
  check(target.length >= 1 && target.length <= 255 && target.port != 0);
  check(path_offset <= head.target.size());
  for (size_t i = 0; i < target.length; ++i) {
    const char c = target.host[i];
    check(c > 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z'));
  }
  const TovelSSHProxyTarget destination = tovelsshpriv_proxy_target_parse(target);
  if (destination.kind == TOVELSSH_TARGET_REFUSED) return 0;

  std::vector<TovelSSHHTTPField> fields;
  for (const auto& f : head.fields) {
    fields.push_back({f.first.data(), f.first.size(), f.second.data(), f.second.size()});
  }
  for (bool rewrite : {false, true}) {
    TovelSSHAuthorityRewriter* rewriter = tovelsshpriv_rewriter_create(&destination, rewrite);
    TovelSSHHTTPHead request{true, fields.data(), fields.size(), target};
    std::string out;
    if (tovelsshpriv_forward_headers(&request, append, &out, rewriter, false)) {
      // Every line ends in CRLF and holds no other CR or LF.
      size_t start = 0;
      while (start < out.size()) {
        const size_t end = out.find("\r\n", start);
        check(end != std::string::npos);
        const std::string line = out.substr(start, end - start);
        check(line.find_first_of("\r\n") == std::string::npos && !line.empty());
        start = end + 2;
      }
    }
    tovelsshpriv_rewriter_free(rewriter);
  }
  return 0;
}
