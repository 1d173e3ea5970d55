// libFuzzer target for what the proxies read from browsers, pages and
// servers' applications: host names and origins (the target grammar), header
// fields (head rebuilding and authority rewriting), URLs and HTML bodies, and
// the access decisions built on them. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "proxies/access_check.h"
#include "proxies/http_rewrite.h"
#include "proxies/proxy_target.h"

namespace {

// Aborts in every build, unlike assert, which NDEBUG removes; libFuzzer records the abort as a
// finding.
void check(bool condition) {
  if (!condition) std::abort();
}

// Builds the request as bytes and a length. A name that fills the array is cut there and has no
// terminator, so readers must go by length.
TovelSSHHostPort host_port(const uint8_t* data, size_t size, uint16_t port) {
  TovelSSHHostPort request{};
  const size_t n = size < sizeof request.host ? size : sizeof request.host;
  std::memcpy(request.host, data, n);
  request.length = n;
  request.port = port;
  return request;
}

void target_grammar(const uint8_t* data, size_t size) {
  // The port is big-endian: 0B B8 gives 3000. An input under two bytes keeps port 80 and is all
  // name.
  const uint16_t port = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 80;
  if (size >= 2) data += 2, size -= 2;
  const TovelSSHProxyTarget t = tovelsshpriv_proxy_target_parse(host_port(data, size, port));
  check(t.kind <= TOVELSSH_TARGET_REFUSED);
  if (t.kind == TOVELSSH_TARGET_SOCKET) {
    check(port == 80 && t.path_length >= 1 && t.path_length <= 144);
    // Equal lengths show that the path is terminated and holds no NUL inside.
    check(std::strlen(t.path) == t.path_length);
    for (size_t i = 0; i < t.path_length; ++i)
      check(t.path[i] >= 0x20 && t.path[i] <= 0x7E);
    if (t.path[0] == '/') {
      // The one name of the path is the request's name, up to case and dots.
      char host[TOVELSSH_SOCKET_HOST_SIZE];
      size_t length = 0;
      check(tovelssh_unix_socket_host_name(t.path, t.path_length, host, &length));
      char normal[TOVELSSH_HOST_CAPACITY];
      uint64_t normal_length = 0;
      // Brings the requested name to its plain form, which must equal the name encoded afresh from
      // the path; a second spelling of a path would abort here.
      check(tovelsshpriv_host_normalize(t.request.host, t.request.length, normal, &normal_length));
      check(normal_length == length && std::memcmp(normal, host, length) == 0);
    }
  } else if (t.kind == TOVELSSH_TARGET_TCP) {
    // The length is tested first, so the terminator is read only at an index below 256.
    check(t.connect.length < 256 && t.connect.host[t.connect.length] == '\0');
    check(t.connect.port == port);
  }
}

void origins(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  char out[TOVELSSH_ORIGIN_CAPACITY];
  uint64_t length = 0;
  TovelSSHProxyTarget target;
  if (tovelsshpriv_origin_normalize(text, size, out, &length, &target)) {
    // A canonical origin is its own canonical form.
    char again[TOVELSSH_ORIGIN_CAPACITY];
    uint64_t again_length = 0;
    TovelSSHProxyTarget second;
    // Feeds the first result back in: bytes, length and kind must stay the same on the second
    // pass.
    check(tovelsshpriv_origin_normalize(out, length, again, &again_length, &second));
    check(again_length == length && std::memcmp(again, out, length) == 0);
    check(second.kind == target.kind);
  }
  // The fuzzer's bytes have no terminator, so the copy supplies one; a NUL inside the input ends
  // the origin early.
  const std::string terminated(text, size);
  char path[TOVELSSH_SOCKET_PATH_SIZE];
  uint64_t path_length = 0;
  if (tovelsshpriv_socket_origin_path(terminated.c_str(), path, &path_length))
    check(path_length >= 1 && path_length <= 144);
}

bool append(void* context, const char* bytes, size_t length) {
  static_cast<std::string*>(context)->append(bytes, length);
  return true;
}

// Every forwarded line is "name: value" and CRLF, with no other CR or LF.
void check_lines(const std::string& out) {
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find("\r\n", start);
    check(end != std::string::npos);
    const std::string line = out.substr(start, end - start);
    check(line.find('\r') == std::string::npos && line.find('\n') == std::string::npos);
    check(line.find(": ") != std::string::npos);
    start = end + 2;
  }
}

