// The web view layer: one web environment per server session, whose every
// request goes through the session's HTTP proxy on 127.0.0.1, and the web
// views of that session's pages. Toolkit neutral; the WebKitGTK engine
// (tc/web/webkit.hpp) and the fake engine for headless tests (tc/web/fake.hpp)
// implement it.
//
// Everything here is used on the UI thread, and every callback runs there.
// Callbacks run after the layer has updated its own state, so a callback may
// call back into the view; a view must not be destroyed inside its own
// callback (post the destruction to the UI thread instead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tc/secret.hpp"
#include "tc/ui/view.hpp"

namespace tc::web {

class WebView;
class WebViewHost;

// --- The session proxy -----------------------------------------------------

// The Basic credentials of a session proxy and the realm its challenge names.
struct ProxyCredentials {
  SecretString user;
  SecretString password;
  std::string realm;
};

// Asked on every challenge; nothing while the session has no credentials
// (then the challenge is refused).
using CredentialsProvider = std::function<std::optional<ProxyCredentials>()>;

// "http://127.0.0.1:" and the port; throws "Invalid proxy port." outside 1 to 65535.
std::string proxy_address(int port);

// The realm of a whole Basic challenge value, `Basic realm="..."` (the scheme
// in any case). Throws "Invalid proxy challenge." for anything else.
std::string realm_of_challenge(std::string_view challenge);

enum class AuthScheme { Basic, Other };

// An authentication challenge as the engine raises it.
struct AuthChallenge {
  bool for_proxy = false;
  std::string host;
  int port = 0;
  AuthScheme scheme = AuthScheme::Other;
  std::string realm;
  bool retry = false;  // the credentials given before were refused
};

// The layer's answer to a challenge: the session's credentials when it is
// the session proxy's own first Basic challenge (host 127.0.0.1, the port,
// the expected realm), nothing (refuse) for a retry and any other challenge.
std::optional<ProxyCredentials> answer_challenge(const AuthChallenge& challenge, int proxy_port,
                                                 const CredentialsProvider& credentials);

// --- Environment -------------------------------------------------------------

struct EnvironmentOptions {
  // The session's profile folder: cookies, storage, caches and favicons.
  // Created with its parents when missing.
  std::filesystem::path profile_folder;
  int proxy_port = 0;  // 1 to 65535
  CredentialsProvider credentials;
  // Cookies go to the profile folder and outlive the session; else they
  // stay in memory and end with it.
  bool keep_cookies = false;
  // An existing folder where the files a person chooses for this session's
  // pages are put: the engine's page processes may read it (and write
  // nothing there), for a page that reads a chosen folder's contents itself.
  // Empty: pages get no files.
  std::filesystem::path upload_folder;
};

// One server session's web environment, shared by all its pages.
class Environment {
 public:
  virtual ~Environment() = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // A new web view of this session, showing nothing yet.
  virtual std::unique_ptr<WebView> create_view() = 0;
  virtual int proxy_port() const = 0;
  virtual const std::filesystem::path& profile_folder() const = 0;
  // The folder of chosen files its pages may read (EnvironmentOptions).
  virtual const std::filesystem::path& upload_folder() const {
    static const std::filesystem::path none;
    return none;
  }
  // Starts the web process that the next view made here will use, before
  // any view is wanted (the engine's start is the slow part of a first page).
  virtual void start_process() {}

