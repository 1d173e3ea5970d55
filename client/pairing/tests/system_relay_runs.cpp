// Two devices pairing over the fake HTTPS relay with the real runs: the
// access request against a grant, declines, expiry and cancellation, and the
// share link's offer, acceptance and grant.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "tc/pairing/runs.hpp"
#include "tc/pairing/seal.hpp"
#include "tc/pairing/store.hpp"
#include "tc/settings.hpp"
#include "tc/test/errors.hpp"
#include "tc/test/fake_relay.hpp"
#include "tc/test/process.hpp"
#include "tovelssh/key_validation.h"

namespace tc::pairing {
namespace {

using tc::test::error_of;
using tc::test::FakeRelay;
using tc::test::RelayRequest;
using tc::test::RelayRule;

constexpr const char* kExpired = "This request has expired. Create a new request to try again.";

// Collects the updates of an access-request run as they come, on its thread.
class Updates {
 public:
  // The handler keeps a pointer to this object, so the object must outlive the run that calls it.
  // The tests therefore declare the Updates before the run.
  PairingUpdateHandler handler() {
    return [this](PairingUpdate update) {
      std::lock_guard guard(mutex_);
      updates_.push_back(std::move(update));
      changed_.notify_all();
    };
  }
  // The n-th update (from 0), waiting for it.
  PairingUpdate at(std::size_t n) {
    std::unique_lock guard(mutex_);
    // The condition is tested before waiting, so an update that has already arrived is returned at
    // once. Asking for more than n entries also copes with several updates arriving together.
    const bool arrived = changed_.wait_for(guard, std::chrono::seconds(90) * tc::test::patience_scale,
                                           [&] { return updates_.size() > n; });
    // Throwing ends the test with the number of the missing update, where indexing would read past
    // the end of the vector.
    if (!arrived) throw std::runtime_error("update " + std::to_string(n) + " never came");
    // Returned as a copy made under the lock, since a later push_back may move the vector's
    // storage.
    return updates_[n];
  }
  std::size_t count() {
    std::lock_guard guard(mutex_);
    return updates_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PairingUpdate> updates_;
};

SharedRoute route_to(std::string host, char key, std::string name = "") {
  SharedRoute route;
  route.name = std::move(name);
  route.host = std::move(host);
  route.user = "ann";
  route.port = 22;
  // A SHA-256 digest in base64 without padding has 43 characters, so this has the form of a real
  // fingerprint. Different letters stand for different host keys.
  route.host_key = "SHA256:" + std::string(43, key);
  return route;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Computes the digest with OpenSSL directly, so the acknowledgement is checked against a result
// that does not come from the pairing code.
Bytes openssl_sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  return digest;
}

// Seals and posts a message as it stands, without the checks of send_grant, so a test can deliver
// a grant that the sending side would refuse. The seal uses the link's id as well as its key, and
// open needs the same pair.
void post(RelayClient& client, const Link& link, const Bytes& message) {
  std::uint32_t status = 0;
  client.request("POST", "/v1/pairings/" + link.id + "/messages", link.token, seal(message, link.key, link.id), status);
}

// A missing file reads as empty, so comparing a settings file before and after a run also works
// when it was never created.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PairingRuns : public ::testing::Test {
 protected:
  void SetUp() override { set_relay_ca_file(relay_.base_url(), relay_.ca_file()); }
  void TearDown() override { set_relay_ca_file("", {}); }

  // The requests one token holder made, in order.
  std::vector<RelayRequest> made_with(const std::string& token) {
    std::vector<RelayRequest> made;
    for (const RelayRequest& request : relay_.requests())
      if (request.authorization == "Bearer " + token) made.push_back(request);
    return made;
  }
  // Waits until the holder of the token has been told "nothing yet" at least once.
  bool polled_empty(const std::string& token) {
    return tc::test::wait_until([&] {
      for (const RelayRequest& request : made_with(token))
        if (request.method == "GET" && request.status == 204) return true;
      return false;
    });
  }

