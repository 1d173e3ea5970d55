/*
 * Implements the UI backend in memory, so that windows, dialogs, menus, timers and printing work
 * without a desktop. Each request is recorded in a list, answered from a queue of scripted replies
 * or by a later call, and its callback is posted to the dispatcher, so it runs only when the queue
 * is pumped. Time moves only through advance, and frame callbacks run only in run_frames. Windows
 * belong to their creator; the backend keeps plain pointers, which a window removes when it
 * closes.
 */
#include "tc/ui/headless.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tc/ui/canvas.hpp"

namespace tc::ui {
namespace {

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. The two
// bytes of "é" count as one.
int utf8_length(std::string_view text) {
  int count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Turns a character position into a byte offset: position 2 in "aéb" is byte 3, since "é" takes
// two bytes. A position at or past the end gives the text's size.
std::size_t utf8_offset(std::string_view text, int characters) {
  std::size_t i = 0;
  for (int seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == characters) return i;
      ++seen;
    }
  }
  return text.size();
}

}  // namespace

// ---------------------------------------------------------------- backend

std::shared_ptr<HeadlessBackend> HeadlessBackend::create() {
  // Shared ownership is required: windows and their surfaces take weak references through
  // weak_from_this.
  return std::shared_ptr<HeadlessBackend>(new HeadlessBackend());
}

HeadlessBackend::HeadlessBackend() : wakes_(std::make_shared<std::size_t>(0)) {
  // Wake-ups are counted; pump runs one task per wake-up, as a main loop would.
  std::weak_ptr<std::size_t> wakes = wakes_;
  // The weak pointer lets the dispatcher outlive the counter; a post after that gets false back
  // and its task is dropped.
  dispatcher_ = std::make_shared<Dispatcher>([wakes] {
    if (auto count = wakes.lock()) {
      ++*count;
      return true;
    }
    return false;
  });
  appearance_.foreground = Color::rgb(0x000000);
}

// Runs until the queue is empty, including tasks posted by the tasks it runs, so a task that keeps
// reposting itself would keep this from returning.
int HeadlessBackend::pump() {
  int ran = 0;
  // The counter is only touched under the dispatcher's lock by posters;
  // reading it through pending() keeps this side consistent.
  while (dispatcher_->pending() > 0) {
    if (dispatcher_->run_one()) ++ran;
  }
  return ran;
}

void HeadlessBackend::run() {
  running_ = true;
  // Returns as soon as a pump finds nothing to run, rather than waiting for work. Clearing
  // running_ takes effect only after the current pump has drained the queue.
  while (running_ && pump() > 0) {
  }
  running_ = false;
}

TimerId HeadlessBackend::start_timer(int interval_ms, std::function<void()> callback) {
  const TimerId id = next_timer_++;
  // At least 1 ms, because advance moves a timer on by its interval; with 0 it would stay due and
  // the loop there would not end.
  const int interval = std::max(1, interval_ms);
  timers_[id] = TimerEntry{interval, now_ + interval, std::make_shared<std::function<void()>>(std::move(callback))};
  return id;
}

void HeadlessBackend::stop_timer(TimerId id) { timers_.erase(id); }

// Fires due timers in time order, with the clock set to each due time. From 0, advance(30) with
// intervals of 10 and 25 fires at 10, 20, 25 and 30. A negative value counts as 0.
void HeadlessBackend::advance(double ms) {
  const double end = now_ + std::max(0.0, ms);
  for (;;) {
    // The earliest timer due by the end, the oldest first among equals.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    now_ = std::max(now_, next->second.due);
    // Rescheduled from the due time, so the period does not drift, and before the callback, since
    // that may erase the entry and leave the iterator invalid.
    next->second.due += next->second.interval;
    const auto callback = next->second.callback;  // the timer may stop itself
    (*callback)();
  }
  now_ = end;
}

