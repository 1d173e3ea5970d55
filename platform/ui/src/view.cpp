/*
 * Keeps a tree of views inside a host and routes painting, mouse, keys and focus through it. Each
 * view owns its children and stores its bounds relative to its parent, so coordinates are shifted
 * at every level between view and host. The host holds plain pointers to the focused, hot and
 * captured views, the default and cancel buttons and the native children; view_detaching clears
 * them before a view leaves the tree or dies. Callbacks can change the tree or the focus, which is
 * why the host reads its pointers again after calling out.
 */
#include "tc/ui/view.hpp"

#include <algorithm>
#include <utility>

namespace tc::ui {

// ---------------------------------------------------------------- View

View::View() = default;

// Detaching walks the children too and clears their host, so their own destructors, which run
// later, do not call it again.
View::~View() {
  if (host_) host_->view_detaching(*this);
}

// Takes ownership; the child must not be null. Without a host the child just waits in the tree
// until attach reaches it from above. The invalidate comes last, as it does nothing before the
// child has a host.
View& View::add_child(std::unique_ptr<View> child) {
  View& added = *child;
  added.parent_ = this;
  children_.push_back(std::move(child));
  if (host_) {
    added.attach(host_);
    host_->views_changed();
    added.invalidate();
  }
  return added;
}

// Hands the child back to the caller, or nullptr when it is not a direct child. Its area is
// invalidated first, while parent and host are still there to place it.
std::unique_ptr<View> View::remove_child(View& child) {
  const auto it = std::find_if(children_.begin(), children_.end(),
                               [&](const auto& c) { return c.get() == &child; });
  if (it == children_.end()) return nullptr;
  if (host_) {
    child.invalidate();
    host_->view_detaching(child);
  }
  std::unique_ptr<View> removed = std::move(*it);
  children_.erase(it);
  removed->parent_ = nullptr;
  if (host_) host_->views_changed();
  return removed;
}

// Goes from last to first; each returned pointer is dropped at once, which destroys the child.
void View::remove_all_children() {
  while (!children_.empty()) remove_child(*children_.back());
}

// Passes the host down the whole subtree, parents before children, so native views are registered
// in tree order.
void View::attach(ViewHost* host) {
  host_ = host;
  if (host) host->view_attached(*this);
  for (auto& child : children_) child->attach(host);
}

// Invalidates twice, once for the area left behind and once for the new one. on_bounds_changed
// runs before the host is told, so children moved there are already in place.
void View::set_bounds(const Rect& bounds) {
  if (bounds == bounds_) return;
  invalidate();
  bounds_ = bounds;
  on_bounds_changed();
  if (host_) host_->views_changed();
  invalidate();
}

// Adds up the offsets of this view and all its ancestors: (2, 3) in a view at (10, 5) within a
// parent at (100, 50) under a root at (0, 0) gives (112, 58).
Point View::to_host(Point local) const {
  for (const View* v = this; v; v = v->parent_) {
    local.x += v->bounds_.left;
    local.y += v->bounds_.top;
  }
  return local;
}

Point View::from_host(Point in_host) const {
  const Point origin = to_host({0, 0});
  return {in_host.x - origin.x, in_host.y - origin.y};
}

Rect View::rect_in_host() const {
  const Point origin = to_host({0, 0});
  return Rect::from_size(origin.x, origin.y, bounds_.width(), bounds_.height());
}

void View::set_visible(bool visible) {
  if (visible == visible_) return;
  // invalidate() skips views that are not drawn, so hiding invalidates before the flag changes and
  // showing after it.
  if (!visible) invalidate();
  visible_ = visible;
  if (host_) host_->views_changed();
  if (visible) invalidate();
}

// The region is in this view's own coordinates and limits both painting and hit testing, children
// included.
void View::set_region(std::optional<Rect> region) {
  if (region == region_) return;
  invalidate();
  region_ = region;
  if (host_) host_->views_changed();
  invalidate();
}

namespace {

// A covered native child shows nothing and is no tab stop.
bool covered_native(const View& view) {
  return view.is_native() && static_cast<const NativeView&>(view).covered();
}
// ... and takes no keys, unless it is covered for sight alone.
bool native_without_keys(const View& view) {
  return view.is_native() && static_cast<const NativeView&>(view).covered_from_keys();
}

}  // namespace

// True when this view and its ancestors are all visible and its rectangle meets each region on the
// way up. With a parent region of 0 to 40 down, a child at 50 to 70 is not drawn. An empty
// rectangle skips the region test, and the ancestors' bounds are not looked at.
bool View::drawn() const noexcept {
  // This view's rectangle in the coordinates of each ancestor in turn.
  Rect rect = local_bounds();
  for (const View* v = this; v; v = v->parent_) {
    if (!v->visible_) return false;
    if (v->region_ && !rect.empty() && rect.intersect(*v->region_).empty()) return false;
    rect = rect.offset(v->bounds_.left, v->bounds_.top);
  }
  return true;
}

void View::set_enabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (host_ && !enabled) {
    // A disabled view cannot stay hot; set_hot also sends it its Leave event.
    if (host_->hot_ == this) host_->set_hot(nullptr);
  }
  on_state_changed();
}