  FakeRelay relay_;
  tc::test::TempDir data_;
};

TEST_F(PairingRuns, AnAccessRequestIsGrantedAcknowledgedAndStored) {
  Updates updates;
  auto requester = start_access_request(updates.handler(), relay_.base_url() + "/");
  // The first update arrives before anyone has answered: it carries the link to pass on and the
  // fingerprint to compare, but no identity yet.
  const PairingUpdate shown = updates.at(0);
  ASSERT_EQ(shown.error, "");
  EXPECT_TRUE(shown.link.starts_with("tovelcove://pair/"));
  // "SHA256:" has 7 characters and the digest 43, which makes 50.
  EXPECT_EQ(shown.fingerprint.size(), 50u);
  EXPECT_FALSE(shown.identity);

  // The granting device opens the link and finds the request waiting.
  const Link link = parse_link(shown.link, now_milliseconds());
  const auto pairing = relay_.pairings().at(0);
  // The link carries the second token of the pairing. The requester's own token stays with the
  // requester.
  EXPECT_EQ(link.token, pairing.link_token);
  RelayClient granter(link.relay);
  const Request request = wait_for_request(granter, link);
  EXPECT_EQ(request.fingerprint, shown.fingerprint);
  EXPECT_EQ(request.device, device_name());
  EXPECT_EQ(request.key_kinds, tovelssh_supported_key_kinds());

  // The requester keeps asking while nothing is there for it.
  ASSERT_TRUE(polled_empty(pairing.own_token));
  SharedRoute app = route_to("app.example", 'A', "App");
  app.gateways = {route_to("jump.example", 'J')};
  // This returns only after the acknowledgement has been fetched and the pairing deleted, as the
  // order of requests below confirms.
  send_grant(granter, link, request, {app, route_to("db.example", 'D')});

  const PairingUpdate granted = updates.at(1);
  ASSERT_EQ(granted.error, "");
  EXPECT_EQ(granted.link, shown.link);
  EXPECT_EQ(granted.fingerprint, shown.fingerprint);
  ASSERT_TRUE(granted.identity);
  EXPECT_EQ(granted.identity->fingerprint, shown.fingerprint);
  ASSERT_EQ(granted.servers.size(), 2u);
  EXPECT_EQ(granted.servers[0].name, "App");
  ASSERT_EQ(granted.servers[0].gateways.size(), 1u);
  EXPECT_EQ(granted.servers[1].host, "db.example");
  // Ends the run before the count, so no update can slip in after it.
  requester.reset();
  EXPECT_EQ(updates.count(), 2u);

  // The relay's view: who asked what, in which order, with which token.
  const auto log = relay_.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].method + " " + log[0].path, "POST /v1/pairings");
  EXPECT_FALSE(log[0].has_authorization);
  const std::string messages = "/v1/pairings/" + link.id + "/messages";
  std::vector<std::string> own_steps, link_steps;  // everything but the empty fetches
  // Starts at 1 because the create request has no token and was checked above.
  for (std::size_t i = 1; i < log.size(); ++i) {
    const RelayRequest& r = log[i];
    ASSERT_TRUE(r.authorization == "Bearer " + pairing.own_token || r.authorization == "Bearer " + pairing.link_token)
        << r.method << ' ' << r.path;
    if (r.method == "GET") {
      EXPECT_TRUE(r.status == 200 || r.status == 204) << r.status;
    }
    // How many empty fetches there are depends on timing, so they are left out and the remaining
    // steps can be compared exactly.
    if (r.method == "GET" && r.status == 204) continue;
    (r.authorization == "Bearer " + pairing.own_token ? own_steps : link_steps).push_back(r.method + " " + r.path);
  }
  // The requester posts its request, fetches the grant and posts the acknowledgement. The other
  // side fetches the request, posts the grant, fetches the acknowledgement and deletes the
  // pairing.
  EXPECT_EQ(own_steps, (std::vector<std::string>{"POST " + messages, "GET " + messages, "POST " + messages}));
  EXPECT_EQ(link_steps, (std::vector<std::string>{"GET " + messages, "POST " + messages, "GET " + messages,
                                                  "DELETE /v1/pairings/" + link.id}));
  EXPECT_TRUE(relay_.pairings().at(0).deleted);

