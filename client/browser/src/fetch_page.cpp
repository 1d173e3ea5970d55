// The fetch-access page: the two choices, the pairing request shown as a QR
// code and a link, the result of the other device's grant, and how the
// client window opens and closes the page.
#include "tc/fetch_page.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tc/client_window.hpp"
#include "tc/client_window_views.hpp"
#include "tc/session_client.hpp"
#include "tc/ui.hpp"
#include "window_internal.hpp"

namespace tc {

using ui::scale;

// ---------------------------------------------------------------- geometry

int fetch_qr_side(int height) {
  // Keeps the side between 104 and 244: a height of 500 gives 104, 600 gives 148 and 700 gives
  // 244.
  if (height - 452 > 244) return 244;
  if (height - 452 > 104) return height - 452;
  return 104;
}

// Lays out one centred column. With a scale of one, a client of 800 by 600 has v = 610, x = 95 and
// r = 705; q is 148, so the QR area runs from 152 to 300 and all that hangs below it starts from
// 300.
FetchLayout fetch_layout(ui::Size client, int dpi) {
  const auto s = [dpi](int value) { return scale(value, dpi); };
  const int w = client.width, h = client.height;
  FetchLayout l;
  // At most 610 wide, with a margin of at least 32 on each side when the window is narrower.
  const int v = std::min(w - s(64), s(610));
  const int x = (w - v) / 2;
  const int r = x + v;
  l.content_area = {x, s(28), r, h - s(24)};
  // The same limits as fetch_qr_side, but each is scaled first so that the result is right at any
  // DPI.
  const int q = h - s(452) > s(244) ? s(244) : (h - s(452) > s(104) ? h - s(452) : s(104));
  const int qr_top = s(28) + s(124);
  // v - q and v + q are both odd or both even, so the two halvings round alike and the width stays
  // exactly q.
  l.qr_area = {x + (v - q) / 2, qr_top, x + (v + q) / 2, qr_top + q};
  const int qb = l.qr_area.bottom;
  // The two choice buttons share space with the QR code and the link below it. That works because
  // show_choices() and start() show only one of the two sets.
  l.receive_button = ui::Rect::from_size(x, s(28) + s(56), v, s(166));
  l.send_button = ui::Rect::from_size(x, s(28) + s(234), v, s(166));
  l.link_edit = ui::Rect::from_size(x, qb + s(36), v, s(52));
  l.copy_button = ui::Rect::from_size(r - s(100), qb + s(36) + s(60), s(100), s(30));
  // Starts below the fingerprint that paint() draws between the copy button and this area, so
  // these offsets and those in paint() must change together.
  l.status_area = {x, qb + s(36) + s(154), r, h - s(66)};
  l.cancel_button = ui::Rect::from_size(r - s(92), h - s(52), s(92), s(32));
  l.new_request_button = ui::Rect::from_size(r - s(264), h - s(52), s(160), s(32));
  return l;
}

// The 8 extra modules leave the quiet zone of four on each side that QR scanners expect. For size
// 29 in an area 148 wide, 148 / 37 gives 4 pixels per module and the symbol is 116 wide, with 16
// pixels, or four modules, left on each side.
QrPlacement place_qr(const ui::Rect& area, int size) {
  QrPlacement p;
  // At least one pixel per module, so that a code too dense for the area is still drawn.
  p.module = std::max(1, area.width() / (size + 8));
  p.left = (area.left + area.right - size * p.module) / 2;
  p.top = (area.top + area.bottom - size * p.module) / 2;
  return p;
}

// ---------------------------------------------------------------- requests

namespace {

// Sends a request whose reply only needs its fields wiped; false (with the
// reason) when the broker cannot be asked.
bool ask_broker(Message kind, std::function<void(const Packet&)> on_reply, std::string* failure = nullptr) {
  try {
    // The fields are wiped as soon as on_reply returns, so on_reply has to copy what it wants to
    // keep. True means only that the request was handed over; a refusal by the broker comes as a
    // reply.
    SessionClient::instance().request(kind, {}, [on_reply = std::move(on_reply)](Packet reply) {
      if (on_reply) on_reply(reply);
      wipe_parts(reply);
    });
    return true;
  } catch (const std::exception& error) {
    if (failure) *failure = error.what();
    return false;
  }
}

ui::Color color(ThemeColor role) { return theme_color(role); }

// Built anew for a given DPI where it is used, so text follows a change of scale without a cache
// to refresh.
struct Fonts {
  ui::Font body, title, mono, glyph;
  explicit Fonts(int dpi)
      : body(ui::Font::points(10, 400, dpi)),
        title(ui::Font::points(18, 600, dpi)),
        mono(ui::Font::points(9, 400, dpi, ui::FontRole::Monospace)),
        glyph(ui::Font::points(26, 400, dpi)) {}
};

constexpr unsigned one_line = ui::text::single_line;

// The glyphs of the choices, drawn in a cell: a QR code, a clipboard, a share arrow.
enum class Glyph { Qr, Paste, Share };

// Centres a square box of 30 scaled units in the cell; the offsets below count from its edges.
void draw_glyph(ui::Canvas& canvas, const ui::Rect& cell, Glyph glyph, ui::Color ink, int dpi) {
  const auto s = [dpi](int value) { return scale(value, dpi); };
  const ui::Pen pen{ink, std::max(1, s(2)), ui::LineCap::Round, true};
  const int side = s(30);
  const ui::Rect box = ui::Rect::from_size((cell.left + cell.right - side) / 2, (cell.top + cell.bottom - side) / 2,
                                           side, side);
  switch (glyph) {
    case Glyph::Qr: {
      const int finder = s(11);
      // Finder squares in three corners only, as in a real QR code; the fourth is left to the
      // dots.
      for (const ui::Point corner : {ui::Point{box.left, box.top}, ui::Point{box.right - finder, box.top},
                                     ui::Point{box.left, box.bottom - finder}}) {
        const ui::Rect outer = ui::Rect::from_size(corner.x, corner.y, finder, finder);
        canvas.rounded_rect(outer, 0, std::nullopt, pen);
        canvas.fill_rect(outer.inset(s(4)), ink);
      }
      const int dot = s(4);
      for (const ui::Point at : {ui::Point{s(19), s(19)}, ui::Point{s(26), s(19)}, ui::Point{s(19), s(26)},
                                 ui::Point{s(26), s(26)}, ui::Point{s(14), s(14)}})
        canvas.fill_rect(ui::Rect::from_size(box.left + at.x, box.top + at.y, dot, dot), ink);
      break;
    }
    case Glyph::Paste: {
      const ui::Rect board{box.left + s(4), box.top + s(3), box.right - s(4), box.bottom};
      canvas.rounded_rect(board, s(4), std::nullopt, pen);
      // Drawn after the board and filled, so that the clip hides the board's top edge. The fill is
      // the colour draw_choice() gives a button that is not pressed.
      canvas.rounded_rect({box.left + s(10), box.top, box.right - s(10), box.top + s(7)}, s(3), color(ThemeColor::Hover),
                          pen);
      for (int y : {14, 20, 26})
        canvas.line({board.left + s(5), box.top + s(y)}, {board.right - s(6), box.top + s(y)}, pen);
      break;
    }
    case Glyph::Share: {
      // An open outline: it begins on the top edge and ends partway up the right side, leaving the
      // corner free for the arrow.
      const ui::Point points[] = {{box.left + s(16), box.top + s(6)}, {box.left + s(2), box.top + s(6)},
                                  {box.left + s(2), box.bottom - s(1)}, {box.right - s(5), box.bottom - s(1)},
                                  {box.right - s(5), box.top + s(18)}};
      canvas.polyline(points, pen);
      canvas.line({box.left + s(11), box.top + s(19)}, {box.right - s(1), box.top + s(1)}, pen);
      const ui::Point head[] = {{box.right - s(12), box.top + s(1)}, {box.right - s(1), box.top + s(1)},
                                {box.right - s(1), box.top + s(12)}};
      canvas.polyline(head, pen);
      break;
    }
  }
}

}  // namespace

// A broker that cannot be asked is ignored here, so the page can call this on every change of
// state, even while its view is being destroyed.
void cancel_pairing() { ask_broker(Message::CancelPairing, {}); }

// ---------------------------------------------------------------- the page's view

class FetchPage::PageView final : public ui::View {
 public:
  // The view owns the page while the page has only a plain pointer back, so the two do not keep
  // each other alive.
  explicit PageView(std::shared_ptr<FetchPage> page) : page_(std::move(page)) {}
  // page_ is released after this body, so the page still exists while it clears its pointers.
  ~PageView() override { page_->window_destroyed(); }
  void paint(ui::Canvas& canvas) override { page_->paint(canvas); }
  void on_bounds_changed() override { page_->layout(); }
  bool on_key(const ui::KeyEvent& event) override {
    // Escape without modifiers acts like the Back button: it returns from a request to the
    // choices, or closes the page from there.
    if (event.key != ui::Key::Escape || event.modifiers) return false;
    page_->command(Back);
    return true;
  }

