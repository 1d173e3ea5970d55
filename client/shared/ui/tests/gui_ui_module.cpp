#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtk/gtk.h>

#include "tc/ui.hpp"

namespace {

std::vector<std::string> folders;

void remove_folders() {
  std::error_code ignored;
  for (const std::string& folder : folders) std::filesystem::remove_all(folder, ignored);
}

bool prepare() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  std::atexit(remove_folders);
  for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    std::string folder = (std::filesystem::temp_directory_path() / "tc-ui-gui-XXXXXX").string();
    if (!mkdtemp(folder.data())) return false;
    folders.push_back(folder);
    setenv(variable, folder.c_str(), 1);
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tc-no-bus", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("GSK_RENDERER", "cairo", 1);
  setenv("GDK_BACKEND", "x11", 1);
  return true;
}

bool loop_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The program's start-up on GTK, and the dispatcher drained by the GTK loop
// while an error box is open.
TEST(UiModuleOnGtk, TasksFromThreadsRunOnTheLoopWhileAnErrorBoxIsOpen) {
  if (!prepare()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  tc::initialize_ui();
  EXPECT_STREQ(g_get_prgname(), "org.tovelcove.windows");
  EXPECT_NE(tc::theme_color(tc::ThemeColor::Window), tc::ui::Color{});

  tc::show_error(nullptr, "The session broker is unavailable.");
  auto dialog_open = [] {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
      const bool is_dialog = GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window));
      g_object_unref(window);
      if (is_dialog) return true;
    }
    return false;
  };
  ASSERT_TRUE(loop_until(dialog_open));

  const auto ui_thread = std::this_thread::get_id();
  std::mutex posting;
  std::vector<int> posted, ran;
  std::atomic<bool> off_thread{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::lock_guard lock(posting);
        posted.push_back(t * 100 + i);
        tc::post_to_ui([&, ticket = t * 100 + i] {
          ran.push_back(ticket);
          if (std::this_thread::get_id() != ui_thread) off_thread = true;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(loop_until([&] { return ran.size() == 30; }));
  EXPECT_EQ(ran, posted);
  EXPECT_FALSE(off_thread);
  EXPECT_TRUE(dialog_open());

  // A throwing task opens another error box and the loop goes on.
  bool after = false;
  tc::post_to_ui([] { throw std::runtime_error("Could not read startup arguments."); });
  tc::post_to_ui([&] { after = true; });
  ASSERT_TRUE(loop_until([&] { return after; }));

  auto capture = std::make_shared<int>(0);
  tc::post_to_ui([capture] { ++*capture; });
  tc::shutdown_ui();
  EXPECT_EQ(capture.use_count(), 1);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(*capture, 0);
}

}  // namespace
