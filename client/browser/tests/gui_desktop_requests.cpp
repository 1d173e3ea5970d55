// What a page asks of the desktop, in the whole program as a person meets
// it: tovel-cove, its window program in the sandbox, a server of the sshd
// fixture whose home page is a small web app. The person's files for an
// upload come through the broker's chooser from a folder the window cannot
// see; printing goes through the broker's print dialog to a file that stays.
#include <gtest/gtest.h>

// Before Xlib, whose macros (None, Bool) would clash with its names.
#include "tc/window_layout.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tc/sandbox.hpp"
#include "tc/settings.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/test/web_app.hpp"
#include "sandboxed_program.hpp"
#include "saved_home_server.hpp"

extern char** environ;

namespace {

namespace gui = tc::test::gui;
using namespace std::chrono_literals;

constexpr int patience = 120 * tc::test::patience_scale;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Options for a child with this process's environment but another home folder.
tc::test::ChildOptions with_home(const std::filesystem::path& home,
                                 const std::map<std::string, std::string>& more = {}) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    environment[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
  }
  environment["HOME"] = home.string();
  for (const auto& [name, value] : more) environment[name] = value;
  tc::test::ChildOptions options;
  options.environment = std::move(environment);
  return options;
}

// Types text as keys, as a person types it.
void type_text(const std::string& text) {
  for (const char c : text) {
    const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    std::string key(1, upper ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c);
    bool shift = upper;
    if (c == '/') key = "slash";
    if (c == '.') key = "period";
    if (c == '-') key = "minus";
    if (c == '~') key = "asciitilde", shift = true;
    if (c == '_') key = "minus", shift = true;
    if (c == ' ') key = "space";
    gui::press_key(key.c_str(), false, shift);
  }
}

// The screen, saved under a name, for the failure message.
std::string screen(const char* name) { return gui::save_artifact(gui::grab_screen(), name); }

// The process of the run named `name` (its command name's start), or 0.
pid_t process_of(pid_t broker, const std::string& name) {
  for (const auto& [pid, command] : tc::test::named_descendants_of(broker))
    if (command.rfind(name, 0) == 0) return pid;
  return 0;
}

// Whether the process sees that path in its own view of the file system.
bool sees(pid_t pid, const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists("/proc/" + std::to_string(pid) + "/root" + path.string(), error);
}

// The program with a saved server whose home page is `page`, until its window shows the page.
class Desktop {
 public:
  Desktop(const std::string& page, const std::map<std::string, std::string>& environment = {})
      : saved_("Fixture", page), broker_({TC_BROKER_PROGRAM}, with_home(home_.path(), environment)) {}
  ~Desktop() { close(); }

  // Opens the server; true once the window's title names the page.
  bool open(const std::string& title) {
    window_.reset();
    if (!gui::wait_until([&] { return (window_ = gui::find_client_window()).has_value(); }, patience)) return false;
    if (!tc::test::open_first_server(window_)) return false;
    return shows(title);
  }
  bool shows(const std::string& title) {
    return gui::wait_until([&] { return gui::window_title(window_->id) == title + " — Fixture — Tovel Cove"; },
                           patience);
  }
  // True once the page's pixel there has that colour (the page has drawn).
  bool drawn(int x, int y, std::uint32_t rgb) {
    return gui::wait_until([&] { return gui::grab(*window_).pixel(x, 56 + y) == tc::ui::Color::rgb(rgb); }, patience);
  }
  // Closes the window as a person does; true once the program ended.
  bool close() {
    if (ended_) return true;
    if (window_) gui::click_at(window_->x + window_->width - 23, window_->y + 20);
    ended_ = broker_.wait(std::chrono::seconds(patience)).has_value();
    return ended_;
  }

  // A point of the page, in its own pixels from its top left corner.
  void click_page(int x, int y) { gui::click_at(window_->x + x, window_->y + 56 + y); }
  // The broker's dialog of that title, once shown, with the keyboard.
  std::optional<gui::TopWindow> dialog(const std::string& title) {
    std::optional<gui::TopWindow> found;
    gui::wait_until([&] { return (found = gui::find_window_titled(title)).has_value(); }, patience);
    if (!found) return found;
    gui::wait_until([] { return false; }, 1);  // let it take its place and the keyboard
    return gui::find_window_titled(title);
  }
  bool dialog_gone(const std::string& title) {
    return gui::wait_until([&] { return !gui::find_window_titled(title).has_value(); }, patience);
  }

  const tc::test::TempDir& home() const { return home_; }
  const tc::test::WebApp& app() const { return saved_.app(); }
  const gui::TopWindow& window() const { return *window_; }
  pid_t broker() const { return broker_.pid(); }
  std::string title() const { return gui::window_title(window_->id); }

