// The main road timed end to end, against OpenSSH in the same run: from a
// click on a saved server's card in the real window (tovel-cove, the
// sandboxed tovel-cove-browser and tovel-cove-ssh) to the server's web app
// on the screen (the first frame the display shows with the app's own
// picture), and `ssh host true` to the same sshd fixture. The app's page is
// a heading on white, then one of full colour. Run it as root under a
// display: `xvfb-run -a build/<preset>/bin/tc_open_server_bench [rounds]`.
//
// The programs mark their steps on the monotonic clock when
// TOVELCOVE_STEP_TIMES names a file; each round gets a file of its own, and
// the bench prints where the time went: every step's median time after the
// click, and the medians of the spans between them. Set to a folder as the
// bench starts, the variable keeps each round's marks there.
#include "tc/window_layout.hpp"

#include <gtk/gtk.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/test/web_app.hpp"
#include "tovelssh/step_times.h"
#include "saved_home_server.hpp"

namespace {

namespace gui = tc::test::gui;
using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The clock the programs mark their steps with.
double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-44s median %8.1f ms  range %8.1f .. %8.1f ms  (%zu runs)\n", what, times[times.size() / 2],
              times.front(), times.back(), times.size());
}

// One round's steps: the first time each was marked, in ms after the click.
using Steps = std::map<std::string, double>;

Steps read_steps(const std::filesystem::path& file, double click) {
  Steps steps;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const double at = (std::strtod(line.c_str(), nullptr) - click) * 1000.0;
    // A step marked again (a second web process, say) is counted apart.
    std::string step = line.substr(space + 1);
    for (int n = 2; steps.count(step) != 0; ++n) step = line.substr(space + 1) + " #" + std::to_string(n);
    steps.emplace(step, at);
  }
  return steps;
}

struct Round {
  double elapsed = 0;
  Steps steps;
};

// The app's page, and how the display shows that it is there.
struct AppPage {
  const char* name;
  std::string html;
  // Whether the window (as the display shows it now) shows the page.
  bool (*shown)(const gui::TopWindow& window);
};

constexpr int page_top = 56;  // below the page's toolbar, at 96 dpi

bool white_in_the_middle(const gui::TopWindow& window) {
  const tc::ui::Image middle = gui::grab(window, window.width / 2, page_top + (window.height - page_top) / 2, 1, 1);
  return middle.width == 1 && middle.pixel(0, 0) == tc::ui::Color::rgb(0xffffff);
}

const AppPage app_pages[] = {
    {"heading", "<!doctype html><title>Remote app</title><h1>Remote app</h1>",
     // The heading's dark letters at the top left, on the page's white.
     [](const gui::TopWindow& window) {
       if (!white_in_the_middle(window)) return false;
       const tc::ui::Image corner = gui::grab(window, 0, page_top, 320, 90);
       for (int y = 0; y < corner.height; ++y)
         for (int x = 0; x < corner.width; ++x)
           if ((corner.pixel(x, y).to_rgb() & 0x808080) == 0) return true;
       return false;
     }},
    {"full colour",
     "<!doctype html><title>Remote app</title><body style='margin:0;height:100vh;background:#2060c0'></body>",
     [](const gui::TopWindow& window) {
       const tc::ui::Image middle = gui::grab(window, window.width / 2, page_top + (window.height - page_top) / 2, 1, 1);
       return middle.width == 1 && middle.pixel(0, 0) == tc::ui::Color::rgb(0x2060c0);
     }},
};

// One run of the program: the time from the card's click to the app's page on the screen.
Round open_server_once(const std::filesystem::path& marks, const AppPage& page) {
  // The programs append: a kept folder's file from an earlier run would
  // lend this round its marks.
  std::filesystem::remove(marks);
  setenv(TOVELSSH_STEP_TIMES_VARIABLE, marks.c_str(), 1);
  tc::test::Child broker({TC_BROKER_PROGRAM});
  unsetenv(TOVELSSH_STEP_TIMES_VARIABLE);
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
  const double click = monotonic_seconds();
  const auto start = Clock::now();
  gui::click_at(window->x + layout.server_list.left + card.left + card.width() / 3,
                window->y + layout.server_list.top + card.top + card.height() / 2);
  // Read as often as the display allows, the picture first: a person sees
  // the page, not the title.
  double titled = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (!page.shown(*window)) {
    if (titled == 0 && gui::window_title(window->id) == "Remote app — Bench — Tovel Cove") titled = milliseconds_since(start);
    if (Clock::now() > deadline)
      throw std::runtime_error("the web app did not show; the title: " + gui::window_title(window->id) + "; the window: " +
                               gui::save_artifact(gui::grab(*window), "open-server-bench-missing.png"));
  }
  Round round;
  round.elapsed = milliseconds_since(start);
  // Marks written after the title (the server probe) still count.
  gui::wait_until([] { return false; }, 1);
  gui::click_at(window->x + window->width - 23, window->y + 20);  // close: the program ends
  if (!broker.wait(std::chrono::seconds(60))) throw std::runtime_error("the program did not end");
  round.steps = read_steps(marks, click);
  round.steps["bench: title seen"] = titled == 0 ? round.elapsed : titled;
  round.steps["bench: page on screen"] = round.elapsed;
  return round;
}

// The spans the breakdown names, each from one step to another.
struct Span {
  const char* name;
  const char* from;
  const char* to;
};

