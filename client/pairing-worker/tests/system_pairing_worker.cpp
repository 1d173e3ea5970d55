// tovel-cove-pairing as the broker drives it: keys made through generate_key
// and checked by ssh-keygen, the start-up packets it refuses, and a relay
// access request against the fake relay with the granting side played here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "tc/channel.hpp"
#include "tc/generated_key.hpp"
#include "tc/key_commands.hpp"
#include "tc/messages.hpp"
#include "tc/pairing/identity.hpp"
#include "tc/pairing/links.hpp"
#include "tc/pairing/relay.hpp"
#include "tc/pairing/runs.hpp"
#include "tc/sandbox.hpp"
#include "tc/servers.hpp"
#include "tc/test/fake_relay.hpp"
#include "tc/test/process.hpp"

namespace {

using tc::Message;
using tc::Packet;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat reports a symbolic link's own mode instead of its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits; -1 matches no real mode, so a missing path
// fails the comparison.
int mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The worker started as the broker starts it, with its channel.
struct Worker {
  std::unique_ptr<tc::Endpoint> channel;
  std::unique_ptr<tc::ChildProcess> process;

  explicit Worker(std::vector<std::string> arguments = {}) {
    auto [parent, child] = tc::create_private_channels();
    // An empty list stands for the normal start: the worker learns its two descriptors as decimal
    // text, read end first. A test that passes its own list replaces that text, while the
    // descriptors themselves are handed over either way.
    if (arguments.empty()) arguments = {std::to_string(child->read), std::to_string(child->write)};
    process = tc::start_trusted_helper(TC_PAIRING_PROGRAM, arguments, {child->read, child->write}, true, false);
    // Only the parent's end is kept. The child's end stays in the constructor's local and goes
    // away on return; a write end still open here could keep next() from ever seeing the worker's
    // end close.
    channel = std::move(parent);
  }
  void send(Packet packet) { tc::write_packet(*channel, packet); }
  // The exit code, or -1.
  int exit_code() {
    // A worker that is still running after the scaled minute, or that a signal killed, gives -1,
    // so a hang or a crash can never pass for exit code 0 or 2.
    const auto status = process->wait(std::chrono::seconds(60) * tc::test::patience_scale);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  // The next packet, or nothing once the worker's end is closed.
  std::optional<Packet> next() {
    try {
      // Any exception counts as the end, so a malformed packet looks the same as a closed channel.
      // Tests must check the result before they use it.
      return tc::read_packet(*channel);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

TEST(PairingWorker, MakesAKeyThatSshKeygenReads) {
  tc::test::TempDir settings;
  tc::KeyWorker worker{TC_PAIRING_PROGRAM};
  // Declared outside the block so that the path outlives the key object, whose destruction is what
  // the check after the block looks at.
  std::filesystem::path folder;
  {
    const auto key = tc::generate_key(settings.path(), worker);
    folder = key->directory;
    // The type takes 19 characters, a space 1, the blob 140 and a second space 1, which makes 161.
    // The blob is 4+19 bytes of type, 4+8 of curve name and 4+65 of point: 104 bytes, or 35 base64
    // groups of four characters.
    EXPECT_EQ(key->public_key.size(), 161 + tc::pairing::kIdentityComment.size());
    EXPECT_TRUE(tc::is_accepted_public_key_line(key->public_key));
    EXPECT_EQ(folder.parent_path(), settings / "Keys");
    EXPECT_EQ(mode_of(folder), 0700);
    // OpenSSH refuses a private key file that other users can read, so the mode matters for use as
    // well as for secrecy.
    EXPECT_EQ(mode_of(folder / "id_ecdsa"), 0600);
    // The line held in memory has no line feed; the file adds exactly one.
    EXPECT_EQ(read_file(folder / "id_ecdsa.pub"), key->public_key + "\n");

    const auto listed = tc::test::run_command({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f",
                                               (folder / "id_ecdsa").string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    // ssh-keygen -l prints the bit count, the fingerprint, the comment and the type, separated by
    // spaces, so two extractions reach all that is compared.
    std::istringstream fields(listed.out);
    std::string bits, fingerprint;
    fields >> bits >> fingerprint;
    EXPECT_EQ(bits, "256");
    // Checks the project's own fingerprint code against an independent program reading the private
    // key file.
    EXPECT_EQ(fingerprint, tc::pairing::public_key_fingerprint(key->public_key));
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << "a key nobody kept takes its folder along";

  std::filesystem::path kept_folder;
  {
    const auto key = tc::generate_key(settings.path(), worker);
    // Must be set before the block ends: the destructor removes the folder of a key that is not
    // marked as kept.
    key->kept = true;
    kept_folder = key->directory;
  }
  EXPECT_TRUE(std::filesystem::exists(kept_folder / "id_ecdsa"));
}

TEST(PairingWorker, StartupPacketsItRefusesOrAnswers) {
  {
    // One argument cannot name both descriptors, so the worker ends with 2 before any packet is
    // sent.
    Worker wrong({"5"});
    EXPECT_EQ(wrong.exit_code(), 2);
  }
  // A start-up packet carries one part for a relay run or two for an identity operation. These
  // have a part too many, a wrong kind with otherwise good parts, and no parts at all.
  const std::vector<Packet> refused = {
      Packet{tc::kind_of(Message::Startup), 0, {"/x", "new-key", "more"}},
      Packet{tc::kind_of(Message::Ok), 0, {"/x", "new-key"}},
      Packet{tc::kind_of(Message::Startup), 0, {}},
  };
  for (const Packet& packet : refused) {
    Worker worker;
    worker.send(packet);
    // Waiting for the exit first means that next() reads only what the finished worker left
    // behind.
    EXPECT_EQ(worker.exit_code(), 2);
    EXPECT_FALSE(worker.next()) << "nothing is answered";
  }

  tc::test::TempDir folder;
  // The operation is matched exactly: a capital letter or a trailing space makes it unknown. The
  // packet is still well formed, so the worker answers with Failed and exits with 0, not 2.
  for (const char* operation : {"New-key", "new-key "}) {
    Worker worker;
    worker.send(Packet{tc::kind_of(Message::Startup), 0, {(folder / "a").string(), operation}});
    const auto answer = worker.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, tc::kind_of(Message::Failed));
    EXPECT_EQ(answer->parts, std::vector<std::string>{"Unknown identity operation."});
    EXPECT_EQ(worker.exit_code(), 0);
  }

  std::filesystem::create_directories(folder / "taken");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // worker starts.
  std::ofstream(folder / "taken" / "id_ecdsa") << "someone else's\n";
  Worker worker;
  worker.send(Packet{tc::kind_of(Message::Startup), 0, {(folder / "taken").string(), "new-key"}});
  const auto answer = worker.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, tc::kind_of(Message::Failed));
  EXPECT_EQ(answer->parts, std::vector<std::string>{"Could not save the new SSH key."});
  // The refusal must leave the existing key untouched, because overwriting it would destroy the
  // only copy of someone's private key.
  EXPECT_EQ(read_file(folder / "taken" / "id_ecdsa"), "someone else's\n");
  EXPECT_EQ(worker.exit_code(), 0);
}

// The grant is stored before it is acknowledged: one this device cannot
// store (a host it pins to another key) is declined with the reason, which
// both devices then report.
TEST(PairingWorker, RelayRunSendsTheLinkThenTheStoredServers) {
  for (const bool pinned_elsewhere : {false, true}) {
    SCOPED_TRACE(pinned_elsewhere ? "the host is pinned to another key here" : "a new host");
    // Links carry HTTPS relays only: the relay's CA is named beside its address.
    tc::test::FakeRelay relay;
    tc::test::TempDir settings;
    // The worker is a separate process and learns the relay and its CA from this file. The call
    // below does the same for this process, where the granting client runs.
    std::ofstream(settings / "pairing-relay.txt") << relay.base_url() << "\n" << relay.ca_file().string() << "\n";
    tc::pairing::set_relay_ca_file(relay.base_url(), relay.ca_file());
    if (pinned_elsewhere) {
      tc::Server pinned;
      pinned.name = "Known";
      pinned.host = "127.0.0.1";
      pinned.user = "ann";
      pinned.key_path = (settings / "id").string();
      pinned.host_key = "SHA256:" + std::string(43, 'P');
      tc::write_servers(settings / "servers.txt", {pinned});
    }

    Worker worker;
    // The settings folder alone, without an operation, asks for a relay run.
    worker.send(Packet{tc::kind_of(Message::Startup), 0, {settings.path().string()}});
    const auto link_event = worker.next();
    ASSERT_TRUE(link_event);
    ASSERT_EQ(link_event->kind, tc::kind_of(Message::PairingLink))
        << (link_event->parts.empty() ? "" : link_event->parts[0]);
    EXPECT_EQ(link_event->id, 0u);
    ASSERT_EQ(link_event->parts.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the text begins with the prefix.
    EXPECT_EQ(link_event->parts[0].rfind("tovelcove://pair/", 0), 0u);
    EXPECT_TRUE(tc::pairing::is_fingerprint(link_event->parts[1]));

    // The granting device: reads the request from the link and grants one server.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The link is the granting side's only source for the relay address, token and key, just as on
    // a real second device.
    const tc::pairing::Link link = tc::pairing::parse_link(link_event->parts[0], now);
    tc::pairing::RelayClient granting(link.relay);
    const tc::pairing::Request request = tc::pairing::wait_for_request(granting, link);
    tc::pairing::SharedRoute route;
    route.name = "Build box";
    route.host = "127.0.0.1";
    route.user = "ann";
    route.port = 22;
    route.host_key = "SHA256:" + std::string(43, 'A');
    const std::string conflict = "A shared SSH host key conflicts with an existing trusted server or gateway.";
    // Stays empty when the grant is acknowledged; a decline arrives as an exception whose text is
    // compared below.
    std::string sent;
    try {
      tc::pairing::send_grant(granting, link, request, {route});
    } catch (const std::exception& e) {
      sent = e.what();
    }

    const auto result = worker.next();
    ASSERT_TRUE(result);
    EXPECT_EQ(worker.exit_code(), 0);
    const auto saved = tc::load_servers(settings / "servers.txt");
    // One server in both passes: the granted one when it is new, or the pinned one alone when the
    // grant is declined.
    ASSERT_EQ(saved.size(), 1u);
    if (pinned_elsewhere) {
      EXPECT_EQ(sent, "The receiving device rejected the keys: " + conflict);
      EXPECT_EQ(result->kind, tc::kind_of(Message::Failed));
      EXPECT_EQ(result->parts, std::vector<std::string>{conflict});
      EXPECT_EQ(saved[0].name, "Known");
      // The existence test comes first because is_empty throws for a missing path. Either way, a
      // declined grant leaves no key folder behind.
      EXPECT_FALSE(std::filesystem::exists(settings / "Keys") && !std::filesystem::is_empty(settings / "Keys"));
    } else {
      EXPECT_EQ(sent, "");
      ASSERT_EQ(result->kind, tc::kind_of(Message::PairingResult)) << (result->parts.empty() ? "" : result->parts[0]);
      EXPECT_EQ(result->parts, (std::vector<std::string>{"1", "Build box"}));
      EXPECT_EQ(saved[0].name, "Build box");
    }
    tc::pairing::set_relay_ca_file("", {});
  }
}

TEST(PairingWorker, RelayRunThatExpiresSendsOnlyItsFailure) {
  tc::test::FakeRelay relay(tc::test::FakeRelayOptions{false});
  tc::test::TempDir settings;
  std::ofstream(settings / "pairing-relay.txt") << relay.base_url() << "\n";
  Worker worker;
  worker.send(Packet{tc::kind_of(Message::Startup), 0, {settings.path().string()}});
  const auto link_event = worker.next();
  ASSERT_TRUE(link_event);
  ASSERT_EQ(link_event->kind, tc::kind_of(Message::PairingLink));
  // The link packet has already arrived, so the pairing exists on the relay and its id can be used
  // to expire it.
  const auto pairings = relay.pairings();
  ASSERT_EQ(pairings.size(), 1u);
  relay.expire(pairings[0].id);
  const auto failure = worker.next();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, tc::kind_of(Message::Failed));
  // Nobody grants anything here; the sentence is the one the relay client throws for a 404 or 410
  // reply.
  EXPECT_EQ(failure->parts, std::vector<std::string>{"This request has expired. Create a new request to try again."});
  EXPECT_EQ(worker.exit_code(), 0);
}

}  // namespace