bool View::enabled_in_tree() const noexcept {
  for (const View* v = this; v; v = v->parent_) {
    if (!v->enabled_) return false;
  }
  return true;
}

void View::focus() {
  if (host_) host_->set_focus(this);
}

void View::set_text(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  invalidate();
}

void View::set_cursor(Cursor cursor) {
  cursor_ = cursor;
  // Refreshed whenever some view is hot, not just this one, because the hot view may take its
  // cursor from an ancestor.
  if (host_ && host_->hot_) host_->refresh_cursor();
}

void View::invalidate() { invalidate(local_bounds()); }

// Does nothing without a host or while the view is not drawn, so callers need not check.
void View::invalidate(const Rect& local) {
  if (!host_ || !drawn()) return;
  const Point origin = to_host({0, 0});
  host_->invalidate(local.offset(origin.x, origin.y));
}

void View::paint(Canvas&) {}
// Returning false here, as in on_key, lets the host offer the event to the parent.
bool View::on_mouse(const MouseEvent&) { return false; }
bool View::on_key(const KeyEvent&) { return false; }
void View::on_state_changed() { invalidate(); }
void View::on_focus_changed(bool) {}
void View::on_bounds_changed() {}
bool View::hit_test(Point) const { return true; }
void View::activate() {}

// The area is local to the view; ViewHost::tooltip_at moves it to host coordinates.
std::optional<Tooltip> View::tooltip_at(Point) const {
  if (tooltip_.empty()) return std::nullopt;
  return Tooltip{tooltip_, local_bounds()};
}

// ---------------------------------------------------------------- Button

Button::Button(std::string text) {
  set_text(std::move(text));
  set_focusable(true);
}

void Button::paint(Canvas& canvas) {
  if (painter_) painter_(canvas, *this);
}

// A click is a left release inside a button that is still pressed. The host keeps pressed() up to
// date and clears it after the release has been delivered. Nothing of the button is touched after
// activate(), since the click may destroy it.
bool Button::on_mouse(const MouseEvent& event) {
  if (event.button != MouseButton::Left && event.kind != MouseEvent::Kind::Move) return false;
  if (event.kind == MouseEvent::Kind::Up && pressed() && local_bounds().contains(event.position)) {
    activate();
  }
  return true;
}

// Any modifier, Shift included, leaves the key to others.
bool Button::on_key(const KeyEvent& event) {
  if ((event.key == Key::Space || event.key == Key::Enter) && event.modifiers == 0) {
    activate();
    return true;
  }
  return false;
}

// Also reached from the keyboard and from the host's default and cancel buttons, so the enabled
// state is checked here.
void Button::activate() {
  if (!enabled_in_tree()) return;
  // A copy: the click may destroy the button.
  if (auto on_click = on_click_) on_click();
}

// ---------------------------------------------------------------- natives

NativeView::NativeView(std::unique_ptr<NativePeer> peer) : peer_(std::move(peer)) {
  set_focusable(true);
}

