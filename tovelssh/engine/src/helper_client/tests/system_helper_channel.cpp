// Helper channels against the real sshd and the real helper, installed by the
// pool: the hello and pings of the service, two bridge streams to a Unix
// socket at once, and stand-ins on the server that stay silent (no hello;
// a hello and then no answer to pings).
#include "helper_client/helper_channel.h"
#include "helper_testing.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using channel_testing::live_session;
using engine_testing::run_on;
using session_testing::Client;

// The open and hello limits of starts whose limits are not what a test looks
// at: as long as the test waits, so that a loaded machine only makes it slow.
const uint64_t kStartLimitMs =
    static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(engine_testing::kPatience).count());

// What a channel told its owner, gathered from the reactor's queue.
struct Record {
  std::mutex lock;
  std::vector<uint32_t> outcomes;
  std::string end_message;
  std::vector<TovelSSHFrame> frames;  // payloads are not kept
  struct Open {
    TovelSSHHelperOpenRequest request{};
    Record* record = nullptr;
    TovelSSHHandle stream{};
    int outcome = -1;
  } opens[2];

  static void event(SSHReactor*, void* user, TovelSSHHandle, uint32_t outcome, int32_t, const char* message,
                    size_t length) {
    auto* r = static_cast<Record*>(user);
    std::lock_guard guard(r->lock);
    r->outcomes.push_back(outcome);
    if (outcome != TOVELSSH_HELPER_READY && message != nullptr) r->end_message.assign(message, length);
  }
  static bool frame(SSHReactor*, void* user, TovelSSHHandle, const TovelSSHFrame* frame) {
    auto* r = static_cast<Record*>(user);
    std::lock_guard guard(r->lock);
    TovelSSHFrame copy = *frame;
    copy.payload = nullptr;
    r->frames.push_back(copy);
    return true;
  }
  static void opened(SSHReactor*, const TovelSSHHelperOpenRequest* request, TovelSSHHandle, TovelSSHHandle stream,
                     uint32_t outcome, const uint8_t*, size_t) {
    auto* open = static_cast<Open*>(request->user);
    std::lock_guard guard(open->record->lock);
    open->stream = stream;
    open->outcome = static_cast<int>(outcome);
  }

  bool has_outcome(uint32_t outcome) {
    std::lock_guard guard(lock);
    return std::find(outcomes.begin(), outcomes.end(), outcome) != outcomes.end();
  }
  size_t count(uint32_t type) {
    std::lock_guard guard(lock);
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(),
                                             [&](const TovelSSHFrame& f) { return f.type == type; }));
  }
};

// Pings every 200 ms for the test's life.
class FastPings {
 public:
  FastPings() : previous_(tovelsshpriv_helper_channel_set_ping_interval(200)) {}
  ~FastPings() { tovelsshpriv_helper_channel_set_ping_interval(previous_); }

 private:
  uint64_t previous_;
};

class HelperChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_testing::agent_cleared);
    TC_REQUIRE_SSHD();
    server_ = std::make_unique<tc::test::SshServer>();
    pool_ = client_.pool(channel_testing::key_login(*server_));
    ASSERT_NE(pool_, nullptr);
    ASSERT_EQ(client_.connect(pool_).domain, TOVELSSH_ERROR_DOMAIN_NONE);
    live_ = live_session(pool_);
    ASSERT_NE(live_.reactor, nullptr);
  }
  void TearDown() override {
    if (pool_ != nullptr) client_.close(pool_);
  }

  // Installs the real helper as the pool's user (root).
  std::string helper() {
    const helper_testing::Installed installed = helper_testing::install(client_, pool_, false);
    EXPECT_EQ(installed.domain, TOVELSSH_ERROR_DOMAIN_NONE) << installed.message;
    return installed.path;
  }

  TovelSSHHandle start(Record& record, const std::string& command, bool service, uint64_t hello_ms = kStartLimitMs) {
    TovelSSHHandle handle{};
    int rc = -1;
    run_on(tovelsshpriv_reactor_queue(live_.reactor), [&] {
      TovelSSHHelperCallbacks callbacks{&record, Record::event, service ? Record::frame : nullptr};
      rc = tovelsshpriv_helper_channel_start(live_.reactor, &handle, &callbacks, command.data(), command.size(),
                                             nullptr, 0, kStartLimitMs, hello_ms);
    });
    EXPECT_EQ(rc, 0);
    return handle;
  }

  void stop(TovelSSHHandle handle) {
    run_on(tovelsshpriv_reactor_queue(live_.reactor),
           [&] { tovelsshpriv_helper_channel_stop(live_.reactor, handle, true); });
  }

  std::unique_ptr<tc::test::SshServer> server_;
  Client client_;
  TovelSSHSessionPool* pool_ = nullptr;
  channel_testing::Live live_;
};

