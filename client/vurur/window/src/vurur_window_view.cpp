// The grant window on the UI layer: painted labels and buttons, a native
// text field for the link, the server list, the QR code and the camera area,
// each placed from its 96-DPI box.
#include "tc/vurur_window_view.hpp"

#include <stdexcept>

#include "placement.hpp"
#include "server_check_list.hpp"
#include "tc/password_prompt.hpp"

namespace tc::vurur {
namespace {

using ui::scale;

// The constructor and lay_out() walk this list. A control left out would get no starting box and
// lay_out() would not place it.
constexpr Control all_controls[] = {
    Control::heading,     Control::link_label,     Control::link_edit,     Control::info,
    Control::server_list, Control::default_button, Control::cancel_button, Control::qr_view,
    Control::copy_button, Control::scan_button,    Control::scan_view,
};

int view_dpi(const ui::View& view) { return view.host() ? view.host()->dpi() : 96; }

class QrView : public ui::View {
 public:
  QrView() { set_accessible_name("Sharing QR code"); }
  // An empty optional takes the old code away; paint() hands it on to draw_qr_view() as it is.
  void set_code(std::optional<QrModules> code) {
    code_ = std::move(code);
    invalidate();
  }
  void paint(ui::Canvas& canvas) override { draw_qr_view(canvas, local_bounds(), code_); }

 private:
  std::optional<QrModules> code_;
};

// The camera area: a button that shows the camera's picture, or an
// invitation to start scanning.
class CameraArea : public ui::Button {
 public:
  CameraArea() : ui::Button("Click to start scanning") {
    set_focusable(true);
    set_cursor(ui::Cursor::Pointer);
  }
  void set_frame_source(std::function<std::shared_ptr<const ui::Image>()> source) { source_ = std::move(source); }
  // The picture is fetched anew at each paint. The local shared_ptr keeps it alive until drawing
  // ends, even if the source moves on to another one; without a source or a picture a null pointer
  // goes to draw_camera_area().
  void paint(ui::Canvas& canvas) override {
    std::shared_ptr<const ui::Image> frame;
    if (source_) frame = source_();
    // The area is disabled exactly while a scan runs.
    // No focus frame over the live picture.
    draw_camera_area(canvas, local_bounds(), view_dpi(*this), frame.get(), !enabled(), focused() && enabled());
  }

 private:
  std::function<std::shared_ptr<const ui::Image>()> source_;
};

ui::Button& push_button(ui::View& root, const char* text, bool accent) {
  auto& button = root.emplace_child<ui::Button>(text);
  button.set_focusable(true);
  // The font is chosen from the DPI at paint time, which is why lay_out() resets the fonts of the
  // labels and the link field but not those of the buttons.
  button.set_painter([accent](ui::Canvas& canvas, const ui::Button& b) {
    draw_dialog_button(canvas, b, accent, vurur_body_font(view_dpi(b)));
  });
  return button;
}

}  // namespace

// Plain pointers to the views in the window's tree, which owns them. build() fills them in, and
// they may be used only while the window exists.
class VururWindowView::Parts {
 public:
  ThemedLabel* heading = nullptr;
  ThemedLabel* link_label = nullptr;
  FieldFrame* link_frame = nullptr;
  ui::TextField* link_edit = nullptr;
  ThemedLabel* info = nullptr;
  ServerCheckList* server_list = nullptr;
  ui::Button* default_button = nullptr;
  ui::Button* cancel_button = nullptr;
  QrView* qr_view = nullptr;
  ui::Button* copy_button = nullptr;
  ui::Button* scan_button = nullptr;
  CameraArea* scan_view = nullptr;

