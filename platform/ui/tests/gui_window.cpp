#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "tc/test/gui.hpp"
#include "tc/ui/gtk.hpp"

namespace {

using namespace tc::ui;

constexpr Color window_colour = Color::rgb(0xF6F6F6);
constexpr Color accent = Color::rgb(0x005FB8);
constexpr Color pressed_colour = Color::rgb(0x003D7A);

void paint_button(Canvas& canvas, const Button& button) {
  canvas.rounded_rect(button.local_bounds(), 10, button.pressed() ? pressed_colour : accent,
                      Pen{Color::rgb(0x1C2431), button.focused() ? 2 : 1});
  canvas.draw_text(button.text(), button.local_bounds(), Font{FontRole::Interface, 14, 600}, Color::rgb(0xFFFFFF),
                   text::single_line | text::vcenter | text::center);
}

struct Screen {
  int x = 0, y = 0;
};

Screen on_screen(Window& window, const View& view) {
  const Rect r = view.rect_in_host();
  GtkWidget* content = gtk_window_get_child(gtk_window_of(window));
  Screen s;
  EXPECT_TRUE(tc::test::gui::screen_point(content, (r.left + r.right) / 2, (r.top + r.bottom) / 2, s.x, s.y));
  return s;
}

class GtkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tc::test::gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    backend = create_gtk_backend("org.tovelcove.windows");
  }
  std::shared_ptr<Backend> backend;
};

TEST_F(GtkWindowTest, PaintsTakesClicksKeysMenusAndClipboardAndCloses) {
  WindowOptions options;
  options.title = "Tovel Cove";
  options.size = {420, 240};
  auto window = backend->create_window(options);
  window->host().set_background(window_colour);
  View& root = window->root();
  auto& press = root.emplace_child<Button>("Press");
  press.set_bounds({20, 20, 140, 60});
  press.set_painter(paint_button);
  auto& field = static_cast<TextField&>(root.add_child(backend->create_text_field({})));
  field.set_bounds({20, 80, 300, 110});
  field.set_font(Font{FontRole::Interface, 14, 400});
  field.set_placeholder("Enter port or URL");
  auto& ok = root.emplace_child<Button>("OK");
  ok.set_bounds({160, 20, 260, 60});
  ok.set_painter(paint_button);
  window->host().set_default_button(&ok);
  int presses = 0, oks = 0, changes = 0;
  press.set_on_click([&] { ++presses; });
  ok.set_on_click([&] { ++oks; });
  field.set_on_change([&] { ++changes; });

  window->present();
  ASSERT_TRUE(tc::test::gui::wait_until([&] {
    return window->client_size() == Size{420, 240} && gtk_widget_get_mapped(gtk_widget_of(field));
  }));
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return tc::test::gui::has_content(window->capture()); }));
  const Image shot = window->capture();
  const std::string saved = tc::test::gui::save_artifact(shot, "gui-window.png");
  EXPECT_TRUE(tc::test::gui::has_content(shot)) << saved;
  EXPECT_EQ(shot.pixel(400, 200), window_colour);
  EXPECT_EQ(shot.pixel(30, 40), accent);

  // A real click through the X server reaches the button.
  const Screen p = on_screen(*window, press);
  tc::test::gui::click_at(p.x, p.y);
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return presses == 1; }));
  EXPECT_TRUE(press.focused());

  // Clicking into the text field gives it the focus; typed keys arrive in it.
  const Screen f = on_screen(*window, field);
  tc::test::gui::click_at(f.x, f.y);
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return window->host().focused() == &field; }));
  tc::test::gui::press_key("h");
  tc::test::gui::press_key("i");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return field.text() == "hi"; }));
  EXPECT_EQ(changes, 2);

  // The filter sees keys first; Enter goes to the default button otherwise.
  int filtered = 0;
  field.set_key_filter([&](const KeyEvent& e) { return e.key == Key::Down && ++filtered > 0; });
  tc::test::gui::press_key("Down");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return filtered == 1; }));
  tc::test::gui::press_key("Return");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return oks == 1; }));
  EXPECT_EQ(field.text(), "hi");

  // Tab leaves the field for the next tab stop, Shift+Tab comes back.
  tc::test::gui::press_key("Tab");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return window->host().focused() == &ok; }));
  tc::test::gui::press_key("Tab", false, true);
  ASSERT_TRUE(tc::test::gui::wait_until([&] {
    return window->host().focused() == &field && gtk_widget_has_focus(gtk_widget_of(field));
  }));

  // The clipboard holds what was copied; Ctrl+V pastes it into the field.
  backend->set_clipboard_text("copied \u2713 text");
  std::optional<std::optional<std::string>> read;
  backend->read_clipboard_text([&](std::optional<std::string> text) { read = std::move(text); });
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return read.has_value(); }));
  EXPECT_EQ(*read, std::optional<std::string>("copied \u2713 text"));
  field.select_all();
  tc::test::gui::press_key("v", true);
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return field.text() == "copied \u2713 text"; }));

  // A popup menu: Escape dismisses it with 0.
  std::vector<MenuItem> items(3);
  items[0].id = 7;
  items[0].text = "Copy SSH command";
  items[0].accelerator = "Ctrl+Shift+C";
  items[1] = MenuItem::make_separator();
  items[2].id = 8;
  items[2].text = "Remove";
  items[2].enabled = false;
  std::optional<int> chosen;
  backend->popup_menu(*window, press.rect_in_host(), items, [&](int id) { chosen = id; });
  tc::test::gui::settle();
  tc::test::gui::press_key("Escape");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return chosen.has_value(); }));
  EXPECT_EQ(*chosen, 0);

  // Closing runs the destroy handler once and leaves the object inert.
  int destroyed = 0;
  window->set_on_destroy([&] { ++destroyed; });
  window->close();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(window->is_open());
  EXPECT_TRUE(backend->open_windows().empty());
  tc::test::gui::settle();
  window.reset();
  tc::test::gui::settle();
}

