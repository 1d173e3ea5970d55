// Top-level windows, anchored popups and popup menus on GTK.
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "gtk_internal.hpp"

namespace tc::ui::gtk {
namespace {

// Puts native GTK windows, anchored popovers and menus behind the toolkit's Window and Popup
// interfaces. The factory functions further down build the objects. Popups and menus reach their
// owner through its HostWidgets, where they attach and detach their popovers. A window lives from
// its constructor to close(), which the program, the destructor and the user's close request all
// go through. After that open_ is false, window_ is null and the object stays as an inert shell.
// Menus have no object for the caller: a heap-allocated state carries the answer until the popover
// closes.
class GtkWindowImpl : public Window {
 public:
  GtkWindowImpl(GtkBackend& backend, const WindowOptions& options) : backend_(backend.weak_from_this()) {
    window_ = GTK_WINDOW(gtk_window_new());
    // This reference of our own keeps window_ a valid pointer until close() drops it, even after
    // GTK has let go of the window.
    g_object_ref(window_);
    watch_frames(window_);
    if (backend.application()) gtk_window_set_application(window_, backend.application());
    gtk_window_set_title(window_, options.title.c_str());
    gtk_window_set_default_size(window_, options.size.width, options.size.height);
    gtk_window_set_decorated(window_, options.decorated);
    gtk_window_set_resizable(window_, options.resizable);
    if (options.owner) {
      // A closed owner yields null here, so the new window then gets no parent.
      if (GtkWindow* owner = gtk_window_of(*options.owner)) gtk_window_set_transient_for(window_, owner);
      gtk_window_set_modal(window_, options.modal);
    } else {
      backend.adopt_by_foreign_owner(window_);
    }
    // The view host and the widgets point at each other, so both links are made before the content
    // goes into the window.
    set_host(std::make_unique<ViewHost>(&widgets_));
    widgets_.set_host(host_.get());
    host_->resize(options.size);
    if (options.min_size.width > 0 || options.min_size.height > 0) set_min_size(options.min_size);
    widgets_.set_on_resize([this](Size size) { resized(size); });
    gtk_window_set_child(window_, widgets_.widget());
    // GTK gets a bare pointer to this object as signal data, so close() must disconnect these
    // handlers before the object goes.
    g_signal_connect(window_, "close-request", G_CALLBACK(close_request), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(active_changed), this);
    backend.window_opened(this);
  }

  ~GtkWindowImpl() override {
    close();
    // host_ belongs to the base class and would be destroyed after widgets_, which it points to;
    // resetting it here keeps the order right.
    host_.reset();
  }

  GtkWindow* gtk_window() const noexcept { return open_ ? window_ : nullptr; }
  HostWidgets& widgets() noexcept { return widgets_; }

  void show() override {
    if (open_) gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
  }
  void present() override {
    if (open_) gtk_window_present(window_);
  }
  void hide() override {
    if (open_) gtk_widget_set_visible(GTK_WIDGET(window_), FALSE);
  }

  // The order matters. The destroy callback runs first, while open_ is still true and the native
  // window can still be queried. Then open_ turns false, which makes the other calls do nothing,
  // and the backend forgets the window if it still exists. Signals are cut before
  // gtk_window_destroy, so that nothing GTK emits while tearing down comes back here. Our
  // reference goes last.
  void close() override {
    if (!open_) return;
    destroying();
    open_ = false;
    if (auto backend = backend_.lock()) backend->window_closed(this);
    g_signal_handlers_disconnect_by_data(window_, this);
    widgets_.shut();
    gtk_window_destroy(window_);
    g_object_unref(window_);
    window_ = nullptr;
  }

