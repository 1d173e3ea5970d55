// A server of the sshd fixture saved in this process's settings, its host key
// pinned, whose home page is a small web app: what the whole-program tests
// and the main-road benchmark open from the window's server list.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/test/web_app.hpp"

namespace tc::test {

class SavedHomeServer {
 public:
  SavedHomeServer(const std::string& name, std::string page)
      : app_(std::move(page), "text/html"), sshd_(options(remote_)) {
    // sshd points the account's settings at the folder that names the home page.
    std::filesystem::create_directories(remote_ / "config" / "tovelssh");
    std::ofstream(remote_ / "config" / "tovelssh" / "homepage") << app_.url() << "\n";
    server_.name = name;
    server_.host = sshd_.host();
    server_.port = sshd_.port();
    server_.user = "root";
    server_.key_path = sshd_.client_key().string();
    server_.host_key = sshd_.host_key_fingerprint("ecdsa");
    const auto settings = tc::app_data_directory();
    std::filesystem::create_directories(settings);
    const auto lock = tc::lock_server_settings(settings);
    tc::save_servers(settings / "servers.txt", {server_});
  }

  const SshServer& sshd() const { return sshd_; }
  const WebApp& app() const { return app_; }
  const tc::Server& server() const { return server_; }

 private:
  static SshServerOptions options(const TempDir& remote) {
    SshServerOptions options;
    options.config = {"SetEnv XDG_CONFIG_HOME=" + (remote / "config").string()};
    return options;
  }

  WebApp app_;
  TempDir remote_;
  SshServer sshd_;
  tc::Server server_;
};

}  // namespace tc::test
