// When a document a page's view committed has drawn, and what the view shows
// until then.
//
// Two things together tell that a document has drawn: its animation frames,
// which run only as it draws (by the third, its first pictures have gone out
// to the window), and a picture in the view that is another than the one it
// held at the commit (pictures reach the window on a way of their own, at
// times frames after the animation frames). A new picture like the old in
// nearly every point cannot be told from it: some window frames after
// animation frames asked for once the load has ended, it counts as drawn.
// (Before the load ends, the engine may run a document's frames and still
// send no picture of it.) Nothing else ends the wait: a document that takes
// its time to draw is waited for, however long it takes.
//
// The frames are asked for by a script in a world of its own: the page can
// neither stop nor fake it. It answers by a message, and no call waits on
// the page meanwhile: a call left waiting (in a page that never draws again)
// would keep the view, and its web process, alive.
#include "page_pictures.hpp"

#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <utility>

#include "tovelssh/step_times.h"

namespace tc::web {

namespace {

// The script world of the layer's own page scripts, which the page's own
// scripts neither see nor change.
constexpr char frames_world[] = "tovel-cove-frames";
// Its message handler, by which the world's scripts answer.
constexpr char frames_handler[] = "tovelCoveFrames";
constexpr char frames_key[] = "tc-web-frames";
constexpr char pictures_key[] = "tc-web-pictures";
// Window frames after the document's frames before a picture like the one
// before counts as the document's own.
constexpr int frames_for_a_like_picture = 20;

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

// Back on screen: the page draws again. What it drew while off screen
// may never have reached the window, and the engine draws a page only
// when something in it changes; an animation frame asks for a picture.
void on_map(GtkWidget* widget, gpointer) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), "requestAnimationFrame(() => 0)", -1, frames_world,
                                      nullptr, nullptr, nullptr, nullptr);
}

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

Print print_of(GskRenderNode* picture) {
  Print print;
  if (!picture) return print;
  graphene_rect_t bounds;
  gsk_render_node_get_bounds(picture, &bounds);
  constexpr int reduction = 16;
  const float right = bounds.origin.x + bounds.size.width, bottom = bounds.origin.y + bounds.size.height;
  if (right < reduction || bottom < reduction) return print;
  print.width = static_cast<int>(right) / reduction;
  print.height = static_cast<int>(bottom) / reduction;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, print.width, print.height);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, 1.0 / reduction, 1.0 / reduction);
  gsk_render_node_draw(picture, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < print.height; ++y)
    print.bgra.insert(print.bgra.end(), data + y * stride, data + y * stride + print.width * 4);
  cairo_surface_destroy(surface);
  return print;
}

bool another_picture(const Print& now, const Print& before) {
  if (now.empty()) return false;
  if (before.empty()) return true;
  const int width = std::min(now.width, before.width), height = std::min(now.height, before.height);
  int differing = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* a = &now.bgra[static_cast<std::size_t>((y * now.width + x) * 4)];
      const std::uint8_t* b = &before.bgra[static_cast<std::size_t>((y * before.width + x) * 4)];
      for (int c = 0; c < 4; ++c)
        if (std::abs(a[c] - b[c]) > 24) {
          ++differing;
          break;
        }
    }
  return differing * 50 > width * height;  // more than 2 in 100 points
}

// A wait for a document's animation frames, or for window frames.
struct DocumentPictures::Wait {
  std::weak_ptr<void> alive;
  DocumentPictures* owner;
  std::uint64_t id;
  bool after_load = false;
};

DocumentPictures::DocumentPictures(WebKitWebView* view, std::function<void(std::uint64_t)> drawn)
    : view_(view), drawn_(std::move(drawn)) {
  g_object_set_data(G_OBJECT(view_), pictures_key, this);
  g_signal_connect(view_, "map", G_CALLBACK(on_map), this);
}

DocumentPictures::~DocumentPictures() {
  if (tick_) gtk_widget_remove_tick_callback(GTK_WIDGET(view_), tick_);
  std::erase_if(frames_waits(), [this](const auto& wait) { return wait.second.owner == this; });
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_set_data(G_OBJECT(view_), pictures_key, nullptr);
  if (last_picture_) gsk_render_node_unref(last_picture_);
}

