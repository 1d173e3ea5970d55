// Sessions through the engine's public entry points against the real OpenSSH
// sshd: the connection, the host-key check against the pin or the user, each
// way of logging in, one connection shared by concurrent callers, servers
// that misbehave before the key exchange, addresses that cannot be reached,
// and closing pools in the middle of it all.
#include "runtime/services.h"
#include "session/handshake.h"
#include "channel_testing.hpp"
#include "session_testing.hpp"
#include "sshd_peers.hpp"
#include "tc/test/sshd.hpp"
#include "tovelssh/ssh_errors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using session_testing::Client;
using session_testing::KeyPair;
using session_testing::Outcome;
using session_testing::Settings;


// Counts occurrences that do not overlap, because each search resumes behind the whole match: "aa"
// is found twice in "aaaa". The text looked for must not be empty, since the search would then
// stay at the same position and not end.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The starting point for the tests that log in to a real sshd: its port, its client key and the
// right pin, so the host key raises no question. Tests then change just the fields they are about,
// and a failure can be put down to that change.
Settings key_login(const tc::test::SshServer& server) {
  Settings s;
  s.port = server.port();
  s.private_key = session_testing::read_file(server.client_key());
  s.pin = server.host_key_fingerprint("ecdsa");
  return s;
}

class Sessions : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no login is tried while the agent
  // setup of the process is in doubt.
  void SetUp() override {
    ASSERT_TRUE(session_testing::agent_cleared);
    TC_REQUIRE_SSHD();
  }
};

// The tests that run against each sshd peer (Debian's and a newer one).
class PeerSessions : public ::testing::TestWithParam<const char*> {
 protected:
  // The parameter names the peer. The tests pass the same string to sshd_peers::options, so the
  // peer required here is the one they start.
  void SetUp() override {
    ASSERT_TRUE(session_testing::agent_cleared);
    TC_REQUIRE_PEER(GetParam());
  }
};

