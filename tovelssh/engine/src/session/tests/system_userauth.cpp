// User authentication run on a reactor of its own against sshd, after the
// test's transport driver has done the key exchange. The driver does not
// keep the server's signature algorithms, so the operation meets what a
// server without the server-sig-algs extension looks like: an RSA key is
// offered under its plain key type "ssh-rsa".
#include "session/reactor.h"
#include "session/userauth.h"
#include "session_testing.hpp"
#include "tc/test/sshd.hpp"
#include "tovelssh/ssh_errors.h"
#include "transport_driver.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace {

using session_testing::KeyPair;
using tovelssh_test::TransportDriver;

struct Result {
  std::promise<void> done;
  TovelSSHError error{};
  std::string message;
};

void authenticated(void* user, const TovelSSHError* error) {
  auto* result = static_cast<Result*>(user);
  result->error = *error;
  result->message.assign(error->message != nullptr ? error->message : "",
                         error->message != nullptr ? error->message_length : 0);
  result->error.message = nullptr;
  result->done.set_value();
}

TEST(UserAuthOnAReactor, RsaKeyUnderPlainSshRsaEndsWithoutAPassphraseQuestion) {
  ASSERT_TRUE(session_testing::agent_cleared);
  TC_REQUIRE_SSHD();
  struct Case {
    const char* name;
    const char* accepted;  // the server's PubkeyAcceptedAlgorithms
    int32_t underlying;
    const char* message;
  };
  const Case cases[] = {
      // It takes the query, but nothing here signs with SHA-1.
      {"server that takes ssh-rsa", "ssh-rsa", LIBSSH2_ERROR_METHOD_NONE,
       "The SSH server accepts no signature algorithm that this key can use."},
      // The refusal names the user and the key, and what to check.
      {"server that refuses ssh-rsa", "rsa-sha2-512,rsa-sha2-256", LIBSSH2_ERROR_AUTHENTICATION_FAILED,
       "The server refused the key {key} for the user root. On the server, check that its public key is in "
       ".ssh/authorized_keys in root's home folder, and that this file and its folder can be changed by root "
       "alone."},
  };
  tc::test::TempDir keys;
  const KeyPair rsa = session_testing::make_key(keys, "rsa", "rsa");
  ASSERT_FALSE(rsa.private_text.empty());
  ASSERT_FALSE(rsa.fingerprint.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tc::test::SshServerOptions options;
    options.config = {std::string("PubkeyAcceptedAlgorithms ") + c.accepted};
    tc::test::SshServer server(options);
    server.authorize("root", rsa.public_line);

    TransportDriver driver;
    ASSERT_TRUE(driver.connect_to(server.port()));
    ASSERT_TRUE(driver.exchange_banners());
    ASSERT_EQ(driver.run_kex(), 0) << driver.error();
    ASSERT_EQ(driver.request_userauth(), 0) << driver.error();

    // The pool only holds the pin that the host key is compared with.
    session_testing::Client client;
    session_testing::Settings settings;
    settings.port = server.port();
    settings.private_key = rsa.private_text;
    settings.pin = server.host_key_fingerprint("ecdsa");
    TovelSSHSessionPool* pool = client.pool(settings);
    ASSERT_NE(pool, nullptr);

    TovelSSHQueue* queue = tovelsshpriv_queue_create(nullptr, "test");
    const int socket = driver.session()->socket;
    std::promise<SSHReactor*> made;
    ASSERT_TRUE(tovelsshpriv_reactor_create(
        queue, socket, driver.release(),
        [](void* user, SSHReactor* reactor) { static_cast<std::promise<SSHReactor*>*>(user)->set_value(reactor); },
        &made));
    SSHReactor* reactor = made.get_future().get();
    ASSERT_NE(reactor, nullptr);
    EXPECT_EQ(reactor->session->server_sig_algs, nullptr);

    TovelSSHAuthConfig config{};
    config.user = "root";
    config.user_length = 4;
    config.kind = TOVELSSH_AUTH_KEY;
    config.private_key = rsa.private_text.data();
    config.private_key_length = rsa.private_text.size();
    config.pool = pool;
    config.timeout_ms = 60000;
    Result result;
    engine_testing::run_on(tovelsshpriv_reactor_queue(reactor),
                           [&] { tovelsshpriv_userauth_start(reactor, &config, authenticated, &result); });
    result.done.get_future().wait();
    EXPECT_EQ(result.error.domain, TOVELSSH_ERROR_DOMAIN_SSH);
    EXPECT_EQ(result.error.code, 4);
    EXPECT_EQ(result.error.underlying_code, c.underlying);
    std::string expected = c.message;
    if (const auto at = expected.find("{key}"); at != std::string::npos) expected.replace(at, 5, rsa.fingerprint);
    EXPECT_EQ(result.message, expected);

    std::promise<void> freed;
    tovelsshpriv_reactor_close(
        reactor, [](void* user) { static_cast<std::promise<void>*>(user)->set_value(); }, &freed);
    freed.get_future().wait();
    tovelsshpriv_queue_release(queue);
  }
}

}  // namespace
