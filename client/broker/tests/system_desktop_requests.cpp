// What a page asks of the desktop, as the broker answers the browser over
// the real channel: files chosen for an upload copied where the window may
// read them (and nothing else), printing to a file or a printer through the
// desktop's dialog, and notifications through the desktop's service on the
// session bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tc/test/environment.hpp"
#include "tc/test/notification_service.hpp"
#include "tc/test/process.hpp"
#include "browser_side.hpp"
#include "private_folders.hpp"

namespace {

using namespace std::chrono_literals;
using tc::Message;
using tc::test::BrowserSide;
using tc::test::PrivateFolders;
using Fields = std::vector<std::string>;

constexpr auto kind = [](Message message) { return tc::kind_of(message); };

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class DesktopRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_.start();
    // The window makes a folder of uploads for each of its web environments.
    std::filesystem::create_directories(uploads() / "{PROFILE}");
  }

  std::filesystem::path uploads() const { return browser_.session_directory() / "Uploads"; }
  tc::ui::HeadlessBackend& ui() { return browser_.ui(); }

  // ChooseFiles with the open dialog answered (no paths: cancelled).
  tc::Packet choose(std::uint32_t id, const std::string& what, std::vector<std::string> paths,
                    const std::string& types = "", const std::string& folder = "{PROFILE}") {
    ui().script_open_choice(std::move(paths));
    return browser_.request(Message::ChooseFiles, {folder, what, types}, id);
  }

  PrivateFolders folders_;
  tc::test::TempDir person_;  // the person's own folder, which the window never sees
  BrowserSide browser_;
};

TEST_F(DesktopRequests, ChosenFilesAreHandedInAsReadOnlyCopiesThatEndWithTheirPage) {
  write_file(person_ / "report.csv", "region,sales\nnorth,12\n");
  write_file(person_ / "a%41.txt", "a name with an escape in it");
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (person_ / "report.csv").c_str(), old_times, 0);

  const tc::Packet one = choose(1, "file", {(person_ / "report.csv").string()}, "text/csv\ntext/*");
  ASSERT_EQ(one.kind, kind(Message::ChooseFiles)) << (one.parts.empty() ? "" : one.parts[0]);
  ASSERT_EQ(one.parts.size(), 2u);
  const auto& dialog = ui().open_dialogs().back().spec;
  EXPECT_EQ(dialog.title, "Choose a file to upload — Tovel Cove");
  EXPECT_FALSE(dialog.multiple);
  EXPECT_FALSE(dialog.folder);
  EXPECT_EQ(dialog.mime_types, (Fields{"text/csv", "text/*"}));
  const std::filesystem::path copy = one.parts[1];
  EXPECT_EQ(copy.filename(), "report.csv");
  EXPECT_EQ(copy.parent_path().parent_path().parent_path(), uploads() / "{PROFILE}");
  EXPECT_EQ(tc::test::read_text(copy), "region,sales\nnorth,12\n");
  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0444u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);  // the page sees when the person's file changed

  // Several at once, a name of two equal files from two folders each kept.
  std::filesystem::create_directories(person_ / "other");
  write_file(person_ / "other" / "report.csv", "another report");
  const tc::Packet many = choose(2, "files",
                                 {(person_ / "report.csv").string(), (person_ / "other" / "report.csv").string(),
                                  (person_ / "a%41.txt").string()},
                                 "not a type");
  ASSERT_EQ(many.parts.size(), 4u) << (many.parts.empty() ? "" : many.parts[0]);
  EXPECT_TRUE(ui().open_dialogs().back().spec.multiple);
  EXPECT_TRUE(ui().open_dialogs().back().spec.mime_types.empty());  // a filter from anything else is dropped
  EXPECT_EQ(tc::test::read_text(many.parts[1]), "region,sales\nnorth,12\n");
  EXPECT_EQ(tc::test::read_text(many.parts[2]), "another report");
  EXPECT_EQ(std::filesystem::path(many.parts[3]).filename(), "a%41.txt");

  // The page's document ended: its copies go, each once.
  EXPECT_EQ(browser_.request(Message::EndUpload, {one.parts[0]}, 3).kind, kind(Message::Ok));
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_FALSE(std::filesystem::exists(copy.parent_path().parent_path()));
  EXPECT_TRUE(std::filesystem::exists(many.parts[1]));
  EXPECT_EQ(browser_.request(Message::EndUpload, {one.parts[0]}, 4).parts, Fields{"Unknown upload."});
  EXPECT_EQ(browser_.request(Message::EndUpload, {"{PROFILE}/../../Profiles"}, 5).parts, Fields{"Unknown upload."});
  EXPECT_EQ(browser_.request(Message::EndUpload, {many.parts[0]}, 6).kind, kind(Message::Ok));
  EXPECT_TRUE(std::filesystem::is_empty(uploads() / "{PROFILE}"));

  // Cancelled: nothing copied, nothing to end.
  const tc::Packet cancelled = choose(7, "file", {});
  EXPECT_EQ(cancelled.kind, kind(Message::ChooseFiles));
  EXPECT_TRUE(cancelled.parts.empty());
  EXPECT_TRUE(std::filesystem::is_empty(uploads() / "{PROFILE}"));
  EXPECT_TRUE(std::filesystem::exists(person_ / "report.csv"));
}

