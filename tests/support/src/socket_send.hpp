// Sending on a test fixture's socket.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace tc::test {

// Every byte, or false once the peer is gone.
inline bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A body without end: the piece again and again, a pause after each, until
// the peer leaves (it sends nothing more once answered) or the socket is
// shut down.
inline void send_endlessly(int fd, const std::string& piece) {
  while (send_all(fd, piece)) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 500) != 0) return;
  }
}

}  // namespace tc::test
