// tovel-cove-ssh reaching its sshd through a bad network (a fault relay
// between the two): a slow, thin line still carries a whole session; a
// stall loses nothing; a silent server is found by the keepalive after a
// network change, and by itself within the keepalive's limit; a cut
// connection ends the requests in flight with the proxy's error, is told to
// the broker while a new one is made, and moves an unused tunnel to it; a
// reader that stops does not make the worker hold what is offered. After
// every fault a new request connects again.
//
// The program runs in a network namespace of its own, so that a network
// change can be made there without touching this machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tc/test/fault_relay.hpp"
#include "tc/test/http_proxy.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "worker_harness.hpp"

namespace {

using namespace worker_harness;
using Clock = std::chrono::steady_clock;
using tc::test::FaultRelay;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// This test program in a network namespace of its own with the loopback up,
// entered once by the thread that runs the tests, before it starts anything:
// what it starts (sshd, the worker through the sandbox's spawner thread,
// curl, the fixtures' threads) lives there too, and a network change made
// there touches nothing of this machine. Empty, or why there is none.
const std::string& private_network() {
  static const std::string problem = []() -> std::string {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespace here: ") + std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    const std::string error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return up ? std::string() : "cannot bring the loopback up: " + error;
  }();
  return problem;
}

// A new address in the private network, as when the machine joins another one.
void change_network() {
  static int next = 1;
  const auto added = tc::test::run_command(
      {"/usr/sbin/ip", "address", "add", "192.0.2." + std::to_string(next++) + "/32", "dev", "lo"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
}

// This process's standard error while the object lives: the worker's output
// comes through the launcher's pipe and goes on there, the engine's notable
// lines among it.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "stderr") {
    saved_ = ::dup(2);
    const int file = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    ::close(file);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Whether the text came within the limit (the launcher passes lines on
  // as they arrive, a moment after the worker wrote them).
  bool shows(const std::string& wanted) const {
    return tc::test::wait_until([&] { return text().find(wanted) != std::string::npos; }, 10s);
  }

  // This process's own standard error back.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const { return read_file(path_); }

 private:
  tc::test::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

// The byte at an offset of every body the tests move.
char pattern_at(std::uint64_t offset) { return static_cast<char>(offset % 251); }

// A buffer of the pattern from a multiple of 251 on: any slice starting at
// (offset % 251) continues the pattern at that offset.
const std::string& pattern_block() {
  static const std::string block = [] {
    std::string bytes(251 * 4096, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern_at(i);
    return bytes;
  }();
  return block;
}

bool send_everything(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A web app of "the server" that the tests steer by path:
//   /hold            never answers (a request the server is still working on);
//   /big/<bytes>     sends that many bytes of the pattern;
//   /upload          reads a body of Content-Length bytes and answers its count
//                    of bytes that followed the pattern;
//   anything else    answers "fine".
class ScriptedApp {
 public:
  ScriptedApp() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0)
      throw std::runtime_error("the app cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
        serving_.emplace_back([this, client] { serve(client); });
      }
    });
  }
  ~ScriptedApp() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int client : clients_) ::shutdown(client, SHUT_RDWR);
    }
    for (std::thread& thread : serving_) thread.join();
    for (const int client : clients_) ::close(client);
    ::close(listener_);
  }
  ScriptedApp(const ScriptedApp&) = delete;
  ScriptedApp& operator=(const ScriptedApp&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::atomic<int> holding{0};           // /hold requests that arrived
  std::atomic<std::uint64_t> sent{0};    // body bytes of /big the kernel took
  std::atomic<std::uint64_t> received{0};  // body bytes of /upload read so far

 private:
  void serve(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    if (target == "/hold") {
      ++holding;
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      return;
    }
    if (target.rfind("/big/", 0) == 0) {
      const std::uint64_t size = std::stoull(target.substr(5));
      const std::string reply_head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                     std::to_string(size) + "\r\nConnection: close\r\n\r\n";
      if (!send_everything(client, reply_head.data(), reply_head.size())) return;
      const std::string& block = pattern_block();
      for (std::uint64_t done = 0; done < size;) {
        const std::size_t skip = static_cast<std::size_t>(done % 251);
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() - skip, size - done));
        const ssize_t n = ::send(client, block.data() + skip, piece, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::uint64_t>(n);
        sent += static_cast<std::uint64_t>(n);
      }
      ::shutdown(client, SHUT_WR);
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      return;
    }
    if (target == "/upload") {
      std::string lower = head;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t field = lower.find("content-length:");
      const std::uint64_t size = field == std::string::npos ? 0 : std::stoull(head.substr(field + 15));
      std::uint64_t offset = 0, intact = 0;
      auto take = [&](const char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n && offset < size; ++i, ++offset) intact += bytes[i] == pattern_at(offset) ? 1 : 0;
        received += n;
      };
      take(rest.data(), rest.size());
      std::vector<char> chunk(1 << 20);
      while (offset < size) {
        const ssize_t got = ::recv(client, chunk.data(), chunk.size(), 0);
        if (got <= 0) return;
        take(chunk.data(), static_cast<std::size_t>(got));
      }
      const std::string count = std::to_string(intact);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) +
                                "\r\nConnection: close\r\n\r\n" + count;
      send_everything(client, reply.data(), reply.size());
      return;
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfine";
    send_everything(client, reply.data(), reply.size());
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> serving_;
};

