// The grant window of tovel-cove-vurur on the UI layer: the controls, their
// places and drawing, and the VururView that the window's state machine
// drives. The layout and drawing functions are pure so that tests check
// them without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/ui.hpp"
#include "tc/ui/canvas.hpp"
#include "tc/ui/geometry.hpp"
#include "tc/ui/image.hpp"
#include "tc/vurur_view.hpp"

namespace tc::vurur {

inline constexpr char vurur_window_title[] = "Vurur Access \u2014 Tovel Cove";
// The client area at 96 DPI; the window cannot be resized.
inline constexpr int vurur_client_width = 650;
inline constexpr int vurur_client_height = 575;
// The most characters the link box takes.
inline constexpr int vurur_link_limit = 8192;

// ---------------------------------------------------------------- layout

// Where a control sits when the window opens, in 96-DPI units.
Box initial_box(Control control);
// A 96-DPI box on a window of the given DPI.
ui::Rect scaled_box(const Box& box, int dpi);
// The text field's place inside the link box's frame (both scaled).
ui::Rect link_field_rect(const ui::Rect& frame, int dpi);

// The side of one module of a code with `modules` modules per side in a
// view of that size: the code and a four-module margin on every side fit.
int qr_module_size(int modules, int width, int height);
// The largest rectangle of the frame's aspect ratio that fits the area,
// centred in it; empty for an empty frame or area.
ui::Rect fitted_frame_rect(int frame_width, int frame_height, const ui::Rect& area);
// The top-left corner that centres a window of that size on the work area
// (its left or top edge when the window is as large as the area or larger).
ui::Point centred_origin(const ui::Rect& work_area, ui::Size window);

// ---------------------------------------------------------------- drawing

// A camera frame (top-down rows of blue, green, red and an unused byte) as
// an opaque picture; nothing when the sizes and the byte count disagree.
std::shared_ptr<const ui::Image> camera_picture(std::uint32_t width, std::uint32_t height,
                                                const std::vector<std::uint8_t>& pixels);

ui::Font vurur_body_font(int dpi);
ui::Font vurur_heading_font(int dpi);
ui::Font vurur_caption_font(int dpi);

// The QR code on white, black modules of qr_module_size, centred; only
// white without a code.
void draw_qr_view(ui::Canvas& canvas, const ui::Rect& item, const std::optional<QrModules>& code);
// A small QR symbol (three finder patterns and a few data modules) centred
// on the point, about 30 96-DPI units wide, in the colour.
void draw_qr_glyph(ui::Canvas& canvas, ui::Point centre, int dpi, ui::Color color);
// The camera area without a picture: the rounded panel, the QR symbol in
// its corner brackets, the caption ("Starting camera…" while a scan starts,
// else "Click to start scanning") and the hint below.
void draw_camera_placeholder(ui::Canvas& canvas, const ui::Rect& item, int dpi, bool scanning);
// The camera area: the frame (top-down BGRA) stretched into the largest
// rectangle of its shape on the Window colour, or the placeholder; and the
// focus frame inset by 5 while it has the focus.
void draw_camera_area(ui::Canvas& canvas, const ui::Rect& item, int dpi, const ui::Image* frame, bool scanning,
                      bool focused);

// ---------------------------------------------------------------- the window

// What the controls do: the window's state machine answers them. Every
// action runs on the UI thread; a failure it throws is shown in an error
// box owned by the window, which stays open.
struct VururActions {
  std::function<void()> proceed;    // the default button and Enter
  std::function<void()> close;      // Cancel, Escape and the close box
  std::function<void()> copy_link;  // "Copy Link"
  std::function<void()> scan_code;  // "Scan QR Code" and the camera area
  std::function<void()> frame_tick; // every 33 ms while a scan runs
  // The picture the camera area shows (nothing: the placeholder).
  std::function<std::shared_ptr<const ui::Image>()> scan_frame;
  // After the window is gone (the program ends its loop here).
  std::function<void()> destroyed;
};

class VururWindowView final : public VururView {
 public:
  // Creates the window with every control at its place, hidden; the UI
  // module must be running. Throws "Could not open Vurur Access.".
  VururWindowView();
  ~VururWindowView() override;
  VururWindowView(const VururWindowView&) = delete;
  VururWindowView& operator=(const VururWindowView&) = delete;

  void set_actions(VururActions actions);
  // Centres the window on the work area, shows it, brings it to the front.
  void show_window();
  // Places every control again for the window's current DPI (the boxes the
  // state machine moved stay moved).
  void lay_out();

  ui::Window& window() noexcept { return *window_; }
  ui::View& view(Control control) const;
  // The box a control has now, in 96-DPI units.
  Box box(Control control) const;

  // VururView
  void set_title(const std::string& title) override;
  void set_text(Control control, const std::string& text) override;
  std::string text(Control control) const override;
  void show(Control control, bool visible) override;
  void enable(Control control, bool enabled) override;
  void set_read_only(Control control, bool read_only) override;
  void move(Control control, Box box) override;
  void focus(Control control) override;
  void set_server_items(const std::vector<std::string>& items) override;
  std::vector<bool> ticked() const override;
  void set_qr(std::optional<QrModules> code) override;
  void refresh_scan_view() override;
  void start_frame_timer() override;
  void stop_frame_timer() override;
  void bring_to_front() override;
  void copy_to_clipboard(const std::string& text) override;
  void ask(const Question& question, std::function<void(bool yes)> answer) override;
  void prompt_secret(const Server& hop, PasswordPromptKind kind,
                     std::function<void(std::optional<std::string>)> done) override;
  void destroy() override;

 private:
  class Parts;
  void build();
  void run(const std::function<void()>& action);

  std::unique_ptr<ui::Window> window_;
  std::unique_ptr<Parts> parts_;
  std::shared_ptr<VururActions> actions_;
  std::map<Control, Box> boxes_;
  ui::Timer frame_timer_;
};

}  // namespace tc::vurur
