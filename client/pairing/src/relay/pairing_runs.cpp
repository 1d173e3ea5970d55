// The pairing runs over the relay: the asking side (access request, accepting
// a share offer) and the granting side (share offer, grant, delete).
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "tc/pairing/runs.hpp"
#include "tc/pairing/seal.hpp"
#include "tc/pairing/store.hpp"
#include "tc/secret.hpp"
#include "tc/text.hpp"
#include "tovelssh/key_validation.h"

namespace tc::pairing {
namespace {

constexpr const char* kExpired = "This request has expired. Create a new request to try again.";
constexpr const char* kCancelled = "Pairing cancelled.";

std::string pairings_path() { return "/v1/pairings"; }
std::string pairing_path(const std::string& id) { return pairings_path() + "/" + id; }
std::string messages_path(const std::string& id) { return pairing_path(id) + "/messages"; }

void post_message(RelayClient& client, const Link& link, const Bytes& plaintext) {
  std::uint32_t status = 0;
  client.request("POST", messages_path(link.id), link.token, seal(plaintext, link.key, link.id), status);
}

// Creates a pairing on the client's relay; the returned link holds this
// device's own token, a fresh key and the relay's expiry.
Link create_pairing(RelayClient& client, std::string& link_token) {
  std::uint32_t status = 0;
  const RelayPairing created = decode_created(client.request("POST", pairings_path(), "", {}, status));
  Link link;
  link.id = created.id;
  link.relay = client.relay_url();
  link.token = created.own_token;
  link.expires = created.expires;
  link_token = created.link_token;
  return link;
}

// The link text for the other device: the same pairing with its token.
std::string link_for_other_device(const Link& own, const std::string& link_token) {
  Link other = own;
  other.token = link_token;
  return format_link(other);
}

// Opens, decodes and checks a grant, stores it, and only then acknowledges
// it, so that the granting device reports success only for servers this
// device holds. Any failure up to the store first posts a Decline with the
// failure's sentence (whatever goes wrong while declining is dropped), then
// goes on to the caller. `also_check` adds the caller's own test of the
// routes; `store` keeps them (nothing is kept without it).
std::vector<SharedRoute> take_grant(RelayClient& client, const Link& link, const Identity& identity,
                                    const std::function<Bytes()>& receive,
                                    const std::function<void(const std::vector<SharedRoute>&)>& also_check,
                                    const std::function<void(const std::vector<SharedRoute>&)>& store) {
  Bytes grant;
  const WipeOnExit wipe_grant(grant);  // it may carry copied private keys
  std::vector<SharedRoute> routes;
  try {
    grant = receive();
    routes = decode_vurur(grant, identity.fingerprint);
    validate_shared_keys(routes, tovelssh_supported_key_kinds(), true);
    if (also_check) also_check(routes);
    if (store) store(routes);
  } catch (const std::exception& error) {
    try {
      post_message(client, link, encode_decline(error.what()));
    } catch (...) {
    }
    throw;
  }
  // The servers are kept by now: a lost acknowledgement leaves the granting
  // device unsure, never this one without what it reported.
  try {
    post_message(client, link, encode_acknowledgement(grant));
  } catch (...) {
    if (!store) throw;
  }
  return routes;
}

}  // namespace

std::string device_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Linux PC";
  const std::string text(name);
  // The other device refuses names with control characters or invalid text.
  if (!is_valid_utf8(text)) return "Linux PC";
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return "Linux PC";
  return text;
}

Bytes wait_for_message(RelayClient& client, const Link& link) {
  for (;;) {
    if (now_milliseconds() >= link.expires) throw std::runtime_error(kExpired);
    std::uint32_t status = 0;
    Bytes reply = client.request("GET", messages_path(link.id), link.token, {}, status);
    if (status != 204) return open(reply, link.key, link.id);
    if (!client.pause(kPollInterval)) throw std::runtime_error(kCancelled);
  }
}

std::unique_ptr<RelayClient> start_access_request(PairingUpdateHandler on_update, std::string relay_url,
                                                  GrantStore store) {
  auto client = std::make_unique<RelayClient>(std::move(relay_url));
  RelayClient* run_client = client.get();
  client->start_worker([run_client, on_update = std::move(on_update), store = std::move(store)] {
    run_access_request(*run_client, on_update, store);
  });
  return client;
}