// A browser connection to the worker's proxy, spoken by hand.
class ProxyClient {
 public:
  ProxyClient(const tc::Packet& ready) : authorization_(tc::test::base64_encode(ready.parts[1] + ":" + ready.parts[2])) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(ready.parts[0])));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot reach the worker's proxy");
  }
  ~ProxyClient() { ::close(fd_); }
  ProxyClient(const ProxyClient&) = delete;
  ProxyClient& operator=(const ProxyClient&) = delete;

  int fd() const { return fd_; }
  bool send(const std::string& bytes) const { return send_everything(fd_, bytes.data(), bytes.size()); }
  // A proxied request (absolute form) with the proxy's credentials.
  bool request(const std::string& method, const ScriptedApp& app, const std::string& path,
               const std::string& more_headers = "") const {
    return send(method + " " + app.url(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                "\r\nProxy-Authorization: Basic " + authorization_ + "\r\n" + more_headers + "\r\n");
  }
  bool connect_tunnel(const ScriptedApp& app) const {
    const std::string authority = "127.0.0.1:" + std::to_string(app.port());
    return send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nProxy-Authorization: Basic " +
                authorization_ + "\r\n\r\n");
  }
  // Everything up to the end of the head, or what came before the peer
  // closed or the limit passed; what follows the head is kept for later.
  std::string head(std::chrono::milliseconds limit = std::chrono::seconds(120) * tc::test::patience_scale) {
    fill([this] { return got_.find("\r\n\r\n") != std::string::npos; }, limit);
    const std::size_t end = got_.find("\r\n\r\n");
    return take(end == std::string::npos ? got_.size() : end + 4);
  }
  // Everything up to the peer's close.
  std::string read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(120) * tc::test::patience_scale) {
    fill([] { return false; }, limit);
    return take(got_.size());
  }

 private:
  template <typename Done>
  void fill(Done done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd watch{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&watch, 1, static_cast<int>(left)) <= 0) return;
      char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      got_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::string take(std::size_t size) {
    std::string out = got_.substr(0, size);
    got_.erase(0, size);
    return out;
  }

  int fd_ = -1;
  std::string authorization_;
  std::string got_;
};

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Peak and current resident memory of the worker program, in KiB.
struct Memory {
  long peak = -1;
  long now = -1;
};

Memory memory_of(pid_t pid) {
  Memory memory;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) memory.peak = std::stol(line.substr(6));
    if (line.rfind("VmRSS:", 0) == 0) memory.now = std::stol(line.substr(6));
  }
  return memory;
}