// On X11 a field's selection is the display's PRIMARY selection too, and
// another owner of PRIMARY (here another X client; in the window, the page
// that had the keyboard a moment before) takes it away. A selection made
// for the person, the whole text that what they type replaces, stays while
// they have not touched the field; one they made themselves goes, as X
// selections go.
TEST_F(GtkWindowTest, ASelectionMadeForThePersonOutlastsAnotherOwnerOfThePrimarySelection) {
  WindowOptions options;
  options.title = "Tovel Cove";
  options.size = {420, 160};
  auto window = backend->create_window(options);
  auto& field = static_cast<TextField&>(window->root().add_child(backend->create_text_field({})));
  field.set_bounds({20, 40, 400, 70});
  window->present();
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return gtk_widget_get_mapped(gtk_widget_of(field)); }));
  const Screen f = on_screen(*window, field);
  tc::test::gui::click_at(f.x, f.y);
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return gtk_widget_has_focus(gtk_widget_of(field)); }));

  const std::string address = "http://localhost:8101/";
  const std::pair<int, int> whole{0, static_cast<int>(address.size())};

  field.set_text(address);
  field.select_all();
  field.select_range(7, 16);  // the program's later choice is the one kept
  tc::test::gui::take_primary_selection_elsewhere();
  EXPECT_EQ(field.selection(), std::make_pair(7, 16));
  field.select_all();
  tc::test::gui::take_primary_selection_elsewhere();
  EXPECT_EQ(field.selection(), whole);
  tc::test::gui::press_key("8");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return field.text() == "8"; })) << field.text();

  // The person's own selection (Shift+Home from the end) is an X selection
  // like any other.
  field.set_text(address);
  field.select_all();
  tc::test::gui::press_key("End");
  const std::pair<int, int> at_end{whole.second, whole.second};
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return field.selection() == at_end; }))
      << field.selection().first << ".." << field.selection().second;
  tc::test::gui::press_key("Home", false, true);
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return field.selection() == whole; }))
      << field.selection().first << ".." << field.selection().second;
  tc::test::gui::take_primary_selection_elsewhere();
  EXPECT_EQ(field.selection().first, field.selection().second);

  window->close();
  tc::test::gui::settle();
}

