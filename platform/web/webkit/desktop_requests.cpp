#include "desktop_requests.hpp"

#include <glib/gi18n.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "webkit_shared.hpp"

namespace tc::web {
namespace {

constexpr char owner_key[] = "tc-web-desktop-owner";
constexpr char drop_key[] = "tc-web-desktop-drop";
constexpr char hint_key[] = "tc-web-file-chooser-hint";
constexpr char hint_handler[] = "tcFileChooser";

// What the engine does not tell, this script (in the page's own world, so
// that it sees the page's calls) says ahead, over the same channel as the
// request it precedes:
// - A file chooser tells whether several files may be chosen, but not
//   whether its field asks for a folder (webkitdirectory). The field's
//   click, however it comes (a person's, a label's, a script's click() or
//   showPicker()), reaches the window first: true for a folder field.
// - Where the window has no camera or microphone, the engine refuses a
//   page's request for one by itself, asking nobody: the kind it asked for.
// A page that lies only changes what its own chooser offers (the person
// still chooses) or what its own status line says.
constexpr char hint_script[] = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tcFileChooser;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const mark = (input) => {
    try { if (input instanceof HTMLInputElement && input.type === 'file') post(!!input.webkitdirectory); } catch (e) {}
  };
  const prototype = HTMLInputElement.prototype;
  const click = prototype.click;
  prototype.click = function () { mark(this); return click.apply(this, arguments); };
  if (prototype.showPicker) {
    const showPicker = prototype.showPicker;
    prototype.showPicker = function () { mark(this); return showPicker.apply(this, arguments); };
  }
  addEventListener('click', (event) => mark(event.target), true);
  if (window.MediaDevices && MediaDevices.prototype.getUserMedia) {
    const getUserMedia = MediaDevices.prototype.getUserMedia;
    MediaDevices.prototype.getUserMedia = function (constraints) {
      try {
        const video = !!(constraints && constraints.video), audio = !!(constraints && constraints.audio);
        if (video || audio) post(video && audio ? 'camera and microphone' : video ? 'camera' : 'microphone');
      } catch (e) {}
      return getUserMedia.apply(this, arguments);
    };
  }
})();)JS";

// A field's kind is taken for the chooser that follows it at once.
constexpr auto hint_lifetime = std::chrono::seconds(10);

struct ChooserHint {
  bool folder = false;
  std::chrono::steady_clock::time_point when;
};

// The views that share a content manager (a page and the windows it opened).
using Owners = std::vector<WebView*>;
constexpr char owners_key[] = "tc-web-desktop-owners";

Owners* owners_of(WebKitUserContentManager* content) {
  return content ? static_cast<Owners*>(g_object_get_data(G_OBJECT(content), owners_key)) : nullptr;
}

void on_hint(WebKitUserContentManager* content, JSCValue* value, gpointer) {
  auto* hint = static_cast<ChooserHint*>(g_object_get_data(G_OBJECT(content), hint_key));
  if (hint && jsc_value_is_boolean(value)) {
    hint->folder = jsc_value_to_boolean(value);
    hint->when = std::chrono::steady_clock::now();
    return;
  }
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string asked = text_of(text);
  g_free(text);
  const PermissionKind kind = asked == "camera"                  ? PermissionKind::Camera
                              : asked == "microphone"            ? PermissionKind::Microphone
                              : asked == "camera and microphone" ? PermissionKind::CameraAndMicrophone
                                                                 : PermissionKind::Other;
  if (kind == PermissionKind::Other) return;
  // The message does not name its view: each view of the content manager
  // hears of it (a page and the windows it opened are one app's).
  const Owners* owners = owners_of(content);
  if (!owners) return;
  const Owners copy = *owners;
  for (WebView* owner : copy)
    if (owner->events().on_devices_asked) guarded("telling of devices asked for", [&] { owner->events().on_devices_asked(kind); });
}

// Whether the chooser now asked for is a folder field's (once).
bool take_folder_hint(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  auto* hint = content ? static_cast<ChooserHint*>(g_object_get_data(G_OBJECT(content), hint_key)) : nullptr;
  if (!hint) return false;
  const bool folder = hint->folder && std::chrono::steady_clock::now() - hint->when < hint_lifetime;
  hint->folder = false;
  return folder;
}

// WebKit reads the chosen paths as URL text and decodes its escapes: a "%"
// of a file name must reach it escaped.
std::string escaped_path(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '%')
      out += "%25";
    else
      out += c;
  }
  return out;
}

