/*
 * A small HTTP proxy on the loopback interface that answers requests itself, from registered pages
 * or a handler, instead of forwarding them. One thread accepts connections and starts a worker for
 * each; a worker reads requests in turn, has answer choose a response, logs the request and sends
 * the result. Pages, handler, log, connections and workers are shared under one mutex. The
 * destructor ends the accepting thread first, then shuts the connections down and joins the
 * workers, and only then closes the descriptors.
 */
#include "tc/test/http_proxy.hpp"

#include "socket_send.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tc::test {
namespace {

// Limits on what one request can make the proxy buffer. The head limit is tested before each read,
// so the buffer can pass it by up to one chunk of 16384 bytes.
constexpr std::size_t max_head = 64 * 1024;
constexpr std::size_t max_body = 16 * 1024 * 1024;

// Changes ASCII letters only and ignores the locale, which suits header names.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 411: return "Length Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Names are compared without regard to case and the first match wins. A missing header and one
// with an empty value both give an empty string, so callers cannot tell them apart.
std::string HttpRequest::header(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (lower(key) == wanted) return value;
  return {};
}

HttpResponse HttpResponse::html(std::string body) {
  return of_type("text/html; charset=utf-8", std::move(body));
}

HttpResponse HttpResponse::of_type(std::string content_type, std::string body) {
  HttpResponse response;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

// Three bytes become four characters of six bits each, and a rest of one or two bytes is padded
// with equals signs. For example, Man gives TWFu, Ma gives TWE= and M gives TQ==.
std::string base64_encode(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts to unsigned char, a byte from 0x80 up could be sign-extended over the bits
    // of its neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Shared by the owner, the accepting thread and the workers. The members above the mutex are set
// before the accepting thread starts and only read while threads run, so they need no lock; those
// from pages to stopping are guarded by it.
struct HttpProxy::State {
  HttpProxyOptions options;
  std::string expected_authorization;
  int listen_fd = -1;
  int port = 0;
  int wake[2] = {-1, -1};  // written to stop the accepting thread

  mutable std::mutex mutex;
  std::map<std::string, HttpResponse> pages;
  HttpHandler handler;
  std::vector<HttpRequest> log;
  std::vector<int> connections;
  std::vector<std::thread> workers;
  int endless_sending = 0;
  bool stopping = false;
  std::thread acceptor;

  void accept_loop();
  void serve(int fd);
  void serve_requests(int fd);
  void send_endless(int fd, const std::string& head, const std::string& body);
  HttpResponse answer(const HttpRequest& request);
};

// Counts itself in before the head goes out and out again once sending has returned, also when the
// head could not be sent.
void HttpProxy::State::send_endless(int fd, const std::string& head, const std::string& body) {
  {
    std::lock_guard lock(mutex);
    ++endless_sending;
  }
  if (send_all(fd, head)) send_endlessly(fd, body);
  std::lock_guard lock(mutex);
  --endless_sending;
}

void HttpProxy::State::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at before the listener, so a stop wins over a connection that is
    // waiting at the same moment.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, such as for a client that has already left, must not end the loop.
    if (fd < 0) continue;
    // The descriptor and its worker are recorded under one lock, so the destructor finds both or
    // neither.
    std::lock_guard lock(mutex);
    if (stopping) {
      ::close(fd);
      return;
    }
    connections.push_back(fd);
    workers.emplace_back([this, fd] { serve(fd); });
  }
}

// The order of the checks decides the status: a direct request gets 400 even without credentials,
// and a CONNECT is challenged with 407 before it can be refused with 403. After that a page wins
// over the handler, and 502 is the answer when neither has one.
HttpResponse HttpProxy::State::answer(const HttpRequest& request) {
  if (!request.proxied) {
    HttpResponse refused = HttpResponse::of_type("text/plain", "This is a proxy: direct requests are refused.\n");
    refused.status = 400;
    return refused;
  }
  if (!request.authorized) {
    HttpResponse challenge = HttpResponse::of_type("text/plain", "Proxy authentication required.\n");
    challenge.status = 407;
    challenge.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"" + options.realm + "\"");
    return challenge;
  }
  if (request.method == "CONNECT") {
    HttpResponse refused = HttpResponse::of_type("text/plain", "Tunnels are not served here.\n");
    refused.status = 403;
    return refused;
  }
  // The handler is copied under the lock but called after its release, so a slow handler holds up
  // no other worker and one that calls the proxy's own methods does not deadlock.
  HttpHandler current_handler;
  {
    std::lock_guard lock(mutex);
    // The match is exact on the whole target as the client sent it, including any query.
    if (const auto found = pages.find(request.target); found != pages.end()) return found->second;
    current_handler = handler;
  }
  if (current_handler)
    if (auto response = current_handler(request)) return *response;
  HttpResponse missing = HttpResponse::of_type("text/plain", "Not served by the test proxy.\n");
  missing.status = 502;
  return missing;
}

void HttpProxy::State::serve(int fd) {
  serve_requests(fd);
  // The descriptor stays open (and its number taken) until the proxy stops;
  // the peer sees the end of the connection now.
  ::shutdown(fd, SHUT_RDWR);
}

