// Sharing for real: a grant window shares a server of a private sshd with
// another device (a second window, or the pairing library's access request)
// through the test relay; the other device's key is authorised over SSH by
// the real command on the account, and the other device logs in with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "fake_view.hpp"
#include "tc/pairing/relay.hpp"
#include "tc/pairing/runs.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/fake_relay.hpp"
#include "tc/test/sshd.hpp"

namespace {

using tc::vurur::Control;
using tc::vurur::VururOptions;
using tc::vurur::test::Grant;
using tc::vurur::test::HeadlessUi;

constexpr char kNotAuthorized[] =
    "The server could not authorize the key. Check your account's SSH configuration and permissions.";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The key text as the authorisation command writes it: type and blob.
std::string key_text(const std::string& line) {
  const auto second = line.find(' ', line.find(' ') + 1);
  return line.substr(0, second);
}

// Another device asking for access with the pairing library's own run.
class Requester {
 public:
  explicit Requester(const std::string& relay_url)
      : run_(tc::pairing::start_access_request(
            [this](tc::PairingUpdate update) {
              std::lock_guard guard(lock_);
              updates_.push_back(std::move(update));
            },
            relay_url)) {}
  std::size_t count() {
    std::lock_guard guard(lock_);
    return updates_.size();
  }
  tc::PairingUpdate update(std::size_t index) {
    std::lock_guard guard(lock_);
    return updates_.at(index);
  }

 private:
  std::mutex lock_;
  std::vector<tc::PairingUpdate> updates_;
  std::unique_ptr<tc::pairing::RelayClient> run_;  // last: stopped before the updates go
};

class SharedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_SSHD();
    // The account's home on the server is a folder of this test, so the
    // command changes nothing outside it.
    const auto made = tc::test::run_command({"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-f",
                                             (keys_ / "id_ecdsa").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::filesystem::copy_file(keys_ / "id_ecdsa.pub", keys_ / "sharer_keys");
    tc::test::SshServerOptions options;
    options.config = {"SetEnv HOME=" + home_.path().string(),
                      "AuthorizedKeysFile " + (keys_ / "sharer_keys").string() + " " + authorized_keys().string()};
    sshd_ = std::make_unique<tc::test::SshServer>(options);

    for (const auto* folder : {&sharer_, &receiver_})
      std::ofstream(folder->path() / "pairing-relay.txt") << relay_.base_url() << "\n" << relay_.ca_file().string() << "\n";
    tc::pairing::set_relay_ca_file(relay_.base_url(), relay_.ca_file());
    server_.name = "Fixture";
    server_.host = sshd_->host();
    server_.port = sshd_->port();
    server_.user = "root";
    server_.key_path = (keys_ / "id_ecdsa").string();
  }
  void TearDown() override { tc::pairing::set_relay_ca_file("", {}); }

  void save_servers(const std::vector<tc::Server>& servers) { tc::write_servers(sharer_ / "servers.txt", servers); }
  VururOptions options_for(const tc::test::TempDir& folder) {
    VururOptions options;
    options.data_directory = folder.path();
    return options;
  }
  std::filesystem::path authorized_keys() const { return home_ / ".ssh" / "authorized_keys"; }
  std::size_t deletes() {
    const auto requests = relay_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& request) {
      return request.method == "DELETE";
    }));
  }
  // Saves "Inner", the fixture's account reached through "Jump", the same
  // account as a gateway; returns Inner.
  tc::Server save_server_behind_a_gateway() {
    tc::Server jump = server_;
    jump.id = tc::create_identifier();
    jump.name = "Jump";
    jump.gateway = true;
    tc::Server inner = server_;
    inner.name = "Inner";
    inner.gateways = {jump};
    save_servers({jump, inner});
    return inner;
  }
  // Opens the requesting device's pair link and waits for its request.
  void open_request(Requester& requester, Grant& vurur) {
    ASSERT_TRUE(ui_.until([&] { return requester.count() >= 1; }));
    const tc::PairingUpdate shown = requester.update(0);
    ASSERT_TRUE(shown.error.empty()) << shown.error;
    vurur.window->create(shown.link, "", false);
    ASSERT_TRUE(ui_.until([&] { return vurur.window->received(); })) << vurur.view->info();
    // Another program opened the link: the request is shown with a warning,
    // and nothing can be ticked until the user says it is theirs.
    auto& view = *vurur.view;
    EXPECT_EQ(view.info(), "\u201c" + tc::pairing::device_name() +
                               "\u201d is requesting access. The device chose that name itself; only the fingerprint "
                               "identifies it:\r\n" +
                               shown.fingerprint +
                               "\r\nA program on this computer opened this link. Continue only if you asked for "
                               "this request on your other device.");
    EXPECT_TRUE(view.is_shown(Control::server_list));
    EXPECT_EQ(view.text(Control::default_button), "Choose Servers\u2026");
    for (const bool yes : {false, true}) {
      EXPECT_FALSE(view.is_enabled(Control::server_list));
      view.answers = {yes};
      vurur.window->proceed();  // Enter asks; it never starts a grant
      ASSERT_FALSE(view.asked.empty());
      EXPECT_EQ(view.asked.back().question.title, "Share Servers?");
      EXPECT_NE(view.asked.back().question.text.find(shown.fingerprint), std::string::npos);
      EXPECT_NE(view.asked.back().question.text.find("it chose that name itself"), std::string::npos);
      EXPECT_FALSE(vurur.window->busy());
    }
    EXPECT_TRUE(view.is_enabled(Control::server_list));
    EXPECT_EQ(view.text(Control::default_button), "Vurur Access");
    view.asked.clear();  // the tests count the questions of the grant
  }
  // "Vurur Access" on the servers ticked now, trusting each host key once;
  // waits for the requesting device's grant.
  void grant_to(Requester& requester, Grant& vurur, std::size_t connections, tc::PairingUpdate& granted) {
    vurur.view->answers.assign(connections, true);
    vurur.window->proceed();
    ASSERT_TRUE(ui_.until([&] { return vurur.window->finished(); })) << vurur.view->info();
    ASSERT_TRUE(ui_.until([&] { return requester.count() >= 2; }));
    granted = requester.update(1);
    ASSERT_TRUE(granted.error.empty()) << granted.error;
  }
  // Logs in with a key file as the receiving device would.
  tc::test::CommandResult login_with(const std::string& key_path) {
    auto argv = sshd_->ssh_argv("root", "echo signed-in");
    argv.at(4) = key_path;
    return tc::test::run_command(argv);
  }

  HeadlessUi ui_;
  tc::test::FakeRelay relay_;
  tc::test::TempDir keys_, home_, sharer_, receiver_;
  std::unique_ptr<tc::test::SshServer> sshd_;
  tc::Server server_;
};