int HeadlessBackend::run_frames() {
  std::vector<std::function<void()>> frames;
  // Swapping first means that a frame requested by a running frame waits for the next call, so an
  // animation advances one step per call.
  frames.swap(frames_);
  for (auto& frame : frames) frame();
  return static_cast<int>(frames.size());
}

void HeadlessBackend::message_box(Window* owner, const MessageBoxSpec& spec,
                                  std::function<void(DialogResult)> done) {
  // The two lists grow together, so one index finds both the box and its callback. The callback
  // must be in place before a scripted answer is applied.
  messages_.push_back(ShownMessage{owner, spec, std::nullopt});
  message_callbacks_.push_back(std::move(done));
  if (!answers_.empty()) {
    const DialogResult result = answers_.front();
    answers_.pop_front();
    answer(messages_.size() - 1, result);
  }
}

// Each box can be answered once; a second answer or an unknown index throws.
void HeadlessBackend::answer(std::size_t index, DialogResult result) {
  if (index >= messages_.size() || messages_[index].answer) throw std::logic_error("no such open message box");
  messages_[index].answer = result;
  // Answers arrive later, from the loop, as a desktop's would.
  auto done = std::move(message_callbacks_[index]);
  if (done) dispatcher_->post([done = std::move(done), result] { done(result); });
}

void HeadlessBackend::press_enter(std::size_t index) {
  // Checked here as well because the spec is read before answer can make its own check.
  if (index >= messages_.size()) throw std::logic_error("no such open message box");
  answer(index, default_answer(messages_[index].spec));
}

void HeadlessBackend::dismiss(std::size_t index) {
  if (index >= messages_.size()) throw std::logic_error("no such open message box");
  answer(index, dismissed_answer(messages_[index].spec.buttons));
}

void HeadlessBackend::save_file_dialog(Window* owner, const SaveDialogSpec& spec,
                                       std::function<void(std::optional<std::string>)> done) {
  // Works like the message box: the dialog and its callback share an index, and a queued choice
  // answers it at once through choose_save.
  save_dialogs_.push_back(ShownSaveDialog{owner, spec, false});
  save_callbacks_.push_back(std::move(done));
  if (!save_choices_.empty()) {
    std::optional<std::string> path = std::move(save_choices_.front());
    save_choices_.pop_front();
    choose_save(save_dialogs_.size() - 1, std::move(path));
  }
}

void HeadlessBackend::choose_save(std::size_t index, std::optional<std::string> path) {
  if (index >= save_dialogs_.size() || save_dialogs_[index].answered) throw std::logic_error("no such open save dialog");
  save_dialogs_[index].answered = true;
  auto done = std::move(save_callbacks_[index]);
  if (done) dispatcher_->post([done = std::move(done), path = std::move(path)] { done(path); });
}

void HeadlessBackend::open_files_dialog(Window* owner, const OpenDialogSpec& spec,
                                        std::function<void(std::vector<std::string>)> done) {
  // Unscripted, the dialog stays open: nothing answers it.
  open_dialogs_.push_back(ShownOpenDialog{owner, spec, !open_choices_.empty()});
  if (open_choices_.empty()) return;
  std::vector<std::string> paths = std::move(open_choices_.front());
  open_choices_.pop_front();
  dispatcher_->post([done = std::move(done), paths = std::move(paths)] { done(paths); });
}

void HeadlessBackend::print_dialog(Window* owner, const PrintDialogSpec& spec,
                                   std::function<void(std::optional<PrintChoice>)> done) {
  print_dialogs_.push_back(ShownPrintDialog{owner, spec});
  if (print_choices_.empty()) return;
  std::optional<PrintChoice> choice = std::move(print_choices_.front());
  print_choices_.pop_front();
  // A choice without a file goes to the printer and gets a job number, which stays open until
  // send_to_printer or drop_print_job removes it. A choice with a file, or no choice, opens no
  // job.
  if (choice && choice->file.empty()) {
    choice->job = next_job_++;
    open_jobs_.push_back(choice->job);
  }
  dispatcher_->post([done = std::move(done), choice = std::move(choice)] { done(choice); });
}