  // The acknowledgement is the SHA-256 of the grant exactly as sent, and
  // the relay saw envelopes only.
  const auto own = made_with(pairing.own_token);
  const auto theirs = made_with(pairing.link_token);
  // The request was posted before the link was shown: the first fetch finds it.
  EXPECT_EQ(theirs.front().status, 200);
  // The granting side posts once, so its first POST is the grant.
  const auto grant_post = std::find_if(theirs.begin(), theirs.end(), [](const RelayRequest& r) { return r.method == "POST"; });
  ASSERT_NE(grant_post, theirs.end());
  const Bytes grant = open(bytes_of(grant_post->body), link.key, link.id);
  // The acknowledgement is the last request the requester makes, so the last entry under its token
  // holds it.
  const Bytes acknowledgement = open(bytes_of(own.back().body), link.key, link.id);
  // Four leading bytes and a 32-byte digest. The assertion also keeps the slices below within
  // range.
  ASSERT_EQ(acknowledgement.size(), 36u);
  EXPECT_EQ(Bytes(acknowledgement.begin(), acknowledgement.begin() + 4), (Bytes{104, 0, 2, 0}));
  EXPECT_EQ(Bytes(acknowledgement.begin() + 4, acknowledgement.end()), openssl_sha256(grant));
  // The public key line begins with this name, so finding it in a body would mean that a message
  // had gone out unsealed.
  for (const RelayRequest& r : log) EXPECT_EQ(r.body.find("ecdsa-sha2-nistp256"), std::string::npos);

  // Storing it: the device key file is the identity OpenSSH reads back.
  const auto stored = store_vurur(data_.path(), granted);
  ASSERT_EQ(stored.size(), 2u);
  // Two servers were granted but three entries are saved, because the gateway of "App" gets an
  // entry of its own.
  EXPECT_EQ(load_servers(data_ / "servers.txt").size(), 3u);
  ::chmod(stored[1].key_path.c_str(), 0600);
  const auto derived = tc::test::run_command({"/usr/bin/ssh-keygen", "-y", "-f", stored[1].key_path});
  ASSERT_EQ(derived.exit_code, 0) << derived.err;
  EXPECT_EQ(derived.out, granted.identity->public_key + "\n");
}

// The two devices of one access request, the granting one holding the link.
struct Exchange {
  // Declared first so that it is destroyed last: the requester's handler points into it and may
  // still be called until the requester is gone.
  Updates updates;
  std::unique_ptr<RelayClient> requester;
  Link link;
  std::unique_ptr<RelayClient> granter;
  Request request;

  // On return the request has been fetched and the requester is waiting for an answer, so a test
  // can post its reply straight away.
  explicit Exchange(const std::string& relay) {
    requester = start_access_request(updates.handler(), relay);
    link = parse_link(updates.at(0).link, now_milliseconds());
    granter = std::make_unique<RelayClient>(link.relay);
    request = wait_for_request(*granter, link);
  }
};

TEST_F(PairingRuns, AGrantTheRequesterCannotUseIsDeclinedWithTheReason) {
  tc::test::TempDir keys;
  const auto key_file = keys / "ed25519";
  ASSERT_EQ(tc::test::run_command({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key_file.string()})
                .exit_code,
            0);
  const std::string reason =
      "Box: The receiving device cannot use Ed25519 private keys. Authorize a new compatible key on the server "
      "instead.";
  SharedRoute box = route_to("box.example", 'B', "Box");
  box.private_key = SecretString(read_file(key_file));

  const struct {
    const char* what;
    // Takes the exchange because a grant has to name the fingerprint of the request it answers,
    // and each exchange has its own.
    std::function<Bytes(const Exchange&)> reply;  // what the granting device sends
    std::string error;                             // what the requester reports
  } cases[] = {
      {"a decline", [](const Exchange&) { return encode_decline("Not today."); }, "Access was declined: Not today."},
      {"a key it cannot import", [&](const Exchange& e) { return encode_vurur({box}, e.request.fingerprint); }, reason},
      {"a grant for another key",
       [&](const Exchange&) { return encode_vurur({route_to("box.example", 'B')}, "SHA256:" + std::string(43, 'Z')); },
       "The grant authorizes a different SSH key."},
  };
  for (const auto& c : cases) {
    // Each case gets a new pairing, since the reply ends the requester's run.
    Exchange e(relay_.base_url());
    if (std::string(c.what) == "a key it cannot import") {
      // The granting device itself refuses to send it, knowing the requester's key kinds.
      EXPECT_EQ(error_of([&] { send_grant(*e.granter, e.link, e.request, {box}); }), reason);
    }
    const Bytes sent = c.reply(e);
    post(*e.granter, e.link, sent);
    EXPECT_EQ(e.updates.at(1).error, c.error) << c.what;
    EXPECT_FALSE(e.updates.at(1).identity) << c.what;
    // The requester answered with a Decline carrying its sentence, never an acknowledgement.
    const Bytes answer = wait_for_message(*e.granter, e.link);
    // check_acknowledgement throws on a Decline and puts its own opening before the reason. Both
    // devices thus report the same sentence, for example "The receiving device rejected the keys:
    // Access was declined: Not today."
    EXPECT_EQ(error_of([&] { check_acknowledgement(answer, sent); }),
              "The receiving device rejected the keys: " + c.error)
        << c.what;
  }
}

