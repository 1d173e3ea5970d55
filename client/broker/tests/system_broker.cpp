// A broker run in the test's own process, with the test playing the browser
// over the real channel (through a stand-in program started like the
// browser), the real tovel-cove-ssh against private sshd servers, and the UI
// questions answered by the headless backend.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tc/broker.hpp"
#include "tc/channel.hpp"
#include "tc/messages.hpp"
#include "tc/password_prompt.hpp"
#include "tc/sandbox.hpp"
#include "tc/server_files.hpp"
#include "tc/server_list.hpp"
#include "tc/server_list_text.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/ssh_config.hpp"
#include "tc/test/environment.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/test/web_app.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"
#include "browser_side.hpp"
#include "private_folders.hpp"

namespace {

using namespace std::chrono_literals;
using tc::Message;
using Fields = std::vector<std::string>;

constexpr auto kind = [](Message message) { return tc::kind_of(message); };

using tc::test::BrowserSide;
using tc::test::PrivateFolders;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

tc::Server fixture_server(const tc::test::SshServer& sshd, const std::string& name) {
  tc::Server server;
  server.name = name;
  server.host = sshd.host();
  server.port = sshd.port();
  server.user = "root";
  server.key_path = sshd.client_key().string();
  return server;
}

void save(const PrivateFolders& folders, const std::vector<tc::Server>& servers) {
  std::filesystem::create_directories(folders.data());
  const auto lock = tc::lock_server_settings(folders.data());
  tc::save_servers(folders.data() / "servers.txt", servers);
}

// The fixture's server saved with its host key pinned: no question to answer.
tc::Server save_pinned(const PrivateFolders& folders, const tc::test::SshServer& sshd) {
  tc::Server server = fixture_server(sshd, "Fixture");
  server.host_key = sshd.host_key_fingerprint("ecdsa");
  save(folders, {server});
  return server;
}

tc::Server saved(const PrivateFolders& folders, const std::string& id) {
  for (const tc::Server& server : tc::load_servers(folders.data() / "servers.txt"))
    if (server.id == id) return server;
  throw std::runtime_error("no such saved server");
}

// A record for a server on this machine that the stand-in workers pretend to reach.
tc::Server local_server(const std::string& name, const std::filesystem::path& key = {}) {
  tc::Server server;
  server.name = name;
  server.host = "127.0.0.1";
  server.user = "root";
  server.host_key = "SHA256:pinned";
  server.password = key.empty();
  server.key_path = key.string();
  return server;
}

// A server whose stand-in worker asks to trust its first host key, saved
// with no key pinned; its key file goes into `keys`.
tc::Server save_first_key_server(const PrivateFolders& folders, const tc::test::TempDir& keys) {
  std::ofstream(keys / "key") << "key";
  tc::Server server = local_server("prompt:trust||SHA256:first", keys / "key");
  server.host_key.clear();
  save(folders, {server});
  return server;
}

bool is_fingerprint_of(const tc::test::SshServer& server, const std::string& fingerprint) {
  for (const char* type : {"ecdsa", "rsa", "ed25519"})
    if (server.host_key_fingerprint(type) == fingerprint) return true;
  return false;
}

tc::test::CommandResult curl_through(const tc::Packet& ready, const std::string& url) {
  return tc::test::run_command({"/usr/bin/curl", "-sS", "--max-time", "30", "--proxy",
                                "http://127.0.0.1:" + ready.parts.at(1), "--proxy-user",
                                ready.parts.at(2) + ":" + ready.parts.at(3), url});
}

// The processes below this one that run the given program (this test's
// workers, not those of tests running beside it).
std::vector<pid_t> own_processes_of(const std::string& program) {
  std::vector<pid_t> own;
  for (const pid_t pid : tc::test::descendants_of(::getpid())) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error && exe == std::filesystem::path(program)) own.push_back(pid);
  }
  return own;
}

// The SSH workers of this test's sessions: its workers but the spare.
std::vector<pid_t> session_workers(const tc::Broker& broker) {
  std::vector<pid_t> spare;
  if (const auto launcher = static_cast<pid_t>(broker.spare_worker_pid())) {
    spare = tc::test::descendants_of(launcher);
    spare.push_back(launcher);
  }
  std::vector<pid_t> workers = own_processes_of(TC_SSH_WORKER_PROGRAM);
  std::erase_if(workers, [&](pid_t pid) { return std::find(spare.begin(), spare.end(), pid) != spare.end(); });
  return workers;
}

// The window asks for the server list as it shows it; a worker then gets
// ready for the first session. Its process, once it is the only one; 0 if none came.
pid_t waiting_worker(BrowserSide& browser) {
  browser.send(Message::ListServers, {}, 90);
  EXPECT_EQ(browser.expect(Message::ListServers).id, 90u);
  std::vector<pid_t> workers;
  const bool ready = browser.pump_until([&] {
    workers = own_processes_of(TC_SSH_WORKER_PROGRAM);
    return workers.size() == 1 && browser.broker().spare_worker_pid() != 0;
  });
  return ready ? workers[0] : 0;
}

std::size_t entries_below(const std::filesystem::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

// This process's open descriptors but the process handles of children (which
// the spawner closes once it has reaped them, on a thread of its own), as text.
std::vector<std::string> open_descriptors() {
  std::vector<std::string> open;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    if (target != "anon_inode:[pidfd]") open.push_back(it->path().filename().string() + " " + target);
  }
  return open;
}

