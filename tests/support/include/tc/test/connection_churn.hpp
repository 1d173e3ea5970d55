// Another account on the same computer that opens connections to a port as
// fast as it can: each of its processes connects again and again, holds
// the newest of its connections open and lets the oldest go, so that a
// proxy's waiting slots stay full of fresh connections that never send a
// byte. Needs root (the processes take the account's ids).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tc::test {

class ConnectionChurn {
 public:
  // Starts `processes` processes as `account` against 127.0.0.1:`port`.
  // Throws when the account does not exist or a process cannot start.
  ConnectionChurn(int port, int processes, const std::string& account = "nobody");
  ~ConnectionChurn();  // stops and reaps them
  ConnectionChurn(const ConnectionChurn&) = delete;
  ConnectionChurn& operator=(const ConnectionChurn&) = delete;

  // The connections made so far, by every process.
  std::uint64_t connections() const;

 private:
  std::vector<pid_t> children_;
  void* counter_ = nullptr;  // shared with the processes
};

}  // namespace tc::test