  // Valid only after build(), as each pointer is dereferenced unchecked. The link's frame has no
  // Control of its own, so callers that place or show link_edit must handle the frame as well.
  ui::View& of(Control control) const {
    switch (control) {
      case Control::heading: return *heading;
      case Control::link_label: return *link_label;
      case Control::link_edit: return *link_edit;
      case Control::info: return *info;
      case Control::server_list: return *server_list;
      case Control::default_button: return *default_button;
      case Control::cancel_button: return *cancel_button;
      case Control::qr_view: return *qr_view;
      case Control::copy_button: return *copy_button;
      case Control::scan_button: return *scan_button;
      case Control::scan_view: return *scan_view;
    }
    throw std::logic_error("Unknown control.");
  }
};

// The order matters: build() needs the window, and lay_out() needs both the boxes and the views
// that build() creates.
VururWindowView::VururWindowView() : parts_(std::make_unique<Parts>()), actions_(std::make_shared<VururActions>()) {
  ui::WindowOptions options;
  options.title = vurur_window_title;
  // Windows work in logical pixels; the desktop scales them.
  options.size = {vurur_client_width, vurur_client_height};
  options.min_size = options.size;
  options.resizable = false;
  try {
    window_ = ui_backend().create_window(options);
  } catch (const std::exception&) {
    window_.reset();
  }
  // A backend that throws and one that returns null end in the same error here; the text of the
  // backend's own exception is dropped.
  if (!window_) throw std::runtime_error("Could not open Vurur Access.");
  apply_window_theme(*window_);
  for (Control control : all_controls) boxes_[control] = initial_box(control);
  build();
  lay_out();
}

VururWindowView::~VururWindowView() {
  // The destroy handler is taken off before closing, so tearing down the view does not call the
  // program's destroyed action. destroy() leaves the handler on and does report.
  frame_timer_.stop();
  if (window_) {
    window_->set_on_destroy({});
    window_->close();
  }
}

void VururWindowView::build() {
  const int dpi = window_->dpi();
  ui::View& root = window_->root();
  Parts& p = *parts_;
  constexpr unsigned line = ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis;

  // Tree order is the tab order of the focusable controls.
  p.heading = &root.emplace_child<ThemedLabel>(vurur_heading_font(dpi), ThemeColor::Text, line);
  p.heading->set_text("Vurur Access");
  p.link_label = &root.emplace_child<ThemedLabel>(vurur_body_font(dpi), ThemeColor::Text, line);
  p.link_label->set_text("Pairing link");
  p.link_frame = &root.emplace_child<FieldFrame>();
  ui::TextFieldOptions field_options;
  field_options.max_length = vurur_link_limit;
  p.link_edit = &static_cast<ui::TextField&>(root.add_child(ui_backend().create_text_field(field_options)));
  p.link_edit->set_font(vurur_body_font(dpi));
  p.link_edit->set_focusable(true);
  p.link_edit->set_accessible_name("Pairing link");
  p.link_edit->set_placeholder("tovelcove://\u2026");
  // Captures the frame's pointer by value, because p is a local reference that ends with build().
  p.link_edit->set_on_focus([frame = p.link_frame](bool focused) { frame->set_focused_field(focused); });
  p.info = &root.emplace_child<ThemedLabel>(vurur_body_font(dpi), ThemeColor::Text, ui::text::word_break);
  p.info->set_text("Open the link from the device that is fetching servers.");
  p.server_list = &root.emplace_child<ServerCheckList>();
  p.default_button = &push_button(root, "Open Link", true);
  p.cancel_button = &push_button(root, "Cancel", false);
  p.qr_view = &root.emplace_child<QrView>();
  p.copy_button = &push_button(root, "Copy Link", false);
  p.scan_button = &push_button(root, "Scan QR Code", false);
  p.scan_view = &root.emplace_child<CameraArea>();

  window_->host().set_default_button(p.default_button);
  window_->host().set_cancel_button(p.cancel_button);

  // The list starts empty and disabled; the QR code, "Copy Link" and the
  // scan button wait for their step.
  p.server_list->set_enabled(false);
  p.qr_view->set_visible(false);
  p.copy_button->set_visible(false);
  p.scan_button->set_visible(false);

  // Turns a member of VururActions into a click handler. The member is looked up at each click, so
  // the handlers can be wired here although set_actions() comes later, and an action that is not
  // set does nothing. The local shared_ptr keeps the action alive while it runs, even if it
  // replaces the whole set.
  const auto on = [this](std::function<void()> VururActions::*member) {
    return [this, member] {
      auto actions = actions_;
      if (const auto& action = (*actions).*member) run(action);
    };
  };
  p.default_button->set_on_click(on(&VururActions::proceed));
  p.cancel_button->set_on_click(on(&VururActions::close));
  p.copy_button->set_on_click(on(&VururActions::copy_link));
  p.scan_button->set_on_click(on(&VururActions::scan_code));
  // The camera area and the scan button share one action, so what a click on either does is
  // decided behind scan_code.
  p.scan_view->set_on_click(on(&VururActions::scan_code));
  p.scan_view->set_frame_source([this]() -> std::shared_ptr<const ui::Image> {
    auto actions = actions_;
    return actions->scan_frame ? actions->scan_frame() : nullptr;
  });
  // A close request takes the same path as the Cancel button: both run the close action.
  window_->set_on_close_request([this, close = on(&VururActions::close)] {
    close();
    return false;
  });
  // The timer is stopped first, so no frame tick follows the destroyed action.
  window_->set_on_destroy([this] {
    frame_timer_.stop();
    auto actions = actions_;
    if (actions->destroyed) actions->destroyed();
  });
}

// Runs an action and turns a standard exception into an error box, so that it does not travel up
// into the UI layer's event code. The action may have closed the window, in which case the box
// gets no parent. The inner catch covers a box that itself fails to open.
void VururWindowView::run(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    try {
      show_error(window_->is_open() ? window_.get() : nullptr, e.what());
    } catch (const std::exception&) {
    }
  }
}

