// The UI module every window program links: start-up and shutdown of the
// UI, the dispatcher that hands work to the UI thread, the error box, window
// texts, the light, dark and high-contrast palette and its change
// notification, themed painting helpers, clipboard and tooltips.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tc/ui/backend.hpp"
#include "tc/ui/canvas.hpp"
#include "tc/ui/view.hpp"

namespace tc {

// The program's identity on the desktop (application id, window class,
// desktop file name).
inline constexpr char application_id[] = "org.tovelcove.windows";
inline constexpr char error_box_caption[] = "Tovel Cove";

// Starts the UI on the calling thread, which becomes the UI thread: the
// desktop identity, the theme, the dispatcher and the theme notification.
// Throws "Could not set the Tovel Cove taskbar identity." or "Could not
// create the UI dispatcher.". A second call starts afresh.
void initialize_ui();
// The same on a given backend (the headless one in tests).
void initialize_ui(std::shared_ptr<ui::Backend> backend);
// Stops the theme notification and drops the tasks still queued, unrun.
// Harmless when nothing was started. UI thread only.
void shutdown_ui();
// The backend of the running UI; throws std::logic_error before start-up.
ui::Backend& ui_backend();
// Runs the UI thread's loop until quit_ui_loop.
void run_ui_loop();
void quit_ui_loop();

// Any thread. Queues the task for the UI thread: tasks run one at a time, in
// posting order. Before start-up and after shutdown the task is destroyed
// unrun. A std::exception escaping a task is shown with show_error.
void post_to_ui(std::function<void()> task);

// Shows the message in an error box with the caption "Tovel Cove", owned by
// the window when one is given. Does not wait for the box to close. Throws
// "Invalid UTF-8 text.".
void show_error(ui::Window* owner, const std::string& message);
// For a failure that ends the program: shows the error box without owner,
// titled by what it says, and runs the UI thread's loop until the user has
// closed it. Does nothing when the UI is not running; never throws.
void show_error_and_wait(const std::string& message, const std::string& title = error_box_caption);

// A window's title and a view's text (a button's caption, a field's
// content). Reading throws "Invalid Unicode text.", writing "Invalid UTF-8 text.".
std::string window_text(const ui::Window& window);
std::string window_text(const ui::View& view);
void set_window_text(ui::Window& window, const std::string& text);
void set_window_text(ui::View& view, const std::string& text);

// ---------------------------------------------------------------- theme

enum class ThemeColor {
  Window, Surface, Panel, Text, SelectedText, SecondaryText, DisabledText, Link, Accent, OnAccent,
  Border, Hover, Pressed, AccentTint, LinkAlt, WindowBlend, LinkTint, Error, Warning, Success,
};
inline constexpr std::size_t theme_color_count = 20;
inline constexpr ui::Color default_accent = ui::Color::rgb(0x005FB8);

struct Palette {
  std::array<ui::Color, theme_color_count> colors{};
  ui::Color operator[](ThemeColor role) const { return colors[static_cast<std::size_t>(role)]; }
};

// The palette for a mode: light or dark from the table, the accent-derived
// roles computed from the accent, and in high contrast every role but
// Success taken from the desktop's contrast colours.
Palette make_palette(bool dark, bool high_contrast, ui::Color accent, const ui::ContrastColors& contrast);
// Dark when 5 * G + 2 * R + B of the theme's text colour is above 1024.
bool is_dark_foreground(ui::Color foreground);

// Reads the desktop's look and rebuilds the palette. A value the desktop
// does not tell keeps its previous one (light and the default accent at first).
void reload_theme();
// All zero until the first load.
ui::Color theme_color(ThemeColor role);
bool theme_is_dark();
bool theme_is_high_contrast();
ui::Color theme_accent();

// Runs after every theme load that follows a change of the desktop's look.
class ThemeSubscription {
 public:
  ThemeSubscription() = default;
  explicit ThemeSubscription(std::function<void()> listener);
  ThemeSubscription(ThemeSubscription&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  ThemeSubscription& operator=(ThemeSubscription&& other) noexcept;
  ~ThemeSubscription();

 private:
  std::uint64_t id_ = 0;
};

// Gives the window the program's look (background in the Window colour,
// native children in the palette) and keeps it so on theme changes.
void apply_window_theme(ui::Window& window);

// ---------------------------------------------------------------- painting

// The owner-drawn state of an item.
struct ItemState {
  bool selected = false;    // pressed
  bool focused = false;
  bool hide_focus = false;  // the focus frame is not shown
  bool disabled = false;
};
ItemState item_state(const ui::View& view);

// Draws a square top-down image (blue, green, red, alpha bytes; straight
// alpha) composited over the background colour, stretched into the target.
// Draws nothing when size is not positive or the byte count is not 4 * size * size.
void draw_icon(ui::Canvas& canvas, const ui::Rect& target, const std::vector<std::uint8_t>& pixels, int size,
               ui::Color background);
// A dialog's push button: the default button filled in the accent colour
// (Pressed while pressed, WindowBlend while disabled), any other on the
// Surface colour with a Border outline; the text centred on one line and a
// focus frame while it has the focus.
void draw_dialog_button(ui::Canvas& canvas, const ui::Button& button, bool accent, const ui::Font& font);
// The rounded frame a dialog's text field sits in: Surface inside, a
// Link-coloured outline twice as thick while the field has the focus.
void draw_field_frame(ui::Canvas& canvas, const ui::Rect& frame, bool field_focused, int dpi);
// A line or block of text of a dialog in a palette colour.
class ThemedLabel : public ui::View {
 public:
  ThemedLabel(ui::Font font, ThemeColor color, unsigned flags) : font_(font), color_(color), flags_(flags) {}
  void set_color(ThemeColor color);
  void set_font(const ui::Font& font);
  void paint(ui::Canvas& canvas) override;

 private:
  ui::Font font_;
  ThemeColor color_;
  unsigned flags_;
};

// The frame view of a dialog's text field (draw_field_frame); the field
// itself sits inside it. It takes no clicks.
class FieldFrame : public ui::View {
 public:
  void set_focused_field(bool focused);
  void paint(ui::Canvas& canvas) override;
  bool hit_test(ui::Point) const override { return false; }

 private:
  bool field_focused_ = false;
};

// The pill-shaped "Servers" button with its two-slab glyph.
void draw_servers_button(ui::Canvas& canvas, const ui::Rect& item, int dpi, const ui::Font& font,
                         const ItemState& state, bool hot);

// ---------------------------------------------------------------- clipboard, tooltips

// Puts the text on the clipboard. Throws "Invalid UTF-8 text." or "Could not
// copy to the clipboard.".
void copy_to_clipboard(ui::Window* owner, const std::string& text);
// Gives the view a tooltip; false for text that is not UTF-8.
bool add_tooltip(ui::View& tool, const std::string& text);

}  // namespace tc
