/*
 * Plays a web engine in memory: no page is fetched or drawn, and a test takes the engine's part by
 * calling methods of the view, which raise the layer's events. A full load runs through policy
 * question, start, response, commit, completion and drawing, tied together by the identifier and
 * status kept in the view. Scripts, print jobs and match counts wait until the test supplies their
 * answer. Views keep their environment alive, while the environment lists its live views by plain
 * pointer, so each view enters and removes itself.
 */
#include "tc/web/fake.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tc::web {

// --- Environment and engine ----------------------------------------------------

FakeEnvironment::FakeEnvironment(EnvironmentOptions options) : options_(std::move(options)) {}

// self_ must have been set by FakeEngine::create_environment; without it the view would get a null
// environment, which its constructor dereferences.
std::unique_ptr<WebView> FakeEnvironment::create_view() {
  return std::make_unique<FakeWebView>(self_.lock(), std::vector<std::string>{});
}

// A prepared failure_ is thrown once: the exchange empties it, so the next call goes on normally.
std::shared_ptr<Environment> FakeEngine::create_environment(const EnvironmentOptions& options) {
  if (!failure_.empty()) throw std::runtime_error(std::exchange(failure_, {}));
  // Called for its exception alone, and before the folder is made, so that a port such as 0 leaves
  // nothing on disk.
  proxy_address(options.proxy_port);  // the same refusal as the real engine
  std::error_code error;
  // A folder that exists already is no error here, so a profile can be opened again.
  std::filesystem::create_directories(options.profile_folder, error);
  if (error) throw std::runtime_error("Could not create the profile folder: " + error.message() + ".");
  auto environment = std::make_shared<FakeEnvironment>(options);
  // Set after make_shared, since no shared pointer to the object exists while its constructor
  // runs.
  environment->self_ = environment;
  environments_.push_back(environment);
  return environment;
}

// --- Requests ------------------------------------------------------------------

FakeScriptDialog::FakeScriptDialog(DialogKind kind, std::string message, std::string default_text, std::string uri)
    : kind_(kind), message_(std::move(message)), default_text_(std::move(default_text)), uri_(std::move(uri)) {}

// The first answer holds: accepting after dismiss() changes nothing. The text is kept for a prompt
// and dropped for the other kinds.
void FakeScriptDialog::accept(const std::string& text) {
  if (answered_) return;
  answered_ = true;
  accepted_ = true;
  if (kind_ == DialogKind::Prompt) text_ = text;
}

// Needs no guard: after accept() the flag is set already, and accepted_ and the text stay as they
// were.
void FakeScriptDialog::dismiss() { answered_ = true; }

void FakePermissionRequest::allow() {
  if (answered_) return;
  answered_ = true;
  allowed_ = true;
}

void FakePermissionRequest::deny() { answered_ = true; }

// As with the dialog, a choice made after cancel() or after an earlier choice is ignored, so
// selected_ keeps the first one.
void FakeFileChooser::select(const std::vector<std::filesystem::path>& paths) {
  if (answered_) return;
  answered_ = true;
  selected_ = paths;
}

void FakeFileChooser::cancel() { answered_ = true; }

void FakeDownload::cancel() {
  if (ended_) return;
  // Set before fail(), which hands this flag to on_failed; the other way round the handler would
  // hear of an ordinary failure.
  cancelled_ = true;
  fail("Download cancelled.");
}

// Plays the arrival of the response. The handler may set the destination at once or later, as long
// as that happens before finish().
void FakeDownload::respond(const std::string& suggested_name) {
  if (ended_) return;
  if (!events_.on_destination) {
    cancel();
    return;
  }
  events_.on_destination(suggested_name);
}

void FakeDownload::progress(std::uint64_t received, std::uint64_t expected) {
  if (!ended_ && events_.on_progress) events_.on_progress(received, expected);
}

void FakeDownload::finish() {
  if (ended_) return;
  // Thrown before ended_ is set, so the download is still open and can be finished once it has a
  // destination.
  if (destination_.empty()) throw std::logic_error("The fake download has no destination.");
  // Marked as ended before the handler runs, so a cancel() or fail() from inside it does nothing
  // and one outcome is reported.
  ended_ = true;
  if (events_.on_finished) events_.on_finished(destination_);
}

void FakeDownload::fail(const std::string& message) {
  if (ended_) return;
  ended_ = true;
  if (events_.on_failed) events_.on_failed(message, cancelled_);
}

// --- View ----------------------------------------------------------------------

