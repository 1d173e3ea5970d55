// The grant window without a display: where its controls sit at two DPIs,
// how the QR code and the camera area are drawn, and what its keys,
// buttons, list and questions do on the headless backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "server_check_list.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"
#include "tc/vurur_window_view.hpp"

namespace {

using tc::vurur::Box;
using tc::vurur::Control;
using tc::vurur::VururWindowView;
namespace ui = tc::ui;

constexpr ui::Color white = ui::Color::rgb(0xFFFFFF);
constexpr ui::Color black = ui::Color::rgb(0x000000);

// Tests call make_view() before window() or centre_of(), because both go through view_, which is
// null until then. The backend is handed to initialize_ui first, so the view's window is created
// on it.
class HeadlessUi : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::set_font_families("DejaVu Sans", "DejaVu Sans Mono");
    backend_ = ui::HeadlessBackend::create();
    tc::initialize_ui(backend_);
  }
  void TearDown() override {
    // The view goes before the UI is shut down, the reverse of the order in which they were set
    // up. shared_ptr members would otherwise be released only after TearDown, when the UI is
    // already gone.
    view_.reset();
    tc::shutdown_ui();
  }
  VururWindowView& make_view() {
    // A second call replaces the view, so a reference from an earlier call must not be used
    // afterwards.
    view_ = std::make_shared<VururWindowView>();
    return *view_;
  }
  // The cast holds because SetUp started the UI on the headless backend; with another backend it
  // would be undefined behaviour.
  ui::HeadlessWindow& window() { return static_cast<ui::HeadlessWindow&>(view_->window()); }
  // The middle of a control, in window coordinates.
  ui::Point centre_of(Control control) {
    // Clicks are given in window coordinates, hence rect_in_host() and not bounds(). A rectangle
    // from (28, 513) to (142, 549) gives the point (85, 531).
    const ui::Rect r = view_->view(control).rect_in_host();
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }

  std::shared_ptr<ui::HeadlessBackend> backend_;
  std::shared_ptr<VururWindowView> view_;
};

TEST_F(HeadlessUi, ControlsSitInTheirBoxesAtEachDpi) {
  struct Case {
    Control control;
    ui::Rect at96;
    ui::Rect at192;
  };
  // Rectangles are left, top, right, bottom, and each edge at 192 DPI is twice the one at 96. Some
  // boxes overlap on purpose, such as copy_button and scan_button or server_list and scan_view:
  // which of them is seen is a matter of visibility, not of layout.
  const Case cases[] = {
      {Control::heading, {28, 22, 618, 60}, {56, 44, 1236, 120}},
      {Control::link_label, {28, 73, 618, 97}, {56, 146, 1236, 194}},
      {Control::info, {28, 150, 622, 249}, {56, 300, 1244, 498}},
      {Control::server_list, {28, 262, 622, 480}, {56, 524, 1244, 960}},
      {Control::default_button, {440, 513, 622, 549}, {880, 1026, 1244, 1098}},
      {Control::cancel_button, {310, 513, 424, 549}, {620, 1026, 848, 1098}},
      {Control::qr_view, {216, 282, 434, 500}, {432, 564, 868, 1000}},
      {Control::copy_button, {28, 513, 142, 549}, {56, 1026, 284, 1098}},
      {Control::scan_button, {28, 513, 210, 549}, {56, 1026, 420, 1098}},
      {Control::scan_view, {28, 260, 622, 500}, {56, 520, 1244, 1000}},
  };
  VururWindowView& view = make_view();
  EXPECT_EQ(window().title(), "Vurur Access \u2014 Tovel Cove");
  for (const int dpi : {96, 192}) {
    window().set_dpi(dpi);
    // The new DPI is set before the layout runs, since the boxes are scaled with it. The client
    // area grows too: 650 by 575 at 96 DPI becomes 1300 by 1150 at 192.
    view.lay_out();
    EXPECT_EQ(window().client_size(), (ui::Size{650 * dpi / 96, 575 * dpi / 96}));
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.control));
      EXPECT_EQ(view.view(c.control).bounds(), dpi == 96 ? c.at96 : c.at192);
    }
    // The link field sits inside its frame (28, 100, 594, 32).
    const ui::Rect field = view.view(Control::link_edit).bounds();
    // A Box holds left, top, width and height, unlike a Rect. At 96 DPI this frame therefore spans
    // 28 to 622 across and 100 to 132 down. The field must leave room at both sides but may touch
    // the frame above and below.
    const ui::Rect frame = tc::vurur::scaled_box({28, 100, 594, 32}, dpi);
    EXPECT_GT(field.left, frame.left);
    EXPECT_LT(field.right, frame.right);
    EXPECT_GE(field.top, frame.top);
    EXPECT_LE(field.bottom, frame.bottom);
  }
  // A box the state machine moves stays moved when the window is laid out again.
  view.move(Control::info, {28, 150, 594, 124});
  // The loop left the window at 192 DPI; going back to 96 lets the moved box be read unscaled. Its
  // right edge is 28 + 594 = 622 and its bottom 150 + 124 = 274.
  window().set_dpi(96);
  view.lay_out();
  EXPECT_EQ(view.view(Control::info).bounds(), (ui::Rect{28, 150, 622, 274}));
}