NativeView::~NativeView() {
  // The host must forget the native child while it is still one.
  if (host()) host()->view_detaching(*this);
}

bool NativeView::native_key(const KeyEvent&) { return false; }

void NativeView::set_covered(bool covered, bool keeps_keyboard) {
  // Keeping the keyboard has a meaning just for a covered view: (false, true) is stored as (false,
  // false), which also keeps the comparison below from seeing a change.
  keeps_keyboard = covered && keeps_keyboard;
  if (covered == covered_ && keeps_keyboard == keeps_keyboard_) return;
  covered_ = covered;
  keeps_keyboard_ = keeps_keyboard;
  if (host()) host()->native_covered(*this);
}

// While covered, the pointer falls through to what lies beneath.
bool NativeView::hit_test(Point) const { return !covered_; }

void TextField::on_focus_changed(bool focused) {
  if (on_focus_) on_focus_(focused);
}

// ---------------------------------------------------------------- ViewHost

ViewHost::ViewHost(HostSurface* surface, int dpi)
    : surface_(surface), dpi_(dpi), root_(std::make_unique<View>()) {
  // The root never gets a parent; views added below it receive the host through it.
  root_->attach(this);
}

// The tree goes first, while the other members still exist, because the views' destructors call
// view_detaching.
ViewHost::~ViewHost() { root_.reset(); }

// The root sits at the origin, so its coordinates are those of the host.
void ViewHost::resize(Size size) { root_->set_bounds({0, 0, size.width, size.height}); }

void ViewHost::set_background(Color color) {
  background_ = color;
  invalidate(root_->local_bounds());
}

// From here on the checks for a null surface_ skip the calls to it; a callback given to
// request_frame is then dropped without being run.
void ViewHost::detach_surface() { surface_ = nullptr; }

void ViewHost::paint(Canvas& canvas, const Rect& dirty) {
  if (background_) canvas.fill_rect(dirty, *background_);
  paint_view(canvas, *root_, dirty);
}

// `dirty` is in the parent's coordinates: 110, 60, 130, 80 for a view at (100, 50) becomes 10, 10,
// 30, 30 for its children. Children are painted after their parent and in order, so the last one
// is on top; view_at searches the other way round.
void ViewHost::paint_view(Canvas& canvas, View& view, const Rect& dirty) {
  if (!view.visible_) return;
  const Rect& rect = view.bounds_;
  if (rect.intersect(dirty).empty()) return;
  CanvasState state(canvas);
  canvas.translate(rect.left, rect.top);
  canvas.clip(view.region_ ? view.local_bounds().intersect(*view.region_) : view.local_bounds());
  view.paint(canvas);
  const Rect local_dirty = dirty.offset(-rect.left, -rect.top);
  for (auto& child : view.children_) paint_view(canvas, *child, local_dirty);
}

namespace {

MouseEvent localised(MouseEvent event, const View& view) {
  event.position = view.from_host(event.position);
  return event;
}

}  // namespace

// The capture is cleared before the view is told, so its handler already sees the host without
// one.
void ViewHost::end_capture() {
  View* released = std::exchange(captured_, nullptr);
  capture_button_ = MouseButton::None;
  if (released && released->pressed_) {
    released->pressed_ = false;
    released->on_state_changed();
  }
}