void HeadlessBackend::send_to_printer(int job, int fd, std::function<void(std::string)> done) {
  const auto open = std::find(open_jobs_.begin(), open_jobs_.end(), job);
  if (open == open_jobs_.end()) throw std::logic_error("no such print job");
  // Removed before reading, so a job can be sent only once.
  open_jobs_.erase(open);
  std::string bytes;
  char block[4096];
  // pread takes its position from the bytes gathered so far, so reading starts at the beginning of
  // the file and leaves the descriptor's own offset alone. A read error ends the loop just as the
  // end of the file does.
  for (ssize_t got; (got = ::pread(fd, block, sizeof block, static_cast<off_t>(bytes.size()))) > 0;)
    bytes.append(block, static_cast<std::size_t>(got));
  printed_.push_back(PrintedJob{job, std::move(bytes)});
  dispatcher_->post([done = std::move(done), error = printer_error_] { done(error); });
}

void HeadlessBackend::drop_print_job(int job) {
  // A number that is not open is ignored, unlike in send_to_printer.
  open_jobs_.erase(std::remove(open_jobs_.begin(), open_jobs_.end(), job), open_jobs_.end());
}

void HeadlessBackend::about_box(Window*, const AboutInfo& info) { about_.push_back(info); }

void HeadlessBackend::popup_menu(Window&, const Rect& anchor, std::vector<MenuItem> items,
                                 std::function<void(int)> chosen) {
  menus_.push_back(ShownMenu{anchor, std::move(items), std::nullopt});
  menu_callbacks_.push_back(std::move(chosen));
  if (!menu_choices_.empty()) {
    const int id = menu_choices_.front();
    menu_choices_.pop_front();
    choose(menus_.size() - 1, id);
  }
}

// Records the choice and posts the callback. An id that matches no enabled item becomes 0, and the
// callback still runs with that 0.
void HeadlessBackend::choose(std::size_t index, int id) {
  if (index >= menus_.size() || menus_[index].chosen) throw std::logic_error("no such open menu");
  // Like a real menu, a disabled item or a separator cannot be chosen.
  const auto& items = menus_[index].items;
  const bool valid = std::any_of(items.begin(), items.end(), [&](const MenuItem& item) {
    return item.id == id && item.enabled && !item.separator;
  });
  if (!valid) id = 0;
  menus_[index].chosen = id;
  auto chosen = std::move(menu_callbacks_[index]);
  if (chosen) dispatcher_->post([chosen = std::move(chosen), id] { chosen(id); });
}

void HeadlessBackend::read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  // The text is copied now, so a clipboard change before the task runs does not affect this read.
  dispatcher_->post([done = std::move(done), text = clipboard_] { done(text); });
}

void HeadlessBackend::set_appearance(const SystemAppearance& appearance) {
  appearance_ = appearance;
  // Called directly, not posted, and after the new values are stored so that the listener can read
  // them.
  if (appearance_listener_) appearance_listener_();
}

// Returns a copy, so a caller can close windows while looping over it.
std::vector<HeadlessWindow*> HeadlessBackend::windows() const { return windows_; }

std::unique_ptr<Window> HeadlessBackend::create_window(const WindowOptions& options) {
  auto window = std::unique_ptr<HeadlessWindow>(new HeadlessWindow(*this, options));
  // Only a plain pointer is kept; HeadlessWindow::close takes it out again.
  windows_.push_back(window.get());
  return window;
}

std::unique_ptr<TextField> HeadlessBackend::create_text_field(const TextFieldOptions& options) {
  return std::make_unique<HeadlessTextField>(options);
}

std::unique_ptr<TextView> HeadlessBackend::create_text_view() { return std::make_unique<HeadlessTextView>(); }

