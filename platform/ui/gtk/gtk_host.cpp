// A view host on GTK: an area the views paint on and an overlay that
// places native children; GDK events become the layer's events.
#include <algorithm>
#include <cmath>
#include <utility>

#include "gtk_internal.hpp"

namespace tc::ui::gtk {

unsigned modifiers_of(GdkModifierType state) {
  unsigned m = 0;
  if (state & GDK_SHIFT_MASK) m |= modifier::shift;
  if (state & GDK_CONTROL_MASK) m |= modifier::control;
  if (state & GDK_ALT_MASK) m |= modifier::alt;
  if (state & GDK_SUPER_MASK) m |= modifier::super;
  return m;
}

KeyEvent key_event(guint keyval, GdkModifierType state) {
  KeyEvent e;
  e.modifiers = modifiers_of(state);
  e.caps_lock = (state & GDK_LOCK_MASK) != 0;
  const guint lower = gdk_keyval_to_lower(keyval);
  if (lower >= GDK_KEY_a && lower <= GDK_KEY_z) e.key = letter_key(static_cast<int>(lower - GDK_KEY_a));
  else if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) e.key = digit_key(static_cast<int>(keyval - GDK_KEY_0));
  else if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9)
    e.key = static_cast<Key>(static_cast<int>(Key::KeypadDigit0) + static_cast<int>(keyval - GDK_KEY_KP_0));
  else if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12)
    e.key = static_cast<Key>(static_cast<int>(Key::F1) + static_cast<int>(keyval - GDK_KEY_F1));
  else {
    switch (keyval) {
      case GDK_KEY_Return: case GDK_KEY_KP_Enter: case GDK_KEY_ISO_Enter: e.key = Key::Enter; break;
      case GDK_KEY_Escape: e.key = Key::Escape; break;
      case GDK_KEY_Tab: case GDK_KEY_KP_Tab: case GDK_KEY_ISO_Left_Tab: e.key = Key::Tab; break;
      case GDK_KEY_BackSpace: e.key = Key::Backspace; break;
      case GDK_KEY_Delete: case GDK_KEY_KP_Delete: e.key = Key::Delete; break;
      case GDK_KEY_Insert: case GDK_KEY_KP_Insert: e.key = Key::Insert; break;
      case GDK_KEY_space: case GDK_KEY_KP_Space: e.key = Key::Space; break;
      case GDK_KEY_Left: case GDK_KEY_KP_Left: e.key = Key::Left; break;
      case GDK_KEY_Right: case GDK_KEY_KP_Right: e.key = Key::Right; break;
      case GDK_KEY_Up: case GDK_KEY_KP_Up: e.key = Key::Up; break;
      case GDK_KEY_Down: case GDK_KEY_KP_Down: e.key = Key::Down; break;
      case GDK_KEY_Home: case GDK_KEY_KP_Home: e.key = Key::Home; break;
      case GDK_KEY_End: case GDK_KEY_KP_End: e.key = Key::End; break;
      case GDK_KEY_Page_Up: case GDK_KEY_KP_Page_Up: e.key = Key::PageUp; break;
      case GDK_KEY_Page_Down: case GDK_KEY_KP_Page_Down: e.key = Key::PageDown; break;
      case GDK_KEY_equal: case GDK_KEY_plus: e.key = Key::Plus; break;
      case GDK_KEY_minus: case GDK_KEY_underscore: e.key = Key::Minus; break;
      case GDK_KEY_KP_Add: e.key = Key::KeypadAdd; break;
      case GDK_KEY_KP_Subtract: e.key = Key::KeypadSubtract; break;
      case GDK_KEY_Menu: e.key = Key::ContextMenu; break;
      case GDK_KEY_Back: e.key = Key::BrowserBack; break;
      case GDK_KEY_Forward: e.key = Key::BrowserForward; break;
      case GDK_KEY_Caps_Lock: e.key = Key::CapsLock; break;
      case GDK_KEY_Shift_L: case GDK_KEY_Shift_R: e.key = Key::Shift; break;
      case GDK_KEY_Control_L: case GDK_KEY_Control_R: e.key = Key::Control; break;
      case GDK_KEY_Alt_L: case GDK_KEY_Alt_R: case GDK_KEY_Meta_L: case GDK_KEY_Meta_R: e.key = Key::Alt; break;
      default: break;
    }
  }
  if ((e.modifiers & (modifier::control | modifier::alt | modifier::super)) == 0) {
    const gunichar c = gdk_keyval_to_unicode(keyval);
    if (c >= 0x20 && c != 0x7F) {
      char text[8] = {};
      e.text.assign(text, static_cast<std::size_t>(g_unichar_to_utf8(c, text)));
    }
  }
  return e;
}

