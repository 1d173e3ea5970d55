// Session pools: configuration checks, gateway chains and their close order,
// the entry points when no SSH session can be made, and the session slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_testing.hpp"
#include "runtime/pool_record.hpp"

namespace {

using engine_testing::next_event;
using engine_testing::password_config;

// Takes the length, not a terminator, so that a wrong length or a NUL among the bytes shows up in
// the comparison.
std::string text(const char* data, size_t length) { return std::string(data, length); }

// Owns one event queue and the pools a test makes through create(). TearDown closes whatever is
// still listed, so a test that closes a pool itself must also take it off the list.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = tovelssh_event_queue_create();
    ASSERT_NE(events_, nullptr);
  }
  void TearDown() override {
    // Children before parents, as the application does.
    for (auto it = pools_.rbegin(); it != pools_.rend(); ++it) {
      // A gateway has to exist before a configuration can name it, so the reverse of the creation
      // order reaches each pool before its gateway.
      engine_testing::close_and_wait(events_, *it);
    }
    // Freed last, because the pools were created on this queue and their closing events arrive
    // through it.
    tovelssh_event_queue_free(events_);
  }

  // Makes a pool on the fixture's queue and lists it for TearDown. A test that doesn't care about
  // the error may leave it out; a local one then takes its place.
  TovelSSHSessionPool* create(const TovelSSHSessionConfig& config, TovelSSHError* error = nullptr) {
    TovelSSHError local;
    TovelSSHSessionPool* pool =
        tovelssh_session_pool_create(events_, &config, error != nullptr ? error : &local);
    // A pool is listed even where a test expected a refusal, so a failed check still leaves it to
    // be closed.
    if (pool != nullptr) pools_.push_back(pool);
    return pool;
  }

  // The next event, which must be the completion with this tag.
  TovelSSHEvent completion(uint64_t tag) {
    // Events are taken strictly in turn: an event with another tag fails the check and is used up,
    // not put back.
    TovelSSHEvent event{};
    EXPECT_TRUE(next_event(events_, &event));
    EXPECT_EQ(event.tag, tag);
    return event;
  }

  // For a pool whose closing event the test has already taken; TearDown would otherwise close it a
  // second time.
  void forget(TovelSSHSessionPool* pool) { std::erase(pools_, pool); }

  TovelSSHEventQueue* events_ = nullptr;
  // In creation order, which TearDown relies on.
  std::vector<TovelSSHSessionPool*> pools_;
};