TEST_F(GtkWindowTest, PopupShowsWithoutTakingTheFocusAndLeavesWithItsWindow) {
  WindowOptions options;
  options.size = {400, 300};
  auto window = backend->create_window(options);
  auto& field = static_cast<TextField&>(window->root().add_child(backend->create_text_field({})));
  field.set_bounds({10, 10, 300, 40});
  window->present();
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return gtk_widget_get_mapped(gtk_widget_of(field)); }));
  field.focus();
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return gtk_widget_has_focus(gtk_widget_of(field)); }));

  auto popup = backend->create_popup(*window);
  auto& row = popup->root().emplace_child<Button>("Server Apps");
  row.set_bounds({0, 0, 300, 46});
  int painted = 0;
  row.set_painter([&](Canvas& canvas, const Button& b) {
    ++painted;
    paint_button(canvas, b);
  });
  popup->show({10, 44, 300, 44}, {300, 120});
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return popup->is_visible() && painted > 0; }));
  tc::test::gui::settle();
  EXPECT_TRUE(gtk_widget_has_focus(gtk_widget_of(field)));
  EXPECT_EQ(window->host().focused(), &field);
  popup->hide();
  EXPECT_FALSE(popup->is_visible());
  popup->show({10, 44, 300, 44}, {300, 60});
  window->close();
  EXPECT_FALSE(popup->is_visible());
  popup.reset();
  window.reset();
  tc::test::gui::settle();
}

// Resident kilobytes of this process.
long resident_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A frame's window-sized buffer stays with the process while the window
// draws, and goes back to the system once the window rests.
TEST_F(GtkWindowTest, FreedFrameBuffersGoBackOnceTheWindowsRest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "The sanitizer's allocator keeps freed blocks on its own terms.";
#endif
  WindowOptions options;
  options.size = {400, 300};
  auto window = backend->create_window(options);
  window->host().set_background(window_colour);
  int frames = 0;
  auto& button = window->root().emplace_child<Button>("Draw");
  button.set_bounds({10, 10, 200, 50});
  button.set_painter([&](Canvas& canvas, const Button& b) {
    ++frames;
    paint_button(canvas, b);
  });
  window->present();
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return frames > 0; }));

  // A 4K frame's buffer (below the size the allocator maps on its own),
  // written and freed: the allocator keeps it.
  constexpr std::size_t buffer_size = 32 << 20;
  const long before = resident_kib();
  {
    auto* buffer = static_cast<volatile char*>(std::malloc(buffer_size - 4096));
    ASSERT_NE(buffer, nullptr);
    for (std::size_t i = 0; i < buffer_size - 4096; i += 4096) buffer[i] = 1;
    std::free(const_cast<char*>(buffer));
  }
  const long held = resident_kib();
  EXPECT_GT(held - before, 24 << 10);
  // A frame, then nothing: within seconds the buffer's pages are the system's again.
  const int drawn = frames;
  window->root().invalidate();
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return frames > drawn; }));
  EXPECT_TRUE(tc::test::gui::wait_until([&] { return resident_kib() < held - (16 << 10); }, 30))
      << "resident " << resident_kib() << " KiB, " << held << " KiB after the free";
  window.reset();
  tc::test::gui::settle();
}

// A view that fills itself with its colour and counts its paintings.
struct Swatch : View {
  explicit Swatch(Color fill) : colour(fill) {}
  void paint(Canvas& canvas) override {
    ++paintings;
    canvas.fill_rect(local_bounds(), colour);
  }
  Color colour;
  int paintings = 0;
};

// What the display shows at the middle of a view, grabbed from the screen.
std::optional<Color> shown_at(Window& window, const View& view) {
  const auto top = tc::test::gui::top_window_of(GTK_WIDGET(gtk_window_of(window)));
  if (!top) return std::nullopt;
  const Image screen = tc::test::gui::grab(*top);
  const Screen at = on_screen(window, view);
  const int x = at.x - top->x, y = at.y - top->y;
  if (x < 0 || y < 0 || x >= screen.width || y >= screen.height) return std::nullopt;
  return screen.pixel(x, y);
}

