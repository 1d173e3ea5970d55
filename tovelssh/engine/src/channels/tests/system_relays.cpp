// Relays, keepalive and relay recovery against the real sshd: HTTP over a
// direct-tcpip relay and a Unix-socket server over direct-streamlocal, with
// half-close either way; 256 MiB each way at once; a stopped server that
// fails its validation and a live one whose refusal counts as an answer;
// a lost connection told to the application with why, also when the server
// only falls silent; relays moved to a new session when theirs dies, at most
// twice; and the helper that kills a connection reaching all of its processes.
#include "channel_testing.hpp"
#include "tovelssh/ssh_errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>

#include <future>

namespace {

using channel_testing::count;
using channel_testing::key_login;
using channel_testing::open_relay;
using channel_testing::read_exactly;
using channel_testing::read_to_end;
using channel_testing::send_all;
using engine_testing::run_on;
using channel_testing::Server;
using session_testing::Client;

constexpr char kAccepted[] = "Accepted publickey for root";

class Relays : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(session_testing::agent_cleared);
        TC_REQUIRE_SSHD();
        server_ = std::make_unique<tc::test::SshServer>();
        pool_ = client_.pool(key_login(*server_));
        ASSERT_NE(pool_, nullptr);
        before_ = channel_testing::children_of(server_->pid());
        ASSERT_EQ(client_.connect(pool_).domain, TOVELSSH_ERROR_DOMAIN_NONE);
        live_ = channel_testing::live_session(pool_);
        ASSERT_NE(live_.reactor, nullptr);
    }
    void TearDown() override {
        if (server_) {
            channel_testing::signal_new_connections(server_->pid(), before_, SIGCONT);
        }
    }

    // The sshd processes of this test's connections.
    void signal_sessions(int signal) { channel_testing::signal_new_connections(server_->pid(), before_, signal); }

    size_t sessions_accepted(size_t at_least) {
        engine_testing::wait_until([&] { return count(server_->log(), kAccepted) >= at_least; });
        return count(server_->log(), kAccepted);
    }

    std::unique_ptr<tc::test::SshServer> server_;
    Client client_;
    TovelSSHSessionPool *pool_ = nullptr;
    std::vector<pid_t> before_;
    channel_testing::Live live_;
};

TEST_F(Relays, CarryHttpAndUnixSocketTrafficWithHalfCloseBothWays) {
    // The browser's side sends its request and half-closes; the page still
    // comes back in full.
    Server web(channel_testing::http_page);
    int browser = open_relay(live_.reactor, TOVELSSH_RELAY_TCP, "127.0.0.1", web.port());
    ASSERT_GE(browser, 0);
    const std::string request = "GET /hello HTTP/1.1\r\nHost: app.test\r\n\r\n";
    ASSERT_TRUE(send_all(browser, request.data(), request.size()));
    ::shutdown(browser, SHUT_WR);
    const std::string page = read_to_end(browser);
    ::close(browser);
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("<p>GET /hello HTTP/1.1</p>"), std::string::npos) << page;

    // A Unix-socket server on the server's side.
    tc::test::TempDir dir;
    const std::string path = (dir / "app.sock").string();
    Server app(path, channel_testing::echo);
    int local = open_relay(live_.reactor, TOVELSSH_RELAY_UNIX_SOCKET, path, 0);
    ASSERT_GE(local, 0);
    ASSERT_TRUE(send_all(local, "over a unix socket", 18));
    ::shutdown(local, SHUT_WR);
    EXPECT_EQ(read_to_end(local), "over a unix socket");
    ::close(local);

    // The server's side speaks first and half-closes, even before the socket
    // is attached; what the browser's side sends afterwards still arrives.
    std::promise<std::string> heard;
    Server talker([&](int fd) {
        send_all(fd, "greeting", 8);
        ::shutdown(fd, SHUT_WR);
        heard.set_value(read_to_end(fd));
    });
    int speaker = open_relay(live_.reactor, TOVELSSH_RELAY_TCP, "127.0.0.1", talker.port(), 0, true);
    ASSERT_GE(speaker, 0);
    EXPECT_EQ(read_to_end(speaker), "greeting");
    ASSERT_TRUE(send_all(speaker, "late words", 10));
    ::shutdown(speaker, SHUT_WR);
    auto words = heard.get_future();
    ASSERT_EQ(words.wait_for(engine_testing::kPatience), std::future_status::ready);
    EXPECT_EQ(words.get(), "late words");
    ::close(speaker);

    // A target nobody listens at: the channel is refused, no relay remains.
    tc::test::ClosedPort closed;
    EXPECT_EQ(open_relay(live_.reactor, TOVELSSH_RELAY_TCP, "127.0.0.1", closed.port()), -1);
}