constexpr Span spans[] = {
    {"click to the window's open request", "click", "window: open request sent"},
    {"broker: request to worker start", "broker: open request", "broker: worker start"},
    {"broker: request to spare worker taken", "broker: open request", "broker: spare worker taken"},
    {"spare worker taken to start-up read", "broker: spare worker taken", "worker: start-up read"},
    {"worker start in its sandbox", "broker: worker start", "worker: started"},
    {"worker: start-up read", "worker: started", "worker: start-up read"},
    {"worker start-up to TCP connected", "worker: start-up read", "engine: TCP connected"},
    {"server banner", "engine: TCP connected", "engine: server banner"},
    {"key exchange", "engine: server banner", "engine: key exchange done"},
    {"authentication", "engine: key exchange done", "engine: authenticated"},
    {"session ready in the worker", "engine: authenticated", "worker: session ready"},
    {"proxy ready", "worker: session ready", "worker: proxy started"},
    {"home page look-up", "worker: proxy started", "worker: homepage read"},
    {"worker ready to the window", "worker: ready sent", "window: ready received"},
    {"broker's ready to the window's reader", "broker: ready sent", "window: ready read"},
    {"window's reader to its UI loop", "window: ready read", "window: ready received"},
    {"profile named to web environment", "broker: open request", "window: web environment start"},
    {"web environment to web process launch", "window: web environment start", "window: web process launch"},
    {"ready to the web view", "window: ready received", "window: web view made"},
    {"web view to load asked", "window: web view made", "window: load asked"},
    {"load asked to load start", "window: load asked", "window: load started"},
    {"web process launch to load start", "window: web process launch", "window: load started"},
    {"first byte", "window: load started", "window: first byte"},
    {"title", "window: first byte", "window: title"},
    {"title to the bench", "window: title", "bench: title seen"},
    {"load finished to page drawn", "window: load finished", "window: page drawn"},
    {"page drawn to page on screen", "window: page drawn", "bench: page on screen"},
    {"ready to the work beside the pages", "worker: ready sent", "worker: beside the pages"},
    {"server probe (after ready)", "worker: ready sent", "worker: server probe done"},
};

void print_breakdown(const std::vector<Round>& rounds) {
  // Every step in the order of its median time.
  std::map<std::string, std::vector<double>> at;
  for (const Round& round : rounds)
    for (const auto& [step, time] : round.steps) at[step].push_back(time);
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [step, times] : at) order.emplace_back(median(times), step);
  std::sort(order.begin(), order.end());
  std::printf("\nsteps, median ms after the click:\n");
  for (const auto& [time, step] : order)
    std::printf("  %8.1f  %-36s (%zu of %zu rounds)\n", time, step.c_str(), at[step].size(), rounds.size());
  std::printf("\nwhere the time goes, median ms per span:\n");
  for (const Span& span : spans) {
    std::vector<double> lengths;
    for (const Round& round : rounds) {
      const auto from = std::string(span.from) == "click" ? 0.0 : (round.steps.count(span.from) ? round.steps.at(span.from) : -1e9);
      const auto to = round.steps.find(span.to);
      // A step before the click is the spare worker's start, made ahead: no part of the click's path.
      if (from >= 0 && to != round.steps.end()) lengths.push_back(to->second - from);
    }
    if (lengths.empty()) continue;
    std::printf("  %-40s %8.1f\n", span.name, median(lengths));
  }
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
    // A folder named by the variable as the bench starts keeps each round's
    // marks, to be read beside a profile of the same run.
    const char* kept = std::getenv(TOVELSSH_STEP_TIMES_VARIABLE);
    const tc::test::TempDir scratch;
    // The programs take only an absolute path.
    const std::filesystem::path marks = kept && *kept ? std::filesystem::absolute(kept) : scratch.path();
    std::filesystem::create_directories(marks);

    // The worse of the pages' ratios is the bench's.
    double worst = 0;
    for (const AppPage& page : app_pages) {
      std::printf("\n--- the app's page: %s\n", page.name);
      const tc::test::SavedHomeServer saved("Bench", page.html);
      std::vector<Round> opened;
      std::vector<double> ssh_true;
      for (int i = 0; i < rounds; ++i) {
        opened.push_back(open_server_once(marks / (std::string(page.name) + "-round-" + std::to_string(i)), page));
        const auto start = Clock::now();
        const auto result = saved.sshd().ssh("root", "true");
        ssh_true.push_back(milliseconds_since(start));
        if (result.exit_code != 0) throw std::runtime_error("ssh failed: " + result.err);
      }
      std::vector<double> elapsed, titled;
      for (const Round& round : opened) {
        elapsed.push_back(round.elapsed);
        titled.push_back(round.steps.at("bench: title seen"));
      }
      report("card click to the app's page on the screen", elapsed);
      report("card click to the app's title", titled);
      report("ssh host true (OpenSSH)", ssh_true);
      std::vector<double> ratios;
      for (std::size_t i = 0; i < elapsed.size(); ++i) ratios.push_back(elapsed[i] / ssh_true[i]);
      std::sort(ratios.begin(), ratios.end());
      std::printf("ratio per round: median %.2f, range %.2f .. %.2f\n", ratios[ratios.size() / 2], ratios.front(),
                  ratios.back());
      print_breakdown(opened);
      const double ratio = median(elapsed) / median(ssh_true);
      std::printf("%s: ratio=%.2f\n", page.name, ratio);
      worst = std::max(worst, ratio);
    }
    std::printf("\nclick: ratio=%.2f\n", worst);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