std::string listed(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

TEST(Broker, OpenServerTrustsTheHostReachesItsWebAppAndEndsSessions) {
  TC_REQUIRE_SSHD();
  PrivateFolders folders;
  tc::test::SshServer sshd;
  const tc::test::WebApp app;
  tc::Server server = fixture_server(sshd, "Fixture");
  save(folders, {server});

  BrowserSide browser;
  browser.start();
  browser.ui().script_answer(tc::ui::DialogResult::Yes);
  browser.send(Message::OpenServer, {server.id}, 11);
  const tc::Packet ready = browser.expect(Message::Ready);
  ASSERT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
  EXPECT_EQ(ready.id, 11u);
  const std::string session = ready.parts[0];
  EXPECT_EQ(session.size(), 38u);
  EXPECT_EQ(ready.parts[4], "Basic realm=\"Tovel Cove\"");
  EXPECT_EQ(ready.parts[5], (folders.data() / "Profiles" / server.id).string());
  EXPECT_EQ(ready.parts[6], "root");
  // The profile was named ahead, while the worker connected.
  const tc::Packet profile = browser.expect(Message::SessionProfile);
  EXPECT_EQ(profile.id, 11u);
  EXPECT_EQ(profile.parts, std::vector<std::string>{ready.parts[5]});

  // The question named the account and the fingerprint; Yes pinned it.
  ASSERT_EQ(browser.ui().messages().size(), 1u);
  const auto& question = browser.ui().messages()[0].spec;
  EXPECT_EQ(question.title, "Trust server — Tovel Cove");
  const std::string intro = "root@127.0.0.1:" + std::to_string(sshd.port()) +
                            "\n\nVerify this SSH fingerprint before connecting.\n\n";
  EXPECT_EQ(question.text.substr(0, intro.size()), intro);
  const std::string pinned = saved(folders, server.id).host_key;
  EXPECT_TRUE(is_fingerprint_of(sshd, pinned)) << pinned;
  EXPECT_EQ(question.text.substr(intro.size()), pinned);

  const auto fetched = curl_through(ready, app.url());
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, app.body());

  // The session's home question goes to its worker, whose answer comes back.
  browser.send(Message::OpenHome, {session}, 15);
  const tc::Packet home = browser.expect(Message::HomeAddress);
  EXPECT_EQ(home.id, 15u);
  EXPECT_EQ(home.parts.size(), 3u);

  // A second session of the same server: no question now, a throw-away profile.
  browser.send(Message::OpenServer, {server.id}, 12);
  const tc::Packet second = browser.expect(Message::Ready);
  ASSERT_EQ(second.parts.size(), 8u) << (second.parts.empty() ? "" : second.parts[0]);
  EXPECT_EQ(browser.ui().messages().size(), 1u);
  EXPECT_NE(second.parts[5], ready.parts[5]);
  EXPECT_NE(second.parts[5].find(second.parts[0]), std::string::npos);

  // Close ends the first session without a failure event.
  browser.send(Message::Close, {session}, 13);
  const tc::Packet ok = browser.expect(Message::Ok);
  EXPECT_EQ(ok.id, 13u);
  ASSERT_TRUE(browser.pump_until([&] { return !tc::test::port_accepts(std::stoi(ready.parts[1])); }));
  // Closing it again is no failure: it is ended either way.
  const tc::Packet again = browser.request(Message::Close, {session}, 14);
  EXPECT_EQ(again.kind, kind(Message::Ok));
  EXPECT_TRUE(again.parts.empty());

  // A worker that dies ends its session with the connection-ended event.
  // The first session's worker is gone once its reader has ended it.
  std::vector<pid_t> workers;
  ASSERT_TRUE(browser.pump_until([&] {
    workers = session_workers(browser.broker());
    return workers.size() == 1 && browser.broker().spare_worker_pid() != 0;
  }));
  ::kill(workers[0], SIGKILL);
  const tc::Packet ended = browser.expect(Message::Failed);
  EXPECT_EQ(ended.id, 0u);
  EXPECT_EQ(ended.parts, (Fields{second.parts[0], tc::ssh_connection_ended}));
  for (const tc::Packet& packet : browser.others)
    EXPECT_FALSE(packet.kind == kind(Message::Failed) && !packet.parts.empty() && packet.parts[0] == session);
}

// The server goes away with a page open (sshd killed, its listener and the
// session): the browser hears at once that the connection is being made
// again and why it was lost, then, as no new one can be made, that the
// session ended and why; a request in flight ends instead of waiting.
TEST(Broker, AKilledServerIsToldAtOnceAndEndsTheSessionWithWhy) {
  TC_REQUIRE_SSHD();
  PrivateFolders folders;
  auto sshd = std::make_unique<tc::test::SshServer>();
  const int port = sshd->port();
  tc::Server server = fixture_server(*sshd, "Fixture");
  save(folders, {server});
  BrowserSide browser;
  browser.start();
  browser.ui().script_answer(tc::ui::DialogResult::Yes);
  browser.send(Message::OpenServer, {server.id}, 11);
  const tc::Packet ready = browser.expect(Message::Ready);
  ASSERT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
  const std::string session = ready.parts[0];

  // A request the app never answers, in flight when the server goes.
  const int silent = tc::test::free_port();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(silent));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  tc::test::ChildOptions options;
  options.pipe_stdout = true;
  tc::test::Child waiting({"/usr/bin/curl", "-sS", "-i", "--max-time", "120", "--proxy",
                           "http://127.0.0.1:" + ready.parts[1], "--proxy-user", ready.parts[2] + ":" + ready.parts[3],
                           "http://127.0.0.1:" + std::to_string(silent) + "/events"},
                          options);
  pollfd incoming{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&incoming, 1, 60000), 1);

  // The listener first, and gone before the session goes: the worker's next
  // connection then finds nothing listening (a listener still exiting would
  // take it into its queue, and reset it).
  const std::vector<pid_t> sessions = tc::test::descendants_of(sshd->pid());
  ::kill(sshd->pid(), SIGKILL);
  ASSERT_TRUE(tc::test::wait_until([&] {
    std::ifstream stat("/proc/" + std::to_string(sshd->pid()) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    const auto close = fields.rfind(')');
    return close == std::string::npos || fields.compare(close + 2, 1, "Z") == 0;
  }));
  for (const pid_t pid : sessions) ::kill(pid, SIGKILL);
  const tc::Packet state = browser.expect(Message::SessionState);
  EXPECT_EQ(state.parts, (Fields{session, "reconnecting", "The server closed the SSH connection."}));
  const tc::Packet ended = browser.expect(Message::Failed);
  EXPECT_EQ(ended.parts, (Fields{session, "The server closed the SSH connection. Connecting again failed: Could not "
                                          "connect to 127.0.0.1 port " +
                                              std::to_string(port) + ": connection refused."}));
  std::string answer(4096, '\0');
  const ssize_t got = ::read(waiting.stdout_fd(), answer.data(), answer.size());
  answer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 ", 0), 0u) << answer;
  EXPECT_EQ(waiting.wait_exit_code(std::chrono::seconds(60)), 0);
  ::close(listener);
  sshd.reset();
}