  bool is_open() const override { return open_; }
  bool is_visible() const override { return open_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
  bool is_active() const override { return open_ && gtk_window_is_active(window_); }
  void set_title(std::string_view title) override {
    if (open_) gtk_window_set_title(window_, std::string(title).c_str());
  }
  std::string title() const override {
    const char* title = open_ ? gtk_window_get_title(window_) : nullptr;
    return title ? title : "";
  }
  void minimize() override {
    if (open_) gtk_window_minimize(window_);
  }
  void maximize() override {
    if (open_) gtk_window_maximize(window_);
  }
  // Undoes both states in one call, so a window that was maximized and then minimized comes back
  // at its normal size.
  void restore() override {
    if (!open_) return;
    if (is_minimized()) gtk_window_unminimize(window_);
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
  }
  bool is_maximized() const override { return open_ && gtk_window_is_maximized(window_); }
  bool is_minimized() const override {
    if (!open_) return false;
    // The minimized state is kept by the surface, which exists only once the window is realized;
    // before that the answer is false.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    return surface && GDK_IS_TOPLEVEL(surface) &&
           (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
  }
  // Read from the view host rather than from GTK, so it still answers after close().
  Size client_size() const override { return host_->size(); }
  void set_client_size(Size size) override {
    if (open_) gtk_window_set_default_size(window_, size.width, size.height);
  }
  void set_min_size(Size size) override { gtk_widget_set_size_request(widgets_.widget(), size.width, size.height); }

  // Answers at once when the window is closed (empty), when an earlier result is stored, or on
  // X11, where the id is written in decimal: 4194311 becomes "x11:4194311". Otherwise the caller
  // waits for the compositor. A failed export is stored as an empty text too, so later callers get
  // that and no second export starts.
  void export_handle(std::function<void(std::string)> done) override {
    if (!open_) return done({});
    if (exported_) return done(*exported_);
    // Realizing creates the surface, so a window that was not shown yet can be exported too.
    gtk_widget_realize(GTK_WIDGET(window_));
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    if (const unsigned long id = x11_surface_id(surface)) {
      exported_ = "x11:" + std::to_string(id);
      return done(*exported_);
    }
    // A compositor exports a window once; its handle serves every asker.
    export_waiters_.push_back(std::move(done));
    // Only the first waiter starts the export; with two or more in the list, one is already under
    // way.
    if (export_waiters_.size() > 1) return;
    // The reply may come after this object is destroyed, and finish holds a bare this; the weak
    // pointer tells whether calling it is still allowed.
    std::weak_ptr<bool> alive = alive_;
    const auto finish = [this](std::string handle) {
      exported_ = handle.empty() ? std::string() : "wayland:" + handle;
      // The result is stored and the list emptied before any waiter runs. A waiter that calls
      // export_handle again is thus answered from exported_ and does not change the list being
      // walked.
      for (auto& waiter : std::exchange(export_waiters_, {})) waiter(*exported_);
    };
    if (!wayland_export(surface, [alive, finish](std::string handle) {
          if (!alive.expired()) finish(std::move(handle));
        }))
      finish({});
  }

  bool move_to(Point screen) override {
    if (!open_) return false;
    gtk_widget_realize(GTK_WIDGET(window_));
    // Only X11 lets programs place their windows.
    return x11_move_surface(gtk_native_get_surface(GTK_NATIVE(window_)), screen.x, screen.y);
  }

  void begin_move(Point in_window) override {
    if (GdkToplevel* toplevel = toplevel_for_drag()) {
      const auto [x, y] = surface_point(in_window);
      // Button 1 is the primary mouse button. The time of the last event lets the window manager
      // tie the drag to the press that began it.
      gdk_toplevel_begin_move(toplevel, pointer(), 1, x, y, widgets_.last_event_time());
    }
  }

  void begin_resize(WindowEdge edge, Point in_window) override {
    // Indexed by the numeric value of WindowEdge, so the order here must follow that enum: value
    // 4, for example, selects the north-west corner.
    static constexpr GdkSurfaceEdge edges[] = {
        GDK_SURFACE_EDGE_WEST,       GDK_SURFACE_EDGE_EAST,       GDK_SURFACE_EDGE_NORTH,
        GDK_SURFACE_EDGE_SOUTH,      GDK_SURFACE_EDGE_NORTH_WEST, GDK_SURFACE_EDGE_NORTH_EAST,
        GDK_SURFACE_EDGE_SOUTH_WEST, GDK_SURFACE_EDGE_SOUTH_EAST};
    if (GdkToplevel* toplevel = toplevel_for_drag()) {
      const auto [x, y] = surface_point(in_window);
      gdk_toplevel_begin_resize(toplevel, edges[static_cast<int>(edge)], pointer(), 1, x, y,
                                widgets_.last_event_time());
    }
  }

  // Renders the content, native children included, into an image of its own. The result is an
  // empty image when the window is closed, not mapped or without area, or when there is nothing to
  // draw.
  Image capture() override {
    if (!open_ || !gtk_widget_get_mapped(widgets_.overlay())) return {};
    GtkWidget* content = widgets_.overlay();
    const int width = gtk_widget_get_width(content), height = gtk_widget_get_height(content);
    if (width <= 0 || height <= 0) return {};
    // Drawn now, not taken from the last frame (which GTK forgets as soon as
    // anything in the window changes, leaving nothing to take until the next
    // frame): a change made just before, such as a view moved or hidden,
    // still finds what shows. What was laid out since the last frame is
    // placed first, at the size the content has, as that frame would.
    int minimum = 0, natural = 0;
    // The measured sizes are not used; GTK expects a widget to be measured before it is allocated.
    // The height is measured for the width the content really has.
    gtk_widget_measure(content, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, &natural, nullptr, nullptr);
    gtk_widget_measure(content, GTK_ORIENTATION_VERTICAL, width, &minimum, &natural, nullptr, nullptr);
    gtk_widget_allocate(content, width, height, -1, nullptr);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gtk_widget_snapshot_child(widgets_.widget(), content, snapshot);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    Image image;
    if (node) {
      GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window_));
      const graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
      GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
      // Sized from the texture, not from the widget, so that the buffer fits exactly what the
      // download writes.
      image = Image::blank(gdk_texture_get_width(texture), gdk_texture_get_height(texture), AlphaMode::Premultiplied);
      // The download format is cairo's: premultiplied B, G, R, A bytes on this machine.
      gdk_texture_download(texture, image.pixels.data(), image.stride());
      g_object_unref(texture);
      gsk_render_node_unref(node);
    }
    return image;
  }

