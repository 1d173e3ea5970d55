// The pages the HTTP proxy answers with when the server's helper refuses a
// socket: what was refused and what the server's owner can do about it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The reason phrase of the 502 answer to a denial (TOVELSSH_DENIED_*, proxy.h),
// or null for a denial that has no page of its own.
const char* tovelsshpriv_socket_refusal_reason(uint8_t denial);

// The page of that answer for the socket at path.
std::string tovelsshpriv_socket_refusal_page(uint8_t denial, std::string_view path);
