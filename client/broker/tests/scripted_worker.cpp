// Stands in for tovel-cove-ssh where the real one cannot go; it acts on the
// start-up packet alone.
// - A server named "prompt:" followed by fields separated by "|" sends that
//   Prompt and reports the broker's reply as Failed ["reply:" + its fields].
// - A server named "count" reports how many start-up fields it received, as
//   Failed ["fields:" + the number].
// - A password gateway whose secret field is empty asks for its password
//   first with Prompt ["jump-secret", its index], and a password server whose
//   password is left to the worker (field 8 "prompt") asks next with Prompt
//   ["password"]; cancelled, it fails as the real one does, else the server's
//   password stands where the passphrase is.
// - Otherwise it is a worker whose key needs the passphrase "open sesame":
//   with it, it is ready (with a proxy that does not exist); with any other
//   one it fails the way the real worker reports a passphrase. Once ready it
//   answers EndpointIcon with "icon of" and the request's fields, leaves
//   OpenHome unanswered, ends on Close, and tells what else it received as
//   SocketGone ["got <kind>/<id>:" + its fields]. One whose server is named
//   "icons" first reports each EndpointIcon's address as the server's icon.
#include <cstdlib>
#include <string>
#include <vector>

#include "tc/channel.hpp"
#include "tc/messages.hpp"

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find('|', start);
    fields.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  tc::Endpoint channel(std::atoi(argv[1]), std::atoi(argv[2]));
  try {
    tc::Packet startup = tc::read_packet(channel);
    if (startup.parts.size() < 11) return 1;
    // A password asked for; false when it was not given (the worker failed).
    const auto ask = [&](std::vector<std::string> fields, const std::string& cancelled, std::string& secret) {
      tc::write_packet(channel, {tc::kind_of(tc::Message::Prompt), 0, std::move(fields)});
      const tc::Packet reply = tc::read_packet(channel);
      if (reply.parts.size() == 2 && reply.parts[0] == tc::reply_ok) {
        secret = reply.parts[1];
        return true;
      }
      tc::write_packet(channel,
                       {tc::kind_of(tc::Message::Failed), 0, {cancelled, std::string(tc::failure_connection)}});
      return false;
    };
    for (std::size_t base = 11, k = 0; base + 9 <= startup.parts.size(); base += 9, ++k) {
      if (startup.parts[base + 5] == tc::auth_method_password && startup.parts[base + 8].empty() &&
          !ask({std::string(tc::prompt_jump_secret), std::to_string(k)}, "Gateway authentication cancelled.",
               startup.parts[base + 8]))
        return 0;
    }
    if (startup.parts[8] == tc::auth_request_prompt &&
        !ask({std::string(tc::prompt_password)}, "SSH authentication cancelled.", startup.parts[9]))
      return 0;
    const std::string& name = startup.parts[1];
    if (name.rfind("prompt:", 0) == 0) {
      tc::write_packet(channel, {tc::kind_of(tc::Message::Prompt), 0, split(name.substr(7))});
      const tc::Packet reply = tc::read_packet(channel);
      std::string text = "reply:";
      for (std::size_t i = 0; i < reply.parts.size(); ++i) text += (i ? "|" : "") + reply.parts[i];
      tc::write_packet(channel, {tc::kind_of(tc::Message::Failed), 0, {text}});
      return 0;
    }
    if (name == "count") {
      tc::write_packet(channel,
                       {tc::kind_of(tc::Message::Failed), 0, {"fields:" + std::to_string(startup.parts.size())}});
      return 0;
    }
    if (startup.parts[9] != "open sesame") {
      tc::write_packet(channel, {tc::kind_of(tc::Message::Failed), 0,
                                 {"The key's passphrase is wrong.", std::string(tc::failure_passphrase)}});
      return 0;
    }
    tc::write_packet(channel, {tc::kind_of(tc::Message::Ready), 0,
                               {"9", "user", "password", "Basic realm=\"Tovel Cove\"", startup.parts[6], ""}});
    const auto joined = [](const tc::Packet& packet) {
      std::string text;
      for (std::size_t i = 0; i < packet.parts.size(); ++i) text += (i ? "|" : "") + packet.parts[i];
      return text;
    };
    for (;;) {
      const tc::Packet request = tc::read_packet(channel);
      if (request.kind == tc::kind_of(tc::Message::Close)) return 0;
      if (request.kind == tc::kind_of(tc::Message::OpenHome)) continue;
      if (request.kind == tc::kind_of(tc::Message::EndpointIcon) && request.id != 0) {
        if (name == "icons" && request.parts.size() == 3)
          tc::write_packet(channel, {tc::kind_of(tc::Message::ServerIcon), 0, {request.parts[1]}});
        tc::write_packet(channel, {request.kind, request.id, {"icon of " + joined(request)}});
        continue;
      }
      tc::Packet told = request;
      // An icon's bytes are no text: its size stands for them.
      if (told.kind == tc::kind_of(tc::Message::StoreEndpointIcon) && told.parts.size() == 4)
        told.parts[3] = std::to_string(told.parts[3].size()) + " bytes";
      tc::write_packet(channel, {tc::kind_of(tc::Message::SocketGone), 0,
                                 {"got " + std::to_string(request.kind) + "/" + std::to_string(request.id) + ":" +
                                  joined(told)}});
    }
  } catch (const std::exception&) {
    return 0;
  }
}
