#include "tc/test/web_app.hpp"

#include "socket_send.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace tc::test {

namespace {

// The Content-Length of a request head; 0 when it names none.
std::size_t content_length(const std::string& head) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const std::string line = head.substr(at, head.find("\r\n", at) - at);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") return static_cast<std::size_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
  }
  return 0;
}

}  // namespace

WebApp::WebApp(std::string body, std::string content_type)
    : body_(std::move(body)), content_type_(std::move(content_type)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0)
    throw std::runtime_error("web app cannot listen");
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
      if (request_line.rfind(std::string("GET ") + endless_path + " ", 0) == 0) {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(client);
          continue;
        }
        endless_clients_.push_back(client);
        ++endless_sending_;
        endless_.emplace_back([this, client] { send_endless(client); });
        continue;
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type_ + "\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      [[maybe_unused]] const ssize_t sent = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  });
}

void WebApp::send_endless(int client) {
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

WebApp::~WebApp() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  std::vector<std::thread> endless;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int client : endless_clients_) ::shutdown(client, SHUT_RDWR);
    endless = std::move(endless_);
  }
  for (auto& thread : endless) thread.join();
  for (const int client : endless_clients_) ::close(client);
}

}  // namespace tc::test
