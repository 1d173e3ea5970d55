/*
 * Starts a Python relay as a child process and turns method calls into JSON commands for it.
 * Commands go through call() to ScriptServer, which throws when the relay refuses one, so the
 * setters can ignore the answer. The two queries parse the answer into plain structs, a snapshot
 * that later traffic does not change.
 */
#include "tc/test/fake_relay.hpp"

#include "script_server.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tc::test {
namespace {

using nlohmann::json;

std::string text_or_empty(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

}  // namespace

FakeRelay::FakeRelay(FakeRelayOptions options) : options_(options) {
  // The script gets the same folder in which ca_file() looks for the CA.
  std::vector<std::string> argv = {"/usr/bin/python3", TC_FAKE_RELAY_SCRIPT, "--folder", dir_.path().string()};
  if (!options_.tls) argv.emplace_back("--plain");
  server_ = std::make_unique<ScriptServer>(argv, "fake relay");
  port_ = server_->port();
}

FakeRelay::~FakeRelay() = default;

std::string FakeRelay::call(const std::string& json_line) { return server_->call(json_line); }

std::string FakeRelay::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeRelay::add_rule(const RelayRule& rule) { call(rule_json(rule).dump()); }

void FakeRelay::clear_rules() { call(json{{"op", "clear_rules"}}.dump()); }

// The three setters share the "set" command and send one key each, so setting one value does not
// mention the others.
void FakeRelay::set_lifetime_ms(std::uint64_t milliseconds) { call(json{{"op", "set"}, {"ttl_ms", milliseconds}}.dump()); }

void FakeRelay::set_hold_ms(int milliseconds) { call(json{{"op", "set"}, {"hold_ms", milliseconds}}.dump()); }

void FakeRelay::set_expires_ms(std::uint64_t expires) { call(json{{"op", "set"}, {"expires_ms", expires}}.dump()); }

std::vector<RelayRequest> FakeRelay::requests() {
  std::vector<RelayRequest> result;
  const json answer = json::parse(call(json{{"op", "log"}}.dump()));
  // operator[] on const JSON needs the key to exist, so a header that was not sent has to arrive
  // as null rather than be left out.
  for (const auto& entry : answer["requests"]) {
    RelayRequest request;
    request.method = entry["method"].get<std::string>();
    request.path = entry["path"].get<std::string>();
    // Kept apart from the value: a header sent empty gives true with an empty string, a null one
    // gives false.
    request.has_authorization = entry["authorization"].is_string();
    request.authorization = text_or_empty(entry["authorization"]);
    request.accept = text_or_empty(entry["accept"]);
    request.content_type = text_or_empty(entry["content_type"]);
    // Bodies travel as hex because they may hold any bytes, while JSON text has to be valid UTF-8.
    request.body = from_hex(entry["body"].get<std::string>());
    request.status = entry["status"].is_number() ? entry["status"].get<int>() : 0;
    result.push_back(std::move(request));
  }
  return result;
}

std::vector<RelayPairingState> FakeRelay::pairings() {
  std::vector<RelayPairingState> result;
  const json answer = json::parse(call(json{{"op", "pairings"}}.dump()));
  for (const auto& entry : answer["pairings"]) {
    RelayPairingState state;
    state.id = entry["id"].get<std::string>();
    state.own_token = entry["own_token"].get<std::string>();
    state.link_token = entry["link_token"].get<std::string>();
    state.expires = entry["expires"].get<std::uint64_t>();
    state.deleted = entry["deleted"].get<bool>();
    state.waiting_for_own = entry["waiting_own"].get<int>();
    state.waiting_for_link = entry["waiting_link"].get<int>();
    result.push_back(std::move(state));
  }
  return result;
}

void FakeRelay::expire(const std::string& id) { call(json{{"op", "expire"}, {"id", id}}.dump()); }

void FakeRelay::inject(const std::string& id, bool from_creator, const std::string& body) {
  // "own" stands for the creator and "link" for the link holder. The body "hi" is sent as "6869".
  call(json{{"op", "inject"}, {"id", id}, {"from", from_creator ? "own" : "link"}, {"body", to_hex(body)}}.dump());
}

}  // namespace tc::test