 protected:
  Environment() = default;
};

// Makes environments: the WebKitGTK engine or the fake.
class Engine {
 public:
  virtual ~Engine() = default;
  // Throws std::runtime_error with a sentence for the user: "Invalid proxy
  // port.", the file-system error of creating the profile folder, or the
  // engine's own failure.
  virtual std::shared_ptr<Environment> create_environment(const EnvironmentOptions& options) = 0;
  // False while create_environment would hold the UI thread waiting for the
  // engine's own start-up (a display of its own, say); work that can wait
  // asks again later.
  virtual bool can_start_without_waiting() const { return true; }
};

// --- Navigation ------------------------------------------------------------

enum class NavigationKind { LinkClicked, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

// A navigation the engine is about to make. This is asked for the top
// document and for frames alike, and the engine does not say which frame
// navigates: top_document is true only where the layer knows it (a redirect
// of the top document's load under way); false means either.
struct NavigationAction {
  std::string uri;
  NavigationKind kind = NavigationKind::Other;
  bool redirect = false;
  bool user_gesture = false;
  bool top_document = false;
};

enum class Decision { Allow, Cancel };

using Headers = std::vector<std::pair<std::string, std::string>>;

// A response whose headers have arrived, before its body is used.
struct ResponseInfo {
  std::string uri;
  int status = 0;
  std::string mime_type;
  Headers headers;
  bool main_frame = false;      // the top document's own response
  bool mime_supported = true;   // the engine can show this type
  // The first value of a header (name compared without case); empty when absent.
  std::string header(std::string_view name) const;
};

enum class ResponseAction { Use, Ignore, Download };

// A navigation of the top document began (redirects keep the identifier).
struct NavigationStarted {
  std::uint64_t id = 0;
  std::string uri;
};

enum class LoadError {
  None,
  Cancelled,                    // stopped, or replaced by another navigation
  AuthenticationRequired,       // an origin server's challenge was refused
  ProxyAuthenticationRequired,  // a proxy challenge was refused
  Download,                     // the response became a download
  Network,                      // the request could not be made or answered
  Other,
};

struct NavigationCompleted {
  std::uint64_t id = 0;
  std::string uri;
  LoadError error = LoadError::None;
  int http_status = 0;  // of the top document's response; 0 when none arrived
  std::string message;  // the engine's text for an error
  // Loaded, and not an HTTP error page.
  bool succeeded() const noexcept { return error == LoadError::None && http_status < 400; }
};

enum class ProcessFailure { Crashed, OutOfMemory, Terminated };

// --- Requests the page answers ---------------------------------------------

enum class DialogKind { Alert, Confirm, Prompt, BeforeUnload };

// A script's alert, confirm, prompt or leave-this-page question. The script
// waits until it is answered; one left unanswered when its last reference
// goes away is dismissed.
class ScriptDialog {
 public:
  virtual ~ScriptDialog() = default;
  virtual DialogKind kind() const = 0;
  virtual const std::string& message() const = 0;
  virtual const std::string& default_text() const = 0;  // of a prompt
  virtual const std::string& uri() const = 0;           // of the page that asked
  // OK (Leave for BeforeUnload); a prompt returns the text.
  virtual void accept(const std::string& text = {}) = 0;
  // Cancel, Esc or closing: confirm gives false, prompt gives null, the page stays.
  virtual void dismiss() = 0;
  virtual bool answered() const = 0;
};

enum class PermissionKind {
  Microphone,
  Camera,
  CameraAndMicrophone,
  Geolocation,
  Notifications,
  ClipboardRead,
  Other,  // screen capture, device lists, media keys, storage access...
};

// A page asks for access. Refused when its last reference goes unanswered.
class PermissionRequest {
 public:
  virtual ~PermissionRequest() = default;
  virtual PermissionKind kind() const = 0;
  virtual const std::string& uri() const = 0;  // of the page that asked
  virtual void allow() = 0;
  virtual void deny() = 0;
  virtual bool answered() const = 0;
};

// A page asks for the person's files: a file field or an upload button.
// The engine never shows a chooser of its own: one left unanswered when its
// last reference goes is cancelled (the page hears that nothing was chosen).
class FileChooserRequest {
 public:
  virtual ~FileChooserRequest() = default;
  virtual const std::string& uri() const = 0;  // of the page that asked
  virtual bool multiple() const = 0;           // several at once
  // The field asks for a folder (and what it holds) instead of files.
  virtual bool folder() const = 0;
  // The MIME types the field accepts ("image/png", "image/*"); none: any.
  virtual const std::vector<std::string>& mime_types() const = 0;
  // The files (or folders) the page gets: paths that the engine's network
  // and page processes can read.
  virtual void select(const std::vector<std::filesystem::path>& paths) = 0;
  virtual void cancel() = 0;
  virtual bool answered() const = 0;
};

// A notification a page shows (it was allowed to).
struct WebNotification {
  std::string title;
  std::string body;
  std::string uri;  // of the page that shows it
};

// A page script or a link asks for a new window.
class NewWindowRequest {
 public:
  virtual ~NewWindowRequest() = default;
  virtual const std::string& uri() const = 0;
  virtual bool user_gesture() const = 0;
  // The view that becomes the new window: same session, settings and
  // document-start scripts as the opener, and the opener's script gets its
  // window object. Only during the callback, and once; a request whose view
  // was not created (or was destroyed before the callback returned) is
  // refused and the script gets null.
  virtual std::unique_ptr<WebView> create_view() = 0;
};

// A download, until it finishes or fails.
class Download {
 public:
  struct Events {
    // The response arrived: answer with set_destination or cancel, now or later.
    // A download without this handler is cancelled.
    std::function<void(const std::string& suggested_name)> on_destination;
    std::function<void(std::uint64_t received, std::uint64_t expected)> on_progress;  // expected 0: unknown
    std::function<void(const std::filesystem::path& file)> on_finished;
    std::function<void(const std::string& message, bool cancelled)> on_failed;
  };