void VururWindowView::set_actions(VururActions actions) {
  // Swaps in a new set instead of changing the old one; a handler in progress keeps the old set
  // through its own shared_ptr.
  actions_ = std::make_shared<VururActions>(std::move(actions));
}

// Works from the stored 96-DPI boxes and not from the current bounds, so repeated calls add up no
// rounding errors. A length of 40 becomes 60 pixels at 144 DPI.
void VururWindowView::lay_out() {
  const int dpi = window_->dpi();
  Parts& p = *parts_;
  window_->set_client_size({scale(vurur_client_width, dpi), scale(vurur_client_height, dpi)});
  for (Control control : all_controls) {
    const ui::Rect rect = scaled_box(boxes_.at(control), dpi);
    // The box of link_edit belongs to the frame; the text field gets a rectangle derived from it.
    // move() makes the same split, so change both together.
    if (control == Control::link_edit) {
      p.link_frame->set_bounds(rect);
      p.link_edit->set_bounds(link_field_rect(rect, dpi));
    } else {
      p.of(control).set_bounds(rect);
    }
  }
  p.heading->set_font(vurur_heading_font(dpi));
  p.link_label->set_font(vurur_body_font(dpi));
  p.info->set_font(vurur_body_font(dpi));
  p.link_edit->set_font(vurur_body_font(dpi));
  window_->root().invalidate();
}

void VururWindowView::show_window() {
  // The focus the state machine chose before the window was shown is given
  // again once the native children exist on screen.
  ui::View* focused = window_->host().focused();
  window_->show();
  place_on_work_area(*window_);
  window_->present();
  if (focused) {
    // The host already names this view as focused. Clearing it first makes the focus() call a real
    // change that reaches the native field.
    window_->host().set_focus(nullptr);
    focused->focus();
  }
}

ui::View& VururWindowView::view(Control control) const { return parts_->of(control); }

Box VururWindowView::box(Control control) const { return boxes_.at(control); }

void VururWindowView::set_title(const std::string& title) { set_window_text(*window_, title); }

// The list takes its rows from set_server_items(), so text for it is ignored. The QR view paints
// only its code, so its text becomes the accessible name.
void VururWindowView::set_text(Control control, const std::string& text) {
  if (control == Control::server_list) return;
  if (control == Control::qr_view) {
    view(control).set_accessible_name(text);
    return;
  }
  set_window_text(view(control), text);
  view(control).invalidate();
}