 private:
  // Takes the place of GTK's default handling, which would destroy the native window without
  // running the destroy callback or telling the backend.
  static gboolean close_request(GtkWindow*, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    if (window->close_requested()) window->close();
    return TRUE;  // the window closes through close(), or not at all
  }

  static void active_changed(GObject*, GParamSpec*, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    window->activation_changed(window->is_active());
  }

  // Null when the window is closed or has no toplevel surface yet; begin_move and begin_resize
  // then do nothing.
  GdkToplevel* toplevel_for_drag() {
    if (!open_) return nullptr;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    return surface && GDK_IS_TOPLEVEL(surface) ? GDK_TOPLEVEL(surface) : nullptr;
  }

  GdkDevice* pointer() {
    return gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_))));
  }

  // Goes from the drawing area to the window widget, then to the surface, whose origin can lie
  // further out, for example around a shadow. With the area at (0, 40) in the window and a surface
  // offset of (20, 20), the point (10, 5) becomes (30, 65).
  std::pair<double, double> surface_point(Point in_window) {
    double x = in_window.x, y = in_window.y;
    gtk_widget_translate_coordinates(widgets_.area(), GTK_WIDGET(window_), x, y, &x, &y);
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(window_), &sx, &sy);
    return {x + sx, y + sy};
  }

  std::weak_ptr<GtkBackend> backend_;  // a window may outlive it
  GtkWindow* window_;
  HostWidgets widgets_;
  bool open_ = true;
  std::optional<std::string> exported_;  // the handle handed out (empty: none to give)
  std::vector<std::function<void(std::string)>> export_waiters_;
  // Never read for its value: it expires with the object, not at close(), and so guards late
  // export replies.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A popover that hosts views and leaves the keyboard to its owner. Whether the popover still has a
