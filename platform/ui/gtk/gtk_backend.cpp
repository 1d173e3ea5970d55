// The GTK backend: start-up, main loop, dispatcher, timers, dialogs,
// clipboard and the desktop's appearance.
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gtk_internal.hpp"
#include "tc/ui/run_breaks.hpp"

namespace tc::ui {

std::shared_ptr<Backend> create_gtk_backend(const std::string& application_id) {
  return std::make_shared<gtk::GtkBackend>(application_id);
}

namespace gtk {
namespace {

struct TimerData {
  GtkBackend* backend;
  TimerId id;
  std::shared_ptr<std::function<void()>> callback;
};

gboolean run_timer(gpointer data) {
  auto* timer = static_cast<TimerData*>(data);
  const auto callback = timer->callback;  // the timer may stop itself
  (*callback)();
  return G_SOURCE_CONTINUE;
}

// One wake-up of the dispatcher: runs one task.
gboolean run_task(gpointer data) {
  if (auto dispatcher = static_cast<std::weak_ptr<Dispatcher>*>(data)->lock()) dispatcher->run_one();
  return G_SOURCE_REMOVE;
}

void delete_weak(gpointer data) { delete static_cast<std::weak_ptr<Dispatcher>*>(data); }

Color to_color(const GdkRGBA& rgba) {
  const auto byte = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  return {byte(rgba.red), byte(rgba.green), byte(rgba.blue), byte(rgba.alpha)};
}

std::string css_color(Color c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

// The colours of the desktop's high-contrast looks, dark text on light and
// light text on dark.
constexpr ContrastColors contrast_light{Color::rgb(0xFFFFFF), Color::rgb(0x000000), Color::rgb(0x37006E),
                                        Color::rgb(0xFFFFFF), Color::rgb(0x600000), Color::rgb(0x00009F)};
constexpr ContrastColors contrast_dark{Color::rgb(0x000000), Color::rgb(0xFFFFFF), Color::rgb(0x1AEBFF),
                                       Color::rgb(0x000000), Color::rgb(0x3FF23F), Color::rgb(0xFFFF00)};

void settings_changed(GObject*, GParamSpec*, gpointer self) { static_cast<GtkBackend*>(self)->appearance_changed(); }

void portal_signal(GDBusProxy*, const char*, const char* signal, GVariant* parameters, gpointer self) {
  if (std::strcmp(signal, "SettingChanged") != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
    return;
  }
  const char* name_space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  static_cast<GtkBackend*>(self)->portal_setting(name_space, key, value);
  g_variant_unref(value);
  static_cast<GtkBackend*>(self)->appearance_changed();
}

void portal_read(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
  if (!reply) {
    g_error_free(error);
    return;
  }
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{sa{sv}})"))) {
    GVariant* namespaces = g_variant_get_child_value(reply, 0);
    static_cast<GtkBackend*>(self)->portal_settings(namespaces);
    g_variant_unref(namespaces);
    static_cast<GtkBackend*>(self)->appearance_changed();
  }
  g_variant_unref(reply);
}

}  // namespace

GtkPeer::GtkPeer(GtkWidget* w, GtkWidget* f) : widget(w), focus(f ? f : w) { g_object_ref_sink(widget); }

GtkPeer::~GtkPeer() {
  if (gtk_widget_get_parent(widget)) gtk_widget_unparent(widget);
  g_object_unref(widget);
}

namespace {

// True when the display's OpenGL is drawn by the processor (Mesa's llvmpipe,
// softpipe or swrast: a virtual machine, a remote desktop, a display with no
// driver). There GTK's OpenGL renderer costs the UI thread far more per frame
// than its cairo renderer, and compiles shaders while the first pages load.
bool opengl_is_software(GdkDisplay* display) {
  GError* error = nullptr;
  GdkGLContext* context = gdk_display_create_gl_context(display, &error);
  bool software = false;
  if (context && gdk_gl_context_realize(context, &error)) {
    gdk_gl_context_make_current(context);
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const std::string name = renderer ? renderer : "";
    software = name.find("llvmpipe") != std::string::npos || name.find("softpipe") != std::string::npos ||
               name.find("swrast") != std::string::npos || name.find("Software Rasterizer") != std::string::npos;
    gdk_gl_context_clear_current();
  }
  if (context) g_object_unref(context);
  if (error) g_error_free(error);
  return software;
}

}  // namespace

GtkBackend::GtkBackend(const std::string& application_id) {
  g_set_prgname(application_id.c_str());
  if (!gtk_init_check()) throw StartupError(StartupError::Step::Display, "Could not open the display.");
  // Before the first window: GTK picks its renderer once. A renderer the
  // user chose stays.
  if (!std::getenv("GSK_RENDERER") && opengl_is_software(gdk_display_get_default()))
    ::setenv("GSK_RENDERER", "cairo", 1);
  if (!g_application_id_is_valid(application_id.c_str())) {
    throw StartupError(StartupError::Step::Identity, "Invalid application id.");
  }
  application_ = gtk_application_new(application_id.c_str(), G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
    const std::string message = error ? error->message : "Could not register the application.";
    if (error) g_error_free(error);
    g_object_unref(application_);
    application_ = nullptr;
    throw StartupError(StartupError::Step::Identity, message);
  }
  gtk_window_set_default_icon_name(application_id.c_str());

  // The desktop's interface font stands for the interface role.
  GtkSettings* settings = gtk_settings_get_default();
  gchar* font_name = nullptr;
  g_object_get(settings, "gtk-font-name", &font_name, "gtk-application-prefer-dark-theme", &initial_prefer_dark_,
               nullptr);
  if (font_name) {
    PangoFontDescription* description = pango_font_description_from_string(font_name);
    if (const char* family = pango_font_description_get_family(description)) set_font_families(family, "Monospace");
    pango_font_description_free(description);
    g_free(font_name);
  }
  settings_handlers_[0] = g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(settings_changed), this);
  settings_handlers_[1] =
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(settings_changed), this);

  colors_ = gtk_css_provider_new();
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(colors_),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The theme draws a message box's buttons as one bar joined to its frame,
  // which only its own rounded, shadowed frame holds together; under a window
  // manager's frame they touch the edges. Ours stand apart, inside a margin.
  dialogs_ = gtk_css_provider_new();
  constexpr char dialog_css[] =
      "window.dialog.message.tc-message .dialog-action-area { margin: 8px 18px 18px 18px; border-top: none; "
      "border-spacing: 10px; }\n"
      "window.dialog.message.tc-message .dialog-action-area > button { border-radius: 6px; "
      "border: 1px solid alpha(currentColor, 0.18); padding: 6px 18px; min-width: 64px; }\n";
  gtk_css_provider_load_from_data(dialogs_, dialog_css, -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(dialogs_),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  // A popup's shadow and rounded corners are see-through, which only a
  // compositor shows as such: without one (a window manager of its own on
  // X11) they are black around it. There a popup is a plain rectangle in a
  // thin border, and it follows a compositor that starts or ends.
  popup_frames_ = gtk_css_provider_new();
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(popup_frames_),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  frame_popups();
  composited_handler_ = g_signal_connect_swapped(gdk_display_get_default(), "notify::composited",
                                                 G_CALLBACK(+[](GtkBackend* self) { self->frame_popups(); }), this);

  auto slot = std::make_shared<std::weak_ptr<Dispatcher>>();
  dispatcher_ = std::make_shared<Dispatcher>([slot] {
    // Thread-safe: one idle source per task, each running one task.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::weak_ptr<Dispatcher>(*slot), delete_weak);
    return true;
  });
  *slot = dispatcher_;

  // The settings portal tells the colour scheme, contrast and accent where a
  // desktop provides it; nothing waits for it.
  cancellable_ = g_cancellable_new();
  g_dbus_proxy_new_for_bus(
      G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, "org.freedesktop.portal.Desktop",
      "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", cancellable_,
      [](GObject*, GAsyncResult* result, gpointer self) {
        GError* failure = nullptr;
        GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, &failure);
        if (!proxy) {
          g_error_free(failure);  // cancelled, or no session bus or portal
          return;
        }
        auto* backend = static_cast<GtkBackend*>(self);
        backend->portal_ = proxy;
        g_signal_connect(proxy, "g-signal", G_CALLBACK(portal_signal), backend);
        const char* wanted[] = {"org.freedesktop.appearance", nullptr};
        g_dbus_proxy_call(proxy, "ReadAll", g_variant_new("(^as)", wanted), G_DBUS_CALL_FLAGS_NONE, 2000,
                          backend->cancellable_, portal_read, backend);
      },
      this);
}