pid_t worker_program(const Worker& worker) {
  for (const pid_t pid : tc::test::descendants_of(worker.pid()))
    if (read_file("/proc/" + std::to_string(pid) + "/comm") == "tovel-cove-ssh\n") return pid;
  return -1;
}

// True once the counter has not moved for a while (and has reached `at_least`).
bool settles(const std::atomic<std::uint64_t>& counter, std::uint64_t at_least) {
  std::uint64_t last = counter.load();
  auto since = Clock::now();
  return tc::test::wait_until(
      [&] {
        const std::uint64_t now = counter.load();
        if (now != last) {
          last = now;
          since = Clock::now();
        }
        return now >= at_least && Clock::now() - since >= std::chrono::milliseconds(1500);
      },
      std::chrono::seconds(180) * tc::test::patience_scale);
}

// Uploads `size` bytes of the pattern through the connection, counting what
// the kernel took, until done or the connection ends.
void push_pattern(const ProxyClient& upload, const ScriptedApp& app, std::uint64_t size,
                  std::atomic<std::uint64_t>& pushed) {
  if (!upload.request("POST", app, "/upload", "Content-Length: " + std::to_string(size) + "\r\n")) return;
  const std::string& block = pattern_block();
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t skip = static_cast<std::size_t>(done % 251);
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() - skip, size - done));
    const ssize_t n = ::send(upload.fd(), block.data() + skip, piece, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::uint64_t>(n);
    pushed += static_cast<std::uint64_t>(n);
  }
}

// The worker started for the sshd fixture, reaching it through the relay.
class BadNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_SSHD();
    if (!private_network().empty()) GTEST_SKIP() << private_network();
    server_ = std::make_unique<tc::test::SshServer>();
    app_ = std::make_unique<ScriptedApp>();
    relay_ = std::make_unique<FaultRelay>(server_->port());
  }
  void TearDown() override {
    worker_.reset();
    log_.reset();
    relay_.reset();
    app_.reset();
    server_.reset();
  }

  // Starts the worker (its standard error into `log_`) and waits for Ready.
  void start() {
    Fields startup = server_startup(*server_, server_->host_key_fingerprint("ecdsa"));
    startup[3] = std::to_string(relay_->port());
    log_ = std::make_unique<StderrCapture>();
    worker_ = std::make_unique<Worker>();
    worker_->start(startup);
    ready_ = worker_->expect(Message::Ready);
  }

  // Started, its first page answered, and the work the session does beside
  // its pages after that answer done (the server's icon probed, the remote
  // helper running: it answers a question for an app's icon only then): a
  // fault then meets the session's own pages alone. (A channel of that work
  // opened into a fault could find it first.)
  void start_at_rest() {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(fine(fetch("/")));
    worker_->send(kind(Message::EndpointIcon), {"tcp", "localhost", std::to_string(app_->port())}, 7);
    const auto seen = [&](Message what) {
      return std::any_of(worker_->others.begin(), worker_->others.end(),
                         [&](const tc::Packet& packet) { return packet.kind == kind(what); });
    };
    while (!seen(Message::EndpointIcon) || !seen(Message::ServerIcon)) {
      const auto packet = worker_->next(std::chrono::seconds(60) * tc::test::patience_scale);
      ASSERT_TRUE(packet) << "the session's work beside its pages did not end; the helper answered "
                          << seen(Message::EndpointIcon) << ", the icon probe " << seen(Message::ServerIcon);
      worker_->others.push_back(*packet);
    }
  }

  // A whole request from a new browser connection: the status line and body.
  std::string fetch(const std::string& path) {
    ProxyClient client(ready_);
    if (!client.request("GET", *app_, path, "Connection: close\r\n")) return "(not sent)";
    const std::string response = client.head() + client.read_to_end();
    return response;
  }
  // A request the server is still working on when the line goes silent.
  void hold_then_go_silent(const ProxyClient& pending) {
    ASSERT_TRUE(pending.request("GET", *app_, "/hold"));
    ASSERT_TRUE(tc::test::wait_until([&] { return app_->holding.load() == 1; }));
    relay_->go_silent();
  }
  static bool fine(const std::string& response) {
    return response.rfind("HTTP/1.1 200", 0) == 0 && response.find("fine") != std::string::npos;
  }

  std::string engine_log() const { return log_ ? log_->text() : std::string(); }

  std::unique_ptr<tc::test::SshServer> server_;
  std::unique_ptr<ScriptedApp> app_;
  std::unique_ptr<FaultRelay> relay_;
  std::unique_ptr<StderrCapture> log_;
  std::unique_ptr<Worker> worker_;
  tc::Packet ready_;
};