// A worker waits, started as the server list is shown, before any server is
// opened; the first session takes it and another one is made for the next.
// One that died is no failure: the session starts its own. The run's end
// leaves no worker, no worker folder and no descriptor behind.
TEST(Broker, ASessionTakesTheWaitingWorkerAndTheRunsEndLeavesNothing) {
  TC_REQUIRE_SSHD();
  PrivateFolders folders;
  tc::test::SshServer sshd;
  const tc::Server server = save_pinned(folders, sshd);
  const auto worker_folders = folders.data() / "Workers";

  // What the first run, which opens nothing, left open (the test's own
  // lazily made handles) is the measure for the others.
  enum class Run { opens_nothing, opens_the_server, opens_it_after_the_waiting_worker_died };
  std::vector<std::string> descriptors;
  for (const Run run : {Run::opens_nothing, Run::opens_the_server, Run::opens_it_after_the_waiting_worker_died}) {
    SCOPED_TRACE("run " + std::to_string(static_cast<int>(run)));
    {
      BrowserSide browser;
      browser.start();
      const pid_t waiting = waiting_worker(browser);
      ASSERT_NE(waiting, 0);
      EXPECT_EQ(entries_below(worker_folders), 1u);
      if (run == Run::opens_it_after_the_waiting_worker_died) {
        ::kill(waiting, SIGKILL);
        ASSERT_TRUE(browser.pump_until([&] { return own_processes_of(TC_SSH_WORKER_PROGRAM).empty(); }));
      }
      if (run != Run::opens_nothing) {
        browser.send(Message::OpenServer, {server.id}, 11);
        const tc::Packet ready = browser.expect(Message::Ready);
        ASSERT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
        EXPECT_TRUE(browser.ui().messages().empty());
        // The next one waits beside the session's.
        std::vector<pid_t> workers;
        ASSERT_TRUE(browser.pump_until([&] {
          workers = own_processes_of(TC_SSH_WORKER_PROGRAM);
          return workers.size() == 2 && browser.broker().spare_worker_pid() != 0;
        }));
        EXPECT_EQ(entries_below(worker_folders), 2u);
        if (run == Run::opens_the_server) {
          // The session's worker is the one that waited: its end is the session's.
          EXPECT_NE(std::find(workers.begin(), workers.end(), waiting), workers.end());
          ::kill(waiting, SIGKILL);
          const tc::Packet ended = browser.expect(Message::Failed);
          EXPECT_EQ(ended.parts, (Fields{ready.parts[0], tc::ssh_connection_ended}));
        }
      }
    }
    EXPECT_TRUE(tc::test::wait_until([] { return own_processes_of(TC_SSH_WORKER_PROGRAM).empty(); }));
    EXPECT_EQ(entries_below(worker_folders), 0u);
    if (run == Run::opens_nothing) {
      descriptors = open_descriptors();
      continue;
    }
    std::vector<std::string> now;
    EXPECT_TRUE(tc::test::wait_until([&] { return (now = open_descriptors()).size() == descriptors.size(); }))
        << "before:" << listed(descriptors) << "\nafter:" << listed(now);
  }
}

// Reopening a server as its session is still ending (its tabs just closed)
// gets the server's own profile, every time: a throw-away one would lose its
// cookies and leave a folder behind in the run's folder for each reopen.
TEST(Broker, AServerReopenedWhileItsSessionEndsGetsItsOwnProfile) {
  TC_REQUIRE_SSHD();
  PrivateFolders folders;
  tc::test::SshServer sshd;
  const tc::Server server = save_pinned(folders, sshd);

  BrowserSide browser;
  browser.start();
  const auto profile = folders.data() / "Profiles" / server.id;
  for (std::uint32_t round = 0; round < 3; ++round) {
    browser.send(Message::OpenServer, {server.id}, 20 + 2 * round);
    const tc::Packet ready = browser.expect(Message::Ready);
    ASSERT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
    EXPECT_EQ(ready.parts[5], profile.string()) << "round " << round;
    browser.send(Message::Close, {ready.parts[0]}, 21 + 2 * round);
    EXPECT_EQ(browser.expect(Message::Ok).id, 21 + 2 * round);
  }
  std::vector<std::string> throwaway;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folders.data() / "Sessions", error), end; !error && it != end;
       it.increment(error))
    if (it->path().filename() == "Profiles") throwaway.push_back(it->path().string());
  EXPECT_TRUE(throwaway.empty()) << throwaway.front();
}

// A server set up while the list shows keeps its own profile for its open:
// one server at a time, never a profile another session holds.
TEST(Broker, APreparedServerKeepsItsProfileForItsOpen) {
  TC_REQUIRE_SSHD();
  PrivateFolders folders;
  tc::test::SshServer sshd;
  tc::Server first = fixture_server(sshd, "First");
  first.host_key = sshd.host_key_fingerprint("ecdsa");
  const tc::Server second = local_server("Second");
  save(folders, {first, second});
  const auto profile_of = [&](const tc::Server& server) { return (folders.data() / "Profiles" / server.id).string(); };

  BrowserSide browser;
  browser.start();
  const tc::Packet unknown = browser.request(Message::PrepareServer, {"no-such-server"}, 30);
  EXPECT_EQ(unknown.kind, kind(Message::Failed));
  EXPECT_EQ(unknown.parts, Fields{"The selected server no longer exists."});

  // Asked again, the same server keeps its folder; another one takes over.
  for (const tc::Server* server : std::vector<const tc::Server*>{&first, &first, &second, &first}) {
    const tc::Packet prepared = browser.request(Message::PrepareServer, {server->id}, 31);
    EXPECT_EQ(prepared.kind, kind(Message::Ok)) << (prepared.parts.empty() ? "" : prepared.parts[0]);
    EXPECT_EQ(prepared.parts, Fields{profile_of(*server)});
  }

  browser.send(Message::OpenServer, {first.id}, 32);
  const tc::Packet ready = browser.expect(Message::Ready);
  ASSERT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
  EXPECT_EQ(ready.parts[5], profile_of(first));
  EXPECT_EQ(browser.expect(Message::SessionProfile).parts, Fields{profile_of(first)});

  // The open session holds the profile now: it cannot be set aside again.
  const tc::Packet busy = browser.request(Message::PrepareServer, {first.id}, 33);
  EXPECT_EQ(busy.kind, kind(Message::Failed));
  EXPECT_EQ(busy.parts, Fields{"The server's profile is in use."});
}

