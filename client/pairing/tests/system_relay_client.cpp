// The relay client over real libcurl against the fake HTTPS relay: headers
// and bearer rules, statuses, the reply cap, redirects, certificate checks
// and cancellation from another thread.
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "tc/pairing/relay.hpp"
#include "tc/test/errors.hpp"
#include "tc/test/fake_relay.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"

namespace tc::pairing {
namespace {

using tc::test::error_of;
using tc::test::FakeRelay;
using tc::test::RelayRule;

constexpr const char* kTryAgain = "Could not contact the pairing relay. Check your internet connection and try again.";
constexpr const char* kExpired = "This request has expired. Create a new request to try again.";

RelayBytes bytes(const std::string& text) { return RelayBytes(text.begin(), text.end()); }
std::string text(const RelayBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class RelayClientTest : public ::testing::Test {
 protected:
  // The trust is tied to the relay's address as well as to the CA file. Without it, requests to
  // this relay fail the certificate check.
  void SetUp() override { set_relay_ca_file(relay_.base_url(), relay_.ca_file()); }
  // The setting lives outside the fixture, so it is cleared to keep it from reaching the next
  // test.
  void TearDown() override { set_relay_ca_file("", {}); }

  RelayBytes call(RelayClient& client, const char* method, const std::string& path, const std::string& token = "",
                  const RelayBytes& body = {}) {
    // Cleared first, so a status left by an earlier call cannot satisfy a later check when the
    // request throws.
    status_ = 0;
    return client.request(method, path, token, body, status_);
  }

  FakeRelay relay_;
  std::uint32_t status_ = 0;
};

TEST_F(RelayClientTest, EveryRequestCarriesTheFixedHeadersAndOnlyItsOwnToken) {
  // The trailing slash is deliberate: the paths begin with a slash themselves, and the client has
  // to join the two into an address the relay knows.
  RelayClient creator(relay_.base_url() + "/");
  const RelayBytes created = call(creator, "POST", "/v1/pairings");
  EXPECT_EQ(status_, 201u);
  // Stops the test before the reply is indexed if it is too short.
  ASSERT_GE(created.size(), 36u);
  EXPECT_EQ(created[0], 1);  // kind 1, version 2, unsealed
  EXPECT_EQ(created[2], 2);
  const auto pairing = relay_.pairings().at(0);
  const std::string messages = "/v1/pairings/" + pairing.id + "/messages";

  EXPECT_EQ(text(call(creator, "POST", messages, pairing.own_token, bytes("sealed request"))), "queued");
  EXPECT_EQ(status_, 202u);
  RelayClient opener(relay_.base_url());
  // The creator posted with its own token and the opener fetches with the link token, so each side
  // reads what the other sent. Fetching takes the message away: the next GET gets 204 and an empty
  // body.
  EXPECT_EQ(text(call(opener, "GET", messages, pairing.link_token)), "sealed request");
  EXPECT_EQ(status_, 200u);
  EXPECT_TRUE(call(opener, "GET", messages, pairing.link_token).empty());
  EXPECT_EQ(status_, 204u);
  // Another holder's token, or none, is refused by the relay.
  EXPECT_EQ(error_of([&] { call(opener, "GET", messages, "not-a-token-of-this-pairing-at-all-xyz"); }),
            "The pairing relay rejected the request (HTTP 403).");
  EXPECT_EQ(error_of([&] { call(opener, "GET", messages); }), "The pairing relay rejected the request (HTTP 401).");
  call(opener, "DELETE", "/v1/pairings/" + pairing.id, pairing.link_token);
  EXPECT_EQ(status_, 204u);
  // The deleted pairing answers 410 and the unknown one below 404. Both are reported as expired,
  // unlike the 401 and 403 above, which name their code.
  EXPECT_EQ(error_of([&] { call(creator, "GET", messages, pairing.own_token); }), kExpired);  // 410
  EXPECT_EQ(error_of([&] { call(creator, "GET", "/v1/pairings/AAAAAAAAAAAAAAAAAAAAAAAA/messages", "x"); }),
            kExpired);  // 404

  const auto log = relay_.requests();
  // The relay also logs what it refuses: create, post, two fetches, the wrong token, no token,
  // delete, and the two expired fetches. The indexes below follow that order, so log[5] is the
  // fetch without a token.
  ASSERT_EQ(log.size(), 9u);
  EXPECT_FALSE(log[0].has_authorization);  // creating a pairing sends no Authorization at all
  EXPECT_EQ(log[1].authorization, "Bearer " + pairing.own_token);
  EXPECT_EQ(log[1].body, "sealed request");
  EXPECT_EQ(log[2].authorization, "Bearer " + pairing.link_token);
  EXPECT_FALSE(log[5].has_authorization);
  EXPECT_EQ(log[6].method, "DELETE");
  // The GET and DELETE requests without a body have to carry the same two headers.
  for (const auto& request : log) {
    EXPECT_EQ(request.accept, "application/octet-stream") << request.method << ' ' << request.path;
    EXPECT_EQ(request.content_type, "application/octet-stream") << request.method << ' ' << request.path;
  }
}

TEST_F(RelayClientTest, RepliesAreReadUpTo64KiBWhateverTheirStatus) {
  // The limit itself, 65536 bytes, passes and one byte more fails, with or without a stated
  // length, so the cap cannot rest on an announced size alone. In the 404 row with 65537 bytes the
  // size error wins over the meaning of the status.
  const struct {
    int status;
    std::size_t size;
    bool no_length;
    const char* error;
  } cases[] = {
      {200, 65536, false, ""},
      {200, 65536, true, ""},
      {200, 65537, false, "The pairing relay response is too large."},
      {200, 65537, true, "The pairing relay response is too large."},
      {200, 1 << 20, true, "The pairing relay response is too large."},
      {404, 65537, false, "The pairing relay response is too large."},
      {404, 100, false, kExpired},
  };
  RelayClient client(relay_.base_url());
  for (const auto& c : cases) {
    RelayRule rule;
    rule.path = "/v1/pairings";
    rule.status = c.status;
    rule.body_size = c.size;
    rule.no_length = c.no_length;
    // Rules for the same path pile up over the loop, and each pass relies on the one just added to
    // answer the next POST.
    relay_.add_rule(rule);
    RelayBytes reply;
    EXPECT_EQ(error_of([&] { reply = call(client, "POST", "/v1/pairings"); }), c.error) << c.size;
    // True for an empty expected error. The size is compared only then, because a call that throws
    // leaves reply empty.
    if (*c.error == 0) {
      EXPECT_EQ(reply.size(), c.size);
    }
  }
}

TEST_F(RelayClientTest, StatusesOutside2xxAreRefusedAndRedirectsNeverFollowed) {
  const struct {
    int status;
    std::string error;
  } cases[] = {
      {301, "The pairing relay rejected the request (HTTP 301)."},
      {302, "The pairing relay rejected the request (HTTP 302)."},
      {500, "The pairing relay rejected the request (HTTP 500)."},
      {410, kExpired},
      {299, ""},
  };
  RelayClient client(relay_.base_url());
  for (const auto& c : cases) {
    RelayRule rule;
    rule.path = "/v1/pairings";
    rule.status = c.status;
    // The target is on the same relay, so a redirect that was followed would turn up in its log as
    // /followed.
    rule.headers = {{"Location", relay_.base_url() + "/followed"}};
    relay_.add_rule(rule);
    EXPECT_EQ(error_of([&] { call(client, "POST", "/v1/pairings"); }), c.error) << c.status;
  }
  // Checks every logged request, so even a redirect that was followed and then reported as an
  // error would be caught.
  for (const auto& request : relay_.requests()) EXPECT_EQ(request.path, "/v1/pairings");
}

TEST_F(RelayClientTest, CertificatesAreCheckedAgainstTheTrustedCa) {
  RelayClient client(relay_.base_url());
  // The client already exists when the CA is taken away and given back. Its requests fail and then
  // succeed, so trust is looked up for each request and not fixed at construction.
  set_relay_ca_file("", {});  // the system's store does not know the test CA
  EXPECT_EQ(error_of([&] { call(client, "POST", "/v1/pairings"); }), kTryAgain);
  set_relay_ca_file(relay_.base_url(), relay_.ca_file());
  EXPECT_EQ(error_of([&] { call(client, "POST", "/v1/pairings"); }), "");
  // The CA vouches for the relay it was named with alone: the same server
  // under another name is held to the system's store.
  RelayClient by_name("https://localhost:" + std::to_string(relay_.port()));
  EXPECT_EQ(error_of([&] { call(by_name, "POST", "/v1/pairings"); }), kTryAgain);
  // With the CA named for this address the same request succeeds, so the certificate does cover
  // localhost and the refusal above came from missing trust, not from a wrong host name.
  set_relay_ca_file(by_name.relay_url(), relay_.ca_file());
  EXPECT_EQ(error_of([&] { call(by_name, "POST", "/v1/pairings"); }), "");
  // A relay whose certificate was never issued by the trusted CA is refused too.
  set_relay_ca_file(relay_.base_url(), relay_.ca_file());
  FakeRelay stranger;
  RelayClient other(stranger.base_url());
  EXPECT_EQ(error_of([&] { call(other, "POST", "/v1/pairings"); }), kTryAgain);
}

// "pairing-relay.txt" names a private relay and its CA: the CA is trusted for
// that relay, and the maker's relay keeps the system's trust store.
TEST_F(RelayClientTest, TheSettingsFileTrustsItsCaForItsRelayOnly) {
  // Drops the CA set by the fixture, so that any trust found below comes from the settings file.
  set_relay_ca_file("", {});
  tc::test::TempDir settings;
  // The first line is the address and the second the CA file. The unnamed stream closes with the
  // statement, so the file is complete when it is read.
  std::ofstream(settings.path() / "pairing-relay.txt") << relay_.base_url() << "\n" << relay_.ca_file().string() << "\n";
  // Reading the address also installs the CA: the request below succeeds without another call to
  // set_relay_ca_file.
  const std::string url = configured_relay_url(settings.path());
  EXPECT_EQ(url, relay_.base_url());
  RelayClient configured(url);
  EXPECT_EQ(error_of([&] { call(configured, "POST", "/v1/pairings"); }), "");
  RelayClient by_name("https://localhost:" + std::to_string(relay_.port()));
  EXPECT_EQ(error_of([&] { call(by_name, "POST", "/v1/pairings"); }), kTryAgain);

  // The file naming the maker's relay with a CA leaves that relay to the system's store.
  std::ofstream(settings.path() / "pairing-relay.txt") << kDefaultRelayUrl << "\n" << relay_.ca_file().string() << "\n";
  // Removes the trust left by the first read, so the failure below shows that the second read gave
  // this relay none.
  set_relay_ca_file("", {});
  EXPECT_EQ(configured_relay_url(settings.path()), kDefaultRelayUrl);
  EXPECT_EQ(error_of([&] { call(configured, "POST", "/v1/pairings"); }), kTryAgain);
}

TEST(RelayClientPlain, ALocalTestRelayMaySpeakPlainHttp) {
  FakeRelay relay(tc::test::FakeRelayOptions{.tls = false});
  // Without TLS no CA has to be set, which is why this test does without the fixture. Both
  // spellings of the local machine must be accepted.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    RelayClient client("http://" + host + ":" + std::to_string(relay.port()));
    std::uint32_t status = 0;
    EXPECT_GE(client.request("POST", "/v1/pairings", "", {}, status).size(), 36u) << host;
    EXPECT_EQ(status, 201u);
  }
  // Nothing listening: the exchange fails with the sentence that asks to try again.
  const tc::test::ClosedPort nothing;
  RelayClient closed("http://127.0.0.1:" + std::to_string(nothing.port()));
  std::uint32_t status = 0;
  // A refused connection gives the same sentence as a failed certificate check.
  EXPECT_EQ(error_of([&] { closed.request("GET", "/v1/pairings/x/messages", "t", {}, status); }), kTryAgain);
}

TEST_F(RelayClientTest, CancelFromAnotherThreadAbortsTheExchangeInFlight) {
  RelayClient client(relay_.base_url());
  call(client, "POST", "/v1/pairings");
  const auto pairing = relay_.pairings().at(0);
  RelayRule hold;  // the relay holds the fetch far beyond the test's patience
  hold.method = "GET";
  hold.path = "/v1/pairings/" + pairing.id + "/messages";
  // Ten minutes, against the 60 seconds allowed below, so a prompt end can only come from the
  // cancel.
  hold.delay_ms = 600000;
  relay_.add_rule(hold);

  // The async policy forces a real thread; a deferred task would not start until get. The status
  // is local, so the two threads do not share the fixture's status_.
  auto blocked = std::async(std::launch::async, [&] {
    std::uint32_t status = 0;
    return error_of([&] { client.request("GET", hold.path, pairing.own_token, {}, status); });
  });
  // The create and the held GET make two. Cancelling earlier would refuse the request before it is
  // sent, which is the other case, tested at the end.
  ASSERT_TRUE(tc::test::wait_until([&] { return relay_.requests().size() == 2; }));
  client.cancel();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // An exchange cut off in flight reads like a lost connection; only requests made after the
  // cancel say that pairing was cancelled.
  EXPECT_EQ(blocked.get(), kTryAgain);
  // Every later request is refused before it reaches the relay.
  EXPECT_EQ(error_of([&] { call(client, "GET", hold.path, pairing.own_token); }), "Pairing cancelled.");
  EXPECT_EQ(relay_.requests().size(), 2u);
}

TEST_F(RelayClientTest, CancelWakesAWaitBetweenPolls) {
  RelayClient client(relay_.base_url());
  auto paused = std::async(std::launch::async, [&] { return client.pause(std::chrono::hours(1)); });
  // Nothing waits for the pause to begin, so the cancel may come before it or during it. In both
  // orders pause must return false promptly instead of sleeping for the hour.
  client.cancel();
  ASSERT_EQ(paused.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(paused.get());
}

}  // namespace
}  // namespace tc::pairing
