// Stands in for tovel-cove-pairing: reads its start-up packet [settings
// folder], appends its process id to "pairing-pids.txt" there and plays the
// steps of "pairing-script.txt" in that folder, one a line: "link" (a
// PairingLink), "result" (a PairingResult) or "fail" (a Failed). Then it
// stays until its channel ends or it is ended.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tc/channel.hpp"
#include "tc/messages.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  tc::Endpoint channel(std::atoi(argv[1]), std::atoi(argv[2]));
  try {
    const tc::Packet startup = tc::read_packet(channel);
    if (startup.kind != tc::kind_of(tc::Message::Startup) || startup.parts.size() != 1) return 1;
    const std::string folder = startup.parts[0];
    std::ofstream(folder + "/pairing-pids.txt", std::ios::app) << ::getpid() << '\n';
    std::ifstream script(folder + "/pairing-script.txt");
    for (std::string step; std::getline(script, step);) {
      if (step == "link")
        tc::write_packet(channel, {tc::kind_of(tc::Message::PairingLink), 0, {"tovelcove://pair/x", "SHA256:me"}});
      else if (step == "result")
        tc::write_packet(channel, {tc::kind_of(tc::Message::PairingResult), 0, {"2", "Lab\nHop"}});
      else if (step == "fail")
        tc::write_packet(channel, {tc::kind_of(tc::Message::Failed), 0, {"The pairing relay is unreachable."}});
    }
    for (;;) tc::read_packet(channel);
  } catch (const std::exception&) {
    return 0;
  }
}
