// The endpoint suggestion list: where its popup goes and how far it scrolls,
// and the list under a page's address box: its rows and headers, keys,
// mouse, choosing, and following the sessions' endpoint changes.
#include <gtest/gtest.h>

#include "page_test_fixture.hpp"
#include "tc/endpoint_icons.hpp"
#include "tc/endpoint_suggestions.hpp"
#include "tc/ui/canvas.hpp"

namespace {

using tc::EndpointSuggestion;
using tc::ui::Key;

std::vector<EndpointSuggestion> items(int count, bool header_first = false) {
  std::vector<EndpointSuggestion> rows;
  if (header_first) rows.push_back({"Other connected servers", {}, {}, {}});
  for (int i = 0; i < count; ++i) {
    EndpointSuggestion row;
    row.entry.label = "app " + std::to_string(i);
    rows.push_back(row);
  }
  return rows;
}

TEST(SuggestionPlacement, HeightWidthAndScrolling) {
  const tc::ui::Rect box{300, 10, 700, 46};
  // Few rows: their own height and 6 above and below; as wide as the box, at least 400.
  auto p = tc::place_suggestions(items(2, true), 0, -1, box, 1200, 96);
  EXPECT_EQ(p.rect, (tc::ui::Rect{300, 50, 700, 50 + 26 + 2 * 46 + 12}));
  p = tc::place_suggestions(items(2), 0, -1, {300, 10, 500, 46}, 1200, 96);
  EXPECT_EQ(p.rect.width(), 400);
  // Narrow root: at most its width less 16, 8 from its edges.
  p = tc::place_suggestions(items(2), 0, -1, {300, 10, 500, 46}, 380, 96);
  EXPECT_EQ(p.rect.left, 8);
  EXPECT_EQ(p.rect.width(), 364);
  p = tc::place_suggestions(items(2), 0, -1, {900, 10, 1150, 46}, 1200, 96);
  EXPECT_EQ(p.rect.right, 1192);

  // Many rows: 8 item rows high, 380 at 96 dpi and twice that at 192.
  const auto many = items(20);
  EXPECT_EQ(tc::place_suggestions(many, 0, -1, box, 1200, 96).rect.height(), 380);
  EXPECT_EQ(tc::place_suggestions(many, 0, -1, box, 2400, 192).rect.height(), 760);
  // Moving below the last row shown scrolls just enough.
  EXPECT_EQ(tc::place_suggestions(many, 0, 7, box, 1200, 96).top, 0);
  EXPECT_EQ(tc::place_suggestions(many, 0, 8, box, 1200, 96).top, 1);
  EXPECT_EQ(tc::place_suggestions(many, 0, 19, box, 1200, 96).top, 12);
  // Never past the last screenful.
  EXPECT_EQ(tc::place_suggestions(many, 50, -1, box, 1200, 96).top, 12);
  // Moving above the first row shown scrolls to it, and to its header.
  auto grouped = items(20);
  grouped.insert(grouped.begin() + 5, EndpointSuggestion{"Other connected servers", {}, {}, {}});
  EXPECT_EQ(tc::place_suggestions(grouped, 8, 6, box, 1200, 96).top, 5);
  EXPECT_EQ(tc::place_suggestions(grouped, 8, 7, box, 1200, 96).top, 7);
}

class SuggestionTest : public tc::test::PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    other_ = std::make_shared<tc::test::TestSession>("session-2", folder_ / "other");
    third_ = std::make_shared<tc::test::TestSession>("session-3", folder_ / "third");
  }
  // A page on a loaded app, its address box focused.
  std::shared_ptr<tc::Browser> page_with_box() {
    auto page = ready_page();
    page->server.id = "{own}";
    session_->set_endpoints({{"tcp", "127.0.0.1", "3000", "Grafana", "ann", "dashboards"},
                             {"unix", "/run/notes.sock", "0", "Notes", "ann", "notes"}});
    other_->set_endpoints({{"tcp", "127.0.0.1", "8080", "Gitea", "git", "code"}});
    third_->set_endpoints({{"tcp", "127.0.0.1", "9090", "Grafana", "ops", "metrics"}});
    page->connected_servers = [this] {
      return std::vector<tc::EndpointSuggestionSource>{{"{own}", "Build box", "", session_},
                                                       {"{2}", "Git box", "", other_},
                                                       {"{3}", "Ops box", "", third_}};
    };
    page->address_box->focus();
    backend_->pump();
    return page;
  }
  std::vector<std::string> labels(const tc::Browser& page) {
    std::vector<std::string> out;
    for (const auto& row : page.suggestions.rows) out.push_back(row.header.empty() ? row.entry.label : "# " + row.header);
    return out;
  }
  std::shared_ptr<tc::test::TestSession> other_, third_;
};

