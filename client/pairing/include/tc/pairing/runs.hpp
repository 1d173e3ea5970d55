#pragma once
// The pairing runs over the relay, as each device sees them.
//
// A device that asks for access (the access-request run, or the accept step
// of a share link) creates a fresh identity, posts a sealed Request and waits
// for the grant; it acknowledges a grant only after checking and keeping it,
// and declines it otherwise. The granting device sends a sealed grant naming the request's
// key, waits for the acknowledgement of exactly that grant, and deletes the
// pairing. A device waits for the other's next message by polling: a 204
// means "nothing yet", asked again after kPollInterval until the pairing
// expires.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tc/pairing/identity.hpp"
#include "tc/pairing/links.hpp"
#include "tc/pairing/messages.hpp"
#include "tc/pairing/relay.hpp"

namespace tc {

// Progress of an access request. A run reports at most twice, in one of three
// shapes: link (link and fingerprint: show them), granted (link, fingerprint,
// identity and at least one route: store them with store_vurur), failed
// (error only).
struct PairingUpdate {
  std::string link;
  std::string fingerprint;
  std::string error;
  std::shared_ptr<pairing::Identity> identity;
  std::vector<pairing::SharedRoute> servers;
};

}  // namespace tc

namespace tc::pairing {

using PairingUpdateHandler = std::function<void(PairingUpdate)>;
// Keeps a checked grant (the granted shape) before it is acknowledged; its
// sentence, when it throws, goes to the granting device in a Decline and
// ends the run.
using GrantStore = std::function<void(const PairingUpdate&)>;

// The name this computer gives itself in its requests ("Linux PC" when the
// host name cannot be read).
std::string device_name();

// Waits for the other device's next message on the link's pairing (with the
// link's token) and opens it with the link's key. Throws "This request has
// expired. Create a new request to try again." once link.expires has passed,
// "Pairing cancelled." when the client is cancelled, and the relay client's
// and opening's sentences.
Bytes wait_for_message(RelayClient& client, const Link& link);

// Starts the access-request run on the new client's worker thread: create a
// pairing, post the request, report the link, wait for the grant, check it,
// keep it with `store`, acknowledge it, report it. on_update and store run on
// the worker thread and must not destroy the client. Destroying the client
// cancels the run (no update follows) and waits for its thread. Throws the
// relay URL's sentences.
std::unique_ptr<RelayClient> start_access_request(PairingUpdateHandler on_update, std::string relay_url,
                                                  GrantStore store = {});
// The run itself; reports only through on_update and never throws.
void run_access_request(RelayClient& client, const PairingUpdateHandler& on_update, const GrantStore& store = {});

// --- The grant window's exchanges -------------------------------------------

// A share the sharing device has started: `link` holds its own token (the one
// it polls and posts with); `text` is the share link for the other device
// (with the other token); `fingerprint` is the share fingerprint both show.
struct ShareStart {
  Link link;
  std::string text;
  std::string fingerprint;
};

// Creates a pairing on the client's relay and posts the sealed offer of the
// server (its name, host, user and port). Wait for the request with
// wait_for_request(client, result.link).
ShareStart start_share(RelayClient& client, const SharedRoute& server);

// A parsed pair link's request, or a share link's offer, once it arrives.
Request wait_for_request(RelayClient& client, const Link& link);
SharedRoute wait_for_offer(RelayClient& client, const Link& link);

// The device that opened a share link accepts its offer: a new identity asks
// for access (`asking` hears its fingerprint once the request is posted), and
// the grant is checked (keys this device can import, exactly one route that
// is the offered server with the offered gateways, hop for hop) and kept with
// `store` before it is acknowledged; any failure, the wait and the store
// included, is declined with its sentence first. Returns the granted shape
// (identity and routes, empty link and fingerprint).
// "This sharing link has expired.",
// "The granted server does not match the server you accepted.".
PairingUpdate accept_offer(RelayClient& client, const Link& link, const SharedRoute& offer,
                           const std::function<void(const std::string& fingerprint)>& asking = {},
                           const GrantStore& store = {});

// The granting device sends the grant of these routes to the request's key,
// waits for its acknowledgement and deletes the pairing (a failed delete is
// ignored). Returning means the pairing completed.
// "This request expired before the grant was sent. Create a new request.",
// the key check's sentences (against the request's key kinds), and
// check_acknowledgement's sentences.
void send_grant(RelayClient& client, const Link& link, const Request& request,
                const std::vector<SharedRoute>& routes);

// Deletes the pairing with the link's token on a client of its own (a window
// closing over a share that never completed). Every error is ignored.
void delete_pairing(const Link& link) noexcept;

}  // namespace tc::pairing