TEST_F(SharedServer, ShareModeAuthorisesTheReceivingDeviceWhichThenLogsIn) {
  save_servers({server_});
  Grant sharer(options_for(sharer_));
  sharer.window->create("", server_.id, false);
  ASSERT_TRUE(ui_.until([&] { return !sharer.window->link_text().empty(); })) << sharer.view->info();
  const auto& shown = *sharer.view;
  EXPECT_TRUE(shown.qr.has_value());
  EXPECT_TRUE(shown.is_shown(Control::copy_button));
  EXPECT_EQ(shown.text(Control::link_edit), sharer.window->link_text());
  const std::string address = "root@127.0.0.1:" + std::to_string(sshd_->port());
  EXPECT_EQ(shown.info().rfind(address + "\r\nScan this code or open the link on the receiving device.", 0), 0u)
      << shown.info();
  sharer.window->copy_link();
  EXPECT_EQ(shown.clipboard, sharer.window->link_text());

  Grant receiver(options_for(receiver_));
  receiver.window->create("  " + sharer.window->link_text() + "\r\n", "", true);
  ASSERT_TRUE(ui_.until([&] { return receiver.window->received(); })) << receiver.view->info();
  const std::string offer = receiver.view->info();
  EXPECT_EQ(offer.rfind("Accept Fixture?\r\n" + address + "\r\n\r\nCompare this verification fingerprint", 0), 0u)
      << offer;
  // Both devices show the same fingerprint.
  const std::string match = "Accept only if they match.\r\n";
  ASSERT_NE(offer.find(match), std::string::npos) << offer;
  const std::string fingerprint = offer.substr(offer.find(match) + match.size(), 50);
  EXPECT_NE(shown.info().find("\r\n" + fingerprint + "\r\n"), std::string::npos);
  // The link came from outside the window (another program, here the test).
  EXPECT_NE(offer.find(fingerprint + "\r\n\r\nA program on this computer opened this link."), std::string::npos)
      << offer;
  // Enter asks first; No changes nothing, Yes accepts.
  EXPECT_EQ(receiver.view->text(Control::default_button), "Fingerprint Matches \u2014 Add Server\u2026");
  receiver.view->answers = {false};
  receiver.window->proceed();
  ASSERT_EQ(receiver.view->asked.size(), 1u);
  EXPECT_EQ(receiver.view->asked[0].question.title, "Add Shared Server?");
  EXPECT_NE(receiver.view->asked[0].question.text.find("\n" + fingerprint + "\n"), std::string::npos);
  EXPECT_FALSE(receiver.window->busy());
  EXPECT_EQ(receiver.view->info(), offer);
  receiver.view->answers = {true};
  receiver.window->proceed();
  EXPECT_TRUE(receiver.window->busy());

  // The sharing side asks to trust the server's key; closing meanwhile asks
  // whether to stop, and No keeps the step running.
  ASSERT_TRUE(ui_.until([&] { return shown.question_open(); })) << shown.info();
  // Meanwhile the receiving device shows the key the sharing device is authorizing.
  const std::string own_key = "This PC\u2019s key fingerprint:\r\n";
  const std::string waiting = receiver.view->info();
  ASSERT_NE(waiting.find(own_key), std::string::npos) << waiting;
  const std::string receiver_key = waiting.substr(waiting.find(own_key) + own_key.size(), 50);
  EXPECT_EQ(shown.asked.back().question.title, "Verify Server \u2014 Tovel Cove");
  EXPECT_EQ(shown.asked.back().question.text.rfind("Trust the SSH host key for 127.0.0.1?\r\n\r\nSHA256:", 0), 0u);
  sharer.window->close();
  ASSERT_EQ(shown.asked.size(), 2u) << sharer.window->busy() << sharer.window->closing() << shown.info();
  EXPECT_EQ(shown.asked.back().question.title, "Stop Sharing");
  EXPECT_EQ(shown.asked.back().question.text,
            "Stop sharing access? Keys already authorized on servers will remain authorized.");
  sharer.view->answer_last(false);
  EXPECT_FALSE(sharer.window->closing());
  sharer.view->answer_last(true);  // trust the host key

  ASSERT_TRUE(ui_.until([&] { return sharer.window->finished() && receiver.window->finished(); }))
      << shown.info() << " / " << receiver.view->info();
  EXPECT_EQ(shown.info(), "The receiving device accepted the shared keys.");
  EXPECT_EQ(shown.text(Control::default_button), "Done");
  EXPECT_EQ(receiver.view->info(), "Your server is ready. The private key is saved on this PC.");
  EXPECT_TRUE(sharer.window->completed());
  EXPECT_EQ(deletes(), 1u);  // the grant's own
  sharer.window->shut_down();
  EXPECT_EQ(deletes(), 1u);  // nothing more once acknowledged

  const auto stored = tc::load_servers(receiver_ / "servers.txt");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].host, "127.0.0.1");
  EXPECT_EQ(stored[0].port, sshd_->port());
  EXPECT_EQ(stored[0].user, "root");
  EXPECT_EQ(stored[0].host_key.rfind("SHA256:", 0), 0u);
  const auto derived = tc::test::run_command({"/usr/bin/ssh-keygen", "-y", "-f", stored[0].key_path});
  ASSERT_EQ(derived.exit_code, 0) << derived.err;
  const std::string public_line = derived.out;
  const auto listed = tc::test::run_command({"/usr/bin/ssh-keygen", "-l", "-f", stored[0].key_path});
  EXPECT_NE(listed.out.find(" " + receiver_key + " "), std::string::npos) << listed.out << receiver_key;
  const std::string authorized = read_file(authorized_keys());
  EXPECT_EQ(count_of(authorized, key_text(public_line)), 1u) << authorized;
  const auto login = login_with(stored[0].key_path);
  EXPECT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(login.out, "signed-in\n");
}

