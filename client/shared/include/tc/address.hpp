// Where a page is loaded from: what the user types into the address box, a
// link or a server's homepage setting, resolved to the http URL the browser
// loads and the socket or pipe behind it; and the texts a page's address
// shows as (the editable URL form and the short display form).
#pragma once

#include <optional>
#include <string>

namespace tc {

class EndpointRecords;

struct Address {
  std::string url;     // absolute http or https URL that tc::parse_url accepts
  std::string socket;  // Unix socket path or canonical pipe path; empty for TCP
};

// Accepts, after trimming: a pipe path (\\.\pipe\name), http+pipe:// and
// http+unix:// URLs with the percent-encoded path as authority, absolute
// URLs, //host..., addresses relative to current_url (/, ? or #), :port/path,
// a bare port, and host[:port][/path] (http for localhost, 127.x and [::1],
// https otherwise). Throws "Enter an address or port.", "Enter an absolute
// remote socket path.", "Open a page before using a relative address.",
// "Invalid relative URL." or the sentences of the functions it calls.
Address resolve_address(std::string text, const std::string& current_url);

// The form to use for an http+unix:// address written with the socket path
// as its path (http+unix:///run/app.sock/tree), which names no socket: the
// path up to its first part ending in ".sock" or ".socket" (else the whole
// path) goes into the authority with each / as %2F, and the rest stays the
// app's path. Nothing for any other text.
std::optional<std::string> socket_address_form(const std::string& text);

// Reads the one homepage URL of a server's configuration (http, https,
// http+unix or http+pipe, absolute, no blanks, no user information). Throws
// "Invalid homepage in " + source + ". Specify one absolute http, https,
// http+unix, or http+pipe URL." for every fault.
Address homepage_address(const std::string& url, const std::string& source);

// The URL form (url_form true: editable, read back by resolve_address to the
// same page) or the short display form of a page's address. The display form
// uses the connection's registrations when given. Throws the sentences of
// tc::parse_url and tc::decode_pipe_host.
std::string display_address(const Address& address, const std::string& page_url, bool url_form,
                            const EndpointRecords* registrations);

// The display form of the page's origin (no path).
std::string display_origin(Address address, const std::string& page_url,
                           const EndpointRecords* registrations);

}  // namespace tc