// Each case takes an accepted configuration and spoils one thing, so a refusal can be traced to
// that change. All of them must give the same domain, code and message.
TEST_F(PoolTest, CreationRefusesInvalidConfigurations) {
  struct Case {
    const char* name;
    std::function<void(TovelSSHSessionConfig&)> change;
  };
  // Used with length 5, which takes in the NUL in the middle; a check that stopped at the NUL
  // would see only "ho".
  static const char kNulHost[] = "ho\0st";
  // The huge lengths, 2^31 for the host, 2^32 for the password and SIZE_MAX for the passphrase, go
  // far beyond the bytes behind the pointers, so they must be refused before anything is read or
  // copied.
  const Case cases[] = {
      {"no host", [](auto& c) { c.host = nullptr; }},
      {"empty host", [](auto& c) { c.host_length = 0; }},
      {"host with NUL", [](auto& c) { c.host = kNulHost; c.host_length = 5; }},
      {"host too long", [](auto& c) { c.host_length = 0x80000000u; }},
      {"empty user", [](auto& c) { c.user_length = 0; }},
      {"unknown authentication", [](auto& c) { c.auth_kind = 3; }},
      {"negative authentication", [](auto& c) { c.auth_kind = -1; }},
      {"password kind without password", [](auto& c) { c.password = nullptr; c.password_length = 0; }},
      {"password of 2^32 bytes", [](auto& c) { c.password_length = 0x100000000u; }},
      {"password length without bytes", [](auto& c) { c.password = nullptr; }},
      {"key kind without key", [](auto& c) { c.auth_kind = TOVELSSH_AUTH_PRIVATE_KEY; }},
      {"key length without bytes",
       [](auto& c) { c.auth_kind = TOVELSSH_AUTH_PRIVATE_KEY; c.private_key_length = 3; }},
      {"public key length without bytes", [](auto& c) { c.public_key_length = 3; }},
      {"identity kind without identity", [](auto& c) { c.auth_kind = TOVELSSH_AUTH_IDENTITY; }},
      {"identity with NUL",
       [](auto& c) { c.auth_kind = TOVELSSH_AUTH_IDENTITY; c.identity = kNulHost; c.identity_length = 5; }},
      {"passphrase of all ones", [](auto& c) { c.passphrase = "x"; c.passphrase_length = SIZE_MAX; }},
      {"passphrase length without text", [](auto& c) { c.passphrase_length = 2; }},
      {"passphrase with NUL", [](auto& c) { c.passphrase = kNulHost; c.passphrase_length = 5; }},
      {"pin of 7 bytes", [](auto& c) { c.host_key_pin = "SHA256:"; c.host_key_pin_length = 7; }},
      {"pin of 64 bytes",
       [](auto& c) {
         // 7 bytes of prefix and 57 of text make 64. Static, because the configuration keeps
         // pointing at the bytes after this function returns.
         static const std::string pin = "SHA256:" + std::string(57, 'a');
         c.host_key_pin = pin.data();
         c.host_key_pin_length = pin.size();
       }},
      {"pin not SHA256", [](auto& c) { c.host_key_pin = "MD5:aabbccdd"; c.host_key_pin_length = 12; }},
      {"pin length without text", [](auto& c) { c.host_key_pin = nullptr; c.host_key_pin_length = 10; }},
      {"allowlist count without paths", [](auto& c) { c.allowlist_count = 1; }},
  };
  for (const auto& c : cases) {
    // Made afresh for each case, so that no change carries over into the next.
    TovelSSHSessionConfig config = password_config();
    c.change(config);
    TovelSSHError error;
    EXPECT_EQ(create(config, &error), nullptr) << c.name;
    EXPECT_EQ(error.domain, TOVELSSH_ERROR_DOMAIN_SSH) << c.name;
    EXPECT_EQ(error.code, 0) << c.name;
    EXPECT_EQ(text(error.message, error.message_length), "Invalid SSH session configuration.") << c.name;
  }
  TovelSSHError error;
  // Without a queue or a configuration, the error must still be filled in.
  EXPECT_EQ(tovelssh_session_pool_create(nullptr, nullptr, &error), nullptr);
  EXPECT_EQ(text(error.message, error.message_length), "Invalid SSH session configuration.");
}

TEST_F(PoolTest, CreationAcceptsEachAuthenticationAndCopiesTheConfiguration) {
  static const uint8_t kKey[] = {'k', 'e', 'y'};
  TovelSSHSessionConfig key = password_config();
  // The password is cleared along with the change of kind, to show that a key alone is enough.
  key.auth_kind = TOVELSSH_AUTH_PRIVATE_KEY;
  key.password = nullptr;
  key.password_length = 0;
  key.private_key = kKey;
  key.private_key_length = sizeof kKey;
  key.passphrase = "phrase";
  key.passphrase_length = 6;
  // One byte longer than the bare "SHA256:" prefix, which is refused at 7 bytes.
  key.host_key_pin = "SHA256:x";
  key.host_key_pin_length = 8;
  TovelSSHSessionPool* pool = create(key);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->config.port, 22);  // port 0 means 22
  EXPECT_EQ(text(pool->config.host, pool->config.host_length), "host.test");
  EXPECT_EQ(text(pool->config.passphrase, pool->config.passphrase_length), "phrase");
  EXPECT_EQ(text(pool->host_key_pin, pool->host_key_pin_length), "SHA256:x");
  // Together with the next check this means exactly 64 lower-case hex digits: strspn counts the
  // leading characters from the set and must reach the end.
  EXPECT_EQ(std::strlen(pool->services.install_id), 64u);
  EXPECT_EQ(std::strspn(pool->services.install_id, "0123456789abcdef"), 64u);
  // The two ids of one pool must differ from each other.
  EXPECT_STRNE(pool->services.install_id, pool->services.sudo_install_id);
  // Nothing installed, nothing probed yet.
  EXPECT_EQ(pool->services.helper_install.machines[0].state, 0);
  EXPECT_EQ(pool->services.helper_install.machines[1].state, 0);
  EXPECT_EQ(pool->services.helper_install.platform, nullptr);
  // This state starts at 255, not at 0 like the machine states above, so a record that is merely
  // zeroed would fail here.
  EXPECT_EQ(pool->services.remote_user_state, 255);
  EXPECT_EQ(tovelssh_session_pool_remote_platform(pool), 0);

  TovelSSHSessionConfig identity = password_config();
  identity.auth_kind = TOVELSSH_AUTH_IDENTITY;
  identity.identity = "agent key";
  identity.identity_length = 9;
  identity.port = 2222;
  pool = create(identity);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->config.port, 2222);

  // Only the length becomes 0 and the pointer stays as it was. An empty password is accepted,
  // while a null one is refused as missing.
  TovelSSHSessionConfig empty_password = password_config();
  empty_password.password_length = 0;
  EXPECT_NE(create(empty_password), nullptr);
}

