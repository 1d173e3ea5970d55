// Page dialogs: a page script's alert, confirm, prompt and leave-this-page
// question, drawn by the page itself as a rounded dialog over a dark
// translucent backdrop that covers only the page area under the toolbar, so
// the window's tabs stay usable. The script waits until the user answers.
//
// The web view is a native child above the painted views: while a dialog is
// open the page hides it and shows the picture it last drew under the
// backdrop instead (the page's script is paused meanwhile).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tc/ui/backend.hpp"
#include "tc/ui/view.hpp"
#include "tc/web/web_view.hpp"

namespace tc {

inline constexpr char page_dialog_fallback_title[] = "Page";
inline constexpr char leave_page_text[] = "Leave this page? Changes you made may not be saved.";

// A text's height word-wrapped at the width, in the dialog's title or body
// font; the layout takes at least 20 pixels (96 dpi) a text.
using DialogTextHeight = std::function<int(const std::string& text, bool title_font, int width)>;

// Where everything of a page dialog goes in an area of the given size.
struct PageDialogGeometry {
  ui::Rect dialog;                              // in the area's coordinates
  ui::Rect title, message, prompt, ok, cancel;  // in the dialog's coordinates
  int message_height = 0;                       // the whole wrapped message
  bool scroll_bar = false;                      // the message scrolls
};

// Dialog width 180 to 520 (40 less than the area), message as tall as fits
// with 40 to spare, a quarter of the free height above the dialog.
PageDialogGeometry page_dialog_geometry(ui::Size area, int dpi, bool prompt, const std::string& title,
                                        const std::string& message, const DialogTextHeight& measure);
int page_dialog_scroll_bar_width(int dpi);

class PageDialog final : public ui::View {
 public:
  // Called once, when the dialog goes: the answer (OK pressed: the prompt
  // box's text), or nothing.
  using Done = std::function<void(std::optional<std::string> answer)>;

  PageDialog(std::string title, std::string message, web::DialogKind kind, std::string default_text, Done done);
  ~PageDialog() override;

  // The dialog's owner closes it (removes the view) when this is called.
  void set_on_finish(std::function<void()> on_finish) { on_finish_ = std::move(on_finish); }
  // What the page showed, as the window's picture and where the window lies
  // in this view's parent's coordinates.
  void set_backdrop_picture(ui::Image picture, ui::Rect window_in_parent);
  // Takes the area (parent coordinates) and lays the dialog out in it.
  void place(const ui::Rect& area);
  // Prompt box, else Cancel, else OK.
  void focus_first();

  void accept();   // OK
  void dismiss();  // Cancel, Esc

  const std::string& title() const noexcept { return title_; }
  const std::string& message() const noexcept { return message_; }
  web::DialogKind kind() const noexcept { return kind_; }
  const PageDialogGeometry& geometry() const noexcept { return geometry_; }
  int scroll_position() const noexcept { return scroll_; }
  ui::Button* ok_button() const noexcept { return ok_; }
  ui::Button* cancel_button() const noexcept { return cancel_; }
  ui::TextField* prompt_box() const noexcept { return prompt_; }

  void paint(ui::Canvas& canvas) override;
  bool on_mouse(const ui::MouseEvent& event) override;
  bool on_key(const ui::KeyEvent& event) override;
  void on_bounds_changed() override;

 private:
  int dpi() const { return host() ? host()->dpi() : 96; }
  bool dialog_key(const ui::KeyEvent& event);
  void scroll_by(int delta);
  void finish();
  void relayout();

  std::string title_, message_;
  web::DialogKind kind_;
  Done done_;
  std::optional<std::string> answer_;
  std::function<void()> on_finish_;
  bool finished_ = false;
  ui::Image picture_;
  ui::Rect picture_rect_;
  PageDialogGeometry geometry_;
  int scroll_ = 0;
  ui::Button* ok_ = nullptr;
  ui::Button* cancel_ = nullptr;
  ui::TextField* prompt_ = nullptr;
};

}  // namespace tc
