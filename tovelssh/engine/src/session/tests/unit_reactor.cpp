// The reactor's record on a local socket pair: its construction, failure,
// start and close, and the rule that the record lives until the last of its
// sources is gone. Also the server identification line as the handshake reads
// it, and the choices user authentication makes from a key and the server's
// signature algorithms.
#include "engine_testing.hpp"
#include "session/handshake.h"
#include "session/reactor.h"
#include "session/session_creation.h"
#include "session/userauth.h"
#include "tovelssh/ssh_errors.h"
#include "transport/wire_buffer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

namespace {

using engine_testing::run_on;

// A reactor built around one end of a socket pair; the test holds the other.
class ReactorTest : public ::testing::Test {
 protected:
  // The reactor is built asynchronously, so the fixture blocks on a promise until the callback
  // delivers it. pair[0] goes to the session and the reactor; pair[1] stays with the fixture.
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(tovelsshpriv_socket_pair(pair), 0);
    peer_ = pair[1];
    queue_ = tovelsshpriv_queue_create(nullptr, "test");
    TovelSSHError error{};
    void* storage = nullptr;
    TovelSSHSession* session = tovelsshpriv_session_setup(pair[0], &error, &storage);
    ASSERT_NE(session, nullptr);
    std::promise<SSHReactor*> made;
    ASSERT_TRUE(tovelsshpriv_reactor_create(
        queue_, pair[0], session,
        [](void* user, SSHReactor* reactor) { static_cast<std::promise<SSHReactor*>*>(user)->set_value(reactor); },
        &made));
    reactor_ = made.get_future().get();
    ASSERT_NE(reactor_, nullptr);
  }
  // A test that closes the reactor itself sets reactor_ to null, so the record is closed once. The
  // peer end and the queue go last, because closing still needs the queue.
  void TearDown() override {
    if (reactor_ != nullptr) close_and_wait();
    ::close(peer_);
    tovelsshpriv_queue_release(queue_);
  }

  TovelSSHQueue* reactor_queue() { return tovelsshpriv_reactor_queue(reactor_); }

  void close_and_wait() {
    // From this call on the record may be freed at any moment on its queue, so reactor_ is cleared
    // at once and only the fixture's own counter is read afterwards.
    tovelsshpriv_reactor_close(reactor_, finalized, &finalizer_calls_);
    reactor_ = nullptr;
    ASSERT_TRUE(engine_testing::wait_until([&] { return finalizer_calls_.load() > 0; }));
  }

  // It counts instead of setting a flag, so that a second call would show. The counter is atomic
  // because the test thread polls it while the reactor's side adds to it.
  static void finalized(void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }

  // Whether the peer sees the end of the stream (the reactor closed its socket).
  bool peer_sees_end() {
    // A closed socket polls readable and then gives 0 bytes. Leftover data would give 1, and a
    // socket that stays open and idle runs into the 30 second limit; both come out as false.
    pollfd entry{peer_, POLLIN, 0};
    char byte;
    return ::poll(&entry, 1, 30000) == 1 && ::recv(peer_, &byte, 1, MSG_DONTWAIT) == 0;
  }

  int peer_ = -1;
  TovelSSHQueue* queue_ = nullptr;
  SSHReactor* reactor_ = nullptr;
  std::atomic<int> finalizer_calls_{0};
};

TEST_F(ReactorTest, ClosingFreesTheRecordOnceAndClosesTheSocket) {
  // The record's fields are read on the reactor's queue, where they also change. The two sources
  // are the read and the write source of the socket, and neither is active before a start.
  run_on(reactor_queue(), [&] {
    EXPECT_EQ(reactor_->state, TOVELSSH_REACTOR_OPEN);
    EXPECT_EQ(reactor_->live_sources, 2u);
    EXPECT_EQ(reactor_->socket_sources, 2u);
    EXPECT_FALSE(reactor_->readable_active);
    EXPECT_FALSE(reactor_->writable_active);
  });
  close_and_wait();
  EXPECT_TRUE(peer_sees_end());
  EXPECT_EQ(finalizer_calls_.load(), 1);
}

