// A file server on 127.0.0.1 for tests of feeds and downloads
// (fake_file_server.py beside this folder), over HTTPS with a test CA made
// when it starts, or over plain HTTP. It serves the files a test puts into
// its folder; a test scripts replies (a status, a redirect, an oversized
// body with or without a length, a delay, a stall in the middle of a body)
// and reads its request log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tc/test/fake_relay.hpp"
#include "tc/test/process.hpp"

namespace tc::test {

class ScriptServer;

struct FakeFileServerOptions {
  bool tls = true;
};

struct FileRequest {
  std::string method;
  std::string path;  // with its query
  std::string user_agent;
  int status = 0;  // the server's answer; 0 while it has not answered
};

// A scripted reply (the relay's rule: with status 0 the file is served as
// usual, after `delay_ms`), which may also stall in the middle of its body.
struct FileRule : RelayRule {
  // Sends this many bytes of the body, then waits `stall_ms` before the rest (-1: no stall).
  long stall_after = -1;
  int stall_ms = 0;
};

class FakeFileServer {
 public:
  explicit FakeFileServer(FakeFileServerOptions options = {});
  FakeFileServer(const FakeFileServer&) = delete;
  FakeFileServer& operator=(const FakeFileServer&) = delete;
  ~FakeFileServer();

  int port() const noexcept { return port_; }
  // "https://127.0.0.1:<port>" (or http), without a trailing slash.
  std::string base_url() const;
  // The same server under the name "localhost": another host to a client.
  std::string localhost_url() const;
  // The test CA that signed the server's certificate (HTTPS only).
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // The folder whose files are served: "/a/b" is root() / "a/b".
  const std::filesystem::path& root() const { return root_.path(); }
  // Writes a file to serve (folders made as needed); `path` starts with "/".
  void put(const std::string& path, const std::string& content);

  void add_rule(const FileRule& rule);
  void clear_rules();
  std::vector<FileRequest> requests();

 private:
  FakeFileServerOptions options_;
  TempDir dir_;
  TempDir root_;
  std::unique_ptr<ScriptServer> server_;
  int port_ = 0;
};

}  // namespace tc::test
