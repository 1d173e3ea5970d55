// Page dialogs: their layout in page areas of every size, and the answers a
// page script gets from alert, confirm, prompt and leave-this-page dialogs
// raised by the fake engine.
#include <gtest/gtest.h>

#include "page_test_fixture.hpp"
#include "tc/page_dialogs.hpp"

namespace {

using tc::web::DialogKind;
using tc::ui::Key;

// Twenty pixels a line, as if every line were one line of the font.
int lines_height(const std::string& text, bool, int) {
  return 20 * static_cast<int>(1 + std::count(text.begin(), text.end(), '\n'));
}

TEST(PageDialogGeometry, WidthPlaceAndMessageRoom) {
  struct Case {
    tc::ui::Size area;
    int dpi;
    bool prompt;
    int message_lines;
    int width, x, y, height;
    bool scroll;
  };
  const Case cases[] = {
      // Wide area: 520 wide, centred, a quarter of the free height above.
      {{1200, 800}, 96, false, 1, 520, 340, (800 - 164) / 4, 24 + 20 + 16 + 84 + 20, false},
      // Narrow area: never below 180.
      {{150, 600}, 96, false, 1, 180, -15, (600 - 164) / 4, 164, false},
      // 40 less than the area in between.
      {{400, 600}, 96, false, 1, 360, 20, (600 - 164) / 4, 164, false},
      // A prompt adds its box's row.
      {{1200, 800}, 96, true, 1, 520, 340, (800 - 216) / 4, 216, false},
      // A hundred lines scroll in a dialog that leaves 40 of the area free.
      {{1200, 600}, 96, false, 100, 520, 340, 12, 560, true},
      // Low area: the message keeps 24, the dialog 12 from the top.
      {{1200, 100}, 96, false, 3, 520, 340, 12, 144 + 24, true},
      // At 192 dpi every length doubles.
      {{2400, 1600}, 192, false, 1, 1040, 680, (1600 - 328) / 4, 48 + 40 + 32 + 168 + 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.area.width) + "x" + std::to_string(c.area.height) + " lines " +
                 std::to_string(c.message_lines));
    std::string message(static_cast<std::size_t>(c.message_lines - 1), '\n');
    const auto measure = [&](const std::string& text, bool title, int width) {
      return tc::ui::scale(lines_height(text, title, width), c.dpi);
    };
    const auto g = tc::page_dialog_geometry(c.area, c.dpi, c.prompt, "http://127.0.0.1:8080", message, measure);
    EXPECT_EQ(g.dialog.width(), c.width);
    EXPECT_EQ(g.dialog.left, c.x);
    EXPECT_EQ(g.dialog.top, c.y);
    EXPECT_EQ(g.dialog.height(), c.height);
    EXPECT_EQ(g.scroll_bar, c.scroll);
    // Buttons 24 above the bottom, OK at the right.
    const int s24 = tc::ui::scale(24, c.dpi);
    EXPECT_EQ(g.ok.bottom, g.dialog.height() - s24);
    EXPECT_EQ(g.ok.right, g.dialog.width() - s24);
    EXPECT_EQ(g.cancel.right, g.ok.left - tc::ui::scale(8, c.dpi));
    EXPECT_EQ(g.prompt.empty(), !c.prompt);
    if (c.scroll) {
      EXPECT_GT(g.message_height, g.message.height());
    }
  }
}

class PageDialogTest : public tc::test::PageFixture {
 protected:
  // The page shows a dialog of the kind, raised by its loaded document.
  std::shared_ptr<tc::web::FakeScriptDialog> raise(tc::Browser& page, DialogKind kind, const std::string& message,
                                                   const std::string& text = {}) {
    auto dialog = view().open_dialog(kind, message, text);
    backend_->pump();
    EXPECT_NE(page.page_dialog, nullptr);
    return dialog;
  }
  bool web_view_visible(const tc::Browser& page) { return page.web_view_shown(); }
};