// Input layout: a flag byte, a host length byte, the host, then fields and body. The host length
// is at most 63 and is cut to what is left, so the pointer stays within the input.
void heads(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const bool request = data[0] & 1, chunk = data[0] & 2, with_rewriter = data[0] & 4;
  const size_t host_length = data[1] % 64;
  data += 2, size -= 2;
  const size_t n = host_length < size ? host_length : size;
  const TovelSSHProxyTarget target = tovelsshpriv_proxy_target_parse(host_port(data, n, 3000));
  data += n, size -= n;

  // The rest: fields separated by LF, name and value by the first ':'; what
  // follows a NUL line is the body.
  const std::string rest(reinterpret_cast<const char*>(data), size);
  // The length 3 is needed because a C string would stop at the NUL. Without a separator, body_at
  // is npos and the whole rest becomes fields.
  const size_t body_at = rest.find(std::string("\n\0\n", 3));
  const std::string head_text = rest.substr(0, body_at);
  const std::string body = body_at == std::string::npos ? "" : rest.substr(body_at + 3);
  std::vector<std::string> names, values;
  // The <= keeps a last empty line: "a:1" and a line feed give the field a with value 1, then one
  // with empty name and value. Empty text gives one empty field.
  for (size_t start = 0; start <= head_text.size();) {
    size_t end = head_text.find('\n', start);
    if (end == std::string::npos) end = head_text.size();
    const std::string line = head_text.substr(start, end - start);
    const size_t colon = line.find(':');
    names.push_back(line.substr(0, colon));
    values.push_back(colon == std::string::npos ? "" : line.substr(colon + 1));
    start = end + 1;
  }
  // The fields point into names and values, so they are built after both vectors stop growing; a
  // later push_back could move the strings.
  std::vector<TovelSSHHTTPField> fields;
  for (size_t i = 0; i < names.size(); ++i)
    fields.push_back({names[i].data(), names[i].size(), values[i].data(), values[i].size()});

  TovelSSHHTTPHead head{};
  head.request = request;
  head.fields = fields.data();
  head.field_count = fields.size();
  head.target = target.request;
  // The calls below also take a null rewriter, which must pass the body through unchanged.
  TovelSSHAuthorityRewriter* rewriter =
      with_rewriter ? tovelsshpriv_rewriter_create(&target, true) : nullptr;
  std::string out;
  if (tovelsshpriv_forward_headers(&head, append, &out, rewriter, chunk)) check_lines(out);
  std::string emitted;
  auto emit = [](void* context, const char* bytes, size_t length) {
    check(length > 0);
    static_cast<std::string*>(context)->append(bytes, length);
    return true;
  };
  // Cutting the body in two lets a URL straddle the calls: 7 bytes go in as 3 and 4. The
  // comparison waits for finish, so bytes held back between calls are counted.
  const size_t half = body.size() / 2;
  check(tovelsshpriv_rewriter_body(rewriter, body.data(), half, emit, &emitted));
  check(tovelsshpriv_rewriter_body(rewriter, body.data() + half, body.size() - half, emit, &emitted));
  check(tovelsshpriv_rewriter_finish(rewriter, emit, &emitted));
  if (rewriter == nullptr || !rewriter->rewrite_body) check(emitted == body);
  tovelsshpriv_rewriter_free(rewriter);

  // The fetch-metadata check over the same fields.
  const TovelSSHFetchRequest fetch{fields.data(), fields.size(), request ? "GET" : "POST",
                                   request ? 3u : 4u, chunk};
  TovelSSHRelayPolicy policy;
  bool needed = false;
  const TovelSSHAccessFacts facts{nullptr, nullptr, false};
  const int decision = tovelsshpriv_fetch_metadata_check(&fetch, &target, &facts, &policy, &needed);
  check(decision >= -1 && decision <= 1);
}

void urls(const uint8_t* data, size_t size) {
  for (int direction = 0; direction < 2; ++direction) {
    size_t length = 0;
    char* out = tovelsshpriv_rewrite_url_authority(reinterpret_cast<const char*>(data), size, direction,
                                                   &length);
    // A NUL inside the result can make strlen shorter than length, but it must not be longer. The
    // caller owns the result and releases it with free.
    check(out != nullptr && std::strlen(out) <= length);
    std::free(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A first byte of 6 gives 6 % 4 = 2 and picks heads, whose flag byte is then the input's second
  // byte.
  const uint8_t mode = data[0] % 4;
  ++data, --size;
  switch (mode) {
    case 0: target_grammar(data, size); break;
    case 1: origins(data, size); break;
    case 2: heads(data, size); break;
    default: urls(data, size); break;
  }
  return 0;
}
