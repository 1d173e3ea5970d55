/*
 * Prepares a private environment for GTK tests, sends synthetic input to the X server and reads
 * back what the display shows. prepare_environment has to run before GTK opens the display, since
 * the input and search helpers use GDK's own X connection. Input travels through the server and
 * returns as ordinary events, so a test sends it and then runs the loop with settle or wait_until
 * to see the effect. The window searches yield a TopWindow, which grab turns into pixels for
 * comparisons and PNG artifacts.
 */
#include "tc/test/gui.hpp"
// Before X11's headers, whose macros take some of its names.
#include "tc/ui/backend.hpp"

#include <gdk/x11/gdkx.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tc/ui/canvas.hpp"

namespace tc::test::gui {
namespace {

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

std::vector<std::string>& made_folders() {
  static std::vector<std::string> folders;
  return folders;
}

void remove_folders() {
  // The error_code overload keeps a failed removal from throwing out of an exit handler, which
  // would terminate the process. The remaining folders are still tried.
  std::error_code ignored;
  for (const std::string& folder : made_folders()) std::filesystem::remove_all(folder, ignored);
}

std::string private_folder(const char* name) {
  // Calling made_folders first builds the static vector before the handler is registered. Exit
  // work runs in reverse order, so remove_folders still finds the vector alive.
  if (made_folders().empty()) std::atexit(remove_folders);
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string("tc-gui-") + name + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so the pattern itself becomes the path of the new folder.
  // On failure an empty string is returned and nothing is recorded for removal.
  if (!mkdtemp(pattern.data())) return {};
  std::filesystem::permissions(pattern, std::filesystem::perms::owner_all);
  made_folders().push_back(pattern);
  return pattern;
}

// Windows of other programs come and go while a test looks at them: an X
// error about one that went (GDK's default ends the process) is ignored.
class IgnoredXErrors {
 public:
  // Traps nest, each pop matching the latest push, so window_title can open its own inside the one
  // of find_window_titled. Keep the object in a named local: a temporary would end the trap at
  // once.
  IgnoredXErrors() : display_(gdk_display_get_default()) {
    if (display_) gdk_x11_display_error_trap_push(display_);
  }
  ~IgnoredXErrors() {
    if (display_) gdk_x11_display_error_trap_pop_ignored(display_);
  }
  IgnoredXErrors(const IgnoredXErrors&) = delete;
  IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

