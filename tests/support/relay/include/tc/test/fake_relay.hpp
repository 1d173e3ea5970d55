// A pairing relay on 127.0.0.1 for tests (fake_relay.py beside this folder),
// over HTTPS with a test CA made when it starts, or over plain HTTP. It
// speaks the relay API (create, post, fetch with 204, delete, bearer rules);
// a test reads its request log and scripts replies: a status, a redirect, an
// oversized body, a delay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tc/test/process.hpp"

namespace tc::test {

class ScriptServer;

struct FakeRelayOptions {
  bool tls = true;
};

// One request as the relay received it.
struct RelayRequest {
  std::string method;
  std::string path;
  bool has_authorization = false;
  std::string authorization;  // the header's value
  std::string accept;
  std::string content_type;
  std::string body;
  int status = 0;  // the relay's answer; 0 while it has not answered
};

// A scripted reply to requests of one method (empty: any) and path (exact, or
// a prefix). With status 0 the relay only waits `delay_ms` and then serves
// the request as usual.
struct RelayRule {
  std::string method;
  std::string path;
  bool prefix = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t body_size = 0;  // a body of this many 'x' when `body` is empty
  bool no_length = false;  // no Content-Length: the body ends when the connection closes
  int delay_ms = 0;
  int times = 1;  // -1: every matching request
};

struct RelayPairingState {
  std::string id;
  std::string own_token;
  std::string link_token;
  std::uint64_t expires = 0;  // milliseconds since 1970
  bool deleted = false;
  int waiting_for_own = 0;   // messages the creator has not fetched yet
  int waiting_for_link = 0;  // messages the link holder has not fetched yet
};

class FakeRelay {
 public:
  explicit FakeRelay(FakeRelayOptions options = {});
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;
  ~FakeRelay();

  int port() const noexcept { return port_; }
  // "https://127.0.0.1:<port>" (or http), without a trailing slash.
  std::string base_url() const;
  // The test CA that signed the relay's certificate (HTTPS only).
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  void add_rule(const RelayRule& rule);
  void clear_rules();
  // How long new pairings live, and how long a fetch waits for a message
  // before it answers 204 (0: at once).
  void set_lifetime_ms(std::uint64_t milliseconds);
  void set_hold_ms(int milliseconds);
  // The expiry every new pairing gets (milliseconds since 1970).
  void set_expires_ms(std::uint64_t expires);

  std::vector<RelayRequest> requests();
  std::vector<RelayPairingState> pairings();
  // Ends the pairing's life now: later requests get 410.
  void expire(const std::string& id);
  // Queues a message as if the creator (`from_creator`) or the link holder posted it.
  void inject(const std::string& id, bool from_creator, const std::string& body);

 private:
  std::string call(const std::string& json_line);

  FakeRelayOptions options_;
  TempDir dir_;
  std::unique_ptr<ScriptServer> server_;
  int port_ = 0;
};

}  // namespace tc::test
