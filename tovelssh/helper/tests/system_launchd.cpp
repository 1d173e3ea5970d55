// launchd service addresses, built into a Linux helper for tests and run
// against a stand-in launchctl that keeps its jobs in files.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame_harness.hpp"
#include "tovelssh/trb1.h"

namespace helper_test {
namespace {

const std::string service_label = "com.example.app";
// Gives "/launchd/user/com.example.app". The address names only the label; the uid comes from the
// account the helper runs as, so the same service appears in launchctl calls as
// gui/<uid>/com.example.app.
const std::string address = "/launchd/user/" + service_label;

class Launchd : public ::testing::Test {
 protected:
  // The skips come before the sandbox is made, so sandbox_ and uid_ stay unset in a skipped test.
  // That is harmless because gtest does not run the body after a skip in SetUp.
  void SetUp() override {
    account_ = plain_account();
    if (!account_) GTEST_SKIP() << "no plain account: run scripts/test-users as root";
    if (!python_available()) GTEST_SKIP() << "python3 is needed for the web app";
    program_ = launchd_helper();
    sandbox_ = std::make_unique<Sandbox>(*account_);
    sandbox_->make_directory(state());
    uid_ = std::to_string(account_->uid);
  }

  std::filesystem::path state() const { return sandbox_->root() / "launchd"; }
  // FAKE_LAUNCHD_DIR must name the folder that load() and publish() write to, so every helper
  // process here has to be started with this environment.
  std::map<std::string, std::string> environment() const {
    auto env = sandbox_->environment();
    env["FAKE_LAUNCHD_DIR"] = state().string();
    return env;
  }
  std::vector<std::string> argv(const std::vector<std::string>& words) const {
    std::vector<std::string> all = {program_.string()};
    all.insert(all.end(), words.begin(), words.end());
    return as_account(*account_, all);
  }
  // Appends, so several services can be loaded in one test, also while a helper is running. The
  // stream is a temporary that closes at the end of its statement, so the line is on disk before
  // the file is handed to the account.
  void load(const std::string& target) const {
    std::ofstream(state() / "loaded", std::ios::app) << target << "\n";
    ::chown((state() / "loaded").c_str(), account_->uid, account_->gid);
  }
  // The label goes into the variable name unchanged, dots included:
  // TOVELDUNES_SOCKET_com.example.app=<socket path>.
  void publish(const std::string& label, const std::filesystem::path& socket) const {
    sandbox_->write(state() / "environment", "TOVELDUNES_SOCKET_" + label + "=" + socket.string() + "\n", 0600,
                    account_->uid);
  }
  // Returns one entry per recorded launchctl call, oldest first. With no `calls` file the first
  // getline fails and the list is empty, which is how a test sees that launchctl was not asked.
  std::vector<std::string> calls() const {
    std::ifstream in(state() / "calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::optional<Account> account_;
  std::filesystem::path program_;
  std::unique_ptr<Sandbox> sandbox_;
  // Kept as decimal text because it is spliced into targets such as gui/1000/com.example.app and
  // compared with frame payloads.
  std::string uid_;
};

TEST_F(Launchd, ResolvesBridgesAndFollowsARestartedService) {
  auto app_socket = sandbox_->sockets() / "app.sock";
  auto app = std::make_unique<WebApp>(*account_, app_socket);
  load("gui/" + uid_ + "/" + service_label);
  publish(service_label, app_socket);
  sandbox_->write_user_allowlist(address + "\n");

  // The app, the loaded job, the published path and the allowlist must all be in place by now,
  // since the bridge resolves the address before it says hello.
  FrameChannel bridge(argv({"bridge", "--socket", address}), environment());
  ASSERT_TRUE(bridge.next_of(TOVELSSH_FRAME_HELLO, 0));
  // The start checked the address: one resolution with a throw-away job.
  auto log = calls();
  // Must stop the test on failure, because the lines below index log[0] to log[2].
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "print gui/" + uid_ + "/" + service_label);
  std::istringstream bootstrap(log[1]);
  std::string verb, domain, definition;
  bootstrap >> verb >> domain >> definition;
  EXPECT_EQ(verb + " " + domain, "bootstrap gui/" + uid_);
  const auto folder = std::filesystem::path(definition).parent_path();
  // "toveldunes-resolve." is 19 characters long, and what follows is the suffix of this one run.
  // The job's label must end in the same suffix: folder toveldunes-resolve.Ab12 goes with
  // org.toveldunes.resolve.Ab12.
  EXPECT_EQ(folder.filename().string().substr(0, 19), "toveldunes-resolve.");
  EXPECT_EQ(log[2], "bootout gui/" + uid_ + "/org.toveldunes.resolve." + folder.filename().string().substr(19));
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the resolver's files are left behind";

  // Makes one HTTP request on a new stream. It takes frames without looking at their id, so only
  // one stream may be open at a time. A refused open comes back as text, so that the failed
  // comparison shows the reason.
  auto get = [&](uint32_t id, const std::string& path) {
    bridge.send(TOVELSSH_FRAME_OPEN, id);
    auto opened = bridge.next();
    if (!opened || opened->type != TOVELSSH_FRAME_OPENED) return "not opened: " + (opened ? describe(*opened) : "");
    bridge.send(TOVELSSH_FRAME_DATA, id, http_get(path));
    std::string response;
    while (auto f = bridge.next()) {
      if (f->type == TOVELSSH_FRAME_DATA) response += f->payload;
      if (f->type == TOVELSSH_FRAME_CLOSE) break;
    }
    return http_body(response);
  };
  // The resolution is cached: the stream connects without launchctl.
  EXPECT_EQ(get(1, "/one"), "hello from /one");
  EXPECT_EQ(calls().size(), 3u);

  // The app restarts with a socket elsewhere: the stale path fails, and the
  // same open resolves again and connects.
  app.reset();
  std::filesystem::remove(app_socket);
  app_socket = sandbox_->sockets() / "moved.sock";
  app = std::make_unique<WebApp>(*account_, app_socket);
  // Has to come before the next open, which reads the new path when it resolves again.
  publish(service_label, app_socket);
  EXPECT_EQ(get(2, "/two"), "hello from /two");
  // Three calls from the start plus print, bootstrap and bootout once more: 3 + 3 = 6.
  EXPECT_EQ(calls().size(), 6u);

  bridge.close_input();
  EXPECT_EQ(bridge.exit_code(), 0);
}

TEST_F(Launchd, RefusesWhatCannotBeResolvedSafely) {
  const auto root_socket = sandbox_->sockets() / "root.sock";
  std::unique_ptr<ListeningSocket> root_owned;
  // Only a process running as root can make a socket that belongs to root, so the checks that need
  // one are under the same condition below.
  if (::getuid() == 0) root_owned = std::make_unique<ListeningSocket>(root_socket);
  const auto unpublished = "com.example.silent";
  const auto foreign = "com.example.foreign";
  // Everything tried below is listed except com.example.other, so each refusal comes from its own
  // stage. Listing ".." does not help it: the address itself is invalid.
  sandbox_->write_user_allowlist(address + "\n/launchd/user/com.example.gone\n/launchd/user/" + unpublished +
                                 "\n/launchd/user/" + foreign + "\n/launchd/user/..\n");
  // Loaded but never published, which separates "has no available socket" from the "is not loaded"
  // answer for com.example.gone.
  load("gui/" + uid_ + "/" + unpublished);
  load("gui/" + uid_ + "/" + foreign);
  publish(foreign, root_socket);
  const std::string unavailable = " has no available socket. Reinstall the app if its socket configuration is outdated.\n";

  struct Case {
    std::string address;
    std::string err;
  } cases[] = {
      {"/launchd/user/com.example.gone",
       "The launchd service com.example.gone is not loaded in gui/" + uid_ + ".\n"},
      {"/launchd/user/com.example.other", "socket is not on a safe allowlist\n"},
      {"/launchd/user/..", "Invalid launchd service address\n"},
      {"/launchd/user/" + std::string(unpublished), "The launchd service " + std::string(unpublished) + unavailable},
  };
  for (const auto& c : cases) {
    const auto r = run(argv({"bridge", "--socket", c.address}), environment());
    EXPECT_EQ(r.exit_code, 2) << c.address;
    EXPECT_EQ(r.err, c.err) << c.address;  // never "Nothing is listening" for an address
  }
  if (::getuid() == 0) {
    // A job that publishes another user's socket is not believed.
    const auto r = run(argv({"authorize", "--socket", std::string("/launchd/user/") + foreign}), environment());
    // authorize reports a refusal with exit code 3, where bridge used 2 above. The text is the
    // same as for a service that publishes nothing.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "The launchd service " + std::string(foreign) + unavailable);

    // A system service needs the root bridge, and launchctl is not even asked.
    const auto system_allowlist = sandbox_->write_system_allowlist("/launchd/system/org.example.web\n");
    // Clears the record of the earlier runs, so that an empty list speaks for the next run alone.
    std::filesystem::remove(state() / "calls");
    const auto s = run(argv({"--system-allowlist", system_allowlist.string(), "authorize", "--socket",
                             "/launchd/system/org.example.web"}),
                       environment());
    EXPECT_EQ(s.exit_code, 3);
    EXPECT_EQ(s.err, "Resolving a system service requires the root socket bridge.\n");
    EXPECT_TRUE(calls().empty());

    FrameChannel service(argv({"--system-allowlist", system_allowlist.string(), "service"}), environment());
    service.send(TOVELSSH_FRAME_AUTHORIZE, 1, "/launchd/system/org.example.web");
    const auto system_class = service.next_of(TOVELSSH_FRAME_AUTHORIZATION, 1);
    ASSERT_TRUE(system_class);
    // The class byte and the owner's uid are separate literals because a hex escape takes every
    // hex digit after it: "\x820" would be read as one character.
    EXPECT_EQ(system_class->payload, std::string("\x82", 1) + "0");
  }
  // No resolver folder of these runs is left behind.
  for (const auto& line : calls()) {
    std::istringstream words(line);
    std::string verb, domain, definition;
    words >> verb >> domain >> definition;
    // Only bootstrap lines carry a definition path as their third word.
    if (verb == "bootstrap") {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(definition).parent_path()));
    }
  }
}

TEST_F(Launchd, ServiceAuthorisesWatchesAndFindsTheHomeService) {
  sandbox_->write_user_allowlist(address + "\n");
  // No socket is published in this test, so the authorization and the watch state below rest on
  // the loaded job alone.
  load("gui/" + uid_ + "/" + service_label);
  FrameChannel service(argv({"service"}), environment());
  ASSERT_TRUE(service.next_of(TOVELSSH_FRAME_HELLO, 0));

  service.send(TOVELSSH_FRAME_AUTHORIZE, 1, address);
  const auto authorization = service.next_of(TOVELSSH_FRAME_AUTHORIZATION, 1);
  ASSERT_TRUE(authorization);
  EXPECT_EQ(authorization->payload, std::string("\x41", 1) + uid_);  // class 1, owned by the helper's user

  service.send(TOVELSSH_FRAME_WATCH, 2, address);
  const auto accepted = service.next_of(TOVELSSH_FRAME_RESULT, 2);
  ASSERT_TRUE(accepted);
  // An empty result means the watch was accepted; a refusal would carry its message here. The
  // first state follows as a frame of its own under the same id.
  EXPECT_EQ(accepted->payload, "");
  const auto state = service.next_of(TOVELSSH_FRAME_WATCH_STATE, 2);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->payload, std::string(1, '\x01'));

  service.send(TOVELSSH_FRAME_APP_REQUEST, 3, "tovel-dunes-home");
  auto reply = service.next_of(TOVELSSH_FRAME_APP_REPLY, 3);
  ASSERT_TRUE(reply);
  // A home service that is not loaded is an empty reply, not an error.
  EXPECT_EQ(reply->payload, "");
  // Loaded while the service is running: the next request must find it, so the earlier empty
  // answer may not be remembered.
  load("gui/" + uid_ + "/org.toveldunes.TovelDunes");
  service.send(TOVELSSH_FRAME_APP_REQUEST, 4, "tovel-dunes-home");
  reply = service.next_of(TOVELSSH_FRAME_APP_REPLY, 4);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "/launchd/user/org.toveldunes.TovelDunes");
}

}  // namespace
}  // namespace helper_test