// The view that takes a press captures the mouse until the same button is released; until then
// moves, wheel and other buttons go to it wherever the pointer is.
bool ViewHost::dispatch_mouse(const MouseEvent& event) {
  using Kind = MouseEvent::Kind;
  // Offers the event to the view, then to its parents, until one takes it.
  const auto deliver = [&](View* view) {
    // A handler that destroys its view must return true: after false the loop goes on to read the
    // view's parent. A disabled view or ancestor ends the search.
    for (View* v = view; v; v = v->parent_) {
      if (!v->enabled_in_tree()) return false;
      if (v->on_mouse(localised(event, *v))) return true;
    }
    return false;
  };

  switch (event.kind) {
    case Kind::Leave:
      last_pointer_ = {-1, -1};
      // During a capture the hot view stays as it is until the release.
      if (!captured_) set_hot(nullptr);
      return false;

    case Kind::Move: {
      last_pointer_ = event.position;
      if (View* target = captured_) {
        const bool over = target->rect_in_host().contains(event.position);
        // Dragging off the view lifts the press and coming back restores it, so a release outside
        // is no click.
        if (target->pressed_ != over && capture_button_ == MouseButton::Left) {
          target->pressed_ = over;
          target->on_state_changed();
        }
        // The state change may have detached the view, which clears the capture, so the member is
        // read again instead of `target`.
        if (!captured_) return false;
        return captured_->on_mouse(localised(event, *captured_));
      }
      View* target = view_at(event.position);
      set_hot(target);
      return target && deliver(target);
    }

    case Kind::Down: {
      last_pointer_ = event.position;
      // A press of the button a capture still waits on: that capture's
      // release went elsewhere (to a native child that came under the
      // pointer between press and release), so it is over.
      if (captured_ && event.button == capture_button_) end_capture();
      View* target = captured_ ? captured_ : view_at(event.position);
      if (!target || !target->enabled_in_tree()) return false;
      // A second button pressed during a capture does not take it over: with left held, pressing
      // and releasing right leaves the left capture in place.
      if (!captured_) {
        captured_ = target;
        capture_button_ = event.button;
      }
      // Focus goes to the nearest focusable view, from the target upwards; with none, it stays
      // where it was.
      for (View* v = target; v; v = v->parent_) {
        if (v->focusable_) {
          if (v != focused_) set_focus(v);
          break;
        }
      }
      if (event.button == MouseButton::Left && captured_ == target) {
        target->pressed_ = true;
        target->on_state_changed();
      }
      return deliver(target);
    }

    case Kind::Up: {
      last_pointer_ = event.position;
      View* target = captured_ ? captured_ : view_at(event.position);
      // Delivered before the capture ends, because Button::on_mouse still needs pressed().
      const bool used = target && deliver(target);
      if (captured_ && event.button == capture_button_) {
        end_capture();
        // The hot view was frozen during the capture, so it is looked up afresh.
        set_hot(view_at(event.position));
      }
      return used;
    }

    case Kind::Wheel: {
      View* target = captured_ ? captured_ : view_at(event.position);
      return target && deliver(target);
    }
  }
  return false;
}

// Offers the key in turn to the key handler, the focused view and its parents, Tab movement, the
// default or cancel button, and last a focused native view, if to_native allows it. The first to
// take it ends the search.
bool ViewHost::dispatch_key(const KeyEvent& event, bool to_native) {
  if (key_handler_ && key_handler_(event)) return true;
  View* focused = focused_;
  // Such a view keeps the focus but gets no keys; just the local pointer is cleared.
  if (focused && (!focused->drawn() || !focused->enabled_in_tree() || native_without_keys(*focused))) focused = nullptr;
  if (focused) {
    if (focused->is_native()) {
      if (auto* field = dynamic_cast<TextField*>(focused); field && field->filter_key(event)) return true;
    } else {
      for (View* v = focused; v; v = v->parent_) {
        if (v->on_key(event)) return true;
        // The key may have changed the tree: stop when the focus moved away.
        if (focused_ != focused) return true;
      }
    }
  }
  // A page moves through its own fields and presses its own buttons: the
  // keys that would leave it or press a window's button are its own.
  const bool widget_keys = focused && focused->is_native() && static_cast<NativeView*>(focused)->wants_all_keys();
  // Shift is left out on purpose of the test, as Shift+Tab moves backwards.
  const bool plain = (event.modifiers & (modifier::control | modifier::alt | modifier::super)) == 0;
  if (event.key == Key::Tab && plain && !widget_keys) {
    const bool backwards = (event.modifiers & modifier::shift) != 0;
    focus_next(backwards);
    // Into a page, the Tab goes on: it takes the page to its first field
    // (Shift+Tab: its last), or leaves it resting on the page when it has none.
    auto* entered = focused_ && focused_->is_native() ? static_cast<NativeView*>(focused_) : nullptr;
    if (entered && entered != focused && entered->wants_all_keys()) {
      entered->tabbed_into(backwards);
      // tabbed_into may itself have moved the focus; then the key is not passed on.
      if (focused_ == entered) {
        if (surface_) surface_->pass_key(*entered, event);
        else entered->native_key(event);
      }
    }
    return true;
  }
  if (event.modifiers == 0 && !widget_keys && (event.key == Key::Enter || event.key == Key::Escape)) {
    // A focused Button has already taken a plain Enter in its on_key, so it wins over the default
    // button.
    View* button = event.key == Key::Enter ? default_button_ : cancel_button_;
    if (button && button->drawn() && button->enabled_in_tree()) {
      button->activate();
      return true;
    }
  }
  // Compared with focused_ again, as the text field's filter may have moved the focus.
  if (focused && focused == focused_ && focused->is_native() && to_native) {
    return static_cast<NativeView*>(focused)->native_key(event);
  }
  return false;
}

