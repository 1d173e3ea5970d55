// Windows, popups, dialogs, menus, timers, clipboard and the desktop's
// appearance, behind one interface with a GTK and a headless implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tc/ui/dispatcher.hpp"
#include "tc/ui/foreign_window.hpp"
#include "tc/ui/geometry.hpp"
#include "tc/ui/image.hpp"
#include "tc/ui/view.hpp"

namespace tc::ui {

// Why a backend could not start.
class StartupError : public std::runtime_error {
 public:
  enum class Step { Display, Identity };
  StartupError(Step step, const std::string& what) : std::runtime_error(what), step_(step) {}
  Step step() const noexcept { return step_; }

 private:
  Step step_;
};

enum class MessageIcon { None, Information, Warning, Error, Question };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class DialogResult { Ok, Cancel, Yes, No };

struct MessageBoxSpec {
  std::string title;
  std::string text;
  MessageIcon icon = MessageIcon::None;
  MessageButtons buttons = MessageButtons::Ok;
  // The button Enter chooses; empty: the answer that changes nothing (OK
  // where it is the only button, else Cancel, or No where there is no Cancel).
  std::optional<DialogResult> default_button = std::nullopt;
  // The OK button's text when it says what it does ("Disconnect"); empty: OK.
  std::string ok_label = {};
};

// The answer of a box closed without a choice (Escape, the close box).
constexpr DialogResult dismissed_answer(MessageButtons buttons) noexcept {
  switch (buttons) {
    case MessageButtons::Ok: return DialogResult::Ok;
    case MessageButtons::YesNo: return DialogResult::No;
    case MessageButtons::OkCancel:
    case MessageButtons::YesNoCancel: break;
  }
  return DialogResult::Cancel;
}

// The answer Enter gives.
constexpr DialogResult default_answer(const MessageBoxSpec& spec) noexcept {
  return spec.default_button ? *spec.default_button : dismissed_answer(spec.buttons);
}

// The desktop's dialog for choosing where to save a file. It asks before
// replacing an existing file and opens in the user's downloads folder.
struct SaveDialogSpec {
  std::string title;
  std::string suggested_name;  // offered as the file name
  std::string filter_name;     // one filter, for example "All files" with "*"
  std::string filter_pattern;
  // Chooses an existing file to open instead (no name is offered, nothing is
  // replaced; it opens in the home folder).
  bool open_existing = false;
};

// The desktop's dialog for choosing existing files, or a folder, to open.
// It opens in the user's home folder.
struct OpenDialogSpec {
  std::string title;
  bool multiple = false;  // several at once
  bool folder = false;    // a folder (with what it holds) instead of files
  // What the files are expected to be, offered as the first filter beside
  // "All files": MIME types ("image/png", "image/*") and name patterns
  // ("*.csv"). None: no filter.
  std::string filter_name;
  std::vector<std::string> mime_types;
  std::vector<std::string> patterns;
};

// What the person chose in the desktop's print dialog.
struct PrintChoice {
  // The print settings and page setup to draw the document with, as the
  // desktop's key file text.
  std::string settings;
  std::string format;  // "pdf", "ps" or "svg": what the printer or the file takes
  std::string file;    // printing to a file: the file chosen; empty for a printer
  std::string printer;  // the printer's name as the dialog showed it
  int job = 0;          // the desktop's job for a printer, until it is sent or dropped
};

struct PrintDialogSpec {
  std::string title;
  std::string document;  // the document's name: the file's name offered
};

struct AboutInfo {
  std::string name;
  std::string version;
  std::string comments;
  std::string copyright;
  std::string website;
  std::string acknowledgments;  // the libraries used and their licences
};

struct MenuItem {
  int id = 0;                // reported when chosen; 0 means nothing was chosen
  std::string text;
  std::string accelerator;   // shown at the right, for example "Ctrl+T"
  bool enabled = true;
  bool separator = false;
  bool checked = false;
  static MenuItem make_separator() {
    MenuItem item;
    item.separator = true;
    return item;
  }
};

// The colours a desktop in high contrast prescribes.
struct ContrastColors {
  Color window;
  Color window_text;
  Color highlight;
  Color highlight_text;
  Color gray_text;
  Color hot_light;
};

// What the desktop says about its look.
struct SystemAppearance {
  std::optional<Color> foreground;  // the theme's text colour; absent when unknown
  std::optional<Color> accent;      // the user's accent colour; absent when the desktop has none
  bool high_contrast = false;
  ContrastColors contrast;          // in force when high_contrast is set
};

// Colours for native children (text fields, read-only text, menus), so that
// they match the views painted around them.
struct WidgetColors {
  Color window;
  Color surface;
  Color text;
  Color disabled_text;
  Color border;
  Color accent;
  Color on_accent;
};

struct WindowOptions {
  std::string title;
  Size size{800, 600};
  Size min_size;
  bool decorated = true;   // false: the program draws its own title bar
  bool resizable = true;
  bool modal = false;      // with an owner: blocks input to the owner
  class Window* owner = nullptr;
};

class Window {
 public:
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  ViewHost& host() noexcept { return *host_; }
  View& root() noexcept { return host_->root(); }
  int dpi() const noexcept { return host_->dpi(); }

