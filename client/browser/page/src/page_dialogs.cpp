/*
 * Shows a web page's script dialogs, such as alerts, prompts and the question before leaving, as a
 * view inside the page's window, and carries the person's answer back to the waiting script. A
 * request is put off to a later UI turn, then a PageDialog is built over a picture of the page.
 * Buttons and keys end in accept or dismiss, which record the answer and ask for closing;
 * close_page_dialog removes the view, whose destructor delivers the answer. The geometry is
 * computed apart from the view, and painting, scrolling and child placement read its result.
 */
#include "tc/page_dialogs.hpp"

#include <algorithm>

#include "page_internal.hpp"
#include "tc/address.hpp"
#include "tc/browser.hpp"
#include "tc/ui.hpp"
#include "tc/url.hpp"

namespace tc {

namespace {

ui::Font body_font(int dpi) { return ui::Font::pixels(15, 400, dpi); }
ui::Font title_font(int dpi) { return ui::Font::pixels(15, 600, dpi); }

// An empty text still gets a row of 20 scaled units, and the width handed to the measurement is at
// least 1 however narrow the dialog becomes.
int measure_text_height(const std::string& text, const ui::Font& font, int width, int dpi) {
  const int height = ui::measure_text(text, font, ui::text::word_break, std::max(1, width)).height;
  return std::max(height, ui::scale(20, dpi));
}

}  // namespace

int page_dialog_scroll_bar_width(int dpi) { return ui::scale(12, dpi); }

// The dialog's rectangle is relative to the area, while title, message, prompt and buttons are
// relative to the dialog's own top left corner. The measure callback gets true for the title's
// font and false for the message's.
PageDialogGeometry page_dialog_geometry(ui::Size area, int dpi, bool prompt, const std::string& title,
                                        const std::string& message, const DialogTextHeight& measure) {
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  PageDialogGeometry g;
  // Unscaled, an area 400 wide gives a dialog of 360, one 1000 wide stops at 520, and one 200 wide
  // is held at 180. The inner width leaves a margin of 24 on both sides.
  const int width = std::max(std::min(area.width - s(40), s(520)), s(180));
  const int inner = width - s(48);
  const int title_height = std::min(measure(title, true, inner), s(60));
  // The height of what does not scroll: 24 above the title, 16 below it, then 84 for the buttons
  // (24 above, 36 high, 24 below). A prompt adds 52, a gap of 16 and a field of 36. These sums
  // must match the rectangles placed below.
  const int fixed = s(24) + title_height + s(16) + s(84) + (prompt ? s(52) : 0);
  const int room = std::max(area.height - fixed - s(40), s(24));
  int message_height = measure(message, false, inner);
  int message_width = inner;
  // The bar takes width from the text, which may then wrap into more lines, so the message is
  // measured again at the narrower width. Keeping the first height could cut off the last lines.
  if (room < message_height) {
    message_width = inner - page_dialog_scroll_bar_width(dpi);
    message_height = measure(message, false, message_width);
    g.scroll_bar = true;
  }
  g.message_height = message_height;
  // Unscaled, in an area of 800 by 600 with a title 20 high and no prompt, fixed is 144 and room
  // is 416. A message 1000 high shows 416 of it, the dialog is 560 high, x is 140, and y is 12
  // because a quarter of the free 40 is less.
  const int shown = std::min(room, message_height);
  const int height = fixed + shown;
  const int x = (area.width - width) / 2;
  const int y = std::max((area.height - height) / 4, s(12));
  g.dialog = ui::Rect::from_size(x, y, width, height);
  g.title = ui::Rect::from_size(s(24), s(24), inner, title_height);
  g.message = ui::Rect::from_size(s(24), s(24) + title_height + s(16), inner, shown);
  int row = s(24) + title_height + s(16) + shown;
  if (prompt) {
    g.prompt = ui::Rect::from_size(s(24), row + s(16), inner, s(36));
    row += s(52);
  }
  g.ok = ui::Rect::from_size(width - s(120), row + s(24), s(96), s(36));
  g.cancel = ui::Rect::from_size(width - s(224), row + s(24), s(96), s(36));
  return g;
}

// ---------------------------------------------------------------- the dialog

PageDialog::PageDialog(std::string title, std::string message, web::DialogKind kind, std::string default_text,
                       Done done)
    : title_(std::move(title)),
      message_(kind == web::DialogKind::BeforeUnload ? std::string(leave_page_text) : std::move(message)),
      kind_(kind),
      done_(std::move(done)) {
  set_accessible_name("Message from " + title_);
  if (kind_ == web::DialogKind::Prompt) {
    auto field = ui_backend().create_text_field();
    field->set_focusable(true);
    field->set_text(default_text);
    field->select_all();
    field->set_accessible_name(message_);
    // Keys typed in the field go through the dialog first, so Enter, Escape and Tab work while the
    // field has the focus.
    field->set_key_filter([this](const ui::KeyEvent& key) { return dialog_key(key); });
    // The plain pointer is taken before ownership moves to the child list; the field then lives as
    // long as this view keeps it.
    prompt_ = field.get();
    add_child(std::move(field));
  }
  const bool leave = kind_ == web::DialogKind::BeforeUnload;
  const auto add_button = [this](const std::string& text, bool primary) {
    auto& button = emplace_child<ui::Button>(text);
    button.set_focusable(true);
    button.set_on_click([this, primary] { primary ? accept() : dismiss(); });
    button.set_painter([this, primary](ui::Canvas& canvas, const ui::Button& self) {
      const int d = dpi();
      const ui::Rect item = self.local_bounds();
      const ItemState state = item_state(self);
      // Pressed wins over the primary accent. The ink below follows the same choice, so the
      // accent's text colour is used just where the accent is the fill.
      const ui::Color fill = theme_color(state.selected ? ThemeColor::Pressed
                                         : primary      ? ThemeColor::Accent
                                                        : ThemeColor::Panel);
      const ui::Color outline = primary ? fill : theme_color(ThemeColor::Border);
      canvas.fill_rect(item, theme_color(ThemeColor::Surface));
      canvas.rounded_rect(item, ui::scale(10, d), fill, ui::Pen{outline, 1});
      const ui::Color ink = theme_color(primary && !state.selected ? ThemeColor::OnAccent : ThemeColor::Text);
      canvas.draw_text(self.text(), item, body_font(d), ink,
                       ui::text::single_line | ui::text::vcenter | ui::text::center | ui::text::end_ellipsis);
      if (state.focused) canvas.focus_rect(item.inset(4), ink);
    });
    return &button;
  };
  ok_ = add_button(leave ? "Leave" : "OK", true);
  cancel_ = add_button(leave ? "Stay" : "Cancel", false);
  // An alert keeps its second button as a hidden child, so cancel_ is valid for each kind;
  // focus_first and the Tab order test its visibility instead.
  cancel_->set_visible(kind_ != web::DialogKind::Alert);
}

// The answer goes out here and not in accept or dismiss. A dialog removed before anyone chose
// still holds no answer, which the receiver takes as a dismissal.
PageDialog::~PageDialog() {
  // The script waits for this: it gets its answer however the dialog goes.
  if (auto done = std::move(done_)) done(std::move(answer_));
}

// The rectangle is in the parent's coordinates; paint subtracts this view's own position, so the
// picture stays in place wherever the dialog's area begins.
void PageDialog::set_backdrop_picture(ui::Image picture, ui::Rect window_in_parent) {
  picture_ = std::move(picture);
  picture_rect_ = window_in_parent;
  invalidate();
}

void PageDialog::place(const ui::Rect& area) {
  set_bounds(area);
  relayout();
}

void PageDialog::on_bounds_changed() { relayout(); }

void PageDialog::relayout() {
  const int d = dpi();
  geometry_ = page_dialog_geometry(bounds().size(), d, prompt_ != nullptr, title_, message_,
                                   [d](const std::string& text, bool title, int width) {
                                     return measure_text_height(text, title ? title_font(d) : body_font(d), width, d);
                                   });
  // A resize can leave the old offset past the end. With a message of 1000 and 416 shown the limit
  // is 584; once the whole message fits, the limit is 0 and the text returns to its top.
  scroll_ = std::clamp(scroll_, 0, std::max(0, geometry_.message_height - geometry_.message.height()));
  // The view covers the whole area and the children are placed in its coordinates, so rectangles
  // relative to the dialog are shifted by its corner.
  const ui::Point origin{geometry_.dialog.left, geometry_.dialog.top};
  const auto in_view = [&](const ui::Rect& r) { return r.offset(origin.x, origin.y); };
  if (prompt_) {
    prompt_->set_bounds(in_view(geometry_.prompt));
    prompt_->set_font(body_font(d));
  }
  ok_->set_bounds(in_view(geometry_.ok));
  cancel_->set_bounds(in_view(geometry_.cancel));
  invalidate();
}

// Without a prompt the focus starts on the declining button, so a careless key press does not
// agree; an alert has just its OK button.
void PageDialog::focus_first() {
  if (prompt_) return prompt_->focus();
  if (cancel_->visible()) return cancel_->focus();
  ok_->focus();
}

void PageDialog::accept() {
  if (finished_) return;
  // An empty string still counts as accepted; a dismissal is the absence of a value, not an empty
  // text.
  answer_ = prompt_ ? prompt_->text() : std::string();
  finish();
}

void PageDialog::dismiss() {
  if (finished_) return;
  answer_.reset();
  finish();
}

void PageDialog::finish() {
  // Set before the callback, because the view outlives this call until the posted close runs. A
  // second click or key in between must not change the answer.
  finished_ = true;
  if (on_finish_) on_finish_();
}

void PageDialog::scroll_by(int delta) {
  const int limit = std::max(0, geometry_.message_height - geometry_.message.height());
  const int next = std::clamp(scroll_ + delta, 0, limit);
  if (next == scroll_) return;
  scroll_ = next;
  invalidate();
}

void PageDialog::paint(ui::Canvas& canvas) {
  const int d = dpi();
  const auto s = [d](int v) { return ui::scale(v, d); };
  const ui::Rect client = local_bounds();
  canvas.fill_rect(client, theme_color(ThemeColor::Window));
  if (!picture_.empty()) canvas.draw_image(picture_, picture_rect_.offset(-bounds().left, -bounds().top));
  // The backdrop: black at 48/255 over the page, the dialog above it.
  canvas.push_opacity(48.0 / 255.0);
  canvas.fill_rect(client, ui::Color{0, 0, 0, 255});
  canvas.pop_opacity();

  const ui::Rect& dialog = geometry_.dialog;
  canvas.rounded_rect(dialog, s(16), theme_color(ThemeColor::Surface), ui::Pen{theme_color(ThemeColor::Border), 1});
  ui::CanvasState state(canvas);
  canvas.translate(dialog.left, dialog.top);
  const ui::Color ink = theme_color(ThemeColor::Text);
  canvas.draw_text(title_, geometry_.title, title_font(d), ink, ui::text::word_break | ui::text::end_ellipsis);
  const ui::Rect& area = geometry_.message;
  {
    ui::CanvasState message_state(canvas);
    canvas.clip(area);
    // The same width the geometry measured with. A different one would wrap the lines differently
    // and message_height would no longer fit them.
    const int width = area.width() - (geometry_.scroll_bar ? page_dialog_scroll_bar_width(d) : 0);
    canvas.draw_text(message_, ui::Rect::from_size(area.left, area.top - scroll_, width, geometry_.message_height),
                     body_font(d), ink, ui::text::word_break);
  }
  if (geometry_.scroll_bar && geometry_.message_height > 0) {
    // A slim thumb shows where the visible part of the message lies.
    const int track = area.height();
    // The thumb's share of the track is the visible share of the message. For a track of 416 and a
    // message of 1000 it is 173 high; at offset 292 of 584 it lies 121 down, and at 584 it ends at
    // the track's bottom.
    const int thumb = std::max(s(16), track * track / geometry_.message_height);
    const int limit = std::max(1, geometry_.message_height - track);
    const int top = area.top + (track - thumb) * scroll_ / limit;
    canvas.rounded_rect(ui::Rect::from_size(area.right - s(6), top, s(6), thumb), s(6),
                        theme_color(ThemeColor::SecondaryText), std::nullopt);
  }
}

bool PageDialog::on_mouse(const ui::MouseEvent& event) {
  // A wheel delta of 120 moves three lines of 24 units up, so the offset changes by -72 unscaled.
  // Multiplying before dividing keeps smaller deltas: 30 gives -18.
  if (event.kind == ui::MouseEvent::Kind::Wheel)
    scroll_by(ui::scale(24, dpi()) * event.wheel_delta * 3 / -120);
  return true;  // the page under the backdrop takes no input meanwhile
}

bool PageDialog::on_key(const ui::KeyEvent& event) { return dialog_key(event); }

// Reached from the view's own keys and from the text field's filter. True means the key is used
// up; false leaves it to whoever had it, as for combinations with modifiers other than Shift.
bool PageDialog::dialog_key(const ui::KeyEvent& event) {
  using ui::Key;
  const bool plain = (event.modifiers & ~ui::modifier::shift) == 0;
  if (!plain) return false;
  if (event.key == Key::Escape && event.modifiers == 0) {
    dismiss();
    return true;
  }
  if (event.key == Key::Enter && event.modifiers == 0) {
    // A focused button is pressed by its own key handling; elsewhere Enter
    // presses the default button: Stay for a leave-this-page question.
    if (kind_ == web::DialogKind::BeforeUnload)
      dismiss();
    else
      accept();
    return true;
  }
  if (event.key == Key::Tab) {
    // Tab and Shift+Tab stay within the dialog.
    std::vector<ui::View*> stops;
    for (ui::View* view : {static_cast<ui::View*>(prompt_), static_cast<ui::View*>(ok_), static_cast<ui::View*>(cancel_)})
      if (view && view->visible()) stops.push_back(view);
    if (stops.empty()) return true;
    const auto current = std::find_if(stops.begin(), stops.end(), [](ui::View* v) { return v->focused(); });
    const int count = static_cast<int>(stops.size());
    // With no stop focused the index is -1, so Tab goes to the first stop and Shift+Tab to the
    // last. Among three stops, Tab on index 2 wraps to 0 and Shift+Tab on 0 wraps to 2.
    int index = current == stops.end() ? -1 : static_cast<int>(current - stops.begin());
    index = (event.modifiers & ui::modifier::shift) ? (index <= 0 ? count - 1 : index - 1) : (index + 1) % count;
    stops[static_cast<std::size_t>(index)]->focus();
    return true;
  }
  if (event.key == Key::Up || event.key == Key::Down || event.key == Key::PageUp || event.key == Key::PageDown) {
    // The arrows and page keys stay with the text field while it is being edited.
    if (prompt_ && prompt_->focused()) return false;
    const int line = ui::scale(24, dpi());
    const int page = geometry_.message.height();
    scroll_by(event.key == Key::Up ? -line : event.key == Key::Down ? line : event.key == Key::PageUp ? -page : page);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- the page's side

void Browser::on_script_dialog(std::shared_ptr<web::ScriptDialog> dialog) {
  // Never inside the engine's event: the script waits on its dialog meanwhile.
  std::weak_ptr<Browser> weak = weak_from_this();
  // The posted task shares ownership of the request, so it can still be answered if the page has
  // gone by then.
  post_to_ui([weak, dialog] {
    auto page = weak.lock();
    if (!page || !page->window) return dialog->dismiss();
    page->show_script_dialog(dialog);
  });
}

void Browser::show_script_dialog(const std::shared_ptr<web::ScriptDialog>& dialog) {
  try {
    // This title stands when the address cannot be parsed or yields nothing to show; a failed
    // lookup does not stop the dialog.
    std::string origin_title = page_dialog_fallback_title;
    try {
      const Url url = parse_url(dialog->uri());
      const auto found = socket_origins.find(url.origin);
      const std::string shown = display_origin(found == socket_origins.end() ? Address{} : found->second,
                                               dialog->uri(), connection ? connection->endpoint_records() : nullptr);
      if (!shown.empty()) origin_title = shown;
    } catch (const std::exception&) {
    }
    // A newer dialog replaces the open one, which is answered as dismissed.
    const bool replacing = page_dialog != nullptr;
    // The flag above is read first because closing clears page_dialog. Closing also answers the
    // older script, so the window is tested again before it is used.
    close_page_dialog();
    if (!window) return dialog->dismiss();
    // While the page opens another address, the picture taken as it left
    // its page shows that page, which the question is about.
    const bool recent = web_view_restored_at_ >= 0 && now_ms() - web_view_restored_at_ < 1000;
    // The kept picture is used again only if it belongs to the current navigation and one of the
    // three conditions holds. A web view restored at 5000 ms still counts as recent at 5600 but
    // not at 6200. The capture must come before the new dialog is set, since it needs the web view
    // shown.
    if (!(replacing || recent || opening_ != Opening::none) || dialog_picture_navigation_ != navigation_id)
      capture_page_picture();

    std::weak_ptr<Browser> weak = weak_from_this();
    auto view = std::make_unique<PageDialog>(
        origin_title, dialog->message(), dialog->kind(), dialog->default_text(),
        [weak, dialog](std::optional<std::string> answer) {
          if (answer)
            dialog->accept(dialog->kind() == web::DialogKind::Prompt ? *answer : std::string());
          else
            dialog->dismiss();
          const bool stayed = !answer && dialog->kind() == web::DialogKind::BeforeUnload;
          // The page gets the keyboard back, unless a newer dialog opened meanwhile.
          post_to_page(weak, [stayed](Browser& p) {
            if (stayed) p.stayed_on_page();
            if (!p.page_dialog && p.webview && p.window->drawn()) p.webview->focus();
          });
        });
    PageDialog* shown = view.get();
    shown->set_on_finish([weak, shown] {
      // Later: the dialog's own button or key is still running.
      post_to_page(weak, [shown](Browser& p) {
        // By the time this runs a newer dialog may be open. The captured pointer is compared and
        // not followed, so the newer one is left alone.
        if (p.page_dialog == shown) p.close_page_dialog();
      });
    });
    if (!dialog_picture_.empty()) shown->set_backdrop_picture(dialog_picture_, dialog_picture_rect_);
    page_dialog = shown;
    window->add_child(std::move(view));
    refresh_web_view();
    layout();
    if (window->drawn()) shown->focus_first();
  } catch (const std::exception& error) {
    set_status(error.what());
    dialog->dismiss();
  }
}

void Browser::capture_page_picture() {
  // Cleared first, so an early return or an unmatched window leaves no picture instead of an
  // outdated one.
  dialog_picture_ = {};
  // The web view lies above painted views: a dialog shows the page's last
  // picture under its backdrop while the web view is hidden.
  if (!web_view_shown() || !window || !window->host()) return;
  for (ui::Window* w : ui_backend().open_windows()) {
    if (&w->host() != window->host()) continue;
    const ui::Point origin = window->to_host({0, 0});
    const ui::Size size = w->client_size();
    dialog_picture_ = w->capture();
    // The capture covers the whole host window, while the rectangle is relative to the page's
    // view. A page that begins 80 below the host's top gets a picture placed at -80.
    dialog_picture_rect_ = ui::Rect::from_size(-origin.x, -origin.y, size.width, size.height);
    dialog_picture_navigation_ = navigation_id;
  }
}

void Browser::close_page_dialog() {
  if (!page_dialog) return;
  PageDialog* dialog = page_dialog;
  // Cleared before the view is destroyed, so a nested call returns at once and the web view is
  // refreshed with no dialog open.
  page_dialog = nullptr;
  refresh_web_view();
  // show_script_dialog measures from this moment whether the web view came back too recently to
  // take a new picture.
  web_view_restored_at_ = now_ms();
  if (window) {
    auto owned = window->remove_child(*dialog);
    owned.reset();  // answers the script
  }
  if (window) window->invalidate();
}

}  // namespace tc
