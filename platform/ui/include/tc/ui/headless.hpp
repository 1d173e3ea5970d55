// The headless backend: no display, a clock that moves only when told, and
// dialogs and menus answered from a script. Tests drive it by hand: post
// work, pump, advance the clock, click and type into windows, render them.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/ui/backend.hpp"

namespace tc::ui {

class HeadlessWindow;

class HeadlessBackend : public Backend, public std::enable_shared_from_this<HeadlessBackend> {
 public:
  static std::shared_ptr<HeadlessBackend> create();

  struct ShownMessage {
    Window* owner = nullptr;
    MessageBoxSpec spec;
    std::optional<DialogResult> answer;  // empty while the box is open
  };
  struct ShownSaveDialog {
    Window* owner = nullptr;
    SaveDialogSpec spec;
    bool answered = false;
  };
  struct ShownOpenDialog {
    Window* owner = nullptr;
    OpenDialogSpec spec;
    bool answered = false;
  };
  struct ShownPrintDialog {
    Window* owner = nullptr;
    PrintDialogSpec spec;
  };
  // A document sent to a printer: the job and the bytes it was given.
  struct PrintedJob {
    int job = 0;
    std::string bytes;
  };
  struct ShownMenu {
    Rect anchor;
    std::vector<MenuItem> items;
    std::optional<int> chosen;  // empty while the menu is open
  };

  // Runs posted tasks, one per wake-up, until none is left (tasks posted
  // meanwhile included). Returns how many ran.
  int pump();
  // Moves the clock forward, running every timer that falls due (in time order).
  void advance(double ms);
  // Runs the frame callbacks requested so far. Returns how many ran.
  int run_frames();

  // The next message box gets this answer, the next menu this choice (0: dismissed).
  void script_answer(DialogResult answer) { answers_.push_back(answer); }
  void script_menu_choice(int id) { menu_choices_.push_back(id); }
  // The next save dialog chooses this path (nothing: cancelled).
  void script_save_choice(std::optional<std::string> path) { save_choices_.push_back(std::move(path)); }
  // The next open dialog chooses these paths (none: cancelled).
  void script_open_choice(std::vector<std::string> paths) { open_choices_.push_back(std::move(paths)); }
  // The next print dialog gives this choice (nothing: cancelled); a choice
  // of a printer gets a job number of its own. A job sent meets `error`.
  void script_print_choice(std::optional<PrintChoice> choice) { print_choices_.push_back(std::move(choice)); }
  void script_printer_error(std::string error) { printer_error_ = std::move(error); }
  // Answers an open box or menu, by index in the lists below.
  void answer(std::size_t message_index, DialogResult answer);
  // Answers an open box as Enter, or as Escape and its close box, would.
  void press_enter(std::size_t message_index);
  void dismiss(std::size_t message_index);
  void choose(std::size_t menu_index, int id);
  void choose_save(std::size_t dialog_index, std::optional<std::string> path);
  const std::vector<ShownSaveDialog>& save_dialogs() const noexcept { return save_dialogs_; }
  const std::vector<ShownOpenDialog>& open_dialogs() const noexcept { return open_dialogs_; }
  const std::vector<ShownPrintDialog>& print_dialogs() const noexcept { return print_dialogs_; }
  const std::vector<PrintedJob>& printed() const noexcept { return printed_; }
  // Jobs handed out and neither sent nor dropped.
  const std::vector<int>& open_print_jobs() const noexcept { return open_jobs_; }
  const std::vector<ShownMessage>& messages() const noexcept { return messages_; }
  const std::vector<ShownMenu>& menus() const noexcept { return menus_; }
  const std::vector<AboutInfo>& about_boxes() const noexcept { return about_; }
  int bells() const noexcept { return bells_; }
  const std::optional<std::string>& clipboard() const noexcept { return clipboard_; }
  // Every window created and not yet destroyed, oldest first.
  std::vector<HeadlessWindow*> windows() const;
  // Changes the desktop's look; the listener hears of it.
  void set_appearance(const SystemAppearance& appearance);
  const WidgetColors& widget_colors() const noexcept { return widget_colors_; }
  bool running() const noexcept { return running_; }

