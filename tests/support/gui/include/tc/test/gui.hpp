// Helpers for tests under a real X display (Xvfb): a private environment,
// waiting on the GTK loop, synthetic input through the XTEST extension and
// PNG artifacts. X11's own names stay in gui.cpp.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tc/ui/image.hpp"

namespace tc::ui {
class Window;
}

namespace tc::test::gui {

// False when there is no display. Otherwise points the runtime, cache and
// data folders at private temporary folders, keeps the session bus and
// accessibility bus out, picks the light renderers and pins the test fonts.
bool prepare_environment();
// Runs the GTK loop until the condition holds; false after the limit.
bool wait_until(const std::function<bool()>& condition, int seconds = 30);
// Runs whatever the loop has ready.
void settle();

// A point of a widget in screen coordinates; false when it is not shown.
bool screen_point(GtkWidget* widget, int x, int y, int& screen_x, int& screen_y);
// Synthetic pointer and keys (X key symbol names such as "h", "Tab", "Return").
void click_at(int screen_x, int screen_y, int button = 1);
// Moves the pointer there, without a click.
void move_pointer(int screen_x, int screen_y);
// Presses the first button at one point, moves to the other in steps (the
// GTK loop runs meanwhile, for a source of this process) and lets go there.
void drag(int from_x, int from_y, int to_x, int to_y);
void press_key(const char* keysym, bool control = false, bool shift = false);
// Another X client takes the PRIMARY selection, as selecting text elsewhere
// does; returns once this program's loop had the time to hear of it.
void take_primary_selection_elsewhere();

// A top-level window of the display, in screen coordinates.
struct TopWindow {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};
// The one top-level window big enough to be a client window (700x500 or
// more), as another program shows it; nothing when there is none.
std::optional<TopWindow> find_client_window();
// A window is mapped before its first frame is drawn, and a sanitizer
// build draws it much later; a window that is still being sized shows part
// of a frame. Grabs the client window until it shows something and two grabs
// a tenth of a second apart are the same (within the limit); `window` is
// where it was found.
tc::ui::Image painted_client_window(std::optional<TopWindow>& window, int seconds);
// The window's title as the window manager reads it (_NET_WM_NAME).
std::string window_title(unsigned long id);
// A shown window of any program of the display whose title is `title`, as
// the display places it (its frame aside); nothing when there is none.
std::optional<TopWindow> find_window_titled(const std::string& title);
// The window's pixels as the display shows them.
tc::ui::Image grab(const TopWindow& window);
// Those of a rectangle of the window (its own coordinates): cheap enough to
// read many times a frame.
tc::ui::Image grab(const TopWindow& window, int x, int y, int width, int height);
// A GTK window of this process as the display places it; nothing while it is not shown.
std::optional<TopWindow> top_window_of(GtkWidget* window);
// The whole screen as the display shows it, popups included.
tc::ui::Image grab_screen();
// The message box of this process that is shown now (the last one); null
// when none is.
GtkWidget* open_message_dialog();
// The window that a window manager is told this one belongs to
// (WM_TRANSIENT_FOR); 0 for none.
unsigned long transient_for(unsigned long window);

// A window manager on the display while it lives (openbox, which
// scripts/bootstrap installs), so that windows get frames and the manager's
// placement as on a desktop. Null when openbox is missing; throws when it is
// installed but does not start;
// when another manager runs already, that one serves and nothing is ended.
// Start it once the UI is up (it asks the display).
class WindowManager {
 public:
  static std::unique_ptr<WindowManager> start();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  explicit WindowManager(int pid) : pid_(pid) {}
  int pid_;
};
// A widget of this process (a dialog, say) drawn as it is now, by GTK
// itself rather than grabbed from the display; empty while it has no size.
tc::ui::Image picture_of(GtkWidget* widget);

// A new, empty folder for one web view environment's profile. It lives
// until the process ends: the engine's network process keeps watching the
// disk cache folder of a session after the session is gone, and crashes
// (failing the loads of every other session in flight) when that folder is
// removed while it runs.
std::filesystem::path web_profile_folder();

// The path of an artifact file under the build folder's test artifacts (the folder is created).
std::string artifact_path(const std::string& name);
// Saves the image as a PNG under the build folder's test artifacts; returns its path.
std::string save_artifact(const tc::ui::Image& image, const std::string& name);
// True when the image has several colours (something was painted).
bool has_content(const tc::ui::Image& image);

// What the window shows where its views asked for no repaint: empty when its
// picture is the one a whole new painting gives. The window repaints only
// the parts its views ask for, so a change painted where nothing asked shows
// here, with the pixels that differ and where; both pictures are then saved
// as artifacts named after `name`.
std::string unasked_changes(tc::ui::Window& window, const std::string& name);

}  // namespace tc::test::gui