FakeWebView::FakeWebView(std::shared_ptr<FakeEnvironment> environment, std::vector<std::string> inherited)
    : scripts(std::move(inherited)), environment_(std::move(environment)) {
  // A plain pointer, valid because the destructor takes it out again.
  environment_->views_.push_back(this);
}

// FakeNewWindow::made() relies on this removal to notice a view that was destroyed during the
// callback.
FakeWebView::~FakeWebView() {
  auto& views = environment_->views_;
  views.erase(std::remove(views.begin(), views.end(), this), views.end());
}

Decision FakeWebView::ask_navigation(const NavigationAction& action) {
  return events_.on_navigation_policy ? events_.on_navigation_policy(action) : Decision::Allow;
}

std::uint64_t FakeWebView::begin_navigation(const std::string& uri) {
  // Ends a load still under way first, while current_id_ is still its own; does nothing when no
  // load is running.
  complete_navigation(LoadError::Cancelled, 0, "The navigation was replaced.");
  current_id_ = ++next_id_;
  current_status_ = 0;
  loading_ = true;
  uri_ = uri;
  if (events_.on_navigation_started) events_.on_navigation_started(NavigationStarted{current_id_, uri});
  if (events_.on_uri_changed) events_.on_uri_changed(uri);
  return current_id_;
}

// Keeps the status of the top document's response for complete_navigation(). Responses of frames,
// or those outside a load, still go to the policy handler but leave the status alone.
ResponseAction FakeWebView::respond(ResponseInfo info) {
  if (info.main_frame && loading_) current_status_ = info.status;
  return events_.on_response_policy ? events_.on_response_policy(info) : ResponseAction::Use;
}

// Records the request and names the new address, but starts no load: the test goes on with load()
// or answer(). A repeated address is recorded again without a second on_uri_changed.
void FakeWebView::navigate(const std::string& uri) {
  navigations.push_back(uri);
  if (uri == uri_) return;
  uri_ = uri;
  if (events_.on_uri_changed) events_.on_uri_changed(uri);
}

void FakeWebView::commit_navigation() {
  if (!loading_) return;
  // As the engine does: the new document has no title until it names one.
  if (!title_.empty()) {
    title_.clear();
    if (events_.on_title_changed) events_.on_title_changed(title_);
  }
  // Remembered for draw(), which may come after the navigation has completed.
  committed_id_ = current_id_;
  if (events_.on_navigation_committed) events_.on_navigation_committed(current_id_);
}

void FakeWebView::draw() {
  // Taking the identifier out makes a commit count as drawn once: after a commit of 3, the first
  // draw() reports 3 and the next finds 0 and stays silent.
  const std::uint64_t id = std::exchange(committed_id_, 0);
  if (id != 0 && events_.on_navigation_drawn) events_.on_navigation_drawn(id);
}

void FakeWebView::complete_navigation(LoadError error, int http_status, std::string message) {
  if (!loading_) return;
  // Cleared before the handler runs, so a navigation completes once and the handler may begin
  // another.
  loading_ = false;
  NavigationCompleted completed;
  completed.id = current_id_;
  completed.uri = uri_;
  completed.error = error;
  // The status that respond() recorded wins over the argument: after a 404 response, a completion
  // called with 0 still reports 404. The argument counts when the recorded status is 0.
  completed.http_status = current_status_ ? current_status_ : http_status;
  completed.message = std::move(message);
  if (events_.on_navigation_completed) events_.on_navigation_completed(completed);
}

void FakeWebView::stop() {
  // Counted even when nothing is loading, so a test sees every call.
  ++stops;
  complete_navigation(LoadError::Cancelled, 0, "The navigation was stopped.");
}

// Plays a whole load without asking the navigation policy. With 200 and no response handler, the
// view reports started, address, committed, completed and drawn, in that order. A 404 takes the
// same path with LoadError::None; succeeded() is false then because of its status.
ResponseAction FakeWebView::answer(const std::string& uri, int http_status, Headers headers) {
  begin_navigation(uri);
  ResponseInfo info;
  info.uri = uri;
  info.status = http_status;
  info.mime_type = "text/html";
  info.main_frame = true;
  info.headers = std::move(headers);
  const ResponseAction action = respond(info);
  if (action == ResponseAction::Download) {
    // The download is announced before the navigation ends. Nothing is committed, so the document
    // and title shown before stay.
    start_download(uri);
    complete_navigation(LoadError::Download, http_status, "Frame load interrupted by policy change");
  } else if (action == ResponseAction::Ignore) {
    complete_navigation(LoadError::Cancelled, http_status, "Frame load interrupted by policy change");
  } else {
    commit_navigation();
    complete_navigation(LoadError::None, http_status);
    draw();
  }
  return action;
}

