// The web view layer on WebKitGTK 6.0: one WebKitWebContext and one
// WebKitNetworkSession per environment, the session's proxy for every
// request, and the engine's signals turned into the layer's events.

#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "content_display.hpp"
#include "desktop_requests.hpp"
#include "engine_memory.hpp"
#include "page_pictures.hpp"
#include "tc/ui/gtk.hpp"
#include "tc/web/webkit.hpp"
#include "tovelssh/step_times.h"
#include "webkit_shared.hpp"

namespace tc::web {
namespace {

constexpr char view_key[] = "tc-web-view";
constexpr char download_key[] = "tc-web-download";
constexpr char question_key[] = "tc-web-proxy-question";
class EngineEnvironment;
class EngineView;

// --- Requests --------------------------------------------------------------

class EngineScriptDialog final : public ScriptDialog {
 public:
  EngineScriptDialog(::WebKitScriptDialog* dialog, std::string uri)
      : dialog_(webkit_script_dialog_ref(dialog)), uri_(std::move(uri)) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT: kind_ = DialogKind::Alert; break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM: kind_ = DialogKind::Confirm; break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT: kind_ = DialogKind::Prompt; break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: kind_ = DialogKind::BeforeUnload; break;
    }
    message_ = text_of(webkit_script_dialog_get_message(dialog));
    if (kind_ == DialogKind::Prompt) default_text_ = text_of(webkit_script_dialog_prompt_get_default_text(dialog));
  }
  ~EngineScriptDialog() override { finish(false, {}); }

  DialogKind kind() const override { return kind_; }
  const std::string& message() const override { return message_; }
  const std::string& default_text() const override { return default_text_; }
  const std::string& uri() const override { return uri_; }
  void accept(const std::string& text) override { finish(true, text); }
  void dismiss() override { finish(false, {}); }
  bool answered() const override { return dialog_ == nullptr; }

 private:
  void finish(bool accepted, const std::string& text) {
    if (!dialog_) return;
    ::WebKitScriptDialog* dialog = std::exchange(dialog_, nullptr);
    if (accepted) {
      if (kind_ == DialogKind::Prompt) webkit_script_dialog_prompt_set_text(dialog, text.c_str());
      if (kind_ == DialogKind::Confirm || kind_ == DialogKind::BeforeUnload)
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    } else if (kind_ == DialogKind::Confirm || kind_ == DialogKind::BeforeUnload) {
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    }
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  }

  ::WebKitScriptDialog* dialog_;
  DialogKind kind_ = DialogKind::Alert;
  std::string message_;
  std::string default_text_;
  std::string uri_;
};

class EnginePermission final : public PermissionRequest {
 public:
  EnginePermission(WebKitPermissionRequest* request, std::string uri)
      : request_(Ref<WebKitPermissionRequest>::retain(request)), uri_(std::move(uri)) {
    GObject* object = G_OBJECT(request);
    if (G_TYPE_CHECK_INSTANCE_TYPE(object, WEBKIT_TYPE_GEOLOCATION_PERMISSION_REQUEST)) {
      kind_ = PermissionKind::Geolocation;
    } else if (G_TYPE_CHECK_INSTANCE_TYPE(object, WEBKIT_TYPE_NOTIFICATION_PERMISSION_REQUEST)) {
      kind_ = PermissionKind::Notifications;
    } else if (G_TYPE_CHECK_INSTANCE_TYPE(object, WEBKIT_TYPE_CLIPBOARD_PERMISSION_REQUEST)) {
      kind_ = PermissionKind::ClipboardRead;
    } else if (G_TYPE_CHECK_INSTANCE_TYPE(object, WEBKIT_TYPE_USER_MEDIA_PERMISSION_REQUEST)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      const bool audio = webkit_user_media_permission_is_for_audio_device(media);
      const bool video = webkit_user_media_permission_is_for_video_device(media);
      if (webkit_user_media_permission_is_for_display_device(media))
        kind_ = PermissionKind::Other;
      else if (audio && video)
        kind_ = PermissionKind::CameraAndMicrophone;
      else if (video)
        kind_ = PermissionKind::Camera;
      else if (audio)
        kind_ = PermissionKind::Microphone;
    }
  }
  ~EnginePermission() override { deny(); }

  PermissionKind kind() const override { return kind_; }
  const std::string& uri() const override { return uri_; }
  void allow() override {
    if (auto request = std::move(request_)) webkit_permission_request_allow(request.get());
  }
  void deny() override {
    if (auto request = std::move(request_)) webkit_permission_request_deny(request.get());
  }
  bool answered() const override { return !request_; }

 private:
  Ref<WebKitPermissionRequest> request_;
  PermissionKind kind_ = PermissionKind::Other;
  std::string uri_;
};