 private:
  GdkDisplay* display_;
};

}  // namespace

bool prepare_environment() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  setenv("XDG_RUNTIME_DIR", private_folder("runtime").c_str(), 1);
  setenv("XDG_CACHE_HOME", private_folder("cache").c_str(), 1);
  setenv("XDG_DATA_HOME", private_folder("data").c_str(), 1);
  // The address names a socket that is not created in a fresh folder, so a connection attempt
  // fails instead of reaching the desktop's bus.
  const std::string no_bus = "unix:path=" + private_folder("bus") + "/none";
  setenv("DBUS_SESSION_BUS_ADDRESS", no_bus.c_str(), 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("GSK_RENDERER", "cairo", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("GDK_BACKEND", "x11", 1);
  tc::ui::set_font_families("DejaVu Sans", "DejaVu Sans Mono");
  return true;
}

std::filesystem::path web_profile_folder() {
  // The parent folder is made on the first call and removed by the exit handler with everything in
  // it. The counter keeps profiles apart: profile-1, profile-2 and so on.
  static const std::filesystem::path root = private_folder("profiles");
  static int made = 0;
  const std::filesystem::path folder = root / ("profile-" + std::to_string(++made));
  std::filesystem::create_directories(folder);
  return folder;
}

void settle() {
  // FALSE makes each iteration return at once when nothing is ready, so this drains the loop
  // without waiting for future events.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool wait_until(const std::function<bool()>& condition, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // The loop is drained before the condition is tested, so the condition sees the effects of
    // pending events. It is tested at least once, even with a limit of 0 seconds.
    settle();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Goes through three coordinate spaces: widget to native, native to surface, surface to root
// window. With x = 5, a widget 10 into its native, a surface offset of 20 and a surface at screen
// x = 100, the result is 5 + 10 + 20 + 100 = 135.
bool screen_point(GtkWidget* widget, int x, int y, int& screen_x, int& screen_y) {
  GtkNative* native = gtk_widget_get_native(widget);
  if (!native || !gtk_widget_get_mapped(widget)) return false;
  double nx = 0, ny = 0;
  if (!gtk_widget_translate_coordinates(widget, GTK_WIDGET(native), x, y, &nx, &ny)) return false;
  double sx = 0, sy = 0;
  // The native's content need not begin at the surface's corner, for example when GTK draws a
  // shadow around the window. Without this offset clicks would land beside the widget.
  gtk_native_get_surface_transform(native, &sx, &sy);
  GdkSurface* surface = gtk_native_get_surface(native);
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return false;
  ::Window child = 0;
  Display* dpy = x_display();
  return XTranslateCoordinates(dpy, gdk_x11_surface_get_xid(surface), DefaultRootWindow(dpy),
                               static_cast<int>(nx + sx), static_cast<int>(ny + sy), &screen_x, &screen_y, &child);
}

void click_at(int screen_x, int screen_y, int button) {
  Display* dpy = x_display();
  // From a point beside it, so that the pointer moves onto the place even
  // where it already was: a nested compositor takes its pointer's place
  // from motion alone, and a click without one lands where it last saw it.
  XTestFakeMotionEvent(dpy, -1, screen_x + 1, screen_y, CurrentTime);
  XTestFakeMotionEvent(dpy, -1, screen_x, screen_y, CurrentTime);
  XTestFakeButtonEvent(dpy, static_cast<unsigned>(button), True, CurrentTime);
  // Held as a hand holds it. Given in the same instant, the press and the
  // release now and then reached GTK with the press unaccounted for (it
  // warned of broken active-state accounting) and the click was lost.
  XFlush(dpy);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  XTestFakeButtonEvent(dpy, static_cast<unsigned>(button), False, CurrentTime);
  XFlush(dpy);
}

void move_pointer(int screen_x, int screen_y) {
  Display* dpy = x_display();
  XTestFakeMotionEvent(dpy, -1, screen_x, screen_y, CurrentTime);
  // Xlib buffers requests, and without the flush the motion could stay in this process until
  // something else sends it.
  XFlush(dpy);
}

void drag(int from_x, int from_y, int to_x, int to_y) {
  Display* dpy = x_display();
  XTestFakeMotionEvent(dpy, -1, from_x, from_y, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XFlush(dpy);
  // A condition that is never true turns wait_until into running the loop for a second. Here that
  // lets the source handle the press before any motion follows.
  wait_until([] { return false; }, 1);
  // As a hand moves: in steps, each seen by the source and the target.
  constexpr int steps = 20;
  for (int i = 1; i <= steps; ++i) {
    // Multiplying before dividing makes the last step land exactly on the target. From 100 to 150,
    // step 1 gives 100 + 50 * 1 / 20 = 102 in whole numbers, and step 20 gives 150.
    XTestFakeMotionEvent(dpy, -1, from_x + (to_x - from_x) * i / steps, from_y + (to_y - from_y) * i / steps,
                         CurrentTime);
    XFlush(dpy);
    settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    settle();
  }
  // The button is still down here, so the target can react to the last position before the drop.
  wait_until([] { return false; }, 1);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
}

void take_primary_selection_elsewhere() {
  // A second connection counts as another client to the X server, even though it belongs to this
  // process.
  Display* other = XOpenDisplay(nullptr);
  if (!other) return;
  const Window owner = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(other, XA_PRIMARY, owner, CurrentTime);
  // XSync returns only after the server has handled the claim, so the wait below starts with the
  // new owner in place.
  XSync(other, False);
  // The connection stays open during the wait, because the server drops the ownership when the
  // window or its client goes.
  wait_until([] { return false; }, 1);
  XDestroyWindow(other, owner);
  XCloseDisplay(other);
}

void press_key(const char* keysym, bool control, bool shift) {
  Display* dpy = x_display();
  // A key code names a physical key, not a character, so "A" and "a" normally give the same one.
  // Pass shift for the capital.
  const KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(keysym));
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L), shft = XKeysymToKeycode(dpy, XK_Shift_L);
  // Modifiers go down before the key and come up after it in reverse order, so none stays held for
  // the next input.
  if (control) XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(dpy, shft, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(dpy, shft, False, CurrentTime);
  if (control) XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
  XFlush(dpy);
}

tc::ui::Image picture_of(GtkWidget* widget) {
  tc::ui::Image image;
  GdkPaintable* shown = gtk_widget_paintable_new(widget);
  const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(shown, snapshot, width, height);
  // Freeing the snapshot this way hands over its render node, or null when nothing was drawn. In
  // that case the image stays empty.
  if (GskRenderNode* node = gtk_snapshot_free_to_node(snapshot)) {
    // The renderer belongs to the window the widget sits in, so the widget must be inside a
    // realized one.
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, nullptr);
    image.width = gdk_texture_get_width(texture);
    image.height = gdk_texture_get_height(texture);
    // The download is in Image's byte order, with premultiplied alpha.
    image.alpha = tc::ui::AlphaMode::Premultiplied;
    image.pixels.resize(image.stride() * static_cast<std::size_t>(image.height));
    gdk_texture_download(texture, image.pixels.data(), image.stride());
    g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(shown);
  return image;
}

std::string artifact_path(const std::string& name) {
  const std::filesystem::path folder = TC_TEST_ARTIFACTS;
  std::filesystem::create_directories(folder);
  return (folder / name).string();
}

std::string save_artifact(const tc::ui::Image& image, const std::string& name) {
  const std::filesystem::path path = artifact_path(name);
  const std::vector<std::uint8_t> png = tc::ui::encode_png(image);
  // The stream is a temporary, closed at the end of this statement, so the file is written out
  // before its path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
  return path.string();
}

bool has_content(const tc::ui::Image& image) {
  std::set<std::uint32_t> colours;
  // Every second pixel of every second row is read, about a quarter of the image, which is enough
  // to tell painting from a plain fill.
  for (int y = 0; y < image.height; y += 2) {
    for (int x = 0; x < image.width; x += 2) {
      const tc::ui::Color c = image.pixel(x, y);
      colours.insert(c.to_rgb() | (std::uint32_t{c.a} << 24));
      // The ninth distinct colour settles it. Eight or fewer count as nothing painted, so a
      // background with a few flat shapes does not pass. Alpha is part of the key.
      if (colours.size() > 8) return true;
    }
  }
  return false;
}

std::string unasked_changes(tc::ui::Window& window, const std::string& name) {
  // A blinking caret would change between the two pictures.
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
  settle();
  // This picture must be taken before the invalidation: it holds what the window's own repaint
  // requests produced, and the second one what a full repaint gives.
  const tc::ui::Image kept = window.capture();
  window.root().invalidate();
  const tc::ui::Image whole = window.capture();
  if (kept.width != whole.width || kept.height != whole.height) return "the window changed its size";
  // The box starts inside out, so the first differing pixel sets all four edges. If only (12, 7)
  // differs, the box becomes (12, 7) to (12, 7).
  int differing = 0, left = kept.width, top = kept.height, right = -1, bottom = -1;
  for (int y = 0; y < kept.height; ++y)
    for (int x = 0; x < kept.width; ++x) {
      // Byte offset of the pixel, at four bytes each. With a stride of 400, the pixel (3, 2)
      // starts at 2 * 400 + 3 * 4 = 812.
      const std::size_t at = static_cast<std::size_t>(y) * kept.stride() + static_cast<std::size_t>(x) * 4;
      if (std::equal(kept.pixels.begin() + static_cast<std::ptrdiff_t>(at),
                     kept.pixels.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     whole.pixels.begin() + static_cast<std::ptrdiff_t>(at)))
        continue;
      ++differing;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  if (differing == 0) return {};
  const std::string kept_file = save_artifact(kept, name + "-as-shown.png");
  const std::string whole_file = save_artifact(whole, name + "-painted-whole.png");
  return std::to_string(differing) + " pixels from (" + std::to_string(left) + ", " + std::to_string(top) + ") to (" +
         std::to_string(right) + ", " + std::to_string(bottom) + "); see " + kept_file + " and " + whole_file;
}

std::optional<TopWindow> find_client_window() {
  // A window can go between being listed and being asked about. The trap keeps that from ending
  // the test, and the failed query below skips the window.
  const IgnoredXErrors ignored_errors;
  Display* display = x_display();
  ::Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<TopWindow> found;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.width < 700 || attributes.height < 500) continue;
    TopWindow placed{children[i], 0, 0, attributes.width, attributes.height};
    ::Window ignored = 0;
    XTranslateCoordinates(display, children[i], root, 0, 0, &placed.x, &placed.y, &ignored);
    // The search goes on after a match. The server lists children from bottom to top, so the
    // topmost window that is big enough wins.
    found = placed;
  }
  if (children) XFree(children);
  return found;
}

tc::ui::Image painted_client_window(std::optional<TopWindow>& window, int seconds) {
  tc::ui::Image shot;
  tc::ui::Image last;
  // Each round compares a new grab with the one before, so at least two rounds are needed. When
  // the limit passes, the latest grab is returned even if it had not settled, and the caller has
  // to judge it.
  wait_until([&] {
    window = find_client_window();
    if (!window) return false;
    last = std::move(shot);
    // The pause sits inside the condition, so a round takes at least a tenth of a second and the
    // last one can run a little past the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shot = grab(*window);
    return has_content(shot) && shot.width == last.width && shot.height == last.height && shot.pixels == last.pixels;
  }, seconds);
  return shot;
}

std::string window_title(unsigned long id) {
  const IgnoredXErrors ignored_errors;
  Display* display = x_display();
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length is counted in 32-bit units, so 1024 reads at most 4096 bytes of title. A window
  // without the property gives an empty string.
  if (XGetWindowProperty(display, id, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return title;
}

std::optional<TopWindow> find_window_titled(const std::string& title) {
  const IgnoredXErrors ignored_errors;
  Display* display = x_display();
  std::optional<TopWindow> found;
  // The root's children, and theirs: a window manager puts each window into a frame.
  const std::function<void(::Window, int)> look = [&](::Window parent, int depth) {
    ::Window root = 0, above = 0, *children = nullptr;
    unsigned count = 0;
    // The query also returns the screen's root window, whatever the parent, so the placement below
    // is in screen coordinates at each depth.
    if (!XQueryTree(display, parent, &root, &above, &children, &count)) return;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      if (window_title(children[i]) == title) {
        TopWindow placed{children[i], 0, 0, attributes.width, attributes.height};
        ::Window ignored = 0;
        // Not where it went meanwhile.
        if (XTranslateCoordinates(display, children[i], root, 0, 0, &placed.x, &placed.y, &ignored)) found = placed;
      } else if (depth < 2) {
        // The root's children are looked at with depth 0 and the recursion stops at depth 2, so
        // windows up to three levels below the root are compared. Once found is set, the loops at
        // all levels end.
        look(children[i], depth + 1);
      }
    }
    if (children) XFree(children);
  };
  look(DefaultRootWindow(display), 0);
  return found;
}

std::optional<TopWindow> top_window_of(GtkWidget* window) {
  if (!window || !gtk_widget_get_mapped(window)) return std::nullopt;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
  // The size is GDK's, while the position is asked from the server below, because a window manager
  // may have moved the window.
  TopWindow placed{gdk_x11_surface_get_xid(surface), 0, 0, gdk_surface_get_width(surface),
                   gdk_surface_get_height(surface)};
  const IgnoredXErrors ignored_errors;
  ::Window ignored = 0;
  XTranslateCoordinates(x_display(), placed.id, DefaultRootWindow(x_display()), 0, 0, &placed.x, &placed.y, &ignored);
  return placed;
}

tc::ui::Image grab(const TopWindow& window) { return grab(window, 0, 0, window.width, window.height); }

tc::ui::Image grab(const TopWindow& window, int left, int top, int width, int height) {
  const IgnoredXErrors ignored_errors;
  XImage* shot = XGetImage(x_display(), window.id, left, top, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), AllPlanes, ZPixmap);
  tc::ui::Image image = tc::ui::Image::blank(width, height);
  // The server refuses a window that has gone or a rectangle reaching outside it. The caller then
  // gets a blank image of the requested size, so the dimensions alone do not show a failure.
  if (!shot) return image;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(shot, x, y);
      std::uint8_t* out = &image.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                         static_cast<std::size_t>(x)) * 4];
      // The lowest byte goes first: a pixel of 0x336699 is stored as 0x99, 0x66, 0x33. Alpha is
      // set to opaque rather than taken from the pixel.
      out[0] = static_cast<std::uint8_t>(pixel & 0xff);
      out[1] = static_cast<std::uint8_t>((pixel >> 8) & 0xff);
      out[2] = static_cast<std::uint8_t>((pixel >> 16) & 0xff);
      out[3] = 255;
    }
  }
  XDestroyImage(shot);
  return image;
}