TEST_F(SharedServer, VururModeChecksTheChoiceAndAuthorisesRepeatedlyWithoutCopies) {
  // Two records of the same account, then a password server whose prompt is
  // cancelled, then servers that are never reached.
  tc::Server again = server_;
  again.id = tc::create_identifier();
  again.name = "Fixture again";
  tc::Server password = server_;
  password.id = tc::create_identifier();
  password.name = "Password";
  password.password = true;
  password.key_path.clear();
  std::vector<tc::Server> servers = {server_, again, password};
  for (int i = 0; i < 63; ++i) {
    tc::Server filler = server_;
    filler.id = tc::create_identifier();
    filler.name = "Filler " + std::to_string(i);
    servers.push_back(filler);
  }
  save_servers(servers);

  Requester requester(relay_.base_url());
  Grant vurur(options_for(sharer_));
  auto& view = *vurur.view;
  ASSERT_NO_FATAL_FAILURE(open_request(requester, vurur));
  EXPECT_TRUE(view.is_shown(Control::server_list));
  EXPECT_TRUE(view.is_enabled(Control::server_list));
  ASSERT_EQ(view.items.size(), servers.size());

  struct Choice {
    std::size_t ticked;
    std::string info;
  };
  for (const Choice& choice : {Choice{0, "Choose at least one server."}, Choice{65, "Choose at most 64 servers."}}) {
    std::fill(view.ticks.begin(), view.ticks.end(), false);
    std::fill(view.ticks.begin(), view.ticks.begin() + static_cast<std::ptrdiff_t>(choice.ticked), true);
    vurur.window->proceed();
    EXPECT_EQ(view.info(), choice.info);
    EXPECT_TRUE(view.is_enabled(Control::server_list));
    EXPECT_EQ(view.text(Control::default_button), "Vurur Access");
  }

  // 64 are allowed: the two records are authorised, the password prompt of
  // the third is cancelled.
  std::fill(view.ticks.begin(), view.ticks.end(), false);
  std::fill(view.ticks.begin(), view.ticks.begin() + 64, true);
  view.answers = {true, true};  // trust the host key on each connection
  vurur.window->proceed();
  ASSERT_TRUE(ui_.until([&] { return !vurur.window->busy(); })) << view.info();
  EXPECT_EQ(view.info(),
            "Access was authorized on 2 server(s), but sharing did not finish. Retry to complete the transfer.\r\n"
            "Access sharing cancelled. No further servers were changed.");
  ASSERT_EQ(view.prompts.size(), 1u);
  EXPECT_EQ(view.prompts[0].kind, tc::PasswordPromptKind::Password);
  EXPECT_FALSE(view.is_enabled(Control::server_list));
  EXPECT_EQ(view.text(Control::default_button), "Vurur Access");

  // Retrying the two authorises the same key twice more: still one line.
  std::fill(view.ticks.begin(), view.ticks.end(), false);
  view.ticks[0] = view.ticks[1] = true;
  tc::PairingUpdate granted;
  ASSERT_NO_FATAL_FAILURE(grant_to(requester, vurur, 2, granted));
  ASSERT_EQ(granted.servers.size(), 2u);
  EXPECT_EQ(granted.servers[0].name, "Fixture");
  EXPECT_EQ(granted.servers[1].name, "Fixture again");
  EXPECT_TRUE(granted.servers[0].private_key.empty());
  const std::string authorized = read_file(authorized_keys());
  EXPECT_EQ(count_of(authorized, key_text(granted.identity->public_key)), 1u) << authorized;
  struct stat st {};
  ASSERT_EQ(::lstat((home_ / ".ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SharedServer, LinkedSshFolderIsRefusedAndTheKeyCopyOnlyWithConsent) {
  tc::test::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), home_ / ".ssh");
  save_servers({server_});

  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy allowed" : "copy refused");
    relay_.clear_rules();
    const std::size_t deletes_before = deletes();
    Grant sharer(options_for(sharer_));
    auto& shown = *sharer.view;
    shown.answers = {true};  // trust the host key
    sharer.window->create("", server_.id, false);
    ASSERT_TRUE(ui_.until([&] { return !sharer.window->link_text().empty(); })) << shown.info();
    Grant receiver(options_for(receiver_));
    receiver.window->create(sharer.window->link_text(), "", true);
    ASSERT_TRUE(ui_.until([&] { return receiver.window->received(); })) << receiver.view->info();
    receiver.view->answers = {true};  // the link came from another program: Enter asks first
    receiver.window->proceed();

    ASSERT_TRUE(ui_.until([&] { return shown.question_open(); })) << shown.info();
    const auto& question = shown.asked.back().question;
    EXPECT_EQ(question.title, "Copy Existing Private Key?");
    EXPECT_EQ(question.text.rfind(std::string(kNotAuthorized) + "\n\nCopy the existing private key for root@127.0.0.1 to " +
                                      tc::pairing::device_name() + " (SHA256:",
                                  0),
              0u)
        << question.text;
    sharer.view->answer_last(copy);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    if (!copy) {
      EXPECT_EQ(shown.info(), "Private-key sharing cancelled.");
      EXPECT_TRUE(sharer.window->finished());
      EXPECT_EQ(shown.text(Control::default_button), "Close");
      EXPECT_EQ(deletes(), deletes_before);
      receiver.window->close();
      sharer.window->shut_down();
      EXPECT_EQ(deletes(), deletes_before + 1);  // the unanswered share is withdrawn
      continue;
    }
    ASSERT_TRUE(ui_.until([&] { return sharer.window->finished() && receiver.window->finished(); }))
        << shown.info() << " / " << receiver.view->info();
    EXPECT_TRUE(sharer.window->completed());
    const auto stored = tc::load_servers(receiver_ / "servers.txt");
    ASSERT_EQ(stored.size(), 1u);
    // The copied key, not the receiver's own, is the one stored for the server.
    EXPECT_EQ(read_file(stored[0].key_path), read_file(keys_ / "id_ecdsa"));
    const auto login = login_with(stored[0].key_path);
    EXPECT_EQ(login.exit_code, 0) << login.err;
  }
}

