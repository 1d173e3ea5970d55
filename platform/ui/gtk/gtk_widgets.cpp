// Native children on GTK: the single-line text field, read-only text and
// the peer for any other widget.
#include <optional>
#include <string>

#include "gtk_internal.hpp"

namespace tc::ui {

// Wraps a widget as the peer of a view. The two widgets differ when the one that takes the
// keyboard sits inside another: the text view below passes its scroller first and the view within
// it second.
std::unique_ptr<NativePeer> make_gtk_peer(GtkWidget* widget, GtkWidget* focus_widget) {
  return std::make_unique<gtk::GtkPeer>(widget, focus_widget);
}

// Gives the outer widget, not the one that takes the focus, and null when the view has no peer or
// one of another kind.
GtkWidget* gtk_widget_of(const NativeView& view) {
  auto* peer = dynamic_cast<gtk::GtkPeer*>(view.peer());
  return peer ? peer->widget : nullptr;
}

namespace gtk {
namespace {

// A style provider of one widget, for its font.
void set_widget_font(GtkWidget* widget, GtkCssProvider*& provider, const Font& font) {
  // The provider is made and attached once per widget. Later calls load new CSS into the same one,
  // so a new font replaces the old instead of piling up. The caller keeps the reference and must
  // drop it.
  if (!provider) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  std::string family = font_family(font.role);
  std::string quoted;
  // Quotes and backslashes are escaped so the family name cannot end the CSS string early: A"B
  // goes in as A\"B.
  for (char c : family) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  const std::string css = "* { font-family: \"" + quoted + "\"; font-size: " + std::to_string(font.pixel_size) +
                          "px; font-weight: " + std::to_string(font.weight) +
                          "; font-style: " + (font.italic ? "italic" : "normal") + "; }";
  gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()));
}

// A single-line field on GtkText. Besides passing on edits, it holds on to a selection the program
// made: select_range records it in kept_, selection_moved puts it back when GTK drops it, and
// person_acted, a new text or the loss of the keyboard lets it go.
class GtkTextField : public TextField {
 public:
  explicit GtkTextField(const TextFieldOptions& options)
      : TextField(make_gtk_peer(make_widget(options))), password_(options.password) {
    text_ = gtk_widget_of(*this);
    set_cursor(Cursor::Text);
    // set_text raises quiet_ around its own change, so changed() runs only for edits from
    // elsewhere.
    g_signal_connect(text_, "changed", G_CALLBACK(+[](GtkEditable*, gpointer self) {
                       auto* field = static_cast<GtkTextField*>(self);
                       if (!field->quiet_) field->changed();
                     }),
                     this);
    // The caret and the other end of the selection are separate properties, and a move of either
    // can alter the selection.
    for (const char* property : {"notify::cursor-position", "notify::selection-bound"})
      g_signal_connect_swapped(text_, property, G_CALLBACK(+[](GtkTextField* field) { field->selection_moved(); }),
                               this);
    g_signal_connect_swapped(text_, "notify::has-focus", G_CALLBACK(+[](GtkTextField* field) {
                               if (!gtk_widget_has_focus(field->text_)) field->kept_.reset();
                             }),
                             this);
    // Any key or button the person uses in the field: the selection is
    // theirs from then on.
    input_ = gtk_event_controller_legacy_new();
    // Capture runs before the widget's own handling, so kept_ is already gone when a key or click
    // moves the selection. Otherwise selection_moved would undo what the person just did.
    gtk_event_controller_set_propagation_phase(input_, GTK_PHASE_CAPTURE);
    g_signal_connect_swapped(input_, "event", G_CALLBACK(+[](GtkTextField* field, GdkEvent* event) -> gboolean {
                               field->person_acted(event);
                               return FALSE;
                             }),
                             this);
    // The widget takes ownership of the controller here, which is why the destructor disconnects
    // from input_ but does not unref it.
    gtk_widget_add_controller(text_, input_);
  }