// False means that the policy refused and no load began. True says that the load was played, even
// if its response was then ignored or became a download.
bool FakeWebView::load(const std::string& uri, int http_status) {
  NavigationAction action;
  action.uri = uri;
  if (ask_navigation(action) != Decision::Allow) return false;
  answer(uri, http_status, {});
  return true;
}

void FakeWebView::set_title(const std::string& title) {
  title_ = title;
  if (events_.on_title_changed) events_.on_title_changed(title);
}

void FakeWebView::set_history(bool back, bool forward) {
  can_back_ = back;
  can_forward_ = forward;
  if (events_.on_history_changed) events_.on_history_changed();
}

void FakeWebView::set_favicon(std::optional<Favicon> icon) {
  favicon_ = std::move(icon);
  if (events_.on_favicon_changed) events_.on_favicon_changed();
}

// Goes through the layer's shared answer_challenge(), so tests exercise its rule with this
// environment's port and credentials.
std::optional<ProxyCredentials> FakeWebView::challenge(const AuthChallenge& challenge) {
  return answer_challenge(challenge, environment_->proxy_port(), environment_->options().credentials);
}

// The handler may keep the dialog and answer later; the returned pointer shares the same object,
// so the test can see the answer.
std::shared_ptr<FakeScriptDialog> FakeWebView::open_dialog(DialogKind kind, const std::string& message,
                                                           const std::string& default_text) {
  auto dialog = std::make_shared<FakeScriptDialog>(kind, message, default_text, uri_);
  if (events_.on_script_dialog)
    events_.on_script_dialog(dialog);
  else
    dialog->dismiss();
  return dialog;
}

std::shared_ptr<FakePermissionRequest> FakeWebView::request_permission(PermissionKind kind) {
  auto request = std::make_shared<FakePermissionRequest>(kind, uri_);
  if (events_.on_permission)
    events_.on_permission(request);
  else
    request->deny();
  return request;
}

namespace {

// Lives on the stack of request_new_window(), so a handler must not keep a reference to it after
// returning.
class FakeNewWindow final : public NewWindowRequest {
 public:
  FakeNewWindow(std::shared_ptr<FakeEnvironment> environment, std::vector<std::string> scripts, std::string uri,
                bool gesture)
      : environment_(std::move(environment)), scripts_(std::move(scripts)), uri_(std::move(uri)), gesture_(gesture) {}
  const std::string& uri() const override { return uri_; }
  bool user_gesture() const override { return gesture_; }
  std::unique_ptr<WebView> create_view() override {
    if (created_) throw std::logic_error("The new window's view was made already.");
    created_ = true;
    auto view = std::make_unique<FakeWebView>(environment_, scripts_);
    made_ = view.get();
    return view;
  }
  FakeWebView* made() const {
    // made_ is compared with the live views before use, so a view destroyed during the callback
    // gives null instead of a dangling pointer.
    const auto views = environment_->views();
    return std::find(views.begin(), views.end(), made_) != views.end() ? made_ : nullptr;
  }

 private:
  std::shared_ptr<FakeEnvironment> environment_;
  std::vector<std::string> scripts_;
  std::string uri_;
  bool gesture_;
  bool created_ = false;
  FakeWebView* made_ = nullptr;
};

}  // namespace

// The new view starts with a copy of the opener's scripts. The handler owns the view; the pointer
// returned here is borrowed, and null means refused.
FakeWebView* FakeWebView::request_new_window(const std::string& uri, bool user_gesture) {
  if (!events_.on_new_window) return nullptr;
  FakeNewWindow request(environment_, scripts, uri, user_gesture);
  events_.on_new_window(request);
  FakeWebView* view = request.made();
  // Set directly, so the new view raises no on_uri_changed for its first address.
  if (view) view->uri_ = uri;
  return view;
}

void FakeWebView::ready_to_show() {
  if (events_.on_ready_to_show) events_.on_ready_to_show();
}

void FakeWebView::request_close() {
  if (events_.on_close_requested) events_.on_close_requested();
}

void FakeWebView::fail_process(ProcessFailure failure) {
  // A load under way is completed first, so its identifier is closed before the handler learns of
  // the failure.
  complete_navigation(LoadError::Other, 0, "The web process stopped.");
  if (events_.on_process_failed) events_.on_process_failed(failure);
}

// For downloads that a page starts: without a handler nobody would take this one, so it is
// cancelled at once.
std::shared_ptr<FakeDownload> FakeWebView::start_download(const std::string& uri) {
  auto item = std::make_shared<FakeDownload>(uri);
  downloads.push_back(item);
  if (events_.on_download_started)
    events_.on_download_started(item);
  else
    item->cancel();
  return item;
}