TEST_F(GtkWindowTest, AChangeRepaintsOnlyWhereItWasAskedFor) {
  WindowOptions options;
  options.size = {800, 500};
  auto window = backend->create_window(options);
  window->host().set_background(window_colour);
  auto& near = window->root().emplace_child<Swatch>(accent);
  near.set_bounds({10, 10, 110, 40});
  auto& far = window->root().emplace_child<Swatch>(accent);
  far.set_bounds({600, 380, 780, 480});
  window->present();
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return shown_at(*window, far) == accent; }));

  // The near view changes and asks: the display shows it, and the far one,
  // in no part that changed, is not painted again.
  const int far_paintings = far.paintings;
  near.colour = pressed_colour;
  near.invalidate();
  EXPECT_TRUE(tc::test::gui::wait_until([&] { return shown_at(*window, near) == pressed_colour; }));
  EXPECT_EQ(far.paintings, far_paintings);
  EXPECT_EQ(tc::test::gui::unasked_changes(*window, "gui-window-asked"), "");

  // A change that nobody asks for stays unpainted, and the check of the
  // tests finds it where it is.
  far.colour = pressed_colour;
  const std::string unasked = tc::test::gui::unasked_changes(*window, "gui-window-unasked");
  EXPECT_NE(unasked.find("18000 pixels from (600, 380) to (779, 479)"), std::string::npos) << unasked;
  EXPECT_TRUE(tc::test::gui::wait_until([&] { return shown_at(*window, far) == pressed_colour; }));

  // A new size paints everything at once.
  const int near_paintings = near.paintings;
  window->set_client_size({700, 480});
  EXPECT_TRUE(tc::test::gui::wait_until([&] { return near.paintings > near_paintings; }));
  EXPECT_EQ(tc::test::gui::unasked_changes(*window, "gui-window-resized"), "");
}

TEST_F(GtkWindowTest, AppearanceFollowsGtkSettings) {
  int changes = 0;
  backend->set_appearance_listener([&] { ++changes; });
  const SystemAppearance light = backend->appearance();
  ASSERT_TRUE(light.foreground.has_value());
  EXPECT_LE(5 * light.foreground->g + 2 * light.foreground->r + light.foreground->b, 1024);
  EXPECT_FALSE(light.high_contrast);

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return changes >= 1; }));
  const SystemAppearance dark = backend->appearance();
  ASSERT_TRUE(dark.foreground.has_value());
  EXPECT_GT(5 * dark.foreground->g + 2 * dark.foreground->r + dark.foreground->b, 1024);

  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "HighContrast", nullptr);
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return changes >= 2; }));
  EXPECT_TRUE(backend->appearance().high_contrast);
}

}  // namespace