RelayRule reply_to_create(int status) {
  RelayRule rule;
  rule.method = "POST";
  rule.path = "/v1/pairings";
  rule.status = status;
  // The address points away from the fake relay, so a client that followed it would fail with
  // another error than the expected HTTP 302.
  rule.headers = {{"Location", "https://127.0.0.1:1/v1/pairings"}};
  return rule;
}

TEST_F(PairingRuns, FailuresOfTheRelayEndTheRunWithOneSentence) {
  // Read before the cases run, so an expiry set to this value has been reached by the time the
  // client sees the reply.
  const std::uint64_t now = now_milliseconds();
  const struct {
    const char* what;
    std::function<void(FakeRelay&)> before;
    bool expire_after_link;
    std::string error;
  } cases[] = {
      {"created already expired", [now](FakeRelay& r) { r.set_expires_ms(now); }, false,
       "The pairing request has already expired."},
      {"404 on create", [](FakeRelay& r) { r.add_rule(reply_to_create(404)); }, false, kExpired},
      {"redirect on create", [](FakeRelay& r) { r.add_rule(reply_to_create(302)); }, false,
       "The pairing relay rejected the request (HTTP 302)."},
      {"pairing expires while waiting", [](FakeRelay&) {}, true, kExpired},
  };
  for (const auto& c : cases) {
    // A relay for each case keeps the rules and the changed expiry of one row out of the next. The
    // CA has to be set again because it is tied to the address.
    FakeRelay relay;
    set_relay_ca_file(relay.base_url(), relay.ca_file());
    // Has to come before the run starts, because the run sends its create request without further
    // prompting.
    c.before(relay);
    Updates updates;
    auto run = start_access_request(updates.handler(), relay.base_url());
    // Counts the updates that come before the failure: one in the row that shows a link, none in
    // the others. The failure is then update n, and n + 1 updates are expected in all.
    std::size_t n = 0;
    if (c.expire_after_link) {
      const PairingUpdate shown = updates.at(n++);
      ASSERT_EQ(shown.error, "") << c.what;
      // The pairing is expired at the relay while the requester polls, so the requester learns of
      // it from the reply to a fetch.
      relay.expire(parse_link(shown.link, now_milliseconds()).id);
    }
    const PairingUpdate failed = updates.at(n);
    EXPECT_EQ(failed.error, c.error) << c.what;
    // A failed run hands over the error alone: no link, no identity and no servers that a caller
    // might take for a result.
    EXPECT_TRUE(failed.link.empty() && failed.fingerprint.empty() && !failed.identity && failed.servers.empty());
    run.reset();
    EXPECT_EQ(updates.count(), n + 1) << c.what;
  }
}

TEST_F(PairingRuns, CancellingAPollingRunEndsItWithoutAnotherUpdate) {
  // Ten minutes at the relay against the 60 seconds allowed below, so the run can end in time only
  // if destroying it cuts off the fetch.
  relay_.set_hold_ms(600000);  // every fetch blocks at the relay until cancelled
  Updates updates;
  auto run = start_access_request(updates.handler(), relay_.base_url());
  ASSERT_EQ(updates.at(0).error, "");
  // Waits until a fetch has reached the relay; otherwise the run might be destroyed before it
  // blocks, which would be an easier case.
  ASSERT_TRUE(tc::test::wait_until([&] {
    for (const RelayRequest& r : relay_.requests())
      if (r.method == "GET") return true;
    return false;
  }));
  // Destroying the run on another thread lets the test put a time limit on it.
  auto destroyed = std::async(std::launch::async, [&] { run.reset(); });
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Only the update with the link is there: a cancelled run ends silently, without reporting an
  // error.
  EXPECT_EQ(updates.count(), 1u);
}

