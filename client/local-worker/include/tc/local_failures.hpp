// What the local proxy answers itself when a request cannot reach its app:
// a plain-text 502 with the failure's sentence, or a 403 "Request Blocked"
// page. Both carry the fields by which the window knows an answer for the
// proxy's own (the relay drops them from every answer of an app): the kind
// of failure and the sentence, which the window shows on its own failure
// page and status line.
#pragma once

#include <stdexcept>
#include <string>

#include "tovelssh/failure_texts.h"

namespace tc {

// A failure with the kind the window names it by: nothing answers at the
// port or pipe, a pipe off the allowlist; any other failure is a connection
// that could not be made (TOVELSSH_FAILURE_CONNECTION_FAILED).
class LocalFailure : public std::runtime_error {
 public:
  LocalFailure(const std::string& sentence, TovelSSHFailureKind kind) : std::runtime_error(sentence), kind_(kind) {}
  TovelSSHFailureKind kind() const noexcept { return kind_; }

 private:
  TovelSSHFailureKind kind_;
};

// The 502 answer that carries a failure sentence.
std::string bad_gateway(const std::string& sentence, TovelSSHFailureKind kind = TOVELSSH_FAILURE_CONNECTION_FAILED);
// The same for a failure caught: its kind where it is a LocalFailure.
std::string bad_gateway(const std::exception& failure);

// The header lines ("Name: value\r\n") that mark an answer as the proxy's
// own failure of this kind, with its sentence.
std::string failure_fields(TovelSSHFailureKind kind, const std::string& sentence);

}  // namespace tc