void ViewHost::set_focus(View* view) {
  if (view == focused_) {
    // Asking again for a focused native view repeats the call to the surface but not the
    // notifications.
    if (view && view->is_native() && surface_) surface_->focus_native(*static_cast<NativeView*>(view));
    return;
  }
  View* old = focused_;
  // Set before any callback, so the old view's handlers already see the new focus. The old view
  // must survive on_focus_changed, as it is used right after.
  focused_ = view;
  if (old) {
    old->focused_ = false;
    old->on_focus_changed(false);
    old->on_state_changed();
  }
  if (surface_) {
    if (view && view->is_native()) {
      surface_->focus_native(*static_cast<NativeView*>(view));
    } else {
      surface_->focus_views();
    }
  }
  // If a callback moved the focus meanwhile, that later choice stands and this view is not told it
  // has the focus.
  if (view && focused_ == view) {
    view->focused_ = true;
    view->on_focus_changed(true);
    view->on_state_changed();
  }
}

// For a native view that already has the platform's focus: it updates the host's record without
// calling the surface. A report about the view set_focus has just recorded returns at once.
void ViewHost::native_focused(NativeView& view) {
  if (focused_ == &view) return;
  View* old = focused_;
  focused_ = &view;
  if (old) {
    old->focused_ = false;
    old->on_focus_changed(false);
    old->on_state_changed();
  }
  if (focused_ == &view) {
    view.focused_ = true;
    view.on_focus_changed(true);
  }
}

// Collects the tab stops in tree order, skipping hidden or disabled subtrees, and wraps at both
// ends. Returns false when there are none.
bool ViewHost::focus_next(bool backwards) {
  std::vector<View*> stops;
  const auto collect = [&](auto&& self, View& v) -> void {
    if (!v.visible_ || !v.enabled_) return;
    if (v.focusable_ && v.drawn() && !covered_native(v)) stops.push_back(&v);
    for (auto& child : v.children_) self(self, *child);
  };
  collect(collect, *root_);
  if (stops.empty()) return false;
  const auto it = std::find(stops.begin(), stops.end(), focused_);
  const auto count = static_cast<std::ptrdiff_t>(stops.size());
  std::ptrdiff_t next;
  if (it == stops.end()) {
    next = backwards ? count - 1 : 0;
  } else {
    // Stepping back adds count - 1 rather than subtracting 1, which keeps the value from going
    // negative: of 4 stops, index 0 goes to (0 + 3) % 4 = 3.
    next = ((it - stops.begin()) + (backwards ? count - 1 : 1)) % count;
  }
  set_focus(stops[static_cast<std::size_t>(next)]);
  return true;
}

void ViewHost::set_hot(View* view) {
  if (view && !view->enabled_in_tree()) view = nullptr;
  if (view == hot_) return;
  View* old = hot_;
  hot_ = view;
  if (old) {
    old->hot_ = false;
    old->on_state_changed();
    MouseEvent leave;
    leave.kind = MouseEvent::Kind::Leave;
    leave.position = {-1, -1};
    // Sent to the old view alone, not offered to its parents.
    old->on_mouse(leave);
  }
  // The old view's handlers may have changed the hot view; the newer one is then left alone.
  if (view && hot_ == view) {
    view->hot_ = true;
    view->on_state_changed();
  }
  refresh_cursor();
}

