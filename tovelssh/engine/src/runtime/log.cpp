// The engine log. Its one piece of state is the environment switch, read at
// the first call that needs it and kept: detail calls sit on every packet's
// path, and a search of the environment per call cost a few percent of the
// processor time of a busy channel (and every such read on a worker thread
// could meet a change of the environment made on another).
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Switch { kUnread, kOff, kOn };
std::atomic<int> detail_switch{kUnread};

bool detail_on() {
  int state = detail_switch.load(std::memory_order_relaxed);
  if (state == kUnread) {
    state = std::getenv("TOVELSSH_LOG") != nullptr ? kOn : kOff;
    detail_switch.store(state, std::memory_order_relaxed);
  }
  return state == kOn;
}

}  // namespace

void tovelsshpriv_log_switch_changed(void) { detail_switch.store(kUnread, std::memory_order_relaxed); }

void tovelsshpriv_log(uint32_t category, uint32_t level, const char* format, ...) {
  // Detail and progress lines sit on hot paths; when they are off they cost
  // one load and nothing else.
  if (level < TOVELSSH_LOG_NOTABLE && !detail_on()) return;
  if (format == nullptr) return;
  size_t length = std::strlen(format);
  auto* reduced = static_cast<char*>(std::malloc(length + 1));
  if (reduced == nullptr) return;
  size_t out = 0;
  for (size_t in = 0; in < length; ++in) {
    reduced[out++] = format[in];
    if (format[in] == '%' && in + 1 < length && format[in + 1] == '{') {
      const char* close = static_cast<const char*>(std::memchr(format + in + 1, '}', length - in - 1));
      // A marker without its closing brace is kept as written.
      if (close != nullptr) in = static_cast<size_t>(close - format);
    }
  }
  reduced[out] = '\0';

  va_list arguments;
  va_start(arguments, format);
  flockfile(stderr);
  std::fprintf(stderr, "TovelSSH[%d]: ", static_cast<int>(category));
  std::vfprintf(stderr, reduced, arguments);
  std::fputc('\n', stderr);
  funlockfile(stderr);
  va_end(arguments);
  std::free(reduced);
}