tc::ui::Image grab_screen() {
  Display* display = x_display();
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, root, &attributes)) return {};
  // Grabbing the root window includes the windows shown on top of it, so it can be treated like
  // any other TopWindow.
  return grab(TopWindow{root, 0, 0, attributes.width, attributes.height});
}

GtkWidget* open_message_dialog() {
  GListModel* toplevels = gtk_window_get_toplevels();
  GtkWidget* found = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_mapped(window)) found = window;
    // g_list_model_get_item returns a reference of its own, released here. GTK keeps its toplevels
    // alive itself, so the returned pointer is borrowed and holds only until the dialog is
    // destroyed.
    g_object_unref(window);
  }
  return found;
}

unsigned long transient_for(unsigned long window) {
  if (window == 0) return 0;
  // A window that went meanwhile is an X error, which GDK's handler would
  // end the test process for.
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  ::Window owner = 0;
  const bool found = XGetTransientForHint(x_display(), window, &owner) != 0;
  // This pop waits for the server and returns the error code, unlike the one in IgnoredXErrors,
  // which discards it. It must run even when no hint was found, so it stands first in the
  // expression.
  return gdk_x11_display_error_trap_pop(display) == 0 && found ? owner : 0;
}

namespace {

bool manager_runs() {
  const Atom check = XInternAtom(x_display(), "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Only the presence of one item matters, so any property type is accepted and the value is not
  // looked at.
  const bool found = XGetWindowProperty(x_display(), DefaultRootWindow(x_display()), check, 0, 1, False, AnyPropertyType,
                                        &type, &format, &count, &after, &data) == Success &&
                     count == 1;
  if (data) XFree(data);
  return found;
}

}  // namespace

std::unique_ptr<WindowManager> WindowManager::start() {
  // A pid of 0 marks a manager that this object did not start and must not end.
  if (manager_runs()) return std::unique_ptr<WindowManager>(new WindowManager(0));
  if (::access("/usr/bin/openbox", X_OK) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("openbox could not be started");
  if (pid == 0) {
    // It goes with a test process that dies, never staying on the shared display.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The object owns the child before the wait begins, so if the wait fails, the exception destroys
  // it and the destructor ends and reaps the process.
  std::unique_ptr<WindowManager> manager(new WindowManager(pid));
  // Installed but not running is a fault of this machine, not a reason to skip.
  if (!wait_until([] { return manager_runs(); }, 30)) throw std::runtime_error("openbox did not start within 30 s");
  return manager;
}

WindowManager::~WindowManager() {
  // Besides sparing a manager that was already there, this matters because kill with pid 0 would
  // signal the whole process group, the test included.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waiting for the child reaps it and makes sure the manager has exited before the loop is
  // drained.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The manager's frames go with it; the display settles before the next test.
  settle();
}

}  // namespace tc::test::gui
