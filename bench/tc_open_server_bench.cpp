// The main road timed end to end, against OpenSSH in the same run: from a
// click on a saved server's card in the real window (tovel-cove, the
// sandboxed tovel-cove-browser and tovel-cove-ssh) to the server's web app
// shown in the tab, and `ssh host true` to the same sshd fixture. Run it as
// root under a display: `xvfb-run -a build/<preset>/bin/tc_open_server_bench [rounds]`.
#include "tc/window_layout.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/test/web_app.hpp"
#include "saved_home_server.hpp"

namespace {

namespace gui = tc::test::gui;
using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-44s median %8.1f ms  range %8.1f .. %8.1f ms  (%zu runs)\n", what, times[times.size() / 2],
              times.front(), times.back(), times.size());
}

// One run of the program: the time from the card's click to the app's title in the window.
double open_server_once() {
  tc::test::Child broker({TC_BROKER_PROGRAM});
  std::optional<gui::TopWindow> window;
  if (!gui::wait_until([&] {
        window = gui::find_client_window();
        return window && gui::window_title(window->id) == "Servers — Tovel Cove";
      }, 90))
    throw std::runtime_error("the window with the server list did not appear");
  gui::wait_until([] { return false; }, 1);  // let the cards paint
  const int dpi = 96;
  const auto layout = tc::layout_window({window->width, window->height}, dpi, 1, 1, false);
  const auto card = tc::card_rects(0, layout.columns, layout.server_list.width(), 0, dpi).card;
  const auto start = Clock::now();
  gui::click_at(window->x + layout.server_list.left + card.left + card.width() / 3,
                window->y + layout.server_list.top + card.top + card.height() / 2);
  if (!gui::wait_until([&] { return gui::window_title(window->id) == "Remote app — Bench — Tovel Cove"; }, 90))
    throw std::runtime_error("the web app did not open; the title: " + gui::window_title(window->id));
  const double elapsed = milliseconds_since(start);
  gui::click_at(window->x + window->width - 23, window->y + 20);  // close: the program ends
  if (!broker.wait(std::chrono::seconds(60))) throw std::runtime_error("the program did not end");
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!gui::prepare_environment()) {
    std::fprintf(stderr, "No display: run it under xvfb-run -a.\n");
    return 1;
  }
  gtk_init();
  try {
    const tc::test::SavedHomeServer saved("Bench", "<!doctype html><title>Remote app</title><h1>Remote app</h1>");

    std::vector<double> opened, ssh_true;
    for (int i = 0; i < rounds; ++i) {
      opened.push_back(open_server_once());
      const auto start = Clock::now();
      const auto result = saved.sshd().ssh("root", "true");
      ssh_true.push_back(milliseconds_since(start));
      if (result.exit_code != 0) throw std::runtime_error("ssh failed: " + result.err);
    }
    report("card click to the web app in the tab", opened);
    report("ssh host true (OpenSSH)", ssh_true);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < opened.size(); ++i) ratios.push_back(opened[i] / ssh_true[i]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("ratio per round: median %.2f, range %.2f .. %.2f\n", ratios[ratios.size() / 2], ratios.front(),
                ratios.back());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
