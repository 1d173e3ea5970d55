// A tiny web app on a loopback TCP port, standing for an app on a server in
// tests whose "server" is the sshd fixture on this machine. Every request
// gets the same plain text answer, and the connection closes.
#pragma once

#include <string>
#include <thread>

namespace tc::test {

class WebApp {
 public:
  explicit WebApp(std::string body = "hello from the web app", std::string content_type = "text/plain");
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;
  ~WebApp();

  int port() const noexcept { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& body() const noexcept { return body_; }

 private:
  std::string body_;
  std::string content_type_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tc::test