TEST_F(SuggestionTest, TypingFiltersAndKeysChoose) {
  auto page = page_with_box();
  auto& list = page->suggestions;
  // A fresh page's box asks for text first.
  EXPECT_TRUE(list.active);
  EXPECT_FALSE(list.visible());

  headless().type("g");
  ASSERT_TRUE(list.visible());
  // Own server first without header; the others share one header.
  EXPECT_EQ(labels(*page), (std::vector<std::string>{"ann / Grafana / dashboards", "# Other connected servers",
                                                     "git / Gitea / code", "ops / Grafana / metrics"}));
  EXPECT_EQ(list.selection, 0);
  EXPECT_EQ(list.rows[2].server_name, "Git box");
  EXPECT_EQ(list.placement.rect.height(), 26 + 3 * 46 + 12);

  headless().key(Key::Down);  // over the header
  EXPECT_EQ(list.selection, 2);
  headless().key(Key::Down);
  headless().key(Key::Down);  // stays on the last
  EXPECT_EQ(list.selection, 3);
  headless().key(Key::Up);
  headless().key(Key::Up);
  EXPECT_EQ(list.selection, 0);
  headless().key(Key::Up);
  EXPECT_EQ(list.selection, -1);

  // The list is drawn as rows: the globe for apps without icons.
  tc::ui::RecordingCanvas canvas;
  list.paint(canvas, {0, 0, 500, 200}, 96);
  const auto texts = canvas.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1:3000"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Git box"), texts.end());

  // Enter on an app of another server opens a tab there.
  std::vector<std::pair<std::string, std::string>> tabs;
  page->on_open_tab = [&](const std::string& id, const std::string& url) { tabs.emplace_back(id, url); };
  headless().key(Key::Down);
  headless().key(Key::Down);
  headless().key(Key::Enter);
  backend_->pump();
  EXPECT_FALSE(list.visible());
  EXPECT_FALSE(list.active);
  EXPECT_EQ(tabs, (std::vector<std::pair<std::string, std::string>>{{"{2}", "http://127.0.0.1:8080/"}}));

  // Clearing the text hides the list again.
  page->address_box->focus();
  backend_->pump();
  page->begin_suggestions();
  page->address_box->select_all();
  headless().type("notes");
  EXPECT_EQ(labels(*page), (std::vector<std::string>{"ann / Notes / notes"}));
  page->address_box->select_all();
  headless().key(Key::Backspace);
  EXPECT_FALSE(list.visible());
}

TEST_F(SuggestionTest, MouseChoosesOnTheSameServerAndChangesAreFollowed) {
  auto page = ready_page();
  page->server.id = "{own}";
  session_->set_endpoints({});
  page->address_box->focus();
  backend_->pump();
  auto& list = page->suggestions;
  // Endpoints arriving while the list is active show up.
  session_->set_endpoints({{"tcp", "127.0.0.1", "3000", "Grafana", "ann", "dashboards"}});
  headless().type("3000");
  ASSERT_TRUE(list.visible());
  std::vector<tc::test::TestEndpoint> many;
  for (int i = 0; i < 12; ++i) many.push_back({"tcp", "127.0.0.1", std::to_string(3000 + i), "App", "", "app"});
  session_->set_endpoints(many);
  EXPECT_EQ(list.rows.size(), 1u);
  list.filter("app");
  EXPECT_EQ(list.rows.size(), 12u);
  EXPECT_EQ(list.placement.rect.height(), 380);
  // The wheel scrolls without selecting; hovering selects; a click chooses.
  auto& root = list.popup()->root();
  ASSERT_FALSE(root.children().empty());
  tc::ui::View& rows = *root.children().front();
  tc::ui::MouseEvent wheel;
  wheel.kind = tc::ui::MouseEvent::Kind::Wheel;
  wheel.wheel_delta = -240;
  list.selection = -1;
  rows.on_mouse(wheel);
  EXPECT_EQ(list.selection, -1);
  EXPECT_EQ(list.top, 2);
  tc::ui::MouseEvent move;
  move.kind = tc::ui::MouseEvent::Kind::Move;
  move.position = {50, 6 + 46 + 10};
  rows.on_mouse(move);
  EXPECT_EQ(list.selection, list.top + 1);
  const std::string chosen = list.rows[static_cast<std::size_t>(list.selection)].entry.url;
  move.kind = tc::ui::MouseEvent::Kind::Up;
  move.button = tc::ui::MouseButton::Left;
  rows.on_mouse(move);
  backend_->pump();
  EXPECT_EQ(view().navigations.back(), chosen);
  EXPECT_FALSE(list.visible());

  // After hiding, changes are no longer followed.
  const auto shown = list.rows;
  session_->set_endpoints({{"tcp", "127.0.0.1", "4000", "Other", "", "other"}});
  EXPECT_EQ(list.rows.size(), shown.size());
  EXPECT_TRUE(session_->endpoint_observers.count(&list) == 0);
}

TEST_F(SuggestionTest, IconsAreAskedOnceAndDrawnWhenPresent) {
  auto page = page_with_box();
  // Every endpoint of every source was asked for once.
  EXPECT_EQ(sent(tc::Message::EndpointIcon).size(), 4u);
  page->suggestions.refresh();
  EXPECT_EQ(sent(tc::Message::EndpointIcon).size(), 4u);
  // A present icon is drawn instead of the globe; one that does not decode draws nothing.
  std::vector<std::uint8_t> blue;
  for (int i = 0; i < 16 * 16; ++i) blue.insert(blue.end(), {0xff, 0, 0, 0xff});
  sent(tc::Message::EndpointIcon)[0].reply(tc::Packet{tc::kind_of(tc::Message::EndpointIcon), 1, {tc::encode_icon_png(blue, 16)}});
  sent(tc::Message::EndpointIcon)[1].reply(tc::Packet{tc::kind_of(tc::Message::EndpointIcon), 2, {"broken"}});
  headless().type("a");
  ASSERT_TRUE(page->suggestions.visible());
  tc::ui::RecordingCanvas canvas;
  page->suggestions.paint(canvas, {0, 0, 500, 400}, 96);
  int images = 0;
  for (const auto& op : canvas.ops())
    if (op.kind == tc::ui::RecordingCanvas::Kind::Image) ++images;
  EXPECT_EQ(images, 1);
  EXPECT_EQ(page->suggestions.icon_pixels.size(), 2u);  // the blue one and the broken one (empty)
}

}  // namespace
