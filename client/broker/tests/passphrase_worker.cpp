// Stands in for tovel-cove-ssh where the real one cannot go: it acts on the
// start-up packet alone, as a worker whose key needs a passphrase. The
// passphrase "open sesame" makes it ready (with a proxy that does not
// exist); any other one fails the way the real worker reports a passphrase.
#include <cstdlib>
#include <string>

#include "tc/channel.hpp"
#include "tc/messages.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  tc::Endpoint channel(std::atoi(argv[1]), std::atoi(argv[2]));
  try {
    const tc::Packet startup = tc::read_packet(channel);
    if (startup.parts.size() < 11) return 1;
    if (startup.parts[9] != "open sesame") {
      tc::write_packet(channel, {tc::kind_of(tc::Message::Failed), 0,
                                 {"The key's passphrase is wrong.", std::string(tc::failure_passphrase)}});
      return 0;
    }
    tc::write_packet(channel, {tc::kind_of(tc::Message::Ready), 0,
                               {"9", "user", "password", "Basic realm=\"Tovel Cove\"", startup.parts[6], ""}});
    for (;;) tc::read_packet(channel);
  } catch (const std::exception&) {
    return 0;
  }
}