  ~GtkTextField() override {
    // The handlers carry a bare pointer to this object, so they must go before its members do. The
    // peer belongs to the base class, so the widget is still there at this point.
    g_signal_handlers_disconnect_by_data(text_, this);
    g_signal_handlers_disconnect_by_data(input_, this);
    if (font_) g_object_unref(font_);
  }

  std::string text() const override { return gtk_editable_get_text(GTK_EDITABLE(text_)); }
  void set_text(std::string text) override {
    // Dropped first, so that the caret moves caused by the new text are not taken for a lost
    // selection.
    kept_.reset();
    quiet_ = true;
    gtk_editable_set_text(GTK_EDITABLE(text_), text.c_str());
    quiet_ = false;
  }
  void set_placeholder(std::string text) override { gtk_text_set_placeholder_text(GTK_TEXT(text_), text.c_str()); }
  // GTK reads an end of -1 as the end of the text.
  void select_all() override { select_range(0, -1); }
  void select_range(int start, int end) override {
    // The old selection is forgotten before the new one is made, or selection_moved would restore
    // it halfway through.
    kept_.reset();
    gtk_editable_select_region(GTK_EDITABLE(text_), start, end);
    int from = 0, to = 0;
    // The bounds are read back because GTK resolves them: 0 and -1 on "abc" are kept as 0 and 3.
    // An empty selection, as in an empty field, keeps nothing.
    if (gtk_editable_get_selection_bounds(GTK_EDITABLE(text_), &from, &to))
      kept_ = KeptSelection{from, to, text()};
    else
      kept_.reset();
  }
  // Offsets count characters, not bytes. With nothing selected both are the caret, so a caret
  // after the fourth character gives {4, 4}.
  std::pair<int, int> selection() const override {
    int start = 0, end = 0;
    if (!gtk_editable_get_selection_bounds(GTK_EDITABLE(text_), &start, &end)) {
      start = end = gtk_editable_get_position(GTK_EDITABLE(text_));
    }
    return {start, end};
  }
  void set_read_only(bool read_only) override { gtk_editable_set_editable(GTK_EDITABLE(text_), !read_only); }
  bool read_only() const override { return !gtk_editable_get_editable(GTK_EDITABLE(text_)); }
  void set_font(const Font& font) override { set_widget_font(text_, font_, font); }
  void clear_undo() override {
    // Switching undo off forgets what it kept.
    const bool enabled = gtk_editable_get_enable_undo(GTK_EDITABLE(text_));
    gtk_editable_set_enable_undo(GTK_EDITABLE(text_), FALSE);
    // The earlier setting comes back, so a field that had undo off stays that way.
    gtk_editable_set_enable_undo(GTK_EDITABLE(text_), enabled);
  }
  void set_revealed(bool revealed) override {
    // Fields not made for passwords ignore this and stay readable.
    if (password_) gtk_text_set_visibility(GTK_TEXT(text_), revealed ? TRUE : FALSE);
  }

 private:
  static GtkWidget* make_widget(const TextFieldOptions& options) {
    GtkWidget* text = options.password ? gtk_text_new_with_buffer(gtk_password_entry_buffer_new()) : gtk_text_new();
    gtk_widget_add_css_class(text, "tc-text");
    // Asks for a width of one character, so the layout may make the field narrow.
    gtk_editable_set_width_chars(GTK_EDITABLE(text), 1);
    gtk_widget_set_valign(text, GTK_ALIGN_CENTER);
    if (options.password) {
      gtk_text_set_visibility(GTK_TEXT(text), FALSE);
      gtk_text_set_input_purpose(GTK_TEXT(text), GTK_INPUT_PURPOSE_PASSWORD);
    }
    if (options.read_only) gtk_editable_set_editable(GTK_EDITABLE(text), FALSE);
    // Zero or less leaves the length unlimited.
    if (options.max_length > 0) gtk_text_set_max_length(GTK_TEXT(text), options.max_length);
    return text;
  }

