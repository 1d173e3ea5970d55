// A fake engine for headless tests of the page's logic: it records what the
// page asks of its views and lets the test play the engine's part (navigations,
// challenges, dialogs, permissions, new windows, downloads, failures).
// Nothing happens by itself: every event is raised by the test.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "tc/web/web_view.hpp"

namespace tc::web {

class FakeWebView;

class FakeEnvironment final : public Environment {
 public:
  explicit FakeEnvironment(EnvironmentOptions options);
  std::unique_ptr<WebView> create_view() override;
  int proxy_port() const override { return options_.proxy_port; }
  const std::filesystem::path& profile_folder() const override { return options_.profile_folder; }
  const std::filesystem::path& upload_folder() const override { return options_.upload_folder; }
  const EnvironmentOptions& options() const noexcept { return options_; }
  void start_process() override { ++processes_started; }
  int processes_started = 0;

  // The views of this environment that still live, oldest first.
  std::vector<FakeWebView*> views() const { return views_; }

 private:
  friend class FakeWebView;
  EnvironmentOptions options_;
  std::vector<FakeWebView*> views_;
  std::weak_ptr<FakeEnvironment> self_;
  friend class FakeEngine;
};

class FakeEngine final : public Engine {
 public:
  // Checks the port and creates the profile folder as the real engine does.
  std::shared_ptr<Environment> create_environment(const EnvironmentOptions& options) override;
  // The next create_environment throws this sentence.
  void fail_next(std::string message) { failure_ = std::move(message); }
  const std::vector<std::shared_ptr<FakeEnvironment>>& environments() const noexcept { return environments_; }

 private:
  std::string failure_;
  std::vector<std::shared_ptr<FakeEnvironment>> environments_;
};

class FakeScriptDialog final : public ScriptDialog {
 public:
  FakeScriptDialog(DialogKind kind, std::string message, std::string default_text, std::string uri);
  DialogKind kind() const override { return kind_; }
  const std::string& message() const override { return message_; }
  const std::string& default_text() const override { return default_text_; }
  const std::string& uri() const override { return uri_; }
  void accept(const std::string& text) override;
  void dismiss() override;
  bool answered() const override { return answered_; }
  // What the script got: accepted (OK) with the text, or not.
  bool accepted() const noexcept { return accepted_; }
  const std::string& text() const noexcept { return text_; }

 private:
  DialogKind kind_;
  std::string message_, default_text_, uri_, text_;
  bool answered_ = false, accepted_ = false;
};

class FakePermissionRequest final : public PermissionRequest {
 public:
  FakePermissionRequest(PermissionKind kind, std::string uri) : kind_(kind), uri_(std::move(uri)) {}
  PermissionKind kind() const override { return kind_; }
  const std::string& uri() const override { return uri_; }
  void allow() override;
  void deny() override;
  bool answered() const override { return answered_; }
  bool allowed() const noexcept { return allowed_; }

 private:
  PermissionKind kind_;
  std::string uri_;
  bool answered_ = false, allowed_ = false;
};

class FakeFileChooser final : public FileChooserRequest {
 public:
  FakeFileChooser(std::string uri, bool multiple, bool folder, std::vector<std::string> mime_types)
      : uri_(std::move(uri)), multiple_(multiple), folder_(folder), mime_types_(std::move(mime_types)) {}
  const std::string& uri() const override { return uri_; }
  bool multiple() const override { return multiple_; }
  bool folder() const override { return folder_; }
  const std::vector<std::string>& mime_types() const override { return mime_types_; }
  void select(const std::vector<std::filesystem::path>& paths) override;
  void cancel() override;
  bool answered() const override { return answered_; }
  // What the page got: the paths selected, none when cancelled.
  const std::vector<std::filesystem::path>& selected() const noexcept { return selected_; }

 private:
  std::string uri_;
  bool multiple_, folder_;
  std::vector<std::string> mime_types_;
  std::vector<std::filesystem::path> selected_;
  bool answered_ = false;
};

class FakeDownload final : public Download {
 public:
  explicit FakeDownload(std::string uri) : uri_(std::move(uri)) {}
  const std::string& uri() const override { return uri_; }
  void set_destination(const std::filesystem::path& file) override { destination_ = file; }
  void cancel() override;

  // The engine's side.
  void respond(const std::string& suggested_name);  // asks for the destination (cancels without a handler)
  void progress(std::uint64_t received, std::uint64_t expected);
  void finish();                                   // finished at the destination set
  void fail(const std::string& message);
  const std::filesystem::path& destination() const noexcept { return destination_; }
  bool cancelled() const noexcept { return cancelled_; }
  bool ended() const noexcept { return ended_; }

 private:
  std::string uri_;
  std::filesystem::path destination_;
  bool cancelled_ = false, ended_ = false;
};

class FakeWebView final : public WebView {
 public:
  FakeWebView(std::shared_ptr<FakeEnvironment> environment, std::vector<std::string> scripts);
  ~FakeWebView() override;

  // --- What the page did ---
  std::vector<std::string> scripts;       // document-start scripts, in order
  std::vector<std::string> navigations;   // navigate() calls
  int reloads = 0, stops = 0, backs = 0, forwards = 0, focus_requests = 0, focus_chain_restarts = 0;
  std::string find_text;
  FindOptions find_options;
  bool finding = false;
  int find_steps = 0;  // find_next minus find_previous