// parent tells whether the owner window is there, so that is checked before owner_ is used. Our
// own reference keeps popover_ valid even after the window has gone.
class GtkPopupImpl : public Popup {
 public:
  explicit GtkPopupImpl(GtkWindowImpl& owner) : owner_(&owner.widgets()) {
    popover_ = gtk_popover_new();
    g_object_ref(popover_);
    gtk_widget_add_css_class(popover_, "tc-popup");
    gtk_popover_set_has_arrow(GTK_POPOVER(popover_), FALSE);
    // With autohide GTK would grab input and move the focus into the popover. Without it, typing
    // goes on in the owner and the popup stays until hide() is called.
    gtk_popover_set_autohide(GTK_POPOVER(popover_), FALSE);
    gtk_popover_set_position(GTK_POPOVER(popover_), GTK_POS_BOTTOM);
    gtk_widget_set_can_focus(popover_, FALSE);
    gtk_widget_set_focusable(widgets_.area(), FALSE);
    host_ = std::make_unique<ViewHost>(&widgets_);
    widgets_.set_host(host_.get());
    gtk_popover_set_child(GTK_POPOVER(popover_), widgets_.widget());
    owner_->attach_popover(popover_);
  }

  ~GtkPopupImpl() override {
    if (owner_ && gtk_widget_get_parent(popover_)) {
      gtk_popover_popdown(GTK_POPOVER(popover_));
      owner_->detach_popover(popover_);
    }
    widgets_.shut();
    host_.reset();
    g_object_unref(popover_);
  }

  void show(const Rect& anchor, Size size) override {
    if (!gtk_widget_get_parent(popover_)) return;  // its window is gone
    // An anchor without extent, such as a caret of width 0, is widened to 1 so that GTK has a real
    // rectangle to point to.
    const GdkRectangle rect{anchor.left, anchor.top, std::max(1, anchor.width()), std::max(1, anchor.height())};
    gtk_popover_set_pointing_to(GTK_POPOVER(popover_), &rect);
    gtk_widget_set_size_request(widgets_.widget(), size.width, size.height);
    host_->resize(size);
    // A popup that is already up is only laid out again, which applies the new anchor and size
    // without closing it.
    if (!gtk_widget_get_visible(popover_)) gtk_popover_popup(GTK_POPOVER(popover_));
    else gtk_popover_present(GTK_POPOVER(popover_));
  }

  void hide() override {
    if (gtk_widget_get_parent(popover_)) gtk_popover_popdown(GTK_POPOVER(popover_));
  }

  bool is_visible() const override { return gtk_widget_get_parent(popover_) && gtk_widget_get_visible(popover_); }

 private:
  HostWidgets* owner_;
  HostWidgets widgets_;
  GtkWidget* popover_;
};

// Allocated by show_menu and freed by menu_closed. The id stays 0 unless an item is clicked, and 0
// is what a dismissed menu reports.
struct MenuState {
  std::function<void(int)> chosen;
  std::shared_ptr<Dispatcher> dispatcher;
  HostWidgets* owner;
  GtkWidget* popover;
  int id = 0;
};

// Runs after a choice as well as after a dismissal, and is the one place where the answer is sent
// and the state freed.
void menu_closed(GtkPopover* popover, gpointer data) {
  auto* state = static_cast<MenuState*>(data);
  // The answer arrives as a task, after the menu has gone.
  if (auto chosen = std::move(state->chosen)) {
    // Copied out because the state is deleted below, before the posted task runs.
    const int id = state->id;
    state->dispatcher->post([chosen = std::move(chosen), id] { chosen(id); });
  }
  state->chosen = nullptr;
  // Disconnected before detaching, so that a further "closed" signal cannot arrive with a state
  // that has been freed.
  g_signal_handlers_disconnect_by_data(popover, state);
  state->owner->detach_popover(GTK_WIDGET(popover));
  delete state;
}

}  // namespace

std::unique_ptr<Window> make_window(GtkBackend& backend, const WindowOptions& options) {
  return std::make_unique<GtkWindowImpl>(backend, options);
}

// Null for a window of another backend and for a closed one, whose widgets have been shut.
HostWidgets* host_widgets_of(Window& window) {
  auto* impl = dynamic_cast<GtkWindowImpl*>(&window);
  return impl && impl->is_open() ? &impl->widgets() : nullptr;
}