void run_access_request(RelayClient& client, const PairingUpdateHandler& on_update, const GrantStore& store) {
  try {
    const auto identity = std::make_shared<Identity>(create_identity());
    std::string link_token;
    Link link = create_pairing(client, link_token);
    if (now_milliseconds() >= link.expires) throw std::runtime_error("The pairing request has already expired.");
    link.key = random_bytes(kKeySize);
    PairingUpdate shown;
    const WipeOnExit wipe_link(shown.link);  // the link text carries the key
    shown.link = link_for_other_device(link, link_token);
    shown.fingerprint = identity->fingerprint;

    // The request goes first, so the device that opens the link finds it waiting.
    post_message(client, link, encode_request(*identity, device_name()));
    if (!client.cancelled()) on_update(shown);

    // A failed wait is not declined here: nothing was received to decline.
    Bytes reply = wait_for_message(client, link);
    const WipeOnExit wipe_reply(reply);
    PairingUpdate granted;
    granted.link = shown.link;
    granted.fingerprint = shown.fingerprint;
    granted.identity = identity;
    std::function<void(const std::vector<SharedRoute>&)> keep;
    if (store)
      keep = [&](const std::vector<SharedRoute>& routes) {
        if (client.cancelled()) throw std::runtime_error(kCancelled);
        granted.servers = routes;
        store(granted);
      };
    granted.servers = take_grant(client, link, *identity, [&reply] { return reply; }, {}, keep);

    if (client.cancelled()) return;
    on_update(std::move(granted));
  } catch (const std::exception& error) {
    if (client.cancelled()) return;
    PairingUpdate failed;
    failed.error = error.what();
    try {
      on_update(std::move(failed));
    } catch (...) {
    }
  }
}

ShareStart start_share(RelayClient& client, const SharedRoute& server) {
  const Bytes offer = encode_offer(server);  // refuses a bad server before the relay hears of it
  std::string link_token;
  ShareStart share;
  share.link = create_pairing(client, link_token);
  share.link.key = random_bytes(kKeySize);
  share.link.share = true;
  post_message(client, share.link, offer);
  share.text = link_for_other_device(share.link, link_token);
  share.fingerprint = share_fingerprint(share.link.id, share.link.key);
  return share;
}

Request wait_for_request(RelayClient& client, const Link& link) {
  return decode_request(wait_for_message(client, link));
}

SharedRoute wait_for_offer(RelayClient& client, const Link& link) {
  return decode_offer(wait_for_message(client, link));
}

PairingUpdate accept_offer(RelayClient& client, const Link& link, const SharedRoute& offer,
                           const std::function<void(const std::string& fingerprint)>& asking,
                           const GrantStore& store) {
  if (now_milliseconds() >= link.expires) throw std::runtime_error("This sharing link has expired.");
  const auto identity = std::make_shared<Identity>(create_identity());
  post_message(client, link, encode_request(*identity, device_name()));
  if (asking) asking(identity->fingerprint);
  PairingUpdate granted;
  granted.identity = identity;
  // The grant must be the offered server hop for hop: gateways the user was
  // not shown do not come in with it.
  granted.servers = take_grant(
      client, link, *identity, [&] { return wait_for_message(client, link); },
      [&offer](const std::vector<SharedRoute>& routes) {
        if (routes.size() != 1 || !same_route(routes.front(), offer))
          throw std::runtime_error("The granted server does not match the server you accepted.");
      },
      [&](const std::vector<SharedRoute>& routes) {
        if (!store) return;
        granted.servers = routes;
        store(granted);
      });
  return granted;
}

void send_grant(RelayClient& client, const Link& link, const Request& request,
                const std::vector<SharedRoute>& routes) {
  if (now_milliseconds() >= link.expires)
    throw std::runtime_error("This request expired before the grant was sent. Create a new request.");
  validate_shared_keys(routes, request.key_kinds, false);
  Bytes grant = encode_vurur(routes, request.fingerprint);
  const WipeOnExit wipe_grant(grant);  // it may carry copied private keys
  post_message(client, link, grant);
  check_acknowledgement(wait_for_message(client, link), grant);
  // Done: the pairing is of no further use to either device.
  try {
    std::uint32_t status = 0;
    client.request("DELETE", pairing_path(link.id), link.token, {}, status);
  } catch (...) {
  }
}

void delete_pairing(const Link& link) noexcept {
  try {
    RelayClient client(link.relay);
    std::uint32_t status = 0;
    client.request("DELETE", pairing_path(link.id), link.token, {}, status);
  } catch (...) {
  }
}

}  // namespace tc::pairing
