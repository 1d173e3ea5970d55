// libFuzzer target for the HTTP message layer every proxy reads and writes
// with. The first byte picks requests or answers and where the stream is
// split; the rest is what a local client or an app sent. Checks:
//   - a stream reads alike whole and in pieces (what came, and how it ended);
//   - every head written from what was read is read back by the same reader
//     as the same head, and holds no line break inside a line;
//   - a request target becomes a destination of printable lower-case bytes;
//   - the tunnel look-ahead answers one of its four answers.
#include <tovelssh/http_message.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "proxies/http_head.h"
#include "proxies/proxy_target.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// What a reader reported, and the heads it read, written anew.
struct Run {
  bool requests = true;
  std::string events;
  std::vector<std::string> written;  // every head of the stream, as the proxies write it
  std::vector<std::string> targets;
};

bool append(void* context, const char* bytes, size_t length) {
  static_cast<std::string*>(context)->append(bytes, length);
  return true;
}

// Every line of a written head ends in CRLF and holds no other CR or LF.
void check_lines(const std::string& head) {
  size_t start = 0;
  while (start < head.size()) {
    const size_t end = head.find("\r\n", start);
    check(end != std::string::npos);
    check(head.substr(start, end - start).find_first_of("\r\n") == std::string::npos);
    start = end + 2;
  }
}

std::string describe(const TovelSSHHTTPHeadInfo* head) {
  std::string text = head->request ? std::string(head->method) : std::to_string(head->status);
  text += " " + std::string(head->target, head->target_length);
  for (size_t i = 0; i < head->field_count; ++i)
    text += "|" + std::string(head->fields[i].name, head->fields[i].name_length) + ":" +
            std::string(head->fields[i].value, head->fields[i].value_length);
  return text + (head->chunked ? " chunked" : "") + (head->upgrade ? " upgrade" : "");
}

int on_head(void* context, const TovelSSHHTTPHeadInfo* head) {
  auto* run = static_cast<Run*>(context);
  run->events += "head " + describe(head) + "\n";
  std::string out;
  const TovelSSHHTTPDestination to{"app", 3, 80, false};
  if (head->connect) {
    run->targets.emplace_back(head->target, head->target_length);  // no proxy writes a CONNECT on
  } else if (head->request) {
    run->targets.emplace_back(head->target, head->target_length);
    if (tovelssh_http_write_request_head(head, "/", 1, &to, append, &out)) run->written.push_back(out);
  } else {
    const TovelSSHHTTPExchange exchange{true, false, false};
    bool chunked = false;
    if (tovelssh_http_write_answer_head(head, &exchange, &to, append, &out, &chunked)) run->written.push_back(out);
  }
  return TOVELSSH_HTTP_GO_ON;
}

int on_body(void* context, const char* bytes, size_t length) {
  static_cast<Run*>(context)->events.append(bytes, length);
  return TOVELSSH_HTTP_GO_ON;
}

int on_end(void* context, const TovelSSHHTTPField*, size_t count) {
  static_cast<Run*>(context)->events += "\nend " + std::to_string(count) + "\n";
  return TOVELSSH_HTTP_GO_ON;
}

// Reads the stream in pieces of `piece` bytes, message after message.
Run read_all(bool requests, const char* bytes, size_t size, size_t piece) {
  Run run;
  run.requests = requests;
  const TovelSSHHTTPReadHandler handler{on_head, on_body, on_end};
  TovelSSHHTTPReader* reader = tovelssh_http_reader_create(requests, &handler, &run);
  std::string held;
  size_t at = 0;
  for (;;) {
    size_t taken = 0;
    const int result = tovelssh_http_read(reader, held.data(), held.size(), &taken);
    check(taken <= held.size());
    held.erase(0, taken);
    if (result == TOVELSSH_HTTP_READ_END) {
      run.events += "END\n";
      if (!held.empty()) continue;
    } else if (result != TOVELSSH_HTTP_READ_MORE) {
      run.events += "stop " + std::to_string(result) + "\n";
      break;
    }
    check(held.empty());
    if (at == size) {
      run.events += "eof " + std::to_string(tovelssh_http_read_eof(reader)) + "\n";
      break;
    }
    const size_t n = piece < size - at ? piece : size - at;
    held.append(bytes + at, n);
    at += n;
  }
  tovelssh_http_reader_free(reader);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool requests = (data[0] & 1) == 0;
  const size_t piece = 1 + (data[0] >> 1);
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size -= 1;

  const int look = tovelsshpriv_http_tunnel_start(bytes, size);
  check(look >= TOVELSSH_TUNNEL_UNDECIDED && look <= TOVELSSH_TUNNEL_TLS);

  const Run whole = read_all(requests, bytes, size, size == 0 ? 1 : size);
  const Run pieces = read_all(requests, bytes, size, piece);
  check(whole.events == pieces.events);

  // A written head reads back as the head it was written from, but for what
  // the writer decides itself (framing, hop-by-hop fields).
  for (const std::string& head : whole.written) {
    check_lines(head);
    const Run again = read_all(requests, head.data(), head.size(), head.size());
    check(again.events.rfind("head ", 0) == 0);
    check(again.written.size() == 1 && again.written[0] == head);
  }

  for (const std::string& text : whole.targets) {
    for (bool connect : {false, true}) {
      TovelSSHHostPort target{};
      size_t path_offset = 0;
      if (!tovelsshpriv_http_request_target(text.data(), text.size(), connect, true, &target, &path_offset))
        continue;
      check(target.length >= 1 && target.length <= 255 && target.port != 0);
      check(path_offset <= text.size());
      for (size_t i = 0; i < target.length; ++i) {
        const char c = target.host[i];
        check(c > 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z'));
      }
    }
  }
  return 0;
}
