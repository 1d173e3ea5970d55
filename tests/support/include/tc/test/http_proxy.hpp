// A small HTTP forward proxy on 127.0.0.1 for tests. It requires Basic proxy
// authentication with a realm, logs every request it receives and answers
// the requests itself from in-memory content: it never connects anywhere.
// A request that reaches it without going through a proxy (origin form) is
// logged as direct, so a test that points pages at the proxy's own port can
// prove that nothing bypassed it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tc::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: an absolute URL, a CONNECT authority or a path
  bool proxied = false;   // absolute form or CONNECT: the client used us as its proxy
  bool authorized = false;  // carried the right Proxy-Authorization
  HttpHeaders headers;
  std::string body;
  // The first value of a header (name compared without case), or empty.
  std::string header(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;  // Content-Length is added (never to an endless one)
  std::string body;
  // The body sent again and again, a pause after each, without a length,
  // until the client leaves or the proxy stops: a download that never ends.
  bool endless = false;

  static HttpResponse html(std::string body);
  static HttpResponse of_type(std::string content_type, std::string body);
};

// Answers an authorized proxied request; nothing means "not served here" (502).
using HttpHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

struct HttpProxyOptions {
  std::string user = "proxy-user";
  std::string password = "proxy-password";
  std::string realm = "Test Proxy";
};

class HttpProxy {
 public:
  explicit HttpProxy(HttpProxyOptions options = {});
  // Serves on a listening socket made elsewhere (in another network
  // namespace, say), which it takes over.
  HttpProxy(int listener, HttpProxyOptions options);
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;
  ~HttpProxy();  // stops listening and closes every connection

  int port() const noexcept;
  const HttpProxyOptions& options() const noexcept { return options_; }

  // Serves one exact absolute URL (query included, fragment never sent).
  void add_page(const std::string& url, HttpResponse response);
  // Asked after the pages, for every authorized request none of them matched.
  void set_handler(HttpHandler handler);

  // Every request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // The absolute URLs (or CONNECT authorities) of the requests received so far.
  std::vector<std::string> targets() const;
  // Whether a request for the target (exact) arrived, authorized or not.
  bool received(const std::string& target) const;
  // Endless responses still being sent.
  int endless_sending() const;

 private:
  struct State;
  HttpProxyOptions options_;
  std::shared_ptr<State> state_;
};

// RFC 4648 base64 with padding.
std::string base64_encode(const std::string& bytes);

}  // namespace tc::test
