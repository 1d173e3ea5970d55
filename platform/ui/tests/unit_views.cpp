#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tc/ui/dispatcher.hpp"
#include "tc/ui/headless.hpp"
#include "tc/ui/view.hpp"

namespace {

using namespace tc::ui;

// A view that paints a known picture and logs the mouse events it gets.
class Probe : public View {
 public:
  explicit Probe(std::string name, bool takes_mouse = true) : name_(std::move(name)), takes_mouse_(takes_mouse) {}
  void paint(Canvas& canvas) override {
    canvas.fill_rect(local_bounds(), Color::rgb(0x102030));
    canvas.draw_text(name_, local_bounds().inset(2), Font{}, Color::rgb(0xFFFFFF), text::single_line);
  }
  bool on_mouse(const MouseEvent& e) override {
    static const char* kinds[] = {"move", "down", "up", "leave", "wheel"};
    log.push_back(std::string(kinds[static_cast<int>(e.kind)]) + " " + std::to_string(e.position.x) + "," +
                  std::to_string(e.position.y));
    return takes_mouse_;
  }
  std::vector<std::string> log;

 private:
  std::string name_;
  bool takes_mouse_;
};

struct Window1 {
  std::shared_ptr<HeadlessBackend> backend = HeadlessBackend::create();
  std::unique_ptr<Window> window = backend->create_window(options());
  static WindowOptions options() {
    WindowOptions o;
    o.title = "Test";
    o.size = {400, 300};
    return o;
  }
  HeadlessWindow& headless = static_cast<HeadlessWindow&>(*window);
};

// A native child standing for a web page: it records the keys that reach it.
class PageProbe : public NativeView {
 public:
  PageProbe() : NativeView(nullptr) {}
  bool wants_all_keys() const noexcept override { return true; }
  bool native_key(const KeyEvent& event) override {
    keys.push_back(event.key);
    shifted.push_back((event.modifiers & modifier::shift) != 0);
    return true;
  }
  void tabbed_into(bool backwards) override { entries.push_back(backwards); }
  std::vector<Key> keys;
  std::vector<bool> shifted;
  std::vector<bool> entries;  // tabbed_into, backwards or not
};

TEST(Views, RecordingCanvasSeesWhatViewsPaintWhereTheyAre) {
  Window1 w;
  View& panel = w.window->root().emplace_child<View>();
  panel.set_bounds({10, 20, 110, 70});
  auto& probe = panel.emplace_child<Probe>("Servers");
  probe.set_bounds({5, 5, 150, 25});  // reaches past the panel: clipped there
  auto& hidden = panel.emplace_child<Probe>("Hidden");
  hidden.set_visible(false);
  w.window->host().set_background(Color::rgb(0xF6F6F6));

  RecordingCanvas canvas;
  w.window->host().paint(canvas, {0, 0, 400, 300});
  ASSERT_EQ(canvas.ops().size(), 3u);
  EXPECT_EQ(canvas.ops()[0].kind, RecordingCanvas::Kind::FillRect);
  EXPECT_EQ(canvas.ops()[0].fill, Color::rgb(0xF6F6F6));
  EXPECT_EQ(canvas.ops()[1].rect, (Rect{15, 25, 160, 45}));
  EXPECT_EQ(canvas.ops()[1].clip, (Rect{15, 25, 110, 45}));
  EXPECT_EQ(canvas.texts(), std::vector<std::string>{"Servers"});
  EXPECT_EQ(canvas.ops()[2].rect, (Rect{17, 27, 158, 43}));

  // Only what meets the dirty rectangle is painted.
  canvas.clear();
  w.window->host().paint(canvas, {200, 200, 300, 300});
  EXPECT_TRUE(canvas.texts().empty());
}

// A page cut to its toolbar band: below it the page paints nothing, takes
// no pointer and offers no tab stop; what lies there is the view under it.
TEST(Views, ARegionCutsAViewAndItsChildrenToThePartThatShows) {
  Window1 w;
  View& root = w.window->root();
  auto& under = root.emplace_child<Probe>("list");
  under.set_bounds({0, 100, 400, 300});
  auto& page = root.emplace_child<Probe>("page");
  page.set_bounds({0, 0, 400, 300});
  auto& toolbar_button = page.emplace_child<Button>("Back");
  toolbar_button.set_bounds({10, 10, 50, 40});
  auto& reload = page.emplace_child<Button>("Reload");
  reload.set_bounds({150, 200, 250, 240});
  auto& content = page.emplace_child<PageProbe>();
  content.set_bounds({0, 56, 400, 300});
  page.set_region(Rect{0, 0, 400, 56});

  RecordingCanvas canvas;
  w.window->host().paint(canvas, {0, 0, 400, 300});
  const auto painted = std::find_if(canvas.ops().begin(), canvas.ops().end(),
                                    [](const auto& op) { return op.text == "page"; });
  ASSERT_NE(painted, canvas.ops().end());
  EXPECT_EQ(painted->clip, (Rect{0, 0, 400, 56}));
  EXPECT_EQ(w.window->host().view_at({200, 220}), &under);  // where Reload lies
  EXPECT_EQ(w.window->host().view_at({20, 20}), &toolbar_button);
  EXPECT_TRUE(toolbar_button.drawn());
  EXPECT_FALSE(reload.drawn());
  EXPECT_FALSE(content.drawn());
  std::vector<View*> stops;
  for (int i = 0; i < 3; ++i) {
    w.headless.key(Key::Tab);
    stops.push_back(w.window->host().focused());
  }
  EXPECT_EQ(stops, (std::vector<View*>{&toolbar_button, &toolbar_button, &toolbar_button}));

  // The whole page again.
  page.set_region(std::nullopt);
  EXPECT_EQ(w.window->host().view_at({200, 220}), &content);
  EXPECT_TRUE(reload.drawn());
  EXPECT_TRUE(content.drawn());
}

// A page whose native content is covered while the page shows something
// else in its place: the content stays (drawn), but the pointer reaches
// what lies under it, Tab passes it over, a focus it had goes, and keys
// reach it no more.
TEST(Views, ACoveredNativeChildTakesNeitherPointerNorKeys) {
  Window1 w;
  View& page = w.window->root().emplace_child<Probe>("page");
  page.set_bounds({0, 0, 400, 300});
  auto& back = page.emplace_child<Button>("Back");
  back.set_bounds({10, 10, 50, 40});
  auto& content = page.emplace_child<PageProbe>();
  content.set_bounds({0, 56, 400, 300});
  content.focus();
  ASSERT_TRUE(content.focused());

  content.set_covered(true);
  EXPECT_TRUE(content.drawn());
  EXPECT_FALSE(content.focused());
  EXPECT_EQ(w.window->host().view_at({200, 200}), &page);
  w.headless.key(Key::A);
  EXPECT_TRUE(content.keys.empty());
  for (int i = 0; i < 2; ++i) {
    w.headless.key(Key::Tab);
    EXPECT_EQ(w.window->host().focused(), &back);
  }

  content.set_covered(false);
  EXPECT_EQ(w.window->host().view_at({200, 200}), &content);
  w.headless.key(Key::Tab);
  EXPECT_EQ(w.window->host().focused(), &content);

  // Covered for sight alone (a page whose new document has not drawn yet),
  // it keeps the keyboard, and keys reach it; still no pointer, no tab stop.
  content.set_covered(true, true);
  EXPECT_TRUE(content.focused());
  content.keys.clear();
  w.headless.key(Key::A);
  EXPECT_EQ(content.keys, std::vector<Key>{Key::A});
  EXPECT_EQ(w.window->host().view_at({200, 200}), &page);
  back.focus();
  w.headless.key(Key::Tab);
  EXPECT_EQ(w.window->host().focused(), &back);
  content.focus();
  EXPECT_TRUE(content.focused());
  // Covered for what stands in its place, it lets the keyboard go.
  content.set_covered(true);
  EXPECT_FALSE(content.focused());
}

TEST(Views, MouseGoesToTopmostViewWithHoverCaptureAndPassThrough) {
  Window1 w;
  auto& below = w.window->root().emplace_child<Probe>("below");
  below.set_bounds({0, 0, 200, 200});
  auto& above = w.window->root().emplace_child<Probe>("above");
  above.set_bounds({50, 50, 150, 150});
  auto& passive = above.emplace_child<Probe>("passive", false);
  passive.set_bounds({0, 0, 20, 20});

  w.headless.mouse_move({60, 60});
  EXPECT_EQ(w.window->host().hot(), &passive);
  EXPECT_EQ(passive.log, std::vector<std::string>{"move 10,10"});
  EXPECT_EQ(above.log, std::vector<std::string>{"move 10,10"});  // passed up by the child
  w.headless.mouse_move({100, 100});
  EXPECT_EQ(passive.log.back(), "leave -1,-1");
  EXPECT_TRUE(above.hot());
  EXPECT_FALSE(passive.hot());

  // A press captures: moves outside still reach the view, pressed follows the pointer.
  w.headless.mouse_down({100, 100});
  EXPECT_TRUE(above.pressed());
  w.headless.mouse_move({190, 190});
  EXPECT_EQ(above.log.back(), "move 140,140");
  EXPECT_FALSE(above.pressed());
  EXPECT_TRUE(below.log.empty());
  w.headless.mouse_up({190, 190});
  ASSERT_GE(above.log.size(), 2u);
  EXPECT_EQ(above.log[above.log.size() - 2], "up 140,140");
  EXPECT_EQ(above.log.back(), "leave -1,-1");  // the release left it for the view below
  EXPECT_EQ(w.window->host().captured(), nullptr);
  EXPECT_EQ(w.window->host().hot(), &below);

  w.headless.mouse_leave();
  EXPECT_EQ(w.window->host().hot(), nullptr);
}

TEST(Views, ButtonsClickOnlyWhenReleasedOverThemAndEnabled) {
  Window1 w;
  auto& button = w.window->root().emplace_child<Button>("OK");
  button.set_bounds({10, 10, 90, 40});
  int clicks = 0;
  button.set_on_click([&] { ++clicks; });
  w.headless.click({20, 20});
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(button.focused());
  w.headless.mouse_down({20, 20});
  w.headless.mouse_up({200, 200});
  EXPECT_EQ(clicks, 1);
  button.set_enabled(false);
  w.headless.click({20, 20});
  EXPECT_EQ(clicks, 1);
  button.set_enabled(true);
  EXPECT_TRUE(w.headless.key(Key::Space));
  EXPECT_EQ(clicks, 2);

  // A press whose release never reached the host (a native child that came
  // under the pointer took it): the next click still reaches its button.
  auto& field = w.window->root().emplace_child<Probe>("field");
  field.set_bounds({100, 10, 190, 40});
  w.headless.mouse_down({120, 20});
  EXPECT_TRUE(field.pressed());
  w.headless.click({20, 20});
  EXPECT_EQ(clicks, 3);
  EXPECT_FALSE(field.pressed());
  EXPECT_EQ(w.window->host().captured(), nullptr);

  // A click that destroys the button leaves the host with no dangling view.
  button.set_on_click([&] { w.window->root().remove_all_children(); });
  w.headless.click({20, 20});
  EXPECT_EQ(w.window->host().focused(), nullptr);
  EXPECT_EQ(w.window->host().hot(), nullptr);
  w.headless.mouse_move({30, 30});
}

TEST(Views, FocusChainDefaultAndCancelButtonsAndTextFieldFilter) {
  Window1 w;
  View& root = w.window->root();
  auto& first = root.emplace_child<Button>("First");
  auto& field = static_cast<TextField&>(root.add_child(w.backend->create_text_field({})));
  auto& hidden = root.emplace_child<Button>("Hidden");
  hidden.set_visible(false);
  auto& disabled = root.emplace_child<Button>("Disabled");
  disabled.set_enabled(false);
  auto& label = root.emplace_child<View>();  // not a tab stop
  (void)label;
  auto& ok = root.emplace_child<Button>("OK");
  auto& cancel = root.emplace_child<Button>("Cancel");
  int oks = 0, cancels = 0;
  ok.set_on_click([&] { ++oks; });
  cancel.set_on_click([&] { ++cancels; });
  w.window->host().set_default_button(&ok);
  w.window->host().set_cancel_button(&cancel);

  std::vector<View*> order;
  for (int i = 0; i < 5; ++i) {
    w.headless.key(Key::Tab);
    order.push_back(w.window->host().focused());
  }
  EXPECT_EQ(order, (std::vector<View*>{&first, &field, &ok, &cancel, &first}));
  w.headless.key(Key::Tab, modifier::shift);
  EXPECT_EQ(w.window->host().focused(), &cancel);

  // Typing reaches the focused field; Enter and Escape reach the buttons.
  field.focus();
  std::vector<bool> focus_log;
  int changes = 0;
  field.set_on_change([&] { ++changes; });
  w.headless.type("ab");
  w.headless.key(Key::Backspace);
  w.headless.type("c");
  EXPECT_EQ(field.text(), "ac");
  EXPECT_EQ(changes, 4);
  w.headless.key(Key::Enter);
  w.headless.key(Key::Escape);
  EXPECT_EQ(oks, 1);
  EXPECT_EQ(cancels, 1);

  // The filter sees keys first and can keep Enter from the default button.
  field.set_key_filter([](const KeyEvent& e) { return e.key == Key::Enter; });
  w.headless.key(Key::Enter);
  EXPECT_EQ(oks, 1);
  field.set_on_focus([&](bool focused) { focus_log.push_back(focused); });
  first.focus();
  EXPECT_EQ(focus_log, std::vector<bool>{false});
  field.set_text("quiet");
  EXPECT_EQ(changes, 4);  // programmatic changes are not reported
}

// While a page has the keyboard, Tab, Shift+Tab, Enter and Escape are the
// page's: the focus stays, the window's default and cancel buttons are not
// pressed. The window's key handler still sees every key first; and once
// the keyboard is in the window's own views, Tab moves on to the page.
TEST(Views, APageKeepsTabEnterAndEscapeWhileItHasTheKeyboard) {
  Window1 w;
  View& root = w.window->root();
  auto& address = static_cast<TextField&>(root.add_child(w.backend->create_text_field({})));
  auto& page = root.emplace_child<PageProbe>();
  auto& new_tab = root.emplace_child<Button>("New tab");
  int new_tabs = 0, cancels = 0;
  new_tab.set_on_click([&] { ++new_tabs; });
  auto& cancel = root.emplace_child<Button>("Cancel");
  cancel.set_on_click([&] { ++cancels; });
  w.window->host().set_default_button(&new_tab);
  w.window->host().set_cancel_button(&cancel);
  std::vector<Key> handled;
  w.window->host().set_key_handler([&](const KeyEvent& e) {
    handled.push_back(e.key);
    return e.key == Key::T && e.modifiers == modifier::control;
  });

  page.focus();
  w.headless.key(Key::Tab);
  w.headless.key(Key::Tab, modifier::shift);
  w.headless.key(Key::Enter);
  w.headless.key(Key::Escape);
  w.headless.key(Key::T, modifier::control);
  EXPECT_EQ(w.window->host().focused(), &page);
  EXPECT_EQ(page.keys, (std::vector<Key>{Key::Tab, Key::Tab, Key::Enter, Key::Escape}));
  EXPECT_EQ(handled.size(), 5u);
  EXPECT_EQ(new_tabs, 0);
  EXPECT_EQ(cancels, 0);

  // From the address box the focus chain goes on into the page, and on
  // from the page's end (the page hands the keyboard back) to the window's.
  address.focus();
  w.headless.key(Key::Tab);
  EXPECT_EQ(w.window->host().focused(), &page);
  EXPECT_TRUE(w.window->host().focus_next());
  EXPECT_EQ(w.window->host().focused(), &new_tab);
  w.headless.key(Key::Enter);
  EXPECT_EQ(new_tabs, 1);
}

// Tab from the window's views into a page goes on into the page: the page
// starts its own chain afresh (from its end for Shift+Tab) and gets the same
// key, which takes it to its first (last) element. Tabs between the window's
// views, and a mere focus move into the page, reach the page not at all.
TEST(Views, TabIntoAPageGoesOnIntoThePage) {
  Window1 w;
  View& root = w.window->root();
  auto& address = static_cast<TextField&>(root.add_child(w.backend->create_text_field({})));
  auto& page = root.emplace_child<PageProbe>();
  auto& new_tab = root.emplace_child<Button>("New tab");
  auto& menu = root.emplace_child<Button>("Menu");
  new_tab.set_focusable(true);
  menu.set_focusable(true);

  address.focus();
  w.headless.key(Key::Tab);
  EXPECT_EQ(w.window->host().focused(), &page);
  EXPECT_EQ(page.entries, (std::vector<bool>{false}));
  EXPECT_EQ(page.keys, (std::vector<Key>{Key::Tab}));
  EXPECT_EQ(page.shifted, (std::vector<bool>{false}));

  menu.focus();
  w.headless.key(Key::Tab, modifier::shift);
  EXPECT_EQ(w.window->host().focused(), &new_tab);
  w.headless.key(Key::Tab, modifier::shift);
  EXPECT_EQ(w.window->host().focused(), &page);
  EXPECT_EQ(page.entries, (std::vector<bool>{false, true}));
  EXPECT_EQ(page.keys, (std::vector<Key>{Key::Tab, Key::Tab}));
  EXPECT_EQ(page.shifted, (std::vector<bool>{false, true}));

  // Inside the page a Tab is the page's own; no new start.
  w.headless.key(Key::Tab);
  EXPECT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.keys.size(), 3u);
  // A click or the program moves the focus in: no key follows.
  address.focus();
  page.focus();
  EXPECT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.keys.size(), 3u);
}