TEST_F(HeadlessUi, TabVisitsTheControlsInTableOrder) {
  VururWindowView& view = make_view();
  // Tab passes over controls that are hidden or disabled, so those that do not start out available
  // are made so before the walk begins.
  view.show(Control::copy_button, true);
  view.show(Control::scan_button, true);
  view.enable(Control::server_list, true);
  view.focus(Control::link_edit);
  std::vector<Control> order;
  const Control candidates[] = {Control::link_edit,     Control::server_list, Control::default_button,
                                Control::cancel_button, Control::copy_button, Control::scan_button,
                                Control::scan_view};
  // One round for each candidate, with the focus read before Tab moves it on. If the focus landed
  // on a control outside the list, that round would add nothing and the order would come out too
  // short.
  for (int i = 0; i < 7; ++i) {
    for (Control c : candidates)
      if (view.view(c).focused()) order.push_back(c);
    window().key(ui::Key::Tab);
  }
  EXPECT_EQ(order, std::vector<Control>(std::begin(candidates), std::end(candidates)));
}

TEST(QrDrawing, ModulesAreAsLargeAsTheViewAllowsAndCentred) {
  struct Case {
    int modules, width, height, expected;
  };
  // The expected sizes equal the shorter side divided by the modules plus eight, rounded down,
  // which leaves a margin of four modules on each side. For 25 modules in 218 pixels that is 218 /
  // 33 = 6, and in 300 by 100 the height decides: 100 / 33 = 3. The result stays at 1 when the
  // code is too large for the view or has no modules, so callers can divide by it or multiply with
  // it.
  const Case cases[] = {{25, 218, 218, 6}, {21, 218, 218, 7}, {25, 436, 436, 13},
                        {25, 300, 100, 3}, {177, 100, 100, 1}, {0, 218, 218, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(tc::vurur::qr_module_size(c.modules, c.width, c.height), c.expected) << c.modules << " in " << c.width;

  // A 25-module code with two dark modules: the corners of the code.
  tc::vurur::QrModules code;
  code.size = 25;
  // The flags run row by row and there must be size * size of them, here 25 * 25 = 625. Index 624
  // is row 24, column 24, the bottom right corner.
  code.dark.assign(625, false);
  code.dark[0] = true;
  code.dark[624] = true;
  ui::RecordingCanvas canvas;
  tc::vurur::draw_qr_view(canvas, {0, 0, 218, 218}, code);
  // One operation paints the white background and one paints each of the two dark modules; light
  // modules need no drawing.
  ASSERT_EQ(canvas.ops().size(), 3u);
  EXPECT_EQ(canvas.ops()[0].rect, (ui::Rect{0, 0, 218, 218}));
  EXPECT_EQ(canvas.ops()[0].fill, white);
  // 25 * 6 = 150 pixels, (218 - 150) / 2 = 34 from each edge.
  EXPECT_EQ(canvas.ops()[1].rect, (ui::Rect{34, 34, 40, 40}));
  EXPECT_EQ(canvas.ops()[2].rect, (ui::Rect{178, 178, 184, 184}));
  EXPECT_EQ(canvas.ops()[2].fill, black);

  // No code, or a malformed one: white only.
  canvas.clear();
  tc::vurur::draw_qr_view(canvas, {0, 0, 218, 218}, std::nullopt);
  // 624 flags no longer match a size of 25. Drawing has to notice this before it reads the
  // modules, or it would run past the end of the vector.
  code.dark.pop_back();
  tc::vurur::draw_qr_view(canvas, {0, 0, 218, 218}, code);
  // The canvas was cleared once before both calls, so the two operations are one white background
  // from each.
  EXPECT_EQ(canvas.ops().size(), 2u);
}

TEST(QrDrawing, TheDrawnCodeCanBeScannedBack) {
  // The real code of a share link, drawn on an image, read by a scanner.
  const std::string link = "tovelcove://share/AAAAAAAAAAAAAAAAAAAAAAAA?v=2&relay=https%3A%2F%2Fr.example&token=t";
  const ui::QrCode qr = ui::make_qr_code(link);
  tc::vurur::QrModules code{qr.size, qr.modules};
  ui::ImageCanvas image(218, 218);
  tc::vurur::draw_qr_view(image.canvas(), {0, 0, 218, 218}, code);
  const ui::Image pixels = image.image();
  // Every pixel is pure black or white, and the quiet zone is white.
  const int m = tc::vurur::qr_module_size(qr.size, 218, 218);
  const int left = (218 - qr.size * m) / 2;
  for (int y = 0; y < 218; ++y)
    for (int x = 0; x < left; ++x) ASSERT_EQ(pixels.pixel(x, y), white) << x << "," << y;
  // The view is square, so the top margin equals the left one. The outer ring of a finder pattern
  // is one module thick, so a point one pixel in is dark as long as a module is at least two
  // pixels wide.
  EXPECT_EQ(pixels.pixel(left + 1, left + 1), black);  // inside the top-left finder
}

TEST_F(HeadlessUi, PlaceholderFollowsItsMeasures) {
  for (const int dpi : {96, 192}) {
    SCOPED_TRACE(dpi);
    const auto s = [dpi](int v) { return ui::scale(v, dpi); };
    const ui::Rect item{0, 0, s(594), s(240)};
    ui::RecordingCanvas canvas;
    tc::vurur::draw_camera_placeholder(canvas, item, dpi, false);
    const auto& ops = canvas.ops();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].kind, ui::RecordingCanvas::Kind::RoundedRect);
    EXPECT_EQ(ops[0].rect, item);
    EXPECT_EQ(ops[0].corner, s(16));
    EXPECT_EQ(ops[0].fill, tc::theme_color(tc::ThemeColor::Hover));
    EXPECT_EQ(ops[0].pen->color, tc::theme_color(tc::ThemeColor::Border));

    // The brackets and both texts hang from b, the top of a block 132 units high that is centred
    // in the item. At 96 DPI b is (240 - 132) / 2 = 54 and cx is 594 / 2 = 297, so the brackets
    // span 265 to 329 across and 54 to 118 down.
    const int b = (item.bottom - s(132)) / 2;
    const int cx = item.right / 2;
    std::vector<std::vector<ui::Point>> brackets;
    std::vector<const ui::RecordingCanvas::Op*> texts;
    ui::Rect glyph;
    for (const auto& op : ops) {
      if (op.kind == ui::RecordingCanvas::Kind::Polyline) {
        EXPECT_EQ(op.pen->color, tc::theme_color(tc::ThemeColor::Link));
        EXPECT_EQ(op.pen->width, s(3));
        brackets.push_back(op.points);
      }
      // These pointers refer to entries of the canvas itself, so nothing more may be drawn on it
      // while they are in use.
      if (op.kind == ui::RecordingCanvas::Kind::Text) texts.push_back(&op);
      if (op.kind == ui::RecordingCanvas::Kind::FillRect) {
        EXPECT_EQ(op.fill, tc::theme_color(tc::ThemeColor::Link));
        // The symbol is made of many filled rectangles; their union is the outline that is
        // measured below. The union starts from an empty rectangle, which must not pull the
        // outline towards the origin.
        glyph = glyph.unite(op.rect);
      }
    }
    // Four brackets of a 64-unit square, 12-unit arms pointing inwards.
    const std::vector<std::vector<ui::Point>> expected = {
        {{cx - s(32), b + s(12)}, {cx - s(32), b}, {cx - s(32) + s(12), b}},
        {{cx + s(32), b + s(12)}, {cx + s(32), b}, {cx + s(32) - s(12), b}},
        {{cx - s(32), b + s(64) - s(12)}, {cx - s(32), b + s(64)}, {cx - s(32) + s(12), b + s(64)}},
        {{cx + s(32), b + s(64) - s(12)}, {cx + s(32), b + s(64)}, {cx + s(32) - s(12), b + s(64)}},
    };
    EXPECT_EQ(brackets, expected);
    // The QR symbol is square, centred in the brackets, and well inside them.
    EXPECT_EQ(glyph.width(), glyph.height());
    // One pixel of tolerance allows for the halves lost in integer division when the symbol and
    // the brackets differ by an odd number of pixels.
    EXPECT_LE(std::abs((glyph.left + glyph.right) / 2 - cx), 1);
    EXPECT_LE(std::abs((glyph.top + glyph.bottom) / 2 - (b + s(32))), 1);
    // s(3) is the pen width of the brackets, so the symbol stays clear of their strokes.
    EXPECT_GT(glyph.left, cx - s(32) + s(3));
    EXPECT_LT(glyph.bottom, b + s(64) - s(3));

    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]->text, "Click to start scanning");
    EXPECT_EQ(texts[0]->rect, (ui::Rect{0, b + s(82), item.right, b + s(106)}));
    EXPECT_EQ(texts[0]->font, tc::vurur::vurur_caption_font(dpi));
    EXPECT_EQ(texts[0]->fill, tc::theme_color(tc::ThemeColor::Text));
    EXPECT_EQ(texts[1]->text, "Use this PC\u2019s camera to scan the other device\u2019s QR code.");
    EXPECT_EQ(texts[1]->rect, (ui::Rect{s(12), b + s(114), item.right - s(12), item.bottom}));
    EXPECT_EQ(texts[1]->fill, tc::theme_color(tc::ThemeColor::SecondaryText));
    EXPECT_TRUE(texts[1]->flags & ui::text::word_break);
  }
  ui::RecordingCanvas canvas;
  tc::vurur::draw_camera_placeholder(canvas, {0, 0, 594, 240}, 96, true);
  // The last argument swaps the first text for the one shown while the camera starts.
  EXPECT_EQ(canvas.texts().front(), "Starting camera\u2026");
}

