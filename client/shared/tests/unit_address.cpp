#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tc/address.hpp"
#include "tc/endpoints_text.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/test/errors.hpp"

namespace {

using namespace std::string_literals;

using tc::test::error_of;

const std::string unix_host = "f5zhk3rpmfyhalttn5rww.unix.tovelssh.localhost";  // /run/app.sock
const std::string app_pipe = "\\\\.\\pipe\\app";
const std::string app_pipe_host = "617070.pipe.tovelcove.invalid";
// Shared by the refusals of an unsupported scheme and of a URL with a user name in it.
const std::string wrong_scheme = "Enter an HTTP or HTTPS URL, a port, or an http+unix socket address.";

// A host name of `size` characters in labels of 63 (and one shorter).
std::string long_name(std::size_t size) {
  std::string name;
  // The dot is added before the remaining length is computed, so it counts towards the size. For
  // 253 this gives labels of 63, 63, 63 and 61 with three dots. For 254 the last label has 62, so
  // each label is still allowed and only the total is too long.
  while (name.size() < size) {
    if (!name.empty()) name.push_back('.');
    name.append(std::min<std::size_t>(63, size - name.size()), 'a');
  }
  return name;
}

// Covers what is filled in when parts are missing. A bare port means localhost over http, a bare
// name such as example.com means https on 443, and a plain localhost means http on 80. The port is
// written into the URL even when it is the default of its scheme.
TEST(ResolveAddress, EveryTypedForm) {
  // `current` is the page that is open, empty when there is none. `socket` is the expected socket
  // or pipe path, and stays empty for an address reached over TCP.
  struct Case {
    std::string text, current, url, socket;
  };
  // The base for the relative forms. A query keeps the path /a/b, while a leading slash replaces
  // it. That is why /run/app.sock typed on this page is a path on localhost:8080 and not a socket.
  const std::string page = "http://localhost:8080/a/b";
  // In the socket forms the slashes of the socket path are written as %2F, so the first plain
  // slash, question mark or hash starts the app's part. Pipe names are lowered to one spelling, so
  // App and app give the same host and the same pipe.
  const std::vector<Case> cases = {
      {"  8080 ", "", "http://localhost:8080/", ""},
      // A port with the app's path is a port, never a host named by digits.
      {"8888/tree", "", "http://localhost:8888/tree", ""},
      {"6080/vnc.html?autoconnect=1", "", "http://localhost:6080/vnc.html?autoconnect=1", ""},
      {"8080?x", "", "http://localhost:8080/?x", ""},
      {"8080#f", "", "http://localhost:8080/#f", ""},
      {"1.2.3.4/x", "", "https://1.2.3.4:443/x", ""},
      // The longest names a resolver takes.
      {std::string(63, 'a') + ".example.", "", "https://" + std::string(63, 'a') + ".example.:443/", ""},
      {"http://" + long_name(253) + "/", "", "http://" + long_name(253) + ":80/", ""},
      {":3000/app", "", "http://localhost:3000/app", ""},
      {"localhost", "", "http://localhost:80/", ""},
      {"LocalHost/x", "", "http://localhost:80/x", ""},
      {"127.0.0.1:5000/x", "", "http://127.0.0.1:5000/x", ""},
      {"[::1]:8000", "", "http://[::1]:8000/", ""},
      {"example.com", "", "https://example.com:443/", ""},
      {"localhost?x", "", "https://localhost:443/?x", ""},
      {"nas:8080", "", "https://nas:8080/", ""},
      {"//nas:8080/x", "", "http://nas:8080/x", ""},
      {"http://Example.com/a/../b", "", "http://example.com:80/b", ""},
      {"\thttps://h:8443/p?q#f\r\n", "", "https://h:8443/p?q#f", ""},
      {"?q=1", page, "http://localhost:8080/a/b?q=1", ""},
      {"/c", page, "http://localhost:8080/c", ""},
      {"#top", page, "http://localhost:8080/a/b#top", ""},
      {"/run/app.sock", page, "http://localhost:8080/run/app.sock", ""},
      {"http+unix://%2Frun%2Fapp.sock/api?x=1", "", "http://" + unix_host + "/api?x=1",
       "/run/app.sock"},
      {"http+unix://%2Frun%2Fapp.sock", "", "http://" + unix_host + "/", "/run/app.sock"},
      {"http+unix://%2Frun%2Fapp.sock?x", "", "http://" + unix_host + "/?x", "/run/app.sock"},
      {"http+unix://%2Frun%2Fapp.sock#f", "", "http://" + unix_host + "/#f", "/run/app.sock"},
      {"HTTP+UNIX://%2Frun%2Fapp.sock/", "", "http://" + unix_host + "/", "/run/app.sock"},
      {"\\\\.\\PIPE\\App", "", "http://" + app_pipe_host + "/", app_pipe},
      {"\\\\.\\pipe\\app", "", "http://" + app_pipe_host + "/", app_pipe},
      {"http+pipe://%5C%5C.%5Cpipe%5CApp/x?y", "", "http://" + app_pipe_host + "/x?y", app_pipe},
      {"Http+Pipe://%5c%5c.%5cpipe%5capp", "", "http://" + app_pipe_host + "/", app_pipe},
      // A pipe host names its pipe; a Unix socket host alone does not make a socket.
      {"http://" + app_pipe_host + ":80/x", "", "http://" + app_pipe_host + ":80/x", app_pipe},
      {"http://" + unix_host + "/x", "", "http://" + unix_host + ":80/x", ""},
  };
  for (const Case& c : cases) {
    // Adds the typed text to a failure message, since each row fails at the same two lines.
    SCOPED_TRACE(c.text);
    const tc::Address address = tc::resolve_address(c.text, c.current);
    EXPECT_EQ(address.url, c.url);
    EXPECT_EQ(address.socket, c.socket);
  }
}

// No page is open in the table, so relative forms are refused there too. Several rows sit just
// past a limit: a label of 64 characters, a name of 254, and port 65536, one above the highest
// port.
TEST(ResolveAddress, Refusals) {
  const std::string socket_path = "Enter an absolute remote socket path.";
  const std::string socket_form =
      "Write the socket path with each / as %2F, then the app's path, as in "
      "http+unix://%2Frun%2Fapp.sock/ for the socket /run/app.sock.";
  const std::string not_a_host =
      "That is not a host name: a host name has at most 253 characters, and from 1 to 63 between dots.";
  // Similar mistakes keep separate messages: %zz is an invalid escape, while %2 before the slash
  // is an incomplete one. A socket path written after three slashes gets the hint on how to write
  // it, but an address with nothing after the scheme is told that the path is missing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Enter an address or port."},
      {" \t\r\n", "Enter an address or port."},
      {"?q=1", "Open a page before using a relative address."},
      {"/c", "Open a page before using a relative address."},
      {"#x", "Open a page before using a relative address."},
      {"http+unix:///run/app.sock", socket_form},
      {"http+unix:///run/app.sock/tree?x", socket_form},
      {"http+unix://", socket_path},
      // Names no resolver takes never become a request.
      {std::string(300, 'a'), not_a_host},
      {std::string(64, 'a') + ".example", not_a_host},
      {"https://" + std::string(64, 'a') + "/x", not_a_host},
      {"http://" + long_name(254) + "/", not_a_host},
      {"a..b", not_a_host},
      {".a", not_a_host},
      {"http+unix://run.sock/", socket_path},
      {"http+unix://" + std::string(4097, 'a'), socket_path},
      {"http+unix://%2F" + std::string(140, 'a'),
       "Socket path is too long or invalid for an TovelSSH address."},
      {"http+unix://%2Fa%0Ab/", "Invalid character in URL."},
      {"http+unix://%2Fa%zz/", "Invalid URL escape."},
      {"http+unix://%2Fa%2/", "Incomplete URL escape."},
      {"http+pipe://%5C%5C.%5Cpipe%5C/", "Enter a local named pipe path beginning with \\\\.\\pipe\\."},
      {"http+pipe://app/", "Enter a local named pipe path beginning with \\\\.\\pipe\\."},
      {"\\\\.\\pipe\\a b", "Pipe names may contain letters, numbers, dots, hyphens, and underscores."},
      {"\\\\.\\pipe\\", "Enter a local named pipe path beginning with \\\\.\\pipe\\."},
      {"ftp://example.com/", wrong_scheme},
      {"http://user@h/", wrong_scheme},
      {"65536", "Invalid URL port."},
      {"http://h:0/", "Invalid URL port."},
      {"http://417070.pipe.tovelcove.invalid/", "Noncanonical named pipe address."},
      {"a b", "Invalid URL."},
  };
  for (const auto& c : cases) {
    // A named reference to the text, because before C++20 a lambda cannot capture a structured
    // binding.
    const std::string& text = c.first;
    EXPECT_EQ(error_of([&] { tc::resolve_address(text, ""); }), c.second) << text;
  }
  // Here a page is open, but about:blank has no host or path to build on, so the message differs
  // from the one for no page at all.
  EXPECT_EQ(error_of([] { tc::resolve_address("/c", "about:blank"); }), "Invalid relative URL.");
}