// The timer is a third source, one that does not belong to the socket. Closing takes the count
// from 3 to 1, so the record is still there to be read; disposing of the timer takes it to 0, and
// only then may the finalizer run.
TEST_F(ReactorTest, ALiveTimerKeepsTheClosedRecordUntilItIsCancelled) {
  TovelSSHSource* timer = nullptr;
  // reactor_ is cleared below while the record is still in use, so the test keeps its own pointer.
  // The live timer is what keeps that pointer valid.
  SSHReactor* reactor = reactor_;
  run_on(reactor_queue(), [&] {
    timer = tovelsshpriv_reactor_timer(reactor, TOVELSSH_FOREVER, [](void*) {}, nullptr);
  });
  ASSERT_NE(timer, nullptr);
  TovelSSHQueue* queue = reactor_queue();
  // The queue is drained once more after the record is gone, so the test needs a reference that
  // does not depend on the record.
  tovelsshpriv_queue_retain(queue);
  tovelsshpriv_reactor_close(reactor_, finalized, &finalizer_calls_);
  reactor_ = nullptr;
  engine_testing::drain(queue);
  // The second round covers work that tasks of the first round put on the queue in turn.
  engine_testing::drain(queue);
  EXPECT_TRUE(peer_sees_end());  // the socket goes with its sources
  run_on(queue, [&] {
    EXPECT_EQ(finalizer_calls_.load(), 0);
    EXPECT_EQ(reactor->state, TOVELSSH_REACTOR_CLOSED);
    EXPECT_EQ(reactor->live_sources, 1u);
    tovelsshpriv_source_dispose(timer);
  });
  ASSERT_TRUE(engine_testing::wait_until([&] { return finalizer_calls_.load() > 0; }));
  // A stray second finalizer call would be on the queue by now; draining lets it show in the
  // count.
  engine_testing::drain(queue);
  EXPECT_EQ(finalizer_calls_.load(), 1);
  tovelsshpriv_queue_release(queue);
}

TEST_F(ReactorTest, AFailedReactorStaysFailedAndItsSocketIsLeftAlone) {
  // Failing is repeatable: the second call, with another code, also returns 0 and leaves the state
  // as it is.
  run_on(reactor_queue(), [&] {
    EXPECT_EQ(tovelsshpriv_reactor_fail(reactor_, 0, LIBSSH2_ERROR_PROTO), 0);
    EXPECT_EQ(tovelsshpriv_reactor_fail(reactor_, 1, LIBSSH2_ERROR_SOCKET_SEND), 0);
    EXPECT_EQ(reactor_->state, TOVELSSH_REACTOR_FAILED);
    EXPECT_FALSE(tovelsshpriv_reactor_is_open(reactor_));
  });
  // This is asked from the test's own thread, whereas the open check above is made on the queue.
  EXPECT_TRUE(tovelsshpriv_reactor_has_failed(reactor_));
  // Starting a failed session leaves its socket alone.
  tovelsshpriv_reactor_start(reactor_);
  run_on(reactor_queue(), [&] {
    EXPECT_FALSE(reactor_->readable_active);
    EXPECT_FALSE(reactor_->writable_active);
  });
}

// A second start must leave the same picture as one. The write source has to stay off, since a
// socket with room to send would otherwise signal without pause.
TEST_F(ReactorTest, StartingTwiceStartsOnce) {
  tovelsshpriv_reactor_start(reactor_);
  tovelsshpriv_reactor_start(reactor_);
  run_on(reactor_queue(), [&] {
    EXPECT_TRUE(reactor_->engaged);
    EXPECT_EQ(reactor_->phase, TOVELSSH_PHASE_RUNNING);
    EXPECT_TRUE(reactor_->readable_active);
    EXPECT_FALSE(reactor_->writable_active);  // nothing to send
  });
  // The peer going away fails the running session.
  ::shutdown(peer_, SHUT_RDWR);
  // The end of the stream reaches the reactor through its read source, some time after the
  // shutdown, so the failure is waited for.
  ASSERT_TRUE(engine_testing::wait_until([&] { return tovelsshpriv_reactor_has_failed(reactor_); }));
}

