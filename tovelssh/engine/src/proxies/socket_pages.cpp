/*
 * Turns a refused socket's denial code into a short reason phrase and a complete HTML page that
 * tells the user how to open the socket after all. The path is escaped before it is put between
 * fixed markup, since it is the one part of the page that comes from outside.
 */
#include "socket_pages.hpp"

#include "proxy.h"
#include "tovelssh/labels.h"

namespace {

// Text for HTML: the markup characters escaped.
std::string html_text(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Nothing is escaped here, because the paragraph carries markup of its own; callers escape foreign
// text first.
std::string page(const char* title, const std::string& paragraph) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>") + title + "</title></head><body><h1>" +
         title + "</h1><p>" + paragraph + "</p></body></html>";
}

}  // namespace

const char* tovelsshpriv_socket_refusal_reason(uint8_t denial) {
  switch (denial) {
    case TOVELSSH_DENIED_NOT_ALLOWLISTED:
      return "Socket Not on the Allowlist";
    case TOVELSSH_DENIED_SYMBOLIC_LINK:
      return "Socket Path Passes Through a Symbolic Link";
    // Null tells the caller that this denial has no page, so it must be asked before the page is
    // built.
    default:
      return nullptr;
  }
}

std::string tovelsshpriv_socket_refusal_page(uint8_t denial, std::string_view path) {
  const std::string code = "<code>" + html_text(path) + "</code>";
  if (denial == TOVELSSH_DENIED_SYMBOLIC_LINK) {
    // Where another account could change a folder on the way, the helper
    // follows no link: that account could point it at another socket.
    return page("Socket Path Passes Through a Symbolic Link",
                code + " passes through a symbolic link, and another account could change a folder on the way, so "
                       "the server does not follow it. To open this app, list the socket's real path on the "
                       "allowlist and open that path instead.");
  }
  // Any denial other than the symbolic link ends up here, including codes for which the reason
  // function returns null.
  return page("Socket Not on the Allowlist",
              "The server opens only the sockets listed on an allowlist, and " + code +
                  " is not on it. To open this app, add its path on a line of its own to "
                  "<code>~/.config/tovelssh/http-unix.allow</code> on the server (on macOS, "
                  "<code>~/Library/Application Support/" TOVELSSH_ENGINE_REVERSE_DOMAIN
                  "/http-unix.allow</code>), or to <code>/etc/tovelssh/http-unix.allow</code> for every "
                  "account, then reload.");
}