  // Backend
  std::shared_ptr<Dispatcher> dispatcher() override { return dispatcher_; }
  // Pumps until quit or until nothing is left to do; never waits.
  void run() override;
  void quit() override { running_ = false; }
  TimerId start_timer(int interval_ms, std::function<void()> callback) override;
  void stop_timer(TimerId id) override;
  double now_ms() const override { return now_; }
  bool caps_lock_on() const override { return caps_lock_; }
  // The Caps Lock state the desktop reports.
  void set_caps_lock(bool on) { caps_lock_ = on; }
  std::unique_ptr<Window> create_window(const WindowOptions& options) override;
  std::vector<Window*> open_windows() const override;
  std::unique_ptr<Popup> create_popup(Window& owner) override;
  std::unique_ptr<TextField> create_text_field(const TextFieldOptions& options) override;
  std::unique_ptr<TextView> create_text_view() override;
  void message_box(Window* owner, const MessageBoxSpec& spec, std::function<void(DialogResult)> done) override;
  void about_box(Window* owner, const AboutInfo& info) override;
  void popup_menu(Window& owner, const Rect& anchor, std::vector<MenuItem> items,
                  std::function<void(int)> chosen) override;
  void bell() override { ++bells_; }
  void save_file_dialog(Window* owner, const SaveDialogSpec& spec,
                        std::function<void(std::optional<std::string>)> done) override;
  void open_files_dialog(Window* owner, const OpenDialogSpec& spec,
                         std::function<void(std::vector<std::string>)> done) override;
  void print_dialog(Window* owner, const PrintDialogSpec& spec,
                    std::function<void(std::optional<PrintChoice>)> done) override;
  void send_to_printer(int job, int fd, std::function<void(std::string)> done) override;
  void drop_print_job(int job) override;
  void set_clipboard_text(const std::string& utf8) override { clipboard_ = utf8; }
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override;
  SystemAppearance appearance() override { return appearance_; }
  void set_appearance_listener(std::function<void()> listener) override { appearance_listener_ = std::move(listener); }
  void set_widget_colors(const WidgetColors& colors) override { widget_colors_ = colors; }
  void set_foreign_owner(std::optional<ForeignWindow> owner) override { foreign_owner_ = std::move(owner); }
  const std::optional<ForeignWindow>& foreign_owner() const noexcept { return foreign_owner_; }

 private:
  std::optional<ForeignWindow> foreign_owner_;
  friend class HeadlessWindow;
  HeadlessBackend();
  void post_frame(std::function<void()> callback) { frames_.push_back(std::move(callback)); }

  struct TimerEntry {
    int interval = 0;
    double due = 0;
    std::shared_ptr<std::function<void()>> callback;
  };

  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<std::size_t> wakes_;
  double now_ = 0;
  TimerId next_timer_ = 1;
  std::map<TimerId, TimerEntry> timers_;
  std::vector<std::function<void()>> frames_;
  std::deque<DialogResult> answers_;
  std::deque<int> menu_choices_;
  std::vector<ShownMessage> messages_;
  std::vector<std::function<void(DialogResult)>> message_callbacks_;
  std::vector<ShownMenu> menus_;
  std::vector<std::function<void(int)>> menu_callbacks_;
  std::vector<AboutInfo> about_;
  std::deque<std::optional<std::string>> save_choices_;
  std::vector<ShownSaveDialog> save_dialogs_;
  std::vector<std::function<void(std::optional<std::string>)>> save_callbacks_;
  std::deque<std::vector<std::string>> open_choices_;
  std::vector<ShownOpenDialog> open_dialogs_;
  std::deque<std::optional<PrintChoice>> print_choices_;
  std::vector<ShownPrintDialog> print_dialogs_;
  std::vector<PrintedJob> printed_;
  std::vector<int> open_jobs_;
  std::string printer_error_;
  int next_job_ = 1;
  int bells_ = 0;
  std::optional<std::string> clipboard_;
  SystemAppearance appearance_;
  std::function<void()> appearance_listener_;
  WidgetColors widget_colors_;
  std::vector<HeadlessWindow*> windows_;
  bool running_ = false;
  bool caps_lock_ = false;
};

// A window that exists only in memory. Input is injected in window coordinates.
class HeadlessWindow : public Window {
 public:
  ~HeadlessWindow() override;

  void set_dpi(int dpi) { host_->set_dpi(dpi); }
  // Paints the views into an image of the client size.
  Image render();
  // The desktop's close button: asks the close handler.
  void request_close();
  void set_active(bool active);