TEST_F(PageDialogTest, AlertConfirmPromptAndLeaveAnswerTheScript) {
  auto page = ready_page();
  load(*page, "http://127.0.0.1:8080/");
  ASSERT_TRUE(web_view_visible(*page));

  // alert: OK alone, focused; Enter answers it.
  auto alert = raise(*page, DialogKind::Alert, "Saved.");
  ASSERT_NE(page->page_dialog, nullptr);
  EXPECT_EQ(page->page_dialog->title(), "127.0.0.1:8080");
  EXPECT_FALSE(page->page_dialog->cancel_button()->visible());
  EXPECT_TRUE(page->page_dialog->ok_button()->focused());
  EXPECT_FALSE(web_view_visible(*page));  // the page's picture lies under the backdrop
  EXPECT_FALSE(alert->answered());
  headless().key(Key::Enter);
  backend_->pump();
  EXPECT_TRUE(alert->answered());
  EXPECT_TRUE(alert->accepted());
  EXPECT_EQ(page->page_dialog, nullptr);
  EXPECT_TRUE(web_view_visible(*page));
  EXPECT_GT(view().focus_requests, 0);

  // Esc closes an alert too, without an answer.
  alert = raise(*page, DialogKind::Alert, "Again.");
  headless().key(Key::Escape);
  backend_->pump();
  EXPECT_TRUE(alert->answered());
  EXPECT_FALSE(alert->accepted());

  // confirm: Cancel has the focus, so Enter cancels; OK confirms.
  auto confirm = raise(*page, DialogKind::Confirm, "Delete it?");
  EXPECT_TRUE(page->page_dialog->cancel_button()->focused());
  headless().key(Key::Enter);
  backend_->pump();
  EXPECT_TRUE(confirm->answered());
  EXPECT_FALSE(confirm->accepted());
  confirm = raise(*page, DialogKind::Confirm, "Delete it?");
  page->page_dialog->ok_button()->activate();
  backend_->pump();
  EXPECT_TRUE(confirm->accepted());

  // prompt: the default text, selected and focused; OK returns the box's text.
  auto prompt = raise(*page, DialogKind::Prompt, "Name?", "draft");
  tc::ui::TextField* box = page->page_dialog->prompt_box();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->focused());
  EXPECT_EQ(box->text(), "draft");
  EXPECT_EQ(box->selection(), (std::pair<int, int>{0, 5}));
  headless().type("final");
  headless().key(Key::Enter);
  backend_->pump();
  EXPECT_TRUE(prompt->accepted());
  EXPECT_EQ(prompt->text(), "final");
  // Cancel gives no result; Tab stays within the dialog.
  prompt = raise(*page, DialogKind::Prompt, "Name?", "draft");
  headless().key(Key::Tab);
  EXPECT_TRUE(page->page_dialog->ok_button()->focused());
  headless().key(Key::Tab);
  EXPECT_TRUE(page->page_dialog->cancel_button()->focused());
  headless().key(Key::Tab);
  EXPECT_TRUE(page->page_dialog->prompt_box()->focused());
  page->page_dialog->cancel_button()->activate();
  backend_->pump();
  EXPECT_TRUE(prompt->answered());
  EXPECT_FALSE(prompt->accepted());

  // Leaving the page: the fixed question, Leave and Stay; Enter stays.
  auto leave = raise(*page, DialogKind::BeforeUnload, "ignored by the engine");
  EXPECT_EQ(page->page_dialog->message(), "Leave this page? Changes you made may not be saved.");
  EXPECT_EQ(page->page_dialog->ok_button()->text(), "Leave");
  EXPECT_EQ(page->page_dialog->cancel_button()->text(), "Stay");
  headless().key(Key::Enter);
  backend_->pump();
  EXPECT_TRUE(leave->answered());
  EXPECT_FALSE(leave->accepted());
  leave = raise(*page, DialogKind::BeforeUnload, "");
  page->page_dialog->ok_button()->activate();
  backend_->pump();
  EXPECT_TRUE(leave->accepted());
}

TEST_F(PageDialogTest, ANewerDialogANavigationOrTheWindowsEndDismissTheOpenOne) {
  auto page = ready_page();
  load(*page, "http://127.0.0.1:8080/");
  auto first = raise(*page, DialogKind::Alert, "one");
  auto second = raise(*page, DialogKind::Confirm, "two");
  EXPECT_TRUE(first->answered());
  EXPECT_FALSE(first->accepted());
  EXPECT_FALSE(second->answered());
  EXPECT_EQ(page->page_dialog->message(), "two");

  // Allowed navigation start closes it.
  view().begin_navigation("http://127.0.0.1:8080/next");
  EXPECT_TRUE(second->answered());
  EXPECT_FALSE(second->accepted());
  EXPECT_EQ(page->page_dialog, nullptr);
  view().complete_navigation();
  backend_->pump();

  // A dialog raised after the page lost its window is dismissed.
  auto third = raise(*page, DialogKind::Prompt, "three", "x");
  page->destroy_window();
  EXPECT_TRUE(third->answered());
  EXPECT_FALSE(third->accepted());
}

TEST_F(PageDialogTest, LongMessagesScrollAndTheTitleFallsBackToPage) {
  auto page = ready_page();
  load(*page, "http://127.0.0.1:8080/");
  std::string message;
  for (int i = 0; i < 100; ++i) message += "Line " + std::to_string(i) + "\n";
  auto dialog = raise(*page, DialogKind::Alert, message);
  tc::PageDialog& shown = *page->page_dialog;
  const auto& g = shown.geometry();
  EXPECT_TRUE(g.scroll_bar);
  EXPECT_LE(g.dialog.bottom, shown.bounds().height());
  EXPECT_EQ(shown.bounds().height() - g.dialog.height(), 40);
  EXPECT_EQ(shown.scroll_position(), 0);
  const tc::ui::Point inside = shown.to_host({g.dialog.left + 50, g.message.top + g.dialog.top + 20});
  headless().wheel(inside, -120);
  EXPECT_EQ(shown.scroll_position(), 72);  // three lines of 24 a notch
  headless().wheel(inside, 120 * 10);
  EXPECT_EQ(shown.scroll_position(), 0);
  headless().key(Key::Escape);
  backend_->pump();

  // An origin that is not a web address gives "Page".
  auto odd = std::make_shared<tc::web::FakeScriptDialog>(DialogKind::Alert, "hi", "", "about:blank");
  view().events().on_script_dialog(odd);
  backend_->pump();
  ASSERT_NE(page->page_dialog, nullptr);
  EXPECT_EQ(page->page_dialog->title(), "Page");
}

}  // namespace
