// Installs the home application on this PC the way the broker does, as the
// account that runs it (tests start it as an ordinary user), then opens the
// home application's pipe under the pipe policy and asks for its home page.
//
//   tc_home_install_probe <host> <port> <ca file> <release key> <base url> [<cancel when>]
//
// Prints "installed" and the page's answer, or "failed: <sentence>" (exit 1).
// With a sixth argument the installation runs on a thread of its own, as the
// broker runs it, and is cancelled as the broker's end cancels it once that
// file exists (the setup script makes it while it runs).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tc/home_release.hpp"
#include "tc/platform/https_get.hpp"
#include "tc/this_pc.hpp"
#include "tc/unique_fd.hpp"

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::cerr << "usage: tc_home_install_probe <host> <port> <ca file> <release key> <base url> [<cancel when>]\n";
    return 2;
  }
  tc::HomeInstallSettings settings = tc::default_home_install_settings();
  settings.host = argv[1];
  settings.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  settings.ca_file = argv[3];
  settings.release_key = argv[4];
  tc::set_home_install_settings(settings);
  if (argc == 7) {
    tc::platform::HttpsCancel cancel;
    std::string failure;
    std::thread install([&] {
      try {
        tc::install_home_app(argv[5], &cancel);
      } catch (const std::exception& error) {
        failure = error.what();
      }
    });
    for (int waited = 0; waited < 120000 && ::access(argv[6], F_OK) != 0; waited += 10) ::usleep(10000);
    cancel.cancel();
    install.join();
    std::cout << (failure.empty() ? std::string("installed") : "failed: " + failure) << std::endl;
    return failure.empty() ? 0 : 1;
  }
  try {
    tc::install_home_app(argv[5]);
    std::cout << "installed" << std::endl;
    const tc::UniqueFd pipe = tc::pass_pipe_to_worker(tc::home_app_pipe_name());
    const std::string request = "GET / HTTP/1.0\r\nHost: home\r\n\r\n";
    if (::send(pipe.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("could not ask the home application");
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    std::cout << answer << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cout << "failed: " << error.what() << std::endl;
    return 1;
  }
}
