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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/sandbox.hpp"
#include "tc/settings.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/notification_service.hpp"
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
  // True once the status line at the window's foot holds words.
  bool status_said() {
    return gui::wait_until([&] {
      const tc::ui::Image shot = gui::grab(*window_);
      for (int x = 8; x < 300; ++x)
        if (shot.pixel(x, shot.height - 12).r < 0x80) return true;
      return false;
    }, patience);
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

// The upload page of a saved server, shown, and the person's own files in a
// folder of theirs that the window cannot see.
class UploadPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
    TC_REQUIRE_SANDBOX();
    TC_REQUIRE_SSHD();
    gtk_init();
    desktop_ = std::make_unique<Desktop>(upload_page);
    docs_ = desktop_->home() / "docs";
    std::filesystem::create_directories(docs_ / "photos" / "2024");
    std::ofstream(docs_ / "notes.txt") << "the person's notes";
    std::ofstream(docs_ / "private.txt") << "never chosen";
    std::ofstream(docs_ / "photos" / "a.txt") << "photo a";
    std::ofstream(docs_ / "photos" / "2024" / "b.txt") << "photo b";
    std::ofstream(docs_ / "photos" / ".hidden") << "not handed to pages";
    std::filesystem::create_directories(docs_ / "batch");
    std::ofstream(docs_ / "batch" / "x.txt") << "first of the batch";
    std::ofstream(docs_ / "batch" / "y.txt") << "second of the batch";
    ASSERT_TRUE(desktop_->open("Uploads")) << desktop_->title() << "; " << screen("upload-no-page.png");
    ASSERT_TRUE(desktop_->drawn(300, 45, 0xEEEEEE)) << screen("upload-not-drawn.png");
  }

  std::unique_ptr<Desktop> desktop_;
  std::filesystem::path docs_;
};

// One file: what the page sends holds it and nothing else of the person's;
// the window and the page's process see the copy only while the page holds it.
TEST_F(UploadPage, AnUploadGetsOnlyTheFilesThePersonChoseFromTheirOwnFolders) {
  Desktop& desktop = *desktop_;
  const auto& docs = docs_;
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
  // The page's process sees its session's uploads folder, and cannot write
  // there, and nothing else of the run's folder.
  std::filesystem::path session_uploads;
  for (const auto& run : std::filesystem::directory_iterator(runs))
    for (const auto& folder : std::filesystem::directory_iterator(run.path() / "Uploads")) session_uploads = folder.path();
  ASSERT_FALSE(session_uploads.empty());
  EXPECT_TRUE(sees(web_process, session_uploads));
  const std::string probe = "/proc/" + std::to_string(web_process) + "/root" + (session_uploads / "probe").string();
  EXPECT_FALSE(std::ofstream(probe).good()) << "the page's process may write its uploads folder";
  EXPECT_FALSE(std::filesystem::exists(session_uploads / "probe"));
  EXPECT_FALSE(sees(web_process, session_uploads.parent_path().parent_path() / "Downloads"));
  EXPECT_TRUE(sees(window_program, session_uploads.parent_path().parent_path() / "Downloads"));
  const auto copies = [&] {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(runs, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
      if (it->is_regular_file() && it->path().string().find("/Uploads/") != std::string::npos) found.push_back(it->path());
    return found;
  };
  EXPECT_TRUE(gui::wait_until([&] { return copies().empty(); }, 30)) << copies().size() << " copies stayed";

  EXPECT_TRUE(desktop.close()) << "the program did not end";
  EXPECT_TRUE(std::filesystem::exists(docs / "notes.txt"));
}

// Several files where the field takes several; a folder, with what it holds,
// where the field asks for one.
TEST_F(UploadPage, SeveralFilesOrAFolderWhereTheFieldAsksForThem) {
  Desktop& desktop = *desktop_;
  const auto& docs = docs_;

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
  ASSERT_TRUE(gui::wait_until([&] { return desktop.requests("POST /upload").size() == 1; }, patience))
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
  ASSERT_TRUE(gui::wait_until([&] { return desktop.requests("POST /upload").size() == 2; }, patience))
      << desktop.title() << "; " << screen("upload-folder-not-sent.png");
  const std::string folder = desktop.requests("POST /upload").back().body;
  EXPECT_TRUE(carries(folder, "folder", "a.txt", "photo a")) << folder;
  EXPECT_TRUE(carries(folder, "folder", "b.txt", "photo b")) << folder;
  // The page reads the folder itself, as the person's: its files under their paths.
  EXPECT_NE(folder.find("name=\"paths\"\r\n\r\nphotos/2024/b.txt,photos/a.txt\r\n"), std::string::npos) << folder;
  EXPECT_EQ(folder.find("not handed to pages"), std::string::npos);
  ASSERT_TRUE(desktop.shows("Uploads")) << desktop.title();

  EXPECT_TRUE(desktop.close()) << "the program did not end";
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
  ASSERT_TRUE(gui::wait_until([&] { return tc::test::read_text(pdf).rfind("%PDF-", 0) == 0; }, patience))
      << screen("print-no-file.png");
  EXPECT_TRUE(desktop.dialog_gone("Print — Tovel Cove"));
  gui::save_artifact(gui::grab(desktop.window()), "print-done.png");
  EXPECT_TRUE(desktop.close()) << "the program did not end";
  EXPECT_GT(std::filesystem::file_size(pdf), 1000u);
}

// A page's buttons for what a page may ask for, each naming the answer in
// the page's title.
constexpr char permissions_page[] = R"HTML(<!doctype html><html><head><title>Permissions</title>
<style>body{margin:0} button{display:block;width:600px;height:90px;margin:0 0 10px 0}</style>
</head><body>
<button id=camera>Camera</button><button id=where>Location</button>
<button id=clip>Clipboard</button><button id=notify>Notify</button>
<script>
const say = (text) => { document.title = text; };
camera.onclick = () => navigator.mediaDevices.getUserMedia({video: true})
  .then(() => say('Camera granted'), (e) => say('Camera refused: ' + e.name));
where.onclick = () => navigator.geolocation.getCurrentPosition(
  () => say('Location granted'), (e) => say('Location refused: ' + e.code));
clip.onclick = () => navigator.clipboard.readText().then((t) => say('Clipboard: ' + t), (e) => say('Clipboard refused'));
notify.onclick = () => Notification.requestPermission().then((answer) => {
  if (answer === 'granted') new Notification('Build done', {body: 'All green'});
  say('Notifications ' + answer);
});
</script></body></html>)HTML";