TEST(Broker, AnUpdateAsksTheBrowserToCloseItsWindows) {
  const PrivateFolders folders;
  BrowserSide browser;
  browser.start();
  EXPECT_TRUE(browser.broker().ask_browser_to_close());
  const tc::Packet close = browser.expect(Message::Close);
  EXPECT_EQ(close.id, 0u);
  EXPECT_TRUE(close.parts.empty());
  // The browser's own end (its channel closing) is what ends the run.
  EXPECT_FALSE(browser.broker().stopping());
}

TEST(Broker, ProxyServesTheListeningSocketTheBrowserSent) {
  TC_REQUIRE_SSHD();
  PrivateFolders folders;
  tc::test::SshServer sshd;
  const tc::test::WebApp app;
  const tc::Server server = fixture_server(sshd, "Fixture");
  save(folders, {server});

  BrowserSide browser;
  browser.start();
  browser.ui().script_answer(tc::ui::DialogResult::Yes);
  tc::UniqueFd listener = tc::make_loopback_listener();
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  browser.send_with_descriptor(Message::OpenServer, {server.id}, 21, listener.get());
  listener.reset();

  const tc::Packet ready = browser.expect(Message::Ready);
  ASSERT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
  EXPECT_EQ(ready.parts[1], std::to_string(port));
  const auto fetched = curl_through(ready, app.url());
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, app.body());

  // Once the session is closed no copy of the socket is left listening.
  browser.send(Message::Close, {ready.parts[0]}, 22);
  EXPECT_EQ(browser.expect(Message::Ok).id, 22u);
  EXPECT_TRUE(browser.pump_until([&] { return !tc::test::port_accepts(port); }));
}

TEST(Broker, RequestsThatCannotBeServed) {
  PrivateFolders folders;
  tc::Server gateway = local_server("Hop");
  gateway.gateway = true;
  save(folders, {gateway});

  BrowserSide browser;
  browser.start("tovelcove://open-hosted-app?server=x");
  struct Case {
    const char* name;
    Message message;
    Fields fields;
    std::uint32_t id;
    const char* failure;
  };
  const Case cases[] = {
      {"two fields", Message::OpenServer, {"a", "b"}, 1, "Invalid session request."},
      {"id 0", Message::OpenServer, {gateway.id}, 0, "Invalid session request."},
      {"unknown server", Message::OpenServer, {tc::create_identifier()}, 2, "The selected server no longer exists."},
      {"gateway", Message::OpenServer, {gateway.id}, 3, "Gateways are used only to reach other servers."},
      {"browser-only kind", Message::Prompt, {"trust"}, 5, "Unsupported session operation."},
      {"home of nothing", Message::OpenHome, {"{nothing}"}, 6, "The server is not connected."},
      {"socket tab without a session", Message::ReportSocketTab, {}, 7, "Invalid session request."},
      {"server list with a field", Message::ListServers, {"x"}, 8, "Invalid session request."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser.send(c.message, c.fields, c.id);
    const tc::Packet failed = browser.expect(Message::Failed);
    EXPECT_EQ(failed.id, c.id);
    EXPECT_EQ(failed.parts, Fields{c.failure});
  }
  // The list holds the saved servers and This PC, without keys.
  browser.send(Message::ListServers, {}, 9);
  const tc::Packet list = browser.expect(Message::ListServers);
  ASSERT_EQ(list.parts.size(), 1u);
  const auto listed = tc::decode_server_list(list.parts[0]);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, gateway.id);
  EXPECT_EQ(listed[1].id, tc::this_pc_server_id);
  EXPECT_EQ(listed[1].name, "This PC");
  EXPECT_EQ(list.parts[0].find("SHA256:pinned"), std::string::npos);

  // Finished requests do not count against the limit of live ones.
  for (std::uint32_t id = 100; id < 100 + 300; ++id) {
    browser.send(Message::OpenServer, {tc::create_identifier()}, id);
    const tc::Packet failed = browser.expect(Message::Failed);
    ASSERT_EQ(failed.parts, Fields{"The selected server no longer exists."}) << id;
  }
}

TEST(Broker, GatewayQuestionsComeBeforeTheServersAndPinEveryRecord) {
  TC_REQUIRE_SSHD();
  PrivateFolders folders;
  tc::test::SshServer hop_sshd;
  tc::test::SshServer sshd;
  const tc::test::WebApp app;
  tc::Server hop = fixture_server(hop_sshd, "Jump host");
  hop.gateway = true;
  tc::Server server = fixture_server(sshd, "Behind");
  server.gateways = {hop};
  save(folders, {hop, server});

  BrowserSide browser;
  browser.start();
  browser.ui().script_answer(tc::ui::DialogResult::Yes);  // the gateway's key
  browser.ui().script_answer(tc::ui::DialogResult::Yes);  // the server's key
  browser.send(Message::OpenServer, {server.id}, 21);
  // The gateway's key needs no passphrase: an empty one is a valid answer.
  std::string account;
  browser.answer_prompt("", &account);
  EXPECT_EQ(account, "root@127.0.0.1:" + std::to_string(hop_sshd.port()));
  const tc::Packet ready = browser.expect(Message::Ready);
  ASSERT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
  ASSERT_EQ(browser.ui().messages().size(), 2u);
  EXPECT_EQ(browser.ui().messages()[0].spec.title, "Trust SSH gateway — Tovel Cove");
  EXPECT_EQ(browser.ui().messages()[1].spec.title, "Trust server — Tovel Cove");
  EXPECT_TRUE(is_fingerprint_of(hop_sshd, saved(folders, hop.id).host_key));
  EXPECT_TRUE(is_fingerprint_of(sshd, saved(folders, server.id).host_key));
  const auto fetched = curl_through(ready, app.url());
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, app.body());
}

TEST(Broker, DeclinedQuestionsEndTheRequest) {
  TC_REQUIRE_SSHD();
  PrivateFolders folders;
  tc::test::SshServer hop_sshd;
  tc::test::SshServer sshd;
  tc::Server hop = fixture_server(hop_sshd, "Jump host");
  hop.gateway = true;
  tc::Server server = fixture_server(sshd, "Behind");
  server.gateways = {hop};
  tc::Server direct = fixture_server(sshd, "Direct");
  save(folders, {hop, server, direct});

  BrowserSide browser;
  browser.start();
  browser.send(Message::OpenServer, {server.id}, 31);
  browser.answer_prompt(std::nullopt);
  EXPECT_EQ(browser.expect(Message::Failed).parts, Fields{"Gateway authentication cancelled."});

  browser.ui().script_answer(tc::ui::DialogResult::No);
  browser.send(Message::OpenServer, {direct.id}, 32);
  const tc::Packet refused = browser.expect(Message::Failed);
  EXPECT_EQ(refused.id, 32u);
  EXPECT_EQ(refused.parts, Fields{"The server's SSH host key was not trusted."});
  EXPECT_EQ(saved(folders, direct.id).host_key, "");
}