TEST_F(DesktopRequests, AChosenFolderComesWithWhatAPageWouldReadOfIt) {
  const auto photos = person_ / "photos";
  std::filesystem::create_directories(photos / "2024" / "summer");
  std::filesystem::create_directories(photos / ".cache");
  write_file(photos / "a.jpg", "picture a");
  write_file(photos / "2024" / "summer" / "b.jpg", "picture b");
  write_file(photos / ".cache" / "thumb", "hidden");
  write_file(photos / ".directory", "hidden");
  write_file(person_ / "secret.txt", "outside the folder");
  std::filesystem::create_symlink(person_ / "secret.txt", photos / "link.txt");
  std::filesystem::create_directory_symlink(person_.path(), photos / "up");
  ASSERT_EQ(::mkfifo((photos / "pipe").c_str(), 0600), 0);

  const tc::Packet reply = choose(1, "folder", {photos.string()});
  ASSERT_EQ(reply.parts.size(), 2u) << (reply.parts.empty() ? "" : reply.parts[0]);
  EXPECT_EQ(ui().open_dialogs().back().spec.title, "Choose a folder to upload — Tovel Cove");
  EXPECT_TRUE(ui().open_dialogs().back().spec.folder);
  const std::filesystem::path copy = reply.parts[1];
  EXPECT_EQ(copy.filename(), "photos");
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(copy))
    listed.push_back(std::filesystem::relative(entry.path(), copy).string() +
                     (entry.is_directory() ? "/" : "=" + tc::test::read_text(entry.path())));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (Fields{"2024/", "2024/summer/", "2024/summer/b.jpg=picture b", "a.jpg=picture a"}));
}

