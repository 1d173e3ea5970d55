// Long use, measured: the real window (tovel-cove, the sandboxed
// tovel-cove-browser and its web processes, tovel-cove-ssh) driven through a
// few hundred cycles under a display. Each cycle opens the saved server from
// its card, opens tabs for an app on a Unix socket of the server and for a
// page that talks to its app over a WebSocket, closes every tab of the server
// (so the session ends), opens the server once more at once and closes it
// again, and then reads what each program holds: resident memory, open
// descriptors and threads, the processes left, and the files in the session,
// profile, staging, worker and runtime folders. It prints every
// figure against the first cycle after the warm-up, then the growth and the
// slope per hundred cycles. Run it as root under a display:
// `xvfb-run -a -s "-screen 0 1280x1024x24" build/<preset>/bin/tc_churn_bench [cycles] [warm-up cycles]`
// (200 and 10 by default); Ctrl+C ends it after the cycle under way.
#include "window_bench.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/text.hpp"

namespace {

namespace gui = tc::test::gui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::command_name;
using bench::start_ticks;
using bench::list_title;
using bench::pause;

constexpr char server_name[] = "Churn";

// Ctrl+C (or a TERM) ends the run after the cycle under way, with the summary.
volatile std::sig_atomic_t stop_requested = 0;
extern "C" void request_stop(int) { stop_requested = 1; }

// ---------------------------------------------------------------- what the programs hold

struct Holding {
  int processes = 0;
  int zombies = 0;
  long rss_kib = 0;
  long fds = 0;
  long threads = 0;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long status_field(const std::string& status, const std::string& name) {
  const std::size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::atol(status.c_str() + at + name.size() + 2);
}

void add_process(Holding& holding, pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const std::string status = read_text(proc / "status");
  if (status.empty()) return;
  ++holding.processes;
  if (status.find("\nState:\tZ") != std::string::npos) ++holding.zombies;
  holding.rss_kib += status_field(status, "VmRSS");
  holding.threads += status_field(status, "Threads");
  std::error_code error;
  for (fs::directory_iterator it(proc / "fd", error), end; !error && it != end; it.increment(error)) ++holding.fds;
}

// The programs below the broker, by kind. The broker keeps one SSH worker
// waiting for the next session, started after every other: the newest is
// that "spare ssh worker".
std::map<std::string, Holding> holdings(pid_t broker) {
  std::map<std::string, Holding> out;
  add_process(out["broker"], broker);
  std::vector<std::pair<unsigned long long, pid_t>> workers;
  for (pid_t pid : tc::test::descendants_of(broker)) {
    const std::string name = command_name(pid);
    std::string kind = "other";
    if (name.rfind("tovel-cove-brow", 0) == 0) kind = "window";
    else if (name == "tovel-cove-ssh") {
      workers.emplace_back(start_ticks(pid), pid);
      continue;
    } else if (name.rfind("WebKitWebProc", 0) == 0) kind = "web process";
    else if (name.rfind("WebKitNetwork", 0) == 0) kind = "network process";
    else if (name == "bwrap") kind = "bwrap";
    add_process(out[kind], pid);
  }
  std::sort(workers.begin(), workers.end());
  for (std::size_t i = 0; i < workers.size(); ++i)
    add_process(out[i + 1 == workers.size() ? "spare ssh worker" : "ssh worker"], workers[i].second);
  return out;
}

Holding server_side(const tc::test::SshServer& sshd) {
  Holding holding;
  for (pid_t pid : tc::test::descendants_of(sshd.pid())) add_process(holding, pid);
  return holding;
}

// Entries (files and folders) below a folder; 0 when it is missing.
long entries_below(const fs::path& folder) {
  long count = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

// ---------------------------------------------------------------- figures

struct Sample {
  std::map<std::string, long> values;  // name -> value
};

class Table {
 public:
  void add(int cycle, Sample sample) { rows_.emplace_back(cycle, std::move(sample)); }

  // The names in a fixed order: the first sample's, then any that came later.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [cycle, sample] : rows_)
      for (const auto& [name, value] : sample.values)
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return out;
  }

  // One line per cycle: the chief figures, against the reference once it is there.
  void print_row(int warm_up) const {
    static const std::pair<const char*, const char*> columns[] = {
        {"broker", nullptr},           {"rss", "broker rss KiB"},        {"fd", "broker fds"},
        {"thr", "broker threads"},     {"| window", nullptr},            {"rss", "window rss KiB"},
        {"fd", "window fds"},          {"thr", "window threads"},        {"| worker", nullptr},
        {"rss", "open: ssh worker rss KiB"}, {"fd", "open: ssh worker fds"}, {"thr", "open: ssh worker threads"},
        {"| left: engine", "engine processes"}, {"workers", "ssh worker processes"},
        {"spare", "spare ssh worker processes"}, {"srv", "server processes"},
        {"conn", "app connections"},   {"| files: ses", "files: sessions"}, {"prof", "files: profiles"},
        {"stag", "files: staging"},    {"work", "files: workers"},        {"run", "files: runtime"},
        {"srv", "files: server runtime"}};
    const auto& [cycle, sample] = rows_.back();
    const Sample* reference = this->reference(warm_up);
    std::printf("cycle %4d ", cycle);
    for (const auto& [label, name] : columns) {
      if (!name) {
        std::printf(" %s", label);
        continue;
      }
      const long value = value_of(sample, name);
      if (reference)
        std::printf(" %s %+ld", label, value - value_of(*reference, name));
      else
        std::printf(" %s %ld", label, value);
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  // Against the first cycle after the warm-up: the last value, the growth,
  // the slope of a straight line through every cycle since, per 100 cycles,
  // and the highest value seen.
  void print_summary(int warm_up) const {
    const Sample* reference = this->reference(warm_up);
    if (!reference) {
      std::printf("No cycle after the warm-up: nothing to compare.\n");
      return;
    }
    std::printf("\n%-36s %12s %12s %12s %14s %12s\n", "figure", "first", "last", "growth", "slope/100 cyc",
                "highest");
    for (const auto& name : names()) {
      double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
      long highest = 0;
      for (const auto& [cycle, sample] : rows_) {
        if (cycle <= warm_up) continue;
        const double x = cycle, y = static_cast<double>(value_of(sample, name));
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        highest = std::max(highest, value_of(sample, name));
      }
      const double slope = n > 1 && n * sxx - sx * sx != 0 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0;
      const long first = value_of(*reference, name), last = value_of(rows_.back().second, name);
      std::printf("%-36s %12ld %12ld %+12ld %+14.1f %12ld\n", name.c_str(), first, last, last - first, slope * 100,
                  highest);
    }
  }

 private:
  static long value_of(const Sample& sample, const std::string& name) {
    const auto found = sample.values.find(name);
    return found == sample.values.end() ? 0 : found->second;
  }
  const Sample* reference(int warm_up) const {
    for (const auto& [cycle, sample] : rows_)
      if (cycle == warm_up + 1) return &sample;
    return nullptr;
  }

  std::vector<std::pair<int, Sample>> rows_;
};

void put_holding(Sample& sample, const std::string& kind, const Holding& holding, bool counts) {
  if (counts) sample.values[kind + " processes"] = holding.processes;
  if (holding.zombies || counts) sample.values[kind + " zombies"] = holding.zombies;
  sample.values[kind + " rss KiB"] = holding.rss_kib;
  sample.values[kind + " fds"] = holding.fds;
  sample.values[kind + " threads"] = holding.threads;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int warm_up = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;
  if (!gui::prepare_environment()) {
    std::fprintf(stderr, "No display: run it under xvfb-run -a.\n");
    return 1;
  }
  gtk_init();
  if (!bench::keyboard_display()) {
    std::fprintf(stderr, "Cannot open the display.\n");
    return 1;
  }
  try {
    const bench::SavedAppServer server(server_name);
    const fs::path data = tc::app_data_directory();
    const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path cache = std::getenv("XDG_CACHE_HOME");
    const std::string socket_address = "http+unix://" + tc::percent_encode(server.socket_path().string()) + "/";
    const std::string websocket_address = "http://127.0.0.1:" + std::to_string(server.apps().port()) + "/ws";

    tc::test::Child broker({TC_BROKER_PROGRAM});
    std::optional<gui::TopWindow> found;
    if (!gui::wait_until([&] {
          found = gui::find_client_window();
          return found && gui::window_title(found->id) == list_title;
        }, 90))
      throw std::runtime_error("the window with the server list did not appear");
    const bench::WindowDriver window(*found, server_name, "churn-bench-stuck.png");
    pause(1s);  // let the cards paint
    std::printf("%d cycles, the first %d a warm-up; figures after the warm-up are growth against cycle %d.\n",
                cycles, warm_up, warm_up + 1);

    Table table;
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    for (int cycle = 1; cycle <= cycles && !stop_requested; ++cycle) {
      // Open the server, then a tab for the socket app and one for the WebSocket page.
      window.click_card();
      window.expect_title(window.titled("Churn home"), "opening the server");
      if (cycle == 1) window.keep_picture("churn-bench-home.png");
      window.open_in_new_tab(socket_address);
      window.expect_title(window.titled("Socket app"), "opening the socket app");
      if (cycle == 1) window.keep_picture("churn-bench-socket-app.png");
      window.open_in_new_tab(websocket_address);
      window.expect_title(window.titled("WebSocket echoed"), "the WebSocket page");
      if (cycle == 1) window.keep_picture("churn-bench-websocket.png");

      // What the session's worker holds with the three tabs open, once the
      // next session's spare waits beside it.
      Sample sample;
      tc::test::wait_until([&] { return holdings(broker.pid()).count("ssh worker") != 0; }, 30s, 50ms);
      const auto busy = holdings(broker.pid());
      if (const auto worker = busy.find("ssh worker"); worker != busy.end())
        put_holding(sample, "open: ssh worker", worker->second, true);
      sample.values["open: app websockets"] = server.apps().open_websockets();

      // A list tab to stay, then every tab of the server closes: the session
      // ends, and with it the worker, the engine's processes and the app's
      // connections (each waited for, within limits: what stays is counted).
      window.close_server_tabs(3);
      // And once more at once, as one does who closed too much: the server
      // opens again while its session is still ending.
      window.click_card();
      window.expect_title(window.titled("Churn home"), "opening the server again at once");
      window.close_server_tabs(1);
      tc::test::wait_until(
          [&] {
            const auto now = holdings(broker.pid());
            // The one worker left is the next session's spare, made a few seconds after the last start.
            return now.find("ssh worker") == now.end() && now.count("spare ssh worker") != 0 &&
                   now.find("web process") == now.end() &&
                   now.find("network process") == now.end() && server.apps().open_connections() == 0 &&
                   server_side(server.sshd()).processes == 0;
          },
          30s, 50ms);
      pause(500ms);  // what the programs free after their peers left

      long engine = 0;
      for (const auto& [kind, holding] : holdings(broker.pid())) {
        put_holding(sample, kind, holding, kind != "broker" && kind != "window");
        if (kind == "web process" || kind == "network process") engine += holding.processes;
      }
      sample.values["engine processes"] = engine;
      sample.values["app connections"] = server.apps().open_connections();
      sample.values["app websockets"] = server.apps().open_websockets();
      sample.values["server processes"] = server_side(server.sshd()).processes;
      sample.values["files: sessions"] = entries_below(data / "Sessions");
      sample.values["files: profiles"] = entries_below(data / "Profiles") + entries_below(data / "ProfileLocks");
      long staging = 0;
      std::error_code error;
      for (fs::directory_iterator it(data / "Sessions", error), end; !error && it != end; it.increment(error))
        staging += entries_below(it->path() / "Downloads");
      sample.values["files: staging"] = staging;
      sample.values["files: workers"] = entries_below(data / "Workers");
      sample.values["files: settings (all)"] = entries_below(data);
      sample.values["files: runtime"] = entries_below(runtime);
      sample.values["files: cache"] = entries_below(cache);
      sample.values["files: server runtime"] = entries_below(server.remote_runtime());
      table.add(cycle, std::move(sample));
      table.print_row(warm_up);
    }

    std::printf("\nAfter each session closed (every tab of the server closed); \"open:\" while its three tabs were open.");
    table.print_summary(warm_up);

    window.close_window();
    if (!broker.wait(60s)) throw std::runtime_error("the program did not end");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