// The only saved server: the fixture's, trusted, signing in with a new key
// that ssh-keygen made with these options and that the server accepts.
tc::Server server_with_new_key(const PrivateFolders& folders, tc::test::SshServer& sshd,
                               const std::filesystem::path& key, std::vector<std::string> options) {
  std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-f", key.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  const auto made = tc::test::run_command(argv);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  sshd.authorize("root", read_file(key.string() + ".pub"));
  tc::Server server = fixture_server(sshd, key.filename().string());
  server.key_path = key.string();
  server.host_key = sshd.host_key_fingerprint("ecdsa");
  save(folders, {server});
  return server;
}

// Opens the server in a run of its own, whose opening must fail without
// asking for a passphrase; the reason the browser got.
std::string refusal_of(const tc::Server& server) {
  BrowserSide browser;
  browser.start();
  browser.send(Message::OpenServer, {server.id}, 41);
  const tc::Packet failed = browser.expect(Message::Failed);
  EXPECT_EQ(failed.id, 41u);
  EXPECT_EQ(failed.parts.size(), 1u);
  for (auto* window : browser.ui().windows()) EXPECT_NE(window->title(), tc::password_prompt_caption);
  return failed.parts.empty() ? std::string() : failed.parts[0];
}

TEST(Broker, EncryptedKeyFileIsRefusedWithTheWorkersReason) {
  TC_REQUIRE_SSHD();
  PrivateFolders folders;
  tc::test::SshServer sshd;
  tc::test::TempDir keys;
  const tc::Server server = server_with_new_key(folders, sshd, keys / "locked", {"-t", "ecdsa", "-b", "256", "-N",
                                                                                "secret words"});

  // The worker cannot read encrypted key files at all: no passphrase would help, so none is asked for.
  const std::string reason = refusal_of(server);
  EXPECT_NE(reason.find("encrypted"), std::string::npos) << reason;
  EXPECT_NE(reason.find("add the key to the SSH agent (ssh-add)"), std::string::npos) << reason;
}

TEST(Broker, Ed25519KeySignsInThroughTheAgentAndItsFileAloneSaysSo) {
  TC_REQUIRE_SSHD();
  PrivateFolders folders;
  tc::test::SshServer sshd;
  tc::test::TempDir keys;
  const auto key = keys / "id_ed25519";
  const tc::Server server = server_with_new_key(folders, sshd, key, {"-t", "ed25519", "-N", ""});

  tc::test::EnvironmentOverride environment;
  environment.unset("SSH_AUTH_SOCK");
  // Without an agent the key file alone cannot sign: the user is told what to do instead.
  const std::string reason = refusal_of(server);
  EXPECT_NE(reason.find("add the key to the SSH agent (ssh-add)"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("Windows"), std::string::npos) << reason;

  // The user's agent holds it: the sign-in goes through the agent.
  const std::string agent_socket = (keys / "agent.sock").string();
  tc::test::ChildOptions quiet;
  quiet.pipe_stdout = true;
  tc::test::Child agent({"/usr/bin/ssh-agent", "-D", "-a", agent_socket}, quiet);
  ASSERT_TRUE(tc::test::wait_until([&] { return std::filesystem::exists(agent_socket); }));
  const auto added =
      tc::test::run_command({"/usr/bin/env", "SSH_AUTH_SOCK=" + agent_socket, "/usr/bin/ssh-add", "-q", key.string()});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  environment.set("SSH_AUTH_SOCK", agent_socket);
  const tc::test::WebApp app;
  BrowserSide browser;
  browser.start();
  browser.send(Message::OpenServer, {server.id}, 52);
  const tc::Packet ready = browser.expect(Message::Ready);
  ASSERT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
  const auto fetched = curl_through(ready, app.url());
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, app.body());
}

TEST(Broker, PassphraseIsAskedForAgainUntilItFitsOrTheUserGivesUp) {
  PrivateFolders folders;
  tc::test::TempDir keys;
  std::ofstream(keys / "key") << "a key that needs a passphrase";
  const tc::Server server = local_server("Locked", keys / "key");
  save(folders, {server});

  BrowserSide browser(TC_SCRIPTED_WORKER);
  browser.start();
  browser.send(Message::OpenServer, {server.id}, 51);
  browser.answer_prompt("wrong");
  browser.answer_prompt("open sesame");
  const tc::Packet ready = browser.expect(Message::Ready);
  EXPECT_EQ(ready.id, 51u);
  ASSERT_EQ(ready.parts.size(), 8u);
  EXPECT_EQ(ready.parts[1], "9");

  browser.send(Message::OpenServer, {server.id}, 52);
  browser.answer_prompt("wrong");
  browser.answer_prompt(std::nullopt);
  const tc::Packet failed = browser.expect(Message::Failed);
  EXPECT_EQ(failed.id, 52u);
  EXPECT_EQ(failed.parts, Fields{"Passphrase entry cancelled."});
}

TEST(Broker, WorkerQuestionsAreCheckedBeforeTheyAreAsked) {
  PrivateFolders folders;
  tc::test::TempDir keys;
  std::ofstream(keys / "key") << "key";
  struct Case {
    std::string prompt;  // fields separated by "|"
    std::optional<std::string> typed;  // the credential prompt's answer, when it opens
    std::string outcome;
  };
  const std::string long_text(4097, 'x');
  const Case cases[] = {
      {"trust|SHA256:other|SHA256:new", {}, "Unsupported worker prompt."},
      {"trust|SHA256:pinned|" + std::string(256, 'f'), {}, "Unsupported worker prompt."},
      {"trust|SHA256:pinned", {}, "Unsupported worker prompt."},
      {"what|ever", {}, "Unsupported worker prompt."},
      {"jump-trust|0|SHA256:x|SHA256:y", {}, "Invalid SSH gateway prompt."},
      {"sudo|Access the app|0|", {}, "Invalid sudo prompt."},
      {"sudo|Access the app|1x|", {}, "Invalid sudo prompt."},
      {"sudo|" + long_text + "|1|", {}, "Invalid sudo prompt."},
      {"sudo||1|", {}, "Invalid sudo prompt."},
      {"sudo|" + long_text.substr(1) + "|2|Sorry, try again.", "root password", "reply:ok|root password"},
      {"sudo|Access the app|1|", std::nullopt, "reply:cancel|"},
  };
  std::vector<tc::Server> servers;
  for (const Case& c : cases) {
    servers.push_back(local_server("prompt:" + c.prompt, keys / "key"));
  }
  save(folders, servers);

  BrowserSide browser(TC_SCRIPTED_WORKER);
  browser.start();
  std::uint32_t id = 60;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.prompt.substr(0, 40));
    browser.send(Message::OpenServer, {servers[i].id}, ++id);
    if (c.outcome.rfind("reply:", 0) == 0) browser.answer_prompt(c.typed);
    const tc::Packet failed = browser.expect(Message::Failed);
    EXPECT_EQ(failed.id, id);
    EXPECT_EQ(failed.parts, Fields{c.outcome});
  }
  EXPECT_TRUE(browser.ui().messages().empty());
}

