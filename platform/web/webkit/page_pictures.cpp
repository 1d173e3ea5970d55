// When a document a page's view committed has drawn.
//
// The engine tells, in two ways together. It runs a document's animation
// frames only while it may draw that document: it holds them back from the
// commit until the document has something to show (or has loaded), and the
// run of them that comes first ends in the document's first picture. And
// the view asks the window to draw it anew only when the engine has handed
// it a new picture (or when it came on screen or changed size, which draws
// the picture it holds again).
//
// Where the engine paints in the page's own thread, the first run's picture
// has reached the view by the time the second run comes: the document has
// drawn then. Where it composites in a thread of its own, pictures come on a
// way of their own: the first run's picture is the first new one after that
// run (pictures of the document before, still on their way at the commit,
// come before it), and it may come a moment after the second run. Nothing else is waited for: no likeness of pixels, no count of
// frames. A document that takes its time to draw is waited for, however long
// it takes; a view off screen runs no animation frames, and tells once it is
// back and has drawn.
//
// The frames are asked for as each top document starts, before anything of
// it can draw, by a script in a world of its own: the page can neither stop
// nor fake it. It answers by messages; no call waits on the page meanwhile.
#include "page_pictures.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "tovelssh/step_times.h"

namespace tc::web {

namespace {

// The script world of the layer's own page scripts, which the page's own
// scripts neither see nor change.
constexpr char frames_world[] = "tovel-cove-frames";
// Its message handler, by which the world's scripts answer.
constexpr char frames_handler[] = "tovelCoveFrames";
constexpr char pictures_key[] = "tc-web-pictures";
// At the start of every top document: its first two runs of animation
// frames, each told with the document's address.
constexpr char frames_script[] =
    "(() => {"
    "  const uri = location.href;"
    "  const tell = run => webkit.messageHandlers.tovelCoveFrames.postMessage([run, uri]);"
    "  requestAnimationFrame(() => { tell(1); requestAnimationFrame(() => tell(2)); });"
    "})();";

// The page's widget.
struct TcPageView {
  WebKitWebView parent_instance;
};
struct TcPageViewClass {
  WebKitWebViewClass parent_class;
};
G_DEFINE_TYPE(TcPageView, tc_page_view, WEBKIT_TYPE_WEB_VIEW)

void tc_page_view_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  DocumentPictures* pictures = DocumentPictures::of(widget);
  if (!pictures) return GTK_WIDGET_CLASS(tc_page_view_parent_class)->snapshot(widget, snapshot);
  GtkSnapshot* own = gtk_snapshot_new();
  GTK_WIDGET_CLASS(tc_page_view_parent_class)->snapshot(widget, own);
  GskRenderNode* picture = gtk_snapshot_free_to_node(own);
  pictures->show(snapshot, picture);
  if (picture) gsk_render_node_unref(picture);
}
void tc_page_view_class_init(TcPageViewClass* klass) { GTK_WIDGET_CLASS(klass)->snapshot = tc_page_view_snapshot; }
void tc_page_view_init(TcPageView*) {}

// Scheme, host and port, the port named even where it is the scheme's own.
std::string origin_of(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return uri;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  int port = g_uri_get_port(parsed);
  if (port < 0) port = g_uri_get_scheme(parsed) && g_ascii_strcasecmp(scheme, "https") == 0 ? 443 : 80;
  char* lower_scheme = g_ascii_strdown(scheme ? scheme : "", -1);
  char* lower_host = g_ascii_strdown(host ? host : "", -1);
  std::string origin = std::string(lower_scheme) + "://" + lower_host + ":" + std::to_string(port);
  g_free(lower_scheme);
  g_free(lower_host);
  g_uri_unref(parsed);
  return origin;
}

}  // namespace

GType page_view_get_type() { return tc_page_view_get_type(); }

DocumentPictures::DocumentPictures(WebKitWebView* view, std::function<void(std::uint64_t)> drawn)
    : view_(view),
      content_(webkit_web_view_get_user_content_manager(view)),
      // The engine says which way it draws: composited wherever it can.
      composited_(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)) ==
                  WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS),
      drawn_(std::move(drawn)) {
  g_object_set_data(G_OBJECT(view_), pictures_key, this);
  g_signal_connect(view_, "map", G_CALLBACK(on_map), this);
  listeners()[content_].push_back(this);
}