class EngineDownload final : public Download, public std::enable_shared_from_this<EngineDownload> {
 public:
  // Wraps the engine's download and keeps itself alive until it ends.
  static std::shared_ptr<EngineDownload> wrap(WebKitDownload* download) {
    auto item = std::shared_ptr<EngineDownload>(new EngineDownload(download));
    item->self_ = item;
    g_object_set_data(G_OBJECT(download), download_key, item.get());
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), item.get());
    g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), item.get());
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), item.get());
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), item.get());
    return item;
  }
  ~EngineDownload() override {
    g_signal_handlers_disconnect_by_data(download_.get(), this);
    g_object_set_data(G_OBJECT(download_.get()), download_key, nullptr);
  }

  const std::string& uri() const override { return uri_; }
  void set_destination(const std::filesystem::path& file) override {
    if (ended_) return;
    // The engine removes its destination when a download fails, even a file
    // that was there before and that it refused to overwrite. So the file is
    // made here, exclusively, and the engine only ever writes over our own.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      failure_ = "Could not create the download file: " + std::generic_category().message(errno) + ".";
      webkit_download_cancel(download_.get());
      return;
    }
    ::close(fd);
    webkit_download_set_allow_overwrite(download_.get(), TRUE);
    webkit_download_set_destination(download_.get(), file.c_str());
  }
  void cancel() override {
    if (!ended_) webkit_download_cancel(download_.get());
  }

 private:
  explicit EngineDownload(WebKitDownload* download)
      : download_(Ref<WebKitDownload>::retain(download)) {
    if (WebKitURIRequest* request = webkit_download_get_request(download))
      uri_ = text_of(webkit_uri_request_get_uri(request));
  }

  static gboolean on_decide_destination(WebKitDownload*, const char* suggested, gpointer data) {
    auto* self = static_cast<EngineDownload*>(data);
    auto keep = self->shared_from_this();
    if (!self->events_.on_destination) {
      // Nobody chose a place: never fall back to a folder of the engine's choice.
      self->cancel();
      return TRUE;
    }
    const std::string name = text_of(suggested);
    guarded("choosing a download's destination", [&] { self->events_.on_destination(name); });
    return TRUE;
  }
  static void on_received_data(WebKitDownload* download, guint64, gpointer data) {
    auto* self = static_cast<EngineDownload*>(data);
    if (!self->events_.on_progress) return;
    auto keep = self->shared_from_this();
    std::uint64_t expected = 0;
    if (WebKitURIResponse* response = webkit_download_get_response(download))
      expected = webkit_uri_response_get_content_length(response);
    const std::uint64_t received = webkit_download_get_received_data_length(download);
    guarded("reporting download progress", [&] { self->events_.on_progress(received, expected); });
  }
  static void on_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* self = static_cast<EngineDownload*>(data);
    if (self->ended_) return;
    self->ended_ = true;
    auto keep = std::move(self->self_);
    bool cancelled = error && error->domain == WEBKIT_DOWNLOAD_ERROR &&
                     error->code == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER;
    std::string message = cancelled ? std::string("Download cancelled.")
                                    : (error && error->message ? std::string(error->message) : std::string("The download failed."));
    if (!self->failure_.empty()) {
      message = std::move(self->failure_);
      cancelled = false;
    }
    if (self->events_.on_failed)
      guarded("reporting a failed download", [&] { self->events_.on_failed(message, cancelled); });
  }
  static void on_finished(WebKitDownload* download, gpointer data) {
    auto* self = static_cast<EngineDownload*>(data);
    if (self->ended_) return;  // "finished" also follows "failed"
    self->ended_ = true;
    auto keep = std::move(self->self_);
    const std::filesystem::path file = text_of(webkit_download_get_destination(download));
    if (self->events_.on_finished)
      guarded("reporting a finished download", [&] { self->events_.on_finished(file); });
  }

  Ref<WebKitDownload> download_;
  std::string uri_;
  std::string failure_;  // our own reason for cancelling
  bool ended_ = false;
  std::shared_ptr<EngineDownload> self_;
};

class EngineNewWindow final : public NewWindowRequest {
 public:
  EngineNewWindow(EngineView& opener, std::string uri, bool gesture)
      : opener_(opener), uri_(std::move(uri)), gesture_(gesture) {}
  const std::string& uri() const override { return uri_; }
  bool user_gesture() const override { return gesture_; }
  std::unique_ptr<WebView> create_view() override;

  // The widget to hand to the engine, when the view made still lives.
  WebKitWebView* result() const;

 private:
  EngineView& opener_;
  std::string uri_;
  bool gesture_;
  bool created_ = false;
  WebKitWebView* widget_ = nullptr;
  std::weak_ptr<void> alive_;
};

// --- Environment -------------------------------------------------------------

void end_warm_up_now();
// Once a real environment exists, the run no longer needs a warm-up.
bool environment_made = false;