GtkBackend::~GtkBackend() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (portal_) {
    g_signal_handlers_disconnect_by_data(portal_, this);
    g_object_unref(portal_);
  }
  GtkSettings* settings = gtk_settings_get_default();
  for (gulong handler : settings_handlers_) {
    if (handler) g_signal_handler_disconnect(settings, handler);
  }
  for (const auto& [id, source] : timers_) g_source_remove(source);
  dispatcher_->close();
  if (colors_) {
    gtk_style_context_remove_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(colors_));
    g_object_unref(colors_);
  }
  if (dialogs_) {
    gtk_style_context_remove_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(dialogs_));
    g_object_unref(dialogs_);
  }
  if (composited_handler_) g_signal_handler_disconnect(gdk_display_get_default(), composited_handler_);
  if (popup_frames_) {
    gtk_style_context_remove_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(popup_frames_));
    g_object_unref(popup_frames_);
  }
  if (application_) g_object_unref(application_);
}

void GtkBackend::window_closed(Window* window) { std::erase(windows_, window); }

void GtkBackend::run() {
  running_ = true;
  while (running_) g_main_context_iteration(nullptr, TRUE);
}

void GtkBackend::quit() {
  running_ = false;
  g_main_context_wakeup(nullptr);
}

TimerId GtkBackend::start_timer(int interval_ms, std::function<void()> callback) {
  const TimerId id = next_timer_++;
  auto* data = new TimerData{this, id, std::make_shared<std::function<void()>>(std::move(callback))};
  timers_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max(1, interval_ms)), run_timer, data,
                                   [](gpointer d) { delete static_cast<TimerData*>(d); });
  return id;
}