TEST_F(PairingRuns, AShareLinkIsStoredOnlyWhenTheGrantIsTheOfferedServer) {
  SharedRoute offered = route_to("box.example", 'B', "Box");
  offered.gateways = {route_to("jump.example", 'J')};
  // The offer therefore differs from the valid grant in its host keys alone, and the receiver
  // learns those keys from the grant.
  offered.host_key.clear();  // an offer names no host key
  offered.gateways[0].host_key.clear();
  SharedRoute same = route_to("box.example", 'B', "Box");
  // Carries host keys for both the server and its gateway, unlike the offer. The rows below vary
  // this route in one respect at a time.
  same.gateways = {route_to("jump.example", 'J')};
  SharedRoute other = route_to("other.example", 'O');
  SharedRoute without_gateway = route_to("box.example", 'B', "Box");
  SharedRoute unseen_gateway = same;
  unseen_gateway.gateways.push_back(route_to("sneak.example", 'S'));
  SharedRoute other_gateway = same;
  // Port 2222 instead of 22 on the same host already counts as a different gateway.
  other_gateway.gateways[0].port = 2222;
  const std::string mismatch = "The granted server does not match the server you accepted.";
  const std::string conflict = "A shared SSH host key conflicts with an existing trusted server or gateway.";
  const struct {
    const char* what;
    std::vector<SharedRoute> grant;
    bool pinned_elsewhere;  // this device already pins the gateway to another key
    std::string error;
  } cases[] = {
      {"the offered server", {same}, false, ""},
      {"another server", {other}, false, mismatch},
      {"the offered server and one more", {same, other}, false, mismatch},
      {"the server without its gateway", {without_gateway}, false, mismatch},
      {"a gateway the offer did not show", {unseen_gateway}, false, mismatch},
      {"a gateway on another port", {other_gateway}, false, mismatch},
      {"a grant this device cannot store", {same}, true, conflict},
  };
  for (const auto& c : cases) {
    tc::test::TempDir data;
    if (c.pinned_elsewhere) {
      Server pinned;
      pinned.name = pinned.host = "jump.example";
      pinned.user = "ann";
      pinned.key_path = "/dev/null";
      // The device trusts jump.example with a key of 43 P's while the grant brings one of 43 J's,
      // so storing the grant must fail although the route matches the offer.
      pinned.host_key = "SHA256:" + std::string(43, 'P');
      // The lock ends with this block, before the receiver stores into the same folder from
      // another thread.
      const auto lock = lock_server_settings(data.path());
      save_servers(data / "servers.txt", {pinned});
    }
    // Taken after the pinned entry is saved, so that a failed store can be shown to leave the file
    // as it was, whether it holds that entry or does not exist.
    const std::string before = read_file(data / "servers.txt");
    RelayClient sharer(relay_.base_url());
    const ShareStart share = start_share(sharer, offered);
    EXPECT_TRUE(share.text.starts_with("tovelcove://share/"));

    const Link link = parse_link(share.text, now_milliseconds());
    EXPECT_TRUE(link.share);
    // Both devices can work out this fingerprint from the id and key in the link, so the users can
    // compare what they see.
    EXPECT_EQ(share_fingerprint(link.id, link.key), share.fingerprint);
    RelayClient receiver(link.relay);
    const SharedRoute offer = wait_for_offer(receiver, link);
    EXPECT_EQ(offer.name, "Box");
    // The offer has no host keys and this route has them, so same_route must leave host keys out
    // of the comparison.
    EXPECT_TRUE(same_route(offer, same));

    // Written on the receiver's thread and read only after accepted.get(), which orders the two
    // accesses.
    std::string asking;
    // Each side waits for the other: accept_offer sends a request and waits for the grant, while
    // the sharer waits for the request and then for the answer. On one thread the test would stand
    // still.
    auto accepted = std::async(std::launch::async, [&] {
      PairingUpdate granted;
      const std::string error = error_of([&] {
        granted = accept_offer(
            receiver, link, offer, [&](const std::string& fingerprint) { asking = fingerprint; },
            [&](const PairingUpdate& grant) { store_vurur(data.path(), grant); });
      });
      return std::pair(error, std::move(granted));
    });
    const Request request = wait_for_request(sharer, share.link);
    // The sharer hears of a mismatch or a failed store as a rejection: it
    // never reports success for a grant the receiver does not hold.
    const std::string sent = error_of([&] { send_grant(sharer, share.link, request, c.grant); });
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    auto [error, granted] = accepted.get();
    EXPECT_EQ(error, c.error) << c.what;
    // The fingerprint given to the callback is the one the sharer received, so the two devices
    // show the same value.
    EXPECT_EQ(asking, request.fingerprint) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(sent, "") << c.what;
      // The link and fingerprint fields are filled by an access request; accepting an offer leaves
      // them empty.
      EXPECT_TRUE(granted.link.empty() && granted.fingerprint.empty());
      ASSERT_TRUE(granted.identity);
      // The granted identity belongs to the key that was requested, so the server accepts the key
      // this device holds.
      EXPECT_EQ(granted.identity->fingerprint, request.fingerprint);
      // Stored before the sharer heard of it: the server and its gateway.
      const auto saved = load_servers(data / "servers.txt");
      ASSERT_EQ(saved.size(), 2u);
    } else {
      EXPECT_EQ(sent, "The receiving device rejected the keys: " + c.error) << c.what;
      // Compared byte for byte, so a partly stored grant would be noticed as well.
      EXPECT_EQ(read_file(data / "servers.txt"), before) << c.what;
      // The window closes over a share that never completed: the pairing goes.
      delete_pairing(share.link);
    }
  }
  // Completed shares have to delete their pairing themselves; the failed ones were deleted
  // explicitly above.
  for (const auto& pairing : relay_.pairings()) EXPECT_TRUE(pairing.deleted);
}

