// What an app receives through every road the browser's requests take: the
// SSH worker's proxy (plain and CONNECT), the engine's SOCKS front end, and
// This PC's proxy (plain, CONNECT and pipe). The app keeps its connections
// open whatever the request says, as some apps do, so that a browser sends
// its next requests on the same proxy connection: each of them must be read
// and judged like the first, and none may carry the proxy's own fields.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "app_listeners.hpp"
#include "browser_side.hpp"
#include "http_proxy_testing.hpp"
#include "private_folders.hpp"
#include "tc/channel.hpp"
#include "tc/messages.hpp"
#include "tc/pipe_access.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/sandbox.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/http_proxy.hpp"
#include "tc/test/sshd.hpp"
#include "tc/test/web_app.hpp"
#include "tovelssh/http_message.h"

#ifdef TC_HAVE_LIBSOUP
#include <libsoup/soup.h>
#endif

namespace {

using namespace std::chrono_literals;
using tc::Message;

constexpr char this_pc[] = "{00000000-0000-4000-8000-000000000001}";

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of a field in a head, or "" (names without case).
std::string field_of(const std::string& head, const std::string& name) {
  const std::string low = lowered(head);
  const auto at = low.find("\r\n" + lowered(name) + ":");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 3;
  std::string value = head.substr(start, head.find("\r\n", start) - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

// A web app of these tests, on a loopback port or a Unix socket: each
// connection is served on a thread of its own by the app's way of serving,
// which records the request heads it gets.
class TestApp {
 public:
  using Serve = void (*)(TestApp& app, int client);

  static std::unique_ptr<TestApp> on_loopback(Serve serve) {
    int port = 0;
    const int listener = tc::test::listen_on_loopback(port);
    return std::unique_ptr<TestApp>(new TestApp(listener, port, serve));
  }
  static std::unique_ptr<TestApp> on_socket(const std::filesystem::path& path, Serve serve) {
    return std::unique_ptr<TestApp>(new TestApp(tc::test::listen_on_socket(path), 0, serve));
  }
  ~TestApp() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  int connections() const { return connections_; }
  void forget() {
    std::lock_guard lock(mutex_);
    heads_.clear();
    connections_ = 0;
  }
  void record(std::string head) {
    std::lock_guard lock(mutex_);
    heads_.push_back(std::move(head));
  }

 private:
  TestApp(int listener, int port, Serve serve) : listener_(listener), port_(port) {
    thread_ = std::thread([this, serve] {
      std::vector<std::thread> clients;
      std::vector<int> sockets;
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) break;
        ++connections_;
        sockets.push_back(client);
        clients.emplace_back([this, serve, client] { serve(*this, client); });
      }
      for (const int client : sockets) ::shutdown(client, SHUT_RDWR);
      for (auto& client : clients) client.join();
      for (const int client : sockets) ::close(client);
    });
  }

  int listener_;
  int port_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::atomic<int> connections_{0};
};

// The next request head of a connection (its body, by its Content-Length,
// read and left out); false when the connection ended.
bool next_request(int client, std::string& input, std::string& head) {
  char buffer[4096];
  std::size_t end;
  while ((end = input.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    input.append(buffer, static_cast<std::size_t>(got));
  }
  head = input.substr(0, end);
  input.erase(0, end + 4);
  const std::string length = field_of(head + "\r\n", "Content-Length");
  const std::size_t body = length.empty() ? 0 : std::stoul(length);
  while (input.size() < body) {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    input.append(buffer, static_cast<std::size_t>(got));
  }
  input.erase(0, body);
  return true;
}

// Answers each request with its request line and keeps the connection open
// (it ignores "Connection: close").
void serve_kept_connection(TestApp& app, int client) {
  std::string input, head;
  while (next_request(client, input, head)) {
    app.record(head);
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(line.size()) + "\r\n\r\n" + line;
    if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
  }
}

// One connection to a proxy, as a browser's network library holds it.
class ProxyConnection {
 public:
  explicit ProxyConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~ProxyConnection() { ::close(fd_); }

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Exactly `count` bytes, or what came before the end or 30 s of silence.
  std::string read(std::size_t count) {
    while (held_.size() < count && fill()) {
    }
    std::string out = held_.substr(0, count);
    held_.erase(0, out.size());
    return out;
  }
  // A head alone (a tunnel's answer), or what came before the end.
  std::string head() {
    std::size_t end;
    while ((end = held_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::exchange(held_, {});
    return read(end + 4);
  }
  // One answer: its head and a body of its Content-Length or its chunks, or
  // to the end ("" when the connection closed without one).
  std::string answer() {
    std::string out = head();
    if (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) return out;
    const std::string length = field_of(out, "Content-Length");
    if (!length.empty()) return out + read(std::stoul(length));
    if (lowered(field_of(out, "Transfer-Encoding")) == "chunked") {
      for (;;) {
        const std::string size_line = line();
        out += size_line;
        const std::size_t size = std::stoul(size_line, nullptr, 16);
        if (size == 0) {
          std::string trailer;
          do out += (trailer = line());
          while (trailer != "\r\n" && !trailer.empty());
          return out;
        }
        out += read(size + 2);
      }
    }
    while (fill()) {
    }
    return out + std::exchange(held_, {});
  }

 private:
  std::string line() {
    std::size_t end;
    while ((end = held_.find("\r\n")) == std::string::npos)
      if (!fill()) return std::exchange(held_, {});
    return read(end + 2);
  }
  bool fill() {
    pollfd watch{fd_, POLLIN, 0};
    if (::poll(&watch, 1, 30000) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    held_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  std::string held_;
};

std::string basic_of(const std::string& user, const std::string& password) {
  return "Basic " + tc::test::base64_encode(user + ":" + password);
}

// The browser's side of a run: This PC and an SSH server open, each on a
// proxy listener of ours.
struct OpenSessions {
  tc::test::PrivateFolders folders;
  tc::test::SshServer sshd;
  tc::test::BrowserSide browser;
  tc::Packet this_pc_ready, server_ready;

  OpenSessions() {
    tc::Server server;
    server.name = "Fixture";
    server.host = sshd.host();
    server.port = sshd.port();
    server.user = "root";
    server.key_path = sshd.client_key().string();
    server.host_key = sshd.host_key_fingerprint("ecdsa");
    std::filesystem::create_directories(folders.data());
    {
      const auto lock = tc::lock_server_settings(folders.data());
      tc::save_servers(folders.data() / "servers.txt", {server});
    }
    browser.start();
    this_pc_ready = browser.open_server(this_pc, 7);
    server_ready = browser.open_server(server.id, 8);
  }

  static int port_of(const tc::Packet& ready) { return std::stoi(ready.parts.at(1)); }
  static std::string credentials_of(const tc::Packet& ready) {
    return basic_of(ready.parts.at(2), ready.parts.at(3));
  }
};

// One road a browser's requests take to an app.
struct Road {
  const char* name;
  int proxy_port;
  std::string credentials;
  TestApp* app;
  std::string opening;        // what opens a tunnel first
  bool socks;                 // the opening is a SOCKS handshake, answered in 14 bytes
  std::string target_prefix;  // before the path: the absolute form of a plain proxy request
  std::string origin;         // the app's own origin
  bool plain;                 // a plain proxy road, which the browser's network library takes for http
  std::string user, password; // the proxy's credentials, for the browser's network library
};

// Every road of both proxies to one kind of app, on a loopback port and on a
// pipe of this PC: the SSH worker's proxy (plain and CONNECT), the engine's
// SOCKS front end, and This PC's proxy (plain, CONNECT and pipe).
struct EveryRoad {
  OpenSessions sessions;
  std::unique_ptr<TestApp> app, pipe_app;
  std::unique_ptr<http_proxy_testing::ProxiedServer> socks;
  std::vector<Road> roads;

  EveryRoad(TestApp::Serve serve, const std::string& pipe_name) {
    app = TestApp::on_loopback(serve);
    const std::string pipe = "\\\\.\\pipe\\" + pipe_name;
    std::string allowlist;
    EXPECT_TRUE(tc::user_pipe_allowlist_path(allowlist, nullptr));
    std::filesystem::create_directories(std::filesystem::path(allowlist).parent_path());
    std::ofstream(allowlist, std::ios::app) << pipe << "\n";
    pipe_app = TestApp::on_socket(tc::pipe_directory() / pipe_name, serve);
    http_proxy_testing::ProxyOptions socks_options;
    socks_options.socks = true;
    socks = std::make_unique<http_proxy_testing::ProxiedServer>(sessions.sshd, socks_options);
    EXPECT_TRUE(socks->ready());

    const std::string loopback = "127.0.0.1:" + std::to_string(app->port());
    const std::string pipe_origin = "http://" + tc::encode_pipe_host(pipe);
    const std::string socks_hello =
        std::string{5, 1, 2, 1, 4} + "user" + std::string{6} + "secret" + std::string{5, 1, 0, 1, 127, 0, 0, 1} +
        std::string{static_cast<char>(app->port() >> 8), static_cast<char>(app->port() & 0xff)};
    const std::string ssh_credentials = OpenSessions::credentials_of(sessions.server_ready);
    const std::string local_credentials = OpenSessions::credentials_of(sessions.this_pc_ready);
    const auto connect_to = [](const std::string& authority, const std::string& credentials) {
      return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nProxy-Authorization: " + credentials +
             "\r\n\r\n";
    };
    const int ssh_port = OpenSessions::port_of(sessions.server_ready);
    const int local_port = OpenSessions::port_of(sessions.this_pc_ready);
    const std::string ssh_user = sessions.server_ready.parts.at(2), ssh_password = sessions.server_ready.parts.at(3);
    const std::string local_user = sessions.this_pc_ready.parts.at(2);
    const std::string local_password = sessions.this_pc_ready.parts.at(3);
    roads = {
        {"SSH proxy", ssh_port, ssh_credentials, app.get(), "", false, "http://" + loopback, "http://" + loopback,
         true, ssh_user, ssh_password},
        {"SSH proxy, CONNECT", ssh_port, ssh_credentials, app.get(), connect_to(loopback, ssh_credentials), false, "",
         "http://" + loopback, false, "", ""},
        {"SOCKS front end", socks->port(), basic_of(socks->user(), socks->password()), app.get(), socks_hello, true,
         "", "http://" + loopback, false, "", ""},
        {"This PC", local_port, local_credentials, app.get(), "", false, "http://" + loopback, "http://" + loopback,
         true, local_user, local_password},
        {"This PC, CONNECT", local_port, local_credentials, app.get(), connect_to(loopback, local_credentials), false,
         "", "http://" + loopback, false, "", ""},
        {"This PC, pipe", local_port, local_credentials, pipe_app.get(), "", false, pipe_origin, pipe_origin, true,
         local_user, local_password},
    };
  }
};

// Opens the road's tunnel on the connection, where it has one.
bool open_road(ProxyConnection& connection, const Road& road) {
  if (road.opening.empty()) return true;
  EXPECT_TRUE(connection.send(road.opening));
  const std::string opened = road.socks ? connection.read(14) : connection.head();
  const bool open = opened.rfind("HTTP/1.1 200 ", 0) == 0 || opened == std::string({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(open) << opened;
  return open;
}

// The browser's own fields on every request, also inside a tunnel where a
// browser sends none of them: none may reach the app.
std::string hop_fields(const Road& road) {
  return "Proxy-Authorization: " + road.credentials +
         "\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\n"
         "X-Hop: hop-only\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n";
}

// A POST that another site's page makes.
std::string cross_site_post(const Road& road) {
  return "POST " + road.target_prefix + "/third HTTP/1.1\r\nHost: app\r\n" + hop_fields(road) +
         "Origin: https://attacker.example\r\nSec-Fetch-Site: cross-site\r\n"
         "Sec-Fetch-Mode: no-cors\r\nContent-Length: 1\r\n\r\nx";
}

TEST(ProxyPaths, EveryRequestOfAKeptConnectionIsJudgedAndNoAppSeesTheProxysFields) {
  TC_REQUIRE_SSHD();
  EveryRoad every(serve_kept_connection, "kept-app");
  for (const Road& path : every.roads) {
    SCOPED_TRACE(path.name);
    path.app->forget();
    ProxyConnection connection(path.proxy_port);
    if (!open_road(connection, path)) continue;
    for (const char* page : {"/first", "/again"}) {
      EXPECT_TRUE(connection.send("GET " + path.target_prefix + page + " HTTP/1.1\r\nHost: app\r\n" + hop_fields(path) +
                                  "Origin: " + path.origin + "\r\nSec-Fetch-Site: same-origin\r\n\r\n"));
      const std::string answer = connection.answer();
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find("GET " + std::string(page) + " HTTP/1.1"), std::string::npos) << answer;
    }
    // The next request on the same connection, from another site's page.
    EXPECT_TRUE(connection.send(cross_site_post(path)));
    const std::string third = connection.answer();
    EXPECT_EQ(third.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << third;

    const std::vector<std::string> heads = path.app->heads();
    EXPECT_EQ(heads.size(), 2u) << (heads.size() > 2 ? heads[2] : "");
    if (heads.size() < 2) continue;
    EXPECT_EQ(heads[0].rfind("GET /first HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_EQ(heads[1].rfind("GET /again HTTP/1.1\r\n", 0), 0u) << heads[1];
    for (const std::string& head : heads) {
      for (const char* field : {"Proxy-Authorization", "Proxy-Connection", "Keep-Alive", "TE", "X-Hop"})
        EXPECT_EQ(field_of(head, field), "") << field << " in " << head;
      EXPECT_EQ(head.find(path.credentials.substr(6)), std::string::npos) << head;
    }
  }
}

// Answers an app may give that a browser's network library and a proxy
// could read apart: each is read by the proxy as browsers read it, or
// refused, and never turns the connection into one whose next requests go
// unread.
struct AppAnswer {
  const char* name;
  bool websocket;      // the answer to a WebSocket handshake of the app's own page
  std::string answer;  // as the app sends it, in one piece
  std::string late;    // what it sends a moment later, unasked
  unsigned status;     // what the browser reads: this status, or 0 when the proxy refuses the answer
  std::string body;
};

const std::vector<AppAnswer>& app_answers() {
  static const std::vector<AppAnswer> answers = {
      {"100 ended by LF LF, then a 200 whose body looks like a 101", true,
       "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n"
       "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "", 0, ""},
      {"100 ended by LF LF, then a 101", true,
       "HTTP/1.1 100 Continue\n\nHTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "", 0, ""},
      {"101 with no Upgrade", true, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n", "", 0, ""},
      {"101 after a 200", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nnoHTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\n\r\n",
       "", 200, "no"},
      {"two answers in one packet", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\noneHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo", "", 200,
       "one"},
      {"304 with a length, and bytes after it", false,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 304,
       ""},
      {"an interim answer with a length", false,
       "HTTP/1.1 103 Early Hints\r\nContent-Length: 4\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "", 200,
       "ok"},
      {"Transfer-Encoding: ,", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\n\r\nabc", "", 0, ""},
      {"a bare CR in a field", false, "HTTP/1.1 200 OK\r\nX-A: b\rc\r\nContent-Length: 1\r\n\r\nx", "", 0, ""},
      {"the proxy's own fields", false,
       "HTTP/1.1 200 OK\r\nTovelSSH-Proxy-Error: connection-failed\r\nTovelSSH-Proxy-Failure: nothing-listening\r\n"
       "Content-Length: 2\r\n\r\nok",
       "", 200, "ok"},
      // Last: what it sends unasked may reach the proxy after the next
      // request went on, where no reader can tell it from that one's answer.
      {"a late second answer", false, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate", 200, "one"},
  };
  return answers;
}

// Gives each request the answer its path names ("/answer/<n>"), whatever it
// asked, and keeps the connection as long as the proxy does.
void serve_table_answers(TestApp& app, int client) {
  std::string input, head;
  while (next_request(client, input, head)) {
    app.record(head);
    const std::size_t at = head.find("/answer/");
    if (at == std::string::npos) return;
    const AppAnswer& answer = app_answers().at(std::stoul(head.substr(at + 8)));
    if (::send(client, answer.answer.data(), answer.answer.size(), MSG_NOSIGNAL) <= 0) return;
    if (!answer.late.empty()) {
      std::this_thread::sleep_for(100ms);
      if (::send(client, answer.late.data(), answer.late.size(), MSG_NOSIGNAL) <= 0) return;
    }
  }
}

// One answer as the browser's side reads it with the proxies' own reader:
// its status (0: none, the connection closed or what came was not HTTP), its
// head as sent and its body without framing.
struct ReadAnswer {
  unsigned status = 0;
  std::string head;
  std::string body;
};

ReadAnswer read_answer(ProxyConnection& connection) {
  ReadAnswer read;
  const std::string head = connection.head();
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) return read;
  const TovelSSHHTTPReadHandler handler{
      [](void* context, const TovelSSHHTTPHeadInfo* info) {
        static_cast<ReadAnswer*>(context)->status = info->status;
        return static_cast<int>(TOVELSSH_HTTP_GO_ON);
      },
      [](void* context, const char* bytes, std::size_t length) {
        static_cast<ReadAnswer*>(context)->body.append(bytes, length);
        return static_cast<int>(TOVELSSH_HTTP_GO_ON);
      },
      nullptr};
  TovelSSHHTTPReader* reader = tovelssh_http_reader_create(false, &handler, &read);
  std::size_t taken = 0;
  int result = tovelssh_http_read(reader, head.data(), head.size(), &taken);
  while (result == TOVELSSH_HTTP_READ_MORE) {
    const std::string byte = connection.read(1);
    result = byte.empty() ? tovelssh_http_read_eof(reader) : tovelssh_http_read(reader, byte.data(), 1, &taken);
  }
  tovelssh_http_reader_free(reader);
  read.head = head;
  if (result != TOVELSSH_HTTP_READ_END && result != TOVELSSH_HTTP_READ_SWITCHED) read.status = 0;
  return read;
}

TEST(ProxyPaths, AnAppsAnswersAreReadAsBrowsersReadThemOnEveryRoad) {
  TC_REQUIRE_SSHD();
  EveryRoad every(serve_table_answers, "answers-app");
  for (const Road& road : every.roads) {
    SCOPED_TRACE(road.name);
    road.app->forget();
    for (std::size_t n = 0; n < app_answers().size(); ++n) {
      const AppAnswer& expected = app_answers()[n];
      SCOPED_TRACE(expected.name);
      ProxyConnection connection(road.proxy_port);
      if (!open_road(connection, road)) continue;
      std::string request = "GET " + road.target_prefix + "/answer/" + std::to_string(n) +
                            " HTTP/1.1\r\nHost: app\r\n" + hop_fields(road) + "Origin: " + road.origin +
                            "\r\nSec-Fetch-Site: same-origin\r\n";
      if (expected.websocket)
        request += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
      EXPECT_TRUE(connection.send(request + "\r\n"));
      const ReadAnswer answer = read_answer(connection);
      if (expected.status == 0) {
        EXPECT_TRUE(answer.status == 0 || answer.status == 502) << answer.head;
      } else {
        EXPECT_EQ(answer.status, expected.status) << answer.head;
        EXPECT_EQ(answer.body, expected.body);
        EXPECT_EQ(answer.head.find("TovelSSH-Proxy"), std::string::npos) << answer.head;
      }
      // Whatever came, the next request on the connection is judged, or
      // the connection is gone.
      connection.send(cross_site_post(road));
      const std::string next = connection.answer();
      EXPECT_TRUE(next.empty() || next.rfind("HTTP/1.1 403 ", 0) == 0) << next;
    }
    for (const std::string& head : road.app->heads()) EXPECT_EQ(head.find("/third"), std::string::npos) << head;
  }
}

// This PC's proxy reads a kept connection's next request like a first one:
// the session's credentials again, and the same app.
TEST(ProxyPaths, ThisPcAsksForCredentialsAndTheSameAppOnAKeptConnection) {
  const auto app = TestApp::on_loopback(serve_kept_connection);
  const auto other = TestApp::on_loopback(serve_kept_connection);
  tc::test::PrivateFolders folders;
  tc::test::BrowserSide browser;
  browser.start();
  const tc::Packet ready = browser.open_server(this_pc, 7);
  ASSERT_EQ(ready.parts.size(), 8u);
  const std::string credentials = OpenSessions::credentials_of(ready);
  const std::string url = "http://localhost:" + std::to_string(app->port());

  struct Case {
    const char* name;
    std::string next;    // the second request
    std::string answer;  // the start of its answer ("" : closed unanswered)
  };
  const Case cases[] = {
      {"same app", "GET " + url + "/again HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + credentials + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"no credentials", "GET " + url + "/again HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + ready.parts.at(4) + "\r\n"},
      {"wrong credentials", "GET " + url + "/again HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic eDp5\r\n\r\n",
       "HTTP/1.1 407 "},
      {"another app",
       "GET http://localhost:" + std::to_string(other->port()) + "/ HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " +
           credentials + "\r\n\r\n",
       ""},
      {"the same port by another name",
       "GET http://127.0.0.1:" + std::to_string(app->port()) + "/ HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " +
           credentials + "\r\n\r\n",
       ""},
      {"a host of no app", "GET http://example.com/ HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + credentials +
                               "\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n"},
      {"a tunnel", "CONNECT localhost:1 HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + credentials + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->forget();
    other->forget();
    ProxyConnection connection(OpenSessions::port_of(ready));
    ASSERT_TRUE(connection.send("GET " + url + "/first HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + credentials +
                                "\r\n\r\n"));
    EXPECT_EQ(connection.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_TRUE(connection.send(c.next));
    const std::string answer = connection.answer();
    if (c.answer.empty())
      EXPECT_EQ(answer, "");
    else
      EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    const std::size_t reached = c.answer == "HTTP/1.1 200 OK\r\n" ? 2 : 1;
    EXPECT_EQ(app->heads().size(), reached);
    EXPECT_EQ(other->heads().size(), 0u);
  }
}

// The browser's network library with This PC's proxy of a session, which
// answers the proxy's challenge with the session's credentials.
struct ProxyCredentials {
  std::string user, password;
};

SoupSession* session_through_proxy(const std::string& port) {
  const std::string proxy = "http://127.0.0.1:" + port;
  GProxyResolver* resolver = g_simple_proxy_resolver_new(proxy.c_str(), nullptr);
  SoupSession* session = soup_session_new_with_options("proxy-resolver", resolver, nullptr);
  g_object_unref(resolver);
  return session;
}

void answer_proxy_challenge(SoupMessage* message, const ProxyCredentials& credentials) {
  g_signal_connect(message, "authenticate",
                   G_CALLBACK(+[](SoupMessage*, SoupAuth* auth, gboolean retrying, gpointer data) -> gboolean {
                     const auto* given = static_cast<const ProxyCredentials*>(data);
                     if (!retrying && soup_auth_is_for_proxy(auth))
                       soup_auth_authenticate(auth, given->user.c_str(), given->password.c_str());
                     return FALSE;
                   }),
                   const_cast<ProxyCredentials*>(&credentials));
}

#ifdef TC_HAVE_LIBSOUP
// The browser's own network library, through This PC's proxy: it keeps the
// proxy connection for the app and sends the next request on it, which
// another site's page made (an image of the app's address).
TEST(ProxyPaths, TheBrowsersNetworkLibraryGetsTheNextRequestJudgedToo) {
  const auto app = TestApp::on_loopback(serve_kept_connection);
  tc::test::PrivateFolders folders;
  tc::test::BrowserSide browser;
  browser.start();
  const tc::Packet ready = browser.open_server(this_pc, 7);
  ASSERT_EQ(ready.parts.size(), 8u);

  SoupSession* session = session_through_proxy(ready.parts.at(1));
  const ProxyCredentials credentials{ready.parts.at(2), ready.parts.at(3)};
  const auto fetch = [&](const std::string& path, std::initializer_list<std::pair<const char*, const char*>> fields) {
    const std::string url = "http://127.0.0.1:" + std::to_string(app->port()) + path;
    SoupMessage* message = soup_message_new("GET", url.c_str());
    for (const auto& [name, value] : fields)
      soup_message_headers_append(soup_message_get_request_headers(message), name, value);
    answer_proxy_challenge(message, credentials);
    GError* error = nullptr;
    GBytes* body = soup_session_send_and_read(session, message, nullptr, &error);
    const unsigned status = soup_message_get_status(message);
    if (body) g_bytes_unref(body);
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    g_object_unref(message);
    return status;
  };
  EXPECT_EQ(fetch("/first", {}), 200u);
  EXPECT_EQ(fetch("/api/delete-all", {{"Referer", "https://attacker.example/"},
                                      {"Sec-Fetch-Site", "cross-site"},
                                      {"Sec-Fetch-Mode", "no-cors"},
                                      {"Sec-Fetch-Dest", "image"}}),
            403u);
  EXPECT_EQ(app->connections(), 1) << "the library kept the proxy connection for the second request";
  const std::vector<std::string> heads = app->heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("GET /first HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_EQ(field_of(heads[0], "Proxy-Authorization"), "") << heads[0];
  g_object_unref(session);
}

// Answers the WebSocket handshake and sends back each text message with
// "echo: " in front.
void serve_websocket_echo(TestApp& app, int client) {
  std::string input;
  char buffer[4096];
  std::size_t end;
  while ((end = input.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    input.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string head = input.substr(0, end + 2);
  input.erase(0, end + 4);
  app.record(head);
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + tc::test::websocket_accept(field_of(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
  if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
  tc::test::echo_websocket_messages(client, std::move(input));
}

// A page's WebSocket through This PC's proxy, as the browser's network
// library opens it: its handshake names the app with a ws URL. The app's own
// page (a loopback app's, a pipe app's) talks with it; another site's page
// does not reach it.
TEST(ProxyPaths, TheBrowsersWebSocketsReachThisPcApps) {
  tc::test::PrivateFolders folders;
  tc::test::BrowserSide browser;
  browser.start();
  const tc::Packet ready = browser.open_server(this_pc, 7);
  ASSERT_EQ(ready.parts.size(), 8u);
  const auto app = TestApp::on_loopback(serve_websocket_echo);
  const std::string pipe = "\\\\.\\pipe\\echo-app";
  std::string allowlist;
  ASSERT_TRUE(tc::user_pipe_allowlist_path(allowlist, nullptr));
  std::filesystem::create_directories(std::filesystem::path(allowlist).parent_path());
  std::ofstream(allowlist) << pipe << "\n";
  const auto pipe_app = TestApp::on_socket(tc::pipe_directory() / "echo-app", serve_websocket_echo);

  SoupSession* session = session_through_proxy(ready.parts.at(1));
  const ProxyCredentials credentials{ready.parts.at(2), ready.parts.at(3)};

  // What became of one WebSocket: the failure to open it, or the answer to "hi".
  struct Talk {
    bool over = false;
    std::string failure;
    std::string echo;
    SoupWebsocketConnection* connection = nullptr;
  };
  const auto wait_until = [](const bool& over) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!over && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  };
  const auto talk_to = [&](const std::string& url, const std::string& origin) {
    Talk talk;
    SoupMessage* message = soup_message_new("GET", url.c_str());
    answer_proxy_challenge(message, credentials);
    soup_session_websocket_connect_async(
        session, message, origin.c_str(), nullptr, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* done = static_cast<Talk*>(data);
          GError* error = nullptr;
          done->connection = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
          if (error) {
            done->failure = error->message;
            g_error_free(error);
          }
          done->over = true;
        },
        &talk);
    wait_until(talk.over);
    g_object_unref(message);
    if (!talk.over) talk.failure = "no end to the handshake";
    if (!talk.connection) return talk;
    talk.over = false;
    g_signal_connect(talk.connection, "message",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data) {
                       auto* heard = static_cast<Talk*>(data);
                       gsize size = 0;
                       const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                       heard->echo.assign(text, size);
                       heard->over = true;
                     }),
                     &talk);
    g_signal_connect(talk.connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) {
                       static_cast<Talk*>(data)->over = true;
                     }),
                     &talk);
    soup_websocket_connection_send_text(talk.connection, "hi");
    wait_until(talk.over);
    g_signal_handlers_disconnect_by_data(talk.connection, &talk);
    g_object_unref(talk.connection);
    talk.connection = nullptr;
    return talk;
  };

  const std::string loopback = "127.0.0.1:" + std::to_string(app->port());
  const std::string pipe_host = tc::encode_pipe_host(pipe);
  struct Case {
    const char* name;
    std::string url, origin;
    TestApp* app;
    bool reaches;
  };
  const Case cases[] = {
      {"the app's own page", "ws://" + loopback + "/ws", "http://" + loopback, app.get(), true},
      {"a pipe app's own page", "ws://" + pipe_host + "/ws", "http://" + pipe_host, pipe_app.get(), true},
      {"another site's page", "ws://" + loopback + "/ws", "https://attacker.example", app.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = c.app->heads().size();
    const Talk talked = talk_to(c.url, c.origin);
    const std::vector<std::string> heads = c.app->heads();
    if (!c.reaches) {
      EXPECT_NE(talked.failure, "");
      EXPECT_EQ(heads.size(), before);
      continue;
    }
    EXPECT_EQ(talked.failure, "");
    EXPECT_EQ(talked.echo, "echo: hi");
    ASSERT_EQ(heads.size(), before + 1);
    EXPECT_EQ(heads.back().rfind("GET /ws HTTP/1.1\r\n", 0), 0u) << heads.back();
    EXPECT_EQ(field_of(heads.back(), "Proxy-Authorization"), "") << heads.back();
  }
  g_object_unref(session);
}
// What the browser's own network library reads of each answer of the
// table through each plain road: the answer as the proxy read it, or the
// proxy's refusal (its 502, or an error where the connection ended).
TEST(ProxyPaths, TheBrowsersNetworkLibraryReadsEachAnswerAsTheProxyDid) {
  TC_REQUIRE_SSHD();
  EveryRoad every(serve_table_answers, "soup-answers-app");
  for (const Road& road : every.roads) {
    if (!road.plain) continue;
    SCOPED_TRACE(road.name);
    const ProxyCredentials credentials{road.user, road.password};
    for (std::size_t n = 0; n < app_answers().size(); ++n) {
      const AppAnswer& expected = app_answers()[n];
      SCOPED_TRACE(expected.name);
      // Each answer on connections of its own, which end with it: what one
      // answer leaves behind cannot be taken for the next one's.
      SoupSession* session = session_through_proxy(std::to_string(road.proxy_port));
      const std::string url = road.target_prefix + "/answer/" + std::to_string(n);
      SoupMessage* message = soup_message_new("GET", url.c_str());
      soup_message_headers_append(soup_message_get_request_headers(message), "Connection", "close");
      answer_proxy_challenge(message, credentials);
      GError* error = nullptr;
      GBytes* body = soup_session_send_and_read(session, message, nullptr, &error);
      const unsigned status = soup_message_get_status(message);
      std::string read;
      if (body != nullptr) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
        read.assign(data, size);
        g_bytes_unref(body);
      }
      if (expected.status == 0) {
        EXPECT_TRUE(error != nullptr || status == 502) << status << " " << read;
      } else {
        EXPECT_EQ(error, nullptr) << (error ? error->message : "") << " " << status;
        EXPECT_EQ(status, expected.status);
        EXPECT_EQ(read, expected.body);
      }
      if (error) g_error_free(error);
      g_object_unref(message);
      g_object_unref(session);
    }
  }
}
#endif

}  // namespace