// ---------------------------------------------------------------- window

class HeadlessWindow::Surface : public HostSurface {
 public:
  Surface(HeadlessWindow& window, HeadlessBackend& backend) : window_(window), backend_(backend.weak_from_this()) {}
  // Damage gathers into one bounding rectangle until render clears it.
  void invalidate(const Rect& rect) override { dirty = dirty.unite(rect); }
  void set_cursor(Cursor cursor) override { window_.cursor_ = cursor; }
  // Text controls here paint themselves on the canvas, so there is no platform control to focus,
  // add or move.
  void focus_native(NativeView&) override {}
  void focus_views() override {}
  void native_added(NativeView&) override {}
  void native_removed(NativeView&) override {}
  void native_layout_changed() override {}
  void request_frame(std::function<void()> callback) override {
    // Once the backend is gone the request is dropped and the callback does not run.
    if (auto backend = backend_.lock()) backend->post_frame(std::move(callback));
  }

  Rect dirty;

 private:
  HeadlessWindow& window_;
  std::weak_ptr<HeadlessBackend> backend_;
};

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, const WindowOptions& options)
    : backend_(backend.weak_from_this()), surface_(std::make_unique<Surface>(*this, backend)), title_(options.title),
      min_size_(options.min_size) {
  // The host keeps a plain pointer to the surface, so the surface has to be created first and
  // outlive it.
  set_host(std::make_unique<ViewHost>(surface_.get()));
  host_->resize(options.size);
  static std::uint32_t next_id = 0x400000;
  // The counter is shared by all windows in the process, so handles stay distinct across backends.
  // The first is "x11:4194305", a form that parse_foreign_window accepts.
  exported_handle = "x11:" + std::to_string(++next_id);
}

// Closing comes first, while the host still exists for destroying to use. The host is then
// released by hand while the surface it points to is still alive.
HeadlessWindow::~HeadlessWindow() {
  close();
  host_.reset();
}

void HeadlessWindow::close() {
  // Makes a second close harmless, as happens when the destructor follows an explicit close.
  if (!open_) return;
  destroying();
  open_ = false;
  visible_ = false;
  active_ = false;
  if (auto backend = backend_.lock()) std::erase(backend->windows_, this);
}

void HeadlessWindow::present() {
  visible_ = true;
  minimized_ = false;
  set_active(true);
}

void HeadlessWindow::set_active(bool active) {
  // Only a real change on an open window is reported.
  if (!open_ || active == active_) return;
  active_ = active;
  activation_changed(active);
}

void HeadlessWindow::request_close() {
  // close_requested can refuse; calling close directly does not ask.
  if (open_ && close_requested()) close();
}

// Raises each side to the minimum separately: 250 x 400 with a minimum of 300 x 200 becomes 300 x
// 400. If the size then matches the current one, resized is not called.
void HeadlessWindow::set_client_size(Size size) {
  size.width = std::max(size.width, min_size_.width);
  size.height = std::max(size.height, min_size_.height);
  if (size == host_->size()) return;
  host_->resize(size);
  resized(size);
}

Image HeadlessWindow::render() {
  const Size size = host_->size();
  ImageCanvas target(size.width, size.height);
  host_->paint(target.canvas(), {0, 0, size.width, size.height});
  // Cleared after painting, so damage reported during the paint is discarded too.
  surface_->dirty = {};
  return target.image();
}

void HeadlessWindow::mouse_move(Point point, unsigned modifiers) {
  MouseEvent e;
  e.kind = MouseEvent::Kind::Move;
  e.position = point;
  e.modifiers = modifiers;
  host_->dispatch_mouse(e);
}

void HeadlessWindow::mouse_down(Point point, MouseButton button, unsigned modifiers, int clicks) {
  // A real pointer arrives before it presses, so a move to the same point is sent first.
  mouse_move(point, modifiers);
  MouseEvent e;
  e.kind = MouseEvent::Kind::Down;
  e.position = point;
  e.button = button;
  e.modifiers = modifiers;
  e.clicks = clicks;
  host_->dispatch_mouse(e);
}