  virtual ~Download() = default;
  Events& events() noexcept { return events_; }
  virtual const std::string& uri() const = 0;
  // The file to write; it must not exist yet (an existing file fails the download).
  virtual void set_destination(const std::filesystem::path& file) = 0;
  virtual void cancel() = 0;

 protected:
  Events events_;
};

// --- The web view ------------------------------------------------------------

struct Favicon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;  // top-down, straight alpha
};

struct FindOptions {
  bool case_sensitive = false;
  bool backwards = false;
  bool wrap = true;
};

struct ScriptResult {
  bool ok = false;
  std::string json;   // the value as JSON ("null" for null and undefined)
  std::string error;  // the exception's message when not ok
};

class WebView {
 public:
  struct Events {
    std::function<Decision(const NavigationAction&)> on_navigation_policy;  // default: allow
    std::function<ResponseAction(const ResponseInfo&)> on_response_policy;  // default: use
    std::function<void(const NavigationStarted&)> on_navigation_started;
    // The navigation's document replaces the one shown (its first bytes arrived).
    std::function<void(std::uint64_t id)> on_navigation_committed;
    // The committed navigation's document has drawn: a picture of its own
    // reached the window, however long after its load that was. Until then
    // the view shows the picture of the document before where that is of
    // the same origin, and an empty page where it is another origin's. A
    // view off screen draws once it is back.
    std::function<void(std::uint64_t id)> on_navigation_drawn;
    std::function<void(const NavigationCompleted&)> on_navigation_completed;
    std::function<void(const std::string& uri)> on_uri_changed;
    std::function<void(const std::string& title)> on_title_changed;
    std::function<void()> on_history_changed;
    std::function<void()> on_favicon_changed;
    std::function<void(NewWindowRequest&)> on_new_window;  // default: refused
    std::function<void()> on_ready_to_show;                // a new window's view may be shown
    std::function<void()> on_close_requested;              // window.close()
    std::function<void(std::shared_ptr<ScriptDialog>)> on_script_dialog;  // default: dismissed
    std::function<void(std::shared_ptr<PermissionRequest>)> on_permission;  // default: refused
    std::function<void(std::shared_ptr<Download>)> on_download_started;     // from a response
    std::function<void(ProcessFailure)> on_process_failed;
    std::function<void(std::shared_ptr<FileChooserRequest>)> on_file_chooser;  // default: cancelled
    std::function<void(const WebNotification&)> on_notification;               // default: not shown
    // Files dragged from the desktop were dropped on the page and refused:
    // their paths name nothing the engine's processes may read.
    std::function<void()> on_file_drop_refused;
    // A page script asked for a camera or microphone (Camera, Microphone or
    // CameraAndMicrophone), which the engine refuses by itself where it has
    // none, without a permission request.
    std::function<void(PermissionKind)> on_devices_asked;
  };

