// Apps on a pipe are addressed as "localhost", as a client that connects the
// pipe itself addresses them: many refuse any other Host, to guard against
// DNS rebinding. The page keeps its pipe host name; the fields that name one
// or the other are translated on the way (tovelssh_socket_app_field), as the
// SSH proxy does for a server's sockets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tc {

// A request head (its lines without the empty one that ends it) as the app
// gets it: Host is localhost, and an Origin or Referer naming the page's
// own host names localhost. Throws std::bad_alloc when memory runs out.
std::string head_for_pipe_app(std::string_view head, std::string_view page_host);

// The answers of a pipe app as the page gets them: a Location,
// Content-Location or Access-Control-Allow-Origin naming localhost names the
// page's host. Heads are translated up to the final one (after any
// interim 1xx answers); the relay asks the app for one answer per connection,
// and what follows passes unchanged.
class PipeAnswerHeads {
 public:
  explicit PipeAnswerHeads(std::string page_host) : page_host_(std::move(page_host)) {}
  // What may go to the browser now; bytes of a head not yet whole are held.
  std::string feed(const char* bytes, std::size_t length);
  // What is still held when the app's stream ends.
  std::string finish();

 private:
  std::string page_host_;
  std::string held_;
  bool done_ = false;
};

}  // namespace tc