TEST_F(BadNetwork, ASlowThinLineCarriesAWholeSession) {
  // 40 ms each way and 256 KiB/s: the handshake, the sign-in, the helper and
  // a 1 MiB page all pass, only slower.
  relay_->set_latency(std::chrono::milliseconds(40));
  relay_->set_bandwidth(256 * 1024);
  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(start());
  const double ready_after = seconds_since(started);
  const std::uint64_t startup_bytes = relay_->forwarded(FaultRelay::Side::client) +
                                      relay_->forwarded(FaultRelay::Side::target);
  const auto asked = Clock::now();
  const tc::test::CommandResult page = tc::test::run_command(
      {"/usr/bin/curl", "-sS", "--max-time", "300", "--proxy", "http://127.0.0.1:" + ready_.parts[0],
       "--proxy-user", ready_.parts[1] + ":" + ready_.parts[2], app_->url("/big/1048576")},
      {}, std::chrono::seconds(310));
  ASSERT_EQ(page.exit_code, 0) << page.err;
  ASSERT_EQ(page.out.size(), 1048576u);
  for (std::size_t i = 0; i < page.out.size(); ++i)
    ASSERT_EQ(page.out[i], pattern_at(i)) << "at " << i;
  std::cout << "[figures] thin line: ready after " << ready_after << " s (" << startup_bytes
            << " bytes both ways), 1 MiB page in " << seconds_since(asked) << " s\n";
  EXPECT_EQ(relay_->accepted(), 1u) << engine_log();
}

TEST_F(BadNetwork, AStallLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_at_rest());
  // Everything stops while a request is on its way; when the line comes back
  // the answer arrives on the same SSH connection, whole.
  relay_->stall();
  ProxyClient client(ready_);
  ASSERT_TRUE(client.request("GET", *app_, "/big/3000000", "Connection: close\r\n"));
  const std::uint64_t before = relay_->forwarded(FaultRelay::Side::client);
  ASSERT_TRUE(tc::test::wait_until([&] { return relay_->waiting(FaultRelay::Side::client) > 0; }));
  EXPECT_EQ(relay_->forwarded(FaultRelay::Side::client), before);
  relay_->resume();
  const std::string head = client.head();
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK") << head;
  const std::string body = client.read_to_end();
  // Chunked by the proxy: the pattern's bytes with the chunk lines between.
  std::string bytes;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
    bytes += body.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
    if (size == 0) break;
  }
  ASSERT_EQ(bytes.size(), 3000000u);
  for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], pattern_at(i)) << "at " << i;
  EXPECT_EQ(relay_->accepted(), 1u) << engine_log();
  EXPECT_TRUE(fine(fetch("/")));
}

TEST_F(BadNetwork, ASilentServerIsFoundAfterANetworkChange) {
  ASSERT_NO_FATAL_FAILURE(start_at_rest());
  ProxyClient pending(ready_);
  ASSERT_NO_FATAL_FAILURE(hold_then_go_silent(pending));

  // The network changes: the worker asks its session for a sign of life,
  // which never comes; after the validation's 5 s the session fails and the
  // request in flight ends with the proxy's error instead of waiting on.
  const auto changed = Clock::now();
  change_network();
  const std::string answer = pending.head();
  const double ended_after = seconds_since(changed);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 502 Truncated HTTP Response") << answer;
  EXPECT_GE(ended_after, 5.0);
  EXPECT_LT(ended_after, 5.0 + 30.0 * tc::test::patience_scale);
  EXPECT_TRUE(log_->shows("SSH global request timed out for application poke")) << engine_log();

  // A new request connects again, on a new SSH connection.
  const auto asked = Clock::now();
  EXPECT_TRUE(fine(fetch("/")));
  std::cout << "[figures] silent server: request ended " << ended_after << " s after the network change; next "
            << "request answered " << seconds_since(asked) << " s later\n";
  EXPECT_EQ(relay_->accepted(), 2u);
}

