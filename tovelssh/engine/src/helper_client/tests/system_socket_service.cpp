// The socket service against sshd with a stand-in for the remote helper,
// installed by the pool like the real one: answers of the wrong shape, a
// malformed authorization that ends the service, and a service that dies and
// is started again with its watches.
#include "proxies/proxy_record.hpp"
#include "proxy_testing.hpp"
#include "runtime/pool_record.hpp"
#include "session_testing.hpp"
#include "socket_testing.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace fs = std::filesystem;
using proxy_testing::AttachResult;
using proxy_testing::LocalClient;
using socket_testing::Events;
using socket_testing::Seen;

// The stand-in: hello and an empty snapshot, then per request:
//   authorize: a 193-byte authorization for paths ending in "bad.sock",
//              else class 0 owned by the helper's user;
//   icon read: for an address starting "png" a well-formed icon, for one
//              starting "junk" bytes that only begin like a PNG, else an
//              empty frame_result (the wrong answer);
//   app request: the payload reversed;
//   watch: an empty result and "present"; on its first run the stand-in
//          then exits, as a crashed service would. For a path ending
//          "late.sock" the first run exits before it answers and leaves a
//          child that answers once the process sshd started has been reaped,
//          so sshd reports the exit before it reads the answer.
// In bridge mode it fails at once. Its runs are counted in files beside it.
const char kStandIn[] = R"(#!/usr/bin/python3
import os, struct, sys, time, zlib
if sys.argv[1:] == ['--version']:
    print('tovelssh-helper 1 (stand-in)')
    sys.exit(0)
if 'bridge' in sys.argv[1:]:
    bridges = os.path.join('@FOLDER@', 'bridge-runs')
    count = int(open(bridges).read()) + 1 if os.path.exists(bridges) else 1
    open(bridges, 'w').write(str(count))
    sys.stderr.write('The stand-in bridge failed.\n')
    sys.exit(1)
runs = os.path.join('@FOLDER@', 'runs')
count = int(open(runs).read() or '0') + 1 if os.path.exists(runs) else 1
open(runs, 'w').write(str(count))
out = sys.stdout.buffer
inp = sys.stdin.buffer
def send(kind, ident, payload=b''):
    out.write(struct.pack('<4sHHII', b'TRB1', 1, kind, ident, len(payload)) + payload)
    out.flush()
def read(n):
    data = b''
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data
send(1, 0)
send(16, 0)
while True:
    magic, version, kind, ident, length = struct.unpack('<4sHHII', read(16))
    payload = read(length) if length else b''
    if kind == 8:
        send(9, ident, payload)
    elif kind == 11:
        if payload.endswith(b'bad.sock'):
            send(15, ident, b'\x40' + b'1' * 192)
        else:
            send(15, ident, b'\x40' + str(os.getuid()).encode())
    elif kind == 20:
        def chunk(name, data):
            return struct.pack('>I', len(data)) + name + data + struct.pack('>I', zlib.crc32(name + data))
        png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>II', 1, 1) + b'\x08\x06\x00\x00\x00') +
               chunk(b'IDAT', b'pixels') + chunk(b'IEND', b''))
        if payload.startswith(b'tcp png'):
            send(21, ident, png)
        elif payload.startswith(b'tcp junk'):
            send(21, ident, png[:8] + b'<script>not an icon</script>')
        else:
            send(12, ident)
    elif kind == 22:
        send(23, ident, payload[::-1])
    elif kind == 13:
        if count == 1 and payload.endswith(b'late.sock'):
            leader = os.getsid(0)
            if os.fork() != 0:
                os._exit(0)
            for _ in range(6000):
                if not os.path.exists('/proc/%d' % leader):
                    break
                time.sleep(0.01)
        send(12, ident)
        send(10, ident, b'\x01')
        if count == 1:
            sys.exit(0)
)";