// Each question is asked only where Yes gives the page what it asked for: a
// camera and the location are refused at once (the window has neither); the
// clipboard is the display's, read once the person says Yes; notifications
// are shown by the desktop's own service, outside the sandbox.
TEST(PageOnTheDesktop, QuestionsAreAskedOnlyWhereYesGivesThePageWhatItAskedFor) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  TC_REQUIRE_SSHD();
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed.";
  gtk_init();
  tc::test::NotificationService notifications;
  ASSERT_FALSE(notifications.address().empty());
  Desktop desktop(permissions_page, {{"DBUS_SESSION_BUS_ADDRESS", notifications.address()}});
  ASSERT_TRUE(desktop.open("Permissions")) << desktop.title() << "; " << screen("permissions-no-page.png");
  gui::wait_until([] { return false; }, 2);  // let the page draw its buttons
  const std::string question = "Site permission — Tovel Cove";

  desktop.click_page(300, 45);
  // The engine refuses it by itself (no camera matches); the status line says why.
  EXPECT_TRUE(gui::wait_until([&] { return desktop.title().rfind("Camera refused: ", 0) == 0; }, patience))
      << desktop.title();
  EXPECT_TRUE(desktop.status_said()) << screen("permissions-camera-not-said.png");
  gui::save_artifact(gui::grab(desktop.window()), "permissions-camera-refused.png");
  desktop.click_page(300, 145);
  EXPECT_TRUE(desktop.shows("Location refused: 1")) << desktop.title();
  EXPECT_FALSE(gui::find_window_titled(question).has_value()) << "a question nothing could answer";

  // The clipboard holds another program's text; Yes gives it to the page.
  GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  gdk_clipboard_set_text(clipboard, "copied elsewhere");
  // A moment, as between a person's copy and their click: the window hears
  // of the clipboard's new owner from the display, and the engine refuses a
  // read during which the clipboard changed.
  gui::wait_until([] { return false; }, 1);
  desktop.click_page(300, 245);
  auto asked = desktop.dialog(question);
  ASSERT_TRUE(asked) << desktop.title() << "; " << screen("permissions-no-clipboard-question.png");
  gui::save_artifact(gui::grab_screen(), "permissions-clipboard-question.png");
  gui::click_at(asked->x + asked->width * 3 / 4, asked->y + asked->height - 20);  // Yes
  EXPECT_TRUE(desktop.shows("Clipboard: copied elsewhere")) << desktop.title() << "; "
                                                            << screen("permissions-clipboard-not-read.png");

  // Notifications: asked, Yes, and the desktop's service shows the page's.
  desktop.click_page(300, 345);
  asked = desktop.dialog(question);
  ASSERT_TRUE(asked) << desktop.title() << "; " << screen("permissions-no-notification-question.png");
  gui::click_at(asked->x + asked->width * 3 / 4, asked->y + asked->height - 20);  // Yes
  EXPECT_TRUE(desktop.shows("Notifications granted")) << desktop.title();
  EXPECT_TRUE(gui::wait_until([&] { return !notifications.shown().empty(); }, patience)) << "nothing was shown";
  if (!notifications.shown().empty()) {
    EXPECT_EQ(notifications.shown()[0], (std::vector<std::string>{"Tovel Cove", "Build done", "All green\n127.0.0.1"}));
  }
  gui::save_artifact(gui::grab(desktop.window()), "permissions-done.png");
  EXPECT_TRUE(desktop.close()) << "the program did not end";
}

