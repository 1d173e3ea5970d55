/*
 * Computes where each editor control and field frame goes, as pure arithmetic without a window.
 * Positions are written in design units; editor_x and editor_y turn them into pixels, with heights
 * squeezed to 85 percent before the dpi is applied. Controls of the form and of the key step share
 * the same area, because the model shows them at different times. EditorDialog::layout() applies
 * the result and has to ask again when the mode changes.
 */
#include "tc/server_editor_layout.hpp"

namespace tc {

ui::Size editor_client_size(int dpi) { return {ui::mul_div(560, dpi, 96), ui::mul_div(615, dpi, 96)}; }

int editor_x(int value, int dpi) { return ui::mul_div(value, dpi, 96); }

// For example 40 becomes 34 at 96 dpi and 51 at 144 dpi.
int editor_y(int value, int dpi) { return ui::mul_div(ui::mul_div(value, 85, 100), dpi, 96); }

EditorLayout layout_editor(int dpi, bool ssh_config_available, SignIn mode) {
  using C = EditorControl;
  EditorLayout layout;
  const auto place = [&](C control, int x, int y, int width, int height) {
    const int left = editor_x(x, dpi);
    const int top = editor_y(y, dpi);
    layout.controls[control] = {left, top, left + editor_x(width, dpi), top + editor_y(height, dpi)};
  };
  // The field sits inside its frame, which reaches from 40 above the given
  // line to 2 below it.
  const auto place_field = [&](C control, int x, int y, int width) {
    layout.frames.push_back(
        {control, {editor_x(x, dpi), editor_y(y - 40, dpi), editor_x(x + width, dpi), editor_y(y + 2, dpi)}});
    place(control, x + 12, y - 30, width - 24, 22);
  };
  // Rows below the "Use SSH config" choice move down by u, so no gap remains when that row is
  // hidden.
  const int u = ssh_config_available ? 34 : 0;  // the "Use SSH config" row

  place(C::Heading, 28, 26, 504, 38);
  place(C::NameLabel, 28, 68, 504, 22);
  place_field(C::Name, 28, 134, 504);
  place(C::HostLabel, 28, 152, 240, 22);
  place(C::Suggestions, 284, 147, 140, 28);
  place(C::PortLabel, 440, 152, 92, 22);
  place_field(C::Host, 28, 218, 396);
  place_field(C::Port, 440, 218, 92);
  place(C::UserLabel, 28, 236, 504, 22);
  place_field(C::User, 28, 302, 504);
  place(C::ConnectUsing, 28, 324, 504, 22);
  place(C::UseSshConfig, 28, 352, 504, 28);
  place(C::NewKey, 28, 352 + u, 248, 28);
  place(C::ExistingKey, 284, 352 + u, 248, 28);
  place(C::Password, 28, 386 + u, 504, 28);
  place(C::KeyFileLabel, 28, 426 + u, 380, 22);
  place_field(C::KeyFile, 28, 492 + u, 396);
  place(C::ChooseKeyFile, 436, 452 + u, 96, 42);
  // The hint normally takes the place of the hidden key file row. With an existing key it moves
  // down 72, to 508 + u, just below that row's frame, which ends at 494 + u.
  place(C::Hint, 28, 436 + u + (mode == SignIn::ExistingKey ? 72 : 0), 504, 44);
  place(C::ConnectThroughLabel, 28, 598, 150, 24);
  place(C::ConnectThrough, 180, 594, 210, 160);
  place(C::NewGateway, 398, 594, 134, 30);
  place(C::Guide, 28, 82, 504, 510);
  place(C::Back, 28, 650, 90, 40);
  place(C::Cancel, 194, 650, 90, 40);
  place(C::Confirm, 296, 650, 236, 40);
  return layout;
}

}  // namespace tc