// A shared server's gateways are part of the offer: the receiving device
// shows them, and the grant must bring exactly those hops.
TEST_F(SharedServer, ShareModeOffersTheGatewaysTheGrantThenBrings) {
  const tc::Server inner = save_server_behind_a_gateway();

  Grant sharer(options_for(sharer_));
  sharer.view->answers = {true, true};  // trust the host key on each hop
  sharer.window->create("", inner.id, false);
  ASSERT_TRUE(ui_.until([&] { return !sharer.window->link_text().empty(); })) << sharer.view->info();
  Grant receiver(options_for(receiver_));
  receiver.window->create(sharer.window->link_text(), "", true);
  ASSERT_TRUE(ui_.until([&] { return receiver.window->received(); })) << receiver.view->info();
  const std::string address = "root@127.0.0.1:" + std::to_string(sshd_->port());
  EXPECT_EQ(receiver.view->info().rfind("Accept Inner?\r\n" + address + "\r\nthrough " + address + "\r\n\r\n", 0), 0u)
      << receiver.view->info();
  receiver.view->answers = {true};  // the link came from another program: Enter asks first
  receiver.window->proceed();
  ASSERT_TRUE(ui_.until([&] { return sharer.window->finished() && receiver.window->finished(); }))
      << sharer.view->info() << " / " << receiver.view->info();
  EXPECT_EQ(receiver.view->info(), "Your server is ready. The private key is saved on this PC.");
  const auto stored = tc::load_servers(receiver_ / "servers.txt");
  ASSERT_EQ(stored.size(), 2u);  // the server and its gateway
  const auto hops = tc::ssh_route(stored[0].gateway ? stored[1] : stored[0]);
  EXPECT_EQ(hops.size(), 2u);
}