void HeadlessWindow::mouse_up(Point point, MouseButton button, unsigned modifiers) {
  MouseEvent e;
  e.kind = MouseEvent::Kind::Up;
  e.position = point;
  e.button = button;
  e.modifiers = modifiers;
  host_->dispatch_mouse(e);
}

void HeadlessWindow::click(Point point, MouseButton button, unsigned modifiers) {
  mouse_down(point, button, modifiers);
  mouse_up(point, button, modifiers);
}

void HeadlessWindow::mouse_leave() {
  MouseEvent e;
  e.kind = MouseEvent::Kind::Leave;
  host_->dispatch_mouse(e);
}

void HeadlessWindow::wheel(Point point, int delta, unsigned modifiers) {
  MouseEvent e;
  e.kind = MouseEvent::Kind::Wheel;
  e.position = point;
  e.wheel_delta = delta;
  e.modifiers = modifiers;
  host_->dispatch_mouse(e);
}

bool HeadlessWindow::key(Key key, unsigned modifiers, std::string text) {
  KeyEvent e;
  e.key = key;
  e.modifiers = modifiers;
  e.text = std::move(text);
  return host_->dispatch_key(e);
}

// Sends one key call per UTF-8 character. "Aé1" becomes the A key with shift, Key::Other carrying
// both bytes of "é", and the digit key for 1.
void HeadlessWindow::type(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t next = i + 1;
    while (next < utf8.size() && (static_cast<unsigned char>(utf8[next]) & 0xC0) == 0x80) ++next;
    const std::string character(utf8.substr(i, next - i));
    Key k = Key::Other;
    // A character of several bytes yields '\0', which matches none of the ranges below and so
    // stays Key::Other.
    const char c = character.size() == 1 ? character[0] : '\0';
    if (c >= 'a' && c <= 'z') k = letter_key(c - 'a');
    else if (c >= 'A' && c <= 'Z') k = letter_key(c - 'A');
    else if (c >= '0' && c <= '9') k = digit_key(c - '0');
    else if (c == ' ') k = Key::Space;
    const unsigned modifiers = (c >= 'A' && c <= 'Z') ? modifier::shift : 0;
    key(k, modifiers, character);
    i = next;
  }
}

// ---------------------------------------------------------------- popup

namespace {

class HeadlessPopup : public Popup {
 public:
  HeadlessPopup() { host_ = std::make_unique<ViewHost>(); }
  // Nothing is placed on a screen: the host is resized and the popup is marked visible.
  void show(const Rect& anchor, Size size) override {
    anchor_ = anchor;
    host_->resize(size);
    visible_ = true;
  }
  void hide() override { visible_ = false; }
  bool is_visible() const override { return visible_; }

 private:
  Rect anchor_;
  bool visible_ = false;
};

}  // namespace

std::unique_ptr<Popup> HeadlessBackend::create_popup(Window&) { return std::make_unique<HeadlessPopup>(); }

// ---------------------------------------------------------------- text

HeadlessTextField::HeadlessTextField(const TextFieldOptions& options)
    : TextField(nullptr), options_(options) {
  set_cursor(Cursor::Text);
}

// Puts the caret at the end with nothing selected. Unlike replace_selection it neither applies
// max_length nor calls changed.
void HeadlessTextField::set_text(std::string text) {
  text_ = std::move(text);
  anchor_ = caret_ = length();
  invalidate();
}

int HeadlessTextField::length() const { return utf8_length(text_); }

void HeadlessTextField::select_all() {
  anchor_ = 0;
  caret_ = length();
}

// Positions count characters, not bytes, and are held within the text. A negative end means the
// end of the text: (2, -1) on five characters selects 2 to 5.
void HeadlessTextField::select_range(int start, int end) {
  const int n = length();
  anchor_ = std::clamp(start, 0, n);
  caret_ = end < 0 ? n : std::clamp(end, 0, n);
}