TEST(Views, TooltipsAndCursorsComeFromTheViewUnderThePointer) {
  Window1 w;
  auto& card = w.window->root().emplace_child<Probe>("card");
  card.set_bounds({100, 100, 300, 200});
  card.set_tooltip("Connected");
  card.set_cursor(Cursor::Pointer);
  const auto tip = w.window->host().tooltip_at({150, 150});
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->text, "Connected");
  EXPECT_EQ(tip->area, (Rect{100, 100, 300, 200}));
  EXPECT_FALSE(w.window->host().tooltip_at({10, 10}));
  w.headless.mouse_move({150, 150});
  EXPECT_EQ(w.headless.cursor(), Cursor::Pointer);
  w.headless.mouse_move({10, 10});
  EXPECT_EQ(w.headless.cursor(), Cursor::Default);
}

TEST(Dispatcher, PostsFromManyThreadsRunInOrderAndClosingDropsThem) {
  std::size_t wakes = 0;
  Dispatcher dispatcher([&] {
    ++wakes;
    return true;
  });
  std::mutex order_mutex;
  std::vector<int> posted, ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::lock_guard lock(order_mutex);  // fixes the posting order to compare with
        const int ticket = t * 1000 + i;
        posted.push_back(ticket);
        dispatcher.post([&ran, ticket] { ran.push_back(ticket); });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wakes, 200u);
  while (dispatcher.run_one()) {
  }
  EXPECT_EQ(ran, posted);

  // A throwing task goes to the handler and the next one runs.
  std::vector<std::string> errors;
  dispatcher.set_error_handler([&](const std::exception& e) { errors.push_back(e.what()); });
  bool next_ran = false;
  dispatcher.post([] { throw std::runtime_error("Broken task."); });
  dispatcher.post([&] { next_ran = true; });
  while (dispatcher.run_one()) {
  }
  EXPECT_EQ(errors, std::vector<std::string>{"Broken task."});
  EXPECT_TRUE(next_ran);

  // Closing destroys queued tasks unrun and refuses new ones.
  auto capture = std::make_shared<int>(0);
  dispatcher.post([capture] { ++*capture; });
  dispatcher.post([capture] { ++*capture; });
  EXPECT_EQ(capture.use_count(), 3);
  dispatcher.close();
  EXPECT_EQ(capture.use_count(), 1);
  EXPECT_FALSE(dispatcher.post([capture] { ++*capture; }));
  EXPECT_EQ(capture.use_count(), 1);
  EXPECT_FALSE(dispatcher.run_one());
  EXPECT_EQ(*capture, 0);

  // A wake-up that fails leaves nothing queued.
  Dispatcher refusing([] { return false; });
  EXPECT_FALSE(refusing.post([capture] {}));
  EXPECT_EQ(refusing.pending(), 0u);
  EXPECT_EQ(capture.use_count(), 1);
}

