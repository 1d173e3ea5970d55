// The SSH worker program (tovel-cove-ssh): its start-up packet, the prompt
// exchange with the broker and the main program.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tc/channel.hpp"
#include "tc/secret.hpp"
#include "tc/servers.hpp"

namespace tc {

// One hop of the start-up: its record, its key text and its secret.
struct StartupHop {
  Server server;
  SecretString identity;  // the private key text; empty for a password
  SecretString secret;    // password or key passphrase
  // A password the broker gives when the worker asks, once the hop's host
  // key is trusted: the server's with field 8 "prompt" (asked as Prompt
  // ["password"]), a gateway's when its secret field is empty (asked as
  // Prompt ["jump-secret", hop index]).
  bool password_on_request = false;
};

struct SshStartup {
  StartupHop server;
  SecretString sudo_password;     // given in advance; usually empty
  std::vector<StartupHop> gateways;  // first hop first
};

// The record's key path when the key itself arrives in the start-up.
inline constexpr char brokered_identity[] = "brokered identity";

// Reads the start-up packet. Throws, in this order of checks, "Invalid SSH
// worker startup.", "invalid stoi argument" / "stoi argument out of range"
// (port fields), "Invalid authentication method.", "SSH authentication must
// be provided by the broker." (field 8 "prompt" for a key, or with a
// secret), "Invalid authentication request.", "Invalid gateway
// authentication." and the record rules of Server::validate.
SshStartup parse_ssh_startup(const Packet& packet);

// A decimal port field read the way std::stoi reads it (leading blanks, a
// sign, digits; the rest ignored), with its two failure sentences.
int port_from_field(const std::string& text);

// The answer the broker's advance sudo password gives: offered on the first
// attempt only (attempt 0 or 1 with no previous error), never retried.
std::optional<SecretString> provided_sudo_answer(const SecretString& provided, std::int32_t attempt,
                                                 const std::string& previous_error);

// One question to the broker at a time: sends Prompt and waits for the
// reader thread to hand over the PromptReply (or to stop).
class PromptExchange {
 public:
  explicit PromptExchange(Endpoint& endpoint) : endpoint_(endpoint) {}

  // Sends Prompt [fields] (the fields are wiped) and returns the reply; once
  // the reader stopped: a reply of ["cancel", ""]. A reply left over from an
  // earlier prompt is dropped before sending.
  Packet ask(std::vector<std::string> fields);
  // Reader thread.
  void deliver(Packet reply);
  void stop();

  // A reply accepts when it has exactly the two fields "ok" and a value.
  static bool accepted(const Packet& reply);

 private:
  Endpoint& endpoint_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::optional<Packet> reply_;
};

// Overwrites every field and empties the packet.
void wipe_packet(Packet& packet) noexcept;

// The whole program: returns its exit code (2 refused start, 1 a failed
// start-up, 0 otherwise). Arguments: the channel's two descriptor numbers
// and, optionally, an inherited listening socket for the browser proxy
// (anything else there refuses the start).
int run_ssh_worker(int argc, char** argv);

}  // namespace tc