// Enter presses the box's default button, which is the answer that changes
// nothing unless the caller chose another; Escape answers as closing does.
TEST_F(GtkWindowTest, MessageBoxesAnswerTheirDefaultOnEnterAndCancelOnEscape) {
  WindowOptions options;
  options.title = "Tovel Cove";
  options.size = {720, 520};
  auto window = backend->create_window(options);
  window->present();
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return window->client_size() == Size{720, 520}; }));

  struct Case {
    const char* name;
    MessageBoxSpec spec;
    const char* key;
    DialogResult expected;
  };
  MessageBoxSpec trust{"Trust server — Tovel Cove",
                       "root@example:22\n\nThe SSH host key changed. Verify the new fingerprint before replacing "
                       "it.\n\nSaved: SHA256:old\nReceived: SHA256:new",
                       MessageIcon::Warning, MessageButtons::YesNo, DialogResult::No};
  MessageBoxSpec first{"Trust server — Tovel Cove",
                       "root@example:22\n\nVerify this SSH fingerprint before connecting.\n\nSHA256:new",
                       MessageIcon::Question, MessageButtons::YesNo};
  MessageBoxSpec disconnect{"Disconnect server — Tovel Cove", "Disconnect from Web server?\n\nThis closes 1 tab.",
                            MessageIcon::Question, MessageButtons::OkCancel};
  disconnect.ok_label = "_Disconnect";
  MessageBoxSpec chosen = first;
  chosen.default_button = DialogResult::Yes;
  const Case cases[] = {
      {"message-box-changed-key", trust, "Return", DialogResult::No},
      {"message-box-first-key", first, "Return", DialogResult::No},
      {"message-box-disconnect", disconnect, "Return", DialogResult::Cancel},
      {"message-box-escape", trust, "Escape", DialogResult::No},
      {"message-box-escape-ok-cancel", disconnect, "Escape", DialogResult::Cancel},
      {"message-box-chosen-default", chosen, "Return", DialogResult::Yes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DialogResult> answer;
    backend->message_box(window.get(), c.spec, [&](DialogResult result) { answer = result; });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(tc::test::gui::wait_until([&] { return (dialog = tc::test::gui::open_message_dialog()) != nullptr; }));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), gtk_window_of(*window));
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GtkWidget* icon = gtk_widget_get_first_child(area);
    ASSERT_TRUE(GTK_IS_DRAWING_AREA(icon));
    ASSERT_TRUE(tc::test::gui::wait_until([&] { return gtk_widget_get_mapped(icon); }));
    tc::test::gui::settle();
    if (std::string(c.key) == "Return") {
      const auto shown = tc::test::gui::top_window_of(dialog);
      ASSERT_TRUE(shown);
      tc::test::gui::save_artifact(tc::test::gui::grab(*shown), std::string(c.name) + ".png");
    }
    // Keys go to the window under the pointer: point at the icon, which takes no focus.
    int x = 0, y = 0;
    ASSERT_TRUE(tc::test::gui::screen_point(icon, 24, 24, x, y));
    tc::test::gui::click_at(x, y);
    tc::test::gui::press_key(c.key);
    ASSERT_TRUE(tc::test::gui::wait_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.expected);
    tc::test::gui::settle();
  }

  // Its lines break at spaces only, never inside a path or a command.
  const MessageBoxSpec paths{"Socket Not on the Allowlist — Tovel Cove",
                             "To open this app, add its path on a line of its own to "
                             "~/.config/tovelssh/http-unix.allow or ~/.config/tovelcove/http-unix.allow on the "
                             "server, or run apt-get install --reinstall xvfb and \\\\.\\pipe\\notes-app-of-ann, "
                             "then reload.",
                             MessageIcon::Error};
  std::optional<DialogResult> answer;
  backend->message_box(window.get(), paths, [&](DialogResult result) { answer = result; });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return (dialog = tc::test::gui::open_message_dialog()) != nullptr; }));
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return gtk_widget_get_mapped(dialog); }));
  tc::test::gui::settle();
  if (const auto shown = tc::test::gui::top_window_of(dialog))
    tc::test::gui::save_artifact(tc::test::gui::grab(*shown), "message-box-paths.png");
  GtkWidget* label = nullptr;
  for (GtkWidget* child = gtk_widget_get_first_child(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog)));
       child; child = gtk_widget_get_next_sibling(child))
    if (GTK_IS_LABEL(child) && gtk_widget_get_visible(child) && !label) label = child;
  ASSERT_NE(label, nullptr);
  // The label's text laid out as the label lays it out, at its width.
  const std::string text = gtk_label_get_text(GTK_LABEL(label));
  PangoLayout* layout = gtk_widget_create_pango_layout(label, text.c_str());
  pango_layout_set_attributes(layout, gtk_label_get_attributes(GTK_LABEL(label)));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_width(layout, gtk_widget_get_width(label) * PANGO_SCALE);
  int lines = 0;
  for (GSList* line = pango_layout_get_lines_readonly(layout); line; line = line->next) {
    const auto* shown = static_cast<PangoLayoutLine*>(line->data);
    const std::size_t end = static_cast<std::size_t>(shown->start_index + shown->length);
    ++lines;
    EXPECT_TRUE(end >= text.size() || text[end - 1] == ' ') << text.substr(shown->start_index, shown->length);
  }
  EXPECT_GE(lines, 3);
  g_object_unref(layout);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return answer.has_value(); }));

  // A path longer than the box's line stands on lines of its own, cut
  // between characters where a line is full, and the box stays its width.
  const std::string long_path =
      "/home/ann-marie/.local/share/TovelSSH-" + std::string(40, 'x') + "/pipes-of-the-notes-app/http-pipe.allow,";
  answer.reset();
  backend->message_box(window.get(),
                       MessageBoxSpec{"Long path — Tovel Cove", "Add the line to " + long_path + " then reload.",
                                      MessageIcon::Error},
                       [&](DialogResult result) { answer = result; });
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return (dialog = tc::test::gui::open_message_dialog()) != nullptr; }));
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return gtk_widget_get_mapped(dialog); }));
  tc::test::gui::settle();
  if (const auto shown = tc::test::gui::top_window_of(dialog))
    tc::test::gui::save_artifact(tc::test::gui::grab(*shown), "message-box-long-path.png");
  label = nullptr;
  for (GtkWidget* child = gtk_widget_get_first_child(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog)));
       child; child = gtk_widget_get_next_sibling(child))
    if (GTK_IS_LABEL(child) && gtk_widget_get_visible(child) && !label) label = child;
  ASSERT_NE(label, nullptr);
  // Its text stays its own: a line end in place of the space before the path.
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(label))), "Add the line to\n" + long_path + " then reload.");
  EXPECT_LT(gtk_widget_get_width(dialog), 900);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return answer.has_value(); }));

  window->close();
  window.reset();
  tc::test::gui::settle();
}