  virtual ~WebView() = default;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  Events& events() noexcept { return events_; }
  virtual Environment& environment() = 0;

  // A script that runs at the start of every later document, in every frame.
  virtual void add_document_start_script(const std::string& source) = 0;

  // The view names the new address at once (on_uri_changed); its document
  // stays until the navigation commits.
  virtual void navigate(const std::string& uri) = 0;
  // The session of a view made ahead of it is ready now: the engine may meet
  // the proxy's challenge before the first page asks.
  virtual void session_ready() {}
  virtual void reload() = 0;
  virtual void stop() = 0;
  virtual void go_back() = 0;
  virtual void go_forward() = 0;
  virtual bool can_go_back() const = 0;
  virtual bool can_go_forward() const = 0;
  virtual std::string uri() const = 0;
  virtual std::string title() const = 0;
  virtual bool loading() const = 0;

  // The native child that shows this view where the host view lies in a
  // window's view tree: its bounds place the page, its visibility shows or
  // hides it. Destroy the host before the view. One host per view.
  virtual std::unique_ptr<WebViewHost> make_host() = 0;
  // Gives the page the keyboard focus.
  virtual void focus() = 0;
  // Whether the page has the keyboard focus of its window.
  virtual bool has_keyboard() const = 0;
  // The keyboard comes into the page by Tab from the window's own controls:
  // the page lets go of the element it had, so that the Tab that follows
  // starts at the page's first element (Shift+Tab: its last), as it does in
  // a page just loaded.
  virtual void restart_focus_chain() = 0;

  // 1.0 is actual size.
  virtual double zoom() const = 0;
  virtual void set_zoom(double factor) = 0;

  // Highlights the first match and reports how many there are (0: none).
  // A newer find replaces the report of an older one.
  virtual void find(const std::string& text, const FindOptions& options,
                    std::function<void(std::size_t matches)> counted) = 0;
  virtual void find_next() = 0;
  virtual void find_previous() = 0;
  virtual void end_find() = 0;

  // Prints the page into a file that must not exist yet: with `settings`,
  // the print settings and page setup as the desktop's print dialog gives
  // them (key file text; empty: the defaults), in `format` ("pdf", "ps" or
  // "svg"). done gets an empty text on success.
  virtual void print_to_file(const std::filesystem::path& file, const std::string& settings, const std::string& format,
                             std::function<void(const std::string& error)> done) = 0;
  // Prints the page into a PDF file with the default settings.
  void print_to_pdf(const std::filesystem::path& file, std::function<void(const std::string& error)> done) {
    print_to_file(file, {}, "pdf", std::move(done));
  }

  // Runs a script in the page and reports its completion value.
  virtual void evaluate(const std::string& script, std::function<void(const ScriptResult&)> done) = 0;
  // Runs the body of an async function (it may await; its promise is waited
  // for) with string arguments bound to the given names.
  virtual void call_async_function(const std::string& body, const std::vector<std::pair<std::string, std::string>>& arguments,
                                   std::function<void(const ScriptResult&)> done) = 0;

  // The page's icon as reported by the engine, scaled to size x size when size > 0.
  virtual std::optional<Favicon> favicon(int size = 0) const = 0;

  // Downloads through this view (so the proxy's challenge is answered).
  virtual std::shared_ptr<Download> download(const std::string& uri) = 0;

 protected:
  WebView() = default;
  Events events_;
};

// The web view host of the UI layer: a native child whose area the page fills.
class WebViewHost final : public ui::NativeView {
 public:
  // The peer is the toolkit's widget of the view; none in headless tests.
  WebViewHost(WebView& view, std::unique_ptr<ui::NativePeer> peer) : NativeView(std::move(peer)), view_(view) {}
  WebView& web_view() noexcept { return view_; }
  // Tab moves through the page's own fields, Enter and Escape are the page's.
  bool wants_all_keys() const noexcept override { return true; }
  void tabbed_into(bool) override { view_.restart_focus_chain(); }

 private:
  WebView& view_;
};

}  // namespace tc::web
