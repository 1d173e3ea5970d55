#include "tc/endpoint_hosts.hpp"

#include <stdexcept>

#include "tovelssh/socket_hosts.h"

// The encoding itself lives in tovelssh/common, so the names built here are
// the ones the engine's proxy reads back, byte for byte.
static_assert(tc::socket_host_capacity == TOVELSSH_SOCKET_HOST_SIZE);
static_assert(tc::socket_path_capacity == TOVELSSH_SOCKET_PATH_SIZE);

namespace tc {

bool encode_unix_host_buffer(const char* path, std::size_t path_length,
                             char out[socket_host_capacity], std::size_t* out_length) noexcept {
  return tovelssh_unix_socket_host_name(path, path_length, out, out_length);
}

std::string encode_unix_host(const std::string& path) {
  char host[socket_host_capacity];
  std::size_t length = 0;
  if (!encode_unix_host_buffer(path.data(), path.size(), host, &length))
    throw std::runtime_error("Socket path is too long or invalid for an TovelSSH address.");
  return std::string(host, length);
}

bool decode_socket_host(const char* host, std::size_t host_length, int* pipe,
                        char path[socket_path_capacity], std::size_t* path_length) noexcept {
  return tovelsshpriv_socket_host_decode(host, host_length, pipe, path, path_length);
}

}  // namespace tc
