// libFuzzer target for everything the pairing code reads from the other
// device, the relay or a link: the messages, route records, link texts, key
// lines, base64 and envelopes. The first byte picks the reader. Whatever a
// reader accepts must be written again by its writer and read back the same.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "tc/pairing/identity.hpp"
#include "tc/pairing/links.hpp"
#include "tc/pairing/messages.hpp"
#include "tc/pairing/seal.hpp"

namespace {

using tc::pairing::Bytes;
using tc::pairing::SharedRoute;

// Has the full 50 characters of a valid fingerprint, 7 for the prefix and 43 for the digest, so
// the grant reader is not stopped by the form of its own argument.
const std::string kFingerprint = "SHA256:" + std::string(43, 'f');
// Exactly 24 characters, including both URL-only ones, so it is a valid pairing id.
const std::string kId = "AbCdEfGhIjKlMnOpQrStUv-_";

// Aborts instead of throwing, so a failed check inside an action is not caught by attempt as a
// refusal. Unlike assert, it also stays active when NDEBUG is defined.
void check(bool condition) {
  if (!condition) std::abort();
}

bool same(const SharedRoute& a, const SharedRoute& b) {
  // The gateway counts are compared here so that the loop below can index both lists with one
  // counter.
  if (a.name != b.name || a.host != b.host || a.user != b.user || a.host_key != b.host_key || a.port != b.port ||
      a.private_key.str() != b.private_key.str() || a.gateways.size() != b.gateways.size())
    return false;
  for (std::size_t i = 0; i < a.gateways.size(); ++i)
    if (!same(a.gateways[i], b.gateways[i])) return false;
  return true;
}

bool same(const std::vector<SharedRoute>& a, const std::vector<SharedRoute>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

// Runs a reader; a refusal is an exception with a sentence, anything else
// (a crash, a sanitizer report) is a finding.
template <typename Action>
void attempt(Action&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    check(e.what()[0] != '\0');
  }
}

void read_message(unsigned selector, const Bytes& bytes) {
  // The remainder picks the reader: 0 to 7 belong here and 8 to 11 to read_text. Byte 20, for
  // example, leaves 8 and goes to the link reader.
  switch (selector % 12) {
    case 0:
      attempt([&] {
        const tc::pairing::RelayPairing pairing = tc::pairing::decode_created(bytes);
        const tc::pairing::RelayPairing again = tc::pairing::decode_created(tc::pairing::encode_created(pairing));
        check(again.id == pairing.id && again.own_token == pairing.own_token &&
              again.link_token == pairing.link_token && again.expires == pairing.expires);
      });
      break;
    case 1:
      attempt([&] {
        const tc::pairing::Request request = tc::pairing::decode_request(bytes);
        check(tc::pairing::is_fingerprint(request.fingerprint));
        // Encoding a request takes a whole Identity, which a decoded request does not hold, so the
        // fingerprint is recomputed from the key instead of making a round trip.
        check(tc::pairing::public_key_fingerprint(request.public_key) == request.fingerprint);
      });
      break;
    case 2:
      attempt([&] {
        // Reading and writing use the same fingerprint, since a grant for another key is refused.
        const std::vector<SharedRoute> routes = tc::pairing::decode_vurur(bytes, kFingerprint);
        check(same(tc::pairing::decode_vurur(tc::pairing::encode_vurur(routes, kFingerprint), kFingerprint), routes));
      });
      break;
    case 3:
      attempt([&] {
        const SharedRoute offer = tc::pairing::decode_offer(bytes);
        check(same(tc::pairing::decode_offer(tc::pairing::encode_offer(offer)), offer));
      });
      break;
    case 4:
    case 5:
      attempt([&] {
        // Selector 4 reads a whole route and 5 a gateway record, which may not have gateways of
        // its own. The flag must be the same for all three calls.
        const bool nested = selector % 12 == 5;
        const SharedRoute route = tc::pairing::decode_route(bytes, nested);
        check(same(tc::pairing::decode_route(tc::pairing::encode_route(route, nested), nested), route));
      });
      break;
    case 6:
      // The input plays the reply and three fixed bytes play the grant. Only an acknowledgement
      // carrying their SHA-256 is accepted.
      attempt([&] { tc::pairing::check_acknowledgement(bytes, Bytes{1, 2, 3}); });
      break;
    case 7:
      attempt([&] {
        // A fixed key of 32 bytes keeps runs repeatable. The opened text is dropped, so this case
        // looks only at how the reader behaves.
        const Bytes key(32, 7);
        tc::pairing::open(bytes, key, kId);
      });
      break;
    default:
      break;
  }
}

void read_text(unsigned selector, std::string_view text) {
  switch (selector % 12) {
    case 8:
      attempt([&] {
        // With the current time given as 0, no link counts as expired, and a saved input behaves
        // the same whenever it is run.
        const tc::pairing::Link link = tc::pairing::parse_link(text, 0);
        const tc::pairing::Link again = tc::pairing::parse_link(tc::pairing::format_link(link), 0);
        check(again.id == link.id && again.relay == link.relay && again.token == link.token &&
              again.expires == link.expires && again.key == link.key && again.share == link.share);
      });
      break;
    case 9:
      attempt([&] {
        const std::string decoded = tc::pairing::percent_decode(text);
        // An escape turns three characters into one and everything else stays as it is: "%41%42"
        // shrinks from 6 to 2.
        check(decoded.size() <= text.size());
      });
      break;
    case 10:
      attempt([&] {
        // The quotient supplies the choice of alphabet: selector 10 gives 0 and the standard form,
        // 22 gives 1 and the URL form.
        const bool url = (selector / 12) % 2 == 1;
        const Bytes bytes = tc::pairing::base64_decode(text, url);
        // Decoding takes only the canonical text, so encoding the result must give back exactly
        // the input.
        check(tc::pairing::base64_encode(bytes, url) == text);
      });
      break;
    case 11:
      attempt([&] { check(tc::pairing::is_fingerprint(tc::pairing::public_key_fingerprint(text))); });
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte to read.
  if (size < 1) return 0;
  const unsigned selector = data[0];
  const Bytes bytes(data + 1, data + size);
  // Both readers get every input, but their cases do not overlap, so at most one of them acts. A
  // lone selector byte gives them empty data.
  read_message(selector, bytes);
  read_text(selector, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