class EngineEnvironment final : public Environment, public std::enable_shared_from_this<EngineEnvironment> {
 public:
  explicit EngineEnvironment(const EnvironmentOptions& options)
      : profile_folder_(options.profile_folder),
        upload_folder_(options.upload_folder),
        proxy_port_(options.proxy_port),
        credentials_(options.credentials) {
    // A session's own web process is wanted now: the warm-up's would only
    // take the processor from it, and is no longer needed.
    end_warm_up_now();
    environment_made = true;
    const std::string proxy = proxy_address(options.proxy_port);
    std::error_code error;
    std::filesystem::create_directories(profile_folder_, error);
    if (error) throw std::runtime_error("Could not create the profile folder: " + error.message() + ".");

    tovelssh_step_mark("window: web environment start");
    // Before the context starts its first web process. Without a display of
    // their own no web process starts: the page says why instead.
    wait_for_web_content_display();
    if (const std::string& failure = web_content_display_failure(); !failure.empty())
      throw std::runtime_error(failure);
    size_caches_for_app_pages();
    context_ = Ref<WebKitWebContext>::adopt(webkit_web_context_new());
    share_web_content_display(context_.get());
    share_upload_folder(context_.get(), options.upload_folder);
    g_signal_connect(context_.get(), "initialize-web-process-extensions", G_CALLBACK(on_web_process_launch), nullptr);
    const std::string data = (profile_folder_ / "web-data").string();
    const std::string cache = (profile_folder_ / "web-cache").string();
    session_ = Ref<WebKitNetworkSession>::adopt(webkit_network_session_new(data.c_str(), cache.c_str()));

    // An empty ignore list: nothing bypasses the proxy, not even 127.0.0.1,
    // localhost or *.localhost. No credentials go into the address.
    const char* const no_exceptions[] = {nullptr};
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), no_exceptions);
    webkit_network_session_set_proxy_settings(session_.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    webkit_network_session_set_persistent_credential_storage_enabled(session_.get(), FALSE);
    // The engine keeps cookies in memory alone unless told where to store
    // them: beside the rest of the profile's data, where only the network
    // process reaches.
    if (options.keep_cookies)
      webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(session_.get()),
                                                   (profile_folder_ / "web-data" / "cookies.sqlite").c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    webkit_website_data_manager_set_favicons_enabled(webkit_network_session_get_website_data_manager(session_.get()), TRUE);
    g_signal_connect(session_.get(), "download-started", G_CALLBACK(on_download_started), this);

    settings_ = Ref<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings_.get(), FALSE);
    webkit_settings_set_enable_webrtc(settings_.get(), FALSE);
    webkit_settings_set_enable_media_stream(settings_.get(), TRUE);  // asks the permission handler
    webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(), FALSE);
    keep_no_page_for_a_step_back(settings_.get());
  }
  ~EngineEnvironment() override { g_signal_handlers_disconnect_by_data(session_.get(), this); }

  std::unique_ptr<WebView> create_view() override;
  void start_process() override;
  void meet_proxy_challenge(EngineView& view);
  int proxy_port() const override { return proxy_port_; }
  const std::filesystem::path& profile_folder() const override { return profile_folder_; }
  const std::filesystem::path& upload_folder() const override { return upload_folder_; }

  const CredentialsProvider& credentials() const { return credentials_; }
  WebKitWebContext* context() const { return context_.get(); }
  WebKitNetworkSession* session() const { return session_.get(); }
  WebKitSettings* settings() const { return settings_.get(); }

 private:
  static void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer);
  static void on_web_process_launch(WebKitWebContext*, gpointer) { tovelssh_step_mark("window: web process launch"); }

  std::filesystem::path profile_folder_;
  std::filesystem::path upload_folder_;
  int proxy_port_;
  CredentialsProvider credentials_;
  Ref<WebKitWebContext> context_;
  Ref<WebKitNetworkSession> session_;
  Ref<WebKitSettings> settings_;
  // The next view, made ahead: its web process runs and has set its page up
  // before the first load.
  Ref<WebKitWebView> seed_;
  bool proxy_asked_ = false;
};

// --- View ------------------------------------------------------------------