  // The requests of the app whose line starts with `start`, oldest first.
  std::vector<tc::test::WebApp::Request> requests(const std::string& start) const {
    std::vector<tc::test::WebApp::Request> found;
    for (const auto& request : saved_.app().requests())
      if (request.line.rfind(start, 0) == 0) found.push_back(request);
    return found;
  }

 private:
  tc::test::TempDir home_;
  tc::test::SavedHomeServer saved_;
  tc::test::Child broker_;
  std::optional<gui::TopWindow> window_;
  bool ended_ = false;
};

// A form whose three fields send what is chosen at once: one file, several
// files, a folder. Each covers a band of the page, to be clicked.
constexpr char upload_page[] = R"HTML(<!doctype html><html><head><title>Uploads</title>
<style>body{margin:0} input{display:block;width:600px;height:90px;margin:0 0 10px 0;background:#eee}</style>
</head><body><form id=form method=post action=/upload enctype=multipart/form-data>
<input type=file name=one id=one>
<input type=file name=many id=many multiple>
<input type=file name=folder id=folder webkitdirectory>
<input type=hidden name=paths id=paths>
</form><script>
for (const input of document.querySelectorAll('input[type=file]'))
  input.addEventListener('change', () => {
    document.getElementById('paths').value = [...input.files].map(f => f.webkitRelativePath || f.name).sort().join(',');
    document.title = 'Sending';
    document.getElementById('form').submit();
  });
</script></body></html>)HTML";

// The part of a multipart body that carries a field's file of that name.
bool carries(const std::string& body, const std::string& field, const std::string& name, const std::string& bytes) {
  const std::string head = "name=\"" + field + "\"; filename=\"" + name + "\"";
  const auto at = body.find(head);
  return at != std::string::npos && body.find(bytes, at) != std::string::npos;
}

TEST(PageOnTheDesktop, AnUploadGetsOnlyTheFilesThePersonChoseFromTheirOwnFolders) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  TC_REQUIRE_SSHD();
  gtk_init();
  Desktop desktop(upload_page);
  // The person's own files, in a folder of theirs that the window cannot see.
  const auto docs = desktop.home() / "docs";
  std::filesystem::create_directories(docs / "photos" / "2024");
  std::ofstream(docs / "notes.txt") << "the person's notes";
  std::ofstream(docs / "private.txt") << "never chosen";
  std::ofstream(docs / "photos" / "a.txt") << "photo a";
  std::ofstream(docs / "photos" / "2024" / "b.txt") << "photo b";
  std::ofstream(docs / "photos" / ".hidden") << "not handed to pages";
  std::filesystem::create_directories(docs / "batch");
  std::ofstream(docs / "batch" / "x.txt") << "first of the batch";
  std::ofstream(docs / "batch" / "y.txt") << "second of the batch";
  ASSERT_TRUE(desktop.open("Uploads")) << desktop.title() << "; " << screen("upload-no-page.png");
  ASSERT_TRUE(desktop.drawn(300, 45, 0xEEEEEE)) << screen("upload-not-drawn.png");
  gui::save_artifact(gui::grab(desktop.window()), "upload-page.png");

  const pid_t window_program = process_of(desktop.broker(), "tovel-cove-brow");
  const pid_t web_process = process_of(desktop.broker(), "WebKitWebProces");
  ASSERT_NE(window_program, 0);
  ASSERT_NE(web_process, 0);
  EXPECT_FALSE(sees(window_program, docs / "notes.txt")) << "the window sees the person's folder";
  EXPECT_FALSE(sees(web_process, docs / "notes.txt")) << "the page's process sees the person's folder";

  // One file: the field, the broker's chooser, the path typed, Enter.
  desktop.click_page(300, 45);
  ASSERT_TRUE(desktop.dialog("Choose a file to upload — Tovel Cove")) << screen("upload-no-chooser.png");
  type_text((docs / "notes.txt").string());
  gui::save_artifact(gui::grab_screen(), "upload-chooser.png");
  gui::press_key("Return");
  ASSERT_TRUE(gui::wait_until([&] { return !desktop.requests("POST /upload").empty(); }, patience))
      << desktop.title() << "; " << screen("upload-not-sent.png");
  const std::string sent = desktop.requests("POST /upload").back().body;
  EXPECT_TRUE(carries(sent, "one", "notes.txt", "the person's notes")) << sent;
  EXPECT_EQ(sent.find("never chosen"), std::string::npos);
  ASSERT_TRUE(desktop.shows("Uploads")) << desktop.title();
  gui::save_artifact(gui::grab(desktop.window()), "upload-sent.png");

  // The window saw the copy only; the page that held it is gone, and so is the copy.
  EXPECT_FALSE(sees(window_program, docs / "private.txt"));
  EXPECT_FALSE(sees(web_process, docs / "private.txt"));
  const auto runs = tc::app_data_directory() / "Sessions";
  const auto copies = [&] {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(runs, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
      if (it->is_regular_file() && it->path().string().find("/Uploads/") != std::string::npos) found.push_back(it->path());
    return found;
  };
  EXPECT_TRUE(gui::wait_until([&] { return copies().empty(); }, 30)) << copies().size() << " copies stayed";

  // Several files at once: the folder typed, every file chosen.
  desktop.click_page(300, 145);
  const auto files_chooser = desktop.dialog("Choose files to upload — Tovel Cove");
  ASSERT_TRUE(files_chooser) << screen("upload-no-files-chooser.png");
  type_text((docs / "batch").string() + "/");
  gui::press_key("Return");
  gui::wait_until([] { return false; }, 1);
  // The list's first file, then all of them.
  gui::click_at(files_chooser->x + files_chooser->width / 2, files_chooser->y + 80);
  gui::wait_until([] { return false; }, 1);
  gui::press_key("a", true);
  gui::wait_until([] { return false; }, 1);
  gui::save_artifact(gui::grab_screen(), "upload-files-chooser.png");
  // Open (Enter would open the one file that has the keyboard).
  gui::click_at(files_chooser->x + files_chooser->width - 45, files_chooser->y + files_chooser->height - 23);
  ASSERT_TRUE(gui::wait_until([&] { return desktop.requests("POST /upload").size() == 2; }, patience))
      << desktop.title() << "; " << files_chooser->width << "x" << files_chooser->height << "; "
      << screen("upload-files-not-sent.png");
  const std::string many = desktop.requests("POST /upload").back().body;
  EXPECT_TRUE(carries(many, "many", "x.txt", "first of the batch")) << many;
  EXPECT_TRUE(carries(many, "many", "y.txt", "second of the batch")) << many;
  ASSERT_TRUE(desktop.shows("Uploads")) << desktop.title();

  // A folder, where the field asks for one: what it holds, with its paths.
  desktop.click_page(300, 245);
  ASSERT_TRUE(desktop.dialog("Choose a folder to upload — Tovel Cove")) << screen("upload-no-folder-chooser.png");
  type_text((docs / "photos").string());
  gui::save_artifact(gui::grab_screen(), "upload-folder-chooser.png");
  gui::press_key("Return");
  ASSERT_TRUE(gui::wait_until([&] { return desktop.requests("POST /upload").size() == 3; }, patience))
      << desktop.title() << "; " << screen("upload-folder-not-sent.png");
  const std::string folder = desktop.requests("POST /upload").back().body;
  EXPECT_TRUE(carries(folder, "folder", "a.txt", "photo a")) << folder;
  EXPECT_TRUE(carries(folder, "folder", "b.txt", "photo b")) << folder;
  // The page reads the folder itself, as the person's: its files under their paths.
  EXPECT_NE(folder.find("name=\"paths\"\r\n\r\nphotos/2024/b.txt,photos/a.txt\r\n"), std::string::npos) << folder;
  EXPECT_EQ(folder.find("not handed to pages"), std::string::npos);
  ASSERT_TRUE(desktop.shows("Uploads")) << desktop.title();

  EXPECT_TRUE(desktop.close()) << "the program did not end";
  EXPECT_TRUE(std::filesystem::exists(docs / "notes.txt"));
}