 private:
  // The page lives at least as long as its view.
  std::shared_ptr<FetchPage> page_;
};

// The order matters: the controls need the view as their parent, and show_choices() uses the
// controls.
std::shared_ptr<FetchPage> FetchPage::open(ui::View& parent) {
  std::shared_ptr<FetchPage> page(new FetchPage());
  try {
    page->window = &parent.add_child(std::make_unique<PageView>(page));
  } catch (const std::exception&) {
    throw std::runtime_error("Could not open the access request page.");
  }
  page->window->set_accessible_name(fetch_page_title);
  page->create_controls();
  page->show_choices();
  return page;
}

FetchPage::~FetchPage() = default;

// Falls back to 96 while the view has no host to ask.
int FetchPage::dpi() const { return window && window->host() ? window->host()->dpi() : 96; }

void FetchPage::create_controls() {
  // The callbacks hold the page weakly and check it when they run, so a click or paint that comes
  // after the page is gone does nothing.
  std::weak_ptr<FetchPage> weak = weak_from_this();
  const auto add_button = [&](int id, std::string text) -> ui::Button& {
    auto& b = window->emplace_child<ui::Button>(std::move(text));
    b.set_focusable(true);
    b.set_on_click([weak, id] {
      if (auto self = weak.lock(); self && self->window) self->command(id);
    });
    return b;
  };
  const auto plain = [](ui::Canvas& c, const ui::Button& b) { detail::paint_plain_button(c, b, true); };
  // One painter for both choices; draw_choice() tells them apart by comparing the button with
  // receive_button.
  const auto choice = [weak](ui::Canvas& c, const ui::Button& b) {
    if (auto self = weak.lock()) self->draw_choice(c, b);
  };
  receive_button = &add_button(Receive, "Receive a shared server");
  receive_button->set_painter(choice);
  send_button = &add_button(Send, "Send request");
  send_button->set_painter(choice);
  link_edit = &static_cast<ui::TextView&>(window->add_child(ui_backend().create_text_view()));
  link_edit->set_focusable(true);
  link_edit->set_accessible_name("Request link");
  copy_button = &add_button(CopyLink, "Copy Link");
  copy_button->set_painter(plain);
  cancel_button = &add_button(Back, "Cancel");
  cancel_button->set_painter(plain);
  new_request_button = &add_button(NewRequest, "Create new request");
  new_request_button->set_painter(plain);
  // Shown only by fail().
  new_request_button->set_visible(false);
  // Comes last because layout() uses each control without a null check.
  layout();
}

ui::Button* FetchPage::button(int id) const {
  switch (id) {
    case Back: return cancel_button;
    case CopyLink: return copy_button;
    case NewRequest: return new_request_button;
    case Receive: return receive_button;
    case Send: return send_button;
    default: return nullptr;
  }
}

void FetchPage::layout() {
  // Null until open() has stored the view, and again once the view is destroyed; a bounds change
  // at such a time is ignored.
  if (!window) return;
  const FetchLayout l = fetch_layout(window->bounds().size(), dpi());
  content_area = l.content_area;
  qr_area = l.qr_area;
  status_area = l.status_area;
  receive_button->set_bounds(l.receive_button);
  send_button->set_bounds(l.send_button);
  link_edit->set_bounds(l.link_edit);
  // Set at each layout because the DPI may have changed since the last one.
  link_edit->set_font(Fonts(dpi()).mono);
  copy_button->set_bounds(l.copy_button);
  cancel_button->set_bounds(l.cancel_button);
  new_request_button->set_bounds(l.new_request_button);
  window->invalidate();
}

// ---------------------------------------------------------------- states

void FetchPage::show_choices() {
  // Runs on the first opening too, when this page has no request yet. Coming back from a request,
  // it withdraws that request at the broker.
  cancel_pairing();
  // Makes replies and events of the previous request stale, even those already on their way to a
  // handler.
  ++generation;
  updates_ = {};
  // paint() and the Back command look at choosing first, so finished, failed and status may keep
  // their old values here; start() resets them.
  choosing = true;
  qr.reset();
  link_edit->set_visible(false);
  copy_button->set_visible(false);
  new_request_button->set_visible(false);
  receive_button->set_visible(true);
  send_button->set_visible(true);
  cancel_button->set_text("Cancel");
  layout();
  receive_button->focus();
}

void FetchPage::start() {
  if (!window) return;
  choosing = false;
  receive_button->set_visible(false);
  send_button->set_visible(false);
  link_edit->set_visible(true);
  copy_button->set_visible(true);
  // The previous request is withdrawn before the new one is sent further down.
  cancel_pairing();
  qr.reset();
  // Emptied along with the display, as copy_link() relies on an empty link to know that there is
  // nothing to copy yet.
  link.clear();
  fingerprint.clear();
  finished = false;
  failed = false;
  status = fetch_creating_status;
  link_edit->set_text("Creating pairing…");
  cancel_button->set_text("Back");
  copy_button->set_enabled(false);
  new_request_button->set_visible(false);
  // Each handler below remembers this number. If this request is 3 and the user goes back and
  // starts again, the choices make it 4 and the new request 5, so whatever still arrives for 3 is
  // dropped.
  const int current = ++generation;

  // Only this request's pairing events, while the connection events keep
  // their own routes. A Failed event that names a session is that session's.
  if (!connection_events_started()) start_connection_events({});
  std::weak_ptr<FetchPage> weak = weak_from_this();
  const auto for_this_request = [weak, current](const Packet& event) {
    auto self = weak.lock();
    if (!self || !self->window || self->generation != current) return;
    if (event.kind == kind_of(Message::Failed) && event.parts.size() > 1) return;
    self->apply_update(event);
  };
  // Subscribed before StartPairing is sent, so the link event cannot slip past. The assignment
  // also ends any earlier subscription.
  updates_ = subscribe_events(
      {kind_of(Message::PairingLink), kind_of(Message::PairingResult), kind_of(Message::Failed)}, for_this_request);

  std::string failure;
  const bool sent = ask_broker(
      Message::StartPairing,
      [weak, current](const Packet& reply) {
        auto self = weak.lock();
        // A late failure must not replace a result that has already been shown, hence the check of
        // finished.
        if (!self || !self->window || self->generation != current || self->finished) return;
        // Replies of other kinds need no action: the link and the result arrive as events in
        // apply_update().
        if (reply.kind == kind_of(Message::Failed))
          self->fail(reply.parts.empty() || reply.parts[0].empty() ? std::string(fetch_failed_text) : reply.parts[0]);
      },
      &failure);
  // The broker could not be asked, so no reply will come and the reason has to be shown from here.
  if (!sent) fail(failure);
  window->invalidate();
}

// Failed is handled before the count check because it may carry a single field. The other two
// kinds need exactly two: link and fingerprint, or count and message.
void FetchPage::apply_update(const Packet& event) {
  if (!window) return;
  try {
    if (event.kind == kind_of(Message::Failed))
      return fail(event.parts.empty() || event.parts[0].empty() ? std::string(fetch_failed_text) : event.parts[0]);
    if (event.parts.size() != 2) return fail(fetch_invalid_update);
    if (event.kind == kind_of(Message::PairingResult)) {
      finished = true;
      qr.reset();
      // With the fields "2" and "Done." the text reads "Access received for 2 server(s)." with
      // "Done." on the next line.
      status = "Access received for " + event.parts[0] + " server(s).\n" + event.parts[1];
      cancel_button->set_text("Done");
      link_edit->set_visible(false);
      copy_button->set_visible(false);
      // Ends the subscription from inside its own handler. That is possible because the dispatcher
      // runs a copy of the handler, not the one erased here.
      updates_ = {};
    } else {
      // Built first and apart, because it may throw, for example on text too long for a QR code.
      // In that case link, fingerprint and qr are not changed by this event.
      ui::QrCode code = ui::make_qr_code(event.parts[0]);
      link = event.parts[0];
      fingerprint = event.parts[1];
      qr = std::move(code);
      link_edit->set_text(link);
      copy_button->set_enabled(true);
      status = fetch_waiting_status;
    }
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  window->invalidate();
}

// Stays on the request view: the QR area shows that the request is unavailable, the status turns
// to the error colour, and the button for a new request appears, which leads back to start().
void FetchPage::fail(const std::string& message) {
  failed = true;
  qr.reset();
  status = message;
  copy_button->set_enabled(false);
  cancel_button->set_text("Back");
  new_request_button->set_visible(true);
  window->invalidate();
}

// ---------------------------------------------------------------- commands

void FetchPage::command(int id) {
  if (!window) return;
  std::weak_ptr<FetchPage> weak = weak_from_this();
  // Closing removes the view whose button runs this: later, on the UI thread.
  const auto close_later = [weak] {
    post_to_ui([weak] {
      auto self = weak.lock();
      if (!self || !self->window) return;
      // Copied before close(), and self keeps the page alive, so the callback can drop the client
      // window's own reference to the page while it runs.
      auto closed = self->on_closed;
      self->close();
      if (closed) closed();
    });
  };
  switch (id) {
    case Back:
      // From the choices or after a result, Back leaves the page; during a request or after a
      // failure it returns to the choices.
      if (choosing || finished)
        close_later();
      else
        show_choices();
      break;
    case Receive:
      SessionClient::instance().open_pairing_link(true);
      close_later();
      break;
    case Send: start(); break;
    case NewRequest:
      link_edit->set_visible(true);
      copy_button->set_visible(true);
      start();
      break;
    case CopyLink: copy_link(); break;
    default: break;
  }
}

void FetchPage::close() {
  if (!window) return;
  // A local copy, because removing the view leads to window_destroyed(), which sets window to
  // null. The caller must hold the page itself, since the view's reference goes too.
  ui::View* view = window;
  if (ui::View* parent = view->parent()) parent->remove_child(*view);
}

void FetchPage::copy_link() {
  // Empty until the link event has arrived, and again as soon as a new request starts.
  if (link.empty()) return;
  try {
    ui_backend().set_clipboard_text(link);
  } catch (const std::exception&) {
    return;  // a refused copy says nothing
  }
  copy_button->set_text("Copied");
  std::weak_ptr<FetchPage> weak = weak_from_this();
  // A second click replaces the timer, so the "Copied" text stays for a full interval after the
  // latest click.
  copied_timer_ = ui::Timer(ui_backend(), 1500, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // The button pointer is null once the view is gone.
    if (self->copy_button) self->copy_button->set_text("Copy Link");
    // Stopped after its first tick, as the label has to be restored only once.
    self->copied_timer_.stop();
  });
}

// Runs from the view's destructor, however the view was removed. The child controls go with the
// view, so each pointer to them is cleared; the subscription and timer end here, and a pairing
// still open is cancelled.
void FetchPage::window_destroyed() {
  window = nullptr;
  receive_button = send_button = copy_button = cancel_button = new_request_button = nullptr;
  link_edit = nullptr;
  updates_ = {};
  copied_timer_.stop();
  cancel_pairing();
}

// ---------------------------------------------------------------- painting

void FetchPage::paint(ui::Canvas& canvas) const {
  if (!window) return;
  const int d = dpi();
  const auto s = [d](int value) { return scale(value, d); };
  const Fonts fonts(d);
  canvas.fill_rect(window->local_bounds(), color(ThemeColor::Window));
  const int x = content_area.left, t = content_area.top, r = content_area.right, b = content_area.bottom;
  // Only the title is painted here; the two buttons cover the rest and paint themselves.
  if (choosing) {
    canvas.draw_text(fetch_page_title, {x, t, r, t + s(40)}, fonts.title, color(ThemeColor::Text), ui::text::word_break);
    return;
  }
  canvas.draw_text(finished ? "Your servers are ready" : "Request server access from another device",
                   {x, t, r, t + s(36)}, fonts.title, color(ThemeColor::Text), one_line);
  canvas.draw_text(finished ? "The private key is saved on this PC. Choose Done to connect to your new servers."
                            : "Send this encrypted request to a device that has server access. That device can choose "
                              "one or more servers to share. The private key never leaves this PC.",
                   {x, t + s(45), r, t + s(104)}, fonts.body, color(ThemeColor::SecondaryText), ui::text::word_break);
  const ui::Color status_ink = color(failed ? ThemeColor::Error : ThemeColor::Text);
  // After a result the QR code, link and fingerprint are left out, so the status moves up into
  // their place.
  if (finished) {
    canvas.draw_text(status, {x, t + s(150), r, b - s(50)}, fonts.body, status_ink, ui::text::word_break);
    return;
  }
  // What follows hangs from the bottom of the QR area, as the controls do in fetch_layout: the
  // link box spans 36 to 88 below it, the copy button 96 to 126, the fingerprint 133 to 180, and
  // the status starts at 190.
  const int q = qr_area.bottom;
  canvas.draw_text("Scan this QR code from the device you want to sync from", {x, t + s(102), r, t + s(124)},
                   fonts.body, color(ThemeColor::Text), one_line | ui::text::center);
  if (qr) {
    // A QR code is black on white whatever the theme, or scanners miss it.
    canvas.fill_rect(qr_area, ui::Color::rgb(0xFFFFFF));
    // Only dark modules are painted, since the white area is already there. The offset from
    // place_qr() keeps the quiet zone around them.
    const QrPlacement p = place_qr(qr_area, qr->size);
    for (int row = 0; row < qr->size; ++row)
      for (int column = 0; column < qr->size; ++column)
        if (qr->dark(column, row))
          canvas.fill_rect(ui::Rect::from_size(p.left + column * p.module, p.top + row * p.module, p.module, p.module),
                           ui::Color::rgb(0x000000));
  } else {
    // Without a code the area is not filled white and says whether the request failed or is still
    // being prepared.
    canvas.draw_text(failed ? "Request unavailable" : "Preparing your request…", qr_area, fonts.body,
                     color(ThemeColor::SecondaryText), one_line | ui::text::center | ui::text::vcenter);
  }
  canvas.draw_text("Or send this link to the other device", {x, q + s(12), r, q + s(34)}, fonts.body,
                   color(ThemeColor::SecondaryText), one_line);
  canvas.draw_text("THIS PC’S PUBLIC KEY FINGERPRINT", {x, q + s(133), r, q + s(155)}, fonts.body,
                   color(ThemeColor::SecondaryText), one_line);
  canvas.draw_text(fingerprint, {x, q + s(156), r, q + s(180)}, fonts.mono, color(ThemeColor::Text), one_line);
  canvas.draw_text(status, status_area, fonts.body, status_ink, ui::text::word_break);
}

void FetchPage::draw_choice(ui::Canvas& canvas, const ui::Button& item_view) const {
  const int d = item_view.host() ? item_view.host()->dpi() : 96;
  const auto s = [d](int value) { return scale(value, d); };
  const Fonts fonts(d);
  const ui::Rect item = item_view.local_bounds();
  // Compared by address, as both buttons share this painter.
  const bool receive = &item_view == receive_button;
  // Fills the corners that the rounded shape leaves uncovered.
  canvas.fill_rect(item, color(ThemeColor::Window));
  canvas.rounded_rect(item, s(10), color(item_view.pressed() ? ThemeColor::Pressed : ThemeColor::Hover),
                      ui::Pen{color(ThemeColor::Border), 1});
  const std::string title = receive ? "Receive a shared server" : "Send request";
  const std::string description =
      receive ? "Choose \"Share…\" on the other device, then scan its QR code or paste its link here."
              : "Useful for fetching from mobile devices.\nShow a QR code for the other device to scan, or send it a "
                "request link.";
  // Measured with the widths used for drawing below: 60 is the margin of 18 on the left plus 42 on
  // the right, and the description's 36 is 18 on each side. Change them together, or the text no
  // longer fits its rectangle.
  const int title_height = ui::measure_text(title, fonts.body, one_line, item.width() - s(60)).height;
  const int description_height =
      ui::measure_text(description, fonts.body, ui::text::word_break, item.width() - s(36)).height;
  // Centres the whole block: 48 of glyphs, a gap of 12, the title, a gap of 6 and the description.
  // At a scale of one, a button 166 high with a title of 16 and a description of 32 leaves 52, so
  // 26 above and 26 below.
  const int g = item.top + (item.height() - s(6) - s(12) - s(48) - title_height - description_height) / 2;
  const int k = (item.left + item.right) / 2;
  const ui::Color link_ink = color(ThemeColor::Link);
  draw_glyph(canvas, {k - s(50), g + s(2), k - s(10), g + s(46)}, Glyph::Qr, link_ink, d);
  draw_glyph(canvas, {k + s(10), g + s(2), k + s(50), g + s(46)}, receive ? Glyph::Paste : Glyph::Share, link_ink, d);
  if (receive) {
    // Corner marks of a viewfinder around the QR glyph.
    const ui::Pen pen{link_ink, std::max(1, s(2))};
    const int leg = s(9);
    // The marks stand 4 outside the QR glyph's cell, which runs from k - 50 to k - 10, so its
    // centre is k - 30.
    for (const int cx : {k - s(54), k - s(6)})
      for (const int cy : {g, g + s(48)}) {
        // Each leg points inward: a corner left of the centre goes right and one on the top row
        // goes down, and the others do the opposite.
        const int dx = cx < k - s(30) ? leg : -leg;
        const int dy = cy == g ? leg : -leg;
        const ui::Point corner[] = {{cx, cy + dy}, {cx, cy}, {cx + dx, cy}};
        canvas.polyline(corner, pen);
      }
  }
  const ui::Rect title_rect{item.left + s(18), g + s(60), item.right - s(42), g + s(60) + title_height};
  canvas.draw_text(title, title_rect, fonts.body, color(ThemeColor::Text), one_line);
  // The arrowhead is centred on the title's line and sits in the 42 left free at its right.
  const int m = (title_rect.top + title_rect.bottom) / 2;
  const ui::Point chevron[] = {{item.right - s(28), m - s(6)}, {item.right - s(22), m}, {item.right - s(28), m + s(6)}};
  canvas.polyline(chevron, ui::Pen{color(ThemeColor::SecondaryText), std::max(1, s(2))});
  canvas.draw_text(description,
                   {item.left + s(18), title_rect.bottom + s(6), item.right - s(18),
                    title_rect.bottom + s(6) + description_height},
                   fonts.body, color(ThemeColor::SecondaryText), ui::text::word_break);
  if (item_view.focused()) canvas.focus_rect(item.inset(s(4)), color(ThemeColor::Text));
}

// ---------------------------------------------------------------- the client window's side

void ClientWindow::fetch_access() {
  // One page at a time, and none while the window is busy.
  if (!has_window() || busy_ || fetch_page_) return;
  // Checks the index before showing_list(), and opens the page only over a tab that shows the
  // server list.
  if (active_tab_ < 0 || active_tab_ >= static_cast<int>(tabs_.size()) || !showing_list()) return;
  // Among the page views, above any page of the tab and below the window's
  // own frame, so that the window's edges still resize it.
  fetch_page_ = FetchPage::open(views_->pages ? *views_->pages : window_->root());
  // Weak, because the window owns the page and the page owns this callback; a strong pointer would
  // keep both alive for good.
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  fetch_page_->on_closed = [weak] {
    auto self = weak.lock();
    if (!self || !self->has_window()) return;
    // Released first, so that the updates below see no open page. The servers are then reloaded
    // before the cards are rebuilt from them, and the tab is selected last.
    self->fetch_page_.reset();
    self->update_visibility();
    self->reload_servers();
    self->rebuild_cards();
    self->select_tab(self->active_tab_, true);
  };
  update_visibility();
  layout();
  // Opening the page gave the focus to the receive button; this moves it to Cancel.
  if (fetch_page_->cancel_button) fetch_page_->cancel_button->focus();
}

void ClientWindow::close_fetch_page(bool reload) {
  // Moved out first, so fetch_page_ is already empty while the page closes, and the local pointer
  // keeps the page alive until the end.
  auto page = std::move(fetch_page_);
  if (!page) return;
  // Cleared because this function does the follow-up work itself, and only when reload asks for
  // it.
  page->on_closed = {};
  page->close();
  if (!reload || !has_window()) return;
  update_visibility();
  reload_servers();
  rebuild_cards();
}

}  // namespace tc