class EngineView final : public WebView {
 public:
  // `premade`: a widget the environment made ahead, taken as it is.
  EngineView(std::shared_ptr<EngineEnvironment> environment, WebKitWebView* related, bool premade = false)
      : environment_(std::move(environment)) {
    if (premade) {
      view_ = Ref<WebKitWebView>::retain(related);
    } else if (related) {
      // Same web process, session, settings and document-start scripts.
      view_ = Ref<WebKitWebView>::retain(WEBKIT_WEB_VIEW(g_object_new(page_view_get_type(), "related-view", related, nullptr)));
    } else {
      content_ = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
      view_ = Ref<WebKitWebView>::retain(WEBKIT_WEB_VIEW(g_object_new(
          page_view_get_type(), "web-context", environment_->context(), "network-session", environment_->session(),
          "settings", environment_->settings(), "user-content-manager", content_.get(), nullptr)));
    }
    if (!content_) content_ = Ref<WebKitUserContentManager>::retain(webkit_web_view_get_user_content_manager(view_.get()));
    g_object_set_data(G_OBJECT(view_.get()), view_key, this);
    DocumentPictures::listen(content_.get());
    listen_for_desktop_requests(view_.get(), content_.get(), *this);
    pictures_ = std::make_unique<DocumentPictures>(view_.get(), [this](std::uint64_t id) {
      if (events_.on_navigation_drawn) events_.on_navigation_drawn(id);
    });

    WebKitWebView* view = view_.get();
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri), this);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), this);
    g_signal_connect(view, "notify::favicon", G_CALLBACK(on_favicon), this);
    g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), this);
    g_signal_connect(view, "close", G_CALLBACK(on_close), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    g_signal_connect(webkit_web_view_get_back_forward_list(view), "changed", G_CALLBACK(on_history), this);
    WebKitFindController* finder = webkit_web_view_get_find_controller(view);
    g_signal_connect(finder, "counted-matches", G_CALLBACK(on_counted_matches), this);
  }

  ~EngineView() override {
    pictures_.reset();
    stop_listening_for_desktop_requests(view_.get(), *this);
    WebKitWebView* view = view_.get();
    g_signal_handlers_disconnect_by_data(view, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(view), this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_find_controller(view), this);
    g_object_set_data(G_OBJECT(view), view_key, nullptr);
    // A widget left in a window would live on there without the layer (and
    // show the engine's own dialogs): take it out.
    GtkWidget* widget = GTK_WIDGET(view);
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
      if (GTK_IS_OVERLAY(parent))
        gtk_overlay_remove_overlay(GTK_OVERLAY(parent), widget);
      else if (GTK_IS_WINDOW(parent))
        gtk_window_set_child(GTK_WINDOW(parent), nullptr);
    }
  }

  static EngineView* of(WebKitWebView* view) {
    return view ? static_cast<EngineView*>(g_object_get_data(G_OBJECT(view), view_key)) : nullptr;
  }

  WebKitWebView* widget() const { return view_.get(); }
  const std::shared_ptr<EngineEnvironment>& shared_environment() const { return environment_; }
  std::weak_ptr<void> lifetime() const { return alive_; }
  bool starting_own_download() const { return starting_download_; }

  Environment& environment() override { return *environment_; }

  void add_document_start_script(const std::string& source) override {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
  }

  void session_ready() override { environment_->meet_proxy_challenge(*this); }

  void navigate(const std::string& uri) override {
    tovelssh_step_mark("window: load asked");
    webkit_web_view_load_uri(view_.get(), uri.c_str());
  }
  void reload() override { webkit_web_view_reload(view_.get()); }
  void stop() override { webkit_web_view_stop_loading(view_.get()); }
  void go_back() override { webkit_web_view_go_back(view_.get()); }
  void go_forward() override { webkit_web_view_go_forward(view_.get()); }
  bool can_go_back() const override { return webkit_web_view_can_go_back(view_.get()); }
  bool can_go_forward() const override { return webkit_web_view_can_go_forward(view_.get()); }
  std::string uri() const override { return text_of(webkit_web_view_get_uri(view_.get())); }
  std::string title() const override { return text_of(webkit_web_view_get_title(view_.get())); }
  bool loading() const override { return webkit_web_view_is_loading(view_.get()); }

  std::unique_ptr<WebViewHost> make_host() override {
    return std::make_unique<WebViewHost>(*this, ui::make_gtk_peer(GTK_WIDGET(view_.get())));
  }
  void focus() override { gtk_widget_grab_focus(GTK_WIDGET(view_.get())); }
  bool has_keyboard() const override { return gtk_widget_is_focus(GTK_WIDGET(view_.get())); }
  void restart_focus_chain() override {
    // The engine keeps a page's focused element, and frame, while the
    // keyboard is away, and its next Tab would go on from there. With the
    // focus back in the top document and its element let go, that Tab starts
    // at the page's first element. In a world of its own, the page's scripts
    // cannot stand in for what this calls.
    static constexpr char script[] = "window.focus(); document.activeElement && document.activeElement.blur()";
    webkit_web_view_evaluate_javascript(view_.get(), script, -1, "tc-keyboard", nullptr, nullptr, nullptr, nullptr);
  }

  double zoom() const override { return webkit_web_view_get_zoom_level(view_.get()); }
  void set_zoom(double factor) override { webkit_web_view_set_zoom_level(view_.get(), factor); }

  void find(const std::string& text, const FindOptions& options, std::function<void(std::size_t)> counted) override {
    if (text.empty()) {  // the engine reports nothing for an empty text
      end_find();
      if (counted) counted(0);
      return;
    }
    guint32 flags = WEBKIT_FIND_OPTIONS_NONE;
    if (!options.case_sensitive) flags |= WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE;
    if (options.backwards) flags |= WEBKIT_FIND_OPTIONS_BACKWARDS;
    if (options.wrap) flags |= WEBKIT_FIND_OPTIONS_WRAP_AROUND;
    // Counts arrive in request order; only the newest request's is reported.
    pending_counts_ += 1;
    counted_ = std::move(counted);
    WebKitFindController* finder = webkit_web_view_get_find_controller(view_.get());
    webkit_find_controller_count_matches(finder, text.c_str(), flags, G_MAXUINT);
    webkit_find_controller_search(finder, text.c_str(), flags, G_MAXUINT);
  }
  void find_next() override { webkit_find_controller_search_next(webkit_web_view_get_find_controller(view_.get())); }
  void find_previous() override {
    webkit_find_controller_search_previous(webkit_web_view_get_find_controller(view_.get()));
  }
  void end_find() override {
    counted_ = nullptr;
    webkit_find_controller_search_finish(webkit_web_view_get_find_controller(view_.get()));
  }

  void print_to_file(const std::filesystem::path& file, const std::string& settings, const std::string& format,
                     std::function<void(const std::string&)> done) override {
    print_view(view_.get(), file, settings, format, std::move(done));
  }

  void evaluate(const std::string& script, std::function<void(const ScriptResult&)> done) override {
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated, new Completion{std::move(done), false});
  }
  void call_async_function(const std::string& body, const std::vector<std::pair<std::string, std::string>>& arguments,
                           std::function<void(const ScriptResult&)> done) override {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, value] : arguments)
      g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
    webkit_web_view_call_async_javascript_function(view_.get(), body.c_str(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                   on_evaluated, new Completion{std::move(done), true});
  }

  std::optional<Favicon> favicon(int size) const override;

  std::shared_ptr<Download> download(const std::string& uri) override {
    starting_download_ = true;
    WebKitDownload* download = webkit_web_view_download_uri(view_.get(), uri.c_str());
    starting_download_ = false;
    auto item = EngineDownload::wrap(download);
    g_object_unref(download);
    return item;
  }

  // The proxy challenges each new network session once; the engine then
  // sends the credentials with every request of the session. The challenge
  // is answered in this loop, which is busy drawing just when a page's first
  // request goes out: so the session meets it here instead, while its web
  // process still starts, with a request for the name the session proxy keeps
  // for itself. The proxy refuses that one without the server once the
  // credentials pass (400), and the download ends at its response: nothing
  // of it is kept. (A download, because only the engine's network process
  // sends it: no web process needs to be running.)
  void ask_proxy_credentials() {
    starting_download_ = true;
    WebKitDownload* download = webkit_web_view_download_uri(view_.get(), "http://tovelssh.localhost/");
    starting_download_ = false;
    if (!download) return;
    // The engine may tell of it as of any other download; no page hears of it.
    g_object_set_data(G_OBJECT(download), question_key, download);
    tovelssh_step_mark("window: proxy credentials asked");
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_question_destination), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_question_finished), nullptr);  // also after "failed"
  }

  void download_started(std::shared_ptr<Download> download) {
    if (events_.on_download_started) {
      guarded("reporting a download", [&] { events_.on_download_started(std::move(download)); });
    } else {
      download->cancel();
    }
  }

 private:
  struct Completion {
    std::function<void(const ScriptResult&)> done;
    bool async_function;
  };

  // The top document's navigation now under way.
  struct Navigation {
    std::uint64_t id = 0;
    std::string uri;
    int http_status = 0;
    bool completed = true;
    bool committed = false;
    bool downloading = false;
    bool proxy_refused = false;
  };

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      self->decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The window itself is asked for through "create".
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    tovelssh_step_mark("window: navigation policy asked");
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationAction navigation;
    navigation.uri = text_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    navigation.redirect = webkit_navigation_action_is_redirect(action);
    navigation.user_gesture = webkit_navigation_action_is_user_gesture(action);
    // The engine does not name the frame. A redirect while the top document's
    // load has started and not committed is that load's own (frames belong
    // to a committed document; those of the page being left rarely move then).
    navigation.top_document =
        navigation.redirect && !self->navigation_.completed && !self->navigation_.committed;
    switch (webkit_navigation_action_get_navigation_type(action)) {
      case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: navigation.kind = NavigationKind::LinkClicked; break;
      case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: navigation.kind = NavigationKind::FormSubmitted; break;
      case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: navigation.kind = NavigationKind::BackForward; break;
      case WEBKIT_NAVIGATION_TYPE_RELOAD: navigation.kind = NavigationKind::Reload; break;
      case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: navigation.kind = NavigationKind::FormResubmitted; break;
      default: navigation.kind = NavigationKind::Other; break;
    }
    // A failing handler refuses: a navigation is never let through by an error.
    Decision verdict = Decision::Cancel;
    if (!self->events_.on_navigation_policy) {
      verdict = Decision::Allow;
    } else {
      guarded("deciding a navigation", [&] { verdict = self->events_.on_navigation_policy(navigation); });
    }
    if (verdict == Decision::Allow) {
      self->refused_challenge_ = LoadError::None;
      if (!navigation.redirect) self->allowed_uri_ = navigation.uri;
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  void decide_response(WebKitResponsePolicyDecision* decision) {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    ResponseInfo info;
    info.uri = text_of(webkit_uri_response_get_uri(response));
    info.status = static_cast<int>(webkit_uri_response_get_status_code(response));
    info.mime_type = text_of(webkit_uri_response_get_mime_type(response));
    info.main_frame = webkit_response_policy_decision_is_main_frame_main_resource(decision);
    info.mime_supported = webkit_response_policy_decision_is_mime_type_supported(decision);
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
      SoupMessageHeadersIter iter;
      soup_message_headers_iter_init(&iter, headers);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&iter, &name, &value)) info.headers.emplace_back(text_of(name), text_of(value));
    }
    if (info.main_frame && !navigation_.completed) navigation_.http_status = info.status;
    if (info.main_frame && !navigation_.completed && info.status == 407) {
      // Once refused an answer, the engine no longer asks this session and
      // hands on the proxy's refusal as if it were the document: that is no
      // page of the app's, and no success.
      navigation_.proxy_refused = true;
      webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
      return;
    }

    ResponseAction action = ResponseAction::Use;
    if (events_.on_response_policy) {
      action = ResponseAction::Ignore;
      guarded("deciding a response", [&] { action = events_.on_response_policy(info); });
    }
    WebKitPolicyDecision* base = WEBKIT_POLICY_DECISION(decision);
    switch (action) {
      case ResponseAction::Use: webkit_policy_decision_use(base); break;
      case ResponseAction::Ignore: webkit_policy_decision_ignore(base); break;
      case ResponseAction::Download:
        if (info.main_frame && !navigation_.completed) navigation_.downloading = true;
        webkit_policy_decision_download(base);
        break;
    }
  }

  void complete(LoadError error, std::string message) {
    if (navigation_.completed) return;
    navigation_.completed = true;
    NavigationCompleted completed;
    completed.id = navigation_.id;
    completed.uri = navigation_.uri;
    completed.error = error;
    completed.http_status = navigation_.http_status;
    completed.message = std::move(message);
    if (events_.on_navigation_completed)
      guarded("reporting a finished navigation", [&] { events_.on_navigation_completed(completed); });
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      tovelssh_step_mark("window: load started");
      // A navigation that had not ended by now was replaced.
      self->complete(LoadError::Cancelled, "The navigation was replaced.");
      self->navigation_ = Navigation{};
      self->navigation_.id = ++self->next_navigation_id_;
      // The view's address still names the page being left when content
      // navigates; the navigation allowed last names the new one.
      self->navigation_.uri = self->allowed_uri_.empty() ? text_of(webkit_web_view_get_uri(view)) : self->allowed_uri_;
      self->allowed_uri_.clear();
      self->navigation_.completed = false;
      if (self->events_.on_navigation_started) {
        const NavigationStarted started{self->navigation_.id, self->navigation_.uri};
        guarded("reporting a navigation", [&] { self->events_.on_navigation_started(started); });
      }
    } else if (event == WEBKIT_LOAD_REDIRECTED || event == WEBKIT_LOAD_COMMITTED) {
      self->allowed_uri_.clear();
      if (!self->navigation_.completed) self->navigation_.uri = text_of(webkit_web_view_get_uri(view));
      if (event == WEBKIT_LOAD_COMMITTED) {
        tovelssh_step_mark("window: first byte");
        self->navigation_.committed = true;
        if (!self->navigation_.completed && self->events_.on_navigation_committed) {
          const std::uint64_t id = self->navigation_.id;
          guarded("reporting a committed navigation", [&] { self->events_.on_navigation_committed(id); });
        }
        // The new document is the frame's now: the wait runs in it.
        if (!self->navigation_.completed)
          self->pictures_->committed(self->navigation_.id, text_of(webkit_web_view_get_uri(view)));
      }
    } else if (event == WEBKIT_LOAD_FINISHED) {
      tovelssh_step_mark("window: load finished");
      // The origin's own challenge went unanswered and its refusal is what
      // shows: a load, but not one that succeeded.
      const bool refused = self->navigation_.http_status == 401 &&
                           self->refused_challenge_ == LoadError::AuthenticationRequired;
      self->complete(refused ? LoadError::AuthenticationRequired : LoadError::None, {});
      self->pictures_->loaded(self->navigation_.id);
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    LoadError kind = LoadError::Other;
    if (error->domain == WEBKIT_NETWORK_ERROR) {
      if (error->code == WEBKIT_NETWORK_ERROR_CANCELLED)
        kind = self->refused_challenge_ != LoadError::None ? self->refused_challenge_ : LoadError::Cancelled;
      else if (error->code == WEBKIT_NETWORK_ERROR_TRANSPORT || error->code == WEBKIT_NETWORK_ERROR_FAILED)
        kind = LoadError::Network;
    } else if (error->domain == WEBKIT_POLICY_ERROR &&
               error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
      kind = self->navigation_.proxy_refused ? LoadError::ProxyAuthenticationRequired
             : self->navigation_.downloading ? LoadError::Download
                                             : LoadError::Cancelled;
    }
    if (uri && !self->navigation_.completed) self->navigation_.uri = uri;
    self->complete(kind, text_of(error->message));
    return TRUE;  // no error page of the engine's own: the page shows its own
  }

  static void on_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    if (!self->events_.on_uri_changed) return;
    const std::string uri = text_of(webkit_web_view_get_uri(view));
    guarded("reporting the address", [&] { self->events_.on_uri_changed(uri); });
  }
  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    if (!self->events_.on_title_changed) return;
    const std::string title = text_of(webkit_web_view_get_title(view));
    tovelssh_step_mark("window: title");
    guarded("reporting the title", [&] { self->events_.on_title_changed(title); });
  }
  static void on_favicon(WebKitWebView*, GParamSpec*, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    if (self->events_.on_favicon_changed) guarded("reporting the icon", [&] { self->events_.on_favicon_changed(); });
  }
  static void on_history(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    if (self->events_.on_history_changed) guarded("reporting the history", [&] { self->events_.on_history_changed(); });
  }

  static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    tovelssh_step_mark("window: authentication asked");
    AuthChallenge challenge;
    challenge.for_proxy = webkit_authentication_request_is_for_proxy(request);
    challenge.host = text_of(webkit_authentication_request_get_host(request));
    challenge.port = webkit_authentication_request_get_port(request);
    challenge.scheme = webkit_authentication_request_get_scheme(request) == WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC
                           ? AuthScheme::Basic
                           : AuthScheme::Other;
    challenge.realm = text_of(webkit_authentication_request_get_realm(request));
    challenge.retry = webkit_authentication_request_is_retry(request);

    std::optional<ProxyCredentials> answer;
    guarded("answering the proxy", [&] {
      answer = answer_challenge(challenge, self->environment_->proxy_port(), self->environment_->credentials());
    });
    if (answer) {
      WebKitCredential* credential = webkit_credential_new(answer->user.data(), answer->password.data(),
                                                           WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
      webkit_authentication_request_authenticate(request, credential);
      webkit_credential_free(credential);
      return TRUE;
    }
    // Refused without a dialog. Unless the top document already has its
    // response, the refusal is what ends the navigation under way. The
    // challenge comes from the network process and may overtake the start of
    // the navigation, which the web process reports.
    if (self->navigation_.completed || self->navigation_.http_status == 0)
      self->refused_challenge_ =
          challenge.for_proxy ? LoadError::ProxyAuthenticationRequired : LoadError::AuthenticationRequired;
    if (challenge.for_proxy) {
      webkit_authentication_request_cancel(request);
    } else {
      // A web app's own challenge: its refusal (the 401 page it sends) is
      // what the page shows, as for any other response.
      webkit_authentication_request_authenticate(request, nullptr);
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    if (!self->events_.on_new_window) return nullptr;
    EngineNewWindow request(*self, text_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))),
                            webkit_navigation_action_is_user_gesture(action));
    guarded("opening a new window", [&] { self->events_.on_new_window(request); });
    // The view stays owned by the page that took it; the engine only uses it.
    return GTK_WIDGET(request.result());
  }
  static void on_ready_to_show(WebKitWebView*, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    if (self->events_.on_ready_to_show) guarded("showing a new window", [&] { self->events_.on_ready_to_show(); });
  }
  static void on_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    if (self->events_.on_close_requested) guarded("closing", [&] { self->events_.on_close_requested(); });
  }

  static gboolean on_question_destination(WebKitDownload* download, const char*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;
  }
  static void on_question_finished(WebKitDownload* download, gpointer) {
    tovelssh_step_mark("window: proxy credentials answered");
    g_signal_handlers_disconnect_matched(download, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_question_destination), nullptr);
    g_signal_handlers_disconnect_matched(download, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_question_finished), nullptr);
    g_object_unref(download);
  }

  static gboolean on_script_dialog(WebKitWebView* view, ::WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    auto wrapped = std::make_shared<EngineScriptDialog>(dialog, text_of(webkit_web_view_get_uri(view)));
    if (self->events_.on_script_dialog)
      guarded("showing a page dialog", [&] { self->events_.on_script_dialog(std::move(wrapped)); });
    // Without a handler, or when the handler let go of it, the dialog is
    // dismissed as its last reference goes. The engine never shows its own.
    return TRUE;
  }

  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    auto wrapped = std::make_shared<EnginePermission>(request, text_of(webkit_web_view_get_uri(view)));
    if (self->events_.on_permission)
      guarded("asking for a permission", [&] { self->events_.on_permission(std::move(wrapped)); });
    return TRUE;
  }

  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    ProcessFailure failure = ProcessFailure::Crashed;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) failure = ProcessFailure::OutOfMemory;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) failure = ProcessFailure::Terminated;
    self->complete(LoadError::Other, "The web process stopped.");
    if (self->events_.on_process_failed)
      guarded("reporting a stopped web process", [&] { self->events_.on_process_failed(failure); });
  }

  static void on_counted_matches(WebKitFindController*, guint count, gpointer data) {
    auto* self = static_cast<EngineView*>(data);
    if (self->pending_counts_ > 0) self->pending_counts_ -= 1;
    if (self->pending_counts_ != 0 || !self->counted_) return;
    auto counted = self->counted_;
    guarded("reporting matches", [&] { counted(count); });
  }

  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
    GError* error = nullptr;
    JSCValue* value = completion->async_function
                          ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
                          : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    ScriptResult outcome;
    if (value) {
      outcome.ok = true;
      char* json = jsc_value_to_json(value, 0);
      outcome.json = json ? json : "null";
      g_free(json);
      g_object_unref(value);
    } else {
      outcome.error = error && error->message ? error->message : "The script failed.";
    }
    if (error) g_error_free(error);
    if (completion->done) guarded("reporting a script's result", [&] { completion->done(outcome); });
  }

  std::shared_ptr<EngineEnvironment> environment_;
  Ref<WebKitWebView> view_;
  Ref<WebKitUserContentManager> content_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  Navigation navigation_;
  // When the documents the view commits have drawn (gone before the view).
  std::unique_ptr<DocumentPictures> pictures_;
  LoadError refused_challenge_ = LoadError::None;  // since the last navigation allowed
  std::string allowed_uri_;                        // of the last navigation allowed, until it starts
  std::uint64_t next_navigation_id_ = 0;
  std::function<void(std::size_t)> counted_;
  int pending_counts_ = 0;
  bool starting_download_ = false;
};