TEST_F(PoolTest, AllowlistPathsBecomeHelperArguments) {
  // The flag picks the option: true gives --system-allowlist, false gives --user-allowlist. The
  // lengths count bytes, 7 for "%h/it's".
  const TovelSSHAllowlistPath good[] = {{"/etc/allow", 10, true}, {"%h/it's", 7, false}};
  TovelSSHSessionConfig config = password_config();
  config.allowlist_paths = good;
  config.allowlist_count = 2;
  TovelSSHSessionPool* pool = create(config);
  ASSERT_NE(pool, nullptr);
  // Each path stands in single quotes for the shell. A quote inside a path closes them, adds an
  // escaped quote and opens them again, so it's becomes 'it'\''s'.
  EXPECT_STREQ(pool->services.allowlist_arguments,
               " --system-allowlist '/etc/allow' --user-allowlist '%h/it'\\''s'");
  // Without paths the arguments are an empty string, not null.
  EXPECT_STREQ(create(password_config())->services.allowlist_arguments, "");

  // These lists have a valid count and pointer, so they pass the first checks and are refused
  // while being copied, which has a message of its own. The last path has length 4 to take in its
  // NUL.
  const TovelSSHAllowlistPath refused[][1] = {
      {{"%h/x", 4, true}},       // home-relative paths are for user lists only
      {{"relative", 8, false}},
      {{"", 0, false}},
      {{"/a\0b", 4, false}},
  };
  for (const auto& paths : refused) {
    config.allowlist_paths = paths;
    config.allowlist_count = 1;
    TovelSSHError error;
    EXPECT_EQ(create(config, &error), nullptr) << paths[0].path;
    EXPECT_EQ(text(error.message, error.message_length),
              "Failed to copy the SSH session configuration.");
  }
}

TEST_F(PoolTest, GatewayChainsStopAtSixteenHops) {
  TovelSSHSessionPool* parent = nullptr;
  // Depths 0 to 16 make 17 pools: one reached directly and 16 behind gateways. The next would have
  // depth 17 and is refused.
  for (int depth = 0; depth <= 16; ++depth) {
    TovelSSHSessionPool* pool = create(password_config(parent));
    ASSERT_NE(pool, nullptr) << depth;
    EXPECT_EQ(pool->depth, depth);
    parent = pool;
  }
  TovelSSHError error;
  EXPECT_EQ(create(password_config(parent), &error), nullptr);
  EXPECT_EQ(text(error.message, error.message_length), "Invalid SSH session configuration.");
}