TEST(Broker, ChangedHostKeyQuestionShowsBothAndNoLeavesTheRecord) {
  PrivateFolders folders;
  tc::test::TempDir keys;
  std::ofstream(keys / "key") << "key";
  tc::Server server = local_server("prompt:trust|SHA256:pinned|SHA256:new", keys / "key");
  server.port = 2200;
  save(folders, {server});

  BrowserSide browser(TC_SCRIPTED_WORKER);
  browser.start();
  // Enter, and then Escape, keep the pinned key: only a deliberate Yes replaces it.
  std::uint32_t id = 70;
  for (const bool enter : {true, false}) {
    SCOPED_TRACE(enter ? "Enter" : "Escape");
    const std::size_t index = browser.ui().messages().size();
    browser.send(Message::OpenServer, {server.id}, ++id);
    ASSERT_TRUE(browser.pump_until([&] { return browser.ui().messages().size() == index + 1; }));
    const auto& question = browser.ui().messages()[index].spec;
    EXPECT_EQ(question.text,
              "root@127.0.0.1:2200\n\nThe SSH host key changed. Verify the new fingerprint before replacing it.\n\n"
              "Saved: SHA256:pinned\nReceived: SHA256:new");
    EXPECT_EQ(question.icon, tc::ui::MessageIcon::Warning);
    EXPECT_EQ(question.buttons, tc::ui::MessageButtons::YesNo);
    if (enter)
      browser.ui().press_enter(index);
    else
      browser.ui().dismiss(index);
    EXPECT_EQ(browser.expect(Message::Failed).parts, Fields{"reply:cancel|"});
    EXPECT_EQ(saved(folders, server.id).host_key, "SHA256:pinned");
  }

  browser.ui().script_answer(tc::ui::DialogResult::Yes);
  browser.send(Message::OpenServer, {server.id}, ++id);
  EXPECT_EQ(browser.expect(Message::Failed).parts, Fields{"reply:ok|"});
  EXPECT_EQ(saved(folders, server.id).host_key, "SHA256:new");
}

TEST(Broker, FirstKeyQuestionIsAnsweredNoByEnter) {
  PrivateFolders folders;
  tc::test::TempDir keys;
  const tc::Server server = save_first_key_server(folders, keys);

  BrowserSide browser(TC_SCRIPTED_WORKER);
  browser.start();
  browser.send(Message::OpenServer, {server.id}, 81);
  ASSERT_TRUE(browser.pump_until([&] { return browser.ui().messages().size() == 1; }));
  const auto& question = browser.ui().messages()[0].spec;
  EXPECT_EQ(question.icon, tc::ui::MessageIcon::Question);
  EXPECT_NE(question.text.find("Verify this SSH fingerprint before connecting."), std::string::npos);
  browser.ui().press_enter(0);
  EXPECT_EQ(browser.expect(Message::Failed).parts, Fields{"reply:cancel|"});
  EXPECT_EQ(saved(folders, server.id).host_key, "");
}

// The window program names its client window; the broker's questions belong
// to it from then on, also while another question is open. Handles of any
// other form are refused.
TEST(Broker, TheClientWindowTheBrowserNamesOwnsTheQuestions) {
  PrivateFolders folders;
  tc::test::TempDir keys;
  const tc::Server server = save_first_key_server(folders, keys);

  BrowserSide browser(TC_SCRIPTED_WORKER);
  browser.start();
  browser.send(Message::OpenServer, {server.id}, 90);
  ASSERT_TRUE(browser.pump_until([&] { return browser.ui().messages().size() == 1; }));
  EXPECT_FALSE(browser.ui().foreign_owner());
  const tc::Packet named = browser.request(Message::ClientWindow, {"x11:4194305"}, 91);
  EXPECT_EQ(named.kind, kind(Message::Ok));
  ASSERT_TRUE(browser.pump_until([&] { return browser.ui().foreign_owner().has_value(); }));
  EXPECT_EQ(tc::ui::foreign_window_text(*browser.ui().foreign_owner()), "x11:4194305");
  for (const std::string handle : {"x11:0", "x11:12ab", "x11:4294967295", "wayland:", "wayland:a b", "hwnd:1"}) {
    const tc::Packet refused = browser.request(Message::ClientWindow, {handle}, 92);
    EXPECT_EQ(refused.kind, kind(Message::Failed)) << handle;
    EXPECT_EQ(refused.parts, Fields{"Invalid client window."}) << handle;
  }
  browser.request(Message::ClientWindow, {"wayland:0b1e6a32-51c1-4f55-a2b1-1b8c1c7c1d3e"}, 93);
  ASSERT_TRUE(browser.pump_until([&] {
    return browser.ui().foreign_owner()->kind == tc::ui::ForeignWindow::Kind::Wayland;
  }));
  browser.ui().press_enter(0);
  EXPECT_EQ(browser.expect(Message::Failed).parts, Fields{"reply:cancel|"});
}

// The fixture's server as the test account signs in to it, with its password.
tc::Server password_server(const tc::test::SshServer& sshd, const std::string& name, const tc::test::TestUser& user) {
  tc::Server server = fixture_server(sshd, name);
  server.user = user.name;
  server.password = true;
  server.key_path.clear();
  return server;
}