namespace {

MouseButton button_of(guint button) {
  switch (button) {
    case 1: return MouseButton::Left;
    case 2: return MouseButton::Middle;
    case 3: return MouseButton::Right;
    default: return MouseButton::None;
  }
}

const char* cursor_name(Cursor cursor) {
  switch (cursor) {
    case Cursor::Pointer: return "pointer";
    case Cursor::Text: return "text";
    case Cursor::Move: return "move";
    case Cursor::ResizeHorizontal: return "ew-resize";
    case Cursor::ResizeVertical: return "ns-resize";
    case Cursor::Wait: return "wait";
    case Cursor::NotAllowed: return "not-allowed";
    case Cursor::Default: break;
  }
  return nullptr;
}

struct FrameData {
  std::function<void()> callback;
};

// The outermost widget of a view host: it holds the overlay and takes
// GTK's own Tab moves (a web page that hands the keyboard back at either
// end of its fields asks its window for the next widget) into the views'
// focus chain, so that the focus goes where Tab goes everywhere else.
struct TcHostBox {
  GtkWidget parent_instance;
  HostWidgets* widgets;
};
struct TcHostBoxClass {
  GtkWidgetClass parent_class;
};

G_DEFINE_TYPE(TcHostBox, tc_host_box, GTK_TYPE_WIDGET)

gboolean tc_host_box_focus(GtkWidget* widget, GtkDirectionType direction) {
  auto* box = reinterpret_cast<TcHostBox*>(widget);
  // Only a move from inside: a window that looks for its first focus
  // keeps GTK's own choice.
  const bool tab = direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_TAB_BACKWARD;
  if (box->widgets && tab && gtk_widget_get_focus_child(widget))
    return box->widgets->tab_focus(direction == GTK_DIR_TAB_BACKWARD) ? TRUE : FALSE;
  return GTK_WIDGET_CLASS(tc_host_box_parent_class)->focus(widget, direction);
}

void tc_host_box_dispose(GObject* object) {
  while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(object))) gtk_widget_unparent(child);
  G_OBJECT_CLASS(tc_host_box_parent_class)->dispose(object);
}

void tc_host_box_class_init(TcHostBoxClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = tc_host_box_dispose;
  GTK_WIDGET_CLASS(klass)->focus = tc_host_box_focus;
  gtk_widget_class_set_layout_manager_type(GTK_WIDGET_CLASS(klass), GTK_TYPE_BIN_LAYOUT);
}

void tc_host_box_init(TcHostBox* box) { box->widgets = nullptr; }

// The area the views paint on. Not a GtkDrawingArea: that one paints all of
// itself for any change.
struct TcHostArea {
  GtkWidget parent_instance;
  HostWidgets* widgets;
};
struct TcHostAreaClass {
  GtkWidgetClass parent_class;
};

G_DEFINE_TYPE(TcHostArea, tc_host_area, GTK_TYPE_WIDGET)

void tc_host_area_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  if (HostWidgets* widgets = reinterpret_cast<TcHostArea*>(widget)->widgets)
    widgets->snapshot_area(snapshot, gtk_widget_get_width(widget), gtk_widget_get_height(widget));
}

void tc_host_area_size_allocate(GtkWidget* widget, int width, int height, int) {
  if (HostWidgets* widgets = reinterpret_cast<TcHostArea*>(widget)->widgets) widgets->area_allocated(width, height);
}

// The desktop's fonts changed: everything paints anew. (The views take
// their colours from the program's theme, which repaints them itself.)
void tc_host_area_system_setting_changed(GtkWidget* widget, GtkSystemSetting setting) {
  if (HostWidgets* widgets = reinterpret_cast<TcHostArea*>(widget)->widgets) widgets->invalidate_all();
  GTK_WIDGET_CLASS(tc_host_area_parent_class)->system_setting_changed(widget, setting);
}

