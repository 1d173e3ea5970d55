// A window of the test's own process that plays the window program's client
// window, for tests of windows that must open over it (the broker's
// questions, the updater): titled and sized as the client window, placed
// away from the screen's corner, and known to the program under test by its
// handle alone. Needs the GTK backend and a window manager.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tc/test/gui.hpp"
#include "tc/ui/backend.hpp"
#include "tc/ui/gtk.hpp"

namespace tc::test::gui {

struct StandInClientWindow {
  std::unique_ptr<tc::ui::Window> window;
  TopWindow placed;    // as the display shows it
  std::string handle;  // as the window program reports its window ("x11:<id>")
};

// Shows it at (240, 240) or further right; nothing when it did not show
// there or gave no handle.
inline std::optional<StandInClientWindow> show_stand_in_client_window(tc::ui::Backend& backend) {
  tc::ui::WindowOptions options;
  options.title = "Tovel Cove";
  options.size = {960, 660};
  StandInClientWindow client{backend.create_window(options), {}, {}};
  client.window->present();
  std::optional<TopWindow> placed;
  const bool shown = wait_until([&] {
    placed = top_window_of(GTK_WIDGET(tc::ui::gtk_window_of(*client.window)));
    if (placed && placed->x >= 200) return true;
    client.window->move_to({240, 240});
    return false;
  });
  if (!shown) return std::nullopt;
  client.placed = *placed;
  client.window->export_handle([&](std::string handle) { client.handle = std::move(handle); });
  if (!wait_until([&] { return !client.handle.empty(); })) return std::nullopt;
  return client;
}

// Whether a window sits over the middle of the client window, as a window
// that belongs to it is placed (give or take the frames).
inline bool over_the_middle_of(const TopWindow& shown, const TopWindow& client) {
  return std::abs(shown.x + shown.width / 2 - (client.x + client.width / 2)) <= 24 &&
         std::abs(shown.y + shown.height / 2 - (client.y + client.height / 2)) <= 48;
}

}  // namespace tc::test::gui