TEST(Headless, TimersDialogsAndMenusRunFromTheLoop) {
  auto backend = HeadlessBackend::create();
  std::vector<std::string> log;
  Timer fast(*backend, 100, [&] { log.push_back("fast@" + std::to_string(static_cast<int>(backend->now_ms()))); });
  TimerId once = 0;
  once = backend->start_timer(250, [&] {
    log.push_back("once@" + std::to_string(static_cast<int>(backend->now_ms())));
    backend->stop_timer(once);
  });
  backend->advance(300);
  EXPECT_EQ(log, (std::vector<std::string>{"fast@100", "fast@200", "once@250", "fast@300"}));
  fast.stop();
  backend->advance(1000);
  EXPECT_EQ(log.size(), 4u);

  auto window = backend->create_window({});
  std::optional<DialogResult> answer;
  backend->script_answer(DialogResult::Yes);
  MessageBoxSpec question;
  question.title = "Tovel Cove";
  question.text = "Trust?";
  question.icon = MessageIcon::Question;
  question.buttons = MessageButtons::YesNo;
  backend->message_box(window.get(), question, [&](DialogResult r) { answer = r; });
  EXPECT_FALSE(answer);  // answers arrive from the loop
  backend->pump();
  EXPECT_EQ(answer, DialogResult::Yes);

  std::vector<int> chosen;
  std::vector<MenuItem> items(3);
  items[0].id = 1;
  items[0].text = "Close tab";
  items[0].accelerator = "Ctrl+W";
  items[1] = MenuItem::make_separator();
  items[2].id = 2;
  items[2].text = "Reopen";
  items[2].enabled = false;
  backend->popup_menu(*window, {0, 0, 10, 10}, items, [&](int id) { chosen.push_back(id); });
  backend->popup_menu(*window, {0, 0, 10, 10}, items, [&](int id) { chosen.push_back(id); });
  backend->choose(0, 1);
  backend->choose(1, 2);  // disabled: nothing chosen
  backend->pump();
  EXPECT_EQ(chosen, (std::vector<int>{1, 0}));
  EXPECT_EQ(backend->menus()[0].items[0].accelerator, "Ctrl+W");

  int destroyed = 0;
  window->set_on_close_request([] { return false; });
  window->set_on_destroy([&] { ++destroyed; });
  static_cast<HeadlessWindow&>(*window).request_close();
  EXPECT_TRUE(window->is_open());
  window->set_on_close_request({});
  static_cast<HeadlessWindow&>(*window).request_close();
  EXPECT_FALSE(window->is_open());
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(backend->open_windows().empty());
}

}  // namespace
