// Downloads on WebKitGTK under a real display, from a web app reached
// through a real session (the SSH worker against a private sshd). The test
// plays the broker: it names staging files, and on DownloadDone copies the
// staging file to the place "the user chose".
#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>

#include "page_session.hpp"
#include "tc/downloads.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/sshd.hpp"
#include "tc/web/webkit.hpp"

// Last: X11's macros would clash with the names above.
#include <gdk/x11/gdkx.h>

namespace {

using tc::Message;
using tc::Packet;

// A top-level dialog of this process, or null.
GtkWidget* open_dialog() {
  GListModel* toplevels = gtk_window_get_toplevels();
  GtkWidget* found = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(toplevels) && !found; ++i) {
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window))) found = GTK_WIDGET(window);
    g_object_unref(window);
  }
  return found;
}

// What a top-level window shows on the display (a dialog of the desktop,
// which the UI layer cannot capture).
tc::ui::Image grab_window(GtkWidget* widget) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return {};
  tc::test::gui::TopWindow top;
  top.id = gdk_x11_surface_get_xid(surface);
  top.width = gdk_surface_get_width(surface);
  top.height = gdk_surface_get_height(surface);
  if (top.width <= 0 || top.height <= 0) return {};
  return tc::test::gui::grab(top);
}

TEST(PageDownloadsOnWebKit, AttachmentsAndUnshownFilesAreSavedThroughTheBrokerAndNoFileIsOverwritten) {
  if (!tc::test::gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SSHD();
  if (!tc::test::have_test_users()) GTEST_SKIP() << "the test accounts are missing (scripts/test-users)";
  const std::string user = tc::test::test_user(2).name;

  // Several chunks of body, so that it is written as it arrives.
  std::string report;
  for (int i = 0; report.size() < 300 * 1024; ++i) report += "line " + std::to_string(i) + " of the report\n";
  // An archive as a web app serves it: its own type, no disposition.
  std::string zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  using App = tc::test::RoutedWebApp;
  int app_port = 0;
  App app(tc::test::listen_loopback(app_port),
          {{"/", App::response(200, "text/html",
                               "<!doctype html><title>Reports</title><h1>Reports</h1>"
                               "<p><a id=get href=\"/report.txt\">Monthly report</a></p>")},
           {"/report.txt", App::response(200, "text/plain", report,
                                         "Content-Disposition: attachment; filename=\"monthly report.txt\"\r\n")},
           {"/again", App::response(200, "application/octet-stream", "second body")},
           {"/dist/site.zip", App::response(200, "application/zip", zip)}});

  tc::test::SshServer sshd;
  tc::test::SessionWorker worker;
  worker.send(Message::Startup, {tc::create_identifier(), "Fixture", sshd.host(), std::to_string(sshd.port()), user,
                                 "key", sshd.host_key_fingerprint("ecdsa"), tc::test::read_file(sshd.client_key()),
                                 "provided", "", ""});
  const Packet ready = worker.expect(Message::Ready);
  ASSERT_GE(ready.parts.size(), 4u);

  tc::initialize_ui();
  const auto engine = tc::web::create_webkit_engine();
  const tc::test::TempDir folders;
  const auto staging = folders / "session" / "Downloads";
  const auto chosen = folders / "chosen";
  std::filesystem::create_directories(staging);
  std::filesystem::create_directories(chosen);
  const std::string app_url = "http://127.0.0.1:" + std::to_string(app_port) + "/";
  auto session = std::make_shared<tc::test::PageSession>(std::stoi(ready.parts[0]), ready, folders / "profile", user,
                                                         app_url);

  // The broker's side of downloads, as the save dialog and the copy would do it.
  std::map<std::string, std::filesystem::path> pending;
  std::vector<std::vector<std::string>> failed_reports;
  int next_id = 0;
  std::function<void(const std::string&)> opened;
  tc::BrowserPlatform platform;
  platform.engine = engine.get();
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  platform.animations = [] { return false; };
  platform.open_connection = [&](const tc::Server&, std::function<void(const std::string&)> on_opened) {
    opened = std::move(on_opened);
    return session;
  };
  platform.request = [&](Message kind, std::vector<std::string> fields, std::function<void(const Packet&)> reply) {
    Packet answer{tc::kind_of(Message::Ok), 0, {}};
    if (kind == Message::DownloadBegin) {
      const std::string id = "{download-" + std::to_string(++next_id) + "}";
      pending[id] = chosen / fields.at(0);
      answer = Packet{tc::kind_of(Message::DownloadBegin), 0, {id, (staging / id).string()}};
    } else if (kind == Message::DownloadDone) {
      const auto found = pending.find(fields.at(0));
      if (found == pending.end()) {
        answer = Packet{tc::kind_of(Message::Failed), 0, {"Unknown download."}};
      } else {
        std::filesystem::copy_file(staging / found->first, found->second,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(staging / found->first);
        pending.erase(found);
      }
    } else if (kind == Message::DownloadFailed) {
      // Kept in place, so that the test can read what is there.
      failed_reports.push_back(fields);
    }
    tc::post_to_ui([reply, answer] { reply(answer); });
  };
  tc::set_browser_platform(platform);

  auto [window, page] = tc::test::open_page_window("Reports — Tovel Cove", {1000, 640});
  tc::post_to_ui([&] { opened(""); });
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return page->title == "Reports" && !page->loading; }, 120))
      << "title: " << page->title << ", status: " << page->status;

  // A click on the app's link: the attachment goes to the staging file, then
  // to the chosen place.
  page->webview->evaluate("document.getElementById('get').click()", [](const tc::web::ScriptResult&) {});
  const tc::DownloadHistory& history = session->downloads;
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return !history.empty() && history.back()->state != "Saving…"; }, 120))
      << page->status;
  EXPECT_EQ(history.back()->name, "monthly report.txt");
  EXPECT_EQ(history.back()->state, "Saved");
  EXPECT_EQ(tc::test::read_file(chosen / "monthly report.txt"), report);
  EXPECT_FALSE(std::filesystem::exists(staging / "{download-1}"));
  EXPECT_EQ(page->status, "Download saved.");
  EXPECT_FALSE(page->downloading);
  EXPECT_EQ(page->title, "Reports");  // the page stays
  tc::test::keep_screenshot(*window, "page-download-saved.png");

  // A staging file that exists is never written over: the download fails
  // and the broker hears of it.
  std::ofstream(staging / "{download-2}") << "keep me";
  page->navigate(app_url + "again");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return history.size() == 2 && history.back()->state != "Saving…"; }, 120))
      << page->status;
  EXPECT_EQ(history.back()->name, "download");
  EXPECT_EQ(history.back()->state, "Could not create the sandbox download.");
  EXPECT_EQ(tc::test::read_file(staging / "{download-2}"), "keep me");
  EXPECT_EQ(failed_reports, (std::vector<std::vector<std::string>>{{"{download-2}"}}));
  EXPECT_EQ(page->status, "Could not create the sandbox download.");

  // A file the web view cannot show is saved too, named after its address,
  // and the page stays where it was.
  page->navigate(app_url + "dist/site.zip");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return history.size() == 3 && history.back()->state != "Saving…"; }, 120))
      << page->status;
  EXPECT_EQ(history.back()->name, "site.zip");
  EXPECT_EQ(history.back()->state, "Saved");
  EXPECT_EQ(tc::test::read_file(chosen / "site.zip"), zip);
  EXPECT_EQ(page->status, "Download saved.");
  EXPECT_FALSE(page->failed);
  EXPECT_EQ(page->title, "Reports");
  tc::test::keep_screenshot(*window, "page-download-archive.png");

  // Ctrl+J lists them, newest first.
  page->show_downloads();
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return (dialog = open_dialog()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Downloads — Tovel Cove");
  tc::ui::Image list;
  ASSERT_TRUE(tc::test::gui::wait_until([&] {
    list = grab_window(dialog);
    return tc::test::gui::has_content(list);
  }));
  tc::test::gui::save_artifact(list, "page-downloads-list.png");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  tc::test::close_page_window(page, window);
}

}  // namespace