TEST_F(HelperChannels, ServiceSaysHelloAndAnswersPings) {
  FastPings pings;
  const std::string path = helper();
  ASSERT_FALSE(path.empty());
  char* command = tovelsshpriv_helper_service_command(path.data(), path.size(), "", nullptr);
  ASSERT_NE(command, nullptr);
  Record record;
  const TovelSSHHandle channel = start(record, command, true);
  std::free(command);
  ASSERT_TRUE(engine_testing::wait_until([&] { return record.has_outcome(TOVELSSH_HELPER_READY); }));
  ASSERT_TRUE(engine_testing::wait_until([&] { return record.count(TOVELSSH_FRAME_PONG) >= 3; }));
  {
    std::lock_guard guard(record.lock);
    for (const TovelSSHFrame& f : record.frames)
      if (f.type == TOVELSSH_FRAME_PONG) {
        EXPECT_EQ(f.id, 0u);
        EXPECT_EQ(f.length, 0u);
      }
  }
  stop(channel);
  ASSERT_TRUE(engine_testing::wait_until([&] { return record.has_outcome(TOVELSSH_HELPER_STOPPED); }));
}

TEST_F(HelperChannels, BridgeCarriesTwoStreamsAtOnce) {
  const std::string path = helper();
  ASSERT_FALSE(path.empty());
  // A Unix socket the allowlist names, served by an echo. The socket is
  // root's, so the helper looks for it on a system allowlist.
  tc::test::TempDir dir;
  const std::string socket_path = (dir / "app.sock").string();
  channel_testing::Server echo(socket_path, channel_testing::echo);
  const fs::path allow = dir / "http-unix.allow";
  std::ofstream(allow) << socket_path << "\n";
  ::chmod(allow.c_str(), 0644);
  const std::string allow_path = allow.string();
  const TovelSSHAllowlistPath entry{allow_path.data(), allow_path.size(), true};
  char* arguments = tovelsshpriv_helper_allowlist_arguments(&entry, 1);
  ASSERT_NE(arguments, nullptr);
  char* command = tovelsshpriv_helper_bridge_command(path.data(), path.size(), arguments, socket_path.data(),
                                                     socket_path.size(), nullptr);
  std::free(arguments);
  ASSERT_NE(command, nullptr);
  Record record;
  const TovelSSHHandle channel = start(record, command, false);
  std::free(command);
  ASSERT_TRUE(engine_testing::wait_until([&] {
    std::lock_guard guard(record.lock);
    return !record.outcomes.empty();
  }));
  ASSERT_TRUE(record.has_outcome(TOVELSSH_HELPER_READY)) << record.end_message;

  SSHReactor* r = live_.reactor;
  run_on(tovelsshpriv_reactor_queue(r), [&] {
    for (auto& open : record.opens) {
      open.record = &record;
      open.request = TovelSSHHelperOpenRequest{Record::opened, &open};
      TovelSSHHandle stream{};
      EXPECT_EQ(tovelsshpriv_helper_stream_open(r, channel, &stream, &open.request, 30000), 0);
    }
  });
  ASSERT_TRUE(engine_testing::wait_until([&] {
    std::lock_guard guard(record.lock);
    return record.opens[0].outcome >= 0 && record.opens[1].outcome >= 0;
  }));
  int local[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(record.opens[i].outcome, TOVELSSH_STREAM_OPENED);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    local[i] = pair[0];
    bool attached = false;
    run_on(tovelsshpriv_reactor_queue(r), [&] {
      attached = tovelsshpriv_helper_stream_attach(r, channel, record.opens[i].stream, pair[1], nullptr, 0);
    });
    ASSERT_TRUE(attached);
  }
  // Interleaved, larger than one data frame each, different bytes per stream.
  std::vector<char> data[2];
  uint64_t state = 7;
  for (auto& d : data) {
    d.resize(300000);
    channel_testing::fill(d, state);
  }
  std::thread writer([&] {
    for (size_t at = 0; at < data[0].size(); at += 30000)
      for (int i = 0; i < 2; ++i) channel_testing::send_all(local[i], data[i].data() + at, 30000);
    for (int fd : local) ::shutdown(fd, SHUT_WR);
  });
  std::string echoed[2];
  std::thread reader([&] { echoed[1] = channel_testing::read_to_end(local[1]); });
  echoed[0] = channel_testing::read_to_end(local[0]);
  reader.join();
  writer.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(echoed[i].size(), data[i].size());
    EXPECT_TRUE(echoed[i] == std::string(data[i].begin(), data[i].end())) << "stream " << i;
    ::close(local[i]);
  }
  // Both ended on both sides: nothing is left open on the channel.
  ASSERT_TRUE(engine_testing::wait_until([&] {
    TovelSSHHelperChannelInfo info{};
    run_on(tovelsshpriv_reactor_queue(r), [&] { tovelsshpriv_helper_channel_info(r, channel, &info); });
    return info.running && info.open_streams == 0;
  }));
  stop(channel);
}