// A window of this process to drag from, as the desktop's file manager is:
// what it offers is made when the drag starts.
class DragSource {
 public:
  explicit DragSource(GdkContentProvider* (*offer)(gpointer), gpointer data = nullptr) : offer_(offer), data_(data) {
    window_ = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 200, 120);
    GtkWidget* label = gtk_label_new("Drag me");
    gtk_window_set_child(GTK_WINDOW(window_), label);
    GtkDragSource* source = gtk_drag_source_new();
    gtk_drag_source_set_actions(source, GDK_ACTION_COPY);
    g_signal_connect(source, "prepare", G_CALLBACK(+[](GtkDragSource*, double, double, gpointer self) {
                       auto* drag = static_cast<DragSource*>(self);
                       return drag->offer_(drag->data_);
                     }),
                     this);
    g_signal_connect(source, "drag-end", G_CALLBACK(+[](GtkDragSource*, GdkDrag*, gboolean deleted, gpointer self) {
                       static_cast<DragSource*>(self)->ended_ = true;
                       (void)deleted;
                     }),
                     this);
    gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
    gtk_window_present(GTK_WINDOW(window_));
    gui::wait_until([&] { return gui::top_window_of(window_).has_value(); }, 30);
    gui::wait_until([] { return false; }, 1);
  }
  ~DragSource() { gtk_window_destroy(GTK_WINDOW(window_)); }

  // Drags from the middle of this window to that point of the screen.
  void drop_at(int x, int y) {
    const auto shown = gui::top_window_of(window_);
    if (!shown) return;
    ended_ = false;
    gui::drag(shown->x + shown->width / 2, shown->y + shown->height / 2, x, y);
    gui::wait_until([&] { return ended_; }, 30);
  }

 private:
  GdkContentProvider* (*offer_)(gpointer);
  gpointer data_;
  GtkWidget* window_;
  bool ended_ = false;
};

// A page that names in its title what was dropped on it.
constexpr char drop_page[] = R"HTML(<!doctype html><html><head><title>Drop</title>
<style>body{margin:0} #zone{width:100%;height:600px;background:#eef}</style></head><body><div id=zone></div><script>
zone.addEventListener('dragover', (e) => e.preventDefault());
zone.addEventListener('drop', (e) => {
  e.preventDefault();
  const files = e.dataTransfer.files;
  document.title = files.length ? 'Dropped files: ' + [...files].map((f) => f.name).join(',')
                                : 'Dropped text: ' + e.dataTransfer.getData('text/plain');
});
</script></body></html>)HTML";

// Files dragged from the desktop's file manager name the person's paths,
// which nothing of the window can read: the drop is refused, the page gets
// nothing and the window says why. Text dragged from elsewhere still drops.
TEST(PageOnTheDesktop, FilesDroppedFromTheDesktopAreRefusedAndSaidSo) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  TC_REQUIRE_SSHD();
  gtk_init();
  Desktop desktop(drop_page);
  const auto file = desktop.home() / "dragged.txt";
  std::ofstream(file) << "dragged from the desktop";
  ASSERT_TRUE(desktop.open("Drop")) << desktop.title() << "; " << screen("drop-no-page.png");
  ASSERT_TRUE(desktop.drawn(600, 300, 0xEEEEFF)) << screen("drop-not-drawn.png");
  const int x = desktop.window().x + 600, y = desktop.window().y + 56 + 300;

  {
    DragSource text(+[](gpointer) { return gdk_content_provider_new_typed(G_TYPE_STRING, "some words"); });
    text.drop_at(x, y);
    EXPECT_TRUE(desktop.shows("Dropped text: some words")) << desktop.title() << "; " << screen("drop-no-text.png");
  }
  {
    DragSource files(
        +[](gpointer path) {
          GFile* dragged = g_file_new_for_path(static_cast<const char*>(path));
          GSList list = {dragged, nullptr};
          GdkFileList* listed = gdk_file_list_new_from_list(&list);
          GdkContentProvider* provider = gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, listed);
          g_boxed_free(GDK_TYPE_FILE_LIST, listed);
          g_object_unref(dragged);
          return provider;
        },
        const_cast<char*>(file.c_str()));
    files.drop_at(x, y);
    gui::wait_until([] { return false; }, 2);
    EXPECT_EQ(desktop.title(), "Dropped text: some words — Fixture — Tovel Cove") << "the page got the dropped files";
    EXPECT_TRUE(desktop.status_said()) << screen("drop-not-said.png");
    gui::save_artifact(gui::grab(desktop.window()), "drop-refused.png");
  }
  {
    // The page takes drops as before.
    DragSource text(+[](gpointer) { return gdk_content_provider_new_typed(G_TYPE_STRING, "more words"); });
    text.drop_at(x, y);
    EXPECT_TRUE(desktop.shows("Dropped text: more words")) << desktop.title();
  }
  EXPECT_TRUE(desktop.close()) << "the program did not end";
}

}  // namespace