  void mouse_move(Point point, unsigned modifiers = 0);
  void mouse_down(Point point, MouseButton button = MouseButton::Left, unsigned modifiers = 0,
                  int clicks = 1);
  void mouse_up(Point point, MouseButton button = MouseButton::Left, unsigned modifiers = 0);
  void click(Point point, MouseButton button = MouseButton::Left, unsigned modifiers = 0);
  void mouse_leave();
  void wheel(Point point, int delta, unsigned modifiers = 0);
  bool key(Key key, unsigned modifiers = 0, std::string text = {});
  // Types the characters one by one as key presses.
  void type(std::string_view utf8);

  // Window
  void show() override { visible_ = true; }
  void present() override;
  void hide() override { visible_ = false; }
  void close() override;
  bool is_open() const override { return open_; }
  bool is_visible() const override { return open_ && visible_; }
  bool is_active() const override { return active_; }
  void set_title(std::string_view title) override { title_ = title; }
  std::string title() const override { return title_; }
  void minimize() override { minimized_ = true; }
  void maximize() override { maximized_ = true; minimized_ = false; }
  void restore() override { maximized_ = false; minimized_ = false; }
  bool is_maximized() const override { return maximized_; }
  bool is_minimized() const override { return minimized_; }
  Size client_size() const override { return host_->size(); }
  void set_client_size(Size size) override;
  void set_min_size(Size size) override { min_size_ = size; }
  Size min_size() const noexcept { return min_size_; }
  bool move_to(Point screen) override { position_ = screen; return true; }
  Point position() const noexcept { return position_; }
  void begin_move(Point) override { ++moves_begun_; }
  void begin_resize(WindowEdge, Point) override { ++resizes_begun_; }
  int moves_begun() const noexcept { return moves_begun_; }
  int resizes_begun() const noexcept { return resizes_begun_; }
  Image capture() override { return render(); }
  // The handle this window hands out (by default an X11 one of its own).
  void export_handle(std::function<void(std::string)> done) override { done(exported_handle); }
  std::string exported_handle;
  Cursor cursor() const noexcept { return cursor_; }

 private:
  friend class HeadlessBackend;
  class Surface;
  HeadlessWindow(HeadlessBackend& backend, const WindowOptions& options);

  std::weak_ptr<HeadlessBackend> backend_;  // a window may outlive it
  std::unique_ptr<Surface> surface_;
  std::string title_;
  Size min_size_;
  Point position_;
  Cursor cursor_ = Cursor::Default;
  bool open_ = true;
  bool visible_ = false;
  bool active_ = false;
  bool maximized_ = false;
  bool minimized_ = false;
  int moves_begun_ = 0;
  int resizes_begun_ = 0;
};

// A text field that keeps its text in memory and edits it as keys arrive.
class HeadlessTextField : public TextField {
 public:
  explicit HeadlessTextField(const TextFieldOptions& options);
  std::string text() const override { return text_; }
  void set_text(std::string text) override;
  void set_placeholder(std::string text) override { placeholder_ = std::move(text); }
  const std::string& placeholder() const noexcept { return placeholder_; }
  void select_all() override;
  void select_range(int start, int end) override;
  std::pair<int, int> selection() const override { return {anchor_, caret_}; }
  void set_read_only(bool read_only) override { options_.read_only = read_only; }
  bool read_only() const override { return options_.read_only; }
  void set_font(const Font& font) override { font_ = font; }
  void clear_undo() override {}
  bool password() const noexcept { return options_.password; }
  void set_revealed(bool revealed) override { revealed_ = revealed; }
  bool revealed() const noexcept { return revealed_; }
  bool native_key(const KeyEvent& event) override;
  void paint(Canvas& canvas) override;

 private:
  void replace_selection(std::string_view utf8);
  int length() const;

  TextFieldOptions options_;
  bool revealed_ = false;
  std::string text_;
  std::string placeholder_;
  Font font_;
  int anchor_ = 0;  // selection in characters
  int caret_ = 0;
};

class HeadlessTextView : public TextView {
 public:
  HeadlessTextView();
  void set_font(const Font& font) override { font_ = font; }
  void select_all() override { all_selected_ = true; }
  bool all_selected() const noexcept { return all_selected_; }
  void paint(Canvas& canvas) override;

 private:
  Font font_;
  bool all_selected_ = false;
};

}  // namespace tc::ui