  struct PendingScript {
    std::string script;  // the script, or the function body
    std::vector<std::pair<std::string, std::string>> arguments;
    bool async_function = false;
    std::function<void(const ScriptResult&)> done;
  };
  std::deque<PendingScript> pending_scripts;
  struct PendingPrint {
    std::filesystem::path file;
    std::string settings;
    std::string format;
    std::function<void(const std::string&)> done;
  };
  std::deque<PendingPrint> pending_prints;
  std::vector<std::shared_ptr<FakeDownload>> downloads;  // every download of this view

  // --- The engine's part ---
  // Asks the navigation policy (allowed when there is none).
  Decision ask_navigation(const NavigationAction& action);
  // The top document starts loading: address and start events; returns the id.
  std::uint64_t begin_navigation(const std::string& uri);
  // The top document's response (asks the response policy, default Use).
  ResponseAction respond(ResponseInfo info);
  // The navigation's document replaces the one shown (and its title, until
  // the new one names its own).
  void commit_navigation();
  // The current navigation ends (nothing when none runs).
  void complete_navigation(LoadError error = LoadError::None, int http_status = 200, std::string message = {});
  // The document committed last has drawn its first picture (once; nothing
  // when it did already or none committed).
  void draw();
  // The whole road of a link or typed address: policy, start, response, end,
  // and the new document's first picture. Returns false when the policy
  // refused it.
  bool load(const std::string& uri, int http_status = 200);
  // An HTML answer with these fields for the top document (the proxy's own
  // failure answer for one), past the navigation policy: start, response,
  // and the end the response policy chose (a page that is used commits and
  // draws; a download starts). Returns the policy's choice.
  ResponseAction answer(const std::string& uri, int http_status, Headers headers);

  void set_title(const std::string& title);
  void set_history(bool back, bool forward);
  void set_favicon(std::optional<Favicon> icon);
  // What the layer answers to this challenge (the real layer's rule).
  std::optional<ProxyCredentials> challenge(const AuthChallenge& challenge);
  std::shared_ptr<FakeScriptDialog> open_dialog(DialogKind kind, const std::string& message,
                                                const std::string& default_text = {});
  std::shared_ptr<FakePermissionRequest> request_permission(PermissionKind kind);
  // A file field asks for files (the request the page got; cancelled when none answers).
  std::shared_ptr<FakeFileChooser> choose_files(bool multiple, bool folder = false,
                                                std::vector<std::string> mime_types = {});
  void notify(const std::string& title, const std::string& body);
  void drop_files();
  void ask_for_devices(PermissionKind kind);
  // A new window: the view the page created for it, or nullptr when refused.
  FakeWebView* request_new_window(const std::string& uri, bool user_gesture);
  void ready_to_show();
  void request_close();
  void fail_process(ProcessFailure failure);
  // A response became a download (raises on_download_started).
  std::shared_ptr<FakeDownload> start_download(const std::string& uri);
  // Completes the oldest pending script or print.
  void answer_script(const ScriptResult& result);
  void answer_print(const std::string& error = {});
  void report_matches(std::size_t matches);

  // --- WebView ---
  Environment& environment() override { return *environment_; }
  void add_document_start_script(const std::string& source) override { scripts.push_back(source); }
  // As the engine does, the view names the address at once, before the load starts.
  void navigate(const std::string& uri) override;
  void reload() override { ++reloads; }
  // Ends the navigation under way as cancelled, as the engine does.
  void stop() override;
  void go_back() override { ++backs; }
  void go_forward() override { ++forwards; }
  bool can_go_back() const override { return can_back_; }
  bool can_go_forward() const override { return can_forward_; }
  std::string uri() const override { return uri_; }
  std::string title() const override { return title_; }
  bool loading() const override { return loading_; }
  std::unique_ptr<WebViewHost> make_host() override { return std::make_unique<WebViewHost>(*this, nullptr); }
  void focus() override {
    ++focus_requests;
    keyboard = true;
  }
  bool has_keyboard() const override { return keyboard; }
  bool keyboard = false;  // given by focus(), until a test takes it away
  void restart_focus_chain() override { ++focus_chain_restarts; }
  double zoom() const override { return zoom_; }
  void set_zoom(double factor) override { zoom_ = factor; }
  void find(const std::string& text, const FindOptions& options, std::function<void(std::size_t)> counted) override;
  void find_next() override { ++find_steps; }
  void find_previous() override { --find_steps; }
  void end_find() override;
  void print_to_file(const std::filesystem::path& file, const std::string& settings, const std::string& format,
                     std::function<void(const std::string&)> done) override;
  void evaluate(const std::string& script, std::function<void(const ScriptResult&)> done) override;
  void call_async_function(const std::string& body, const std::vector<std::pair<std::string, std::string>>& arguments,
                           std::function<void(const ScriptResult&)> done) override;
  std::optional<Favicon> favicon(int size) const override;
  std::shared_ptr<Download> download(const std::string& uri) override;

 private:
  std::shared_ptr<FakeEnvironment> environment_;
  std::string uri_, title_;
  bool loading_ = false, can_back_ = false, can_forward_ = false;
  double zoom_ = 1.0;
  std::optional<Favicon> favicon_;
  std::function<void(std::size_t)> counted_;
  std::uint64_t next_id_ = 0;
  std::uint64_t current_id_ = 0;
  std::uint64_t committed_id_ = 0;  // the navigation whose document the view holds, until it draws
  int current_status_ = 0;
};

}  // namespace tc::web
