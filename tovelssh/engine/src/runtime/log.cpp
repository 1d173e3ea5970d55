// The engine log. It keeps no state: the environment switch is read on every
// call that needs it, so turning detail on needs no restart of anything.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void tovelsshpriv_log(uint32_t category, uint32_t level, const char* format, ...) {
  // Detail and progress lines sit on hot paths; when they are off they cost
  // one environment look-up and nothing else.
  if (level < TOVELSSH_LOG_NOTABLE && std::getenv("TOVELSSH_LOG") == nullptr) return;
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