class SocketService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_testing::agent_cleared);
    TC_REQUIRE_SSHD();
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing";
    events_ = tovelssh_event_queue_create();
    ASSERT_NE(events_, nullptr);
    // The stand-in, packaged like the helper, and the folder it counts in.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    std::string script = kStandIn;
    for (size_t at = script.find("@FOLDER@"); at != std::string::npos; at = script.find("@FOLDER@")) {
      script.replace(at, 8, dir_.path().string());
    }
    const fs::path program = dir_ / "tovelssh-helper";
    std::ofstream(program) << script;
    for (const char* libc : {"glibc", "musl"}) {
      const fs::path package = dir_ / ("tovelcove-helper-linux-x86_64-" + std::string(libc) + ".tar.gz");
      const auto packed = tc::test::run_command({"/bin/sh", "-c", "gzip -n -c \"$1\" > \"$2\"", "sh", program.string(),
                                         package.string()});
      ASSERT_EQ(packed.exit_code, 0) << packed.err;
    }
    log_ = std::make_unique<Events>(events_, dir_.path().string());
  }
  void TearDown() override {
    if (events_ == nullptr) return;
    if (pool_ != nullptr) {
      EXPECT_TRUE(tovelssh_session_pool_close(pool_, 1000));
    }
    if (forwarder_ != nullptr) proxy_testing::close_forwarder(forwarder_);
    if (pool_ != nullptr) {
      auto closed = log_->completion(1000);
      EXPECT_TRUE(closed && closed->kind == TOVELSSH_EVENT_CLOSED);
    }
    log_.reset();
    tovelssh_event_queue_free(events_);
  }

  TovelSSHSessionPool* pool(const tc::test::SshServer& server) {
    const std::string key = session_testing::read_file(server.client_key());
    const std::string pin = server.host_key_fingerprint("ecdsa");
    static const std::string host = "127.0.0.1";
    static const std::string user = "root";
    TovelSSHSessionConfig config{};
    config.host = host.data();
    config.host_length = host.size();
    config.port = static_cast<uint16_t>(server.port());
    config.user = user.data();
    config.user_length = user.size();
    config.auth_kind = TOVELSSH_AUTH_PRIVATE_KEY;
    config.private_key = reinterpret_cast<const uint8_t*>(key.data());
    config.private_key_length = key.size();
    config.host_key_pin = pin.data();
    config.host_key_pin_length = pin.size();
    TovelSSHError error{};
    pool_ = tovelssh_session_pool_create(events_, &config, &error);
    return pool_;
  }

  // Watches the path on a fresh server: the watch succeeds and the socket is
  // present. The first run exits; after its pause the service runs again, is
  // told of the watch again and reports the state again.
  void watch_through_a_restart(const std::string& path) {
    tc::test::SshServer server;
    TovelSSHSessionPool* target = pool(server);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(tovelssh_watch_socket(target, path.data(), path.size(), 1));
    auto watched = log_->completion(1);
    ASSERT_TRUE(watched.has_value());
    EXPECT_EQ(watched->domain, 0) << watched->message;
    for (int run = 1; run <= 2; ++run) {
      auto state = log_->of_kind(TOVELSSH_EVENT_SOCKET_STATE);
      ASSERT_TRUE(state.has_value()) << "run " << run;
      EXPECT_EQ(state->path, path);
      EXPECT_EQ(state->present, 1);
    }
    EXPECT_EQ(session_testing::read_file(dir_ / "runs"), "2");
  }

  tc::test::TempDir dir_;
  TovelSSHEventQueue* events_ = nullptr;
  std::unique_ptr<Events> log_;
  TovelSSHSessionPool* pool_ = nullptr;
  TovelSSHForwarder* forwarder_ = nullptr;
};

