// The palette of twenty roles for light, dark and high contrast.
#include <map>
#include <mutex>

#include "tc/ui.hpp"
#include "ui_internal.hpp"

namespace tc {
namespace {

using ui::Color;

// Read and rebuilt on the UI thread only.
struct ThemeState {
  // The dark flag and the accent keep their last values when the backend reports no foreground or
  // accent.
  bool dark = false;
  bool high_contrast = false;
  Color accent = default_accent;
  Palette palette;  // all zero until the first load
};
ThemeState theme;

// Guards the listener map and the id counter. It is not held while listeners run.
std::mutex listeners_mutex;
// Ids start at 1 because 0 marks a subscription that holds nothing.
std::uint64_t next_listener = 1;
std::map<std::uint64_t, std::function<void()>> listeners;

std::uint8_t channel(unsigned value) { return static_cast<std::uint8_t>(value > 255 ? 255 : value); }

// p % of x and q % of y, per channel, rounding down.
Color mix(unsigned p, Color x, unsigned q, Color y) {
  // With weights that add up to 100 a channel cannot exceed 255. For example, 84 % of 255 and 16 %
  // of 0 give 21420 / 100 = 214. The result is opaque whatever the alpha of x and y.
  return {channel((p * x.r + q * y.r) / 100), channel((p * x.g + q * y.g) / 100),
          channel((p * x.b + q * y.b) / 100), 255};
}

// 55 % of the colour and 45 % of white.
Color lighten(Color c) {
  // 11475 is 45 * 255, so white's share is added before the single division: 0 becomes 114 and 255
  // stays 255.
  return {channel((55u * c.r + 11475) / 100), channel((55u * c.g + 11475) / 100),
          channel((55u * c.b + 11475) / 100), 255};
}

// Picks black or white text by the accent's brightness. The weights add up to 1000, so a grey of
// 150 scores 150000 and gets white, while 151 gets black.
Color on_accent(Color accent) {
  const unsigned luminance = 299u * accent.r + 587u * accent.g + 114u * accent.b;
  return luminance >= 150001 ? Color::rgb(0x000000) : Color::rgb(0xFFFFFF);
}

void set(Palette& palette, ThemeColor role, Color color) {
  palette.colors[static_cast<std::size_t>(role)] = color;
}

// The values are positional, so their order must match the fields of ui::WidgetColors.
ui::WidgetColors widget_colors(const Palette& p) {
  return {p[ThemeColor::Window], p[ThemeColor::Surface], p[ThemeColor::Text], p[ThemeColor::DisabledText],
          p[ThemeColor::Border], p[ThemeColor::Accent], p[ThemeColor::OnAccent]};
}

}  // namespace

// Light text implies a dark theme. The weights add up to 8, so a grey of 128 scores exactly 1024
// and counts as light theme, while 129 counts as dark.
bool is_dark_foreground(Color foreground) {
  return 5u * foreground.g + 2u * foreground.r + foreground.b > 1024;
}

// Builds the palette from its arguments alone, without touching the shared theme state. The normal
// light or dark colours are set first, and high contrast then overwrites them.
Palette make_palette(bool dark, bool high_contrast, Color accent, const ui::ContrastColors& contrast) {
  accent.a = 255;
  // Order matters below: the mixed roles read Window and Surface back from p, so those two must be
  // set before them.
  Palette p;
  using T = ThemeColor;
  const Color link = dark ? lighten(accent) : accent;
  set(p, T::Window, Color::rgb(dark ? 0x202020 : 0xF6F6F6));
  set(p, T::Surface, Color::rgb(dark ? 0x2D2D2D : 0xFFFFFF));
  set(p, T::Panel, Color::rgb(dark ? 0x2D2D2D : 0xEFF2F6));
  set(p, T::Text, Color::rgb(dark ? 0xF5F5F5 : 0x1C2431));
  set(p, T::SelectedText, Color::rgb(dark ? 0xF5F5F5 : 0x1C2431));
  set(p, T::SecondaryText, Color::rgb(dark ? 0xBEBEBE : 0x606C7E));
  set(p, T::DisabledText, Color::rgb(dark ? 0x757575 : 0x9DA4AE));
  set(p, T::Link, link);
  set(p, T::Accent, accent);
  set(p, T::OnAccent, on_accent(accent));
  set(p, T::Border, Color::rgb(dark ? 0x505050 : 0xD2DAE4));
  set(p, T::Hover, Color::rgb(dark ? 0x353535 : 0xEFF2F6));
  set(p, T::Pressed, Color::rgb(dark ? 0x414141 : 0xE2E6EB));
  set(p, T::AccentTint, dark ? mix(65, p[T::Surface], 35, accent) : mix(84, p[T::Surface], 16, accent));
  set(p, T::LinkAlt, link);
  set(p, T::WindowBlend, mix(65, p[T::Window], 35, p[T::Surface]));
  set(p, T::LinkTint, mix(60, p[T::Window], 40, link));
  set(p, T::Error, Color::rgb(dark ? 0xFF9191 : 0xA52D2D));
  set(p, T::Warning, Color::rgb(dark ? 0xFFCC6E : 0x91550C));
  set(p, T::Success, Color::rgb(dark ? 0x30D158 : 0x34C759));
  if (high_contrast) {
    // The system's contrast colours are used without their alpha, as palette entries are opaque.
    const auto opaque = [](Color c) { return Color{c.r, c.g, c.b, 255}; };
    const Color window = opaque(contrast.window), text = opaque(contrast.window_text),
                highlight = opaque(contrast.highlight), highlight_text = opaque(contrast.highlight_text),
                gray = opaque(contrast.gray_text), hot = opaque(contrast.hot_light);
    // Hover and Pressed become the plain window colour here, so a fill no longer tells these
    // states apart.
    for (T role : {T::Window, T::Surface, T::Panel, T::Hover, T::Pressed, T::WindowBlend}) set(p, role, window);
    for (T role : {T::Text, T::SecondaryText, T::Border}) set(p, role, text);
    for (T role : {T::SelectedText, T::OnAccent}) set(p, role, highlight_text);
    for (T role : {T::Accent, T::AccentTint}) set(p, role, highlight);
    for (T role : {T::Link, T::LinkAlt, T::Error, T::Warning}) set(p, role, hot);
    for (T role : {T::DisabledText, T::LinkTint}) set(p, role, gray);
  }
  return p;
}

// Refreshes the palette and widget colours only. Windows are not restyled and listeners are not
// called; theme_changed() does that.
void reload_theme() {
  if (auto backend = detail::running()) detail::load_theme(*backend);
}

namespace detail {

void load_theme(ui::Backend& backend) {
  const ui::SystemAppearance appearance = backend.appearance();
  theme.high_contrast = appearance.high_contrast;
  if (appearance.foreground) theme.dark = is_dark_foreground(*appearance.foreground);
  if (appearance.accent) theme.accent = *appearance.accent;
  theme.palette = make_palette(theme.dark, theme.high_contrast, theme.accent, appearance.contrast);
  backend.set_widget_colors(widget_colors(theme.palette));
}

void theme_changed() {
  auto backend = running();
  if (!backend) return;
  // Must come first, since apply_window_theme() and the listeners read the new palette.
  load_theme(*backend);
  for (ui::Window* window : backend->open_windows()) {
    if (window->themed()) apply_window_theme(*window);
  }
  std::vector<std::function<void()>> to_call;
  {
    std::lock_guard lock(listeners_mutex);
    // The functions are copied so that they run without the lock. A listener may create or destroy
    // a ThemeSubscription, which locks this same non-recursive mutex and would otherwise deadlock.
    for (auto& [id, listener] : listeners) to_call.push_back(listener);
  }
  for (auto& listener : to_call) listener();
}

}  // namespace detail

ui::Color theme_color(ThemeColor role) { return theme.palette[role]; }
bool theme_is_dark() { return theme.dark; }
bool theme_is_high_contrast() { return theme.high_contrast; }
ui::Color theme_accent() { return theme.accent; }

// Setting the themed flag also enrols the window for restyling at each later theme_changed().
void apply_window_theme(ui::Window& window) {
  window.set_themed(true);
  window.host().set_background(theme_color(ThemeColor::Window));
  window.root().invalidate();
}

ThemeSubscription::ThemeSubscription(std::function<void()> listener) {
  std::lock_guard lock(listeners_mutex);
  id_ = next_listener++;
  listeners.emplace(id_, std::move(listener));
}

ThemeSubscription& ThemeSubscription::operator=(ThemeSubscription&& other) noexcept {
  if (this != &other) {
    this->~ThemeSubscription();
    id_ = other.id_;
    // The source gives up the id, so its destructor returns early and the listener stays
    // registered under the new owner.
    other.id_ = 0;
  }
  return *this;
}

ThemeSubscription::~ThemeSubscription() {
  if (id_ == 0) return;
  std::lock_guard lock(listeners_mutex);
  listeners.erase(id_);
  id_ = 0;
}

}  // namespace tc
