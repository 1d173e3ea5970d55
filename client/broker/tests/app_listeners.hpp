// Listening sockets for the web apps of the tests: on a free port of
// 127.0.0.1, or at a Unix socket path (made anew).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tc::test {

// Returns a listening descriptor that the caller must close. The port is set only on success.
inline int listen_on_loopback(int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still 0, so bind() picks a free port, and getsockname() then writes the chosen one
  // into address.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    throw std::runtime_error("app cannot listen");
  }
  port = ntohs(address.sin_port);
  return listener;
}

// The caller owns the returned descriptor and the socket's file, which closing does not remove.
inline int listen_on_socket(const std::filesystem::path& path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte is left out of the copy and stays 0, so the path is terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // bind() fails on a name that exists, even one left by a listener that has ended.
  std::filesystem::remove(path);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    ::close(listener);
    throw std::runtime_error("app cannot listen");
  }
  return listener;
}

}  // namespace tc::test
