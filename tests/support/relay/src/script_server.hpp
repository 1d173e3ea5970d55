// A Python test server driven over its standard input and output: one JSON
// command a line in, one JSON answer a line out, "listening <port>" first.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tc/test/process.hpp"

namespace tc::test {

class ScriptServer {
 public:
  // Starts the script and waits for its port; `what` names it in errors.
  ScriptServer(const std::vector<std::string>& argv, std::string what);
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;
  ~ScriptServer();

  int port() const noexcept { return port_; }
  // Sends one command and returns its answer; throws when the server refuses it.
  std::string call(const std::string& json_line);

 private:
  std::string what_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::mutex lock_;
};

struct RelayRule;

// A scripted reply as the servers' "rule" command takes it.
nlohmann::json rule_json(const RelayRule& rule);

std::string to_hex(const std::string& bytes);
std::string from_hex(const std::string& hex);

}  // namespace tc::test