std::unique_ptr<WebView> EngineEnvironment::create_view() {
  // The view made ahead, with its running web process, serves first.
  auto view = seed_ ? std::make_unique<EngineView>(shared_from_this(), seed_.get(), true)
                    : std::make_unique<EngineView>(shared_from_this(), nullptr);
  seed_.reset();
  meet_proxy_challenge(*view);
  return view;
}

void EngineEnvironment::meet_proxy_challenge(EngineView& view) {
  // Once the session has its credentials (before that the proxy cannot be
  // answered, and a later view, or the same one once its session is ready,
  // asks).
  if (!proxy_asked_ && credentials_ && credentials_()) {
    proxy_asked_ = true;
    view.ask_proxy_credentials();
  }
}

void EngineEnvironment::start_process() {
  if (seed_) return;
  auto content = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  seed_ = Ref<WebKitWebView>::retain(WEBKIT_WEB_VIEW(
      g_object_new(page_view_get_type(), "web-context", context_.get(), "network-session", session_.get(), "settings",
                   settings_.get(), "user-content-manager", content.get(), nullptr)));
  // A script in the view's first, empty document starts its web process
  // and sets its page up, without the network or the proxy. Nothing is
  // loaded: the view is the session's first tab as it is, with no page in
  // its history. (A page loaded here, or a view related to this one, would
  // have the engine keep this process for as long as the tab lives, even
  // after its page went on to another site.)
  webkit_web_view_evaluate_javascript(seed_.get(), "0", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void EngineEnvironment::on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) {
  if (g_object_get_data(G_OBJECT(download), download_key) || g_object_get_data(G_OBJECT(download), question_key)) return;
  EngineView* view = EngineView::of(webkit_download_get_web_view(download));
  // A download the view itself asked for is wrapped by its caller.
  if (!view || view->starting_own_download()) {
    if (!view) webkit_download_cancel(download);
    return;
  }
  view->download_started(EngineDownload::wrap(download));
}

std::unique_ptr<WebView> EngineNewWindow::create_view() {
  if (created_) throw std::logic_error("The new window's view was made already.");
  created_ = true;
  auto view = std::make_unique<EngineView>(opener_.shared_environment(), opener_.widget());
  widget_ = view->widget();
  alive_ = view->lifetime();
  return view;
}

WebKitWebView* EngineNewWindow::result() const { return alive_.expired() ? nullptr : widget_; }

// --- Favicon -----------------------------------------------------------------

std::optional<Favicon> EngineView::favicon(int size) const {
  GdkTexture* texture = webkit_web_view_get_favicon(view_.get());
  if (!texture) return std::nullopt;
  const int width = gdk_texture_get_width(texture);
  const int height = gdk_texture_get_height(texture);
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return std::nullopt;
  // Downloaded as cairo's ARGB32: premultiplied, native order (BGRA here).
  cairo_surface_t* source = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_flush(source);
  gdk_texture_download(texture, cairo_image_surface_get_data(source),
                       static_cast<gsize>(cairo_image_surface_get_stride(source)));
  cairo_surface_mark_dirty(source);

  cairo_surface_t* image = source;
  const int out_width = size > 0 ? size : width;
  const int out_height = size > 0 ? size : height;
  if (size > 0 && (size != width || size != height)) {
    image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(image);
    cairo_scale(cr, static_cast<double>(size) / width, static_cast<double>(size) / height);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(image);
  }

  Favicon icon;
  icon.width = out_width;
  icon.height = out_height;
  icon.bgra.resize(static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_height) * 4);
  const unsigned char* pixels = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < out_height; ++y) {
    for (int x = 0; x < out_width; ++x) {
      std::uint32_t argb;
      std::memcpy(&argb, pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(x) * 4, 4);
      const unsigned alpha = argb >> 24;
      unsigned red = (argb >> 16) & 0xff, green = (argb >> 8) & 0xff, blue = argb & 0xff;
      if (alpha != 0 && alpha != 255) {
        red = (red * 255 + alpha / 2) / alpha;
        green = (green * 255 + alpha / 2) / alpha;
        blue = (blue * 255 + alpha / 2) / alpha;
      }
      std::uint8_t* out = icon.bgra.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(out_width) + static_cast<std::size_t>(x)) * 4;
      out[0] = static_cast<std::uint8_t>(blue > 255 ? 255 : blue);
      out[1] = static_cast<std::uint8_t>(green > 255 ? 255 : green);
      out[2] = static_cast<std::uint8_t>(red > 255 ? 255 : red);
      out[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  if (image != source) cairo_surface_destroy(image);
  cairo_surface_destroy(source);
  return icon;
}

// --- Engine ------------------------------------------------------------------

class WebKitEngine final : public Engine {
 public:
  std::shared_ptr<Environment> create_environment(const EnvironmentOptions& options) override {
    return std::make_shared<EngineEnvironment>(options);
  }
  bool can_start_without_waiting() const override { return !web_content_display_starting(); }
};

}  // namespace