class EngineFileChooser final : public FileChooserRequest {
 public:
  EngineFileChooser(WebKitFileChooserRequest* request, std::string uri, bool folder)
      : request_(Ref<WebKitFileChooserRequest>::retain(request)), uri_(std::move(uri)), folder_(folder) {
    multiple_ = webkit_file_chooser_request_get_select_multiple(request);
    if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request))
      for (std::size_t i = 0; types[i]; ++i) mime_types_.emplace_back(types[i]);
  }
  ~EngineFileChooser() override { cancel(); }

  const std::string& uri() const override { return uri_; }
  bool multiple() const override { return multiple_; }
  bool folder() const override { return folder_; }
  const std::vector<std::string>& mime_types() const override { return mime_types_; }
  void select(const std::vector<std::filesystem::path>& paths) override {
    if (!request_) return;
    if (paths.empty()) return cancel();
    std::vector<std::string> texts;
    for (const auto& path : paths) texts.push_back(escaped_path(path.string()));
    std::vector<const gchar*> list;
    for (const auto& text : texts) list.push_back(text.c_str());
    list.push_back(nullptr);
    auto request = std::move(request_);
    webkit_file_chooser_request_select_files(request.get(), list.data());
  }
  void cancel() override {
    if (auto request = std::move(request_)) webkit_file_chooser_request_cancel(request.get());
  }
  bool answered() const override { return !request_; }

 private:
  Ref<WebKitFileChooserRequest> request_;
  std::string uri_;
  bool folder_;
  bool multiple_ = false;
  std::vector<std::string> mime_types_;
};

WebView* owner_of(WebKitWebView* view) { return static_cast<WebView*>(g_object_get_data(G_OBJECT(view), owner_key)); }

gboolean on_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  auto chooser = std::make_shared<EngineFileChooser>(request, text_of(webkit_web_view_get_uri(view)),
                                                     take_folder_hint(view));
  WebView* owner = owner_of(view);
  if (owner && owner->events().on_file_chooser)
    guarded("asking for files", [&] { owner->events().on_file_chooser(std::move(chooser)); });
  // Unanswered, it is cancelled as its last reference goes; the engine's
  // own chooser is never shown.
  return TRUE;
}

gboolean on_notification(WebKitWebView* view, WebKitNotification* notification, gpointer) {
  WebView* owner = owner_of(view);
  if (owner && owner->events().on_notification) {
    const WebNotification shown{text_of(webkit_notification_get_title(notification)),
                                text_of(webkit_notification_get_body(notification)),
                                text_of(webkit_web_view_get_uri(view))};
    guarded("showing a notification", [&] { owner->events().on_notification(shown); });
  }
  // Never the engine's own road, through a bus the sandbox does not have.
  return TRUE;
}

// Files dragged from the desktop's file manager name paths of the person's
// folders, which nothing of the window can read: the page would get files
// that fail as it reads them. Such a drop is taken here, before the engine
// sees it, and refused. A link dragged from a browser (which offers its
// own URL formats beside the list) still reaches the page.
bool carries_files(GdkDrop* drop) {
  GdkContentFormats* formats = gdk_drop_get_formats(drop);
  const bool files = gdk_content_formats_contain_mime_type(formats, "text/uri-list") ||
                     gdk_content_formats_contain_mime_type(formats, "application/vnd.portal.filetransfer") ||
                     gdk_content_formats_contain_mime_type(formats, "application/vnd.portal.files");
  const bool link = gdk_content_formats_contain_mime_type(formats, "_NETSCAPE_URL") ||
                    gdk_content_formats_contain_mime_type(formats, "text/x-moz-url");
  return files && !link;
}

gboolean on_drop_accept(GtkDropTargetAsync*, GdkDrop* drop, gpointer) { return carries_files(drop); }

GdkDragAction on_drop_motion(GtkDropTargetAsync*, GdkDrop*, double, double, gpointer) {
  return static_cast<GdkDragAction>(0);
}

gboolean on_drop(GtkDropTargetAsync* target, GdkDrop* drop, double, double, gpointer) {
  gdk_drop_finish(drop, static_cast<GdkDragAction>(0));
  auto* view = WEBKIT_WEB_VIEW(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(target)));
  WebView* owner = owner_of(view);
  if (owner && owner->events().on_file_drop_refused)
    guarded("refusing dropped files", [&] { owner->events().on_file_drop_refused(); });
  return TRUE;
}

// --- Printing ----------------------------------------------------------------

struct PrintJob {
  Ref<WebKitPrintOperation> operation;
  std::function<void(const std::string&)> done;
  std::string error;
};

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  job->error = error && error->message ? error->message : "Could not print the page.";
}

void on_print_finished(WebKitPrintOperation* operation, gpointer data) {
  std::unique_ptr<PrintJob> job(static_cast<PrintJob*>(data));
  g_signal_handlers_disconnect_by_data(operation, data);
  if (job->done) guarded("reporting a print job", [&] { job->done(job->error); });
}

}  // namespace