// Without a network change, the next request finds the silent server: its
// channel open runs out of time (10 s), the session is left, the requests
// in flight on it end with the proxy's error, and the new request is
// opened again on a new connection.
TEST_F(BadNetwork, ASilentServerIsLeftWhenTheNextRequestCannotOpen) {
  ASSERT_NO_FATAL_FAILURE(start_at_rest());
  ProxyClient pending(ready_);
  ASSERT_NO_FATAL_FAILURE(hold_then_go_silent(pending));

  const auto asked = Clock::now();
  std::string next;
  std::thread click([&] { next = fetch("/"); });
  const std::string answer = pending.head();
  const double ended_after = seconds_since(asked);
  click.join();
  const double answered_after = seconds_since(asked);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 502 Truncated HTTP Response") << answer;
  EXPECT_TRUE(fine(next)) << next << engine_log();
  EXPECT_GE(ended_after, 10.0);
  EXPECT_LT(answered_after, 10.0 + 30.0 * tc::test::patience_scale);
  EXPECT_TRUE(log_->shows("Channel open timed out")) << engine_log();
  std::cout << "[figures] silent server, next request: the request in flight ended " << ended_after
            << " s after it was made, which was answered " << answered_after << " s after\n";
  EXPECT_EQ(relay_->accepted(), 2u);
}

TEST_F(BadNetwork, ACutEndsRequestsInFlightAndMovesAnUnusedTunnel) {
  ASSERT_NO_FATAL_FAILURE(start_at_rest());
  // An open tunnel to the app that has carried nothing yet, and requests the
  // server is still working on.
  ProxyClient tunnel(ready_);
  ASSERT_TRUE(tunnel.connect_tunnel(*app_));
  ASSERT_EQ(status_line(tunnel.head()), "HTTP/1.1 200 Connection Established");
  std::vector<std::unique_ptr<ProxyClient>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(std::make_unique<ProxyClient>(ready_));
    ASSERT_TRUE(pending.back()->request("GET", *app_, "/hold"));
  }
  ASSERT_TRUE(tc::test::wait_until([&] { return app_->holding.load() == 3; }));

  const auto cut = Clock::now();
  relay_->cut();
  for (auto& client : pending) {
    const std::string answer = client->head();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 502 Truncated HTTP Response") << answer;
  }
  const double ended_after = seconds_since(cut);
  // The broker hears of the loss, then of the new connection.
  const tc::Packet lost = worker_->expect(Message::SessionState);
  EXPECT_EQ(lost.parts, (Fields{"reconnecting", "The server closed the SSH connection."}));
  const tc::Packet back = worker_->expect(Message::SessionState);
  EXPECT_EQ(back.parts, (Fields{"connected", ""}));

  // The tunnel lives on: what goes into it now is answered by the app over
  // the new SSH connection.
  ASSERT_TRUE(tunnel.send("GET /after HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app_->port()) +
                          "\r\nConnection: close\r\n\r\n"));
  const std::string answer = tunnel.head() + tunnel.read_to_end();
  const double recovered_after = seconds_since(cut);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer << engine_log();
  EXPECT_NE(answer.find("fine"), std::string::npos) << answer;
  const auto asked = Clock::now();
  EXPECT_TRUE(fine(fetch("/")));
  std::cout << "[figures] cut: requests in flight ended " << ended_after << " s after the cut, the tunnel answered "
            << recovered_after << " s after it, a new request " << seconds_since(asked) << " s later\n";
  EXPECT_EQ(relay_->accepted(), 2u);
}