// Two branches share one gateway: server goes through middle to gateway, and other goes straight
// to gateway.
TEST_F(PoolTest, AGatewayClosesAfterThePoolsThatUseIt) {
  TovelSSHSessionPool* gateway = create(password_config());
  TovelSSHSessionPool* middle = create(password_config(gateway));
  TovelSSHSessionPool* server = create(password_config(middle));
  TovelSSHSessionPool* other = create(password_config(gateway));
  ASSERT_TRUE(gateway && middle && server && other);
  // The application closes the gateway first; it waits for its users.
  ASSERT_TRUE(tovelssh_session_pool_close(gateway, 1));
  ASSERT_TRUE(tovelssh_session_pool_close(middle, 2));
  ASSERT_TRUE(tovelssh_session_pool_close(other, 4));
  ASSERT_TRUE(tovelssh_session_pool_close(server, 3));
  std::vector<uint64_t> closed;
  TovelSSHEvent event;
  // The loop also ends when no further event comes; the size check below then reports the missing
  // close.
  while (closed.size() < 4 && next_event(events_, &event)) {
    ASSERT_EQ(event.kind, TOVELSSH_EVENT_CLOSED);
    EXPECT_EQ(event.data.completion.error.domain, TOVELSSH_ERROR_DOMAIN_NONE);
    closed.push_back(event.tag);
  }
  ASSERT_EQ(closed.size(), 4u);
  // Only the order along each branch is fixed. Where 4 falls among 3 and 2 is left open, so
  // positions are compared and not the whole list.
  auto position = [&](uint64_t tag) { return std::find(closed.begin(), closed.end(), tag) - closed.begin(); };
  EXPECT_LT(position(3), position(2));  // server before its gateway
  EXPECT_LT(position(2), position(1));
  EXPECT_LT(position(4), position(1));
  EXPECT_EQ(closed.back(), 1u);
  // All four have been closed and their events taken, so nothing is left for TearDown.
  pools_.clear();
}

TEST_F(PoolTest, ConnectToAPortThatRefusesReportsTheConnectFailure) {
  const tc::test::ClosedPort refusing;
  TovelSSHSessionPool* pool = create(engine_testing::refused_config(refusing));
  ASSERT_TRUE(tovelssh_session_pool_connect(pool, 10));
  TovelSSHEvent event = completion(10);
  EXPECT_EQ(event.kind, TOVELSSH_EVENT_DONE);
  const TovelSSHError& error = event.data.completion.error;
  EXPECT_EQ(error.domain, TOVELSSH_ERROR_DOMAIN_SSH);
  EXPECT_EQ(error.code, TOVELSSH_SSH_NO_SESSION);
  EXPECT_EQ(error.errno_value, ECONNREFUSED);
  // The port is only known at run time, so the expected sentence is built from it.
  const std::string port = std::to_string(refusing.port());
  // A sentence without the error's number, and "via" only for a gateway.
  EXPECT_EQ(text(error.message, error.message_length), "Could not connect to 127.0.0.1 port " + port +
                                                             ": connection refused.");
}

TEST_F(PoolTest, WorkQueuedAfterCloseCompletesWithTheClosingError) {
  TovelSSHSessionPool* pool = create(password_config());
  {
    // The gate stands until the end of the block, so that the close and the four calls are all
    // queued before any of them runs.
    engine_testing::Gate gate(tovelsshpriv_session_pool_queue(pool));
    ASSERT_TRUE(tovelssh_session_pool_close(pool, 1));
    ASSERT_TRUE(tovelssh_session_pool_connect(pool, 2));
    ASSERT_TRUE(tovelssh_read_homepage(pool, 3));
    ASSERT_TRUE(tovelssh_run_command(pool, "true", 4, nullptr, 0, 4));
    ASSERT_TRUE(tovelssh_watch_socket(pool, "/run/a", 6, 5));
  }
  struct Expected {
    uint64_t tag;
    int32_t kind;
  };
  // The close was asked for first but reports last, after the work queued behind it. Each piece of
  // work fails with the event kind it would also use for success, so a caller can tell by kind and
  // tag what has ended.
  const Expected expected[] = {{2, TOVELSSH_EVENT_DONE},
                               {3, TOVELSSH_EVENT_HOMEPAGE},
                               {4, TOVELSSH_EVENT_COMMAND_RESULT},
                               {5, TOVELSSH_EVENT_DONE},
                               {1, TOVELSSH_EVENT_CLOSED}};
  for (const auto& e : expected) {
    TovelSSHEvent event = completion(e.tag);
    EXPECT_EQ(event.kind, e.kind);
    const TovelSSHError& error = event.data.completion.error;
    if (e.kind == TOVELSSH_EVENT_CLOSED) {
      EXPECT_EQ(error.domain, TOVELSSH_ERROR_DOMAIN_NONE);
    } else {
      EXPECT_EQ(error.domain, TOVELSSH_ERROR_DOMAIN_ENGINE) << e.tag;
      EXPECT_EQ(error.code, TOVELSSH_ENGINE_CLOSING) << e.tag;
      EXPECT_EQ(text(error.message, error.message_length), "The SSH connection is closing.");
    }
  }
  // Its closing event was the last one taken above.
  forget(pool);
}