void GtkBackend::stop_timer(TimerId id) {
  const auto it = timers_.find(id);
  if (it == timers_.end()) return;
  g_source_remove(it->second);
  timers_.erase(it);
}

double GtkBackend::now_ms() const { return static_cast<double>(g_get_monotonic_time()) / 1000.0; }

bool GtkBackend::caps_lock_on() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
  return keyboard && gdk_device_get_caps_lock_state(keyboard);
}

std::unique_ptr<Window> GtkBackend::create_window(const WindowOptions& options) {
  return make_window(*this, options);
}

namespace {

// Made transient for the owner before the window manager sees the window
// (a transient's place follows its owner), and moved over the owner's middle
// once its size is first known.
struct OwnedWindow {
  ForeignWindow owner;
  bool placed = false;
};

void owned_surface_laid_out(GdkSurface* surface, int width, int height, gpointer data) {
  auto* owned = static_cast<OwnedWindow*>(data);
  if (owned->placed || width <= 1 || height <= 1) return;
  owned->placed = true;
  x11_centre_over(surface, owned->owner.x11_id, width, height);
}

void owned_window_realized(GtkWidget* widget, gpointer data) {
  auto* owned = static_cast<OwnedWindow*>(data);
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  if (owned->owner.kind == ForeignWindow::Kind::Wayland) {
    // The compositor places it.
    wayland_set_transient_for(surface, owned->owner.wayland_handle);
    return;
  }
  if (!x11_set_transient_for(surface, owned->owner.x11_id)) return;
  g_signal_connect_data(surface, "layout", G_CALLBACK(owned_surface_laid_out), new OwnedWindow(*owned),
                        [](gpointer d, GClosure*) { delete static_cast<OwnedWindow*>(d); }, G_CONNECT_DEFAULT);
}

}  // namespace

void GtkBackend::adopt_by_foreign_owner(GtkWindow* window) {
  if (!foreign_owner_ || !window) return;
  g_signal_connect_data(window, "realize", G_CALLBACK(owned_window_realized), new OwnedWindow{*foreign_owner_},
                        [](gpointer data, GClosure*) { delete static_cast<OwnedWindow*>(data); },
                        G_CONNECT_AFTER);
}