// A window of another program names itself by its handle; message boxes and
// windows opened without an owner of their own then sit over its middle and
// belong to it, under a window manager as on a desktop. The other program is
// played by a window of this one, known only by its handle.
TEST_F(GtkWindowTest, DialogsWithoutAnOwnerSitOverTheForeignOwnersWindow) {
  auto manager = tc::test::gui::WindowManager::start();
  if (!manager) GTEST_SKIP() << "openbox is not installed (scripts/bootstrap)";
  WindowOptions options;
  options.title = "Tovel Cove";
  options.size = {900, 620};
  auto client = backend->create_window(options);
  client->present();
  std::string handle;
  client->export_handle([&](std::string h) { handle = std::move(h); });
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return !handle.empty(); }));
  const auto owner = parse_foreign_window(handle);
  ASSERT_TRUE(owner) << handle;
  ASSERT_EQ(owner->kind, ForeignWindow::Kind::X11);
  std::optional<tc::test::gui::TopWindow> placed;
  // The manager places a new window itself: moved once it is managed.
  ASSERT_TRUE(tc::test::gui::wait_until([&] {
    placed = tc::test::gui::top_window_of(GTK_WIDGET(gtk_window_of(*client)));
    if (placed && placed->x >= 300) return true;
    client->move_to({330, 300});
    return false;
  }));
  backend->set_foreign_owner(owner);

  // Centred over the owner (the frame aside), and its own for the manager.
  const auto sits_over_the_owner = [&](GtkWidget* dialog) {
    std::optional<tc::test::gui::TopWindow> shown;
    EXPECT_TRUE(tc::test::gui::wait_until([&] {
      shown = tc::test::gui::top_window_of(dialog);
      return shown && std::abs(shown->x + shown->width / 2 - (placed->x + placed->width / 2)) <= 24 &&
             std::abs(shown->y + shown->height / 2 - (placed->y + placed->height / 2)) <= 48;
    })) << (shown ? std::to_string(shown->x) + "," + std::to_string(shown->y) : "not shown") << " owner at "
        << placed->x << "," << placed->y;
    EXPECT_EQ(tc::test::gui::transient_for(shown ? shown->id : 0), owner->x11_id);
  };
  MessageBoxSpec trust{"Trust server — Tovel Cove",
                       "root@example:22\n\nThe SSH host key changed. Verify the new fingerprint before replacing "
                       "it.\n\nSaved: SHA256:old\nReceived: SHA256:new",
                       MessageIcon::Warning, MessageButtons::YesNo, DialogResult::No};
  std::optional<DialogResult> answer;
  backend->message_box(nullptr, trust, [&](DialogResult result) { answer = result; });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return (dialog = tc::test::gui::open_message_dialog()) != nullptr; }));
  sits_over_the_owner(dialog);
  tc::test::gui::settle();
  tc::test::gui::save_artifact(tc::test::gui::grab_screen(), "message-box-over-foreign-owner.png");
  GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  ASSERT_NE(no, nullptr);
  // The buttons stand inside the box, clear of its edges.
  graphene_rect_t bounds;
  ASSERT_TRUE(gtk_widget_compute_bounds(no, dialog, &bounds));
  EXPECT_GE(bounds.origin.x, 12);
  EXPECT_LE(bounds.origin.y + bounds.size.height, gtk_widget_get_height(dialog) - 12);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return answer.has_value(); }));

  WindowOptions editor;
  editor.title = "Edit Server — Tovel Cove";
  editor.size = {560, 480};
  auto window = backend->create_window(editor);
  window->present();
  sits_over_the_owner(GTK_WIDGET(gtk_window_of(*window)));
  window->close();
  client->close();
  tc::test::gui::settle();
}
