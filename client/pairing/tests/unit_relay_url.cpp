// Which relay base URLs a client accepts, and a cancelled client's refusal.
#include <gtest/gtest.h>

#include "tc/pairing/relay.hpp"
#include "tc/test/errors.hpp"

namespace tc::pairing {
namespace {

using tc::test::error_of;

TEST(RelayUrl, AcceptsOnlyABareHttpsOriginOrALocalHttpRelay) {
  const struct {
    const char* url;
    const char* error;  // empty: accepted
  } cases[] = {
      {"https://relay.example", ""},
      {"https://relay.example/", ""},
      {"https://relay.example:8443", ""},
      {"https://relay.example:8443/", ""},
      {"https://[2001:db8::1]:443/", ""},
      {"http://127.0.0.1", ""},
      {"http://127.0.0.1:8080/", ""},
      {"http://localhost:8080", ""},
      {"http://LOCALHOST", ""},
      {"https://relay.example/v1", "Invalid pairing relay URL."},
      {"https://relay.example//", "Invalid pairing relay URL."},
      {"https://relay.example/?x=1", "Invalid pairing relay URL."},
      {"https://relay.example/#top", "Invalid pairing relay URL."},
      {"https://relay.example?x", "Invalid pairing relay URL."},
      {"http://relay.example", "Invalid pairing relay URL."},
      {"http://127.0.0.2", "Invalid pairing relay URL."},
      {"http://[::1]", "Invalid pairing relay URL."},
      {"http://localhost.example", "Invalid pairing relay URL."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { RelayClient client(c.url); }), c.error) << c.url;
  }
}

TEST(RelayUrl, ParserErrorsReachTheCallerAndTheTextIsKeptAsWritten) {
  // Whatever the URL parser refuses (another scheme, no URL at all, a port
  // out of range) comes back with its own sentence, not ours.
  for (const char* url : {"ftp://relay.example", "relay.example", "https://relay.example:70000"}) {
    const std::string error = error_of([&] { RelayClient client(url); });
    EXPECT_FALSE(error.empty()) << url;
    EXPECT_NE(error, "Invalid pairing relay URL.") << url;
  }
  RelayClient client("https://Relay.Example:443/");
  EXPECT_EQ(client.relay_url(), "https://Relay.Example:443/");
}

TEST(RelayUrl, ACancelledClientRefusesBeforeTouchingTheNetwork) {
  // Port 9 on loopback: nothing is contacted, or the sentence would differ.
  RelayClient client("http://127.0.0.1:9");
  client.cancel();
  client.cancel();  // any number of times
  std::uint32_t status = 0;
  EXPECT_EQ(error_of([&] { client.request("GET", "/v1/pairings", "", {}, status); }), "Pairing cancelled.");
  EXPECT_TRUE(client.cancelled());
  EXPECT_FALSE(client.pause(std::chrono::hours(1)));  // returns at once when cancelled
}

}  // namespace
}  // namespace tc::pairing
