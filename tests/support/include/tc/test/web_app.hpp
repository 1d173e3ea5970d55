// A tiny web app on a loopback TCP port, standing for an app on a server in
// tests whose "server" is the sshd fixture on this machine. Every request
// gets the same plain text answer, and the connection closes; a request for
// `endless_path` gets a download that never ends instead, and a WebSocket
// handshake for `echo_path` a WebSocket that sends each text message back
// with "echo: " in front. It keeps the request line and body of every
// request.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tc::test {

class WebApp {
 public:
  // An attachment named "endless.bin", sent a piece at a time with a pause
  // after each, until the client leaves or the app stops.
  static constexpr char endless_path[] = "/endless.bin";
  static constexpr char echo_path[] = "/echo";

  explicit WebApp(std::string body = "hello from the web app", std::string content_type = "text/plain");
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;
  ~WebApp();

  int port() const noexcept { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& body() const noexcept { return body_; }
  // Endless downloads still being sent.
  int endless_sending() const;

  struct Request {
    std::string line;  // "POST /login HTTP/1.1"
    std::string body;
  };
  // The requests received so far, in arrival order.
  std::vector<Request> requests() const;

 private:
  void send_endless(int client);
  void echo(int client, std::string input);
  // Serves a client on a thread of its own until it leaves or the app stops.
  void serve_apart(int client, void (*serve)(WebApp&, int, std::string), std::string input);

  std::string body_;
  std::string content_type_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> endless_;
  std::vector<int> endless_clients_;
  std::vector<Request> requests_;
  int endless_sending_ = 0;
  bool stopping_ = false;
};

// The Sec-WebSocket-Accept that answers a WebSocket handshake's key.
std::string websocket_accept(const std::string& key);

// A WebSocket's messages after the handshake (`input`: what came already):
// each short text message of the client is answered with one that has
// "echo: " in front, until the client closes or sends a long one.
void echo_websocket_messages(int client, std::string input);

}  // namespace tc::test
