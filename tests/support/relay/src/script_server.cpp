/*
 * Runs a test server script as a child process and exchanges lines with it over pipes. The
 * constructor returns once the script has reported its port, so a caller can connect at once.
 * After that each call() writes one command and waits for its one answer. The helpers below build
 * the rule command and carry raw bytes through JSON as hex.
 */
#include "script_server.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "tc/test/fake_relay.hpp"


namespace tc::test {

ScriptServer::ScriptServer(const std::vector<std::string>& argv, std::string what) : what_(std::move(what)) {
  ChildOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  child_ = std::make_unique<Child>(argv, options);
  std::string line;
  // Making the test CA and certificate takes a moment on a loaded machine.
  if (!child_->read_line(line, std::chrono::seconds(60) * patience_scale) || line.rfind("listening ", 0) != 0)
    throw std::runtime_error("the " + what_ + " did not start: " + line);
  // Skips the ten characters of "listening ", so "listening 8080" gives 8080.
  port_ = std::stoi(line.substr(10));
}

ScriptServer::~ScriptServer() {
  child_->close_stdin();  // the server exits when its input ends
  if (!child_->wait(std::chrono::seconds(10))) child_->kill();
}

std::string ScriptServer::call(const std::string& json_line) {
  // Held from the write to the answer, so that threads sharing the server cannot get each other's
  // answers.
  std::lock_guard guard(lock_);
  const std::string line = json_line + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    // A pipe may take just part of the line, so the loop goes on from `done`.
    const ssize_t n = ::write(child_->stdin_fd(), line.data() + done, line.size() - done);
    if (n <= 0) throw std::runtime_error("the " + what_ + "'s input closed");
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  if (!child_->read_line(answer, std::chrono::seconds(30) * patience_scale))
    throw std::runtime_error("the " + what_ + " did not answer " + json_line);
  // An answer without "ok" counts as a refusal.
  if (!nlohmann::json::parse(answer).value("ok", false))
    throw std::runtime_error("the " + what_ + " refused " + json_line + ": " + answer);
  return answer;
}

nlohmann::json rule_json(const RelayRule& rule) {
  nlohmann::json headers = nlohmann::json::object();
  // Headers become an object, so of two with the same name the later value stays.
  for (const auto& [name, value] : rule.headers) headers[name] = value;
  return {{"op", "rule"},
          {"method", rule.method},
          {"path", rule.path},
          {"prefix", rule.prefix},
          {"status", rule.status},
          {"headers", headers},
          {"body", to_hex(rule.body)},
          {"body_size", rule.body_size},
          {"no_length", rule.no_length},
          {"delay_ms", rule.delay_ms},
          {"times", rule.times}};
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not give a negative index. The byte 0x4a becomes "4a".
  for (const unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // Takes whole pairs: an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace tc::test