namespace {

// GTK would have every dialog belong to one of its windows, and says so on
// the terminal for one that belongs to none: the box of a failed start, or
// one that another program's window owns through the desktop. Such a box
// belongs to a window of ours that is never shown, of which the desktop
// hears nothing.
GtkWindow* unshown_owner() {
  static GtkWindow* const owner = GTK_WINDOW(gtk_window_new());
  return owner;
}

int response_of(DialogResult result) {
  switch (result) {
    case DialogResult::Ok: return GTK_RESPONSE_OK;
    case DialogResult::Cancel: return GTK_RESPONSE_CANCEL;
    case DialogResult::Yes: return GTK_RESPONSE_YES;
    case DialogResult::No: return GTK_RESPONSE_NO;
  }
  return GTK_RESPONSE_CANCEL;
}

// GTK 4's message dialogs show no icon of their own; a question that trusts
// a changed key must still look unlike a routine one, so the box draws its
// icon itself: a round badge, or a triangle for a warning.
void draw_message_icon(GtkDrawingArea* area, cairo_t* cr, int width, int height, gpointer data) {
  const auto icon = static_cast<MessageIcon>(GPOINTER_TO_INT(data));
  const double size = std::min(width, height);
  const double x0 = (width - size) / 2, y0 = (height - size) / 2;
  const char* glyph = "i";
  double r = 0.21, g = 0.52, b = 0.89;  // information and questions: blue
  if (icon == MessageIcon::Warning) {
    glyph = "!";
    r = 0.90, g = 0.65, b = 0.04;
    const double inset = size * 0.06, corner = size * 0.08;
    const double top_x = x0 + size / 2, top_y = y0 + inset;
    const double left_x = x0 + inset, right_x = x0 + size - inset, base_y = y0 + size - inset * 1.5;
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, corner * 2);
    cairo_move_to(cr, top_x, top_y + corner);
    cairo_line_to(cr, right_x - corner, base_y - corner);
    cairo_line_to(cr, left_x + corner, base_y - corner);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_stroke_preserve(cr);
    cairo_fill(cr);
  } else {
    if (icon == MessageIcon::Error) {
      glyph = "\u00d7";
      r = 0.88, g = 0.11, b = 0.14;
    } else if (icon == MessageIcon::Question) {
      glyph = "?";
    }
    cairo_arc(cr, x0 + size / 2, y0 + size / 2, size / 2 - 1, 0, 2 * G_PI);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_fill(cr);
  }
  PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(area), glyph);
  PangoFontDescription* font = pango_font_description_from_string("Sans Bold");
  pango_font_description_set_absolute_size(font, size * (icon == MessageIcon::Warning ? 0.5 : 0.62) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  PangoRectangle ink{}, logical{};
  pango_layout_get_pixel_extents(layout, &ink, &logical);
  const double centre_y = icon == MessageIcon::Warning ? y0 + size * 0.6 : y0 + size / 2;
  cairo_move_to(cr, x0 + (size - ink.width) / 2 - ink.x, centre_y - ink.height / 2.0 - ink.y);
  if (icon == MessageIcon::Warning)
    cairo_set_source_rgb(cr, 0.12, 0.12, 0.12);
  else
    cairo_set_source_rgb(cr, 1, 1, 1);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

}  // namespace