void tc_host_area_class_init(TcHostAreaClass* klass) {
  GTK_WIDGET_CLASS(klass)->snapshot = tc_host_area_snapshot;
  GTK_WIDGET_CLASS(klass)->size_allocate = tc_host_area_size_allocate;
  GTK_WIDGET_CLASS(klass)->system_setting_changed = tc_host_area_system_setting_changed;
  gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), GTK_ACCESSIBLE_ROLE_IMG);
}

void tc_host_area_init(TcHostArea* area) { area->widgets = nullptr; }

gboolean run_frame(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto& frame = *static_cast<FrameData*>(data);
  if (auto callback = std::move(frame.callback)) callback();
  return G_SOURCE_REMOVE;
}

}  // namespace

HostWidgets::HostWidgets() {
  box_ = GTK_WIDGET(g_object_new(tc_host_box_get_type(), nullptr));
  g_object_ref_sink(box_);
  reinterpret_cast<TcHostBox*>(box_)->widgets = this;
  overlay_ = gtk_overlay_new();
  g_object_ref_sink(overlay_);
  // Nothing of a native child outside the host shows (a covered one lies there).
  gtk_widget_set_overflow(overlay_, GTK_OVERFLOW_HIDDEN);
  gtk_widget_set_parent(overlay_, box_);
  area_ = GTK_WIDGET(g_object_new(tc_host_area_get_type(), nullptr));
  reinterpret_cast<TcHostArea*>(area_)->widgets = this;
  gtk_widget_set_focusable(area_, TRUE);
  gtk_widget_set_hexpand(area_, TRUE);
  gtk_widget_set_vexpand(area_, TRUE);
  gtk_widget_set_has_tooltip(area_, TRUE);
  gtk_overlay_set_child(GTK_OVERLAY(overlay_), area_);
  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(child_position), this);
  g_signal_connect(area_, "query-tooltip", G_CALLBACK(query_tooltip), this);

  GtkEventController* legacy = gtk_event_controller_legacy_new();
  g_signal_connect(legacy, "event", G_CALLBACK(legacy_event), this);
  gtk_widget_add_controller(area_, legacy);
  GtkEventController* motion_controller = gtk_event_controller_motion_new();
  g_signal_connect(motion_controller, "motion", G_CALLBACK(motion), this);
  g_signal_connect(motion_controller, "leave", G_CALLBACK(leave), this);
  gtk_widget_add_controller(area_, motion_controller);
  GtkEventController* scroll_controller = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_VERTICAL);
  g_signal_connect(scroll_controller, "scroll", G_CALLBACK(scroll), this);
  gtk_widget_add_controller(area_, scroll_controller);
  // Keys are seen on their way to the area or to a native child, first.
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(key_pressed), this);
  gtk_widget_add_controller(overlay_, keys);
}

HostWidgets::~HostWidgets() {
  shut();
  if (gtk_widget_get_parent(overlay_) == box_) gtk_widget_unparent(overlay_);
  g_object_unref(overlay_);
  g_object_unref(box_);
}

void HostWidgets::shut() {
  std::vector<GtkWidget*> popovers;
  popovers.swap(popovers_);  // closing a menu may look for its popover
  for (GtkWidget* popover : popovers) {
    gtk_popover_popdown(GTK_POPOVER(popover));
    if (gtk_widget_get_parent(popover)) gtk_widget_unparent(popover);
  }
  for (const Native& native : natives_) {
    gtk_widget_remove_controller(native.widget, native.focus_controller);
    if (gtk_widget_get_parent(native.widget) == overlay_) gtk_overlay_remove_overlay(GTK_OVERLAY(overlay_), native.widget);
  }
  natives_.clear();
  forget_page_keys();
  reinterpret_cast<TcHostBox*>(box_)->widgets = nullptr;
  reinterpret_cast<TcHostArea*>(area_)->widgets = nullptr;
  tiles_.clear();
  if (host_) host_->detach_surface();
  host_ = nullptr;
}

