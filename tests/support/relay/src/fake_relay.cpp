#include "tc/test/fake_relay.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tc::test {
namespace {

using nlohmann::json;

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string text_or_empty(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

}  // namespace

FakeRelay::FakeRelay(FakeRelayOptions options) : options_(options) {
  std::vector<std::string> argv = {"/usr/bin/python3", TC_FAKE_RELAY_SCRIPT, "--folder", dir_.path().string()};
  if (!options_.tls) argv.emplace_back("--plain");
  ChildOptions child_options;
  child_options.pipe_stdin = true;
  child_options.pipe_stdout = true;
  child_ = std::make_unique<Child>(argv, child_options);
  std::string line;
  // Making the test CA and certificate takes a moment on a loaded machine.
  if (!child_->read_line(line, std::chrono::seconds(60) * patience_scale) || line.rfind("listening ", 0) != 0)
    throw std::runtime_error("the fake relay did not start: " + line);
  port_ = std::stoi(line.substr(10));
}

FakeRelay::~FakeRelay() {
  if (!child_) return;
  child_->close_stdin();  // the relay exits when its input ends
  if (!child_->wait(std::chrono::seconds(10))) child_->kill();
}

std::string FakeRelay::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeRelay::call(const std::string& json_line) {
  std::lock_guard guard(lock_);
  const std::string line = json_line + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(child_->stdin_fd(), line.data() + done, line.size() - done);
    if (n <= 0) throw std::runtime_error("the fake relay's input closed");
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  if (!child_->read_line(answer, std::chrono::seconds(30) * patience_scale))
    throw std::runtime_error("the fake relay did not answer " + json_line);
  if (!json::parse(answer).value("ok", false)) throw std::runtime_error("the fake relay refused " + json_line + ": " + answer);
  return answer;
}

void FakeRelay::add_rule(const RelayRule& rule) {
  json headers = json::object();
  for (const auto& [name, value] : rule.headers) headers[name] = value;
  call(json{{"op", "rule"},
            {"method", rule.method},
            {"path", rule.path},
            {"prefix", rule.prefix},
            {"status", rule.status},
            {"headers", headers},
            {"body", to_hex(rule.body)},
            {"body_size", rule.body_size},
            {"no_length", rule.no_length},
            {"delay_ms", rule.delay_ms},
            {"times", rule.times}}
           .dump());
}

void FakeRelay::clear_rules() { call(json{{"op", "clear_rules"}}.dump()); }

void FakeRelay::set_lifetime_ms(std::uint64_t milliseconds) { call(json{{"op", "set"}, {"ttl_ms", milliseconds}}.dump()); }

void FakeRelay::set_hold_ms(int milliseconds) { call(json{{"op", "set"}, {"hold_ms", milliseconds}}.dump()); }

void FakeRelay::set_expires_ms(std::uint64_t expires) { call(json{{"op", "set"}, {"expires_ms", expires}}.dump()); }

std::vector<RelayRequest> FakeRelay::requests() {
  std::vector<RelayRequest> result;
  const json answer = json::parse(call(json{{"op", "log"}}.dump()));
  for (const auto& entry : answer["requests"]) {
    RelayRequest request;
    request.method = entry["method"].get<std::string>();
    request.path = entry["path"].get<std::string>();
    request.has_authorization = entry["authorization"].is_string();
    request.authorization = text_or_empty(entry["authorization"]);
    request.accept = text_or_empty(entry["accept"]);
    request.content_type = text_or_empty(entry["content_type"]);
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
  call(json{{"op", "inject"}, {"id", id}, {"from", from_creator ? "own" : "link"}, {"body", to_hex(body)}}.dump());
}

}  // namespace tc::test
