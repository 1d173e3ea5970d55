// What a page's view puts on the screen of the documents it holds (see
// page_pictures.cpp): when a newly committed document has drawn, and what
// shows until then.
#pragma once

#include <webkit/webkit.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tc::web {

// The type of every page's widget: the engine's web view, whose pictures
// the layer sees as the window takes them.
GType page_view_get_type();

// A picture as a small image, a point for each 16 by 16 pixels of the view:
// enough to tell one picture from another.
struct Print {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;
  bool empty() const noexcept { return bgra.empty(); }
};
Print print_of(GskRenderNode* picture);
// Whether a picture is another than the one before, where both show: the
// same page drawn again at another size (or with a caret blinking) is not.
bool another_picture(const Print& now, const Print& before);

// The first picture of each document a view commits. The engine draws
// nothing of a new document until it has something to show, and the view
// keeps the picture of the document before meanwhile, for as long as that
// takes (seconds, while a big app's script builds its page on a busy
// machine). `drawn` is told once the document's own picture is in the view;
// until then, a view that committed a document of another origin shows an
// empty page (its background) instead of the picture before.
class DocumentPictures {
 public:
  DocumentPictures(WebKitWebView* view, std::function<void(std::uint64_t id)> drawn);
  ~DocumentPictures();
  DocumentPictures(const DocumentPictures&) = delete;
  DocumentPictures& operator=(const DocumentPictures&) = delete;

  // Once for each content manager (related views share theirs): the
  // document's frames answer through it.
  static void listen(WebKitUserContentManager* content);
  // The watcher of a page's widget, or null.
  static DocumentPictures* of(GtkWidget* widget);

  // The navigation's document is the view's now.
  void committed(std::uint64_t id, const std::string& uri);
  // Its load has ended.
  void loaded(std::uint64_t id);
  // The window takes the view's picture (the widget's snapshot): what it
  // shows goes to `snapshot`.
  void show(GtkSnapshot* snapshot, GskRenderNode* picture);
  // Whether the document committed last shows no picture of its own yet.
  bool awaiting() const noexcept { return shown_.id != 0 && !shown_.drawn; }

 private:
  struct Wait;
  struct Shown {
    std::uint64_t id = 0;
    bool loaded = false;
    bool framed = false;             // its animation frames ran
    bool framed_after_load = false;  // ... ones asked for after its load had ended
    bool new_picture = false;        // a picture other than `before` was taken since
    bool drawn = false;
    bool empty_until_drawn = false;  // the picture before is another origin's
    Print before;                    // the picture the view held at the commit
    int like_frames = 0;             // window frames counted towards a like picture
  };

  void await_frames(bool after_load);
  // The waits for animation frames, by the token their answer names.
  static std::map<std::uint64_t, Wait>& frames_waits();
  static inline std::uint64_t next_frames_token = 0;
  static void frames_answered(std::uint64_t token, bool failed);
  static void on_frames_asked(GObject* source, GAsyncResult* result, gpointer data);
  static void on_frames_message(WebKitUserContentManager*, JSCValue* value, gpointer);
  void watch_frames();
  static gboolean on_window_frame(GtkWidget*, GdkFrameClock*, gpointer data);
  void report_drawn();

  WebKitWebView* view_;
  std::function<void(std::uint64_t)> drawn_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  Shown shown_;
  std::string origin_;                     // of the document committed last
  GskRenderNode* last_picture_ = nullptr;  // the view's picture as the window last took it
  guint tick_ = 0;  // the window frames watched, while they are
};

}  // namespace tc::web