void ViewHost::refresh_cursor() {
  if (!surface_) return;
  Cursor cursor = Cursor::Default;
  // The nearest view with a cursor of its own decides, from the hot view upwards.
  for (View* v = hot_; v; v = v->parent_) {
    if (v->cursor_ != Cursor::Default) {
      cursor = v->cursor_;
      break;
    }
  }
  surface_->set_cursor(cursor);
}

// Finds the deepest view at the point, trying the last child first as it is painted on top. A view
// whose hit_test refuses the point can still have children that are hit. Disabled views are found
// too; the callers deal with them.
View* ViewHost::view_at(Point point) const {
  const auto at = [&](auto&& self, View& v, Point p) -> View* {
    if (!v.visible_ || !v.bounds_.contains(p)) return nullptr;
    const Point local{p.x - v.bounds_.left, p.y - v.bounds_.top};
    if (v.region_ && !v.region_->contains(local)) return nullptr;
    for (auto it = v.children_.rbegin(); it != v.children_.rend(); ++it) {
      if (View* found = self(self, **it, local)) return found;
    }
    return v.hit_test(local) ? &v : nullptr;
  };
  return at(at, *root_, point);
}

std::optional<Tooltip> ViewHost::tooltip_at(Point point) const {
  // The nearest view with a tooltip wins, so a child without one shows its parent's.
  for (View* v = view_at(point); v; v = v->parent_) {
    if (auto tip = v->tooltip_at(v->from_host(point))) {
      const Point origin = v->to_host({0, 0});
      tip->area = tip->area.offset(origin.x, origin.y);
      return tip;
    }
  }
  return std::nullopt;
}

void ViewHost::invalidate(const Rect& rect) {
  if (surface_ && !rect.empty()) surface_->invalidate(rect);
}

void ViewHost::request_frame(std::function<void()> callback) {
  if (surface_) surface_->request_frame(std::move(callback));
}

void ViewHost::view_attached(View& view) {
  if (view.is_native()) {
    auto& native = static_cast<NativeView&>(view);
    natives_.push_back(&native);
    if (surface_) surface_->native_added(native);
  }
}

// Makes the host forget a view and its whole subtree. It also runs from destructors, so it sends
// the views no focus or state callbacks. The host_ check makes a repeated call harmless.
void ViewHost::view_detaching(View& view) {
  bool lost_hot = false;
  const auto forget = [&](auto&& self, View& v) -> void {
    if (v.host_ != this) return;
    for (auto& child : v.children_) self(self, *child);
    if (focused_ == &v) {
      focused_ = nullptr;
      v.focused_ = false;
    }
    if (hot_ == &v) {
      hot_ = nullptr;
      v.hot_ = false;
      lost_hot = true;
    }
    if (captured_ == &v) {
      captured_ = nullptr;
      capture_button_ = MouseButton::None;
      v.pressed_ = false;
    }
    if (default_button_ == &v) default_button_ = nullptr;
    if (cancel_button_ == &v) cancel_button_ = nullptr;
    const auto native = std::find(natives_.begin(), natives_.end(), &v);
    if (native != natives_.end()) {
      natives_.erase(native);
      if (surface_) surface_->native_removed(static_cast<NativeView&>(v));
    }
    v.host_ = nullptr;
  };
  forget(forget, view);
  // Done after the walk, when no pointer into the subtree is left.
  if (lost_hot) refresh_cursor();
}

void ViewHost::native_covered(NativeView& view) {
  // A view covered for sight alone keeps the focus.
  if (view.covered_from_keys() && focused_ == &view) set_focus(nullptr);
  if (surface_) surface_->native_layout_changed();
}

// Native children are placed by the surface, so it has to hear of changes to the tree; without any
// there is nothing to place.
void ViewHost::views_changed() {
  if (!natives_.empty() && surface_) surface_->native_layout_changed();
}

}  // namespace tc::ui