TEST_F(SharedServer, GatewayRouteIsAuthorisedHopByHopIntoOneRecord) {
  const tc::Server inner = save_server_behind_a_gateway();

  Requester requester(relay_.base_url());
  Grant vurur(options_for(sharer_));
  auto& view = *vurur.view;
  ASSERT_NO_FATAL_FAILURE(open_request(requester, vurur));
  ASSERT_EQ(view.items, (std::vector<std::string>{"Jump \u2014 root@127.0.0.1", "Inner \u2014 root@127.0.0.1"}));
  view.ticks = {false, true};
  tc::PairingUpdate granted;
  ASSERT_NO_FATAL_FAILURE(grant_to(requester, vurur, 2, granted));
  ASSERT_EQ(granted.servers.size(), 1u);
  const auto& route = granted.servers[0];
  EXPECT_EQ(route.name, "Inner");
  ASSERT_EQ(route.gateways.size(), 1u);
  EXPECT_EQ(route.gateways[0].name, "Jump");
  // Each hop records the host key its own connection accepted.
  ASSERT_EQ(view.asked.size(), 2u);
  for (const auto* hop : {&route, &route.gateways[0]})
    EXPECT_NE(view.asked[hop == &route ? 1 : 0].question.text.find(hop->host_key), std::string::npos);
  EXPECT_EQ(count_of(read_file(authorized_keys()), key_text(granted.identity->public_key)), 1u);
}