void GtkBackend::message_box(Window* owner, const MessageBoxSpec& spec, std::function<void(DialogResult)> done) {
  const GtkMessageType type = spec.icon == MessageIcon::Error         ? GTK_MESSAGE_ERROR
                              : spec.icon == MessageIcon::Warning     ? GTK_MESSAGE_WARNING
                              : spec.icon == MessageIcon::Question    ? GTK_MESSAGE_QUESTION
                              : spec.icon == MessageIcon::Information ? GTK_MESSAGE_INFO
                                                                      : GTK_MESSAGE_OTHER;
  GtkWindow* parent = owner ? gtk_window_of(*owner) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent ? parent : unshown_owner(), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_NONE, "%s", spec.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  gtk_widget_add_css_class(dialog, "tc-message");
  // Lines break at spaces only: a path or a command ("http-pipe.allow",
  // "--reinstall") stays whole on its line, where the usual line breaking
  // would break it after a "-", "/" or "\\"; one longer than the box's line
  // stands on lines of its own, cut only where a line is full, rather than
  // widening the box past the screen.
  for (GtkWidget* child = gtk_widget_get_first_child(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog)));
       child; child = gtk_widget_get_next_sibling(child)) {
    if (!GTK_IS_LABEL(child)) continue;
    GtkLabel* label = GTK_LABEL(child);
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
    // The line of the box: as many characters as the label takes at most.
    PangoFontMetrics* metrics = pango_context_get_metrics(gtk_widget_get_pango_context(child), nullptr, nullptr);
    const int characters = gtk_label_get_max_width_chars(label) > 0 ? gtk_label_get_max_width_chars(label) : 60;
    const int line = characters * pango_font_metrics_get_approximate_char_width(metrics);
    pango_font_metrics_unref(metrics);
    PangoLayout* scratch = gtk_widget_create_pango_layout(child, nullptr);
    const std::string text = keep_runs_whole(scratch, gtk_label_get_text(label), line, attributes);
    g_object_unref(scratch);
    gtk_label_set_text(label, text.c_str());
    gtk_label_set_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_attributes(label, attributes);
    pango_attr_list_unref(attributes);
  }
  if (!parent) adopt_by_foreign_owner(GTK_WINDOW(dialog));
  if (spec.icon != MessageIcon::None) {
    GtkWidget* icon = gtk_drawing_area_new();
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(icon), 48);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(icon), 48);
    gtk_widget_set_halign(icon, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(icon, 14);  // clear of the frame's title bar
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(icon), draw_message_icon,
                                   GINT_TO_POINTER(static_cast<int>(spec.icon)), nullptr);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_prepend(GTK_BOX(area), icon);
  }
  const std::string ok = spec.ok_label.empty() ? "_OK" : spec.ok_label;
  switch (spec.buttons) {
    case MessageButtons::Ok:
      gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
      break;
    case MessageButtons::OkCancel:
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, ok.c_str(), GTK_RESPONSE_OK, nullptr);
      break;
    case MessageButtons::YesNo:
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_No", GTK_RESPONSE_NO, "_Yes", GTK_RESPONSE_YES, nullptr);
      break;
    case MessageButtons::YesNoCancel:
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_No", GTK_RESPONSE_NO, "_Yes",
                             GTK_RESPONSE_YES, nullptr);
      break;
  }
  // The default button also takes the focus when the box opens, so Enter
  // presses it; it is drawn as the one Enter chooses. Where a warning's
  // default is to refuse, the button that goes ahead is drawn as the risk it is.
  const DialogResult chosen = default_answer(spec);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), response_of(chosen));
  if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response_of(chosen)))
    gtk_widget_add_css_class(button, "suggested-action");
  if (spec.icon == MessageIcon::Warning && (chosen == DialogResult::No || chosen == DialogResult::Cancel)) {
    const int ahead = spec.buttons == MessageButtons::OkCancel ? GTK_RESPONSE_OK : GTK_RESPONSE_YES;
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), ahead))
      gtk_widget_add_css_class(button, "destructive-action");
  }
  struct Pending {
    MessageButtons buttons;
    std::function<void(DialogResult)> done;
  };
  auto* pending = new Pending{spec.buttons, std::move(done)};
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        DialogResult result;
        switch (response) {
          case GTK_RESPONSE_OK: result = DialogResult::Ok; break;
          case GTK_RESPONSE_YES: result = DialogResult::Yes; break;
          case GTK_RESPONSE_NO: result = DialogResult::No; break;
          default: result = dismissed_answer(p->buttons);  // Cancel, Escape, or closed without a choice
        }
        auto callback = std::move(p->done);
        p->done = nullptr;
        gtk_window_destroy(GTK_WINDOW(d));
        if (callback) callback(result);
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, G_CONNECT_DEFAULT);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkBackend::about_box(Window* owner, const AboutInfo& info) {
  GtkWindow* parent = owner ? gtk_window_of(*owner) : nullptr;
  gtk_show_about_dialog(parent, "program-name", info.name.c_str(), "version", info.version.c_str(), "comments",
                        info.comments.c_str(), "copyright", info.copyright.c_str(), "website",
                        info.website.empty() ? nullptr : info.website.c_str(), "logo-icon-name",
                        g_get_prgname(), "license-type", info.acknowledgments.empty() ? GTK_LICENSE_UNKNOWN : GTK_LICENSE_CUSTOM,
                        "license", info.acknowledgments.empty() ? nullptr : info.acknowledgments.c_str(),
                        "wrap-license", TRUE, nullptr);
}

