/*
 * Serves one fixed page on a loopback port and records each request for the test to inspect. One
 * thread accepts clients and answers plain requests itself, one after another; the endless
 * download and the WebSocket echo go to threads of their own through serve_apart, so that they do
 * not hold up later clients. mutex_ guards the recorded requests, the count of endless downloads,
 * and the lists of threads and clients that the destructor needs to end them all.
 */
#include "tc/test/web_app.hpp"

#include "socket_send.hpp"
#include "tc/test/http_proxy.hpp"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace tc::test {

namespace {

// The value of a field of a request head, or "" (names without case).
std::string field_value(const std::string& head, const std::string& wanted) {
  // Each round starts after a line break, which skips the request line. wanted must be in lower
  // case, and the first field of that name wins.
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const std::string line = head.substr(at, head.find("\r\n", at) - at);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != wanted) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
  return {};
}

// The Content-Length of a request head; 0 when it names none.
std::size_t content_length(const std::string& head) {
  // strtoul turns an empty or non-numeric value into 0.
  return static_cast<std::size_t>(std::strtoul(field_value(head, "content-length").c_str(), nullptr, 10));
}

}  // namespace

std::string websocket_accept(const std::string& key) {
  // The WebSocket handshake proves itself with this fixed text: key and text are hashed with
  // SHA-1, and the raw 20-byte digest, not its hex form, is encoded to 28 characters.
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return base64_encode(std::string(reinterpret_cast<char*>(digest), size));
}

WebApp::WebApp(std::string body, std::string content_type)
    : body_(std::move(body)), content_type_(std::move(content_type)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0)
    throw std::runtime_error("web app cannot listen");
  // Binding to port 0 let the kernel choose, so the real port has to be asked for.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string request_line = head.substr(0, head.find("\r\n"));
      // A body as long as the request says (a form's few fields).
      const std::size_t head_end = head.find("\r\n\r\n");
      // The reads for the head may already have brought part of the body; only the remainder is
      // fetched below, and not at all when the stated length is above 65536.
      std::string request_body = head_end == std::string::npos ? std::string() : head.substr(head_end + 4);
      const std::size_t sent_length = content_length(head.substr(0, head_end == std::string::npos ? 0 : head_end));
      while (request_body.size() < sent_length && sent_length <= 65536) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request_body.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({request_line, request_body.substr(0, sent_length)});
      }
      // The count rises before the download's thread exists and falls in send_endless once the
      // sending is over.
      if (request_line.rfind(std::string("GET ") + endless_path + " ", 0) == 0) {
        {
          std::lock_guard lock(mutex_);
          ++endless_sending_;
        }
        serve_apart(client, [](WebApp& app, int fd, std::string) { app.send_endless(fd); }, {});
        continue;
      }
      if (head_end != std::string::npos && request_line.rfind(std::string("GET ") + echo_path + " ", 0) == 0 &&
          !field_value(head, "sec-websocket-key").empty()) {
        serve_apart(client, [](WebApp& app, int fd, std::string input) { app.echo(fd, std::move(input)); },
                    std::move(head));
        continue;
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type_ + "\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      [[maybe_unused]] const ssize_t sent = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  });
}

// Takes over the client: its descriptor stays open until the destructor closes it, even after
// serve has returned. Closing it earlier would let the number be reused while endless_clients_
// still lists it.
void WebApp::serve_apart(int client, void (*serve)(WebApp&, int, std::string), std::string input) {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    ::close(client);
    return;
  }
  endless_clients_.push_back(client);
  endless_.emplace_back([this, client, serve, input = std::move(input)] { serve(*this, client, input); });
}

// Answers each masked frame with its text after "echo: ", until a close frame, a longer frame or
// the peer's end. input may already hold bytes that arrived together with the request head.
void echo_websocket_messages(int client, std::string input) {
  char buffer[4096];
  const auto fill = [&] {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got > 0) input.append(buffer, static_cast<std::size_t>(got));
    return got > 0;
  };
  for (;;) {
    // Two header bytes and a four-byte mask come before the text, so a text of 5 bytes needs 11 in
    // all.
    while (input.size() < 6)
      if (!fill()) return;
    const auto opcode = static_cast<unsigned char>(input[0]) & 0x0f;
    const std::size_t length = static_cast<unsigned char>(input[1]) & 0x7f;
    // Lengths of 126 and 127 announce an extended length field, which is not read here.
    if (opcode == 8 || length >= 126) return;
    while (input.size() < 6 + length)
      if (!fill()) return;
    std::string text = input.substr(6, length);
    // Byte i is unmasked with mask byte i % 4, and the mask starts at input[2]: text byte 5 uses
    // input[3].
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ input[2 + i % 4]);
    input.erase(0, 6 + length);
    const std::string reply = "echo: " + text;
    // 0x81 marks a final text frame; frames from a server carry no mask.
    if (!send_all(client, std::string{static_cast<char>(0x81), static_cast<char>(reply.size())} + reply)) return;
  }
}

void WebApp::echo(int client, std::string head) {
  if (send_all(client, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                           websocket_accept(field_value(head, "sec-websocket-key")) + "\r\n\r\n"))
    echo_websocket_messages(client, head.substr(head.find("\r\n\r\n") + 4));
}

void WebApp::send_endless(int client) {
  // No Content-Length is sent, so the body lasts as long as the connection does.
  if (send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Disposition: attachment; filename=\"endless.bin\"\r\nConnection: close\r\n\r\n"))
    send_endlessly(client, std::string(64 * 1024, 'x'));
  std::lock_guard lock(mutex_);
  --endless_sending_;
}

std::vector<WebApp::Request> WebApp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int WebApp::endless_sending() const {
  std::lock_guard lock(mutex_);
  return endless_sending_;
}

// Shutting the listener down wakes the blocked accept4, whose failure ends the thread. The
// descriptor is closed only after the join, while no one can be using it any more.
WebApp::~WebApp() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  std::vector<std::thread> endless;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int client : endless_clients_) ::shutdown(client, SHUT_RDWR);
    // The threads are joined outside the lock, because send_endless takes mutex_ at its end and
    // joining while holding it would deadlock. The shutdowns above make their blocked sends and
    // receives return.
    endless = std::move(endless_);
  }
  for (auto& thread : endless) thread.join();
  for (const int client : endless_clients_) ::close(client);
}

}  // namespace tc::test