TEST(Broker, PasswordLoginAsksForThePassword) {
  TC_REQUIRE_SSHD();
  if (!tc::test::have_test_users()) GTEST_SKIP() << "password logins need the test accounts (scripts/test-users)";
  PrivateFolders folders;
  tc::test::SshServer sshd;
  const auto user = tc::test::test_user(1);
  tc::Server server = password_server(sshd, "With password", user);
  server.host_key = sshd.host_key_fingerprint("ecdsa");
  save(folders, {server});

  BrowserSide browser;
  browser.start();
  browser.send(Message::OpenServer, {server.id}, 81);
  browser.answer_prompt(std::nullopt);
  EXPECT_EQ(browser.expect(Message::Failed).parts, Fields{"SSH authentication cancelled."});
  browser.send(Message::OpenServer, {server.id}, 82);
  browser.answer_prompt(user.password);
  const tc::Packet ready = browser.expect(Message::Ready);
  ASSERT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
  EXPECT_EQ(ready.parts[6], user.name);
}

// A password server or gateway whose host key is not pinned yet: the
// question about the key comes first, and only a trusted one is asked for
// the password (the engine signs in only after the key is trusted). No asks
// nothing more.
TEST(Broker, TheHostKeyIsTrustedBeforeThePasswordIsAsked) {
  TC_REQUIRE_SSHD();
  if (!tc::test::have_test_users()) GTEST_SKIP() << "password logins need the test accounts (scripts/test-users)";
  tc::test::SshServer sshd;
  tc::test::SshServer hop_sshd;
  const auto user = tc::test::test_user(1);
  const auto prompt_open = [](BrowserSide& browser) {
    for (auto* window : browser.ui().windows())
      if (window->is_open() && window->title() == tc::password_prompt_caption) return true;
    return false;
  };
  // A password gateway in front of a key server whose key is pinned.
  tc::Server gateway = password_server(hop_sshd, "Jump host", user);
  gateway.gateway = true;
  tc::Server behind = fixture_server(sshd, "Behind");
  behind.host_key = sshd.host_key_fingerprint("ecdsa");
  behind.gateways = {gateway};
  struct Case {
    const char* name;
    std::vector<tc::Server> saved;  // the last one is opened; the first one is asked about
    const tc::test::SshServer& asked;
    std::string question;
    std::string refusal;
  };
  const Case cases[] = {
      {"the server", {password_server(sshd, "With password", user)}, sshd, "Trust server — Tovel Cove",
       "The server's SSH host key was not trusted."},
      {"a gateway", {gateway, behind}, hop_sshd, "Trust SSH gateway — Tovel Cove",
       "Jump host: The server's SSH host key was not trusted."},
  };
  std::uint32_t id = 84;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateFolders folders;
    save(folders, c.saved);
    const tc::Server& opened = c.saved.back();
    BrowserSide browser;
    browser.start();
    browser.ui().script_answer(tc::ui::DialogResult::No);
    browser.send(Message::OpenServer, {opened.id}, ++id);
    ASSERT_TRUE(browser.pump_until([&] { return !browser.ui().messages().empty() || prompt_open(browser); }));
    ASSERT_FALSE(prompt_open(browser)) << "the password was asked before the host key";
    EXPECT_EQ(browser.expect(Message::Failed).parts, Fields{c.refusal});
    EXPECT_EQ(browser.ui().messages().size(), 1u);
    EXPECT_FALSE(prompt_open(browser));
    EXPECT_TRUE(saved(folders, c.saved.front().id).host_key.empty());

    browser.ui().script_answer(tc::ui::DialogResult::Yes);
    browser.send(Message::OpenServer, {opened.id}, ++id);
    ASSERT_TRUE(browser.pump_until([&] { return prompt_open(browser); }));
    ASSERT_EQ(browser.ui().messages().size(), 2u);  // the question came first
    EXPECT_EQ(browser.ui().messages()[1].spec.title, c.question);
    browser.answer_prompt(user.password);
    const tc::Packet ready = browser.expect(Message::Ready);
    ASSERT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
    EXPECT_TRUE(is_fingerprint_of(c.asked, saved(folders, c.saved.front().id).host_key));
  }
}

TEST(Broker, ShutdownEndsAPendingQuestionWithoutAnswering) {
  PrivateFolders folders;
  const tc::Server server = local_server("With password");
  save(folders, {server});

  auto browser = std::make_unique<BrowserSide>(TC_SCRIPTED_WORKER);
  browser->start();
  browser->send(Message::OpenServer, {server.id}, 91);
  ASSERT_TRUE(browser->pump_until([&] { return !browser->ui().windows().empty(); }));
  // The browser goes away while the question is open: the run ends without waiting for the user.
  browser.reset();
  EXPECT_FALSE(std::filesystem::exists(folders.data() / "Sessions") &&
               !std::filesystem::is_empty(folders.data() / "Sessions"));
}

// What a killed run left is cleared at the next start: its folder with a
// half-written download. A run that lives keeps its folder.
TEST(Broker, StaleRunFoldersAreClearedAndLiveOnesKept) {
  PrivateFolders folders;
  const auto dead = folders.data() / "Sessions" / "{dead-run}" / "Downloads";
  std::filesystem::create_directories(dead);
  std::ofstream(dead / "{download}.wkdownload") << "half of it";
  const auto dead_worker = folders.data() / "Workers" / "{dead-worker}";
  std::filesystem::create_directories(dead_worker);
  std::ofstream(dead_worker / "left") << "by a worker of a killed run";
  save(folders, {local_server("Box")});
  BrowserSide browser;
  browser.start();
  ASSERT_TRUE(std::filesystem::exists(browser.session_directory()));
  // The live run's worker waiting for its first session has a folder too.
  ASSERT_NE(waiting_worker(browser), 0);
  ASSERT_EQ(entries_below(folders.data() / "Workers"), 2u);
  tc::remove_stale_runs();
  EXPECT_FALSE(std::filesystem::exists(dead.parent_path()));
  EXPECT_FALSE(std::filesystem::exists(dead_worker));
  EXPECT_TRUE(std::filesystem::exists(browser.session_directory()));
  EXPECT_EQ(entries_below(folders.data() / "Workers"), 1u);
}