TEST_F(SocketService, AnswersOfTheWrongShape) {
  tc::test::SshServer server;
  TovelSSHSessionPool* target = pool(server);
  ASSERT_NE(target, nullptr);

  // An application request gets the reply bytes.
  const std::string question = "tovel-dunes-home";
  ASSERT_TRUE(tovelssh_send_helper_request(target, reinterpret_cast<const uint8_t*>(question.data()),
                                           question.size(), 1));
  auto reply = log_->completion(1);
  ASSERT_TRUE(reply && reply->kind == TOVELSSH_EVENT_HELPER_REPLY);
  EXPECT_EQ(reply->domain, 0) << reply->message;
  EXPECT_EQ(reply->data, std::string(question.rbegin(), question.rend()));

  // Icon reads: a well-formed icon is found; bytes from the server that are
  // not one, and a bare result, are wrong answers.
  struct IconCase {
    std::string address;
    bool found;
    const char* message;
  };
  const IconCase icon_cases[] = {{"png.example", true, ""},
                                 {"junk.example", false, "Invalid helper response."},
                                 {"localhost", false, "Invalid helper response."}};
  uint64_t tag = 100;
  for (const IconCase& c : icon_cases) {
    ASSERT_TRUE(tovelssh_read_endpoint_icon(target, "tcp", c.address.data(), c.address.size(), 8080, ++tag));
    auto icon = log_->completion(tag);
    ASSERT_TRUE(icon && icon->kind == TOVELSSH_EVENT_ENDPOINT_ICON) << c.address;
    EXPECT_EQ(icon->found, c.found) << c.address;
    EXPECT_EQ(icon->message, c.message) << c.address;
    if (c.found) {
      EXPECT_EQ(icon->domain, 0) << c.address;
      EXPECT_TRUE(tovelssh_endpoint_icon_is_valid(reinterpret_cast<const uint8_t*>(icon->data.data()),
                                                  icon->data.size()));
    } else {
      EXPECT_EQ(icon->domain, TOVELSSH_ERROR_DOMAIN_ENGINE) << c.address;
      EXPECT_EQ(icon->code, 10) << c.address;
      EXPECT_TRUE(icon->data.empty()) << c.address;
    }
  }

  // A malformed authorization ends the service; the connection that waited
  // for it fails with the reason.
  TovelSSHError error{};
  forwarder_ = tovelsshpriv_forwarder_create(target, 0, nullptr, &error);
  ASSERT_NE(forwarder_, nullptr);
  AttachResult result;
  LocalClient client(proxy_testing::attach_pair(forwarder_, socket_testing::host_of("/run/bad.sock"), 80, &result),
                     true);
  auto outcome = result.wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(proxy_testing::status_of(*outcome), 1u);
  auto failure = log_->of_kind(TOVELSSH_EVENT_CONNECT_FAILED);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->domain, TOVELSSH_ERROR_DOMAIN_ENGINE);
  EXPECT_EQ(failure->code, 10);
  EXPECT_EQ(failure->message, "Invalid socket channel frame.");
  EXPECT_EQ(failure->path, "/run/bad.sock");
}

TEST_F(SocketService, ADeadServiceStartsAgainWithItsWatches) { watch_through_a_restart("/run/app.sock"); }

// sshd sends the exit status as soon as it has reaped the helper, which may
// be before it has read the helper's last output from the pipe: that output
// still counts.
TEST_F(SocketService, AnswersReadAfterTheExitWasReportedStillCount) { watch_through_a_restart("/run/late.sock"); }

TEST_F(SocketService, ABridgeThatDiesAtStartIsInstalledAgainOnce) {
  tc::test::SshServer server;
  TovelSSHSessionPool* target = pool(server);
  ASSERT_NE(target, nullptr);
  TovelSSHError error{};
  forwarder_ = tovelsshpriv_forwarder_create(target, 0, nullptr, &error);
  ASSERT_NE(forwarder_, nullptr);
  // Nothing listens at the path, so sshd answers the direct open with
  // "connect failed" and a bridge is tried, whose helper dies at start.
  const std::string path = (dir_ / "app.sock").string();
  AttachResult result;
  LocalClient client(proxy_testing::attach_pair(forwarder_, socket_testing::host_of(path), 80, &result), true);
  auto outcome = result.wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(proxy_testing::status_of(*outcome), 1u);
  auto failure = log_->of_kind(TOVELSSH_EVENT_CONNECT_FAILED);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->domain, TOVELSSH_ERROR_DOMAIN_SSH);
  EXPECT_EQ(failure->code, 6);
  EXPECT_EQ(failure->message, "The stand-in bridge failed.");
  // Once with the installation the service made, once more after a fresh one.
  EXPECT_EQ(session_testing::read_file(dir_ / "bridge-runs"), "2");
}

}  // namespace
