// Shared between the files of the GTK backend.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tc/ui/backend.hpp"
#include "tc/ui/gtk.hpp"

namespace tc::ui::gtk {

class GtkBackend;

struct GtkPeer : NativePeer {
  GtkPeer(GtkWidget* widget, GtkWidget* focus);
  ~GtkPeer() override;
  GtkWidget* widget;
  GtkWidget* focus;
};

// Moves an X11 surface; false for any other kind (X11's names stay in their own file).
bool x11_move_surface(GdkSurface* surface, int x, int y);
// The X11 window id of a surface; 0 for any other kind.
unsigned long x11_surface_id(GdkSurface* surface);
// Makes an X11 surface transient for another program's window; false when
// either is not there.
bool x11_set_transient_for(GdkSurface* surface, unsigned long owner);
// Moves an X11 surface of that size over the middle of another program's
// window, kept on the screen; false when either is not there.
bool x11_centre_over(GdkSurface* surface, unsigned long owner, int width, int height);
// Exports a Wayland toplevel through xdg-foreign; `done` gets the handle.
// False (and `done` never runs) where the surface or the compositor cannot.
bool wayland_export(GdkSurface* surface, std::function<void(std::string)> done);
// Makes a Wayland toplevel transient for an exported window of another program.
bool wayland_set_transient_for(GdkSurface* surface, const std::string& handle);

KeyEvent key_event(guint keyval, GdkModifierType state);
unsigned modifiers_of(GdkModifierType state);

// The painted area and native children of one view host, in a GtkOverlay:
// the views paint on the area, native children lie above it where their
// views are, and popovers hang from it.
class HostWidgets : public HostSurface {
 public:
  HostWidgets();
  ~HostWidgets() override;
  HostWidgets(const HostWidgets&) = delete;
  HostWidgets& operator=(const HostWidgets&) = delete;

  void set_host(ViewHost* host) { host_ = host; }
  // The host's outermost widget, for its window or popover; the overlay inside it.
  GtkWidget* widget() const noexcept { return box_; }
  GtkWidget* overlay() const noexcept { return overlay_; }
  GtkWidget* area() const noexcept { return area_; }
  // Hangs a popover from the area; it is taken off again before the area goes.
  void attach_popover(GtkWidget* popover);
  void detach_popover(GtkWidget* popover);
  // The window is going: popovers and native children leave, nothing more reaches the host.
  void shut();
  // GTK moves the focus on by Tab from inside the host: the views' focus
  // chain decides; false when it has no stop.
  bool tab_focus(bool backwards);
  void set_on_resize(std::function<void(Size)> on_resize) { on_resize_ = std::move(on_resize); }
  guint32 last_event_time() const noexcept { return last_time_; }

  void invalidate(const Rect& rect) override;
  void set_cursor(Cursor cursor) override;
  void focus_native(NativeView& view) override;
  void focus_views() override;
  void pass_key(NativeView& view, const KeyEvent& event) override;
  void native_added(NativeView& view) override;
  void native_removed(NativeView& view) override;
  void native_layout_changed() override;
  void request_frame(std::function<void()> callback) override;

  // The area's own calls: its picture, its new size, and a change of the
  // desktop's fonts that repaints it all.
  void snapshot_area(GtkSnapshot* snapshot, int width, int height);
  void area_allocated(int width, int height);
  void invalidate_all();

 private:
  // The views' picture in tiles, each kept as a recorded node until
  // something painted in it changes: a frame paints, and sends the display,
  // only the tiles that changed (a spinner turning or a toolbar sliding
  // repaints a strip, not the window).
  struct Tiles {
    static constexpr int width = 256, height = 64;
    int area_width = 0, area_height = 0, columns = 0, rows = 0;
    std::vector<GskRenderNode*> nodes;
    std::vector<bool> stale;
    ~Tiles() { clear(); }
    void clear();
    void fit(int area_width, int area_height);
    void mark(const Rect& rect);
  };
  GskRenderNode* paint_tile(const Rect& tile);
  static gboolean child_position(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static gboolean legacy_event(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer self);
  static void motion(GtkEventControllerMotion* controller, double x, double y, gpointer self);
  static void leave(GtkEventControllerMotion* controller, gpointer self);
  static gboolean scroll(GtkEventControllerScroll* controller, double dx, double dy, gpointer self);
  static gboolean key_pressed(GtkEventControllerKey* controller, guint keyval, guint keycode,
                              GdkModifierType state, gpointer self);
  static gboolean query_tooltip(GtkWidget* widget, int x, int y, gboolean keyboard, GtkTooltip* tooltip,
                                gpointer self);
  static void native_focus_enter(GtkEventControllerFocus* controller, gpointer self);
  NativeView* view_of(GtkWidget* widget) const;
  // Forgets the keys let through to the page, the entry key too.
  void forget_page_keys();
  void forget_entry_key();
  // The native child that wants all keys still has the keyboard.
  bool page_has_focus() const;

  ViewHost* host_ = nullptr;
  GtkWidget* box_;
  GtkWidget* overlay_;
  GtkWidget* area_;
  Tiles tiles_;
  struct Native {
    NativeView* view;
    GtkWidget* widget;
    GtkEventController* focus_controller;
  };
  std::vector<Native> natives_;
  std::vector<GtkWidget*> popovers_;
  std::function<void(Size)> on_resize_;
  guint32 last_time_ = GDK_CURRENT_TIME;
  guint32 last_press_time_ = 0;
  Point last_press_;
  int clicks_ = 0;
  MouseButton last_button_ = MouseButton::None;
  double scroll_rest_ = 0;
  // The keys let through to a native child that wants all keys, oldest
  // first, and that child.
  std::deque<GdkEvent*> page_keys_;
  NativeView* page_view_ = nullptr;
  // The key controller whose key the views are handling now.
  GtkEventControllerKey* dispatching_ = nullptr;
  // The Tab that took the keyboard into a page, handed on to the page, until
  // a later Tab follows it there.
  GdkEvent* entry_key_ = nullptr;
};

std::unique_ptr<Window> make_window(GtkBackend& backend, const WindowOptions& options);
std::unique_ptr<Popup> make_popup(Window& owner);
HostWidgets* host_widgets_of(Window& window);
std::unique_ptr<TextField> make_text_field(const TextFieldOptions& options);
std::unique_ptr<TextView> make_text_view();
void show_menu(Window& owner, const Rect& anchor, std::vector<MenuItem> items, std::function<void(int)> chosen,
               std::shared_ptr<Dispatcher> dispatcher);

// From the first window on, the allocator keeps freed frame buffers for the
// next frame, and hands them back once the windows watched paint no more.
void watch_frames(GtkWindow* window);

class GtkBackend : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  explicit GtkBackend(const std::string& application_id);
  ~GtkBackend() override;