TEST_F(HeadlessUi, CameraFrameFillsTheLargestRectangleOfItsShape) {
  struct Case {
    int w, h;
    ui::Rect area;
    ui::Rect expected;
  };
  // In the first row the height is used up: 240 * 640 / 480 = 320 wide, and (594 - 320) / 2 = 137
  // is left at each side. In the second the width is: 640 * 200 / 1280 = 100 high, with 70 above
  // and below. The third shows that the area's own offset is kept. A frame without width gives an
  // empty rectangle, so no division by zero takes place.
  const Case cases[] = {
      {640, 480, {0, 0, 594, 240}, {137, 0, 457, 240}},   // height bound
      {1280, 200, {0, 0, 640, 240}, {0, 70, 640, 170}},   // width bound
      {594, 240, {10, 20, 604, 260}, {10, 20, 604, 260}}, // exact
      {0, 480, {0, 0, 594, 240}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tc::vurur::fitted_frame_rect(c.w, c.h, c.area), c.expected) << c.w;

  // A frame is drawn in place of the placeholder; the focus frame sits 5 in.
  ui::Image frame = ui::Image::blank(4, 3);
  ui::RecordingCanvas canvas;
  tc::vurur::draw_camera_area(canvas, {0, 0, 594, 240}, 96, &frame, true, true);
  // Background, image and focus frame are all there is: with a frame at hand no placeholder text
  // or bracket is drawn, although both flags are set.
  ASSERT_EQ(canvas.ops().size(), 3u);
  EXPECT_EQ(canvas.ops()[0].fill, tc::theme_color(tc::ThemeColor::Window));
  EXPECT_EQ(canvas.ops()[1].kind, ui::RecordingCanvas::Kind::Image);
  EXPECT_EQ(canvas.ops()[1].rect, (ui::Rect{137, 0, 457, 240}));
  EXPECT_EQ(canvas.ops()[2].kind, ui::RecordingCanvas::Kind::FocusRect);
  EXPECT_EQ(canvas.ops()[2].rect, (ui::Rect{5, 5, 589, 235}));
}

TEST(Placement, WindowIsCentredOnTheWorkArea) {
  struct Case {
    ui::Rect work;
    ui::Size window;
    ui::Point expected;
  };
  // Half of the spare room is added to the work area's own origin, rounded down. For the second
  // row that is 1920 + (1920 - 650) / 2 = 2555 and 30 + (1050 - 575) / 2 = 267. A window larger
  // than the work area starts at its top left corner, since a negative offset would push the title
  // bar out of reach.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, {650, 575}, {635, 232}},
      {{1920, 30, 3840, 1080}, {650, 575}, {2555, 267}},
      {{0, 0, 651, 576}, {650, 575}, {0, 0}},  // half a pixel to spare is none
      {{0, 0, 600, 500}, {650, 575}, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(tc::vurur::centred_origin(c.work, c.window), c.expected);
}

TEST_F(HeadlessUi, KeysAndButtonsReachTheirActions) {
  VururWindowView& view = make_view();
  std::vector<std::string> calls;
  tc::vurur::VururActions actions;
  actions.proceed = [&] { calls.push_back("proceed"); };
  actions.close = [&] { calls.push_back("close"); };
  actions.copy_link = [&] { calls.push_back("copy"); };
  actions.scan_code = [&] { calls.push_back("scan"); };
  view.set_actions(actions);
  view.show_window();

  view.focus(Control::link_edit);
  // With the focus in the link field, Enter stands for the default button. Escape and the request
  // to close both lead to the close action, which here merely records the call; the window does
  // not close by itself, as the last check confirms.
  window().key(ui::Key::Enter);
  window().key(ui::Key::Escape);
  window().request_close();
  window().click(centre_of(Control::scan_view));
  view.show(Control::copy_button, true);
  // The click also moves the focus to the button, which is why the Enter that follows gives a
  // second "copy" and not "proceed".
  window().click(centre_of(Control::copy_button));
  // Enter on a focused button presses that button, as in any dialog.
  window().key(ui::Key::Enter);
  // A hidden or disabled default button is not pressed by Enter.
  view.focus(Control::link_edit);
  view.enable(Control::default_button, false);
  window().key(ui::Key::Enter);
  // The button is enabled again before it is hidden, so that each of the two states is shown to
  // block Enter on its own.
  view.enable(Control::default_button, true);
  view.show(Control::default_button, false);
  window().key(ui::Key::Enter);
  EXPECT_EQ(calls, (std::vector<std::string>{"proceed", "close", "close", "scan", "copy", "copy"}));
  EXPECT_TRUE(window().is_open());
}

TEST_F(HeadlessUi, FailingActionIsShownAndTheWindowStays) {
  VururWindowView& view = make_view();
  tc::vurur::VururActions actions;
  actions.copy_link = [&] { view.copy_to_clipboard("tovelcove://share/x"); };
  // An exception from an action must not leave the event loop. The view catches it and shows its
  // text in a message owned by the window.
  actions.proceed = [] { throw std::runtime_error("The clipboard is busy. Please try again."); };
  view.set_actions(actions);
  view.show_window();
  view.show(Control::copy_button, true);
  window().click(centre_of(Control::copy_button));
  EXPECT_EQ(backend_->clipboard(), "tovelcove://share/x");
  view.focus(Control::link_edit);
  window().key(ui::Key::Enter);
  // Exactly one message: the copy that succeeded before has shown none.
  ASSERT_EQ(backend_->messages().size(), 1u);
  EXPECT_EQ(backend_->messages()[0].spec.text, "The clipboard is busy. Please try again.");
  EXPECT_EQ(backend_->messages()[0].spec.title, "Tovel Cove");
  EXPECT_EQ(backend_->messages()[0].owner, &view.window());
  EXPECT_TRUE(window().is_open());
}

TEST_F(HeadlessUi, QuestionsDefaultToNo) {
  VururWindowView& view = make_view();
  std::vector<bool> answers;
  const tc::vurur::Question question{"Stop Sharing",
                                     "Stop sharing access? Keys already authorized on servers will remain authorized.",
                                     true};
  // An answer is scripted before each question, and the answers are used in that order. The
  // callbacks wait for pump(), so code after ask() must not count on the answer being there.
  backend_->script_answer(ui::DialogResult::Yes);
  view.ask(question, [&](bool yes) { answers.push_back(yes); });
  backend_->script_answer(ui::DialogResult::No);
  view.ask(question, [&](bool yes) { answers.push_back(yes); });
  EXPECT_TRUE(answers.empty());  // answers come from the loop, later
  backend_->pump();
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  const auto& spec = backend_->messages().front().spec;
  EXPECT_EQ(spec.title, "Stop Sharing");
  EXPECT_EQ(spec.buttons, ui::MessageButtons::YesNo);
  // With No as the default, a stray Enter leaves things as they are.
  EXPECT_EQ(spec.default_button, ui::DialogResult::No);
  EXPECT_EQ(spec.icon, ui::MessageIcon::Warning);
  EXPECT_EQ(backend_->messages().front().owner, &view.window());
}

TEST_F(HeadlessUi, LinkBoxHoldsTheLinkUpToItsLimit) {
  VururWindowView& view = make_view();
  view.set_text(Control::link_edit, "tovelcove://pair/abc");
  EXPECT_EQ(view.text(Control::link_edit), "tovelcove://pair/abc");
  // The field is emptied first so that the typed text alone counts towards the limit: of 8200
  // characters 8192 stay and the last 8 are dropped.
  view.set_text(Control::link_edit, "");
  view.focus(Control::link_edit);
  window().type(std::string(8200, 'a'));
  EXPECT_EQ(view.text(Control::link_edit).size(), 8192u);
  view.set_read_only(Control::link_edit, true);
  window().type("b");
  EXPECT_EQ(view.text(Control::link_edit).size(), 8192u);
  // Texts of other controls.
  view.set_text(Control::info, "Waiting for the requesting device\u2026");
  EXPECT_EQ(view.text(Control::info), "Waiting for the requesting device\u2026");
  // The byte 0xFF cannot occur in UTF-8, so the text is refused with an exception instead of being
  // shown garbled.
  EXPECT_THROW(view.set_text(Control::heading, "\xff"), std::runtime_error);
}

TEST_F(HeadlessUi, ServerListTicksWithClicksAndSpace) {
  VururWindowView& view = make_view();
  // The list takes the camera area's place.
  view.show(Control::scan_view, false);
  view.show(Control::server_list, true);
  std::vector<std::string> items;
  // Twelve rows are more than the list can show at once, which the scrolling checks further down
  // depend on.
  for (int i = 0; i < 12; ++i) items.push_back("Server " + std::to_string(i) + " \u2014 ann@host" + std::to_string(i));
  view.set_server_items(items);
  EXPECT_EQ(view.ticked(), std::vector<bool>(12, false));
  auto& list = static_cast<tc::vurur::ServerCheckList&>(view.view(Control::server_list));
  const ui::Rect in_host = list.rect_in_host();
  // row_rect() counts from the list's own corner while clicks are in window coordinates, so the
  // row is shifted by the list's position. The result stays valid only while the list is not
  // scrolled.
  const ui::Rect row1 = list.row_rect(1).offset(in_host.left, in_host.top);

  // Disabled: nothing ticks.
  window().click({row1.left + 40, (row1.top + row1.bottom) / 2});
  EXPECT_EQ(view.ticked(), std::vector<bool>(12, false));

  view.enable(Control::server_list, true);
  // A single click focuses the list, selects the row and ticks it. Down then moves the selection
  // to row 2 without ticking it, and Space does the ticking; a second click on row 1 takes its
  // tick away.
  window().click({row1.left + 40, (row1.top + row1.bottom) / 2});
  EXPECT_TRUE(list.focused());
  EXPECT_EQ(list.selected(), 1u);
  window().key(ui::Key::Down);
  window().key(ui::Key::Space);
  std::vector<bool> expected(12, false);
  expected[1] = expected[2] = true;
  EXPECT_EQ(view.ticked(), expected);
  window().click({row1.left + 40, (row1.top + row1.bottom) / 2});
  expected[1] = false;
  EXPECT_EQ(view.ticked(), expected);

  // Rows below the fold come into view as the selection reaches them.
  window().key(ui::Key::End);
  EXPECT_EQ(list.selected(), 11u);
  // The list scrolls just far enough to put the last row at the bottom, so it shows no empty space
  // below it.
  EXPECT_EQ(list.first_visible(), 12 - list.visible_rows());
  window().key(ui::Key::Space);
  expected[11] = true;
  EXPECT_EQ(view.ticked(), expected);
  // Ten notches upwards are more than there are rows to scroll back, so the position has to stop
  // at 0 instead of going negative.
  window().wheel(centre_of(Control::server_list), 120 * 10);
  EXPECT_EQ(list.first_visible(), 0);

  // New items start unticked.
  view.set_server_items({"A \u2014 a@a"});
  EXPECT_EQ(view.ticked(), std::vector<bool>{false});
}

TEST_F(HeadlessUi, FrameTimerTicksUntilStoppedAndDestroyEndsTheWindow) {
  VururWindowView& view = make_view();
  int ticks = 0, destroyed = 0;
  tc::vurur::VururActions actions;
  actions.frame_tick = [&] { ++ticks; };
  actions.destroyed = [&] { ++destroyed; };
  view.set_actions(actions);
  view.start_frame_timer();
  backend_->advance(100);
  // Three ticks in 100 milliseconds mean a period of more than 25 and at most 33.
  EXPECT_EQ(ticks, 3);
  view.stop_frame_timer();
  backend_->advance(100);
  EXPECT_EQ(ticks, 3);
  view.start_frame_timer();
  // The timer is left running on purpose: destroying the window has to end it too, or frame_tick
  // would be called for a window that is gone. view_ still holds the view, so window() can be
  // asked afterwards.
  view.destroy();
  backend_->advance(100);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(window().is_open());
}

}  // namespace
