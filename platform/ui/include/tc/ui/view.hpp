// Views: the tree of rectangles that a window or popup paints and that
// receives input, the host that routes events through it, and native
// children (text fields, read-only text, web views) placed by their view.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/ui/canvas.hpp"
#include "tc/ui/geometry.hpp"
#include "tc/ui/input.hpp"

namespace tc::ui {

class ViewHost;
class NativeView;

struct Tooltip {
  std::string text;
  Rect area;  // where the tip belongs, in the view's coordinates
};

class View {
 public:
  View();
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Tree. Children paint in order (later ones on top) and are hit first from the top.
  View* parent() const noexcept { return parent_; }
  View& add_child(std::unique_ptr<View> child);
  template <class T, class... Args>
  T& emplace_child(Args&&... args) {
    return static_cast<T&>(add_child(std::make_unique<T>(std::forward<Args>(args)...)));
  }
  // Takes the child out of the tree (its focus, hover and capture end).
  std::unique_ptr<View> remove_child(View& child);
  void remove_all_children();
  const std::vector<std::unique_ptr<View>>& children() const noexcept { return children_; }
  ViewHost* host() const noexcept { return host_; }

  // Bounds in the parent's coordinates; the view paints in its own, with
  // (0, 0) at its top-left corner.
  const Rect& bounds() const noexcept { return bounds_; }
  void set_bounds(const Rect& bounds);
  Rect local_bounds() const noexcept { return {0, 0, bounds_.width(), bounds_.height()}; }
  // The view's rectangle and a point of it in the host's coordinates.
  Rect rect_in_host() const;
  Point to_host(Point local) const;
  Point from_host(Point in_host) const;

  bool visible() const noexcept { return visible_; }
  void set_visible(bool visible);
  // The part of the view that shows, in its own coordinates (as a window
  // region does): outside it neither the view nor its children paint or
  // take the pointer, and a child wholly outside it is not drawn (a native
  // child hides, a tab stop is passed over). Nothing: the whole view.
  void set_region(std::optional<Rect> region);
  const std::optional<Rect>& region() const noexcept { return region_; }
  // Visible, and so are all its ancestors, and no ancestor's region cuts it
  // away wholly.
  bool drawn() const noexcept;
  bool enabled() const noexcept { return enabled_; }
  void set_enabled(bool enabled);
  // Enabled, and so are all its ancestors.
  bool enabled_in_tree() const noexcept;
  // A tab stop: Tab and Shift+Tab move the focus through these, in tree order.
  bool focusable() const noexcept { return focusable_; }
  void set_focusable(bool focusable) { focusable_ = focusable; }

  // Set by the host: the pointer is over the view, a button went down on it
  // and the pointer is still over it, it has the keyboard focus.
  bool hot() const noexcept { return hot_; }
  bool pressed() const noexcept { return pressed_; }
  bool focused() const noexcept { return focused_; }
  void focus();

  // The view's text: a button's caption, a text field's content.
  virtual std::string text() const { return text_; }
  virtual void set_text(std::string text);
  const std::string& tooltip() const noexcept { return tooltip_; }
  void set_tooltip(std::string text) { tooltip_ = std::move(text); }
  // Defaults to the text.
  std::string accessible_name() const { return accessible_name_.empty() ? text() : accessible_name_; }
  void set_accessible_name(std::string name) { accessible_name_ = std::move(name); }
  Cursor cursor() const noexcept { return cursor_; }
  void set_cursor(Cursor cursor);

  // Repaints the view (or a part of it, in its own coordinates).
  void invalidate();
  void invalidate(const Rect& local);

  virtual void paint(Canvas& canvas);
  // Mouse events in the view's coordinates; false passes the event to the parent.
  virtual bool on_mouse(const MouseEvent& event);
  // Keys while the view has the focus; false passes the key to the parent.
  virtual bool on_key(const KeyEvent& event);
  // Hot, pressed, focused or enabled changed; the default repaints.
  virtual void on_state_changed();
  virtual void on_focus_changed(bool focused);
  virtual void on_bounds_changed();
  // What the pointer at this point of the view shows as tooltip.
  virtual std::optional<Tooltip> tooltip_at(Point local) const;
  // False lets the pointer reach what lies below the view at this point.
  virtual bool hit_test(Point local) const;
  // Run by the default and cancel buttons (Enter, Escape) and by Space on a button.
  virtual void activate();
  virtual bool is_native() const noexcept { return false; }

 private:
  friend class ViewHost;
  void attach(ViewHost* host);

