// The broker's answers to the browser's requests, played over the real
// channel: the request table's refusals, the server list and its files,
// downloads copied out of the sandbox, public links, the programs started
// for pairing, sharing and updates, and the requests of a running session.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tc/installation.hpp"
#include "tc/server_files.hpp"
#include "tc/server_list.hpp"
#include "tc/server_list_text.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/ssh_command.hpp"
#include "tc/url.hpp"
#include "tc/test/environment.hpp"
#include "tc/test/process.hpp"
#include "tc/ui/image.hpp"
#include "browser_side.hpp"
#include "private_folders.hpp"

namespace {

using namespace std::chrono_literals;
using tc::Message;
using tc::test::BrowserSide;
using tc::test::PrivateFolders;
using Fields = std::vector<std::string>;

constexpr auto kind = [](Message message) { return tc::kind_of(message); };

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void save(const PrivateFolders& folders, const std::vector<tc::Server>& servers) {
  std::filesystem::create_directories(folders.data());
  const auto lock = tc::lock_server_settings(folders.data());
  tc::save_servers(folders.data() / "servers.txt", servers);
}

std::vector<tc::Server> saved(const PrivateFolders& folders) {
  return tc::load_servers(folders.data() / "servers.txt");
}

tc::Server server_named(const std::string& name, const std::string& host = "build.example") {
  tc::Server server;
  server.name = name;
  server.host = host;
  server.user = "ann";
  server.key_path = "/home/ann/.ssh/id_ecdsa";
  return server;
}

std::vector<std::string> listed_ids(const tc::Packet& list) {
  std::vector<std::string> ids;
  for (const tc::Server& server : tc::decode_server_list(list.parts.at(0))) ids.push_back(server.id);
  return ids;
}

// A program that records its arguments (NUL-separated) into `<program>.args`.
std::filesystem::path recording_program(const std::filesystem::path& folder, const std::string& name) {
  const auto program = folder / name;
  write_file(program,
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args.tmp\" && mv \"$0.args.tmp\" "
             "\"$0.args\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// The arguments the recording program was last started with.
std::optional<Fields> recorded(const std::filesystem::path& program) {
  const auto file = program.string() + ".args";
  if (!tc::test::wait_until([&] { return std::filesystem::exists(file); }, 30s)) return std::nullopt;
  const std::string text = read_file(file);
  std::filesystem::remove(file);
  Fields arguments;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

TEST(Dispatch, RequestsOfTheWrongShapeOrKindAreRefusedWithTheirSentence) {
  PrivateFolders folders;
  const tc::Server lab = server_named("Lab");
  save(folders, {lab});
  BrowserSide browser;
  browser.start();
  const std::string nobody = tc::create_identifier();
  struct Case {
    Message message;
    Fields fields;
    std::uint32_t id;
    const char* failure;
  };
  const std::string this_pc = tc::this_pc_server_id;
  const Case cases[] = {
      {Message::ListServers, {"x"}, 1, "Invalid session request."},
      {Message::ListServers, {}, 0, "Invalid session request."},
      {Message::EditServer, {}, 2, "Invalid session request."},
      {Message::RemoveServer, {lab.id, lab.id}, 3, "Invalid session request."},
      {Message::RemoveServer, {lab.id}, 0, "Invalid session request."},
      {Message::DownloadBegin, {"a", "b"}, 4, "Invalid session request."},
      {Message::DownloadDone, {}, 5, "Invalid session request."},
      {Message::CheckForUpdates, {"now"}, 6, "Invalid session request."},
      {Message::OpenInternetUrl, {"https://example.com/"}, 0, "Invalid session request."},
      {Message::ReorderServer, {}, 7, "Invalid session request."},
      {Message::StartPairing, {}, 0, "Invalid session request."},
      {Message::ReportSocketTab, {}, 0, "Invalid session request."},
      {Message::Close, {}, 8, "Invalid session request."},
      // Kinds the broker only sends, or that are no kinds at all.
      {Message::HomeAddress, {}, 9, "Unsupported session operation."},
      {Message::OpenLink, {"tovelcove://x"}, 10, "Unsupported session operation."},
      {Message::LocalConnect, {"80", "ipv4"}, 11, "Unsupported session operation."},
      {Message::Endpoints, {"x"}, 12, "Unsupported session operation."},
      {Message::ServerIcon, {"linux"}, 13, "Unsupported session operation."},
      {Message::Ok, {}, 14, "Unsupported session operation."},
      {static_cast<Message>(40), {}, 15, "Unsupported session operation."},
      {static_cast<Message>(32), {}, 16, "Unsupported session operation."},
      // Requests that name something that is not there, or This PC.
      {Message::CopySessionSshCommand, {nobody}, 17, "The server is not connected."},
      {Message::InstallHome, {nobody}, 18, "The server is not connected."},
      {Message::EndpointIcon, {nobody, "tcp", "localhost", "8080"}, 19, "The server is not connected."},
      {Message::EndpointIcon, {nobody, "tcp", "localhost"}, 20, "Invalid endpoint icon request."},
      {Message::EndpointIcon, {nobody, "udp", "localhost", "8080"}, 21, "Invalid endpoint icon request."},
      {Message::EndpointIcon, {nobody, "unix", "/run/app.sock", "80"}, 22, "Invalid endpoint icon request."},
      {Message::StoreEndpointIcon, {nobody, "tcp", "localhost", "8080", "not a png"}, 0,
       "Invalid endpoint icon request."},
      {Message::EditServer, {this_pc}, 23, "This PC is always available."},
      {Message::RemoveServer, {this_pc}, 24, "This PC is always available."},
      {Message::ShareServer, {this_pc}, 25, "This PC cannot be shared as an SSH server."},
      {Message::CopyServerSshCommand, {this_pc}, 26, "There is no SSH connection."},
      {Message::CopyServerSshCommand, {nobody}, 27, "The selected server no longer exists."},
      {Message::RemoveServer, {nobody}, 28, "The selected server no longer exists."},
      {Message::EditServer, {nobody}, 29, "The selected server no longer exists."},
      {Message::ShareServer, {nobody}, 30, "The selected server no longer exists."},
      {Message::DownloadDone, {nobody}, 31, "Unknown download."},
      {Message::DownloadFailed, {nobody}, 32, "Unknown download."},
      {Message::ReorderServer, {"\"" + lab.id + "\" \"" + this_pc}, 33, "Invalid server order."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + std::string(tc::message_name(kind(c.message))));
    const tc::Packet reply = browser.request(c.message, c.fields, c.id);
    EXPECT_EQ(reply.kind, kind(Message::Failed));
    EXPECT_EQ(reply.parts, Fields{c.failure});
  }
  // Closing a session that does not exist is no failure.
  const tc::Packet closed = browser.request(Message::Close, {nobody}, 40);
  EXPECT_EQ(closed.kind, kind(Message::Ok));
  EXPECT_TRUE(closed.parts.empty());
  EXPECT_TRUE(browser.others.empty());
}

TEST(Dispatch, ServerListComesInTheSavedOrderWithIconsAndRemovalAsksFirst) {
  PrivateFolders folders;
  const tc::Server a = server_named("Alpha"), b = server_named("Bravo"), c = server_named("Charlie");
  save(folders, {a, b, c});
  {
    const auto lock = tc::lock_server_settings(folders.data());
    tc::save_server_icons(folders.data() / "server-icons.txt", {{b.id, "linux"}, {c.id, "windows"}}, saved(folders));
  }
  BrowserSide browser;
  browser.start();
  const std::string this_pc = tc::this_pc_server_id;

  tc::Packet list = browser.request(Message::ListServers, {}, 1);
  ASSERT_EQ(list.kind, kind(Message::ListServers));
  EXPECT_EQ(listed_ids(list), (Fields{a.id, b.id, c.id, this_pc}));
  const auto servers = tc::decode_server_list(list.parts[0]);
  EXPECT_EQ(servers[1].icon, "linux");
  EXPECT_EQ(servers[0].icon, "");

  // The order the user dragged, This PC included, with escapes and any white space.
  const std::string order = "\"" + c.id + "\"\n\t\"" + this_pc + "\" \"" + a.id + "\"  \"" + b.id + "\"";
  EXPECT_EQ(browser.request(Message::ReorderServer, {order}, 2).kind, kind(Message::Ok));
  EXPECT_EQ(listed_ids(browser.request(Message::ListServers, {}, 3)), (Fields{c.id, this_pc, a.id, b.id}));

  // The most the order may hold is read (and then found not to fit the list); one more is refused at once.
  std::string many;
  for (int i = 0; i < 4096; ++i) many += "\"{" + std::to_string(i) + "}\" ";
  EXPECT_EQ(browser.request(Message::ReorderServer, {many}, 4).parts,
            Fields{"The server list changed. Try reordering it again."});
  EXPECT_EQ(browser.request(Message::ReorderServer, {many + "\"{4096}\""}, 5).parts,
            Fields{"Too many servers in order."});

  // Removal asks, naming the server, with No as the default; No keeps it.
  browser.ui().script_answer(tc::ui::DialogResult::No);
  const tc::Packet kept = browser.request(Message::RemoveServer, {b.id}, 6);
  EXPECT_EQ(kept.kind, kind(Message::Ok));
  EXPECT_TRUE(kept.parts.empty());
  ASSERT_EQ(browser.ui().messages().size(), 1u);
  const auto& question = browser.ui().messages()[0].spec;
  EXPECT_EQ(question.text, "Remove \u201cBravo\u201d from saved servers?");
  EXPECT_EQ(question.title, "Remove server \u2014 Tovel Cove");
  EXPECT_EQ(question.buttons, tc::ui::MessageButtons::YesNo);
  EXPECT_EQ(question.default_button, tc::ui::DialogResult::No);
  EXPECT_EQ(saved(folders).size(), 3u);

  browser.ui().script_answer(tc::ui::DialogResult::Yes);
  const tc::Packet removed = browser.request(Message::RemoveServer, {b.id}, 7);
  EXPECT_EQ(removed.kind, kind(Message::Ok));
  EXPECT_EQ(removed.parts, Fields{b.id});
  EXPECT_EQ(saved(folders).size(), 2u);
  const auto icons = tc::load_server_icons(folders.data() / "server-icons.txt");
  EXPECT_EQ(icons.count(b.id), 0u);
  EXPECT_EQ(icons.at(c.id), "windows");
  EXPECT_EQ(listed_ids(browser.request(Message::ListServers, {}, 8)), (Fields{c.id, this_pc, a.id}));
}

TEST(Dispatch, EditedServersAreSavedInPlaceAndANewAccountIsANewServer) {
  PrivateFolders folders;
  tc::Server lab = server_named("Lab");
  lab.host_key = "SHA256:pinned";
  const tc::Server other = server_named("Other");
  save(folders, {lab, other});
  // The editor the test plays: the next answer it gives.
  std::optional<tc::EditedServer> answer;
  std::vector<tc::Server> shown;
  BrowserSide browser(TC_SSH_WORKER_PROGRAM, [&](tc::BrokerSettings& settings) {
    settings.edit_server = [&](const tc::Server& server, const std::filesystem::path&,
                               std::function<void(std::optional<tc::EditedServer>)> done) {
      shown.push_back(server);
      done(answer);
    };
  });
  browser.start();

  // Not saved: nothing changes.
  EXPECT_EQ(browser.request(Message::EditServer, {lab.id}, 1).parts, Fields{});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].host_key, "SHA256:pinned");

  // A new name keeps the identifier, its place and its pinned key.
  tc::Server renamed = lab;
  renamed.name = "Lab 2";
  answer = tc::EditedServer{renamed, false};
  EXPECT_EQ(browser.request(Message::EditServer, {lab.id}, 2).parts, Fields{});
  EXPECT_EQ(saved(folders)[0].id, lab.id);
  EXPECT_EQ(saved(folders)[0].name, "Lab 2");
  EXPECT_EQ(saved(folders)[0].host_key, "SHA256:pinned");

  // Another account is another server: a new identifier in the same place;
  // another host also drops the pinned key. With a key to set up, the reply
  // carries the saved server.
  tc::Server moved = renamed;
  moved.user = "bob";
  moved.host = "new.example";
  answer = tc::EditedServer{moved, true};
  const tc::Packet reply = browser.request(Message::EditServer, {lab.id}, 3);
  ASSERT_EQ(reply.parts.size(), 1u);
  const auto servers = saved(folders);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_NE(servers[0].id, lab.id);
  EXPECT_EQ(servers[0].user, "bob");
  EXPECT_EQ(servers[0].host_key, "");
  EXPECT_EQ(servers[1].id, other.id);
  EXPECT_EQ(listed_ids(reply), Fields{servers[0].id});

  // A new server starts empty on port 22 and is appended.
  tc::Server fresh = server_named("Fresh");
  answer = std::nullopt;
  EXPECT_EQ(browser.request(Message::EditServer, {""}, 4).kind, kind(Message::Ok));
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[3].name, "");
  EXPECT_EQ(shown[3].port, 22);
  EXPECT_EQ(shown[3].id.size(), 38u);
  answer = tc::EditedServer{fresh, false};
  EXPECT_EQ(browser.request(Message::EditServer, {""}, 5).kind, kind(Message::Ok));
  ASSERT_EQ(saved(folders).size(), 3u);
  EXPECT_EQ(saved(folders)[2].name, "Fresh");
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override { browser_.start(); }

  // DownloadBegin with the save dialog answered; the staging path, or nothing when cancelled.
  std::optional<std::pair<std::string, std::filesystem::path>> begin(std::uint32_t id, const std::string& suggested,
                                                                      std::optional<std::string> choice) {
    browser_.ui().script_save_choice(std::move(choice));
    const tc::Packet reply = browser_.request(Message::DownloadBegin, {suggested}, id);
    if (reply.kind == kind(Message::DownloadFailed)) {
      EXPECT_TRUE(reply.parts.empty());
      return std::nullopt;
    }
    EXPECT_EQ(reply.kind, kind(Message::DownloadBegin)) << (reply.parts.empty() ? "" : reply.parts[0]);
    if (reply.parts.size() != 2) return std::nullopt;
    return std::make_pair(reply.parts[0], std::filesystem::path(reply.parts[1]));
  }

  static std::string mark_of(const std::filesystem::path& file) {
    char value[256];
    const ssize_t size = ::getxattr(file.c_str(), "user.Zone.Identifier", value, sizeof value);
    return size < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(size));
  }

