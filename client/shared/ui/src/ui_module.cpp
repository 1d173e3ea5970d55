// Start-up, shutdown, the UI dispatcher, the error box and window texts.
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tc/text.hpp"
#include "tc/ui.hpp"
#include "ui_internal.hpp"

namespace tc {
namespace {

constexpr char identity_failed[] = "Could not set the Tovel Cove taskbar identity.";
constexpr char dispatcher_failed[] = "Could not create the UI dispatcher.";

// Guards the backend and dispatcher references; never held while a task runs.
std::mutex module_mutex;
// Both are set by initialize_ui() and cleared by shutdown_ui(); null means that the interface is
// not running.
std::shared_ptr<ui::Backend> running_backend;
std::shared_ptr<ui::Dispatcher> running_dispatcher;

// Returns a shared reference, so the backend outlives the caller's use of it even if shutdown_ui()
// runs meanwhile.
std::shared_ptr<ui::Backend> current_backend() {
  std::lock_guard lock(module_mutex);
  return running_backend;
}

// Receives exceptions from dispatcher tasks. If the box cannot be shown, for instance because the
// message is not valid UTF-8 and show_error() throws, the text goes to stderr.
void report_task_failure(const std::exception& failure) {
  try {
    show_error(nullptr, failure.what());
  } catch (const std::exception&) {
    std::fprintf(stderr, "Tovel Cove: %s\n", failure.what());
  }
}

void check_utf8(const std::string& text) {
  if (!is_valid_utf8(text)) throw std::runtime_error("Invalid UTF-8 text.");
}

std::string checked_unicode(std::string text) {
  if (!is_valid_utf8(text)) throw std::runtime_error("Invalid Unicode text.");
  return text;
}

}  // namespace

// Ends any earlier run before creating the new backend, and turns a start-up error into one of the
// two fixed messages.
void initialize_ui() {
  shutdown_ui();
  std::shared_ptr<ui::Backend> backend;
  try {
    backend = detail::create_default_backend(application_id);
  } catch (const ui::StartupError& e) {
    throw std::runtime_error(e.step() == ui::StartupError::Step::Identity ? identity_failed : dispatcher_failed);
  }
  if (!backend) throw std::runtime_error(dispatcher_failed);
  initialize_ui(std::move(backend));
}

void initialize_ui(std::shared_ptr<ui::Backend> backend) {
  shutdown_ui();
  if (!backend) throw std::runtime_error(dispatcher_failed);
  std::shared_ptr<ui::Dispatcher> dispatcher = backend->dispatcher();
  // Checked before anything is published, so a failure here leaves the module shut down.
  if (!dispatcher || dispatcher->closed()) throw std::runtime_error(dispatcher_failed);
  {
    std::lock_guard lock(module_mutex);
    running_backend = backend;
  }
  detail::load_theme(*backend);
  dispatcher->set_error_handler(report_task_failure);
  {
    std::lock_guard lock(module_mutex);
    // Published only once the palette is loaded and the error handler is set. Until then
    // post_to_ui() drops its tasks, so none of them paints with an empty palette.
    running_dispatcher = dispatcher;
  }
  // The desktop's notification becomes one task, like any other hand-off.
  backend->set_appearance_listener([] { post_to_ui(detail::theme_changed); });
}

// Harmless to call twice or before any start: the references are then null and both steps are
// skipped.
void shutdown_ui() {
  std::shared_ptr<ui::Backend> backend;
  std::shared_ptr<ui::Dispatcher> dispatcher;
  {
    std::lock_guard lock(module_mutex);
    // Moved into locals so that closing and releasing happen after the lock is gone. A destroyed
    // task's captures could call back into this module and would block on the mutex.
    backend = std::move(running_backend);
    dispatcher = std::move(running_dispatcher);
    running_backend.reset();
    running_dispatcher.reset();
  }
  // Detached first, so that a change of the desktop's look no longer posts a task.
  if (backend) backend->set_appearance_listener({});
  // Queued tasks are destroyed unrun, outside the module's lock.
  if (dispatcher) dispatcher->close();
}

// Hands out a plain reference that does not keep the backend alive, so callers must not hold it
// past shutdown_ui().
ui::Backend& ui_backend() {
  std::lock_guard lock(module_mutex);
  if (!running_backend) throw std::logic_error("The user interface is not running.");
  return *running_backend;
}

void run_ui_loop() {
  if (auto backend = current_backend()) backend->run();
}

void quit_ui_loop() {
  if (auto backend = current_backend()) backend->quit();
}

// Posts outside the lock, on a shared copy of the dispatcher. The password prompt uses it to close
// its window after the current callback has returned.
void post_to_ui(std::function<void()> task) {
  std::shared_ptr<ui::Dispatcher> dispatcher;
  {
    std::lock_guard lock(module_mutex);
    dispatcher = running_dispatcher;
  }
  if (dispatcher) {
    dispatcher->post(std::move(task));
    return;
  }
  task = nullptr;  // dropped: its captures go now
}

// Invalid UTF-8 throws even when no backend runs; valid text then goes to stderr instead of a box.
void show_error(ui::Window* owner, const std::string& message) {
  check_utf8(message);
  auto backend = current_backend();
  if (!backend) {
    std::fprintf(stderr, "%s: %s\n", error_box_caption, message.c_str());
    return;
  }
  ui::MessageBoxSpec spec;
  spec.title = error_box_caption;
  spec.text = message;
  spec.icon = ui::MessageIcon::Error;
  spec.buttons = ui::MessageButtons::Ok;
  backend->message_box(owner, spec, {});
}

// Runs the UI loop itself until the box is answered, so it suits moments when no loop is running.
// Without a backend it returns at once, and standard exceptions are swallowed.
void show_error_and_wait(const std::string& message, const std::string& title) {
  auto backend = current_backend();
  if (!backend) return;
  try {
    ui::MessageBoxSpec spec;
    spec.title = title;
    spec.text = message;
    spec.icon = ui::MessageIcon::Error;
    // Whatever the answer, it ends the loop started on the next line.
    backend->message_box(nullptr, spec, [](ui::DialogResult) { quit_ui_loop(); });
    backend->run();
  } catch (const std::exception&) {
  }
}

std::string window_text(const ui::Window& window) { return checked_unicode(window.title()); }
std::string window_text(const ui::View& view) { return checked_unicode(view.text()); }

void set_window_text(ui::Window& window, const std::string& text) {
  check_utf8(text);
  window.set_title(text);
}

void set_window_text(ui::View& view, const std::string& text) {
  check_utf8(text);
  view.set_text(text);
}

void copy_to_clipboard(ui::Window*, const std::string& text) {
  check_utf8(text);
  auto backend = current_backend();
  if (!backend) throw std::runtime_error("Could not copy to the clipboard.");
  backend->set_clipboard_text(text);
}

// Reports invalid text by returning false, unlike set_window_text(), which throws; the view's
// tooltip is then left as it was.
bool add_tooltip(ui::View& tool, const std::string& text) {
  if (!is_valid_utf8(text)) return false;
  tool.set_tooltip(text);
  return true;
}

namespace detail {
std::shared_ptr<ui::Backend> running() { return current_backend(); }
}  // namespace detail

}  // namespace tc