  virtual void show() = 0;
  // Shows, raises and activates.
  virtual void present() = 0;
  virtual void hide() = 0;
  // Destroys the native window at once (the destroy callback runs first).
  // The object stays and does nothing more.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_active() const = 0;

  virtual void set_title(std::string_view title) = 0;
  virtual std::string title() const = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void restore() = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_minimized() const = 0;
  virtual Size client_size() const = 0;
  virtual void set_client_size(Size size) = 0;
  virtual void set_min_size(Size size) = 0;
  // Places the window's top-left corner on the screen. Only X11 lets a
  // program place its windows; elsewhere this returns false.
  virtual bool move_to(Point screen) = 0;
  // Hands a drag that began at the point (window coordinates) to the window
  // manager, for a title bar or border drawn by the program.
  virtual void begin_move(Point in_window) = 0;
  virtual void begin_resize(WindowEdge edge, Point in_window) = 0;
  // What the window shows now (premultiplied), native children included.
  virtual Image capture() = 0;
  // A handle by which another program of the desktop may place its dialogs
  // over this window (tc/ui/foreign_window.hpp), given to `done` on the UI
  // thread, maybe later; empty where the desktop offers none.
  virtual void export_handle(std::function<void(std::string)> done) { done({}); }

  // Set by the program's theme code for windows that follow the palette.
  bool themed() const noexcept { return themed_; }
  void set_themed(bool themed) noexcept { themed_ = themed; }

  // The user or the desktop asks to close; return true to close now. Without
  // a handler the window closes.
  void set_on_close_request(std::function<bool()> handler) { on_close_request_ = std::move(handler); }
  void set_on_destroy(std::function<void()> handler) { on_destroy_ = std::move(handler); }
  void set_on_resize(std::function<void(Size)> handler) { on_resize_ = std::move(handler); }
  void set_on_activate(std::function<void(bool)> handler) { on_activate_ = std::move(handler); }

 protected:
  Window() = default;
  void set_host(std::unique_ptr<ViewHost> host) { host_ = std::move(host); }
  // For the backends: the close request answered (true: close).
  bool close_requested() { return !on_close_request_ || on_close_request_(); }
  void destroying() {
    if (auto handler = std::move(on_destroy_)) handler();
  }
  void resized(Size size) {
    if (on_resize_) on_resize_(size);
  }
  void activation_changed(bool active) {
    if (on_activate_) on_activate_(active);
  }

  std::unique_ptr<ViewHost> host_;

 private:
  bool themed_ = false;
  std::function<bool()> on_close_request_;
  std::function<void()> on_destroy_;
  std::function<void(Size)> on_resize_;
  std::function<void(bool)> on_activate_;
};

// A popup anchored to a rectangle of its owner window, for lists that open
// under a text field. It never takes the keyboard focus.
class Popup {
 public:
  virtual ~Popup() = default;
  Popup(const Popup&) = delete;
  Popup& operator=(const Popup&) = delete;

  ViewHost& host() noexcept { return *host_; }
  View& root() noexcept { return host_->root(); }
  // Shows (or moves) the popup with the size below the anchor (owner window
  // coordinates); above it when there is no room below.
  virtual void show(const Rect& anchor, Size size) = 0;
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;

 protected:
  Popup() = default;
  std::unique_ptr<ViewHost> host_;
};

using TimerId = std::uint64_t;

class Backend {
 public:
  virtual ~Backend() = default;

  // The UI thread: the thread that created the backend runs the loop.
  virtual std::shared_ptr<Dispatcher> dispatcher() = 0;
  virtual void run() = 0;
  virtual void quit() = 0;
  // Starts a repeating timer on the UI thread; it runs until stopped.
  virtual TimerId start_timer(int interval_ms, std::function<void()> callback) = 0;
  virtual void stop_timer(TimerId id) = 0;
  // Milliseconds of a steady clock.
  virtual double now_ms() const = 0;
  // Whether Caps Lock is on now (false where the desktop does not say).
  virtual bool caps_lock_on() const { return false; }