std::unique_ptr<Engine> create_webkit_engine() { return std::make_unique<WebKitEngine>(); }

namespace {

// The warm-up's objects, released together once its page is loaded (or failed).
struct WarmUp {
  Ref<WebKitWebContext> context;
  Ref<WebKitNetworkSession> session;
  Ref<WebKitWebView> view;
};

WarmUp* warm_up_running = nullptr;
bool warm_up_started = false;

void end_warm_up_now() {
  if (!warm_up_running) return;
  tovelssh_step_mark("window: warm-up done");
  delete std::exchange(warm_up_running, nullptr);
}

gboolean end_warm_up(gpointer) {
  end_warm_up_now();
  return G_SOURCE_REMOVE;
}

void on_warm_up_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // Not inside the view's own signal: the view goes from an idle callback.
  if (event == WEBKIT_LOAD_FINISHED && warm_up_running) g_idle_add(end_warm_up, nullptr);
}

}  // namespace

void warm_up_webkit() {
  if (warm_up_started || environment_made) return;
  // The web processes' own display comes first; the UI does not wait for it.
  if (web_content_display_starting()) {
    g_timeout_add(50, [](gpointer) -> gboolean {
      warm_up_webkit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    return;
  }
  warm_up_started = true;
  // Not tried again here: the first page says why pages cannot be shown.
  if (!web_content_display_failure().empty()) return;
  wait_for_web_content_display();
  if (!web_content_display_failure().empty()) return;
  tovelssh_step_mark("window: warm-up start");
  auto warm = std::make_unique<WarmUp>();
  size_caches_for_app_pages();
  warm->context = Ref<WebKitWebContext>::adopt(webkit_web_context_new());
  share_web_content_display(warm->context.get());
  // Nothing is kept and nothing leaves this machine: an empty page of a
  // session that stores nothing.
  warm->session = Ref<WebKitNetworkSession>::adopt(webkit_network_session_new_ephemeral());
  warm->view = Ref<WebKitWebView>::retain(WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", warm->context.get(), "network-session", warm->session.get(), nullptr)));
  g_signal_connect(warm->view.get(), "load-changed", G_CALLBACK(on_warm_up_load), nullptr);
  // A failed load still ends with a finished event.
  webkit_web_view_load_uri(warm->view.get(), "about:blank");
  warm_up_running = warm.release();
}

GtkWidget* gtk_widget_of(WebView& view) {
  auto* webkit_view = dynamic_cast<EngineView*>(&view);
  return webkit_view ? GTK_WIDGET(webkit_view->widget()) : nullptr;
}

}  // namespace tc::web