void GtkBackend::save_file_dialog(Window* owner, const SaveDialogSpec& spec,
                                  std::function<void(std::optional<std::string>)> done) {
  GtkWindow* parent = owner ? gtk_window_of(*owner) : nullptr;
  // The native chooser goes through the desktop portal where there is one;
  // GTK 4 asks before a save replaces an existing file.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      spec.title.c_str(), parent, spec.open_existing ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SAVE,
      nullptr, nullptr);
  if (!chooser) throw std::runtime_error(spec.open_existing ? "Could not show the open dialog." : "Could not show the save dialog.");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
  // Without a folder GTK would open wherever the program was started.
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const char* start = !spec.open_existing && downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR) ? downloads
                                                                                                      : g_get_home_dir();
  if (start) {
    GFile* folder = g_file_new_for_path(start);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr);
    g_object_unref(folder);
  }
  if (!spec.open_existing && !spec.suggested_name.empty())
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), spec.suggested_name.c_str());
  if (!spec.filter_pattern.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, spec.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, spec.filter_pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    g_object_unref(filter);
  }
  auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        auto* callback = static_cast<std::function<void(std::optional<std::string>)>*>(data);
        std::optional<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            if (char* path = g_file_get_path(file)) {
              chosen = std::string(path);
              g_free(path);
            }
            g_object_unref(file);
          }
        }
        auto report = std::move(*callback);
        *callback = nullptr;
        gtk_native_dialog_destroy(dialog);
        g_object_unref(dialog);
        if (report) report(std::move(chosen));
      }),
      pending,
      [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::optional<std::string>)>*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkBackend::bell() { gdk_display_beep(gdk_display_get_default()); }

void GtkBackend::set_clipboard_text(const std::string& utf8) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr)) {
    throw std::runtime_error("Could not copy to the clipboard.");
  }
  gdk_clipboard_set_text(gdk_display_get_clipboard(display), utf8.c_str());
}

void GtkBackend::read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
  gdk_clipboard_read_text_async(
      gdk_display_get_clipboard(gdk_display_get_default()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::optional<std::string>)>> callback(
            static_cast<std::function<void(std::optional<std::string>)>*>(data));
        GError* error = nullptr;
        char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, &error);
        std::optional<std::string> value;
        if (text) {
          value = std::string(text);
          g_free(text);
        }
        if (error) g_error_free(error);
        (*callback)(std::move(value));
      },
      pending);
}

SystemAppearance GtkBackend::appearance() {
  SystemAppearance result;
  GtkSettings* settings = gtk_settings_get_default();
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  const bool contrast_theme = theme && g_str_has_prefix(theme, "HighContrast");
  g_free(theme);
  // The theme's own text colour decides light or dark, whatever made it so.
  // A label inherits it only inside a window, and a window that is never
  // shown keeps its first style, so each reading takes a fresh one.
  GtkWidget* probe = gtk_window_new();
  GtkWidget* label = gtk_label_new("");
  gtk_window_set_child(GTK_WINDOW(probe), label);
  GdkRGBA rgba{};
  gtk_style_context_get_color(gtk_widget_get_style_context(label), &rgba);
  gtk_window_destroy(GTK_WINDOW(probe));
  if (rgba.alpha > 0) result.foreground = to_color(rgba);
  result.accent = portal_accent_;
  result.high_contrast = contrast_theme || portal_contrast_ == 1;
  const bool dark_text_on_light = !result.foreground || 5u * result.foreground->g + 2u * result.foreground->r +
                                                                result.foreground->b <= 1024;
  result.contrast = dark_text_on_light ? contrast_light : contrast_dark;
  return result;
}