  PrivateFolders folders_;
  tc::test::TempDir chosen_;
  BrowserSide browser_;
};

TEST_F(Downloads, TheStagedBytesAreCopiedToTheChosenPlaceMarkedAsFromTheInternet) {
  const auto destination = chosen_ / "report.pdf";
  write_file(destination, "an older file that the user chose to replace, and longer");
  const auto begun = begin(1, "reports/2026/report.pdf", destination.string());
  ASSERT_TRUE(begun);
  const auto& [id, staging] = *begun;
  EXPECT_EQ(id.size(), 38u);
  EXPECT_EQ(staging, browser_.session_directory() / "Downloads" / id);
  ASSERT_EQ(browser_.ui().save_dialogs().size(), 1u);
  const auto& dialog = browser_.ui().save_dialogs()[0].spec;
  EXPECT_EQ(dialog.suggested_name, "report.pdf");
  EXPECT_EQ(dialog.title, "Save download \u2014 Tovel Cove");

  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_file(staging, content);
  const tc::Packet done = browser_.request(Message::DownloadDone, {id}, 2);
  EXPECT_EQ(done.kind, kind(Message::Ok)) << (done.parts.empty() ? "" : done.parts[0]);
  EXPECT_EQ(read_file(destination), content);
  EXPECT_EQ(mark_of(destination), "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_FALSE(std::filesystem::exists(staging));
  // The copy was written beside the file and renamed over it: nothing else is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(chosen_.path()), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(browser_.request(Message::DownloadDone, {id}, 3).parts, Fields{"Unknown download."});

  // Cancelling the dialog answers DownloadFailed without fields and records nothing.
  EXPECT_FALSE(begin(4, "other.bin", std::nullopt));
  EXPECT_EQ(browser_.ui().save_dialogs().size(), 2u);

  // A failed download is forgotten and its staging file removed.
  const auto failed = begin(5, "partial.bin", (chosen_ / "partial.bin").string());
  ASSERT_TRUE(failed);
  write_file(failed->second, "half");
  EXPECT_EQ(browser_.request(Message::DownloadFailed, {failed->first}, 6).kind, kind(Message::Ok));
  EXPECT_FALSE(std::filesystem::exists(failed->second));
  EXPECT_FALSE(std::filesystem::exists(chosen_ / "partial.bin"));

  // A chosen name as long as the file system allows is saved too.
  const auto longest = chosen_ / std::string(255, 'n');
  const auto named = begin(7, "n.bin", longest.string());
  ASSERT_TRUE(named);
  write_file(named->second, "long");
  const tc::Packet saved = browser_.request(Message::DownloadDone, {named->first}, 8);
  EXPECT_EQ(saved.kind, kind(Message::Ok)) << (saved.parts.empty() ? "" : saved.parts[0]);
  EXPECT_EQ(read_file(longest), "long");
}

TEST_F(Downloads, SuggestedNamesOfferOnlyTheirLastComponent) {
  const struct {
    std::string suggested;
    std::string offered;
  } cases[] = {
      {"../../.ssh/authorized_keys", "authorized_keys"},
      {"C:\\Users\\ann\\notes.txt", "notes.txt"},
      {"dir/", "download"},
      {"", "download"},
      {"..", "download"},
      {"a:b.txt", "download"},
      {std::string(240, 'x'), std::string(240, 'x')},
      {std::string(241, 'x'), "download"},
      {"\xc3\xa9t\xc3\xa9.pdf", "\xc3\xa9t\xc3\xa9.pdf"},
  };
  std::uint32_t id = 10;
  for (const auto& c : cases) {
    EXPECT_FALSE(begin(++id, c.suggested, std::nullopt));
    EXPECT_EQ(browser_.ui().save_dialogs().back().spec.suggested_name, c.offered) << c.suggested;
  }
}

TEST_F(Downloads, LinksPlantedInTheStagingFolderAreRefusedAndNothingIsCopied) {
  // What the sandbox would like the broker to copy out for it.
  const auto secret = chosen_ / "id_ecdsa";
  write_file(secret, "-----BEGIN OPENSSH PRIVATE KEY-----\n");

  const auto file_link = begin(1, "a.bin", (chosen_ / "a.bin").string());
  ASSERT_TRUE(file_link);
  std::filesystem::create_symlink(secret, file_link->second);
  EXPECT_EQ(browser_.request(Message::DownloadDone, {file_link->first}, 2).parts, Fields{"Invalid download file."});
  EXPECT_FALSE(std::filesystem::exists(chosen_ / "a.bin"));

  const auto folder = begin(3, "b.bin", (chosen_ / "b.bin").string());
  ASSERT_TRUE(folder);
  std::filesystem::create_directory(folder->second);
  EXPECT_EQ(browser_.request(Message::DownloadDone, {folder->first}, 4).parts, Fields{"Invalid download file."});

  const auto fifo = begin(5, "c.bin", (chosen_ / "c.bin").string());
  ASSERT_TRUE(fifo);
  ASSERT_EQ(::mkfifo(fifo->second.c_str(), 0600), 0);
  EXPECT_EQ(browser_.request(Message::DownloadDone, {fifo->first}, 6).parts, Fields{"Invalid download file."});

  const auto missing = begin(7, "d.bin", (chosen_ / "d.bin").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(browser_.request(Message::DownloadDone, {missing->first}, 8).parts,
            Fields{"The completed download is unavailable."});

  // The staging folder itself swapped for a link to a folder that holds a file of that name.
  const auto moved = begin(9, "e.bin", (chosen_ / "e.bin").string());
  ASSERT_TRUE(moved);
  const auto elsewhere = chosen_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  write_file(elsewhere / moved->first, "not the download");
  const auto downloads = moved->second.parent_path();
  std::filesystem::rename(downloads, chosen_ / "old-downloads");
  std::filesystem::create_directory_symlink(elsewhere, downloads);
  EXPECT_EQ(browser_.request(Message::DownloadDone, {moved->first}, 10).parts, Fields{"The download path changed."});
  EXPECT_FALSE(std::filesystem::exists(chosen_ / "e.bin"));
  // A refused download stays pending: the browser may still report it failed.
  std::filesystem::remove(downloads);
  std::filesystem::rename(chosen_ / "old-downloads", downloads);
  EXPECT_EQ(browser_.request(Message::DownloadFailed, {moved->first}, 11).kind, kind(Message::Ok));
}

TEST_F(Downloads, AtMostThirtyTwoArePending) {
  std::vector<std::string> ids;
  for (std::uint32_t id = 1; id <= 32; ++id) {
    const auto begun = begin(id, "file.bin", (chosen_ / ("f" + std::to_string(id))).string());
    ASSERT_TRUE(begun) << id;
    ids.push_back(begun->first);
  }
  const tc::Packet refused = browser_.request(Message::DownloadBegin, {"one more.bin"}, 33);
  EXPECT_EQ(refused.parts, Fields{"Too many pending downloads."});
  EXPECT_EQ(browser_.ui().save_dialogs().size(), 32u);
  EXPECT_EQ(browser_.request(Message::DownloadFailed, {ids[0]}, 34).kind, kind(Message::Ok));
  EXPECT_TRUE(begin(35, "one more.bin", std::nullopt) == std::nullopt);
  EXPECT_EQ(browser_.ui().save_dialogs().size(), 33u);
}

TEST(Dispatch, PublicLinksGoToTheDesktopOpenerAsOneArgument) {
  PrivateFolders folders;
  tc::test::TempDir bin;
  const auto opener = recording_program(bin.path(), "xdg-open");
  folders.environment().set("PATH", bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  BrowserSide browser;
  browser.start();

  const std::string tricky = "https://Example.COM/a/../b c?q=$(touch x);`id` 'quoted'#top";
  EXPECT_EQ(browser.request(Message::OpenInternetUrl, {tricky}, 1).kind, kind(Message::Ok));
  const auto arguments = recorded(opener);
  ASSERT_TRUE(arguments);
  const tc::Url normalised = tc::parse_url(tricky);
  EXPECT_EQ(*arguments, Fields{normalised.origin + normalised.path});
  EXPECT_EQ(normalised.origin, "https://example.com:443");

  const std::string refused = "Only public HTTP and HTTPS URLs can open in your browser.";
  for (const std::string& url :
       Fields{"file:///etc/passwd", "ftp://example.com/", "http://127.0.0.1/", "http://localhost:8080/",
        "http://app.localhost/", "http://192.168.1.20/", "http://10.1.2.3/", "http://[::1]/", "javascript:alert(1)",
        "https://example.com/" + std::string(32768, 'a')}) {
    SCOPED_TRACE(url.substr(0, 40));
    EXPECT_EQ(browser.request(Message::OpenInternetUrl, {url}, 2).parts, Fields{refused});
  }
  EXPECT_FALSE(std::filesystem::exists(opener.string() + ".args"));

}

TEST(Dispatch, WithoutADesktopOpenerTheUserIsTold) {
  PrivateFolders folders;
  // Set before the broker's threads start: the environment is not theirs to
  // share with a thread that changes it.
  folders.environment().set("PATH", "/nonexistent");
  BrowserSide browser;
  browser.start();
  EXPECT_EQ(browser.request(Message::OpenInternetUrl, {"https://example.com/"}, 3).parts,
            Fields{"Could not open your default browser."});
}

TEST(Dispatch, SharingPairingAndUpdatesStartTheirProgramsFromTheProgramFolder) {
  PrivateFolders folders;
  const tc::Server lab = server_named("Lab");
  save(folders, {lab});
  tc::test::TempDir programs;
  BrowserSide browser(TC_SSH_WORKER_PROGRAM,
                      [&](tc::BrokerSettings& settings) { settings.program_directory = programs.path(); });
  browser.start();

  // Missing programs are named.
  EXPECT_EQ(browser.request(Message::OpenPairingLink, {}, 1).parts,
            Fields{"The Tovel Cove sharing program (tovel-cove-vurur) is missing beside tovel-cove. Build or "
                   "reinstall Tovel Cove."});
  EXPECT_EQ(browser.request(Message::StartPairing, {}, 2).parts,
            Fields{"The Tovel Cove pairing program (tovel-cove-pairing) is missing beside tovel-cove. Build or "
                   "reinstall Tovel Cove."});
  EXPECT_EQ(browser.request(Message::CheckForUpdates, {}, 3).parts,
            Fields{"Install Tovel Cove to enable software updates."});
  EXPECT_EQ(browser.request(Message::CancelPairing, {}, 4).kind, kind(Message::Ok));

  const auto vurur = recording_program(programs.path(), "tovel-cove-vurur");
  const auto updater = recording_program(programs.path(), "tovel-cove-updater");
  EXPECT_EQ(browser.request(Message::OpenPairingLink, {}, 5).kind, kind(Message::Ok));
  EXPECT_EQ(recorded(vurur), Fields{});
  EXPECT_EQ(browser.request(Message::ReceiveSharedServer, {}, 6).kind, kind(Message::Ok));
  EXPECT_EQ(recorded(vurur), Fields{"--receive"});
  EXPECT_EQ(browser.request(Message::ShareServer, {lab.id}, 7).kind, kind(Message::Ok));
  EXPECT_EQ(recorded(vurur), (Fields{"--share", lab.id}));
  // Only the installed copy starts its updater, and then from a private copy
  // of it in the settings folder.
  EXPECT_EQ(browser.request(Message::CheckForUpdates, {}, 8).parts,
            Fields{"Install Tovel Cove to enable software updates."});
  tc::record_install_location(programs.path());
  EXPECT_EQ(browser.request(Message::CheckForUpdates, {}, 9).kind, kind(Message::Ok));
  const auto copies = folders.data() / "Updater";
  ASSERT_TRUE(std::filesystem::is_directory(copies));
  const auto copy = std::filesystem::directory_iterator(copies)->path() / "tovel-cove-updater";
  EXPECT_EQ(recorded(copy), (Fields{"--app-directory", programs.path().string(), "--check"}));
  EXPECT_FALSE(std::filesystem::exists(updater.string() + ".args"));

  // The updater's windows open over the client window that asked.
  write_file(updater, "#!/bin/sh\nprintf '%s' \"$TOVELCOVE_OWNER_WINDOW\" > \"$0.owner.tmp\" && mv \"$0.owner.tmp\" "
                      "\"$0.owner\"\n");
  EXPECT_EQ(browser.request(Message::ClientWindow, {"x11:4242"}, 10).kind, kind(Message::Ok));
  EXPECT_EQ(browser.request(Message::CheckForUpdates, {}, 11).kind, kind(Message::Ok));
  std::string owner;
  EXPECT_TRUE(tc::test::wait_until([&] {
    for (const auto& folder : std::filesystem::directory_iterator(copies))
      if (std::filesystem::exists(folder.path() / "tovel-cove-updater.owner"))
        owner = read_file(folder.path() / "tovel-cove-updater.owner");
    return !owner.empty();
  }, 30s));
  EXPECT_EQ(owner, "x11:4242");
}

std::vector<pid_t> pairing_pids(const PrivateFolders& folders) {
  std::vector<pid_t> pids;
  std::ifstream in(folders.data() / "pairing-pids.txt");
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// Ended: gone, or a zombie. The broker hands ended children to a reaper
// thread, so one may still be waiting there to be reaped.
bool has_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;  // reaped meanwhile
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z';
}

TEST(Dispatch, PairingEventsAreRelayedAndANewPairingEndsTheRunningOne) {
  PrivateFolders folders;
  tc::test::TempDir programs;
  std::filesystem::create_symlink(TC_SCRIPTED_PAIRING, programs / "tovel-cove-pairing");
  BrowserSide browser(TC_SSH_WORKER_PROGRAM,
                      [&](tc::BrokerSettings& settings) { settings.program_directory = programs.path(); });
  browser.start();
  const auto script = [&](const std::string& steps) { write_file(folders.data() / "pairing-script.txt", steps); };

  // The worker gets the settings folder; its events reach the browser unchanged, with id 0.
  script("link\nlink\nresult\n");
  EXPECT_EQ(browser.request(Message::StartPairing, {}, 1).kind, kind(Message::Ok));
  for (int i = 0; i < 2; ++i) {
    const tc::Packet link = browser.expect(Message::PairingLink);
    EXPECT_EQ(link.id, 0u);
    EXPECT_EQ(link.parts, (Fields{"tovelcove://pair/x", "SHA256:me"}));
  }
  const tc::Packet result = browser.expect(Message::PairingResult);
  EXPECT_EQ(result.parts, (Fields{"2", "Lab\nHop"}));

  // A second start ends the first worker before the new one runs.
  script("link\n");
  EXPECT_EQ(browser.request(Message::StartPairing, {}, 2).kind, kind(Message::Ok));
  browser.expect(Message::PairingLink);
  script("fail\n");
  EXPECT_EQ(browser.request(Message::StartPairing, {}, 3).kind, kind(Message::Ok));
  const tc::Packet failed = browser.expect(Message::Failed);
  EXPECT_EQ(failed.id, 0u);
  EXPECT_EQ(failed.parts, Fields{"The pairing relay is unreachable."});
  const auto pids = pairing_pids(folders);
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_TRUE(has_ended(pids[0]));
  EXPECT_TRUE(has_ended(pids[1]));

  // Cancelling ends the running one.
  EXPECT_EQ(browser.request(Message::CancelPairing, {}, 4).kind, kind(Message::Ok));
  EXPECT_TRUE(has_ended(pids[2]));
}

// A server whose stand-in worker becomes ready once the password "open
// sesame" is typed, and then reports what reaches it.
class RunningSession : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.name = "Scripted";
    server_.host = "127.0.0.1";
    server_.user = "root";
    server_.host_key = "SHA256:pinned";
    server_.password = true;
    tc::Server hop = server_named("Hop", "hop.example");
    hop.key_path.clear();
    hop.password = true;
    hop.gateway = true;
    hop.port = 2222;
    server_.gateways = {hop};
    save(folders_, {hop, server_});
    browser_.start();
    browser_.send(Message::OpenServer, {server_.id}, 1);
    // Both passwords are asked when the worker asks, hop by hop: the
    // gateway's first, then the server's own.
    browser_.answer_prompt("hop secret");
    browser_.answer_prompt("open sesame");
    const tc::Packet ready = browser_.expect(Message::Ready);
    ASSERT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
    session_ = ready.parts[0];
  }

  // What the worker reported receiving next.
  std::string worker_got() {
    const tc::Packet told = browser_.expect(Message::SocketGone);
    EXPECT_EQ(told.parts.size(), 2u);
    EXPECT_EQ(told.parts.at(0), session_);
    return told.parts.at(1);
  }

  PrivateFolders folders_;
  tc::Server server_;
  BrowserSide browser_{TC_SCRIPTED_WORKER};
  std::string session_;
};

TEST_F(RunningSession, SessionRequestsReachItsWorkerWithTheRightIds) {
  // Icons: a request keeps the browser's id, a stored icon travels as a notification.
  const tc::Packet icon = browser_.request(Message::EndpointIcon, {session_, "tcp", "localhost", "8080"}, 2);
  EXPECT_EQ(icon.kind, kind(Message::EndpointIcon));
  EXPECT_EQ(icon.parts, Fields{"icon of tcp|localhost|8080"});
  EXPECT_EQ(browser_.request(Message::EndpointIcon, {session_, "tcp", "localhost", "8080"}, 0).parts,
            Fields{"Invalid session request."});
  const auto png = tc::ui::encode_png(tc::ui::Image::blank(16, 16));
  const tc::Packet stored =
      browser_.request(Message::StoreEndpointIcon, {session_, "tcp", "localhost", "8080", {png.begin(), png.end()}}, 0);
  EXPECT_EQ(stored.kind, kind(Message::Ok));
  EXPECT_EQ(worker_got(), "got 37/0:tcp|localhost|8080|" + std::to_string(png.size()) + " bytes");

  // Socket tabs are checked, then forwarded as notifications; answered even when sent as one.
  EXPECT_EQ(browser_.request(Message::ReportSocketTab, {session_, "7", "/run/app.sock", ""}, 0).kind,
            kind(Message::Ok));
  EXPECT_EQ(worker_got(), "got 34/0:7|/run/app.sock|");
  EXPECT_EQ(browser_.request(Message::ReportSocketTab, {session_, "x", "/run/app.sock", ""}, 3).kind,
            kind(Message::Failed));

  // One home request at a time (this worker never answers it).
  browser_.send(Message::OpenHome, {session_}, 4);
  EXPECT_EQ(browser_.request(Message::InstallHome, {session_}, 5).parts, Fields{"Home is already loading."});

  // Close ends the session; it then is no longer connected, and closing again is fine.
  EXPECT_EQ(browser_.request(Message::Close, {session_}, 6).kind, kind(Message::Ok));
  EXPECT_EQ(browser_.request(Message::CopySessionSshCommand, {session_}, 7).parts,
            Fields{"The server is not connected."});
  EXPECT_EQ(browser_.request(Message::Close, {session_}, 8).kind, kind(Message::Ok));
  for (const tc::Packet& packet : browser_.others) EXPECT_NE(packet.kind, kind(Message::Failed));
}

TEST_F(RunningSession, CopyingTheSessionsCommandPutsItOnTheClipboard) {
  EXPECT_EQ(browser_.request(Message::CopySessionSshCommand, {session_}, 2).kind, kind(Message::Ok));
  ASSERT_TRUE(browser_.ui().clipboard());
  EXPECT_EQ(*browser_.ui().clipboard(), tc::ssh_command(server_));
  EXPECT_NE(browser_.ui().clipboard()->find("-J 'ann@hop.example:2222'"), std::string::npos);
}

TEST(ServerIcons, TheWorkersIconIsStoredOnceAndOnlyForASavedServer) {
  PrivateFolders folders;
  tc::Server server = server_named("icons", "127.0.0.1");
  server.key_path.clear();
  server.password = true;
  server.host_key = "SHA256:pinned";
  tc::Server other = server_named("Other");
  save(folders, {server, other});
  const auto icons_file = folders.data() / "server-icons.txt";
  {
    const auto lock = tc::lock_server_settings(folders.data());
    tc::save_server_icons(icons_file, {{other.id, "windows"}}, {server, other});
  }

  BrowserSide browser(TC_SCRIPTED_WORKER);
  browser.start();
  browser.send(Message::OpenServer, {server.id}, 1);
  browser.answer_prompt("open sesame");
  const tc::Packet ready = browser.expect(Message::Ready);
  ASSERT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
  const std::string session = ready.parts[0];

  // The worker reports the icon just before it answers, so once the answer is
  // in the icon has been dealt with.
  std::uint32_t id = 10;
  const auto worker_reports = [&](const std::string& icon) {
    const tc::Packet answer = browser.request(Message::EndpointIcon, {session, "tcp", icon, "80"}, ++id);
    EXPECT_EQ(answer.kind, kind(Message::EndpointIcon));
    std::vector<Fields> told;
    for (auto it = browser.others.begin(); it != browser.others.end();) {
      if (it->kind == kind(Message::ServerIcon)) {
        EXPECT_EQ(it->id, 0u);
        told.push_back(it->parts);
        it = browser.others.erase(it);
      } else {
        ++it;
      }
    }
    return told;
  };
  const auto inode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(icons_file.c_str(), &info), 0);
    return info.st_ino;
  };

  EXPECT_EQ(worker_reports("linux"), (std::vector<Fields>{Fields{server.id, "linux"}}));
  EXPECT_EQ(tc::load_server_icons(icons_file), (std::map<std::string, std::string>{{server.id, "linux"},
                                                                                    {other.id, "windows"}}));
  // The same icon again: the file is not rewritten and the browser is not told.
  const auto before = inode();
  EXPECT_TRUE(worker_reports("linux").empty());
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(worker_reports("ubuntu"), (std::vector<Fields>{Fields{server.id, "ubuntu"}}));
  EXPECT_EQ(tc::load_server_icons(icons_file).at(server.id), "ubuntu");

  // A server removed meanwhile gets no icon.
  save(folders, {other});
  EXPECT_TRUE(worker_reports("raspberrypi").empty());
  EXPECT_NE(tc::load_server_icons(icons_file)[server.id], "raspberrypi");
  EXPECT_EQ(tc::load_server_icons(icons_file).at(other.id), "windows");
}

}  // namespace