// The server's identification line as the handshake reads it, a byte at a
// time from a socket.
TEST(Banner, ServerIdentificationLines) {
  struct Case {
    const char* name;
    std::string input;
    // The sending end is closed before the read, so the reader meets the end of the stream after
    // the last byte and not a socket that is merely empty for now.
    bool close_after;
    int result;
    // With result 0 this is the banner, otherwise the error text. Null means, on success, the
    // input without its last two bytes and, on failure, that no text is compared.
    const char* banner_or_error;
  };
  // Filler for the length limit: 8 bytes of "SSH-2.0-", 245 of these and the two line end bytes
  // make 255, which must still pass.
  const std::string longest(253, 'v');
  // The NUL case gives its length, 9 + 1 + 2 = 12 bytes, because a string made from the literal
  // alone would stop at the NUL.
  const Case cases[] = {
      {"plain", "SSH-2.0-OpenSSH_9.2\r\n", false, 0, "SSH-2.0-OpenSSH_9.2"},
      {"line feed only", "SSH-2.0-x\n", false, 0, "SSH-2.0-x"},
      {"text lines first", "Hello\r\n\r\nSSH is here\r\nSSH-2.0-y\r\n", false, 0, "SSH-2.0-y"},
      {"SSH 1.99 speaks 2.0 too", "SSH-1.99-z\r\n", false, 0, "SSH-1.99-z"},
      {"255 bytes with the line end", "SSH-2.0-" + longest.substr(0, 245) + "\r\n", false, 0, nullptr},
      {"SSH 1.5", "SSH-1.5-old\r\n", false, LIBSSH2_ERROR_BANNER_RECV, "Server does not support SSH 2"},
      {"SSH- alone", "SSH-\r\n", false, LIBSSH2_ERROR_BANNER_RECV, "Server does not support SSH 2"},
      {"no line end in 255 bytes", std::string(300, 'x'), false, LIBSSH2_ERROR_BANNER_RECV,
       "Invalid or oversized SSH banner"},
      {"a NUL byte", std::string("SSH-2.0-a\0\r\n", 12), false, LIBSSH2_ERROR_BANNER_RECV,
       "Invalid or oversized SSH banner"},
      {"half a line so far", "SSH-2.0-par", false, LIBSSH2_ERROR_EAGAIN, nullptr},
      {"closed before a line", "SSH-2.0-par", true, LIBSSH2_ERROR_SOCKET_DISCONNECT,
       "Connection closed while reading SSH banner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    // The reading end is made non-blocking, so half a line ends in EAGAIN and does not hang the
    // test.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    // The whole input, 300 bytes at most, is in the socket before the reader starts, so one thread
    // can play both sides.
    ASSERT_EQ(::send(pair[1], c.input.data(), c.input.size(), 0), static_cast<ssize_t>(c.input.size()));
    if (c.close_after) ::close(pair[1]);
    // A bare session with only its socket set is enough to read a banner. The test closes that
    // socket itself after freeing the session.
    TovelSSHSession* session = tovelsshpriv_session_new();
    session->socket = pair[0];
    char buffer[TOVELSSH_SERVER_BANNER_MAX];
    size_t length = 0;
    int rc = tovelsshpriv_banner_receive(session, buffer, sizeof buffer, &length);
    EXPECT_EQ(rc, c.result);
    if (rc == 0) {
      // Cutting two bytes drops CR and LF, so a null entry suits only input that ends with both.
      const std::string expected = c.banner_or_error ? c.banner_or_error : c.input.substr(0, c.input.size() - 2);
      EXPECT_EQ(std::string(session->remote_banner, session->remote_banner_length), expected);
    } else if (c.banner_or_error) {
      const char* text = nullptr;
      tovelsshpriv_session_last_error(session, &text);
      EXPECT_STREQ(text, c.banner_or_error);
    }
    tovelsshpriv_session_free(session);
    ::close(pair[0]);
    if (!c.close_after) ::close(pair[1]);
  }
}

// A key blob starts with its type as a length-prefixed string, and the type is what the choice of
// algorithm goes by, so the rest can be filler. For "ssh-rsa" the blob has 4 + 7 + 4 + 12 = 27
// bytes.
std::string blob_of_type(const std::string& type) {
  TovelSSHWireWriter w;
  tovelsshpriv_wire_writer_init(&w, 1024);
  tovelsshpriv_wire_put_cstring(&w, type.c_str());
  tovelsshpriv_wire_put_cstring(&w, "key material");
  std::string blob(reinterpret_cast<const char*>(w.data), w.length);
  tovelsshpriv_wire_writer_free(&w);
  return blob;
}

TEST(PublicKeyAlgorithm, FollowsTheServerAndOurPreference) {
  struct Case {
    const char* name;
    const char* key_type;
    const char* server;  // server-sig-algs, or none
    const char* preference;
    // Asks for the key's own type whatever the server lists: with "rsa-sha2-512" listed, an RSA
    // key still comes out as "ssh-rsa".
    bool plain;
    int result;
    const char* algorithm;
  };
  // With a server list, our order decides: SHA-512 wins by default even when the server names
  // SHA-256 first. A listed "ssh-rsa" does not count as common ground. A certificate is matched by
  // its base name and gets its suffix back in the result.
  const Case cases[] = {
      {"RSA, server lists both", "ssh-rsa", "ssh-ed25519,rsa-sha2-256,rsa-sha2-512", nullptr, false, 0,
       "rsa-sha2-512"},
      {"RSA, server lists only SHA-256", "ssh-rsa", "rsa-sha2-256,ecdsa-sha2-nistp256", nullptr, false, 0,
       "rsa-sha2-256"},
      {"RSA, our preference first", "ssh-rsa", "rsa-sha2-512,rsa-sha2-256", "rsa-sha2-256,rsa-sha2-512", false, 0,
       "rsa-sha2-256"},
      {"RSA certificate", "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-512", nullptr, false, 0,
       "rsa-sha2-512-cert-v01@openssh.com"},
      {"RSA, server without the list", "ssh-rsa", nullptr, nullptr, false, 0, "ssh-rsa"},
      {"RSA asked plainly", "ssh-rsa", "rsa-sha2-512", nullptr, true, 0, "ssh-rsa"},
      {"RSA, nothing in common", "ssh-rsa", "ssh-rsa,ecdsa-sha2-nistp256", nullptr, false,
       LIBSSH2_ERROR_METHOD_NONE, nullptr},
      {"ECDSA is its own algorithm", "ecdsa-sha2-nistp384", "rsa-sha2-512", nullptr, false, 0,
       "ecdsa-sha2-nistp384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TovelSSHSession* session = tovelsshpriv_session_new_for_keys();
    if (c.server) session->server_sig_algs = strdup(c.server);
    if (c.preference) session->method_prefs[LIBSSH2_METHOD_SIGN_ALGO] = strdup(c.preference);
    const std::string blob = blob_of_type(c.key_type);
    char* algorithm = nullptr;
    size_t length = 0;
    EXPECT_EQ(tovelsshpriv_auth_key_algorithm(session, reinterpret_cast<const unsigned char*>(blob.data()),
                                              blob.size(), c.plain, &algorithm, &length),
              c.result);
    if (c.algorithm) {
      ASSERT_NE(algorithm, nullptr);
      EXPECT_EQ(std::string(algorithm, length), c.algorithm);
    }
    std::free(algorithm);
    tovelsshpriv_session_free(session);
  }
  // The length field promises 9 bytes but 3 follow. Such a blob is refused before the session
  // matters, which is why null can stand in for it here.
  const unsigned char truncated[] = {0, 0, 0, 9, 's', 's', 'h'};
  char* algorithm = nullptr;
  size_t length = 0;
  EXPECT_EQ(tovelsshpriv_auth_key_algorithm(nullptr, truncated, sizeof truncated, false, &algorithm, &length),
            LIBSSH2_ERROR_PROTO);
}

// A security key name loses only the "-cert-v01" part and keeps "@openssh.com", while the plain
// names lose the whole suffix. The result comes with a length, so it is compared by length and not
// as a NUL-terminated string.
TEST(PublicKeyAlgorithm, SignatureNamesDropTheCertificateSuffix) {
  const std::pair<const char*, const char*> cases[] = {
      {"rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-512"},
      {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256"},
      {"sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519@openssh.com"},
      {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"},
      {"rsa-sha2-256", "rsa-sha2-256"},
      {"-cert-v01@openssh.com", "-cert-v01@openssh.com"},  // nothing before the suffix
  };
  for (const auto& [name, base] : cases) {
    size_t length = 0;
    const char* got = tovelsshpriv_signature_algorithm_base(name, &length);
    EXPECT_EQ(std::string(got, length), base) << name;
  }
}

TEST(HostKeyFingerprint, IsUnpaddedBase64OfTheSha256Digest) {
  char out[64];
  const unsigned char abc[] = {'a', 'b', 'c'};
  // 32 digest bytes give 43 base64 characters without padding, and with the 7 of "SHA256:" that
  // makes 50.
  EXPECT_EQ(tovelsshpriv_host_key_fingerprint(abc, sizeof abc, out), 50u);
  EXPECT_STREQ(out, "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
}

}  // namespace
