// Stands in for the pairing worker where the real one cannot go: it plays
// the behaviour named in the file "script" of the settings folder (two levels
// above the key folder it is given): hang, no-file, fail, bad-line, silent.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tc/channel.hpp"
#include "tc/messages.hpp"
#include "tc/pairing/identity.hpp"

int main(int argc, char** argv) {
  int read_fd = -1, write_fd = -1;
  if (argc != 3 || !tc::parse_endpoint_arguments(argv[1], argv[2], read_fd, write_fd)) return 2;
  tc::Endpoint channel(read_fd, write_fd);
  const tc::Packet startup = tc::read_packet(channel);
  const std::filesystem::path folder = startup.parts.at(0);
  std::ifstream script_file(folder.parent_path().parent_path() / "script");
  std::string script;
  std::getline(script_file, script);
  const std::string line = "ecdsa-sha2-nistp256 " + std::string(140, 'Q') + " " + std::string(tc::pairing::kIdentityComment);
  if (script == "hang") {
    for (;;) ::pause();
  } else if (script == "no-file") {
    tc::write_packet(channel, tc::Packet{tc::kind_of(tc::Message::Ready), 0, {line}});
  } else if (script == "fail") {
    tc::write_packet(channel, tc::Packet{tc::kind_of(tc::Message::Failed), 0, {"Could not save the new SSH key."}});
  } else if (script == "bad-line") {
    std::ofstream(folder / "id_ecdsa") << "key\n";
    tc::write_packet(channel, tc::Packet{tc::kind_of(tc::Message::Ready), 0, {line + " "}});
  }
  return 0;
}
