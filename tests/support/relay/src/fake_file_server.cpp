/*
 * Starts a Python file server as a child process and scripts it through ScriptServer, one JSON
 * command at a time. Rules and the request log go through that channel, while served files are
 * written straight into the root folder, which the child was given at its start.
 */
#include "tc/test/fake_file_server.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

#include "script_server.hpp"

namespace tc::test {

using nlohmann::json;

FakeFileServer::FakeFileServer(FakeFileServerOptions options) : options_(options) {
  std::vector<std::string> argv = {"/usr/bin/python3", TC_FAKE_FILE_SERVER_SCRIPT, "--folder", dir_.path().string(),
                                   "--root", root_.path().string()};
  if (!options_.tls) argv.emplace_back("--plain");
  server_ = std::make_unique<ScriptServer>(argv, "fake file server");
  port_ = server_->port();
}

FakeFileServer::~FakeFileServer() = default;

std::string FakeFileServer::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeFileServer::localhost_url() const {
  return std::string(options_.tls ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

void FakeFileServer::put(const std::string& path, const std::string& content) {
  // Refuses ".." anywhere in the path, so a name such as "/a..b" is turned down too.
  if (path.empty() || path.front() != '/' || path.find("..") != std::string::npos)
    throw std::invalid_argument("a served path starts with / and stays in the folder: " + path);
  // The leading slash has to go: joining an absolute path would replace the root instead of
  // extending it.
  const std::filesystem::path file = root_.path() / path.substr(1);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushing before the check brings out errors still held in the buffer, and the file is complete
  // when the call returns.
  if (!out.flush()) throw std::runtime_error("could not write " + file.string());
}

void FakeFileServer::add_rule(const FileRule& rule) {
  // rule_json sees just the RelayRule part, so the stall fields are added here.
  json command = rule_json(rule);
  command["stall_after"] = rule.stall_after;
  command["stall_ms"] = rule.stall_ms;
  server_->call(command.dump());
}

void FakeFileServer::clear_rules() { server_->call(json{{"op", "clear_rules"}}.dump()); }

std::vector<FileRequest> FakeFileServer::requests() {
  std::vector<FileRequest> result;
  const json answer = json::parse(server_->call(json{{"op", "log"}}.dump()));
  for (const auto& entry : answer["requests"]) {
    FileRequest request;
    request.method = entry["method"].get<std::string>();
    request.path = entry["path"].get<std::string>();
    // A null agent becomes an empty string, and a null status becomes 0.
    request.user_agent = entry["user_agent"].is_string() ? entry["user_agent"].get<std::string>() : "";
    request.status = entry["status"].is_number() ? entry["status"].get<int>() : 0;
    result.push_back(std::move(request));
  }
  return result;
}

}  // namespace tc::test