TEST(Broker, LinksHandedOverReachTheBrowserOrAreReportedLost) {
  PrivateFolders folders;
  BrowserSide browser;
  browser.start();
  EXPECT_TRUE(browser.broker().deliver_link(""));
  EXPECT_EQ(browser.expect(Message::OpenLink).parts, Fields{""});
  // Not a link of ours: taken (so the sender stops trying) and dropped.
  EXPECT_TRUE(browser.broker().deliver_link("tovelcove:/"));
  EXPECT_TRUE(browser.broker().deliver_link("tovelcove://open-hosted-app?server=x"));
  const tc::Packet open = browser.expect(Message::OpenLink);
  EXPECT_EQ(open.id, 0u);
  EXPECT_EQ(open.parts, Fields{"tovelcove://open-hosted-app?server=x"});
  EXPECT_TRUE(browser.others.empty());

  // Once the browser is gone a link is no longer taken.
  browser.close_channel();
  EXPECT_TRUE(tc::test::wait_until([&] { return !browser.broker().deliver_link("tovelcove://late"); }));
}

TEST(Broker, StartupCarriesEveryGatewayAndKeyFilesAreBounded) {
  PrivateFolders folders;
  tc::test::TempDir keys;
  const auto write_key = [&](const std::string& name, std::size_t size) {
    std::ofstream(keys / name, std::ios::binary) << std::string(size, 'k');
    return keys / name;
  };
  tc::Server first = local_server("First hop", write_key("first", 100));
  first.gateway = true;
  first.port = 2201;
  tc::Server second = local_server("Second hop");
  second.gateway = true;
  second.port = 2202;
  tc::Server counted = local_server("count", write_key("largest", 262144));
  counted.gateways = {first, second};
  const tc::Server empty_key = local_server("count", write_key("empty", 0));
  const tc::Server large_key = local_server("count", write_key("large", 262145));
  tc::Server empty_hop = local_server("Empty hop", write_key("empty-hop", 0));
  empty_hop.gateway = true;
  empty_hop.port = 2203;
  tc::Server behind_empty = local_server("count", keys / "first");
  behind_empty.gateways = {empty_hop};
  tc::Server large_hop = local_server("Large hop", write_key("large-hop", 262145));
  large_hop.gateway = true;
  large_hop.port = 2204;
  tc::Server behind_large = local_server("count", keys / "first");
  behind_large.gateways = {large_hop};
  const tc::Server missing_key = local_server("count", keys / "moved away");
  tc::Server missing_hop = local_server("Missing hop", keys / "gone");
  missing_hop.gateway = true;
  missing_hop.port = 2205;
  tc::Server behind_missing = local_server("count", keys / "first");
  behind_missing.gateways = {missing_hop};
  save(folders, {first, second, counted, empty_key, large_key, empty_hop, behind_empty, large_hop, behind_large,
                 missing_key, missing_hop, behind_missing});

  BrowserSide browser(TC_SCRIPTED_WORKER);
  browser.start();
  struct Case {
    const tc::Server* server;
    int secrets;  // gateway questions to answer
    std::string outcome;
  };
  const Case cases[] = {
      {&counted, 2, "fields:29"},
      {&empty_key, 0, "The selected private key is invalid or too large."},
      {&large_key, 0, "The selected private key is invalid or too large."},
      {&behind_empty, 1, "Could not read gateway key."},
      {&behind_large, 1, "Gateway key is too large."},
      // A key file that is gone is named, with what to do.
      {&missing_key, 0,
       "The private key file \u201c" + (keys / "moved away").string() +
           "\u201d does not exist. Choose another key in the server's settings."},
      {&behind_missing, 1,
       "The gateway's private key file \u201c" + (keys / "gone").string() +
           "\u201d does not exist. Choose another key in the server's settings."},
  };
  std::uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    browser.send(Message::OpenServer, {c.server->id}, ++id);
    for (int i = 0; i < c.secrets; ++i) browser.answer_prompt("hop secret");
    EXPECT_EQ(browser.expect(Message::Failed).parts, Fields{c.outcome});
  }
}

TEST(Broker, RecordChangedWhileTheTrustQuestionWasOpenIsNotWritten) {
  PrivateFolders folders;
  tc::test::TempDir keys;
  std::ofstream(keys / "key") << "key";
  tc::Server server = local_server("prompt:trust|SHA256:pinned|SHA256:new", keys / "key");
  save(folders, {server});

  BrowserSide browser(TC_SCRIPTED_WORKER);
  browser.start();
  browser.send(Message::OpenServer, {server.id}, 111);
  ASSERT_TRUE(browser.pump_until([&] { return browser.ui().messages().size() == 1; }));
  tc::Server edited = server;
  edited.host = "127.0.0.2";
  save(folders, {edited});
  browser.ui().answer(0, tc::ui::DialogResult::Yes);
  EXPECT_EQ(browser.expect(Message::Failed).parts, Fields{"Server settings changed while verifying its identity."});
  EXPECT_EQ(saved(folders, server.id).host_key, "SHA256:pinned");
  EXPECT_EQ(saved(folders, server.id).host, "127.0.0.2");
}

TEST(Broker, SshConfigServerIsResolvedAndTrustedApartFromTheServerList) {
  if (!std::filesystem::exists("/usr/bin/ssh")) GTEST_SKIP() << "the OpenSSH client is not installed";
  PrivateFolders folders;
  tc::test::TempDir keys;
  std::ofstream(keys / "key") << "key";
  std::ofstream(keys / "config") << "Host lab\n  HostName 127.0.0.1\n  User carol\n  Port 2222\n  IdentityFile "
                                 << (keys / "key").string() << "\n";
  tc::set_ssh_config_lookup({{}, keys / "config"});
  tc::Server server;
  server.name = "prompt:trust||SHA256:first";
  server.host = "lab";
  server.port = 0;
  server.user = "";
  server.ssh_config = true;
  save(folders, {server});

  BrowserSide browser(TC_SCRIPTED_WORKER);
  browser.start();
  browser.ui().script_answer(tc::ui::DialogResult::Yes);
  browser.send(Message::OpenServer, {server.id}, 121);
  EXPECT_EQ(browser.expect(Message::Failed).parts, Fields{"reply:ok|"});
  tc::set_ssh_config_lookup({});
  ASSERT_EQ(browser.ui().messages().size(), 1u);
  EXPECT_EQ(browser.ui().messages()[0].spec.text.substr(0, 24), "carol@127.0.0.1:2222\n\nVe");
  // The key went to the SSH-config trust records; the server list is as it was.
  EXPECT_EQ(saved(folders, server.id).host_key, "");
  tc::Server resolved;
  resolved.host = "127.0.0.1";
  resolved.port = 2222;
  resolved.user = "carol";
  tc::apply_ssh_config_trust(resolved);
  EXPECT_EQ(resolved.host_key, "SHA256:first");
}

}  // namespace