void HeadlessTextField::replace_selection(std::string_view utf8) {
  const int from = std::min(anchor_, caret_), to = std::max(anchor_, caret_);
  std::string inserted(utf8);
  if (options_.max_length > 0) {
    // The selected characters are about to go, so they count as free room. With a limit of 5 and 2
    // of 5 characters selected, room is 2 and "abc" is cut to "ab".
    const int room = options_.max_length - (length() - (to - from));
    if (room <= 0) inserted.clear();
    else inserted = inserted.substr(0, utf8_offset(inserted, room));
  }
  // Both offsets are found before the text changes, as replace works in bytes.
  const std::size_t a = utf8_offset(text_, from), b = utf8_offset(text_, to);
  text_.replace(a, b - a, inserted);
  anchor_ = caret_ = from + utf8_length(inserted);
  invalidate();
  changed();
}

// Returns true when the key is consumed. Select-all and copy are handled before the read-only
// check, so they are consumed in read-only fields as well; copy leaves the clipboard as it is.
bool HeadlessTextField::native_key(const KeyEvent& event) {
  const bool control = (event.modifiers & modifier::control) != 0;
  if (control && event.key == Key::A) {
    select_all();
    return true;
  }
  if (control && event.key == Key::C) return true;
  // Consumes named keys and typed text without acting on them.
  if (options_.read_only) return event.key != Key::Other || !event.text.empty();
  const int from = std::min(anchor_, caret_), to = std::max(anchor_, caret_);
  switch (event.key) {
    case Key::Backspace:
      // With nothing selected, the character before the caret becomes the selection and is then
      // removed. At the start of the text both ends stay equal, so changed is not called.
      if (from == to && from > 0) anchor_ = from - 1;
      if (anchor_ != caret_) replace_selection("");
      return true;
    case Key::Delete:
      if (from == to && to < length()) caret_ = to + 1;
      if (anchor_ != caret_) replace_selection("");
      return true;
    case Key::Left:
      // With a selection, the caret goes to its left edge instead of moving one character. Shift
      // is not looked at, so arrows do not extend a selection.
      anchor_ = caret_ = from == to ? std::max(0, from - 1) : from;
      return true;
    case Key::Right:
      anchor_ = caret_ = from == to ? std::min(length(), to + 1) : to;
      return true;
    case Key::Home:
      anchor_ = caret_ = 0;
      return true;
    case Key::End:
      anchor_ = caret_ = length();
      return true;
    default:
      break;
  }
  // Control characters such as tab and return are left to the caller. The unsigned cast lets the
  // first byte of a multi-byte character, 0x80 or above, pass the test.
  if (!control && !event.text.empty() && static_cast<unsigned char>(event.text[0]) >= 0x20) {
    replace_selection(event.text);
    return true;
  }
  return false;
}

void HeadlessTextField::paint(Canvas& canvas) {
  const bool empty = text_.empty();
  // One asterisk per character, not per byte. An empty field shows the placeholder unmasked, in
  // grey.
  std::string shown = options_.password && !revealed_ ? std::string(static_cast<std::size_t>(length()), '*') : text_;
  canvas.draw_text(empty ? placeholder_ : shown, local_bounds(), font_,
                   empty ? Color::rgb(0x808080) : Color::rgb(0x000000), text::single_line | text::vcenter);
}

HeadlessTextView::HeadlessTextView() : TextView(nullptr) { set_focusable(true); }

void HeadlessTextView::paint(Canvas& canvas) {
  canvas.draw_text(text(), local_bounds(), font_, Color::rgb(0x000000), text::word_break);
}

std::vector<Window*> HeadlessBackend::open_windows() const { return {windows_.begin(), windows_.end()}; }

}  // namespace tc::ui