std::string VururWindowView::text(Control control) const { return window_text(view(control)); }

void VururWindowView::show(Control control, bool visible) {
  view(control).set_visible(visible);
  // The frame is a separate view and would stay behind as an empty box if only the field were
  // hidden.
  if (control == Control::link_edit) parts_->link_frame->set_visible(visible);
}

// For scan_view this also changes the drawing: CameraArea takes being disabled as a sign that a
// scan is running.
void VururWindowView::enable(Control control, bool enabled) { view(control).set_enabled(enabled); }

// Only the link field can be read-only; the call has no effect on other controls.
void VururWindowView::set_read_only(Control control, bool read_only) {
  if (control == Control::link_edit) parts_->link_edit->set_read_only(read_only);
}

void VururWindowView::move(Control control, Box box) {
  // The unscaled box is stored as well, otherwise the next lay_out() would put the control back in
  // its old place.
  boxes_[control] = box;
  const int dpi = window_->dpi();
  const ui::Rect rect = scaled_box(box, dpi);
  if (control == Control::link_edit) {
    parts_->link_frame->set_bounds(rect);
    parts_->link_edit->set_bounds(link_field_rect(rect, dpi));
  } else {
    view(control).set_bounds(rect);
  }
  window_->root().invalidate();
}

void VururWindowView::focus(Control control) { view(control).focus(); }

void VururWindowView::set_server_items(const std::vector<std::string>& items) { parts_->server_list->set_items(items); }

std::vector<bool> VururWindowView::ticked() const { return parts_->server_list->ticked(); }

void VururWindowView::set_qr(std::optional<QrModules> code) { parts_->qr_view->set_code(std::move(code)); }

// Asking for a repaint is enough, since CameraArea fetches the current picture while painting.
void VururWindowView::refresh_scan_view() { parts_->scan_view->invalidate(); }

// Ticks every 33 ms, about 30 times a second. The callback uses this, so the timer has to stop
// before the view goes; the destructor, destroy() and the destroy handler each stop it. The action
// is looked up at every tick and may be unset.
void VururWindowView::start_frame_timer() {
  frame_timer_ = ui::Timer(ui_backend(), 33, [this] {
    auto actions = actions_;
    if (actions->frame_tick) run(actions->frame_tick);
  });
}

void VururWindowView::stop_frame_timer() { frame_timer_.stop(); }

void VururWindowView::bring_to_front() {
  if (window_->is_open()) window_->present();
}

void VururWindowView::copy_to_clipboard(const std::string& text) { tc::copy_to_clipboard(window_.get(), text); }

void VururWindowView::ask(const Question& question, std::function<void(bool yes)> answer) {
  ui::MessageBoxSpec spec;
  spec.title = question.title;
  spec.text = question.text;
  spec.icon = question.warning ? ui::MessageIcon::Warning : ui::MessageIcon::Question;
  spec.buttons = ui::MessageButtons::YesNo;
  // Only a deliberate Yes goes ahead.
  spec.default_button = ui::DialogResult::No;
  ui_backend().message_box(window_->is_open() ? window_.get() : nullptr, spec,
                           [answer = std::move(answer)](ui::DialogResult result) {
                             // Every result other than Yes reaches the caller as false, so a box
                             // that ends in some other way counts as a refusal. An empty answer
                             // function is allowed.
                             if (answer) answer(result == ui::DialogResult::Yes);
                           });
}

void VururWindowView::prompt_secret(const Server& hop, PasswordPromptKind kind,
                                    std::function<void(std::optional<std::string>)> done) {
  show_password_prompt(window_->is_open() ? window_.get() : nullptr, hop, kind, {}, {}, std::move(done));
}

// May be called again: once the window is closed, only the timer is stopped.
void VururWindowView::destroy() {
  frame_timer_.stop();
  // Closing runs the destroy handler, which tells the program.
  if (window_->is_open()) window_->close();
}

}  // namespace tc::vurur
