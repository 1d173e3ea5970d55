// Child program for the shared-code system tests.
//   echo <read> <write>         sends every packet back until the channel ends;
//                               a packet of kind 99 ends it with exit code 0
//   add-servers <folder> <n>    n times: lock, load, add one server, save
//   load <servers.txt>          loads the file (upgrading it) and prints the count
//   hold-lock <folder>          takes the settings lock, prints "locked", waits for stdin to close
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "tc/channel.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"

namespace {

int echo(const char* read_text, const char* write_text) {
  int read_fd, write_fd;
  if (!tc::parse_endpoint_arguments(read_text, write_text, read_fd, write_fd)) return 2;
  tc::Endpoint endpoint(read_fd, write_fd);
  tc::protect_endpoint(endpoint);
  for (;;) {
    tc::Packet packet;
    try {
      packet = tc::read_packet(endpoint);
    } catch (const std::exception& e) {
      // Report refused frames back so the parent can see the sentence.
      const std::string text = e.what();
      if (text == "The isolated session disconnected.") return 3;
      tc::write_packet(endpoint, tc::Packet{4, 0, {text}});
      continue;
    }
    if (packet.kind == 99) return 0;
    tc::write_packet(endpoint, packet);
  }
}

int add_servers(const char* folder, int count) {
  const std::filesystem::path directory(folder);
  for (int i = 0; i < count; ++i) {
    const auto lock = tc::lock_server_settings(directory);
    auto servers = tc::load_servers(directory / "servers.txt");
    tc::Server server;
    server.name = "server " + std::to_string(::getpid()) + "-" + std::to_string(i);
    server.host = "host.example";
    server.user = "user";
    server.password = true;
    servers.push_back(server);
    tc::save_servers(directory / "servers.txt", servers);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo" && argc == 4) return echo(argv[2], argv[3]);
    if (mode == "add-servers" && argc == 4) return add_servers(argv[2], std::atoi(argv[3]));
    if (mode == "load" && argc == 3) {
      std::cout << tc::load_servers(argv[2]).size() << std::endl;
      return 0;
    }
    if (mode == "hold-lock" && argc == 3) {
      const auto lock = tc::lock_server_settings(argv[2]);
      std::cout << "locked" << std::endl;
      std::string ignored;
      while (std::getline(std::cin, ignored)) {
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 2;
}