DocumentPictures::~DocumentPictures() {
  if (report_source_) g_source_remove(report_source_);
  auto& views = listeners()[content_];
  std::erase(views, this);
  if (views.empty()) listeners().erase(content_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_set_data(G_OBJECT(view_), pictures_key, nullptr);
  if (kept_) gsk_render_node_unref(kept_);
}

std::map<WebKitUserContentManager*, std::vector<DocumentPictures*>>& DocumentPictures::listeners() {
  static std::map<WebKitUserContentManager*, std::vector<DocumentPictures*>> views;
  return views;
}

void DocumentPictures::listen(WebKitUserContentManager* content) {
  static constexpr char listened_key[] = "tc-web-frames";
  if (g_object_get_data(G_OBJECT(content), listened_key)) return;
  g_object_set_data(G_OBJECT(content), listened_key, content);
  g_signal_connect(content, (std::string("script-message-received::") + frames_handler).c_str(),
                   G_CALLBACK(on_frames_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, frames_handler, frames_world);
  WebKitUserScript* script =
      webkit_user_script_new_for_world(frames_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, frames_world, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

DocumentPictures* DocumentPictures::of(GtkWidget* widget) {
  return widget ? static_cast<DocumentPictures*>(g_object_get_data(G_OBJECT(widget), pictures_key)) : nullptr;
}

void DocumentPictures::on_map(GtkWidget*, gpointer self) {
  static_cast<DocumentPictures*>(self)->mapped_since_drawn_ = true;
}

void DocumentPictures::committed(std::uint64_t id, const std::string& uri) {
  if (report_source_) g_source_remove(std::exchange(report_source_, 0));
  shown_ = Shown{};
  shown_.id = id;
  shown_.uri = uri;
  // A picture of another origin never stands in for this one's.
  const std::string origin = origin_of(uri);
  if (origin != origin_ && kept_) gsk_render_node_unref(std::exchange(kept_, nullptr));
  origin_ = origin;
}

namespace {

// A probe of a loaded document that told no frames yet.
struct Probe {
  std::weak_ptr<void> alive;
  DocumentPictures* pictures;
  std::uint64_t id;
};

}  // namespace

void DocumentPictures::loaded(std::uint64_t id) {
  if (shown_.id != id || shown_.drawn || shown_.frames > 0) return;
  webkit_web_view_evaluate_javascript(view_, "0", -1, frames_world, nullptr, nullptr, on_probed,
                                      new Probe{alive_, this, id});
}

// A document that runs no scripts at all (a sandboxed one, say) tells no
// frames: it is taken as drawn once it has loaded, as nothing better can be
// known of it.
void DocumentPictures::on_probed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
    g_object_unref(value);
  if (!error) return;
  g_error_free(error);
  if (probe->alive.expired()) return;
  DocumentPictures* self = probe->pictures;
  if (self->shown_.id == probe->id && self->awaiting() && self->shown_.frames == 0) self->report_drawn();
}

void DocumentPictures::show(GtkSnapshot* snapshot, GskRenderNode* picture) {
  GtkWidget* widget = GTK_WIDGET(view_);
  const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  // Drawn again as it came on screen or at another size, the view shows the
  // picture it held; otherwise the engine asked for it with a new one.
  const bool new_picture =
      !mapped_since_drawn_ && width == drawn_width_ && height == drawn_height_ && scale == drawn_scale_;
  mapped_since_drawn_ = false;
  drawn_width_ = width;
  drawn_height_ = height;
  drawn_scale_ = scale;
  if (new_picture && picture && awaiting() && shown_.frames >= 1) {
    shown_.pictures_since_frames += 1;
    // Told once the window has this frame: nothing may change the window's
    // layout while it takes its pictures.
    if (drawn_now() && !report_source_)
      report_source_ = g_idle_add_full(
          G_PRIORITY_HIGH_IDLE,
          [](gpointer self) {
            auto* pictures = static_cast<DocumentPictures*>(self);
            pictures->report_source_ = 0;
            if (pictures->awaiting()) pictures->report_drawn();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
  }
  if (picture) {
    if (kept_) gsk_render_node_unref(kept_);
    kept_ = gsk_render_node_ref(picture);
    gtk_snapshot_append_node(snapshot, picture);
    return;
  }
  // The engine holds no picture at this moment (its drawing area is being
  // made anew): the last one it gave of this origin stands in, never the
  // window's empty background.
  if (kept_) gtk_snapshot_append_node(snapshot, kept_);
}

void DocumentPictures::on_frames_message(WebKitUserContentManager* content, JSCValue* value, gpointer) {
  if (!jsc_value_is_array(value)) return;
  JSCValue* run_value = jsc_value_object_get_property_at_index(value, 0);
  JSCValue* uri_value = jsc_value_object_get_property_at_index(value, 1);
  const int run = jsc_value_is_number(run_value) ? jsc_value_to_int32(run_value) : 0;
  char* uri = jsc_value_is_string(uri_value) ? jsc_value_to_string(uri_value) : nullptr;
  g_object_unref(run_value);
  g_object_unref(uri_value);
  const std::string document = uri ? uri : "";
  g_free(uri);
  if (run != 1 && run != 2) return;
  const auto found = listeners().find(content);
  if (found == listeners().end()) return;
  // Views that share the content manager (a page and the windows it
  // opened) hear each other's documents: the one that committed this
  // document's address takes it, else the one view waiting for that run.
  DocumentPictures* taker = nullptr;
  int waiting = 0;
  for (DocumentPictures* pictures : found->second) {
    if (!pictures->awaiting() || pictures->shown_.frames != run - 1) continue;
    ++waiting;
    if (!taker || (pictures->shown_.uri == document && taker->shown_.uri != document)) taker = pictures;
  }
  if (taker && (waiting == 1 || taker->shown_.uri == document)) taker->framed(run);
}

void DocumentPictures::framed(int run) {
  shown_.frames = run;
  if (drawn_now()) report_drawn();
}

bool DocumentPictures::drawn_now() const noexcept {
  if (shown_.frames < 2) return false;
  return !composited_ || shown_.pictures_since_frames >= 1;
}

void DocumentPictures::report_drawn() {
  shown_.drawn = true;
  tovelssh_step_mark("window: page drawn");
  if (!drawn_) return;
  const std::uint64_t id = shown_.id;
  try {
    drawn_(id);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Web view: reporting a drawn page failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "Web view: reporting a drawn page failed.\n");
  }
}

}  // namespace tc::web