bool HostWidgets::tab_focus(bool backwards) {
  // The page gives back the Tab that brought the keyboard in: it has nothing
  // to focus. The keyboard rests on the page, as in any browser (its keys
  // scroll it), and the next Tab leaves it.
  if (entry_key_ && page_has_focus()) return true;
  return host_ && host_->focus_next(backwards);
}

void HostWidgets::attach_popover(GtkWidget* popover) {
  gtk_widget_set_parent(popover, area_);
  popovers_.push_back(popover);
}

void HostWidgets::detach_popover(GtkWidget* popover) {
  const auto it = std::find(popovers_.begin(), popovers_.end(), popover);
  if (it == popovers_.end()) return;
  popovers_.erase(it);
  gtk_widget_unparent(popover);
}

void HostWidgets::invalidate(const Rect& rect) {
  tiles_.mark(rect);
  gtk_widget_queue_draw(area_);
}

void HostWidgets::invalidate_all() {
  std::fill(tiles_.stale.begin(), tiles_.stale.end(), true);
  gtk_widget_queue_draw(area_);
}

void HostWidgets::Tiles::clear() {
  for (GskRenderNode* node : nodes)
    if (node) gsk_render_node_unref(node);
  nodes.clear();
  stale.clear();
  area_width = area_height = columns = rows = 0;
}

void HostWidgets::Tiles::fit(int new_width, int new_height) {
  if (new_width == area_width && new_height == area_height) return;
  clear();
  area_width = new_width;
  area_height = new_height;
  columns = (new_width + width - 1) / width;
  rows = (new_height + height - 1) / height;
  nodes.assign(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), nullptr);
  stale.assign(nodes.size(), true);
}

void HostWidgets::Tiles::mark(const Rect& rect) {
  const Rect area = Rect{0, 0, area_width, area_height}.intersect(rect);
  if (area.empty()) return;
  for (int row = area.top / height; row <= (area.bottom - 1) / height; ++row)
    for (int column = area.left / width; column <= (area.right - 1) / width; ++column)
      stale[static_cast<std::size_t>(row * columns + column)] = true;
}

void HostWidgets::snapshot_area(GtkSnapshot* snapshot, int width, int height) {
  if (width <= 0 || height <= 0) return;
  tiles_.fit(width, height);
  for (int row = 0; row < tiles_.rows; ++row)
    for (int column = 0; column < tiles_.columns; ++column) {
      const auto index = static_cast<std::size_t>(row * tiles_.columns + column);
      if (tiles_.stale[index] || !tiles_.nodes[index]) {
        // Marked fresh before it paints: a change made while it paints
        // marks it again, for the next frame.
        tiles_.stale[index] = false;
        const Rect tile{column * Tiles::width, row * Tiles::height, std::min(width, (column + 1) * Tiles::width),
                        std::min(height, (row + 1) * Tiles::height)};
        GskRenderNode* node = paint_tile(tile);
        if (tiles_.nodes[index]) gsk_render_node_unref(tiles_.nodes[index]);
        tiles_.nodes[index] = node;
      }
      if (tiles_.nodes[index]) gtk_snapshot_append_node(snapshot, tiles_.nodes[index]);
    }
}

GskRenderNode* HostWidgets::paint_tile(const Rect& tile) {
  GtkSnapshot* own = gtk_snapshot_new();
  const graphene_rect_t bounds = GRAPHENE_RECT_INIT(static_cast<float>(tile.left), static_cast<float>(tile.top),
                                                    static_cast<float>(tile.width()), static_cast<float>(tile.height()));
  cairo_t* cr = gtk_snapshot_append_cairo(own, &bounds);
  cairo_rectangle(cr, tile.left, tile.top, tile.width(), tile.height());
  cairo_clip(cr);
  if (host_) {
    CairoCanvas canvas(cr);
    host_->paint(canvas, tile);
  }
  cairo_destroy(cr);
  return gtk_snapshot_free_to_node(own);
}

void HostWidgets::area_allocated(int width, int height) {
  if (!host_) return;
  host_->resize({width, height});
  if (on_resize_) on_resize_({width, height});
}

void HostWidgets::set_cursor(Cursor cursor) { gtk_widget_set_cursor_from_name(area_, cursor_name(cursor)); }

void HostWidgets::focus_native(NativeView& view) {
  if (auto* peer = dynamic_cast<GtkPeer*>(view.peer())) gtk_widget_grab_focus(peer->focus);
}