// A refused call returns false and must leave no event behind, since the caller will not wait for
// its tag.
TEST_F(PoolTest, EntryPointsRefuseBadArgumentsAndQueueNothing) {
  TovelSSHSessionPool* pool = create(password_config());
  const std::string long_path(4097, 'a');
  const uint8_t payload[1] = {1};
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  // For the overflowing lengths, 1 command byte plus SIZE_MAX input bytes wraps to 0 in size_t, so
  // the sum alone would look small. The payload holds one byte, so the size 0x100001, one more
  // than 1 MiB, must be refused by its number alone.
  const Case cases[] = {
      {"connect without pool", [] { return tovelssh_session_pool_connect(nullptr, 1); }},
      {"close without pool", [] { return tovelssh_session_pool_close(nullptr, 1); }},
      {"command without text", [&] { return tovelssh_run_command(pool, nullptr, 0, nullptr, 0, 1); }},
      {"command too long", [&] { return tovelssh_run_command(pool, "x", 0x80000000u, nullptr, 0, 1); }},
      {"input length without bytes", [&] { return tovelssh_run_command(pool, "x", 1, nullptr, 1, 1); }},
      {"lengths overflow",
       [&] { return tovelssh_run_command(pool, "x", 1, payload, SIZE_MAX, 1); }},
      {"bridge id 0", [&] { return tovelssh_stop_socket_bridge(pool, 0, 1); }},
      {"empty socket path", [&] { return tovelssh_watch_socket(pool, "/", 0, 1); }},
      {"socket path too long",
       [&] { return tovelssh_watch_socket(pool, long_path.data(), long_path.size(), 1); }},
      {"empty helper request", [&] { return tovelssh_send_helper_request(pool, payload, 0, 1); }},
      {"helper request too large",
       [&] { return tovelssh_send_helper_request(pool, payload, 0x100001, 1); }},
      {"icon without address",
       [&] { return tovelssh_store_endpoint_icon(pool, "tcp", nullptr, 0, 80, payload, 1, 1); }},
      {"icon read without kind",
       [&] { return tovelssh_read_endpoint_icon(pool, nullptr, "localhost", 9, 80, 1); }},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.call()) << c.name;
  tovelssh_session_pool_poke(pool);  // no session to poke: nothing happens
  tovelssh_session_pool_poke(nullptr);
  // Waits for the pool's queue first, so that an event sent by work queued by mistake would be
  // there to see.
  engine_testing::drain(tovelsshpriv_session_pool_queue(pool));
  EXPECT_EQ(tovelssh_event_queue_poll(events_, nullptr, 0), 0u);
  // The handle must agree with the empty poll: a readable handle would wake an application for
  // nothing.
  EXPECT_FALSE(engine_testing::readable(tovelssh_event_queue_handle(events_)));
}