void listen_for_desktop_requests(WebKitWebView* view, WebKitUserContentManager* content, WebView& owner) {
  g_object_set_data(G_OBJECT(view), owner_key, &owner);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_notification), nullptr);
  // Before the engine's own drop target, which listens as the drop bubbles.
  GtkDropTargetAsync* target = gtk_drop_target_async_new(nullptr, static_cast<GdkDragAction>(
                                                                      GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
  g_signal_connect(target, "accept", G_CALLBACK(on_drop_accept), nullptr);
  g_signal_connect(target, "drag-enter", G_CALLBACK(on_drop_motion), nullptr);
  g_signal_connect(target, "drag-motion", G_CALLBACK(on_drop_motion), nullptr);
  g_signal_connect(target, "drop", G_CALLBACK(on_drop), nullptr);
  gtk_widget_add_controller(GTK_WIDGET(view), GTK_EVENT_CONTROLLER(target));
  g_object_set_data(G_OBJECT(view), drop_key, target);

  if (!content) return;
  if (!owners_of(content))
    g_object_set_data_full(G_OBJECT(content), owners_key, new Owners{},
                           [](gpointer data) { delete static_cast<Owners*>(data); });
  owners_of(content)->push_back(&owner);
  // Once for each content manager, which related views share.
  if (g_object_get_data(G_OBJECT(content), hint_key)) return;
  g_object_set_data_full(G_OBJECT(content), hint_key, new ChooserHint{},
                         [](gpointer data) { delete static_cast<ChooserHint*>(data); });
  g_signal_connect(content, (std::string("script-message-received::") + hint_handler).c_str(), G_CALLBACK(on_hint),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, hint_handler, nullptr);
  WebKitUserScript* script = webkit_user_script_new(hint_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void stop_listening_for_desktop_requests(WebKitWebView* view, WebView& owner) {
  if (owner_of(view) != &owner) return;
  g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(on_file_chooser), nullptr);
  g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(on_notification), nullptr);
  if (auto* target = static_cast<GtkEventController*>(g_object_get_data(G_OBJECT(view), drop_key))) {
    gtk_widget_remove_controller(GTK_WIDGET(view), target);
    g_object_set_data(G_OBJECT(view), drop_key, nullptr);
  }
  g_object_set_data(G_OBJECT(view), owner_key, nullptr);
  if (Owners* owners = owners_of(webkit_web_view_get_user_content_manager(view)))
    std::erase(*owners, &owner);
}

// The engine's network process runs in the window's own view: it reads the
// chosen files as a form or a script sends them. The page's process opens
// each chosen file itself too (for its date) and lists a chosen folder's
// contents itself (a folder field), so the folder is bound into its own
// sandbox, read-only, where it sees nothing else of the window's.
void share_upload_folder(WebKitWebContext* context, const std::filesystem::path& folder) {
  if (!folder.empty()) webkit_web_context_add_path_to_sandbox(context, folder.c_str(), TRUE);
}

void print_view(WebKitWebView* view, const std::filesystem::path& file, const std::string& settings,
                const std::string& format, std::function<void(const std::string&)> done) {
  const auto fail = [&](const std::string& message) {
    if (done) done(message);
  };
  GError* error = nullptr;
  char* uri = g_filename_to_uri(std::filesystem::absolute(file).c_str(), nullptr, &error);
  if (!uri) {
    const std::string message = error && error->message ? error->message : "Invalid file name.";
    if (error) g_error_free(error);
    return fail(message);
  }
  GtkPrintSettings* print_settings = nullptr;
  GtkPageSetup* page_setup = nullptr;
  if (!settings.empty()) {
    GKeyFile* key_file = g_key_file_new();
    if (g_key_file_load_from_data(key_file, settings.data(), settings.size(), G_KEY_FILE_NONE, nullptr)) {
      print_settings = gtk_print_settings_new_from_key_file(key_file, nullptr, nullptr);
      page_setup = gtk_page_setup_new_from_key_file(key_file, nullptr, nullptr);
    }
    g_key_file_free(key_file);
    if (!print_settings) {
      g_free(uri);
      if (page_setup) g_object_unref(page_setup);
      return fail("The print settings are not valid.");
    }
  }
  if (!print_settings) print_settings = gtk_print_settings_new();
  // The desktop's printer for files, under the name its backend gives it
  // in the user's language.
  gtk_print_settings_set_printer(print_settings, g_dgettext("gtk40", "Print to File"));
  gtk_print_settings_set(print_settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, format.c_str());
  gtk_print_settings_set(print_settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);

  auto* job = new PrintJob{Ref<WebKitPrintOperation>::adopt(webkit_print_operation_new(view)), std::move(done), {}};
  webkit_print_operation_set_print_settings(job->operation.get(), print_settings);
  g_object_unref(print_settings);
  if (page_setup) {
    webkit_print_operation_set_page_setup(job->operation.get(), page_setup);
    g_object_unref(page_setup);
  }
  g_signal_connect(job->operation.get(), "failed", G_CALLBACK(on_print_failed), job);
  g_signal_connect(job->operation.get(), "finished", G_CALLBACK(on_print_finished), job);
  webkit_print_operation_print(job->operation.get());
}

}  // namespace tc::web