void HostWidgets::focus_views() { gtk_widget_grab_focus(area_); }

void HostWidgets::native_added(NativeView& view) {
  auto* peer = dynamic_cast<GtkPeer*>(view.peer());
  if (!peer) return;
  if (GtkWidget* parent = gtk_widget_get_parent(peer->widget)) {
    if (GTK_IS_OVERLAY(parent)) gtk_overlay_remove_overlay(GTK_OVERLAY(parent), peer->widget);
    else gtk_widget_unparent(peer->widget);
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), peer->widget);
  GtkEventController* focus = gtk_event_controller_focus_new();
  g_signal_connect(focus, "enter", G_CALLBACK(native_focus_enter), this);
  gtk_widget_add_controller(peer->widget, focus);
  natives_.push_back({&view, peer->widget, focus});
  native_layout_changed();
}

void HostWidgets::native_removed(NativeView& view) {
  const auto it = std::find_if(natives_.begin(), natives_.end(), [&](const Native& n) { return n.view == &view; });
  if (it == natives_.end()) return;
  const Native native = *it;
  natives_.erase(it);
  if (page_view_ == &view) forget_page_keys();
  gtk_widget_remove_controller(native.widget, native.focus_controller);
  if (gtk_widget_get_parent(native.widget) == overlay_) gtk_overlay_remove_overlay(GTK_OVERLAY(overlay_), native.widget);
}

void HostWidgets::native_layout_changed() {
  for (const Native& native : natives_) {
    const bool covered = native.view->covered();
    const bool drawn = native.view->drawn();
    gtk_widget_set_visible(native.widget, drawn);
    // A covered child stays mapped, and so goes on drawing; it lies beside
    // the overlay, which clips it away, and nothing reaches it, nor is it
    // read out.
    const bool without_keys = native.view->covered_from_keys();
    gtk_widget_set_can_target(native.widget, !covered);
    gtk_widget_set_can_focus(native.widget, !without_keys);
    gtk_accessible_update_state(GTK_ACCESSIBLE(native.widget), GTK_ACCESSIBLE_STATE_HIDDEN, covered || !drawn, -1);
    if (without_keys) {
      GtkRoot* root = gtk_widget_get_root(native.widget);
      GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
      if (focus && (focus == native.widget || gtk_widget_is_ancestor(focus, native.widget)))
        gtk_widget_grab_focus(area_);
    }
  }
  gtk_widget_queue_allocate(overlay_);
}

void HostWidgets::request_frame(std::function<void()> callback) {
  gtk_widget_add_tick_callback(area_, run_frame, new FrameData{std::move(callback)},
                               [](gpointer data) { delete static_cast<FrameData*>(data); });
}

NativeView* HostWidgets::view_of(GtkWidget* widget) const {
  for (const Native& native : natives_) {
    if (native.widget == widget) return native.view;
  }
  return nullptr;
}

gboolean HostWidgets::child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer self) {
  auto* widgets = static_cast<HostWidgets*>(self);
  NativeView* view = widgets->view_of(widget);
  if (!view) return FALSE;
  const Rect rect = view->rect_in_host();
  int min_width = 0, min_height = 0;
  gtk_widget_measure(widget, GTK_ORIENTATION_HORIZONTAL, -1, &min_width, nullptr, nullptr, nullptr);
  gtk_widget_measure(widget, GTK_ORIENTATION_VERTICAL, std::max(rect.width(), min_width), &min_height, nullptr,
                     nullptr, nullptr);
  allocation->x = rect.left;
  allocation->y = rect.top;
  allocation->width = std::max(rect.width(), min_width);
  allocation->height = std::max(rect.height(), min_height);
  // At its size (the page keeps its layout), outside what the overlay shows.
  if (view->covered()) allocation->x = -allocation->width - 1;
  return TRUE;
}