  // On X11 a field's selection is also the display's PRIMARY selection, and
  // GTK drops the selection when PRIMARY passes to another owner. A selection
  // made for the person (the whole address, so that what they type replaces
  // it) can lose PRIMARY a moment later to what the window did just before,
  // such as a page that had the keyboard, and the keys that follow then went
  // in front of the old text. Such a selection is kept while the field has
  // the keyboard and the person has not touched the field since.
  struct KeptSelection {
    int start = 0;
    int end = 0;
    // The contents when the selection was made; the offsets mean nothing once the text differs.
    std::string text;
  };

  // Puts a lost selection back. With 0 to 11 kept, a collapse to a caret at 11 no longer matches,
  // so 0 to 11 is selected again, provided the field has the keyboard and the same text.
  void selection_moved() {
    if (!kept_ || restoring_) return;
    int from = 0, to = 0;
    if (gtk_editable_get_selection_bounds(GTK_EDITABLE(text_), &from, &to) && from == kept_->start && to == kept_->end)
      return;
    if (!gtk_widget_has_focus(text_) || text() != kept_->text) {
      kept_.reset();
      return;
    }
    // Selecting notifies the same properties and lands in this method again; the flag makes that
    // inner call return at once.
    restoring_ = true;
    gtk_editable_select_region(GTK_EDITABLE(text_), kept_->start, kept_->end);
    restoring_ = false;
  }

  void person_acted(GdkEvent* event) {
    switch (gdk_event_get_event_type(event)) {
      case GDK_KEY_PRESS:
        // Shift or Ctrl alone changes nothing in the field, so the selection stays kept until a
        // real key follows.
        if (gdk_key_event_is_modifier(event)) return;
        [[fallthrough]];
      case GDK_BUTTON_PRESS:
      case GDK_TOUCH_BEGIN:
        kept_.reset();
        return;
      default:
        return;
    }
  }

  bool password_;
  GtkWidget* text_;
  GtkEventController* input_ = nullptr;
  GtkCssProvider* font_ = nullptr;
  bool quiet_ = false;
  std::optional<KeptSelection> kept_;
  bool restoring_ = false;
};

// Read-only, wrapped text inside a scroller. The peer's outer widget is the scroller, while text,
// font and selection all go to the view within.
class GtkTextViewImpl : public TextView {
 public:
  GtkTextViewImpl() : TextView(make_peer()) {
    // The cast holds because make_peer builds its peer through make_gtk_peer, which makes a
    // GtkPeer.
    auto* peer = static_cast<GtkPeer*>(this->peer());
    view_ = peer->focus;
  }
  ~GtkTextViewImpl() override {
    if (font_) g_object_unref(font_);
  }

  std::string text() const override {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string result(text ? text : "");
    // GTK hands over a newly allocated copy, so it is freed once result has its own.
    g_free(text);
    return result;
  }
  void set_text(std::string text) override {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), text.data(),
                             static_cast<int>(text.size()));
  }
  void set_font(const Font& font) override { set_widget_font(view_, font_, font); }
  void select_all() override {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gtk_text_buffer_select_range(buffer, &start, &end);
  }

 private:
  static std::unique_ptr<NativePeer> make_peer() {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_widget_add_css_class(view, "tc-textview");
    GtkWidget* scrolled = gtk_scrolled_window_new();
    // Never scrolling sideways relies on the wrapping above, which breaks inside a word when it is
    // too long for a line.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), view);
    return make_gtk_peer(scrolled, view);
  }

  GtkWidget* view_;
  // Created by the first set_font and null until then, hence the check in the destructor.
  GtkCssProvider* font_ = nullptr;
};

}  // namespace

std::unique_ptr<TextField> make_text_field(const TextFieldOptions& options) {
  return std::make_unique<GtkTextField>(options);
}

std::unique_ptr<TextView> make_text_view() { return std::make_unique<GtkTextViewImpl>(); }

}  // namespace gtk
}  // namespace tc::ui
