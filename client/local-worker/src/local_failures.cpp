#include "tc/local_failures.hpp"

#include <cstring>

namespace tc {

std::string failure_fields(TovelSSHFailureKind kind, const std::string& sentence) {
  // Spaces and bytes outside printable ASCII go as %XX: a sentence that
  // names a path may hold either.
  std::string encoded(3 * sentence.size() + 1, '\0');
  if (!tovelssh_failure_path_encode(sentence.data(), sentence.size(), encoded.data(), encoded.size()))
    encoded.clear();
  encoded.resize(std::strlen(encoded.c_str()));
  std::string fields;
  // The mark the SSH proxy gives its own failed connections: a blocked
  // request is no failed connection.
  if (kind != TOVELSSH_FAILURE_BLOCKED) fields += "TovelSSH-Proxy-Error: connection-failed\r\n";
  fields += std::string(TOVELSSH_FAILURE_FIELD ": ") + tovelssh_failure_field(kind) + "\r\n";
  if (!encoded.empty()) fields += std::string(TOVELSSH_FAILURE_TEXT_FIELD ": ") + encoded + "\r\n";
  return fields;
}

std::string bad_gateway(const std::string& sentence, TovelSSHFailureKind kind) {
  return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n" + failure_fields(kind, sentence) +
         "Content-Length: " + std::to_string(sentence.size()) + "\r\nConnection: close\r\n\r\n" + sentence;
}

std::string bad_gateway(const std::exception& failure) {
  const auto* local = dynamic_cast<const LocalFailure*>(&failure);
  return bad_gateway(failure.what(), local ? local->kind() : TOVELSSH_FAILURE_CONNECTION_FAILED);
}

}  // namespace tc