gboolean HostWidgets::legacy_event(GtkEventControllerLegacy*, GdkEvent* event, gpointer self) {
  auto* widgets = static_cast<HostWidgets*>(self);
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE) return FALSE;
  widgets->last_time_ = gdk_event_get_time(event);
  if (!widgets->host_) return FALSE;
  double x = 0, y = 0;
  gdk_event_get_position(event, &x, &y);
  // Surface coordinates to the area's.
  GtkNative* native = gtk_widget_get_native(widgets->area_);
  double sx = 0, sy = 0;
  gtk_native_get_surface_transform(native, &sx, &sy);
  double ax = 0, ay = 0;
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(native), widgets->area_, x - sx, y - sy, &ax, &ay)) return FALSE;
  MouseEvent e;
  e.kind = type == GDK_BUTTON_PRESS ? MouseEvent::Kind::Down : MouseEvent::Kind::Up;
  e.position = {static_cast<int>(std::floor(ax)), static_cast<int>(std::floor(ay))};
  e.button = button_of(gdk_button_event_get_button(event));
  e.modifiers = modifiers_of(gdk_event_get_modifier_state(event));
  if (e.kind == MouseEvent::Kind::Down) {
    // GDK reports single presses; a quick second press close by is a double click.
    int interval = 400, distance = 5;
    g_object_get(gtk_widget_get_settings(widgets->area_), "gtk-double-click-time", &interval,
                 "gtk-double-click-distance", &distance, nullptr);
    const bool again = widgets->clicks_ > 0 && e.button == widgets->last_button_ &&
                       widgets->last_time_ - widgets->last_press_time_ <= static_cast<guint32>(interval) &&
                       std::abs(e.position.x - widgets->last_press_.x) <= distance &&
                       std::abs(e.position.y - widgets->last_press_.y) <= distance;
    widgets->clicks_ = again ? widgets->clicks_ + 1 : 1;
    widgets->last_press_time_ = widgets->last_time_;
    widgets->last_press_ = e.position;
    widgets->last_button_ = e.button;
    e.clicks = widgets->clicks_;
  }
  widgets->host_->dispatch_mouse(e);
  return FALSE;
}

void HostWidgets::motion(GtkEventControllerMotion* controller, double x, double y, gpointer self) {
  auto* widgets = static_cast<HostWidgets*>(self);
  if (!widgets->host_) return;
  MouseEvent e;
  e.kind = MouseEvent::Kind::Move;
  e.position = {static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))};
  e.modifiers = modifiers_of(gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(controller)));
  widgets->host_->dispatch_mouse(e);
}

void HostWidgets::leave(GtkEventControllerMotion*, gpointer self) {
  auto* widgets = static_cast<HostWidgets*>(self);
  if (!widgets->host_) return;
  MouseEvent e;
  e.kind = MouseEvent::Kind::Leave;
  widgets->host_->dispatch_mouse(e);
}

gboolean HostWidgets::scroll(GtkEventControllerScroll* controller, double, double dy, gpointer self) {
  auto* widgets = static_cast<HostWidgets*>(self);
  if (!widgets->host_) return FALSE;
  // One notch is 120 units, upwards positive; smooth deltas add up to notches.
  widgets->scroll_rest_ += -dy * 120.0;
  const int delta = static_cast<int>(widgets->scroll_rest_);
  if (delta == 0) return TRUE;
  widgets->scroll_rest_ -= delta;
  double x = 0, y = 0;
  GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(controller));
  if (event) {
    gdk_event_get_position(event, &x, &y);
    GtkNative* native = gtk_widget_get_native(widgets->area_);
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(native, &sx, &sy);
    gtk_widget_translate_coordinates(GTK_WIDGET(native), widgets->area_, x - sx, y - sy, &x, &y);
  }
  MouseEvent e;
  e.kind = MouseEvent::Kind::Wheel;
  e.position = {static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))};
  e.wheel_delta = delta;
  e.modifiers = modifiers_of(gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(controller)));
  return widgets->host_->dispatch_mouse(e);
}