  View* parent_ = nullptr;
  ViewHost* host_ = nullptr;
  std::vector<std::unique_ptr<View>> children_;
  Rect bounds_;
  std::optional<Rect> region_;
  bool visible_ = true;
  bool enabled_ = true;
  bool focusable_ = false;
  bool hot_ = false;
  bool pressed_ = false;
  bool focused_ = false;
  Cursor cursor_ = Cursor::Default;
  std::string text_;
  std::string tooltip_;
  std::string accessible_name_;
};

// A push button whose face the program paints (owner drawn): it takes the
// focus, shows hot and pressed states and reports a click.
class Button : public View {
 public:
  using Painter = std::function<void(Canvas&, const Button&)>;
  explicit Button(std::string text = {});

  void set_painter(Painter painter) { painter_ = std::move(painter); }
  void set_on_click(std::function<void()> on_click) { on_click_ = std::move(on_click); }

  void paint(Canvas& canvas) override;
  bool on_mouse(const MouseEvent& event) override;
  bool on_key(const KeyEvent& event) override;
  void activate() override;

 private:
  Painter painter_;
  std::function<void()> on_click_;
};

// The backend's side of a native child; each backend derives its own.
class NativePeer {
 public:
  virtual ~NativePeer() = default;
};

// A view whose area a native widget fills. A view without a peer stands for
// a native child in headless tests. The web view host derives from this.
class NativeView : public View {
 public:
  explicit NativeView(std::unique_ptr<NativePeer> peer);
  ~NativeView() override;
  NativePeer* peer() const noexcept { return peer_.get(); }
  bool is_native() const noexcept override { return true; }

  // A key the host did not take (not a shortcut, Tab, default or cancel
  // key) that goes to the native widget; a backend without a native widget
  // handles it here. Returns true when the key was used.
  virtual bool native_key(const KeyEvent& event);
  // A widget with a focus chain and buttons of its own (a web page): while
  // it has the focus, Tab, Shift+Tab, Enter and Escape are its keys, not the
  // host's focus chain, default and cancel buttons. The window's shortcuts
  // still come first.
  virtual bool wants_all_keys() const noexcept { return false; }
  // Tab (Shift+Tab when `backwards`) moved the keyboard here from the host's
  // own views. A widget with a focus chain of its own starts that chain
  // afresh: the same key follows and takes it to the chain's first (last)
  // element, as Tab does in a window that just opened.
  virtual void tabbed_into(bool backwards) { (void)backwards; }

  // Covered: the native child stays in its window and goes on drawing as it
  // does on screen, but nothing of it shows and it takes neither the pointer
  // nor the keyboard (it is no tab stop, and a focus it had goes to the
  // views). Hiding a web page stops its drawing, and what it drew while
  // hidden may be lost; a page the window shows something else in place of
  // for a while is covered instead. A hidden child stays hidden.
  // `keeps_keyboard`: covered for sight alone (a page whose new document
  // has come and not drawn yet), it may have the keyboard and take it, and
  // what is typed reaches it as it would on screen; it is still no tab stop
  // and takes no pointer.
  void set_covered(bool covered, bool keeps_keyboard = false);
  bool covered() const noexcept { return covered_; }
  // Covered, and no keys may reach it.
  bool covered_from_keys() const noexcept { return covered_ && !keeps_keyboard_; }
  bool hit_test(Point local) const override;

 private:
  std::unique_ptr<NativePeer> peer_;
  bool covered_ = false;
  bool keeps_keyboard_ = false;
};

struct TextFieldOptions {
  bool password = false;   // hidden characters; the text lives in wiped memory
  bool read_only = false;
  int max_length = 0;      // in characters; 0 for no limit
};

// A single-line text field.
class TextField : public NativeView {
 public:
  using NativeView::NativeView;

  virtual void set_placeholder(std::string text) = 0;
  virtual void select_all() = 0;
  // Character offsets; end -1 for the end of the text.
  virtual void select_range(int start, int end) = 0;
  virtual std::pair<int, int> selection() const = 0;
  virtual void set_read_only(bool read_only) = 0;
  virtual bool read_only() const = 0;
  virtual void set_font(const Font& font) = 0;
  virtual void clear_undo() = 0;
  // A password field shows its characters while revealed; others ignore it.
  virtual void set_revealed(bool revealed) = 0;

  // Sees every key while the field has the focus, before the field; true consumes it.
  void set_key_filter(std::function<bool(const KeyEvent&)> filter) { key_filter_ = std::move(filter); }
  bool filter_key(const KeyEvent& event) { return key_filter_ && key_filter_(event); }
  // After every change the user makes (typing, deleting, cutting, pasting);
  // set_text does not report.
  void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }
  void set_on_focus(std::function<void(bool)> on_focus) { on_focus_ = std::move(on_focus); }
  void on_focus_changed(bool focused) override;

 protected:
  void changed() {
    if (on_change_) on_change_();
  }

 private:
  std::function<bool(const KeyEvent&)> key_filter_;
  std::function<void()> on_change_;
  std::function<void(bool)> on_focus_;
};

