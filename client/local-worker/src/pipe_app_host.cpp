/*
 * Rewrites HTTP heads between the host name the page uses and the "localhost" an app behind a pipe
 * is addressed by. Request heads are translated whole by head_for_pipe_app, while PipeAnswerHeads
 * collects answer bytes until the final head is complete and passes what follows unchanged. Both
 * go line by line through translate_head, and tovelssh_socket_app_field decides which fields
 * change. Bytes must be fed in order, with finish called at the end, or a head still held would be
 * lost.
 */
#include "tc/pipe_app_host.hpp"

#include <cstdlib>
#include <new>

#include "tc/pipe_relay.hpp"
#include "tovelssh/http_proxy.h"

namespace tc {
namespace {

// Heads longer than this pass unchanged (the browser refuses them anyway).
constexpr std::size_t answer_head_limit = 65536;

// One "Name: value" line translated toward the app or toward the page.
void translate_line(std::string& out, std::string_view line, bool toward_app, std::string_view page_host) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    out += line;
    return;
  }
  const std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  char* translated = nullptr;
  std::size_t length = 0;
  const int status = tovelssh_socket_app_field(toward_app, name.data(), name.size(), value.data(), value.size(),
                                               page_host.data(), page_host.size(), &translated, &length);
  if (status < 0) throw std::bad_alloc();
  // Zero means the field needs no change, and the line keeps its original spelling and blanks.
  // Otherwise translated is an allocated buffer that must be freed here.
  if (status == 0) {
    out += line;
    return;
  }
  out += name;
  out += ": ";
  out.append(translated, length);
  std::free(translated);
}

// Each line of a head after its first, translated.
std::string translate_head(std::string_view head, bool toward_app, std::string_view page_host) {
  std::string out;
  out.reserve(head.size() + 64);
  // With no line break, end is npos: the whole head is copied and the loop does not run.
  std::size_t end = head.find("\r\n");
  out += head.substr(0, end);
  while (end != std::string_view::npos) {
    const std::size_t start = end + 2;
    end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    out += "\r\n";
    if (toward_app && header_name_is(line.substr(0, line.find(':')), "host"))
      out += "Host: localhost";
    else
      translate_line(out, line, toward_app, page_host);
  }
  return out;
}

}  // namespace

std::string head_for_pipe_app(std::string_view head, std::string_view page_host) {
  return translate_head(head, true, page_host);
}

std::string PipeAnswerHeads::feed(const char* bytes, std::size_t length) {
  if (done_) return std::string(bytes, length);
  held_.append(bytes, length);
  std::string out;
  while (!done_) {
    // The search covers all held bytes, because the blank line may be split between two calls.
    const std::size_t end = held_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (held_.size() > answer_head_limit) done_ = true;
      break;
    }
    const std::string_view head = std::string_view(held_).substr(0, end);
    out += translate_head(head, false, page_host_);
    out += "\r\n\r\n";
    // An interim answer (100 Continue, 103 Early Hints) comes before the
    // final one, whose head is translated too; 101 switches protocols.
    const bool interim = head.size() >= 12 && head.compare(0, 5, "HTTP/") == 0 && head[9] == '1' &&
                         head.compare(9, 3, "101") != 0 && head.find(' ') == 8;
    // The head view points into held_, so interim had to be worked out before this erase. After
    // "HTTP/1.1 100 Continue" the loop goes on with the next head.
    held_.erase(0, end + 4);
    if (!interim) done_ = true;
  }
  if (done_) {
    out += held_;
    held_.clear();
  }
  return out;
}

// Hands over a head that never became complete, untranslated; later calls of feed pass their bytes
// through.
std::string PipeAnswerHeads::finish() {
  done_ = true;
  std::string rest;
  rest.swap(held_);
  return rest;
}

}  // namespace tc