TEST_F(Relays, QuarterGibibyteEachWayArrivesIntact) {
    Server mirror(channel_testing::echo);
    int fd = open_relay(live_.reactor, TOVELSSH_RELAY_TCP, "127.0.0.1", mirror.port());
    ASSERT_GE(fd, 0);
    constexpr size_t kTotal = 256u << 20;
    std::promise<std::string> sent_digest;
    std::thread sender([&] {
        channel_testing::Digest digest;
        std::vector<char> chunk(1 << 20);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (size_t done = 0; done < kTotal; done += chunk.size()) {
            channel_testing::fill(chunk, state);
            digest.add(chunk.data(), chunk.size());
            if (!send_all(fd, chunk.data(), chunk.size()))
                break;
        }
        ::shutdown(fd, SHUT_WR);
        sent_digest.set_value(digest.value());
    });
    channel_testing::Digest received;
    size_t total = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 30000) != 1)
            break;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        received.add(buffer.data(), static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    sender.join();
    ::close(fd);
    EXPECT_EQ(total, kTotal);
    EXPECT_TRUE(received.value() == sent_digest.get_future().get());
}

TEST_F(Relays, AStoppedServerFailsItsValidation) {
    testing::internal::CaptureStderr(); // the engine's log names the cause
    signal_sessions(SIGSTOP);
    const auto poked = std::chrono::steady_clock::now();
    tovelssh_session_pool_poke(pool_);
    // No answer within the validation's limit (5 s for a poke): the session
    // fails and leaves the pool, not before the limit and not long after.
    const bool gone =
        engine_testing::wait_until([&] { return channel_testing::live_session(pool_).reactor == nullptr; });
    const auto took = std::chrono::steady_clock::now() - poked;
    signal_sessions(SIGKILL);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(gone);
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_LT(took, std::chrono::seconds(25));
    EXPECT_NE(log.find("SSH global request timed out for application poke"), std::string::npos) << log;
    EXPECT_NE(log.find("Failing SSH session operation=2 error=-9 reason=application poke"), std::string::npos) << log;
}

// The next lost-connection notice of the client's pools: its message, or
// nothing when none came in time.
std::optional<std::string> next_loss(Client &client) {
    TovelSSHEvent event;
    while (engine_testing::next_event(client.events(), &event)) {
        if (event.kind != TOVELSSH_EVENT_SESSION_LOST)
            continue;
        const TovelSSHError &error = event.data.session_lost.error;
        EXPECT_EQ(error.domain, TOVELSSH_ERROR_DOMAIN_SSH);
        return std::string(error.message, error.message_length);
    }
    return std::nullopt;
}

