// Host names that carry a Unix socket path or a named-pipe path of a server:
// the path's bytes in lower-case base32 (RFC 4648, no fill), a dot after every
// 50 characters, under ".unix.tovelssh.localhost" or ".pipe.tovelssh.localhost".
// Each path has exactly one host name; only that one decodes (in any case).
#pragma once

#include <cstddef>
#include <string>

namespace tc {

inline constexpr char unix_host_suffix[] = ".unix.tovelssh.localhost";
inline constexpr char pipe_tovelssh_host_suffix[] = ".pipe.tovelssh.localhost";
inline constexpr std::size_t socket_host_capacity = 254;  // 253 characters and the NUL
inline constexpr std::size_t socket_path_capacity = 4097;  // 4096 bytes and the NUL

// The host of an absolute socket path (at most 140 bytes, no control
// characters). Throws "Socket path is too long or invalid for an TovelSSH address.".
std::string encode_unix_host(const std::string& path);

// The same without allocating: writes the host and a NUL into out and its
// length into out_length. On refusal out is empty, out_length 0 and the result false.
bool encode_unix_host_buffer(const char* path, std::size_t path_length,
                             char out[socket_host_capacity], std::size_t* out_length) noexcept;

// Decodes either form: pipe is 0 for a Unix socket and 1 for a named pipe, the
// path goes NUL-terminated into path and its length into path_length. On
// refusal pipe and path_length are 0 and the result false. Allocates nothing.
bool decode_socket_host(const char* host, std::size_t host_length, int* pipe,
                        char path[socket_path_capacity], std::size_t* path_length) noexcept;

}  // namespace tc
