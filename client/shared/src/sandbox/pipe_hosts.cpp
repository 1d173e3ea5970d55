/*
 * Converts between a named pipe path and a host name that carries the path's name part as
 * hexadecimal labels. Encoding, decoding and the owner lookup all pass their path through
 * canonical_pipe_path, so spellings that differ only in case give one result. Decoding then
 * encodes its own result again and accepts the host only if the two agree.
 */
#include "tc/pipe_hosts.hpp"

#include <stdexcept>

#include "tc/pipe_names.hpp"
#include "tc/text.hpp"

namespace tc {
namespace {

constexpr std::size_t prefix_length = 9;
// Sixty digits hold 30 whole bytes and stay within the 63 characters DNS allows a label.
constexpr std::size_t label_digits = 60;
constexpr char invalid_address[] = "Invalid named pipe address.";

}  // namespace

std::string canonical_pipe_path(const std::string& path) {
  char canonical[pipe_path_capacity];
  char error[pipe_error_capacity];
  if (!normalize_pipe_path(path.data(), path.size(), canonical, error))
    throw std::runtime_error(error);
  return canonical;
}

std::string pipe_owner_sid(const std::string& path) {
  const std::string canonical = canonical_pipe_path(path);
  char sid[pipe_sid_capacity];
  pipe_name_sid(canonical.c_str(), sid);
  return sid;
}

std::string encode_pipe_host(const std::string& path) {
  constexpr char digits[] = "0123456789abcdef";
  const std::string canonical = canonical_pipe_path(path);
  std::string host, label;
  for (std::size_t i = prefix_length; i < canonical.size(); ++i) {
    const auto byte = static_cast<unsigned char>(canonical[i]);
    label.push_back(digits[byte >> 4]);
    label.push_back(digits[byte & 15]);
    if (label.size() == label_digits) {
      host += label;
      host.push_back('.');
      label.clear();
    }
  }
  if (!label.empty()) {
    host += label;
    host.push_back('.');
  }
  // The last label already ended with a dot, so the suffix's first character is skipped.
  return host + (pipe_host_suffix + 1);
}

std::string decode_pipe_host(const std::string& host) {
  const std::string lowered = ascii_lowercase(host);
  const std::string_view suffix(pipe_host_suffix);
  // A host without the suffix gives an empty string; one with it but with malformed digits throws.
  if (lowered.size() < suffix.size() + 1 || !std::string_view(lowered).ends_with(suffix)) return {};
  std::string digits;
  for (std::size_t i = 0; i < lowered.size() - suffix.size(); ++i) {
    if (lowered[i] != '.') digits.push_back(lowered[i]);
  }
  if (digits.empty() || digits.size() % 2 != 0) throw std::runtime_error(invalid_address);
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::runtime_error(invalid_address);
  };
  std::string path(pipe_prefix);
  for (std::size_t i = 0; i < digits.size(); i += 2)
    path.push_back(static_cast<char>(value(digits[i]) * 16 + value(digits[i + 1])));
  const std::string canonical = canonical_pipe_path(path);
  // Rejects misplaced dots, which the loop above dropped, and digits for capitals: 41 decodes to
  // A, is lowercased to a, and encodes as 61.
  if (encode_pipe_host(canonical) != lowered)
    throw std::runtime_error("Noncanonical named pipe address.");
  return canonical;
}

}  // namespace tc