// The arguments are all valid here, so each call returns true and the failed connection is
// reported later, through the event.
TEST_F(PoolTest, EntryPointsThatNeedASessionCompleteWithItsAbsence) {
  const tc::test::ClosedPort refusing;
  TovelSSHSessionPool* pool = create(engine_testing::refused_config(refusing));
  // A 1x1 PNG that passes the icon rules.
  const uint8_t png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
                         0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06,
                         0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x06, 0x49, 0x44,
                         0x41, 0x54, 0x70, 0x69, 0x78, 0x65, 0x6c, 0x73, 0x4f, 0x25, 0x84, 0xa8, 0x00,
                         0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  const uint8_t input[] = {'i', 'n'};
  ASSERT_TRUE(tovelssh_run_command(pool, "uname -s", 8, input, sizeof input, 1));
  ASSERT_TRUE(tovelssh_read_homepage(pool, 2));
  ASSERT_TRUE(tovelssh_watch_socket(pool, "/run/app.sock", 13, 3));
  ASSERT_TRUE(tovelssh_store_endpoint_icon(pool, "tcp", "localhost", 9, 80, png, sizeof png, 4));
  ASSERT_TRUE(tovelssh_read_endpoint_icon(pool, "tcp", "localhost", 9, 80, 5));
  ASSERT_TRUE(tovelssh_send_helper_request(pool, input, sizeof input, 6));
  // Indexed by tag - 1 and in the order of the calls above: tag 4, the icon store, expects
  // kinds[3]. The loop also requires the completions to come in that order.
  const int32_t kinds[] = {TOVELSSH_EVENT_COMMAND_RESULT, TOVELSSH_EVENT_HOMEPAGE,
                           TOVELSSH_EVENT_DONE,           TOVELSSH_EVENT_DONE,
                           TOVELSSH_EVENT_ENDPOINT_ICON,  TOVELSSH_EVENT_HELPER_REPLY};
  for (uint64_t tag = 1; tag <= 6; ++tag) {
    TovelSSHEvent event = completion(tag);
    EXPECT_EQ(event.kind, kinds[tag - 1]);
    const TovelSSHError& error = event.data.completion.error;
    EXPECT_EQ(error.domain, TOVELSSH_ERROR_DOMAIN_SSH) << tag;
    EXPECT_EQ(error.code, TOVELSSH_SSH_NO_SESSION) << tag;
  }
}

// None of these needs a session: the list comes back empty, and stopping the unknown bridge 7
// succeeds, as there is nothing to stop.
TEST_F(PoolTest, BridgeListingAndEndpointWatchWithoutARemoteHelper) {
  TovelSSHSessionPool* pool = create(password_config());
  ASSERT_TRUE(tovelssh_list_socket_bridges(pool, 1));
  ASSERT_TRUE(tovelssh_stop_socket_bridge(pool, 7, 2));
  tovelssh_watch_endpoints(pool);
  TovelSSHEvent event = completion(1);
  EXPECT_EQ(event.kind, TOVELSSH_EVENT_SOCKET_BRIDGES);
  EXPECT_EQ(event.data.completion.error.domain, TOVELSSH_ERROR_DOMAIN_NONE);
  EXPECT_EQ(event.data.completion.result.socket_bridges.count, 0u);
  event = completion(2);
  EXPECT_EQ(event.kind, TOVELSSH_EVENT_DONE);
  EXPECT_EQ(event.data.completion.error.domain, TOVELSSH_ERROR_DOMAIN_NONE);
  // The watch call takes no tag, so its event carries tag 0.
  event = completion(0);
  EXPECT_EQ(event.kind, TOVELSSH_EVENT_ENDPOINTS);
  EXPECT_FALSE(event.data.endpoints.available);
}