// Each case sets a pin and the answer the user would give, and checks both the result and whether
// the user was asked. A matching pin must settle it without a question; an empty or different pin
// must lead to exactly one.
TEST_P(PeerSessions, HostKeyIsCheckedAgainstThePinOrTheUser) {
  tc::test::SshServer server(sshd_peers::options(GetParam()));
  const std::string right = server.host_key_fingerprint("ecdsa");
  struct Case {
    const char* name;
    std::string pin;
    bool trust;
    // True when exactly one host-key question is expected, false when there must be none.
    bool asked;
    int32_t domain;
  };
  // The pinned case has the user declining, so an unwanted question would also fail the login. The
  // longer pin shows that a pin which merely begins with the right fingerprint does not match. The
  // last pin has the form of a real one: a SHA-256 hash is 32 bytes, which is 43 base64 characters
  // without padding.
  const Case cases[] = {
      {"pinned", right, false, false, TOVELSSH_ERROR_DOMAIN_NONE},
      {"no pin, the user trusts the key", "", true, true, TOVELSSH_ERROR_DOMAIN_NONE},
      {"a pin one character longer", right + "A", true, true, TOVELSSH_ERROR_DOMAIN_NONE},
      {"another key pinned, the user declines", "SHA256:" + std::string(43, 'A'), false, true,
       TOVELSSH_ERROR_DOMAIN_HOST_KEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    client.trust = c.trust;
    Settings settings = key_login(server);
    settings.pin = c.pin;
    TovelSSHSessionPool* pool = client.pool(settings);
    ASSERT_NE(pool, nullptr);
    Outcome done = client.connect(pool);
    EXPECT_EQ(done.kind, TOVELSSH_EVENT_DONE);
    EXPECT_EQ(done.domain, c.domain) << done.message;
    if (c.domain == TOVELSSH_ERROR_DOMAIN_HOST_KEY) {
      EXPECT_EQ(done.code, 1);
      EXPECT_EQ(done.message, "The server's SSH host key was not trusted.");
    }
    // This has to be a fatal check, because the lines below index the first question.
    ASSERT_EQ(client.questions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(client.questions[0].key_type, "ecdsa-sha2-nistp256");
      // The question must show the fingerprint of the key the server presented, whatever was
      // pinned. In the last case that differs from the pin in the settings.
      EXPECT_EQ(client.questions[0].fingerprint, right);
    }
    EXPECT_TRUE(client.close(pool));
  }
}

// Runs one table of key logins against one server: key files, agents, both together, and the
// refusals with their exact wording. The server accepts its own client key and the three keys
// authorized below; the stranger key is deliberately left out, so every refusal comes from it or
// from the encrypted file.
TEST_P(PeerSessions, KeyLogins) {
  tc::test::SshServer server(sshd_peers::options(GetParam()));
  tc::test::TempDir keys;
  const KeyPair rsa = session_testing::make_key(keys, "rsa", "rsa");
  const KeyPair stranger = session_testing::make_key(keys, "stranger", "ecdsa");
  const KeyPair locked = session_testing::make_key(keys, "locked", "ecdsa", "passphrase");
  const KeyPair ed25519 = session_testing::make_key(keys, "ed25519", "ed25519");
  ASSERT_FALSE(rsa.private_text.empty());
  ASSERT_FALSE(ed25519.private_text.empty());
  ASSERT_FALSE(stranger.private_text.empty());
  ASSERT_FALSE(locked.private_text.empty());
  server.authorize("root", rsa.public_line);
  // The encrypted key is authorized too, so its case cannot fail because the server does not know
  // the key.
  server.authorize("root", locked.public_line);
  server.authorize("root", ed25519.public_line);
  // Each agent holds a single key, so the result of a case tells which key was offered. The RSA
  // and ECDSA files are also covered by agentless cases, while the Ed25519 key is used through its
  // agent alone.
  session_testing::Agent rsa_agent;
  ASSERT_TRUE(rsa_agent.add(rsa.path));
  session_testing::Agent ed25519_agent;  // keys no file login here reads
  ASSERT_TRUE(ed25519_agent.add(ed25519.path));
  session_testing::Agent stranger_agent;
  ASSERT_TRUE(stranger_agent.add(stranger.path));

  struct Case {
    const char* name;
    // Edits the settings from key_login before the pool is made. An empty function leaves the
    // plain login with the server's own client key.
    std::function<void(Settings&)> change;
    int32_t domain;
    int32_t code;
    int32_t underlying;
    // Compared as a substring. The empty text of the successful cases is found at position 0 of
    // any message, so for them the domain and the codes decide.
    std::string message;  // a part of it
  };
  const Case cases[] = {
      {"ECDSA key file", [](Settings&) {}, TOVELSSH_ERROR_DOMAIN_NONE, 0, 0, ""},
      {"ECDSA key file with its public-key line",
       [&](Settings& s) { s.public_key = server.client_public_key() + "\n"; }, TOVELSSH_ERROR_DOMAIN_NONE, 0, 0,
       ""},
      {"RSA key file", [&](Settings& s) { s.private_key = rsa.private_text; }, TOVELSSH_ERROR_DOMAIN_NONE, 0, 0,
       ""},
      {"agent alone, holding an RSA key",
       [&](Settings& s) {
         // With the kind set to identity and the private key cleared, nothing but the agent can
         // sign in. The cases that only set the identity keep the key file as the second choice.
         s.kind = TOVELSSH_AUTH_IDENTITY;
         s.private_key.clear();
         s.identity = rsa_agent.socket();
       },
       TOVELSSH_ERROR_DOMAIN_NONE, 0, 0, ""},
      {"agent alone, holding an Ed25519 key",
       [&](Settings& s) {
         s.kind = TOVELSSH_AUTH_IDENTITY;
         s.private_key.clear();
         s.identity = ed25519_agent.socket();
       },
       TOVELSSH_ERROR_DOMAIN_NONE, 0, 0, ""},
      {"agent identities refused, then the key file",
       [&](Settings& s) { s.identity = stranger_agent.socket(); }, TOVELSSH_ERROR_DOMAIN_NONE, 0, 0, ""},
      {"agent alone, holding a key the server refuses",
       [&](Settings& s) {
         s.kind = TOVELSSH_AUTH_IDENTITY;
         s.private_key.clear();
         s.identity = stranger_agent.socket();
       },
       TOVELSSH_ERROR_DOMAIN_SSH, 4, -18,
       "The server refused the key of your SSH agent for the user root. On the server, check that its public key "
       "is in .ssh/authorized_keys in root's home folder, and that this file and its folder can be changed by root "
       "alone."},
      {"key file the server refuses", [&](Settings& s) { s.private_key = stranger.private_text; },
       TOVELSSH_ERROR_DOMAIN_SSH, 4, -18,
       "The server refused the key " + stranger.fingerprint + " for the user root. On the server, check"},
      {"agent and key file both refused",
       [&](Settings& s) {
         // With both refused, the message leads with the fingerprint of the key file and mentions
         // the agent in brackets, so the user learns that two keys were tried.
         s.identity = stranger_agent.socket();
         s.private_key = stranger.private_text;
       },
       TOVELSSH_ERROR_DOMAIN_SSH, 4, -18,
       "The server refused the key " + stranger.fingerprint + " for the user root (and the key of your SSH agent)."},
      {"encrypted key file",
       [&](Settings& s) {
         // The passphrase is the one the key was made with, and the server would accept the key.
         // The expected error is therefore about the file being encrypted, not about a wrong
         // passphrase or a refused key.
         s.private_key = locked.private_text;
         s.passphrase = "passphrase";
       },
       TOVELSSH_ERROR_DOMAIN_SSH, 4, -33, "encrypted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client and pool for each case, so that no session or answer from the case before can
    // make this one succeed.
    Client client;
    Settings settings = key_login(server);
    c.change(settings);
    TovelSSHSessionPool* pool = client.pool(settings);
    ASSERT_NE(pool, nullptr);
    Outcome done = client.connect(pool);
    EXPECT_EQ(done.kind, TOVELSSH_EVENT_DONE);
    EXPECT_EQ(done.domain, c.domain) << done.message << " / " << done.detail;
    EXPECT_EQ(done.code, c.code);
    EXPECT_EQ(done.underlying, c.underlying);
    EXPECT_NE(done.message.find(c.message), std::string::npos) << done.message;
    EXPECT_TRUE(client.close(pool));
  }
}

TEST_F(Sessions, PasswordLogins) {
  if (!tc::test::have_test_users()) GTEST_SKIP() << "the test users are missing (scripts/bootstrap makes them as root)";
  const tc::test::TestUser user = tc::test::test_user(1);
  tc::test::SshServer server;
  tc::test::SshServerOptions only_keyboard;
  // With the password method switched off, a login on this server can succeed only if the engine
  // goes on to keyboard-interactive with the same password.
  only_keyboard.config = {"PasswordAuthentication no"};
  tc::test::SshServer keyboard_server(only_keyboard);
  struct Case {
    const char* name;
    const tc::test::SshServer* server;
    std::string password;
    int32_t domain;
  };
  const Case cases[] = {
      {"password", &server, user.password, TOVELSSH_ERROR_DOMAIN_NONE},
      {"keyboard-interactive", &keyboard_server, user.password, TOVELSSH_ERROR_DOMAIN_NONE},
      {"wrong password", &server, "not-" + user.password, TOVELSSH_ERROR_DOMAIN_SSH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    // Port and pin come from the server of the case, since the two servers listen on different
    // ports. The key is cleared below, which leaves the password as the only way in.
    Settings settings = key_login(*c.server);
    settings.user = user.name;
    settings.kind = TOVELSSH_AUTH_PASSWORD;
    settings.private_key.clear();
    settings.password = c.password;
    TovelSSHSessionPool* pool = client.pool(settings);
    ASSERT_NE(pool, nullptr);
    Outcome done = client.connect(pool);
    EXPECT_EQ(done.domain, c.domain) << done.message;
    if (c.domain != TOVELSSH_ERROR_DOMAIN_NONE) {
      EXPECT_EQ(done.code, 4);
      EXPECT_EQ(done.underlying, LIBSSH2_ERROR_AUTHENTICATION_FAILED);
      EXPECT_EQ(done.message, "The server refused the password for the user " + user.name +
                                  ". Check the password, and on the server that " + user.name +
                                  " may sign in with a password.");
    }
    EXPECT_TRUE(client.close(pool));
  }
}

// A password left to the application is asked for only once the host key
// is trusted, and once for the pool: its next session (after the first was
// lost) signs in with it. A password the server refused is asked again.
TEST_F(Sessions, APasswordOnRequestIsAskedOnceTheHostIsTrusted) {
  if (!tc::test::have_test_users()) GTEST_SKIP() << "the test users are missing (scripts/bootstrap makes them as root)";
  const tc::test::TestUser user = tc::test::test_user(1);
  tc::test::SshServer server;
  Settings settings = key_login(server);
  settings.user = user.name;
  settings.kind = TOVELSSH_AUTH_PASSWORD;
  settings.private_key.clear();
  settings.password_on_request = true;
  // The order matters as much as the content: the password must not be requested before the host
  // key has been accepted.
  const std::vector<int32_t> key_then_password = {TOVELSSH_EVENT_HOST_KEY, TOVELSSH_EVENT_LOGIN_PASSWORD};

  {
    SCOPED_TRACE("a key not trusted: no password is asked");
    Client client;
    client.trust = false;
    client.login_password = user.password;
    // The pin stays empty for this block and the next, so both start with the host-key question.
    // It is set again before the last two blocks, which then expect password requests alone.
    settings.pin.clear();
    TovelSSHSessionPool* pool = client.pool(settings);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(client.connect(pool).domain, TOVELSSH_ERROR_DOMAIN_HOST_KEY);
    // The list must hold the host-key question and nothing else, although a password was ready to
    // be given.
    EXPECT_EQ(client.asked, std::vector<int32_t>{TOVELSSH_EVENT_HOST_KEY});
  }
  {
    SCOPED_TRACE("the key trusted, then the password; a new session uses it");
    Client client;
    client.login_password = user.password;
    TovelSSHSessionPool* pool = client.pool(settings);
    ASSERT_NE(pool, nullptr);
    const Outcome first = client.connect(pool, 1);
    EXPECT_EQ(first.domain, TOVELSSH_ERROR_DOMAIN_NONE) << first.message;
    EXPECT_EQ(client.asked, key_then_password);
    // The session goes; the next one is made with what the pool kept.
    channel_testing::Live live = channel_testing::live_session(pool);
    // A reactor here means the pool holds a live session. Without this check, closing the session
    // below would prove nothing about the next one.
    ASSERT_NE(live.reactor, nullptr);
    // The session is closed on the pool's own queue, and the pool itself stays open. The check
    // that follows makes sure the session is gone, so the second connect has to build a new one
    // rather than reuse it.
    engine_testing::run_on(pool->queue, [&] { tovelsshpriv_session_pool_close_session(pool, &live.handle); });
    ASSERT_EQ(channel_testing::live_session(pool).reactor, nullptr);
    const Outcome again = client.connect(pool, 2);
    EXPECT_EQ(again.domain, TOVELSSH_ERROR_DOMAIN_NONE) << again.message;
    // Still the same two entries after the second login: the pool kept the trust in the host key
    // as well as the password, and asked for neither again.
    EXPECT_EQ(client.asked, key_then_password);
    EXPECT_TRUE(client.close(pool));
  }
  settings.pin = server.host_key_fingerprint("ecdsa");
  {
    SCOPED_TRACE("declined");
    Client client;
    // No login password is set on this client, which makes it decline the request. That must end
    // as a cancelled sign-in, with a message different from the one for a password the server
    // refused.
    TovelSSHSessionPool* pool = client.pool(settings);
    ASSERT_NE(pool, nullptr);
    const Outcome done = client.connect(pool);
    EXPECT_EQ(done.domain, TOVELSSH_ERROR_DOMAIN_SSH);
    EXPECT_EQ(done.code, 4);
    EXPECT_EQ(done.message, "SSH authentication cancelled.");
    EXPECT_EQ(client.asked, std::vector<int32_t>{TOVELSSH_EVENT_LOGIN_PASSWORD});
  }
  {
    SCOPED_TRACE("refused, then asked again");
    Client client;
    client.login_password = "not-" + user.password;
    TovelSSHSessionPool* pool = client.pool(settings);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(client.connect(pool, 1).underlying, LIBSSH2_ERROR_AUTHENTICATION_FAILED);
    // The same pool is used again after the failure. Two requests in the list show that the
    // refused password was dropped; had it been kept, the second connect would have failed with
    // it.
    client.login_password = user.password;
    const Outcome done = client.connect(pool, 2);
    EXPECT_EQ(done.domain, TOVELSSH_ERROR_DOMAIN_NONE) << done.message;
    EXPECT_EQ(client.asked,
              (std::vector<int32_t>{TOVELSSH_EVENT_LOGIN_PASSWORD, TOVELSSH_EVENT_LOGIN_PASSWORD}));
  }
}

TEST_P(PeerSessions, ConcurrentCallersShareOneConnection) {
  tc::test::SshServer server(sshd_peers::options(GetParam()));
  Client client;
  TovelSSHSessionPool* pool = client.pool(key_login(server));
  ASSERT_NE(pool, nullptr);
  // Both connects are started before either is waited for, so the second can arrive while the
  // first is still being made. The tags, 1 and 2, match each result to its caller.
  ASSERT_TRUE(tovelssh_session_pool_connect(pool, 1));
  ASSERT_TRUE(tovelssh_session_pool_connect(pool, 2));
  EXPECT_EQ(client.wait(1).domain, TOVELSSH_ERROR_DOMAIN_NONE);
  EXPECT_EQ(client.wait(2).domain, TOVELSSH_ERROR_DOMAIN_NONE);
  // A caller that comes later gets the live session at once.
  EXPECT_EQ(client.connect(pool, 3).domain, TOVELSSH_ERROR_DOMAIN_NONE);
  // One connection, one handshake, one login.
  ASSERT_TRUE(server.wait_for_log("Accepted publickey"));
  // Checked only after all three callers have their result, so a second login made for any of them
  // would be counted here.
  EXPECT_EQ(count(server.log(), "Accepted publickey"), 1u);
  EXPECT_TRUE(client.close(pool));
  // The connection ends with the pool: sshd's process for it goes.
  EXPECT_TRUE(tc::test::wait_until([&] { return tc::test::descendants_of(server.pid()).empty(); }));
}

TEST_F(Sessions, ADroppedConnectionIsNotHandedOutAgain) {
  tc::test::SshServer server;
  Client client;
  // An empty script makes this a plain relay to the real sshd. Destroying it cuts the connection
  // and closes the port while sshd keeps running, and the pin still matches because the host key
  // is sshd's own.
  auto relay = std::make_unique<session_testing::ScriptedServer>("", server.port());
  Settings settings = key_login(server);
  settings.port = relay->port();
  TovelSSHSessionPool* pool = client.pool(settings);
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(client.connect(pool, 1).domain, TOVELSSH_ERROR_DOMAIN_NONE);
  relay.reset();  // the connection drops; nothing listens on the port any more
  // Until the session notices, callers still get it; then a new connection
  // is tried, which the closed port refuses.
  uint64_t tag = 2;
  Outcome done;
  // Success here means the pool still handed out the old session, so the attempt is repeated until
  // one fails. Each attempt takes a new tag, which keeps its result apart from the earlier ones.
  ASSERT_TRUE(engine_testing::wait_until([&] {
    done = client.connect(pool, tag++);
    return done.domain != TOVELSSH_ERROR_DOMAIN_NONE;
  }));
  EXPECT_EQ(done.code, 6);
  EXPECT_EQ(done.errno_value, ECONNREFUSED);
  EXPECT_TRUE(client.close(pool));
}

TEST_F(Sessions, ServersThatMisbehaveBeforeTheKeyExchange) {
  tc::test::SshServer server;
  struct Case {
    const char* name;
    std::string script;
    bool relay;  // the script, then the real server
    // Empty for the case that must succeed; otherwise the full message expected.
    std::string message;
    int32_t underlying;
  };
  const Case cases[] = {
      {"text lines before the identification", "Welcome.\r\nPlease behave.\r\n", true, "", 0},
      {"SSH 1.5", "SSH-1.5-Old\r\n", false, "The SSH handshake with the server failed: server does not support SSH 2.",
       LIBSSH2_ERROR_BANNER_RECV},
      {"300 bytes without a line end", std::string(300, 'x'), false,
       "The SSH handshake with the server failed: invalid or oversized SSH banner.", LIBSSH2_ERROR_BANNER_RECV},
      {"a NUL byte in the identification", std::string("SSH-2.0-a\0b\r\n", 13), false,
       "The SSH handshake with the server failed: invalid or oversized SSH banner.", LIBSSH2_ERROR_BANNER_RECV},
      {"nothing at all", "", false, "The SSH handshake with the server failed: timed out waiting for the SSH server.",
       LIBSSH2_ERROR_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stalled server is given up on after the handshake's limit (60 seconds
    // in use). Only the case that waits for it gets a short one: the others
    // end on their own, and a whole handshake through the relay must not race
    // a short limit on a loaded machine.
    tovelsshpriv_handshake_set_time_limit(c.underlying == LIBSSH2_ERROR_TIMEOUT ? 300 : 60000);
    // With a port the server sends the script and then relays to the real sshd; with 0 it has only
    // the script to send.
    session_testing::ScriptedServer scripted(c.script, c.relay ? server.port() : 0);
    Client client;
    Settings settings = key_login(server);
    settings.port = scripted.port();
    TovelSSHSessionPool* pool = client.pool(settings);
    ASSERT_NE(pool, nullptr);
    Outcome done = client.connect(pool);
    EXPECT_EQ(done.kind, TOVELSSH_EVENT_DONE);
    if (c.message.empty()) {
      EXPECT_EQ(done.domain, TOVELSSH_ERROR_DOMAIN_NONE) << done.message;
    } else {
      EXPECT_EQ(done.domain, TOVELSSH_ERROR_DOMAIN_SSH);
      EXPECT_EQ(done.code, 2);
      EXPECT_EQ(done.underlying, c.underlying);
      EXPECT_EQ(done.message, c.message);
      // A failed handshake must also close the socket, which the scripted server sees from its
      // end.
      EXPECT_TRUE(tc::test::wait_until([&] { return scripted.client_closed(); }));
    }
    EXPECT_TRUE(client.close(pool));
  }
  // The time limit belongs to no pool or client and would outlast this test, so it goes back to
  // the value in use.
  tovelsshpriv_handshake_set_time_limit(60000);
}

TEST_F(Sessions, ClosingThePoolEndsAConnectInProgress) {
  tc::test::SshServer server;
  struct Case {
    const char* name;
    bool stalled_server;  // else the real one, whose host key nobody answers for
  };
  // The two cases stop the creation at different points: one while the engine waits for the
  // server, the other while it waits for the user.
  for (const Case& c : {Case{"during a stalled handshake", true}, Case{"during the host-key question", false}}) {
    SCOPED_TRACE(c.name);
    session_testing::ScriptedServer stalled("");
    Client client;
    // With no answer set, the host-key question stays open, and the cleared pin makes sure that it
    // is asked.
    client.trust.reset();
    Settings settings = key_login(server);
    settings.pin.clear();
    if (c.stalled_server) settings.port = stalled.port();
    TovelSSHSessionPool* pool = client.pool(settings);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(tovelssh_session_pool_connect(pool, 1));
    // The close must come when the connect has really reached the intended point. Without this
    // wait it could arrive earlier and test something else.
    if (c.stalled_server) {
      ASSERT_TRUE(tc::test::wait_until([&] { return stalled.accepted(); }));
    } else {
      ASSERT_TRUE(client.wait_for_question());
    }
    ASSERT_TRUE(tovelssh_session_pool_close(pool, 9));
    // The close has to finish both requests: the pending connect under tag 1 with an error, and
    // the close itself under tag 9.
    Outcome done = client.wait(1);
    EXPECT_EQ(done.kind, TOVELSSH_EVENT_DONE);
    EXPECT_EQ(done.domain, TOVELSSH_ERROR_DOMAIN_SSH);
    EXPECT_EQ(done.code, 16);
    EXPECT_EQ(done.message, "The SSH connection is closing.");
    EXPECT_EQ(client.wait(9).kind, TOVELSSH_EVENT_CLOSED);
    // Takes the place of client.close in the other tests, because this pool has already been
    // closed directly.
    client.forget(pool);
    if (c.stalled_server) {
      EXPECT_TRUE(tc::test::wait_until([&] { return stalled.client_closed(); }));
    }
  }
}

TEST(Addresses, ThatCannotBeReachedGiveTheirErrors) {
  const tc::test::ClosedPort refusing;
  const std::string port = std::to_string(refusing.port());
  struct Case {
    const char* name;
    std::string host;
    int port;
    // Only the start is compared, because the reason after "Could not find the host" comes from
    // name resolution and its wording can differ. The final full stop is checked separately.
    std::string message_start;
    // Zero for the name that does not resolve: that failure comes from the resolver and has no
    // errno, unlike the refused connection.
    int32_t errno_value;
  };
  const Case cases[] = {
      {"refused", "127.0.0.1", refusing.port(),
       "Could not connect to 127.0.0.1 port " + port + ": connection refused.",
       ECONNREFUSED},
      {"resolves nowhere", "nothing.invalid", 22, "Could not find the host nothing.invalid: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    Settings settings;
    settings.host = c.host;
    settings.port = c.port;
    settings.kind = TOVELSSH_AUTH_PASSWORD;
    settings.password = "unused";
    TovelSSHSessionPool* pool = client.pool(settings);
    ASSERT_NE(pool, nullptr);
    Outcome done = client.connect(pool);
    EXPECT_EQ(done.kind, TOVELSSH_EVENT_DONE);
    EXPECT_EQ(done.domain, TOVELSSH_ERROR_DOMAIN_SSH);
    EXPECT_EQ(done.code, 6);
    EXPECT_EQ(done.errno_value, c.errno_value);
    // A reverse search limited to position 0 matches only at the very start, so this is a "starts
    // with" check.
    EXPECT_EQ(done.message.rfind(c.message_start, 0), 0u) << done.message;
    EXPECT_EQ(done.message.back(), '.');
    EXPECT_TRUE(client.close(pool));
  }
}

// Names that the connector resolves through the test: each maps to numeric
// addresses (with ports of their own); "held.test" waits until released.
struct TestNames {
  // Everything is static because the resolver is installed as a plain function and gets no object.
  // The lock guards all the members below, which the tests and the resolving thread share.
  static inline std::mutex lock;
  static inline std::condition_variable changed;
  static inline std::map<std::string, std::vector<std::pair<std::string, int>>> names;
  static inline bool holding = false;
  static inline int held = 0;  // resolutions waiting

  // Keeps to the contract of getaddrinfo: 0 with a list, or an EAI code. The service argument is
  // ignored, since each address in the table brings its own port; this lets one name lead to
  // several listeners on the loopback address.
  static int resolve(const char* host, const char*, const addrinfo* hints, addrinfo** out) {
    std::unique_lock guard(lock);
    if (std::string(host) == "held.test") {
      // Announced before the wait, so a test can tell that the resolution is under way. Once
      // released it answers that the name is unknown, and so leads to no address.
      ++held;
      changed.notify_all();
      changed.wait(guard, [] { return !holding; });
      --held;
      return EAI_NONAME;
    }
    const auto found = names.find(host);
    if (found == names.end()) return EAI_NONAME;
    addrinfo* first = nullptr;
    // Points at the link where the next result belongs. After each lookup it moves to the end of
    // the list, so two table entries become one list in the order of the table.
    addrinfo** tail = &first;
    for (const auto& [address, port] : found->second) {
      // A copy, since the caller's hints are constant. The numeric flags keep the real lookup from
      // asking any name service.
      addrinfo numeric = *hints;
      numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
      if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &numeric, tail) != 0) break;
      while (*tail != nullptr) tail = &(*tail)->ai_next;
    }
    *out = first;
    // If a lookup fails, the addresses gathered before it are still returned; with none at all the
    // name counts as unknown.
    return first != nullptr ? 0 : EAI_NONAME;
  }

  TestNames() { tovelsshpriv_connector_set_resolver(resolve); }
  // Also resets the address limit, which a test may have shortened, so that the tests after it do
  // not inherit the resolver, the limit or the names.
  ~TestNames() {
    tovelsshpriv_connector_set_resolver(nullptr);
    tovelsshpriv_connector_set_address_limit(10000);
    std::lock_guard guard(lock);
    names.clear();
  }
};

// A loopback port whose listener's queue is full: connects to it hang.
class SilentPort {
 public:
  // The address asks for port 0, so the system picks a free one and getsockname reads it back.
  // With a backlog of 0 Linux still queues one connection, which the filler takes; later attempts
  // get no answer. Both sockets must stay open for as long as the port is to be silent.
  SilentPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(listener_, 0);
    port_ = ntohs(address.sin_port);
    // One connection fills the queue; it is never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~SilentPort() {
    ::close(filler_);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1, filler_ = -1, port_ = 0;
};

TEST(Addresses, EachAddressHasItsLimitAndTheNextOneIsTried) {
  TC_REQUIRE_SSHD();
  tc::test::SshServer server;
  TestNames names;
  SilentPort silent, also_silent;
  // Long enough to tell a waited-out limit from a connect that fails at once: one silent address
  // must take at least 1 second, two at least 2 seconds.
  constexpr auto kLimit = std::chrono::milliseconds(1000);
  tovelsshpriv_connector_set_address_limit(kLimit.count());
  {
    std::lock_guard guard(TestNames::lock);
    // The order is what is tested: the silent address comes first, so reaching sshd requires
    // giving up on it and going on to the next.
    TestNames::names["silent-then-sshd.test"] = {{"127.0.0.1", silent.port()}, {"127.0.0.1", server.port()}};
    TestNames::names["all-silent.test"] = {{"127.0.0.1", silent.port()}, {"127.0.0.1", also_silent.port()}};
  }
  struct Case {
    const char* host;
    int32_t domain;
    std::string message;
    int addresses_given_up;
  };
  const Case cases[] = {
      {"silent-then-sshd.test", TOVELSSH_ERROR_DOMAIN_NONE, "", 1},
      {"all-silent.test", TOVELSSH_ERROR_DOMAIN_SSH,
       "Could not connect to all-silent.test port " + std::to_string(server.port()) + ": connection timed out.",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Client client;
    Settings settings = key_login(server);
    // The port in the settings stays sshd's, although the test names lead to ports of their own.
    // This is why the expected message names server.port() and not a silent port.
    settings.host = c.host;
    TovelSSHSessionPool* pool = client.pool(settings);
    ASSERT_NE(pool, nullptr);
    const auto started = std::chrono::steady_clock::now();
    const Outcome done = client.connect(pool);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(done.domain, c.domain) << done.message;
    EXPECT_EQ(done.message, c.message);
    // Every silent address was waited for up to its limit, and no longer
    // than the first limit was the whole connect held back by one.
    EXPECT_GE(took, kLimit * c.addresses_given_up);
    if (c.domain != TOVELSSH_ERROR_DOMAIN_NONE) {
      EXPECT_EQ(done.errno_value, ETIMEDOUT);
    }
    EXPECT_TRUE(client.close(pool));
  }
}

TEST(Addresses, ClosingWhileTheNameIsResolvedEndsTheConnectAtOnce) {
  // Declared before the client and so destroyed after it, which keeps the test resolver installed
  // until the client is gone.
  TestNames names;
  {
    std::lock_guard guard(TestNames::lock);
    // Set before the connect starts; otherwise the resolver could run through without waiting.
    TestNames::holding = true;
  }
  Client client;
  Settings settings;
  settings.host = "held.test";
  settings.kind = TOVELSSH_AUTH_PASSWORD;
  settings.password = "unused";
  TovelSSHSessionPool* pool = client.pool(settings);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(tovelssh_session_pool_connect(pool, 1));
  {
    std::unique_lock guard(TestNames::lock);
    // Waits until the resolver is really inside the held lookup, so the close below meets a
    // resolution in progress.
    ASSERT_TRUE(TestNames::changed.wait_for(guard, std::chrono::seconds(30), [] { return TestNames::held == 1; }));
  }
  ASSERT_TRUE(tovelssh_session_pool_close(pool, 9));
  // The resolution still runs; the connect is cancelled without waiting for it.
  const Outcome done = client.wait(1);
  EXPECT_EQ(done.kind, TOVELSSH_EVENT_DONE);
  EXPECT_EQ(done.domain, TOVELSSH_ERROR_DOMAIN_SSH);
  EXPECT_EQ(done.code, 15);
  EXPECT_EQ(done.message, "The SSH operation was cancelled.");
  {
    std::lock_guard guard(TestNames::lock);
    // Still 1 after the connect has reported its end, which proves that the result did not wait
    // for the resolver. Only then is the lookup released.
    EXPECT_EQ(TestNames::held, 1);
    TestNames::holding = false;
  }
  TestNames::changed.notify_all();
  // Its late answer is dropped, and the pool's close completes after it.
  EXPECT_EQ(client.wait(9).kind, TOVELSSH_EVENT_CLOSED);
  client.forget(pool);
}

// Runs each PeerSessions test once for every peer, with the peer's name as the parameter.
TC_INSTANTIATE_FOR_PEERS(PeerSessions);

}  // namespace