std::unique_ptr<Popup> make_popup(Window& owner) {
  auto* impl = dynamic_cast<GtkWindowImpl*>(&owner);
  if (!impl || !impl->is_open()) throw std::logic_error("popups need an open window of this backend");
  return std::make_unique<GtkPopupImpl>(*impl);
}

// Builds the menu as a popover with one flat button per item and returns at once. The answer comes
// later through the dispatcher, exactly once if a callback was given.
void show_menu(Window& owner, const Rect& anchor, std::vector<MenuItem> items, std::function<void(int)> chosen,
               std::shared_ptr<Dispatcher> dispatcher) {
  HostWidgets* widgets = host_widgets_of(owner);
  if (!widgets) {
    // Even without a usable window the caller gets its answer as a posted task, never from inside
    // this call.
    if (chosen) dispatcher->post([chosen = std::move(chosen)] { chosen(0); });
    return;
  }
  GtkWidget* popover = gtk_popover_new();
  gtk_widget_add_css_class(popover, "menu");
  gtk_widget_add_css_class(popover, "tc-menu");
  // Autohide is left on, as is GTK's default, so a click elsewhere closes the menu and counts as
  // choosing nothing.
  gtk_popover_set_has_arrow(GTK_POPOVER(popover), FALSE);
  gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
  auto* state = new MenuState{std::move(chosen), std::move(dispatcher), widgets, popover, 0};
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  for (const MenuItem& item : items) {
    if (item.separator) {
      gtk_box_append(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
      continue;
    }
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* text = gtk_label_new((item.checked ? "\u2713 " + item.text : item.text).c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_widget_set_hexpand(text, TRUE);
    gtk_box_append(GTK_BOX(row), text);
    if (!item.accelerator.empty()) {
      GtkWidget* accel = gtk_label_new(item.accelerator.c_str());
      gtk_widget_add_css_class(accel, "dim-label");
      gtk_widget_add_css_class(accel, "tc-accel");
      gtk_box_append(GTK_BOX(row), accel);
    }
    GtkWidget* button = gtk_button_new();
    gtk_button_set_child(GTK_BUTTON(button), row);
    gtk_button_set_has_frame(GTK_BUTTON(button), FALSE);
    gtk_widget_add_css_class(button, "tc-menu-item");
    gtk_widget_set_sensitive(button, item.enabled);
    // The click handler's one data pointer is taken by the shared state, so each button carries
    // its own id.
    g_object_set_data(G_OBJECT(button), "tc-menu-id", GINT_TO_POINTER(item.id));
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer data) {
                       auto* s = static_cast<MenuState*>(data);
                       // The id must be set before the popdown, because that leads to "closed",
                       // where menu_closed reads it and frees the state. Nothing may touch the
                       // state after the popdown.
                       s->id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "tc-menu-id"));
                       gtk_popover_popdown(GTK_POPOVER(s->popover));
                     }),
                     state);
    gtk_box_append(GTK_BOX(box), button);
  }
  gtk_popover_set_child(GTK_POPOVER(popover), box);
  // The popover needs a parent before it can be placed and shown.
  widgets->attach_popover(popover);
  const GdkRectangle rect{anchor.left, anchor.top, std::max(1, anchor.width()), std::max(1, anchor.height())};
  gtk_popover_set_pointing_to(GTK_POPOVER(popover), &rect);
  // Connected before the menu opens, so that no closing is missed; the state would otherwise leak
  // and the caller would wait for ever.
  g_signal_connect(popover, "closed", G_CALLBACK(menu_closed), state);
  gtk_popover_popup(GTK_POPOVER(popover));
}

}  // namespace tc::ui::gtk

namespace tc::ui {

// Null for a window of another backend or a closed one, so callers must check before using the
// result as a parent.
GtkWindow* gtk_window_of(Window& window) {
  auto* impl = dynamic_cast<gtk::GtkWindowImpl*>(&window);
  return impl ? impl->gtk_window() : nullptr;
}

}  // namespace tc::ui