// Print… from the page, Print to File in the broker's dialog, Enter: the PDF
// lands in the person's own folder under the page's name, and stays after
// the run.
TEST(PageOnTheDesktop, PrintToFileWritesThePageWhereThePersonChoseAndItStays) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  TC_REQUIRE_SSHD();
  gtk_init();
  Desktop desktop("<!doctype html><title>Quarterly Report</title><h1>Sales went up</h1><p>Every region grew.");
  ASSERT_TRUE(desktop.open("Quarterly Report")) << desktop.title() << "; " << screen("print-no-page.png");
  desktop.click_page(300, 200);
  gui::press_key("p", true);
  const auto dialog = desktop.dialog("Print — Tovel Cove");
  ASSERT_TRUE(dialog) << screen("print-no-dialog.png");
  // No printer here: the list holds Print to File alone, which the person picks.
  gui::click_at(dialog->x + 90, dialog->y + 90);
  gui::wait_until([] { return false; }, 1);
  gui::save_artifact(gui::grab_screen(), "print-dialog.png");
  // Print, at the dialog's bottom right.
  gui::click_at(dialog->x + dialog->width - 45, dialog->y + dialog->height - 29);
  const auto pdf = desktop.home() / "Quarterly Report.pdf";
  ASSERT_TRUE(gui::wait_until([&] { return read_file(pdf).rfind("%PDF-", 0) == 0; }, patience))
      << screen("print-no-file.png");
  EXPECT_TRUE(desktop.dialog_gone("Print — Tovel Cove"));
  gui::save_artifact(gui::grab(desktop.window()), "print-done.png");
  EXPECT_TRUE(desktop.close()) << "the program did not end";
  EXPECT_GT(std::filesystem::file_size(pdf), 1000u);
}

}  // namespace