TEST_F(Relays, ALostConnectionIsToldWithWhyAndTheNextConnectMakesANewOne) {
    // A killed server closes the connection: told at once. A stopped one
    // keeps it open and says nothing: with nothing sent, the keepalive asks
    // once the interval of silence has passed, and no reply in time is told.
    const uint64_t interval = tovelsshpriv_keepalive_set_idle_interval(500);
    struct Case {
        const char *name;
        int signal;
        const char *message;
    };
    const Case cases[] = {
        {"killed", SIGKILL, "The server closed the SSH connection."},
        {"stopped", SIGSTOP, "The server stopped answering."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(client_.connect(pool_).domain, TOVELSSH_ERROR_DOMAIN_NONE);
        const auto before = std::chrono::steady_clock::now();
        signal_sessions(c.signal);
        const auto loss = next_loss(client_);
        const auto took = std::chrono::steady_clock::now() - before;
        signal_sessions(SIGKILL);
        ASSERT_TRUE(loss.has_value());
        EXPECT_EQ(*loss, c.message);
        // The silent server is asked once the interval of silence has
        // passed (counted from the last traffic, which came before `before`)
        // and then has the reply's 5 s: never told lost before those.
        if (c.signal == SIGSTOP) {
            EXPECT_GE(took, std::chrono::milliseconds(5000));
        }
        before_ = channel_testing::children_of(server_->pid());
    }
    // The server itself still runs: the next connect makes a new session.
    EXPECT_EQ(client_.connect(pool_).domain, TOVELSSH_ERROR_DOMAIN_NONE);
    tovelsshpriv_keepalive_set_idle_interval(interval);
}

TEST_F(Relays, ARefusedValidationRequestCountsAsAnAnswer) {
    tovelssh_session_pool_poke(pool_);
    engine_testing::drain(pool_->queue);
    TovelSSHQueue *queue = tovelsshpriv_reactor_queue(live_.reactor);
    bool asked = false;
    run_on(queue, [&] { asked = live_.reactor->validation_pending; });
    EXPECT_TRUE(asked);
    EXPECT_TRUE(engine_testing::wait_until([&] {
        bool pending = true;
        run_on(queue, [&] { pending = live_.reactor->validation_pending || live_.reactor->ping_outstanding; });
        return !pending;
    }));
    const channel_testing::Live after = channel_testing::live_session(pool_);
    EXPECT_TRUE(channel_testing::same_session(live_, after));
    EXPECT_FALSE(tovelsshpriv_reactor_has_failed(after.reactor));
}

TEST_F(Relays, ARelayThatNeverCarriedDataMovesToANewSession) {
    Server mirror(channel_testing::echo);
    int fresh = open_relay(live_.reactor, TOVELSSH_RELAY_TCP, "127.0.0.1", mirror.port());
    int used = open_relay(live_.reactor, TOVELSSH_RELAY_TCP, "127.0.0.1", mirror.port());
    ASSERT_GE(fresh, 0);
    ASSERT_GE(used, 0);
    ASSERT_TRUE(send_all(used, "ping", 4));
    ASSERT_EQ(read_exactly(used, 4), "ping");

    signal_sessions(SIGKILL);
    ASSERT_TRUE(engine_testing::wait_until([&] {
        const channel_testing::Live now = channel_testing::live_session(pool_);
        return now.reactor && !channel_testing::same_session(now, live_);
    }));
    // The relay that carried data ended with its session.
    EXPECT_EQ(read_to_end(used), "");
    ::close(used);
    // The other one now runs on the new session.
    ASSERT_TRUE(send_all(fresh, "moved", 5));
    ::shutdown(fresh, SHUT_WR);
    EXPECT_EQ(read_to_end(fresh), "moved");
    ::close(fresh);
    EXPECT_EQ(sessions_accepted(2), 2u);
}

TEST_F(Relays, RecoveryGivesUpAfterTheSecondSessionAlsoFails) {
    // Once the first connection sits in its queue, further connects to this
    // port hang: every reopened channel times out.
    auto stuck_target = Server::never_accepting(0);
    const uint64_t previous = tovelsshpriv_relay_recovery_set_open_timeout(300);
    int fd = open_relay(live_.reactor, TOVELSSH_RELAY_TCP, "127.0.0.1", stuck_target->port());
    ASSERT_GE(fd, 0);
    signal_sessions(SIGKILL);
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
    // The first session, then one for each of the two attempts.
    EXPECT_EQ(sessions_accepted(3), 3u);
    tovelsshpriv_relay_recovery_set_open_timeout(previous);
}

// Whether the process has ended (gone, or a zombie not yet reaped).
bool ended(pid_t pid) {
    const std::string stat = session_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The tests above kill a connection through the helper; a process of the
// connection that it misses keeps the connection open, and the loss they
// wait for never comes. Here a stand-in for sshd, which has not reaped its
// connection's first process yet, as sshd has not at the moment a kill
// lands: that process made its group, forked the one that serves the
// session and ended, so the serving process is no longer in the tree under
// sshd (it happens when a kill meets sshd forking that process after an
// ordinary user's sign-in).
TEST(ConnectionSignals, ReachTheConnectionsProcessesOutsideTheTree) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t listener = ::fork();
    ASSERT_GE(listener, 0);
    if (listener == 0) {
        if (::fork() == 0) {
            ::setsid();
            const pid_t serving = ::fork();
            if (serving == 0)
                for (;;)
                    ::pause();
            const ssize_t written = ::write(ready[1], &serving, sizeof serving);
            ::_exit(written == sizeof serving ? 0 : 1);
        }
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    pid_t serving = -1;
    const bool told = ::read(ready[0], &serving, sizeof serving) == sizeof serving;
    ::close(ready[0]);
    const std::vector<pid_t> connections = channel_testing::children_of(listener);
    const bool orphaned = told && connections.size() == 1 &&
                          engine_testing::wait_until([&] { return ended(connections[0]); });
    const size_t signalled = orphaned ? channel_testing::signal_new_connections(listener, {}, SIGKILL) : 0;
    const bool gone = orphaned && engine_testing::wait_until([&] { return ended(serving); });
    if (told && !gone)
        ::kill(serving, SIGKILL);
    ::kill(listener, SIGKILL);
    ::waitpid(listener, nullptr, 0);
    ASSERT_TRUE(orphaned);
    EXPECT_GT(signalled, 0u);
    EXPECT_TRUE(gone);
}

} // namespace