void GtkBackend::appearance_changed() {
  if (listener_) listener_();
}

void GtkBackend::portal_settings(GVariant* namespaces) {
  if (!namespaces) return;
  GVariantIter outer;
  g_variant_iter_init(&outer, namespaces);
  const char* name_space = nullptr;
  GVariant* entries = nullptr;
  while (g_variant_iter_next(&outer, "{&s@a{sv}}", &name_space, &entries)) {
    GVariantIter inner;
    g_variant_iter_init(&inner, entries);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&inner, "{&sv}", &key, &value)) {
      portal_setting(name_space, key, value);
      g_variant_unref(value);
    }
    g_variant_unref(entries);
  }
}

void GtkBackend::portal_setting(const char* name_space, const char* key, GVariant* value) {
  if (std::strcmp(name_space, "org.freedesktop.appearance") != 0) return;
  // Values may arrive wrapped in one more variant.
  GVariant* inner = g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(value)
                                                                        : g_variant_ref(value);
  if (std::strcmp(key, "color-scheme") == 0 && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    portal_scheme_ = static_cast<int>(g_variant_get_uint32(inner));
    // GTK follows the scheme only through this setting.
    const gboolean prefer_dark = portal_scheme_ == 1 ? TRUE : portal_scheme_ == 2 ? FALSE : initial_prefer_dark_;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", prefer_dark, nullptr);
  } else if (std::strcmp(key, "contrast") == 0 && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    portal_contrast_ = static_cast<int>(g_variant_get_uint32(inner));
  } else if (std::strcmp(key, "accent-color") == 0 && g_variant_is_of_type(inner, G_VARIANT_TYPE("(ddd)"))) {
    double r = -1, g = -1, b = -1;
    g_variant_get(inner, "(ddd)", &r, &g, &b);
    if (r >= 0 && r <= 1 && g >= 0 && g <= 1 && b >= 0 && b <= 1) {
      portal_accent_ = Color{static_cast<std::uint8_t>(std::lround(r * 255)),
                             static_cast<std::uint8_t>(std::lround(g * 255)),
                             static_cast<std::uint8_t>(std::lround(b * 255)), 255};
    } else {
      portal_accent_.reset();  // out of range: the desktop has no accent
    }
  }
  g_variant_unref(inner);
}

void GtkBackend::frame_popups() {
  // The border is opaque: a see-through one shows black there too.
  const std::string css = gdk_display_is_composited(gdk_display_get_default())
                              ? std::string()
                              : "popover.tc-popup > contents, popover.tc-menu > contents { box-shadow: none; "
                                "border-radius: 0; border: 1px solid " + css_color(popup_border_) + "; }\n";
  gtk_css_provider_load_from_data(popup_frames_, css.c_str(), static_cast<gssize>(css.size()));
}

void GtkBackend::set_widget_colors(const WidgetColors& c) {
  popup_border_ = c.border;
  frame_popups();
  const std::string css =
      ".tc-text, .tc-textview, .tc-textview text { background-color: " + css_color(c.surface) +
      "; color: " + css_color(c.text) + "; caret-color: " + css_color(c.text) +
      "; }\n"
      ".tc-text:disabled { color: " + css_color(c.disabled_text) +
      "; }\n"
      ".tc-text selection, .tc-textview text selection { background-color: " + css_color(c.accent) +
      "; color: " + css_color(c.on_accent) +
      "; }\n"
      "popover.tc-popup > contents { padding: 0; background-color: " + css_color(c.surface) +
      "; }\n"
      "popover.tc-menu > contents { padding: 4px; }\n"
      ".tc-menu-item { padding: 4px 12px; }\n"
      ".tc-menu-item .tc-accel { margin-left: 24px; }\n";
  gtk_css_provider_load_from_data(colors_, css.c_str(), static_cast<gssize>(css.size()));
}

}  // namespace gtk
}  // namespace tc::ui