void DocumentPictures::listen(WebKitUserContentManager* content) {
  if (g_object_get_data(G_OBJECT(content), frames_key)) return;
  g_object_set_data(G_OBJECT(content), frames_key, content);
  g_signal_connect(content, (std::string("script-message-received::") + frames_handler).c_str(),
                   G_CALLBACK(on_frames_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, frames_handler, frames_world);
}

DocumentPictures* DocumentPictures::of(GtkWidget* widget) {
  return widget ? static_cast<DocumentPictures*>(g_object_get_data(G_OBJECT(widget), pictures_key)) : nullptr;
}

void DocumentPictures::committed(std::uint64_t id, const std::string& uri) {
  if (tick_) gtk_widget_remove_tick_callback(GTK_WIDGET(view_), std::exchange(tick_, 0));
  shown_ = Shown{};
  shown_.id = id;
  shown_.before = print_of(last_picture_);
  const std::string origin = origin_of(uri);
  // Another app's picture never stands under this one's address, not even
  // for the moment before this one draws.
  shown_.empty_until_drawn = !origin_.empty() && origin != origin_;
  origin_ = origin;
  await_frames(false);
  if (shown_.empty_until_drawn) gtk_widget_queue_draw(GTK_WIDGET(view_));
}

void DocumentPictures::loaded(std::uint64_t id) {
  if (shown_.id != id || shown_.drawn) return;
  shown_.loaded = true;
  await_frames(true);
}

void DocumentPictures::show(GtkSnapshot* snapshot, GskRenderNode* picture) {
  if (last_picture_) gsk_render_node_unref(last_picture_);
  last_picture_ = picture ? gsk_render_node_ref(picture) : nullptr;
  if (awaiting() && !shown_.new_picture && another_picture(print_of(picture), shown_.before)) {
    shown_.new_picture = true;
    if (shown_.framed) watch_frames();
  }
  if (awaiting() && shown_.empty_until_drawn && !shown_.new_picture) {
    GdkRGBA background;
    webkit_web_view_get_background_color(view_, &background);
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(gtk_widget_get_width(GTK_WIDGET(view_))),
                                                      static_cast<float>(gtk_widget_get_height(GTK_WIDGET(view_))));
    gtk_snapshot_append_color(snapshot, &background, &bounds);
    return;
  }
  if (picture) gtk_snapshot_append_node(snapshot, picture);
}

void DocumentPictures::await_frames(bool after_load) {
  auto& waits = frames_waits();
  std::erase_if(waits, [this](const auto& wait) { return wait.second.owner == this && wait.second.id != shown_.id; });
  const std::uint64_t token = ++next_frames_token;
  waits[token] = Wait{alive_, this, shown_.id, after_load};
  const std::string script = "requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame("
                             "() => webkit.messageHandlers." + std::string(frames_handler) + ".postMessage(" +
                             std::to_string(token) + "))))";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, frames_world, nullptr, nullptr, on_frames_asked,
                                      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(token)));
}

std::map<std::uint64_t, DocumentPictures::Wait>& DocumentPictures::frames_waits() {
  static std::map<std::uint64_t, Wait> waits;
  return waits;
}

// The script could not ask (no document to run in): nothing answers.
void DocumentPictures::on_frames_asked(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
    g_object_unref(value);
  if (!error) return;
  g_error_free(error);
  frames_answered(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data)), true);
}

void DocumentPictures::on_frames_message(WebKitUserContentManager*, JSCValue* value, gpointer) {
  if (!jsc_value_is_number(value)) return;
  frames_answered(static_cast<std::uint64_t>(jsc_value_to_double(value)), false);
}

void DocumentPictures::frames_answered(std::uint64_t token, bool failed) {
  auto& waits = frames_waits();
  const auto found = waits.find(token);
  if (found == waits.end()) return;
  const Wait wait = found->second;
  waits.erase(found);
  if (wait.alive.expired()) return;
  DocumentPictures* self = wait.owner;
  if (self->shown_.id != wait.id || self->shown_.drawn) return;
  // A document the script could not wait in is taken as one whose frames
  // ran once it has loaded: nothing better can be known of it. (Before, the
  // wait asked again at the load's end answers.)
  if (failed && !self->shown_.loaded) return;
  self->shown_.framed = true;
  if (wait.after_load || failed) self->shown_.framed_after_load = true;
  self->watch_frames();
}

void DocumentPictures::watch_frames() {
  if (tick_) return;
  tick_ = gtk_widget_add_tick_callback(GTK_WIDGET(view_), on_window_frame, new Wait{alive_, this, shown_.id},
                                       [](gpointer held) { delete static_cast<Wait*>(held); });
}

// Each window frame after the document's animation frames, until its
// picture is in the view (then the next frame shows it), or while a picture
// like the one before is counted towards the document's own.
gboolean DocumentPictures::on_window_frame(GtkWidget*, GdkFrameClock*, gpointer data) {
  const auto* wait = static_cast<Wait*>(data);
  if (wait->alive.expired()) return G_SOURCE_REMOVE;
  DocumentPictures* self = wait->owner;
  const auto done = [self] {
    self->tick_ = 0;
    return G_SOURCE_REMOVE;
  };
  if (self->shown_.id != wait->id || self->shown_.drawn) return done();
  if (self->shown_.new_picture ||
      (self->shown_.framed_after_load && ++self->shown_.like_frames >= frames_for_a_like_picture)) {
    self->tick_ = 0;
    self->report_drawn();
    return G_SOURCE_REMOVE;
  }
  // Nothing to count until a new picture comes, or the frames asked for
  // after the load run.
  if (!self->shown_.framed_after_load) return done();
  return G_SOURCE_CONTINUE;
}

void DocumentPictures::report_drawn() {
  shown_.drawn = true;
  shown_.before = Print{};
  // What the view holds shows now, in place of the empty page.
  if (shown_.empty_until_drawn) gtk_widget_queue_draw(GTK_WIDGET(view_));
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