// A socket path written as the address's path is rewritten to the form that
// names the socket, which resolves to it.
TEST(SocketAddressForm, PutsTheSocketPathIntoTheAuthority) {
  // The socket path ends after the part ending in .sock or .socket, and the rest is the app's
  // path. With no such part, as in /var/run/cockpit/ws, the whole path is the socket. An escape
  // already present, such as %20, is kept and not escaped twice. The result is empty for a bad
  // escape, for a path with nothing in it, for an address already in the right form and for
  // another scheme.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http+unix:///run/app.sock", "http+unix://%2Frun%2Fapp.sock/"},
      {" HTTP+UNIX:///run/app.sock/ ", "http+unix://%2Frun%2Fapp.sock/"},
      {"http+unix:///run/user/1000/jupyter/app.socket/tree?token=1#top",
       "http+unix://%2Frun%2Fuser%2F1000%2Fjupyter%2Fapp.socket/tree?token=1#top"},
      {"http+unix:///var/run/cockpit/ws", "http+unix://%2Fvar%2Frun%2Fcockpit%2Fws/"},
      {"http+unix:///run/my%20app.sock/x", "http+unix://%2Frun%2Fmy%20app.sock/x"},
      {"http+unix:///run/a%zz.sock", std::nullopt},
      {"http+unix:///", std::nullopt},
      {"http+unix://%2Frun%2Fapp.sock/", std::nullopt},
      {"http://localhost/run/app.sock", std::nullopt},
  };
  for (const auto& [typed, form] : cases) {
    EXPECT_EQ(tc::socket_address_form(typed), form) << typed;
    if (form) {
      // Whatever form is offered must itself be accepted, and must lead to an absolute socket
      // path.
      EXPECT_EQ(tc::resolve_address(*form, "").socket.front(), '/') << *form;
    }
  }
  // /tree belongs to the app, so it must not end up in the socket path.
  EXPECT_EQ(tc::resolve_address(*tc::socket_address_form("http+unix:///run/app.sock/tree"), "").socket,
            "/run/app.sock");
}