void FakeWebView::answer_script(const ScriptResult& result) {
  if (pending_scripts.empty()) throw std::logic_error("No script is waiting.");
  PendingScript pending = std::move(pending_scripts.front());
  // Removed before done runs, so that the callback may queue another script or answer the next.
  // Answers go to the oldest first, whether it came from evaluate() or call_async_function().
  pending_scripts.pop_front();
  if (pending.done) pending.done(result);
}

void FakeWebView::answer_print(const std::string& error) {
  if (pending_prints.empty()) throw std::logic_error("No print job is waiting.");
  PendingPrint pending = std::move(pending_prints.front());
  pending_prints.pop_front();
  if (pending.done) pending.done(error);
}

void FakeWebView::report_matches(std::size_t matches) {
  if (counted_) counted_(matches);
}

// Replaces the callback of an earlier search, so a later report_matches() reaches the newest one.
void FakeWebView::find(const std::string& text, const FindOptions& options, std::function<void(std::size_t)> counted) {
  find_text = text;
  find_options = options;
  finding = true;
  find_steps = 0;
  counted_ = std::move(counted);
}

void FakeWebView::end_find() {
  finding = false;
  // Drops the callback, so a count reported after the search ended goes nowhere.
  counted_ = nullptr;
}

void FakeWebView::print_to_file(const std::filesystem::path& file, const std::string& settings,
                                const std::string& format, std::function<void(const std::string&)> done) {
  // Writes no file; done waits until answer_print() is called.
  pending_prints.push_back(PendingPrint{file, settings, format, std::move(done)});
}

std::shared_ptr<FakeFileChooser> FakeWebView::choose_files(bool multiple, bool folder,
                                                           std::vector<std::string> mime_types) {
  auto request = std::make_shared<FakeFileChooser>(uri_, multiple, folder, std::move(mime_types));
  if (events_.on_file_chooser) events_.on_file_chooser(request);
  else request->cancel();
  return request;
}

void FakeWebView::notify(const std::string& title, const std::string& body) {
  if (events_.on_notification) events_.on_notification(WebNotification{title, body, uri_});
}

void FakeWebView::drop_files() {
  if (events_.on_file_drop_refused) events_.on_file_drop_refused();
}

void FakeWebView::ask_for_devices(PermissionKind kind) {
  if (events_.on_devices_asked) events_.on_devices_asked(kind);
}

void FakeWebView::evaluate(const std::string& script, std::function<void(const ScriptResult&)> done) {
  pending_scripts.push_back(PendingScript{script, {}, false, std::move(done)});
}

void FakeWebView::call_async_function(const std::string& body,
                                      const std::vector<std::pair<std::string, std::string>>& arguments,
                                      std::function<void(const ScriptResult&)> done) {
  // The flag true marks the body of an async function; evaluate() queues its scripts with false
  // and no arguments.
  pending_scripts.push_back(PendingScript{body, arguments, true, std::move(done)});
}

// Returns the stored icon unchanged when there is none, when no size is asked for, or when it fits
// already. Otherwise bgra must hold width x height x 4 bytes; an icon that is not square is
// stretched.
std::optional<Favicon> FakeWebView::favicon(int size) const {
  if (!favicon_ || size <= 0 || (favicon_->width == size && favicon_->height == size)) return favicon_;
  // Nearest-neighbour scaling is enough for a fake.
  Favicon scaled;
  scaled.width = size;
  scaled.height = size;
  scaled.bgra.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // From 32 x 32 to 16, the target pixel (5, 1) reads the source pixel (10, 2). Rounding down
      // keeps the source inside the icon.
      const int sx = x * favicon_->width / size, sy = y * favicon_->height / size;
      // Byte offsets, four bytes to a pixel: in that example from is (2 x 32 + 10) x 4 = 296 and
      // to is (1 x 16 + 5) x 4 = 84.
      const auto from = (static_cast<std::size_t>(sy) * static_cast<std::size_t>(favicon_->width) + static_cast<std::size_t>(sx)) * 4;
      const auto to = (static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)) * 4;
      std::copy_n(favicon_->bgra.begin() + static_cast<std::ptrdiff_t>(from), 4, scaled.bgra.begin() + static_cast<std::ptrdiff_t>(to));
    }
  return scaled;
}

// The caller gets the download as the result, so on_download_started is not raised and a missing
// handler does not cancel it.
std::shared_ptr<Download> FakeWebView::download(const std::string& uri) {
  auto item = std::make_shared<FakeDownload>(uri);
  downloads.push_back(item);
  return item;
}

}  // namespace tc::web