TEST_F(DesktopRequests, NothingIsCopiedWhereTheWindowCouldRedirectIt) {
  write_file(person_ / "notes.txt", "notes");
  const auto target = person_ / "elsewhere";
  std::filesystem::create_directories(target);
  struct Case {
    const char* name;
    Fields fields;
    const char* failure;
    bool asks;  // the person is asked before the refusal
  };
  // The window's folders replaced by links, or named beside the uploads folder.
  std::filesystem::create_directory_symlink(target, uploads() / "linked");
  const Case cases[] = {
      {"a link for the environment's folder", {"linked", "file", ""}, "Could not hand the files to the page.", true},
      {"a folder that is not there", {"{MISSING}", "file", ""}, "Could not hand the files to the page.", true},
      {"a path for a name", {"../Downloads", "file", ""}, "Invalid session request.", false},
      {"a hidden name", {".x", "file", ""}, "Invalid session request.", false},
      {"another kind of choice", {"{PROFILE}", "anything", ""}, "Invalid session request.", false},
  };
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asks) ui().script_open_choice({(person_ / "notes.txt").string()});
    const tc::Packet reply = browser_.request(Message::ChooseFiles, c.fields, id++);
    EXPECT_EQ(reply.kind, kind(Message::Failed));
    EXPECT_EQ(reply.parts, Fields{c.failure});
  }
  EXPECT_TRUE(std::filesystem::is_empty(target));
  // The whole uploads folder a link: refused alike.
  std::filesystem::remove_all(uploads());
  std::filesystem::create_directory_symlink(target, uploads());
  std::filesystem::create_directories(target / "{PROFILE}");
  const tc::Packet linked = choose(id++, "file", {(person_ / "notes.txt").string()});
  EXPECT_EQ(linked.parts, Fields{"Could not hand the files to the page."});
  EXPECT_TRUE(std::filesystem::is_empty(target / "{PROFILE}"));
  // A file the person cannot read (a FIFO they picked) ends the choice with its name.
  std::filesystem::remove(uploads());
  std::filesystem::create_directories(uploads() / "{PROFILE}");
  ASSERT_EQ(::mkfifo((person_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(choose(id++, "file", {(person_ / "fifo").string()}).parts, Fields{"Could not read fifo."});
  EXPECT_TRUE(std::filesystem::is_empty(uploads() / "{PROFILE}"));
  // A name that is not text would break the channel to the window: refused with why.
  const auto latin = person_ / "r\xe9sum\xe9.txt";
  write_file(latin, "a legacy name");
  const tc::Packet named = choose(id++, "files", {(person_ / "notes.txt").string(), latin.string()});
  EXPECT_EQ(named.parts, Fields{"A chosen file's name is not UTF-8 text: rename it to hand it to the page."});
  EXPECT_TRUE(std::filesystem::is_empty(uploads() / "{PROFILE}"));
}

TEST_F(DesktopRequests, PrintingGoesToTheChosenFileOrPrinter) {
  // Cancelled in the dialog.
  ui().script_print_choice(std::nullopt);
  const tc::Packet cancelled = browser_.request(Message::PrintBegin, {"Quarterly Report"}, 1);
  EXPECT_EQ(cancelled.kind, kind(Message::PrintBegin));
  EXPECT_TRUE(cancelled.parts.empty());
  ASSERT_EQ(ui().print_dialogs().size(), 1u);
  EXPECT_EQ(ui().print_dialogs()[0].spec.title, "Print — Tovel Cove");
  EXPECT_EQ(ui().print_dialogs()[0].spec.document, "Quarterly Report");

  // To a file: the window draws into a staging file, the broker saves it where chosen.
  const auto chosen = person_ / "report.pdf";
  write_file(chosen, "an older file the person chose to replace");
  tc::ui::PrintChoice to_file;
  to_file.settings = "[Print Settings]\nn-copies=2\n";
  to_file.format = "pdf";
  to_file.file = chosen.string();
  ui().script_print_choice(to_file);
  const tc::Packet begun = browser_.request(Message::PrintBegin, {"Quarterly Report"}, 2);
  ASSERT_EQ(begun.kind, kind(Message::PrintBegin)) << (begun.parts.empty() ? "" : begun.parts[0]);
  ASSERT_EQ(begun.parts.size(), 4u);
  const std::filesystem::path staging = begun.parts[1];
  EXPECT_EQ(staging.parent_path(), browser_.session_directory() / "Downloads");
  EXPECT_EQ(staging.extension(), ".pdf");
  EXPECT_EQ(begun.parts[2], to_file.settings);
  EXPECT_EQ(begun.parts[3], "pdf");
  write_file(staging, "%PDF-1.5 the page");
  EXPECT_EQ(browser_.request(Message::PrintDone, {begun.parts[0]}, 3).kind, kind(Message::Ok));
  EXPECT_EQ(tc::test::read_text(chosen), "%PDF-1.5 the page");
  char mark[64];
  EXPECT_LT(::getxattr(chosen.c_str(), "user.Zone.Identifier", mark, sizeof mark), 0);  // a document of the person's
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_EQ(browser_.request(Message::PrintDone, {begun.parts[0]}, 4).parts, Fields{"Unknown print."});

  // To a printer: the drawn document goes to its job.
  tc::ui::PrintChoice printer;
  printer.settings = "[Print Settings]\n";
  printer.format = "ps";
  printer.printer = "Office";
  ui().script_print_choice(printer);
  const tc::Packet office = browser_.request(Message::PrintBegin, {"Quarterly Report"}, 5);
  ASSERT_EQ(office.parts.size(), 4u);
  EXPECT_EQ(office.parts[3], "ps");
  write_file(office.parts[1], "%!PS the page");
  EXPECT_EQ(browser_.request(Message::PrintDone, {office.parts[0]}, 6).kind, kind(Message::Ok));
  ASSERT_EQ(ui().printed().size(), 1u);
  EXPECT_EQ(ui().printed()[0].bytes, "%!PS the page");
  EXPECT_TRUE(ui().open_print_jobs().empty());

  // The printer refuses; or the window could not draw: the job is dropped.
  ui().script_print_choice(printer);
  const tc::Packet refused = browser_.request(Message::PrintBegin, {"x"}, 7);
  ASSERT_EQ(refused.parts.size(), 4u);
  write_file(refused.parts[1], "%!PS");
  ui().script_printer_error("The printer is out of paper.");
  EXPECT_EQ(browser_.request(Message::PrintDone, {refused.parts[0]}, 8).parts,
            Fields{"The printer did not take the page: The printer is out of paper."});
  ui().script_print_choice(printer);
  const tc::Packet undrawn = browser_.request(Message::PrintBegin, {"x"}, 9);
  ASSERT_EQ(undrawn.parts.size(), 4u);
  EXPECT_EQ(ui().open_print_jobs().size(), 1u);
  EXPECT_EQ(browser_.request(Message::PrintFailed, {undrawn.parts[0]}, 10).kind, kind(Message::Ok));
  EXPECT_TRUE(browser_.pump_until([&] { return ui().open_print_jobs().empty(); }));

  // A staged file the window replaced with a link is not what is printed.
  ui().script_print_choice(to_file);
  const tc::Packet linked = browser_.request(Message::PrintBegin, {"x"}, 11);
  ASSERT_EQ(linked.parts.size(), 4u);
  write_file(person_ / "private", "the person's own");
  std::filesystem::create_symlink(person_ / "private", linked.parts[1]);
  EXPECT_EQ(browser_.request(Message::PrintDone, {linked.parts[0]}, 12).parts, Fields{"Invalid download file."});
  EXPECT_EQ(tc::test::read_text(chosen), "%PDF-1.5 the page");

  // A printer that takes neither format, and a file printer without a local file.
  tc::ui::PrintChoice odd;
  odd.printer = "Plotter";
  ui().script_print_choice(odd);
  EXPECT_EQ(browser_.request(Message::PrintBegin, {"x"}, 13).parts,
            Fields{"This printer takes neither PDF nor PostScript documents."});
}

TEST(DesktopNotifications, APagesNotificationIsTheDesktopsOwnWhereTheDesktopHasTheService) {
  PrivateFolders folders;
  // No session bus at all: the broker says so, and starts no bus of its own.
  folders.environment().unset("DBUS_SESSION_BUS_ADDRESS");
  {
    BrowserSide browser;
    browser.start();
    const Fields unreachable{
        "Your desktop shows no notifications that Tovel Cove can reach, so pages cannot show theirs."};
    EXPECT_EQ(browser.request(Message::ShowNotification, {}, 1).parts, unreachable);
    EXPECT_EQ(browser.request(Message::ShowNotification, {"Build done", "All green", "http://127.0.0.1:8080/"}, 2).parts,
              unreachable);
    EXPECT_EQ(browser.request(Message::ShowNotification, {"a", "b"}, 3).parts, Fields{"Invalid session request."});
  }

  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed.";
  tc::test::NotificationService service;
  ASSERT_FALSE(service.address().empty()) << "the session bus did not start";
  folders.environment().set("DBUS_SESSION_BUS_ADDRESS", service.address());
  BrowserSide browser;
  browser.start();
  EXPECT_EQ(browser.request(Message::ShowNotification, {}, 1).kind, kind(Message::Ok));
  EXPECT_TRUE(service.shown().empty());  // asking shows nothing
  EXPECT_EQ(browser.request(Message::ShowNotification, {"Build done", "All <b>green</b>", "http://127.0.0.1:8080/app"}, 2)
                .kind,
            kind(Message::Ok));
  // The page's text as text, and where it came from under it.
  ASSERT_EQ(service.shown().size(), 1u);
  EXPECT_EQ(service.shown()[0], (Fields{"Tovel Cove", "Build done", "All &lt;b&gt;green&lt;/b&gt;\n127.0.0.1"}));
  EXPECT_EQ(browser.request(Message::ShowNotification, {"", "", "http://build.example/"}, 3).kind, kind(Message::Ok));
  EXPECT_EQ(service.shown().back(), (Fields{"Tovel Cove", "build.example", "build.example"}));
}

}  // namespace