// A configured homepage has no open page to build on and gets none of the shorthand allowed for
// typed text: localhost:8080 resolves there but is refused here. The second argument names the
// source of the setting for the error message.
TEST(HomepageAddress, AcceptsOneAbsoluteUrl) {
  EXPECT_EQ(tc::homepage_address("http://localhost:8080/", "/etc/home.conf").url,
            "http://localhost:8080/");
  const tc::Address socket = tc::homepage_address("http+unix://%2Frun%2Fhome.sock/", "f");
  EXPECT_EQ(socket.socket, "/run/home.sock");
  EXPECT_EQ(tc::homepage_address("HTTP+PIPE://%5C%5C.%5Cpipe%5Capp/", "f").socket, app_pipe);

  // Each refusal in the list below gives this one message, whatever the cause, with the file name
  // filled in.
  const std::string message =
      "Invalid homepage in /etc/home.conf. Specify one absolute http, https, http+unix, or "
      "http+pipe URL.";
  // The first long URL has 9 + 8184 = 8193 bytes, one more than is accepted. The s suffixes are
  // needed because a braced list in a range-for must have a single element type, and the
  // concatenated entry is already a std::string.
  for (const std::string& url :
       {""s, "http://h/" + std::string(8184, 'a'), "http://h/a b"s, "http://h/a\tb"s,
        "http://h/\xC2\xA0"s, "http://h/%zz"s, "http://h/%4"s, "localhost:8080"s, "ftp://h/"s,
        "http+unix:///run/home.sock"s, "http://user@h/"s, "http://h/a\\b"s,
        "http+unix://%2Frun%2Fa%01b/"s, "http://h:0/"s, "https://"s, "\xFF"s}) {
    EXPECT_EQ(error_of([&] { tc::homepage_address(url, "/etc/home.conf"); }), message) << url;
  }
  // 8192 bytes is still one URL.
  EXPECT_NO_THROW(tc::homepage_address("http://h/" + std::string(8183, 'a'), "f"));
}