gboolean HostWidgets::key_pressed(GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType state,
                                  gpointer self) {
  auto* widgets = static_cast<HostWidgets*>(self);
  if (!widgets->host_) return FALSE;
  GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(controller));
  // A web view hands the keys its page did not use back by sending the same
  // events again: they had their turn here. Once the page gave the focus
  // away with one (Tab at its last field), it must not move the focus again.
  const auto sent = std::find(widgets->page_keys_.begin(), widgets->page_keys_.end(), event);
  if (event && sent != widgets->page_keys_.end()) {
    gdk_event_unref(*sent);
    widgets->page_keys_.erase(sent);
    return widgets->page_has_focus() ? FALSE : TRUE;
  }
  // The Tab that took the keyboard into a page, back unused: the page has
  // nothing to focus, and the keyboard rests on it (see tab_focus).
  if (event && event == widgets->entry_key_) {
    widgets->forget_entry_key();
    return TRUE;
  }
  const KeyEvent e = key_event(keyval, state);
  // What no view took goes on to the focused native widget, as GTK delivers
  // it; while the views have the focus, GTK's own key handling stays out.
  widgets->dispatching_ = controller;
  const bool used = widgets->host_ && widgets->host_->dispatch_key(e, false);
  widgets->dispatching_ = nullptr;
  if (!widgets->host_) return TRUE;
  if (used || gtk_widget_has_focus(widgets->area_)) return TRUE;
  auto* focused = dynamic_cast<NativeView*>(widgets->host_->focused());
  if (event && focused && focused->wants_all_keys()) {
    if (focused != widgets->page_view_) widgets->forget_page_keys();
    widgets->page_view_ = focused;
    // The page answers in order, soon; a few keys typed ahead are plenty.
    if (widgets->page_keys_.size() >= 32) {
      gdk_event_unref(widgets->page_keys_.front());
      widgets->page_keys_.pop_front();
    }
    widgets->page_keys_.push_back(gdk_event_ref(event));
    // Only a Tab takes the keyboard out of a page. From the next one on, the
    // Tab that brought the keyboard in is a key like the others: the page
    // answers its keys in order, and if that one comes back, it comes first.
    if (e.key == Key::Tab && widgets->entry_key_)
      widgets->page_keys_.push_front(std::exchange(widgets->entry_key_, nullptr));
  }
  return FALSE;
}

void HostWidgets::pass_key(NativeView& view, const KeyEvent&) {
  auto* peer = dynamic_cast<GtkPeer*>(view.peer());
  GdkEvent* event = dispatching_ ? gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(dispatching_)) : nullptr;
  if (!peer || !event) return;
  if (page_view_ != &view) forget_page_keys();
  else if (entry_key_) page_keys_.push_back(std::exchange(entry_key_, nullptr));  // a key like the others now
  page_view_ = &view;
  entry_key_ = gdk_event_ref(event);
  // The same event, at once: keys typed after it are still to come.
  gtk_event_controller_key_forward(dispatching_, peer->focus);
}

void HostWidgets::forget_entry_key() {
  if (entry_key_) gdk_event_unref(entry_key_);
  entry_key_ = nullptr;
}

void HostWidgets::forget_page_keys() {
  for (GdkEvent* key : page_keys_) gdk_event_unref(key);
  page_keys_.clear();
  forget_entry_key();
  page_view_ = nullptr;
}

bool HostWidgets::page_has_focus() const {
  if (!host_ || host_->focused() != page_view_) return false;
  auto* peer = page_view_ ? dynamic_cast<GtkPeer*>(page_view_->peer()) : nullptr;
  GtkRoot* root = gtk_widget_get_root(area_);
  GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
  return peer && focus && (focus == peer->widget || gtk_widget_is_ancestor(focus, peer->widget));
}

gboolean HostWidgets::query_tooltip(GtkWidget*, int x, int y, gboolean, GtkTooltip* tooltip, gpointer self) {
  auto* widgets = static_cast<HostWidgets*>(self);
  if (!widgets->host_) return FALSE;
  const auto tip = widgets->host_->tooltip_at({x, y});
  if (!tip || tip->text.empty()) return FALSE;
  gtk_tooltip_set_text(tooltip, tip->text.c_str());
  const GdkRectangle area{tip->area.left, tip->area.top, tip->area.width(), tip->area.height()};
  gtk_tooltip_set_tip_area(tooltip, &area);
  return TRUE;
}

void HostWidgets::native_focus_enter(GtkEventControllerFocus* controller, gpointer self) {
  auto* widgets = static_cast<HostWidgets*>(self);
  if (!widgets->host_) return;
  GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
  if (NativeView* view = widgets->view_of(widget)) widgets->host_->native_focused(*view);
}

}  // namespace tc::ui::gtk