TEST(SessionSlots, HandlesOfFreedSlotsFindNothing) {
  TovelSSHSessionSlots table;
  // Made-up addresses with no object behind them: the table may store and compare these pointers
  // but must not follow them.
  auto* a = reinterpret_cast<SSHReactor*>(0x10);
  auto* b = reinterpret_cast<SSHReactor*>(0x20);
  std::vector<TovelSSHHandle> handles(6);
  for (size_t i = 0; i < handles.size(); ++i) {
    ASSERT_TRUE(tovelsshpriv_slots_take(&table, a, &handles[i]));
    // A new table hands out its slots from index 0 upwards, here 0 to 5.
    EXPECT_EQ(handles[i].index, i);
    // A handle that is all zeros therefore equals none of these.
    EXPECT_NE(handles[i].generation, 0u);
  }
  // Freeing hands back the pointer that was stored, so just one caller gets it; a second free with
  // the same handle gets null.
  EXPECT_EQ(tovelsshpriv_slots_free(&table, &handles[2]), a);
  EXPECT_EQ(tovelsshpriv_slots_free(&table, &handles[2]), nullptr);  // only once
  EXPECT_EQ(tovelsshpriv_slots_lookup(&table, &handles[2]), nullptr);
  TovelSSHHandle reused;
  ASSERT_TRUE(tovelsshpriv_slots_take(&table, b, &reused));
  EXPECT_EQ(reused.index, 2u);  // the freed slot is taken again
  // Old and new handle share index 2, and only the generation tells them apart. Without a new one,
  // the stale handle would find b.
  EXPECT_NE(reused.generation, handles[2].generation);
  EXPECT_EQ(tovelsshpriv_slots_lookup(&table, &handles[2]), nullptr);  // stale handle
  EXPECT_EQ(tovelsshpriv_slots_lookup(&table, &reused), b);
  // Freeing and reusing slot 2 leaves the other slots as they were.
  EXPECT_EQ(tovelsshpriv_slots_lookup(&table, &handles[5]), a);
  // Index 6 is the first one past the six slots taken.
  TovelSSHHandle beyond{6, 1};
  EXPECT_EQ(tovelsshpriv_slots_lookup(&table, &beyond), nullptr);
  // Five slots still hold a and one holds b; the table is released without freeing them one by
  // one.
  tovelsshpriv_slots_release(&table);
}

// The path is written in lower-case base32 without padding, cut into labels of 50 characters, and
// followed by a fixed suffix. DNS allows 63 characters in a label and 253 in a name, which bounds
// the path.
TEST(SocketHostNames, UnixPathsEncodeInBase32Labels) {
  struct Case {
    std::string path;
    const char* host;  // nullptr: refused
  };
  // 140 bytes give 224 base32 characters, in five labels with four dots: 228, and 24 for the
  // suffix make 252. One byte more gives 226 characters and 254 in all, over the limit of 253.
  const std::string long_ok = "/" + std::string(139, 'a');
  const std::string too_long = "/" + std::string(140, 'a');
  // For "/", the byte 0x2f is 00101111: the first five bits are 5, "f", and the other three,
  // filled up with zeros, are 28, "4". Control characters such as tab and 0x7f are refused, while
  // a space and bytes beyond ASCII are accepted.
  const Case cases[] = {
      {"/", "f4.unix.tovelssh.localhost"},
      {"/run/app.sock", "f5zhk3rpmfyhalttn5rww.unix.tovelssh.localhost"},
      {"/var/run/notes/app-server.socket",
       "f53gc4rpoj2w4l3on52gk4zpmfyhalltmvzhmzlsfzzw6y3lmv.2a.unix.tovelssh.localhost"},
      {"/with space/ü", ""},
      {"relative/path", nullptr},
      {"/tab\there", nullptr},
      {"/del\x7f", nullptr},
      {"", nullptr},
      {too_long, nullptr},
  };
  for (const auto& c : cases) {
    // Room for the 253 characters of the longest name and its NUL.
    char output[254];
    // Starts at a wrong value, so that a refusal has to set it to 0 itself.
    uint64_t length = 99;
    bool ok = tovelssh_unix_socket_host_name(c.path.data(), c.path.size(), output, &length);
    EXPECT_EQ(ok, c.host != nullptr) << c.path;
    if (c.host == nullptr) {
      EXPECT_EQ(length, 0u);
      // The buffer starts uninitialised, so an empty string here means the refusal wrote one.
      EXPECT_STREQ(output, "");
    } else if (*c.host != '\0') {
      // An empty expected host marks a path that must be accepted but whose name is not compared.
      EXPECT_EQ(std::string(output, length), c.host);
    }
  }
  char output[254];
  uint64_t length = 0;
  ASSERT_TRUE(tovelssh_unix_socket_host_name(long_ok.data(), long_ok.size(), output, &length));
  EXPECT_EQ(length, 252u);
  // Equal to the reported length: the name ends with a NUL that the length does not count, and has
  // none inside.
  EXPECT_EQ(std::strlen(output), 252u);
}

}  // namespace