// Serves one connection until either side ends it. The buffer outlives each request, so bytes read
// beyond the current one are kept for the next, and pipelined requests are answered in order.
// Input that cannot be parsed or is too large makes it return without a response, after which
// serve shuts the connection down.
void HttpProxy::State::serve_requests(int fd) {
  std::string buffer;
  char chunk[16384];
  // End of stream and errors count alike as no more input. The shutdown in the destructor also
  // ends a blocked recv this way.
  const auto read_more = [&]() {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t head_end;
    // The whole buffer is searched again after each read, so a blank line split between two chunks
    // is still found.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > max_head || !read_more()) return;
    }
    HttpRequest request;
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    // Without a first space, npos + 1 wraps to 0 and this search just starts at the front, so one
    // check below can cover both. In "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives a
    // target of 6 - 3 - 1 = 2 characters.
    const auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    const std::string version = request_line.substr(second_space + 1);
    // line_end is npos at once when the head is only a request line. Otherwise it becomes npos
    // while the last header is being read, so the loop ends after that header is taken.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    // A client that uses a proxy sends a full URL as its target, a direct one just a path. CONNECT
    // names a host and port without a scheme, so it is told by its method.
    request.proxied = request.method == "CONNECT" || request.target.find("://") != std::string::npos;
    request.authorized = request.header("Proxy-Authorization") == expected_authorization;

    bool close_after = lower(request.header("Connection")) == "close" || version == "HTTP/1.0";
    // Such a body is left unread in the stream. If the connection stayed open, its bytes would be
    // taken for the next request.
    if (!request.header("Transfer-Encoding").empty()) {
      close_after = true;  // chunked request bodies are not needed by any test
    } else if (const std::string length = request.header("Content-Length"); !length.empty()) {
      std::size_t size = 0;
      try {
        // stoul throws when the text does not start with a number and when the value overflows;
        // both end the connection.
        size = std::stoul(length);
      } catch (const std::exception&) {
        return;
      }
      if (size > max_body) return;
      // Part or all of the body may have arrived with the head, so only the missing bytes are
      // waited for.
      while (buffer.size() < size)
        if (!read_more()) return;
      request.body = buffer.substr(0, size);
      buffer.erase(0, size);
    }

    HttpResponse response = answer(request);
    {
      // Logged before the response is sent, so a client that has its answer can rely on the
      // request being in the log. A handler does not yet find the request it is answering there.
      std::lock_guard lock(mutex);
      log.push_back(request);
    }
    // A tunnel that is refused, or a request we could not frame, ends the connection.
    if (request.method == "CONNECT" || !request.header("Transfer-Encoding").empty()) close_after = true;

    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    if (response.endless) {
      // Without a length the body ends only with the connection.
      send_endless(fd, out + "Connection: close\r\n\r\n", response.body);
      return;
    }
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    // A HEAD response keeps the Content-Length of the body it leaves out.
    if (request.method != "HEAD") out += response.body;
    if (!send_all(fd, out) || close_after) return;
  }
}

namespace {

// The port stays 0 in the address, so the system picks a free one. The caller owns the returned
// descriptor.
int loopback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("the test proxy could not listen");
  }
  return fd;
}

}  // namespace

HttpProxy::HttpProxy(HttpProxyOptions options) : HttpProxy(loopback_listener(), std::move(options)) {}

// Takes over the listener and closes it if the pipe cannot be made. The port chosen by the system
// is read back from the socket, and the state is complete before the thread that uses it starts.
HttpProxy::HttpProxy(int listener, HttpProxyOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  state_->options = options_;
  state_->expected_authorization = "Basic " + base64_encode(options_.user + ":" + options_.password);
  state_->listen_fd = listener;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  state_->port = ntohs(address.sin_port);
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) {
    ::close(state_->listen_fd);
    throw std::runtime_error("pipe2 failed");
  }
  // The plain pointer stays valid because the destructor joins this thread while state_ still
  // exists.
  state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

HttpProxy::~HttpProxy() {
  State& state = *state_;
  // The value of the byte does not matter; it only makes the pipe readable, which ends the poll in
  // accept_loop.
  const char byte = 0;
  (void)!::write(state.wake[1], &byte, 1);
  // From here on no connection or worker can be added, so the lists below are final.
  state.acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
    // Wakes workers that are blocked in receiving or sending, which would otherwise never be
    // joined.
    for (const int fd : state.connections) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins run without the lock, since a worker may still need it to log a
    // request or to leave send_endless.
    workers = std::move(state.workers);
  }
  for (auto& worker : workers) worker.join();
  // Closed only after the joins, so no worker can touch a number that has been given to another
  // file.
  for (const int fd : state.connections) ::close(fd);
  ::close(state.listen_fd);
  ::close(state.wake[0]);
  ::close(state.wake[1]);
}

int HttpProxy::port() const noexcept { return state_->port; }

// Replaces an earlier page for the same URL and may be called while requests are being served.
void HttpProxy::add_page(const std::string& url, HttpResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->pages[url] = std::move(response);
}

// A request that has already copied the old handler still finishes with it.
void HttpProxy::set_handler(HttpHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<HttpRequest> HttpProxy::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<std::string> HttpProxy::targets() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& request : state_->log) out.push_back(request.target);
  return out;
}

int HttpProxy::endless_sending() const {
  std::lock_guard lock(state_->mutex);
  return state_->endless_sending;
}

// Refused requests count too, because each request that was read in full is logged whatever its
// status.
bool HttpProxy::received(const std::string& target) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->log.begin(), state_->log.end(),
                     [&](const HttpRequest& request) { return request.target == target; });
}

}  // namespace tc::test