// Nothing else happens while the server is silent: the keepalive asks it
// once it has been silent for a minute, and when no answer comes, the
// request in flight ends, the broker hears why, and a new connection is made.
TEST_F(BadNetwork, ASilentServerIsFoundByTheKeepaliveAlone) {
  ASSERT_NO_FATAL_FAILURE(start_at_rest());
  ProxyClient pending(ready_);
  const auto silent = Clock::now();
  ASSERT_NO_FATAL_FAILURE(hold_then_go_silent(pending));
  const std::string answer = pending.head(std::chrono::seconds(240) * tc::test::patience_scale);
  const double ended_after = seconds_since(silent);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 502 Truncated HTTP Response") << answer << engine_log();
  // The limit: a minute of silence, at most 5 s until it is seen, 5 s for the reply.
  EXPECT_GE(ended_after, 60.0);
  EXPECT_LT(ended_after, 70.0 + 30.0 * tc::test::patience_scale);
  const tc::Packet lost = worker_->expect(Message::SessionState);
  EXPECT_EQ(lost.parts, (Fields{"reconnecting", "The server stopped answering."}));
  const tc::Packet back = worker_->expect(Message::SessionState);
  EXPECT_EQ(back.parts, (Fields{"connected", ""}));
  EXPECT_NE(engine_log().find("SSH global request timed out for a silent server"), std::string::npos) << engine_log();
  EXPECT_TRUE(fine(fetch("/")));
  std::cout << "[figures] silent server, no network change: the request in flight ended " << ended_after
            << " s after the line went silent\n";
  EXPECT_EQ(relay_->accepted(), 2u);
}

// A server that stops reading (its window closed, every probe still
// acknowledged) is as dead as a silent one: the keepalive after a network
// change finds it within the same limit, although the ping cannot leave.
TEST_F(BadNetwork, AServerThatStopsReadingIsFoundAfterANetworkChange) {
  ASSERT_NO_FATAL_FAILURE(start_at_rest());
  // Uploads on their way when the server stops reading: together their
  // channels' windows hold more than the sockets' buffers, so the
  // connection itself is blocked and the ping cannot leave.
  constexpr int kUploads = 8;
  std::vector<std::unique_ptr<ProxyClient>> uploads;
  std::vector<std::thread> senders;
  std::atomic<std::uint64_t> pushed{0};
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<ProxyClient>(ready_));
    senders.emplace_back([&, client = uploads.back().get()] { push_pattern(*client, *app_, 1ull << 30, pushed); });
  }
  const bool flowing = tc::test::wait_until([&] { return app_->received.load() >= (32u << 20); });
  relay_->stop_reading(FaultRelay::Side::client);
  const bool settled = settles(pushed, 1u << 20);
  const std::size_t unread = relay_->waiting(FaultRelay::Side::client);

  const auto changed = Clock::now();
  change_network();
  std::vector<std::string> answers;
  for (auto& upload : uploads) answers.push_back(status_line(upload->head()));
  const double ended_after = seconds_since(changed);
  for (auto& upload : uploads) ::shutdown(upload->fd(), SHUT_RDWR);
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(flowing);
  ASSERT_TRUE(settled);
  for (const std::string& answer : answers) EXPECT_EQ(answer, "HTTP/1.1 502 Truncated HTTP Response") << engine_log();
  EXPECT_GE(ended_after, 5.0);
  EXPECT_LT(ended_after, 5.0 + 30.0 * tc::test::patience_scale);
  EXPECT_TRUE(log_->shows("SSH global request timed out for application poke")) << engine_log();

  relay_->stop_reading(FaultRelay::Side::client, false);
  const auto asked = Clock::now();
  EXPECT_TRUE(fine(fetch("/")));
  std::cout << "[figures] server not reading (" << unread / 1024 << " KiB unread at the server's side): the uploads ended "
            << ended_after << " s after the network change; next request answered " << seconds_since(asked)
            << " s later\n";
}