  GtkApplication* application() const noexcept { return application_; }
  void window_opened(Window* window) { windows_.push_back(window); }
  void window_closed(Window* window);

  std::shared_ptr<Dispatcher> dispatcher() override { return dispatcher_; }
  void run() override;
  void quit() override;
  TimerId start_timer(int interval_ms, std::function<void()> callback) override;
  void stop_timer(TimerId id) override;
  double now_ms() const override;
  bool caps_lock_on() const override;
  std::unique_ptr<Window> create_window(const WindowOptions& options) override;
  std::vector<Window*> open_windows() const override { return windows_; }
  std::unique_ptr<Popup> create_popup(Window& owner) override { return make_popup(owner); }
  std::unique_ptr<TextField> create_text_field(const TextFieldOptions& options) override {
    return make_text_field(options);
  }
  std::unique_ptr<TextView> create_text_view() override { return make_text_view(); }
  void message_box(Window* owner, const MessageBoxSpec& spec, std::function<void(DialogResult)> done) override;
  void about_box(Window* owner, const AboutInfo& info) override;
  void popup_menu(Window& owner, const Rect& anchor, std::vector<MenuItem> items,
                  std::function<void(int)> chosen) override {
    show_menu(owner, anchor, std::move(items), std::move(chosen), dispatcher_);
  }
  void bell() override;
  void save_file_dialog(Window* owner, const SaveDialogSpec& spec,
                        std::function<void(std::optional<std::string>)> done) override;
  void open_files_dialog(Window* owner, const OpenDialogSpec& spec,
                         std::function<void(std::vector<std::string>)> done) override;
  void print_dialog(Window* owner, const PrintDialogSpec& spec,
                    std::function<void(std::optional<PrintChoice>)> done) override;
  void send_to_printer(int job, int fd, std::function<void(std::string)> done) override;
  void drop_print_job(int job) override;
  void set_clipboard_text(const std::string& utf8) override;
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override;
  SystemAppearance appearance() override;
  void set_appearance_listener(std::function<void()> listener) override { listener_ = std::move(listener); }
  void set_widget_colors(const WidgetColors& colors) override;
  void set_foreign_owner(std::optional<ForeignWindow> owner) override { foreign_owner_ = std::move(owner); }
  // A window opened without an owner of this program: it sits over the
  // foreign owner, if one is set, once it is shown.
  void adopt_by_foreign_owner(GtkWindow* window);

  // The desktop's look changed (GTK settings or the portal).
  void appearance_changed();
  void portal_settings(GVariant* namespaces);
  void portal_setting(const char* name_space, const char* key, GVariant* value);

 private:
  GtkApplication* application_ = nullptr;
  std::shared_ptr<Dispatcher> dispatcher_;
  bool running_ = false;
  std::vector<Window*> windows_;
  std::map<TimerId, guint> timers_;
  TimerId next_timer_ = 1;
  std::function<void()> listener_;
  GtkCssProvider* colors_ = nullptr;
  GDBusProxy* portal_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  gulong settings_handlers_[2] = {0, 0};
  gboolean initial_prefer_dark_ = FALSE;
  int portal_scheme_ = 0;    // 0 none, 1 prefer dark, 2 prefer light
  int portal_contrast_ = 0;  // 1 high contrast
  std::optional<Color> portal_accent_;
  std::optional<ForeignWindow> foreign_owner_;
  GtkCssProvider* dialogs_ = nullptr;
  // Popups framed for a display without a compositor, in the theme's border colour.
  void frame_popups();
  GtkCssProvider* popup_frames_ = nullptr;
  Color popup_border_{0xc0, 0xc0, 0xc0};
  gulong composited_handler_ = 0;
};

}  // namespace tc::ui::gtk