// Read-only multi-line text that can be selected and copied.
class TextView : public NativeView {
 public:
  using NativeView::NativeView;
  virtual void set_font(const Font& font) = 0;
  virtual void select_all() = 0;
};

// What a host needs from the window or popup that shows it.
class HostSurface {
 public:
  virtual ~HostSurface() = default;
  virtual void invalidate(const Rect& rect) = 0;
  virtual void set_cursor(Cursor cursor) = 0;
  // Gives the keyboard focus to a native child, or back to the views.
  virtual void focus_native(NativeView& view) = 0;
  virtual void focus_views() = 0;
  // The key that moved the focus into a native child that wants all keys
  // (Tab into a page) goes on to that child, as if it had had the focus.
  virtual void pass_key(NativeView& view, const KeyEvent& event) { view.native_key(event); }
  virtual void native_added(NativeView& view) = 0;
  virtual void native_removed(NativeView& view) = 0;
  // Bounds or visibility of views changed: native children are placed again.
  virtual void native_layout_changed() = 0;
  // Runs the callback once, at the next frame of the display.
  virtual void request_frame(std::function<void()> callback) = 0;
};

// Routes input through a view tree and paints it: hit testing, hover,
// pointer capture while a button is down, keyboard focus with Tab and
// Shift+Tab, and the default (Enter) and cancel (Escape) buttons.
class ViewHost {
 public:
  explicit ViewHost(HostSurface* surface = nullptr, int dpi = 96);
  ~ViewHost();
  ViewHost(const ViewHost&) = delete;
  ViewHost& operator=(const ViewHost&) = delete;

  View& root() noexcept { return *root_; }
  int dpi() const noexcept { return dpi_; }
  void set_dpi(int dpi) { dpi_ = dpi; }
  Size size() const noexcept { return root_->bounds().size(); }
  void resize(Size size);
  // Painted under the views; transparent at first.
  void set_background(Color color);
  HostSurface* surface() const noexcept { return surface_; }
  // Detaches the surface (its window is going away): nothing reaches it any more.
  void detach_surface();

  void paint(Canvas& canvas, const Rect& dirty);

  // Events in host coordinates. Return true when a view used the event.
  bool dispatch_mouse(const MouseEvent& event);
  // Runs the key handler, the focused view and its parents, then Tab,
  // default and cancel (unless the focused native child wants all keys). A
  // key nobody took while a native child has the focus goes to that child
  // (NativeView::native_key) when `to_native` is set; the GTK backend clears
  // it and lets the widget have the event. A Tab that moves the focus into a
  // native child that wants all keys goes on to it (HostSurface::pass_key).
  bool dispatch_key(const KeyEvent& event, bool to_native = true);
  // Sees every key first (window shortcuts); true consumes it.
  void set_key_handler(std::function<bool(const KeyEvent&)> handler) { key_handler_ = std::move(handler); }

  View* focused() const noexcept { return focused_; }
  void set_focus(View* view);
  // A native child took the focus by itself (a click into it).
  void native_focused(NativeView& view);
  // Moves the focus to the next (or previous) tab stop; false when there is none.
  bool focus_next(bool backwards = false);
  View* hot() const noexcept { return hot_; }
  View* captured() const noexcept { return captured_; }
  void set_default_button(View* view) { default_button_ = view; }
  void set_cancel_button(View* view) { cancel_button_ = view; }
  View* default_button() const noexcept { return default_button_; }
  View* cancel_button() const noexcept { return cancel_button_; }

  // The topmost drawn view at the point that takes hits (nullptr for none).
  View* view_at(Point point) const;
  std::optional<Tooltip> tooltip_at(Point point) const;  // area in host coordinates
  const std::vector<NativeView*>& native_views() const noexcept { return natives_; }
  void invalidate(const Rect& rect);
  void request_frame(std::function<void()> callback);

 private:
  friend class View;
  friend class NativeView;
  void view_attached(View& view);
  void view_detaching(View& view);
  void native_covered(NativeView& view);
  void views_changed();
  void set_hot(View* view);
  // Ends the pointer capture: the view it held is no longer pressed.
  void end_capture();
  void refresh_cursor();
  void paint_view(Canvas& canvas, View& view, const Rect& dirty);

  HostSurface* surface_;
  int dpi_;
  std::unique_ptr<View> root_;
  std::optional<Color> background_;
  View* focused_ = nullptr;
  View* hot_ = nullptr;
  View* captured_ = nullptr;
  MouseButton capture_button_ = MouseButton::None;
  View* default_button_ = nullptr;
  View* cancel_button_ = nullptr;
  std::vector<NativeView*> natives_;
  std::function<bool(const KeyEvent&)> key_handler_;
  Point last_pointer_{-1, -1};
};

}  // namespace tc::ui