// A reader that stops, on either side of the worker, while 1 GiB is offered:
// the sender is held back, the worker's memory stays within its buffers, and
// once the reader reads again everything arrives intact.
TEST_F(BadNetwork, AReaderThatStopsHoldsTheSenderBackNotTheWorkersMemory) {
  // 1 GiB (a quarter of it in the sanitizer builds, which move it several
  // times slower): far more than any buffer on the way.
  constexpr std::uint64_t kOffered = (1ull << 30) / (tc::test::patience_scale == 1 ? 1 : 4);
  // The worker's own buffers per connection (the relay's two 2 MiB rings,
  // the proxy's 256 KiB thresholds) and the allocator's slack, with room.
  constexpr long kBoundKiB = 32 * 1024;
  ASSERT_NO_FATAL_FAILURE(start_at_rest());
  const pid_t program = worker_program(*worker_);
  ASSERT_GT(program, 0);
  const Memory base = memory_of(program);

  {
    // The browser stops reading a 1 GiB download (curl blocked on its output).
    tc::test::ChildOptions options;
    options.pipe_stdout = true;
    tc::test::Child download({"/usr/bin/curl", "-sS", "--proxy", "http://127.0.0.1:" + ready_.parts[0], "--proxy-user",
                              ready_.parts[1] + ":" + ready_.parts[2], app_->url("/big/" + std::to_string(kOffered))},
                             options);
    ASSERT_TRUE(settles(app_->sent, 1u << 20));
    const std::uint64_t offered = app_->sent.load();
    const Memory held = memory_of(program);
    EXPECT_LT(offered, kOffered / 4);
    EXPECT_LT(held.peak - base.peak, kBoundKiB);
    std::cout << "[figures] browser not reading: the app got " << offered / 1024 << " KiB out; the worker's peak "
              << base.peak << " -> " << held.peak << " KiB\n";
    // Reading again, all of it arrives in order.
    std::vector<char> buffer(1 << 20);
    std::uint64_t got = 0;
    bool intact = true;
    for (;;) {
      const ssize_t n = ::read(download.stdout_fd(), buffer.data(), buffer.size());
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && intact; ++i) intact = buffer[static_cast<std::size_t>(i)] == pattern_at(got + static_cast<std::uint64_t>(i));
      got += static_cast<std::uint64_t>(n);
    }
    EXPECT_EQ(got, kOffered);
    EXPECT_TRUE(intact);
    EXPECT_EQ(download.wait_exit_code(std::chrono::seconds(60)), 0);
  }

  {
    // The network stops taking what the worker sends while the browser
    // uploads 1 GiB.
    ProxyClient upload(ready_);
    std::atomic<std::uint64_t> pushed{0};
    std::thread sender([&] { push_pattern(upload, *app_, kOffered, pushed); });
    const bool flowing = tc::test::wait_until([&] { return app_->received.load() >= (8u << 20); });
    relay_->stop_reading(FaultRelay::Side::client);
    const bool settled = settles(pushed, 1u << 20);
    const std::uint64_t offered = pushed.load() - app_->received.load();
    const Memory held = memory_of(program);
    relay_->stop_reading(FaultRelay::Side::client, false);
    const std::string answer = upload.head() + upload.read_to_end();
    sender.join();
    ASSERT_TRUE(flowing);
    ASSERT_TRUE(settled);
    EXPECT_LT(offered, kOffered / 4);
    EXPECT_LT(held.peak - base.peak, kBoundKiB);
    std::cout << "[figures] network not reading: " << offered / 1024 << " KiB sent but not arrived; the worker's peak "
              << base.peak << " -> " << held.peak << " KiB\n";
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
    EXPECT_NE(answer.find("\r\n\r\n"), std::string::npos);
    EXPECT_NE(answer.find(std::to_string(kOffered)), std::string::npos) << answer;
  }
  EXPECT_TRUE(fine(fetch("/")));
  EXPECT_EQ(relay_->accepted(), 1u) << engine_log();
}

}  // namespace