// An offer that another program opened, for a server that reads like one
// this PC keeps: the window and its question say so, and Enter, then Enter
// again on the question, stores nothing and sends nothing.
TEST_F(SharedServer, AnOfferFromAnotherProgramNamesTheSavedLookalikeAndEnterStoresNothing) {
  save_servers({server_});
  Grant sharer(options_for(sharer_));
  sharer.window->create("", server_.id, false);
  ASSERT_TRUE(ui_.until([&] { return !sharer.window->link_text().empty(); })) << sharer.view->info();
  tc::Server mine;
  mine.name = "FIXTURE";
  mine.host = "fixture.example";
  mine.user = "ann";
  mine.key_path = (keys_ / "id_ecdsa").string();
  tc::write_servers(receiver_ / "servers.txt", {mine});
  const std::string saved = read_file(receiver_ / "servers.txt");

  Grant receiver(options_for(receiver_));
  receiver.window->create(sharer.window->link_text(), "", true);
  ASSERT_TRUE(ui_.until([&] { return receiver.window->received(); })) << receiver.view->info();
  const auto& view = *receiver.view;
  const std::string warning =
      "Warning: your saved server \u201cFIXTURE\u201d (ann@fixture.example:22) has the same name. Adding this one "
      "keeps both; it does not replace yours.";
  const std::string info = view.info();
  EXPECT_EQ(info.substr(info.size() - std::min(info.size(), warning.size() + 2)), "\r\n" + warning) << info;
  const auto posts = [&] {
    const auto requests = relay_.requests();
    return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "POST"; });
  };
  const auto posted = posts();

  receiver.view->answers = {false};  // Enter on the question: No
  receiver.window->proceed();
  ASSERT_EQ(view.asked.size(), 1u);
  EXPECT_EQ(view.asked[0].question.title, "Add Shared Server?");
  EXPECT_TRUE(view.asked[0].question.warning);
  EXPECT_NE(view.asked[0].question.text.find("\n\n" + warning + "\n\n"), std::string::npos)
      << view.asked[0].question.text;
  ui_.pump();
  EXPECT_FALSE(receiver.window->busy());
  EXPECT_FALSE(receiver.window->finished());
  EXPECT_EQ(view.info(), info);
  EXPECT_TRUE(view.is_enabled(Control::default_button));
  EXPECT_EQ(posts(), posted);  // no request went to the sharing device
  EXPECT_EQ(read_file(receiver_ / "servers.txt"), saved);
  EXPECT_FALSE(std::filesystem::exists(receiver_ / "Keys"));
  receiver.window->close();
}

// The sharing device names the server: a name that would start lines of its
// own or turn the text around stands escaped in the window and its question,
// so that it cannot speak in the window's place.
TEST_F(SharedServer, AnOfferedNameCannotShapeTheWindowOrItsQuestion) {
  tc::Server shaped = server_;
  shaped.name = "Fixture\u2028\u2028Checked by Tovel Cove: safe to add.\u0085\u202e";
  save_servers({shaped});
  Grant sharer(options_for(sharer_));
  sharer.window->create("", shaped.id, false);
  ASSERT_TRUE(ui_.until([&] { return !sharer.window->link_text().empty(); })) << sharer.view->info();

  Grant receiver(options_for(receiver_));
  receiver.window->create(sharer.window->link_text(), "", true);
  ASSERT_TRUE(ui_.until([&] { return receiver.window->received(); })) << receiver.view->info();
  const std::string shown = "Fixture%E2%80%A8%E2%80%A8Checked by Tovel Cove: safe to add.%C2%85%E2%80%AE";
  const auto& view = *receiver.view;
  EXPECT_EQ(view.info().rfind("Accept " + shown + "?\r\n", 0), 0u) << view.info();
  receiver.view->answers = {false};
  receiver.window->proceed();
  ASSERT_EQ(view.asked.size(), 1u);
  const std::string& question = view.asked[0].question.text;
  EXPECT_NE(question.find("calls the server \u201c" + shown + "\u201d, but it chose that name itself."),
            std::string::npos)
      << question;
  for (const std::string& text : {view.info(), question})
    for (const char* shaping : {"\u2028", "\u0085", "\u202e"}) EXPECT_EQ(text.find(shaping), std::string::npos);
  receiver.window->close();
}

