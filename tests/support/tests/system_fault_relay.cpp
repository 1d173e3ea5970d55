// The fault relay itself: cuts that come while its thread waits on the
// connections they remove (sanitizer builds see a use after free otherwise).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tc/test/fault_relay.hpp"

namespace {

using namespace std::chrono_literals;

// Drives a relay on loopback through 100 rounds of sudden cuts while bytes flow in both
// directions. A background thread in Chatter plays the target, sending to its clients and draining
// them, while the test opens four connections through the relay per round, waits until the relay
// counts them, cuts, and reads each client to its end. The relay must survive each cut, because
// the next round connects through the same object. The caller owns the descriptor connect_to
// returns; -1 means failure.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A target that sends to every client without pause and reads what comes,
// so that the relay always has something to read on both sides.
class Chatter {
 public:
  Chatter() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays 0, so the kernel picks a free port, which getsockname reads back below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "chatter cannot listen";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Chatter() {
    // The thread must be joined before the descriptors are closed, since run() uses clients_ and
    // listener_ without a lock.
    stop_ = true;
    thread_.join();
    for (const int fd : clients_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void run() {
    const std::string block(4096, 'x');
    char sink[4096];
    while (!stop_) {
      // With no client waiting, the non-blocking accept returns at once, so the loop goes on to
      // serve those it has.
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) clients_.push_back(client);
      for (auto it = clients_.begin(); it != clients_.end();) {
        const ssize_t got = ::recv(*it, sink, sizeof sink, 0);
        const ssize_t sent = ::send(*it, block.data(), block.size(), MSG_NOSIGNAL);
        if (got == 0 || (got < 0 && errno != EAGAIN) || (sent < 0 && errno != EAGAIN)) {
          ::close(*it);
          it = clients_.erase(it);
        } else {
          ++it;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::thread thread_;
};

TEST(FaultRelay, CutsWhileBytesFlowEndEveryConnectionAndTheRelayGoesOn) {
  Chatter target;
  tc::test::FaultRelay relay(target.port());
  const std::string block(4096, 'y');
  for (int round = 0; round < 100; ++round) {
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
      const int fd = connect_to(relay.port());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, block.data(), block.size(), MSG_NOSIGNAL), static_cast<ssize_t>(block.size()));
      clients.push_back(fd);
    }
    // connect can succeed before the relay has accepted, so its count is polled for up to 30
    // seconds before the cut.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (relay.open() < clients.size() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(relay.open(), clients.size());
    relay.cut();
    EXPECT_EQ(relay.open(), 0u);
    // Each client sees its connection end.
    for (const int fd : clients) {
      char sink[65536];
      // Bytes relayed before the cut may still be queued: read past them until recv gives 0
      // (closed) or -1 (reset).
      ssize_t got = 1;
      while (got > 0) {
        pollfd ready{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "round " << round;
        got = ::recv(fd, sink, sizeof sink, 0);
      }
      ::close(fd);
    }
  }
  // 100 rounds of 4 connections, all accepted by one relay.
  EXPECT_EQ(relay.accepted(), 400u);
}

}  // namespace
