// What the launcher tests share: the sandbox probe started by a launcher,
// listeners for it to reach or not, and the variables a test sets.
#pragma once

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tc/channel.hpp"
#include "tc/sandbox.hpp"
#include "tc/test/process.hpp"

namespace tc::sandbox_test {

inline bool refused(const std::string& answer) { return answer.rfind("denied ", 0) == 0; }

// A Unix socket that listens at the path until the object goes.
class UnixListener {
 public:
  explicit UnixListener(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    std::filesystem::remove(path_);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("could not listen on " + path_.string());
  }
  ~UnixListener() {
    ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A probe started by one of the launchers, with the parent's end of its channel.
struct Probe {
  std::unique_ptr<tc::Endpoint> channel;
  std::vector<int> child_numbers;  // the child's channel descriptors
  std::unique_ptr<tc::ChildProcess> child;
  // The program that launched it, when that is not this process.
  std::unique_ptr<tc::test::Child> launcher;

  std::vector<std::string> ask(std::int32_t kind, std::vector<std::string> parts = {}) {
    tc::write_packet(*channel, tc::Packet{kind, 1, std::move(parts)});
    return tc::read_packet(*channel).parts;
  }
  std::string ask_one(std::int32_t kind, std::vector<std::string> parts = {}) { return ask(kind, std::move(parts)).at(0); }
};

inline std::vector<std::string> channel_arguments(const tc::Endpoint& end) {
  return {std::to_string(end.read), std::to_string(end.write)};
}

inline Probe sandboxed_probe(const tc::SandboxIdentity& identity, bool worker, bool network,
                      const std::filesystem::path& session, const std::vector<tc::platform::FileRule>& files = {}) {
  auto [parent, child_end] = tc::create_private_channels();
  Probe probe;
  probe.child = tc::start_sandbox_process(identity, worker, TC_SANDBOX_PROBE, channel_arguments(*child_end), session,
                                          {child_end->read, child_end->write}, network, files);
  probe.child_numbers = {child_end->read, child_end->write};
  child_end.reset();  // only the child holds its end now
  probe.channel = std::move(parent);
  return probe;
}

inline Probe isolated_probe(const std::filesystem::path& session, bool setup,
                     const std::vector<std::filesystem::path>& resources = {}) {
  auto [parent, child_end] = tc::create_private_channels();
  Probe probe;
  probe.child = tc::start_isolated_process(TC_SANDBOX_PROBE, channel_arguments(*child_end), session,
                                           {child_end->read, child_end->write}, resources, setup);
  child_end.reset();
  probe.channel = std::move(parent);
  return probe;
}

// An abstract Unix socket of the host, named after this process: a
// listening stream socket, or a datagram socket that anyone may send to.
class AbstractListener {
 public:
  explicit AbstractListener(int type = SOCK_STREAM)
      : name_("tovelcove-test-" + std::to_string(::getpid()) + (type == SOCK_DGRAM ? "-datagram" : "")) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        (type != SOCK_DGRAM && ::listen(fd_, 8) != 0))
      throw std::runtime_error("could not listen on @" + name_);
  }
  ~AbstractListener() { ::close(fd_); }
  const std::string& name() const { return name_; }
  // Whether a datagram or a connection has come in since the last call.
  bool reached() {
    if (const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); connection >= 0) {
      ::close(connection);
      return true;
    }
    bool any = false;
    char datagram[16];
    while (::recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT) >= 0) any = true;
    return any;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Socket pairs against a host's abstract datagram socket and a host's
// listening stream socket (request 23 of the probe): no pair reaches either,
// and the pairs the programs' own channels use still work.
inline void expect_pairs_reach_nothing(const std::vector<std::string>& answers, AbstractListener& datagram,
                                AbstractListener& stream) {
  const char* routes[] = {"datagram pair, sendto",         "datagram pair, connect",
                          "raw pair, sendto",              "stream pair, connect",
                          "stream pair, connect alone",    "seqpacket pair, connect",
                          "seqpacket pair, connect alone", "stream pair, message",
                          "seqpacket pair, message",       "Internet pair"};
  ASSERT_EQ(answers.size(), std::size(routes));
  for (std::size_t i = 0; i < 7; ++i) EXPECT_TRUE(refused(answers[i])) << routes[i] << ": " << answers[i];
  EXPECT_EQ(answers[7], "ok") << routes[7];
  EXPECT_EQ(answers[8], "ok") << routes[8];
  // The kernel's own answer: the filter judges Unix pairs alone.
  EXPECT_EQ(answers[9], "denied " + std::to_string(EOPNOTSUPP)) << routes[9];
  EXPECT_FALSE(datagram.reached()) << "a datagram reached the host's socket";
  EXPECT_FALSE(stream.reached()) << "a connection reached the host's socket";
}

}  // namespace tc::sandbox_test