// A registration block built through the endpoints text, as the browser gets it.
tc::EndpointRecords registrations(const std::vector<std::vector<std::string>>& records) {
  std::string text;
  for (const auto& fields : records) {
    // The zero byte is added as a character, which ends each field. Appending the string literal
    // "\0" would add nothing, since it reads as an empty C string. Empty fields still get their
    // terminator and so keep their place in the record.
    for (const std::string& field : fields) text += field + '\0';
  }
  tc::EndpointRecords out;
  // A block that does not decode is reported as a failure of the calling test, but the function
  // still returns, so further failures may follow from it.
  EXPECT_TRUE(tc::decode_endpoints(text, out));
  return out;
}

TEST(DisplayAddress, ShortForm) {
  // An empty address, so the socket and pipe names in these rows have to be found from the URL's
  // host alone.
  const tc::Address none;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:80/", "localhost"},
      {"http://localhost:8080/a?b", "localhost:8080/a?b"},
      {"https://h:443/", "h"},
      {"https://h:80/", "h:80"},
      {"http://h:443/", "h:443"},
      {"http://[::1]:3000/x", "::1:3000/x"},
      {"http://" + unix_host + "/api", "/run/app.sock/api"},
      {"http://" + unix_host + "/", "/run/app.sock"},
      {"http://" + unix_host + ":8080/", "/run/app.sock"},
      {"http://" + app_pipe_host + "/x", app_pipe + "/x"},
      {"http://lroc4xdqnfygkxdbobya.pipe.tovelssh.localhost/", app_pipe},
  };
  for (const auto& [url, text] : cases) {
    EXPECT_EQ(tc::display_address(none, url, false, nullptr), text) << url;
  }
  EXPECT_EQ(error_of([&] { tc::display_address(none, "not a url", false, nullptr); }),
            "Invalid URL.");
  // A host under the pipe suffix that does not yield a pipe name is an error and is not shown as
  // an ordinary host.
  EXPECT_EQ(error_of([&] {
              tc::display_address(none, "http://4.pipe.tovelcove.invalid/", false, nullptr);
            }),
            "Invalid named pipe address.");
}