TEST_F(HelperChannels, SudoBridgeTellsAWrongPasswordFromASlowStart) {
  if (!tc::test::have_test_users()) GTEST_SKIP() << "the test users are missing (scripts/test-users)";
  const tc::test::TestUser user = tc::test::test_user(3);
  TovelSSHSessionPool* pool = client_.pool(helper_testing::login_as(*server_, user.name));
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(client_.connect(pool).domain, TOVELSSH_ERROR_DOMAIN_NONE);
  const helper_testing::Installed installed = helper_testing::install(client_, pool, true, user.password.c_str());
  ASSERT_EQ(installed.domain, TOVELSSH_ERROR_DOMAIN_NONE) << installed.message;
  const channel_testing::Live live = live_session(pool);
  ASSERT_NE(live.reactor, nullptr);

  tc::test::TempDir dir;
  const std::string socket_path = (dir / "root.sock").string();
  channel_testing::Server echo(socket_path, channel_testing::echo);
  const fs::path allow = dir / "http-unix.allow";
  std::ofstream(allow) << socket_path << "\n";
  ::chmod(allow.c_str(), 0644);
  const std::string allow_path = allow.string();
  const TovelSSHAllowlistPath entry{allow_path.data(), allow_path.size(), true};
  char* arguments = tovelsshpriv_helper_allowlist_arguments(&entry, 1);
  ASSERT_NE(arguments, nullptr);
  char* built = tovelsshpriv_helper_bridge_sudo_command(installed.path.data(), installed.path.size(), arguments,
                                                        socket_path.data(), socket_path.size(), true, nullptr);
  std::free(arguments);
  ASSERT_NE(built, nullptr);
  const std::string command = built;
  std::free(built);

  struct Case {
    const char* what;
    std::string input;
    uint32_t outcome;
    std::string message;
  } cases[] = {
      {"wrong password", "not-it\n", TOVELSSH_HELPER_EXITED, "The sudo password was not accepted.\n"},
      {"right password", user.password + "\n", TOVELSSH_HELPER_READY, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record record;
    TovelSSHHandle channel{};
    run_on(tovelsshpriv_reactor_queue(live.reactor), [&] {
      TovelSSHHelperCallbacks callbacks{&record, Record::event, nullptr};
      // The hello may take as long as a test may wait: a wrong password must
      // end the start by itself, long before.
      EXPECT_EQ(tovelsshpriv_helper_channel_start(live.reactor, &channel, &callbacks, command.data(), command.size(),
                                                  c.input.data(), c.input.size(), kStartLimitMs, 120000),
                0);
    });
    ASSERT_TRUE(engine_testing::wait_until([&] {
      std::lock_guard guard(record.lock);
      return !record.outcomes.empty();
    }));
    {
      std::lock_guard guard(record.lock);
      EXPECT_EQ(record.outcomes.front(), c.outcome) << record.end_message;
      EXPECT_EQ(record.end_message, c.message);
    }
    if (c.outcome == TOVELSSH_HELPER_READY)
      run_on(tovelsshpriv_reactor_queue(live.reactor),
             [&] { tovelsshpriv_helper_channel_stop(live.reactor, channel, true); });
  }
  client_.close(pool);
}

TEST_F(HelperChannels, SilentStandIns) {
  FastPings pings;
  // No hello at all: the hello time-out ends the channel.
  Record mute;
  start(mute, "exec sleep 60", true, 500);
  ASSERT_TRUE(engine_testing::wait_until([&] { return mute.has_outcome(TOVELSSH_HELPER_HELLO_TIMED_OUT); }));
  EXPECT_FALSE(mute.has_outcome(TOVELSSH_HELPER_READY));

  // An exit whose output stays open (a child holds it until its input ends):
  // the channel ends a grace after the exit was reported, long before its
  // hello limit.
  Record held;
  start(held, "exec 3<&0; cat <&3 & exit 0", true);
  ASSERT_TRUE(engine_testing::wait_until([&] {
    std::lock_guard guard(held.lock);
    return !held.outcomes.empty();
  }));
  EXPECT_TRUE(held.has_outcome(TOVELSSH_HELPER_EXITED));

  // A hello, then nothing: the pings keep going out unanswered; no pong
  // reaches the owner, whose liveness rule decides (the channel itself has
  // no answer to wait for).
  tc::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string heard = (dir / "heard").string();
  Record silent;
  const TovelSSHHandle channel =
      start(silent, "printf 'TRB1\\001\\000\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000'; exec cat >'" + heard + "'",
            true);
  ASSERT_TRUE(engine_testing::wait_until([&] { return silent.has_outcome(TOVELSSH_HELPER_READY); }));
  // Three pings: 3 x 16 bytes of "TRB1", version 1, type 8, id 0, no payload.
  const std::string ping("TRB1\x01\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
  ASSERT_TRUE(engine_testing::wait_until(
      [&] { return session_testing::read_file(heard).size() >= 3 * ping.size(); }));
  {
    const std::string got = session_testing::read_file(heard);
    for (size_t at = 0; at + ping.size() <= got.size(); at += ping.size())
      EXPECT_EQ(got.substr(at, ping.size()), ping) << at;
  }
  EXPECT_EQ(silent.count(TOVELSSH_FRAME_PONG), 0u);
  EXPECT_EQ(silent.outcomes.size(), 1u);
  stop(channel);
  ASSERT_TRUE(engine_testing::wait_until([&] { return silent.has_outcome(TOVELSSH_HELPER_STOPPED); }));
}

}  // namespace
