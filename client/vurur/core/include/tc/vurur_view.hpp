// What the grant window's state and flows need of the window on screen.
//
// VururWindow (the state machine, tested without a display) drives a
// VururView: the GTK window implements it for the program, tests implement
// it with a recording fake that can also answer questions and prompts. Every
// call is made on the UI thread. Geometry is in 96-DPI units; the view
// scales it with the window's DPI.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/password_prompt.hpp"
#include "tc/servers.hpp"

namespace tc::vurur {

// The window's controls. The ids that the keyboard reaches: Enter presses
// default_button, Escape presses cancel_button.
enum class Control : std::int32_t {
  heading,
  link_label,
  link_edit,
  info,
  server_list,
  default_button,
  cancel_button,
  qr_view,
  copy_button,
  scan_button,
  scan_view,
};

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A QR code as the view draws it: `size` modules per side, row by row, true
// for a dark module.
struct QrModules {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + x]; }
};

// A yes/no question (a modal message box). The default answer is No; every
// way of closing the box without choosing Yes answers No.
struct Question {
  std::string title;
  std::string text;
  bool warning = true;
};

class VururView {
 public:
  virtual ~VururView() = default;

  virtual void set_title(const std::string& title) = 0;
  // The caption of a button or label, the info text, the heading, or the
  // content of the link box.
  virtual void set_text(Control control, const std::string& text) = 0;
  // The content of the link box (other controls: their caption).
  virtual std::string text(Control control) const = 0;
  virtual void show(Control control, bool visible) = 0;
  virtual void enable(Control control, bool enabled) = 0;
  // The link box only.
  virtual void set_read_only(Control control, bool read_only) = 0;
  virtual void move(Control control, Box box) = 0;
  virtual void focus(Control control) = 0;

  // The server list: one unticked item per text, in order; ticked() has one
  // entry per item.
  virtual void set_server_items(const std::vector<std::string>& items) = 0;
  virtual std::vector<bool> ticked() const = 0;

  // The QR code the qr_view draws (none: the view stays white).
  virtual void set_qr(std::optional<QrModules> code) = 0;
  // The camera area asks VururWindow::scan_frame() for its picture when it
  // repaints; this asks for a repaint.
  virtual void refresh_scan_view() = 0;
  // The 33 ms frame timer of a running scan; each tick calls
  // VururWindow::frame_tick().
  virtual void start_frame_timer() = 0;
  virtual void stop_frame_timer() = 0;

  virtual void bring_to_front() = 0;
  // Throws "The clipboard is busy. Please try again." or "Could not copy to
  // the clipboard.".
  virtual void copy_to_clipboard(const std::string& text) = 0;

  // Modal on the UI thread; `answer` runs once, later, on the UI thread.
  virtual void ask(const Question& question, std::function<void(bool yes)> answer) = 0;
  // The credential prompt for one hop; `done` runs once, later, on the UI
  // thread, with the secret or nothing when cancelled. The receiver wipes it.
  virtual void prompt_secret(const Server& hop, PasswordPromptKind kind,
                             std::function<void(std::optional<std::string>)> done) = 0;

  // Destroys the window; the program's loop then ends.
  virtual void destroy() = 0;
};

}  // namespace tc::vurur