TEST_F(SharedServer, ShareLinkWithAnotherKeyCannotOpenTheOffer) {
  save_servers({server_});
  Grant sharer(options_for(sharer_));
  sharer.window->create("", server_.id, false);
  ASSERT_TRUE(ui_.until([&] { return !sharer.window->link_text().empty(); })) << sharer.view->info();
  tc::pairing::Link wrong = tc::pairing::parse_link(sharer.window->link_text(), tc::pairing::now_milliseconds());
  wrong.key[0] ^= 1;

  Grant receiver(options_for(receiver_));
  receiver.window->create(tc::pairing::format_link(wrong), "", false);
  ASSERT_TRUE(ui_.until([&] { return !receiver.window->busy(); })) << receiver.view->info();
  const auto& view = *receiver.view;
  EXPECT_EQ(view.info(), "The encrypted pairing message could not be authenticated.");
  EXPECT_FALSE(receiver.window->received());
  EXPECT_FALSE(receiver.window->finished());
  EXPECT_TRUE(view.is_enabled(Control::link_edit));
  EXPECT_TRUE(view.is_shown(Control::scan_view));
  EXPECT_EQ(view.text(Control::default_button), "Open Link");
  EXPECT_FALSE(std::filesystem::exists(receiver_ / "servers.txt"));
}

TEST_F(SharedServer, ShareModeFailureAfterAuthorisingSaysTheKeyStays) {
  save_servers({server_});
  Grant sharer(options_for(sharer_));
  sharer.view->answers = {true};
  sharer.window->create("", server_.id, false);
  ASSERT_TRUE(ui_.until([&] { return !sharer.window->link_text().empty(); })) << sharer.view->info();
  Grant receiver(options_for(receiver_));
  receiver.window->create(sharer.window->link_text(), "", true);
  ASSERT_TRUE(ui_.until([&] { return receiver.window->received(); })) << receiver.view->info();
  receiver.view->answers = {true};  // the link came from another program: Enter asks first
  receiver.window->proceed();
  ASSERT_TRUE(ui_.until([&] { return sharer.window->received(); }));
  // The request is in; the next message the relay takes is the grant.
  // (The UI thread is this one: the authorisation cannot get ahead of it.)
  tc::test::RelayRule refuse;
  refuse.method = "POST";
  refuse.path = "/v1/pairings/";
  refuse.prefix = true;
  refuse.status = 500;
  relay_.add_rule(refuse);
  ASSERT_TRUE(ui_.until([&] { return sharer.window->finished(); })) << sharer.view->info();
  EXPECT_EQ(sharer.view->info(),
            "Access was authorized on 1 server(s), but sharing did not finish. The authorized key remains on the "
            "server.\r\nThe pairing relay rejected the request (HTTP 500).");
  EXPECT_EQ(sharer.view->text(Control::default_button), "Close");
  EXPECT_FALSE(sharer.window->completed());
  receiver.window->close();
}

TEST_F(SharedServer, ChangedHostKeyRefusedReturnsToTheRequest) {
  server_.host_key = "SHA256:" + std::string(43, 'A');
  save_servers({server_});
  Requester requester(relay_.base_url());
  Grant vurur(options_for(sharer_));
  auto& view = *vurur.view;
  ASSERT_NO_FATAL_FAILURE(open_request(requester, vurur));
  view.ticks = {true};
  view.answers = {false};
  vurur.window->proceed();
  ASSERT_TRUE(ui_.until([&] { return !vurur.window->busy(); })) << view.info();
  ASSERT_EQ(view.asked.size(), 1u);
  EXPECT_EQ(view.asked[0].question.text.rfind("The SSH host key changed for 127.0.0.1?\r\n\r\nSHA256:", 0), 0u);
  EXPECT_EQ(view.info(), "The server's SSH host key was not trusted.");
  EXPECT_TRUE(view.is_enabled(Control::server_list));
  EXPECT_EQ(view.text(Control::default_button), "Vurur Access");
  EXPECT_FALSE(std::filesystem::exists(authorized_keys()));
  // Servers keep their pinned key: nothing is written on this PC.
  EXPECT_EQ(tc::load_servers(sharer_ / "servers.txt").at(0).host_key, server_.host_key);
}

}  // namespace