TEST(DisplayAddress, RegisteredEndpointsShowTheirNames) {
  const tc::Address none;
  // The label is made from the fifth, fourth and sixth fields in that order, joined by slashes. An
  // empty fourth field is left out, which gives "root / IPv6 app". LOCALHOST and the pipe App are
  // in another case than the URLs below, which must still match them.
  const tc::EndpointRecords named = registrations({
      {"tcp", "LOCALHOST", "8080", "Notes", "root", "Notes app"},
      {"tcp", "::1", "3000", "", "root", "IPv6 app"},
      {"unix", "/run/app.sock", "0", "Socket", "alice", "Socket app"},
      {"pipe", "\\\\.\\pipe\\App", "0", "Pipe", "bob", "Pipe app"},
  });
  // The page's path follows the label without its leading slash, and a lone slash adds nothing.
  // The port is part of the match, so 8081 falls back to the plain short form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:8080/api", "root / Notes / Notes app / api"},
      {"http://localhost:8080/", "root / Notes / Notes app"},
      {"http://localhost:8081/", "localhost:8081"},
      {"http://[::1]:3000/a/b?c", "root / IPv6 app / a/b?c"},
      {"http://" + unix_host + "/x", "alice / Socket / Socket app / x"},
      {"http://" + app_pipe_host + "/", "bob / Pipe / Pipe app"},
      {"http://lroc4xdqnfygkxdbobya.pipe.tovelssh.localhost/", "bob / Pipe / Pipe app"},
  };
  for (const auto& [url, text] : cases) {
    EXPECT_EQ(tc::display_address(none, url, false, &named), text) << url;
  }
  // Unix paths compare exactly.
  const tc::EndpointRecords upper = registrations({{"unix", "/Run/app.sock", "0", "", "a", "d"}});
  EXPECT_EQ(tc::display_address(none, "http://" + unix_host + "/", false, &upper), "/run/app.sock");
  // A list without records must act like no list at all.
  const tc::EndpointRecords empty;
  EXPECT_EQ(tc::display_address(none, "http://localhost:8080/", false, &empty), "localhost:8080");

  // The origin form gives the same names without the path, with or without registrations.
  EXPECT_EQ(tc::display_origin(none, "http://localhost:8080/a/b", nullptr), "localhost:8080");
  EXPECT_EQ(tc::display_origin(none, "http://localhost:8080/a/b", &named), "root / Notes / Notes app");
  EXPECT_EQ(tc::display_origin(none, "https://h:443/a", nullptr), "h");
  EXPECT_EQ(tc::display_origin(none, "http://" + unix_host + "/a", nullptr), "/run/app.sock");
}

// With the third argument true, the text is meant to be typed again, so it must resolve to the
// same URL and socket it came from. The short form cannot promise that, since it drops the scheme.
TEST(DisplayAddress, UrlFormReadsBackToTheSamePage) {
  const tc::Address socket = tc::resolve_address("http+unix://%2Frun%2Fapp.sock/api", "");
  const std::string text = tc::display_address(socket, socket.url, true, nullptr);
  EXPECT_EQ(text, "http+unix://%2Frun%2Fapp.sock/api");
  const tc::Address again = tc::resolve_address(text, "");
  EXPECT_EQ(again.url, socket.url);
  EXPECT_EQ(again.socket, socket.socket);

  const tc::Address pipe = tc::resolve_address("\\\\.\\pipe\\app", "");
  // This is another page than the one the address was resolved to. The path in the result must
  // come from the URL passed in, not from the address.
  const std::string pipe_page = "http://" + app_pipe_host + "/x";
  const std::string pipe_text = tc::display_address(pipe, pipe_page, true, nullptr);
  EXPECT_EQ(pipe_text, "http+pipe://%5C%5C.%5Cpipe%5Capp/x");
  EXPECT_EQ(tc::resolve_address(pipe_text, "").url, pipe_page);
  // The pipe is found from the host even when the address does not carry it.
  EXPECT_EQ(tc::display_address(tc::Address{}, pipe_page, true, nullptr), pipe_text);

  const tc::Address tcp;
  // Over TCP the URL comes back exactly as given: the default port stays here, and the capital
  // letters stay in the next check.
  EXPECT_EQ(tc::display_address(tcp, "http://localhost:80/a?b", true, nullptr),
            "http://localhost:80/a?b");
  EXPECT_EQ(tc::display_address(tcp, "HTTPS://H:443/", true, nullptr), "HTTPS://H:443/");
}

}  // namespace
