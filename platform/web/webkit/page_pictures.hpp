// What a page's view puts on the screen of the documents it holds (see
// page_pictures.cpp): when a newly committed document has drawn.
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

// The first picture of each document a view commits. The engine draws
// nothing of a new document until it has something to show, and the view
// keeps the picture of the document before meanwhile, for as long as that
// takes (seconds, while a big app's script builds its page on a busy
// machine). `drawn` is told once the engine has handed the view the
// document's own picture, which the window's next frame shows wherever the
// view lies.
class DocumentPictures {
 public:
  DocumentPictures(WebKitWebView* view, std::function<void(std::uint64_t id)> drawn);
  ~DocumentPictures();
  DocumentPictures(const DocumentPictures&) = delete;
  DocumentPictures& operator=(const DocumentPictures&) = delete;

  // Once for each content manager (related views share theirs): every top
  // document of its views tells its first frames through it.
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
  struct Shown {
    std::uint64_t id = 0;
    std::string uri;
    bool drawn = false;
    int frames = 0;                 // its runs of animation frames so far (two are waited for)
    int pictures_since_frames = 0;  // new pictures the engine handed the view since its first run
  };

  // The document's run of animation frames `run` (1 or 2) came.
  void framed(int run);
  // Whether what the engine told shows that the document's own picture
  // reached the view.
  bool drawn_now() const noexcept;
  // The pictures of the views of a content manager, whose documents' frames
  // answer through it.
  static std::map<WebKitUserContentManager*, std::vector<DocumentPictures*>>& listeners();
  static void on_frames_message(WebKitUserContentManager* content, JSCValue* value, gpointer);
  static void on_probed(GObject* source, GAsyncResult* result, gpointer data);
  static void on_map(GtkWidget*, gpointer self);
  void report_drawn();

  WebKitWebView* view_;
  WebKitUserContentManager* content_;
  // The engine composites the page's layers in a thread of its own and
  // hands the view its pictures one at a time (else it paints them in the
  // page's own thread, in order with everything else the page tells).
  bool composited_;
  std::function<void(std::uint64_t)> drawn_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  Shown shown_;
  std::string origin_;             // of the document committed last
  GskRenderNode* kept_ = nullptr;  // the last picture the engine gave, of this origin
  // What the window last drew the view for, to tell the engine's new
  // pictures from the same picture drawn again for the window's own reasons.
  int drawn_width_ = 0;
  int drawn_height_ = 0;
  int drawn_scale_ = 0;
  bool mapped_since_drawn_ = true;
  guint report_source_ = 0;
};

}  // namespace tc::web