  virtual std::unique_ptr<Window> create_window(const WindowOptions& options) = 0;
  // The windows not yet closed, oldest first.
  virtual std::vector<Window*> open_windows() const = 0;
  virtual std::unique_ptr<Popup> create_popup(Window& owner) = 0;
  virtual std::unique_ptr<TextField> create_text_field(const TextFieldOptions& options = {}) = 0;
  virtual std::unique_ptr<TextView> create_text_view() = 0;

  // Dialogs and menus do not block: the callback runs once, on the UI thread,
  // when the user has answered. A menu reports the chosen id, or 0.
  virtual void message_box(Window* owner, const MessageBoxSpec& spec,
                           std::function<void(DialogResult)> done) = 0;
  virtual void about_box(Window* owner, const AboutInfo& info) = 0;
  virtual void popup_menu(Window& owner, const Rect& anchor, std::vector<MenuItem> items,
                          std::function<void(int)> chosen) = 0;
  virtual void bell() = 0;
  // Reports the chosen path, or nothing when the user cancelled. Throws
  // std::runtime_error when the dialog cannot be shown.
  virtual void save_file_dialog(Window* owner, const SaveDialogSpec& spec,
                                std::function<void(std::optional<std::string>)> done) = 0;
  // Reports the chosen paths; none when the user cancelled. Throws
  // std::runtime_error when the dialog cannot be shown.
  virtual void open_files_dialog(Window* owner, const OpenDialogSpec& spec,
                                 std::function<void(std::vector<std::string>)> done) {
    (void)owner, (void)spec, (void)done;
    throw std::runtime_error("Could not show the open dialog.");
  }
  // The desktop's print dialog, with its printers (and printing to a file).
  // Reports the choice, or nothing when the user cancelled. Throws
  // std::runtime_error when printing is not available.
  virtual void print_dialog(Window* owner, const PrintDialogSpec& spec,
                            std::function<void(std::optional<PrintChoice>)> done) {
    (void)owner, (void)spec, (void)done;
    throw std::runtime_error("Printing is not available.");
  }
  // Sends the drawn document (read from `fd`, in the choice's format) to the
  // chosen printer as the choice's job; `done` gets an empty text once the
  // printer's queue has it, or the reason it failed. The job is used up.
  virtual void send_to_printer(int job, int fd, std::function<void(std::string error)> done) {
    (void)job, (void)fd;
    done("Printing is not available.");
  }
  // Lets a job go that will not be sent.
  virtual void drop_print_job(int job) { (void)job; }

  // Throws "Could not copy to the clipboard." when the desktop refuses.
  virtual void set_clipboard_text(const std::string& utf8) = 0;
  // Reports the clipboard's text, or nothing when it holds none.
  virtual void read_clipboard_text(std::function<void(std::optional<std::string>)> done) = 0;

  virtual SystemAppearance appearance() = 0;
  // Runs on the UI thread after the desktop's look changed.
  virtual void set_appearance_listener(std::function<void()> listener) = 0;
  virtual void set_widget_colors(const WidgetColors& colors) = 0;

  // Windows and message boxes opened from now on without an owner of this
  // program sit over that window of another program and belong to it, where
  // the desktop lets them (X11; Wayland with xdg-foreign). None: they open
  // on their own, where the desktop puts them.
  virtual void set_foreign_owner(std::optional<ForeignWindow> owner) { (void)owner; }
};

// A repeating timer that stops when it goes out of scope.
class Timer {
 public:
  Timer() = default;
  Timer(Backend& backend, int interval_ms, std::function<void()> callback)
      : backend_(&backend), id_(backend.start_timer(interval_ms, std::move(callback))) {}
  Timer(Timer&& other) noexcept : backend_(other.backend_), id_(other.id_) { other.id_ = 0; }
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      stop();
      backend_ = other.backend_;
      id_ = other.id_;
      other.id_ = 0;
    }
    return *this;
  }
  ~Timer() { stop(); }
  void stop() {
    if (id_ != 0 && backend_) backend_->stop_timer(id_);
    id_ = 0;
  }
  bool running() const noexcept { return id_ != 0; }

 private:
  Backend* backend_ = nullptr;
  TimerId id_ = 0;
};

}  // namespace tc::ui