// The requester keeps a grant before acknowledging it: a grant it cannot
// keep is declined with the reason, and the granting device reports that.
TEST_F(PairingRuns, AGrantTheRequesterCannotStoreIsDeclinedWithTheReason) {
  Updates updates;
  // Atomic because the store callback runs on the run's own thread while the test reads the count
  // on another.
  std::atomic<int> stores{0};
  auto requester = start_access_request(updates.handler(), relay_.base_url(), [&](const PairingUpdate& grant) {
    ++stores;
    EXPECT_EQ(grant.servers.size(), 1u);
    // The text of the exception becomes the reason in the Decline and also the error in the
    // requester's own update.
    throw std::runtime_error("Could not write the new private key.");
  });
  const Link link = parse_link(updates.at(0).link, now_milliseconds());
  RelayClient granter(link.relay);
  const Request request = wait_for_request(granter, link);
  EXPECT_EQ(error_of([&] { send_grant(granter, link, request, {route_to("box.example", 'B')}); }),
            "The receiving device rejected the keys: Could not write the new private key.");
  EXPECT_EQ(updates.at(1).error, "Could not write the new private key.");
  // A failed store is not tried again.
  EXPECT_EQ(stores.load(), 1);
}

TEST_F(PairingRuns, NothingIsSentOnceTheLinkHasExpired) {
  Link link;
  link.id = "AAAAAAAAAAAAAAAAAAAAAAAA";
  link.relay = relay_.base_url();
  link.token = std::string(43, 't');
  link.key = Bytes(32, 7);
  // One millisecond in the past is enough, so no waiting is needed.
  link.expires = now_milliseconds() - 1;
  RelayClient client(link.relay);
  // Each of the three calls has its own sentence for an expired link, so a caller can show which
  // step came too late.
  EXPECT_EQ(error_of([&] { accept_offer(client, link, route_to("box.example", 'B')); }),
            "This sharing link has expired.");
  Request request;
  request.fingerprint = "SHA256:" + std::string(43, 'F');
  EXPECT_EQ(error_of([&] { send_grant(client, link, request, {route_to("box.example", 'B')}); }),
            "This request expired before the grant was sent. Create a new request.");
  EXPECT_EQ(error_of([&] { wait_for_message(client, link); }), kExpired);
  // The relay is running and its CA is trusted, so a request would have been logged. An empty log
  // shows that the expiry is checked on the device before anything is sent.
  EXPECT_TRUE(relay_.requests().empty());
}

}  // namespace
}  // namespace tc::pairing
