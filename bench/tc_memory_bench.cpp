// What each tab costs, against the same web view through `ssh -L`: the real
// program (tovel-cove, the sandboxed tovel-cove-browser and its web
// processes, tovel-cove-ssh) opens 1, 5 and 10 tabs of real pages of the
// saved test server (a web app page of 150 subresources and a WebSocket
// message, a page that talks over a WebSocket, an app on a Unix socket of
// the server), and tc_memory_bench_view, the same web view in a plain window
// of tabs with the engine's own settings, opens the same pages, in the same
// order, through `ssh -L` to the same sshd. The two sides take turns, each
// alone on the machine while it is measured, since the pages of a library
// that both map are shared between them.
//
// For each side and number of tabs it prints the proportional set size (PSS,
// /proc/PID/smaps_rollup: a page shared by several processes counts a share
// to each) of every process of the side: on ours the broker, the window
// program, the web processes, the network process, the SSH workers (the
// spare one waiting for the next session apart), the sandbox launchers and
// the web processes' display; on the other side the web view program, its
// web and network processes, and ssh. It does so
//   open        5 s after the last tab showed its page,
//   navigated   after every tab went on to the next page once (the page to
//               the WebSocket page, that to the socket app, that to the page),
//               15 s after the last one, with the number of web processes on
//               the way: a page no longer shown should let its process go
//               within seconds, but for the one the engine keeps for a step
//               back;
//   one left    15 s after every tab but the first closed,
//   closed      40 s after that one closed too (ours keeps a tab of the
//               server list, the other an empty window).
//
// Then the path people take (`usual`): 5 tabs, each opened on our side by
// the server's card (the server's home page, a page of its own here), then
// the app's address typed in the address box (a port, a port and path, a
// socket address), and on the other side the app's forwarded address typed
// in a new tab: in turn an app page of the kind people keep open (dozens of
// scripts, an event stream and a WebSocket that stay open), the page of 150
// subresources, the WebSocket page and the socket app. It prints the web
// processes second by second after the last app showed (the home pages'
// processes should have gone within seconds), the PSS 15 s after, and again
// 15 s after every tab but the first closed.
//
// Then the medians and ranges over the runs, `memory: ratio=R`, ours ÷
// theirs with 5 tabs open straight at their pages (the medians' ratio), and
// last `memory: usual-path ratio=R one-left=R1`, the same on the usual path
// with 5 tabs and with the one left.
//
// Run it as root under a display, with the test accounts of scripts/bootstrap:
// `xvfb-run -a -s "-screen 0 1280x1024x24" build/<preset>/bin/tc_memory_bench [runs, default 3] [tabs, default 1,5,10] [both|direct|usual, default both]`.
#include "window_bench.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "tc/test/page_site.hpp"
#include "tc/text.hpp"
#include "process_cpu.hpp"

namespace {

namespace gui = tc::test::gui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char server_name[] = "Memory";

// ---------------------------------------------------------------- what the processes hold

// Kilobytes of the process's proportional set size; -1 when it is gone.
long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  return -1;
}

struct Process {
  std::string kind;
  pid_t pid = 0;
  long pss = 0;  // KiB
};

// The kinds in the order they are printed.
const std::vector<std::string> kind_order = {
    "broker", "window program", "web view program", "web process", "network process", "ssh worker",
    "spare ssh worker", "ssh", "sandbox launcher", "web processes' display"};

std::string kind_of(const std::string& name) {
  if (name.rfind("tovel-cove-brow", 0) == 0) return "window program";
  if (name == "tovel-cove-ssh") return "ssh worker";
  if (name == "tovel-cove") return "broker";
  if (name.rfind("WebKitWebProc", 0) == 0) return "web process";
  if (name.rfind("WebKitNetwork", 0) == 0) return "network process";
  if (name == "bwrap") return "sandbox launcher";
  if (name == "Xvfb") return "web processes' display";
  if (name == "ssh") return "ssh";
  if (name.rfind("tc_memory_bench", 0) == 0) return "web view program";
  return name;
}

struct Snapshot {
  std::vector<Process> processes;

  long total() const {
    long sum = 0;
    for (const auto& p : processes) sum += p.pss;
    return sum;
  }
  long of_kind(const std::string& kind) const {
    long sum = 0;
    for (const auto& p : processes)
      if (p.kind == kind) sum += p.pss;
    return sum;
  }
  int count(const std::string& kind) const {
    return static_cast<int>(std::count_if(processes.begin(), processes.end(), [&](const Process& p) { return p.kind == kind; }));
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& kind : kind_order)
      if (count(kind)) out.push_back(kind);
    for (const auto& p : processes)
      if (std::find(out.begin(), out.end(), p.kind) == out.end()) out.push_back(p.kind);
    return out;
  }
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The processes of a side: the given ones and everything below them. The
// newest SSH worker is the one the broker keeps for the next session.
Snapshot snapshot_of(const std::vector<pid_t>& roots) {
  Snapshot snapshot;
  std::vector<pid_t> pids;
  for (pid_t root : roots) {
    pids.push_back(root);
    for (pid_t pid : tc::test::descendants_of(root)) pids.push_back(pid);
  }
  pid_t newest_worker = 0;
  unsigned long long newest = 0;
  for (pid_t pid : pids) {
    const long pss = pss_kib(pid);
    if (pss < 0) continue;
    Process process{kind_of(bench::command_name(pid)), pid, pss};
    if (process.kind == "ssh worker" && bench::start_ticks(pid) >= newest) {
      newest = bench::start_ticks(pid);
      newest_worker = pid;
    }
    snapshot.processes.push_back(process);
  }
  for (auto& p : snapshot.processes)
    if (p.pid == newest_worker) p.kind = "spare ssh worker";
  return snapshot;
}

void print_snapshot(const char* side, int tabs, const char* stage, int run, const Snapshot& snapshot) {
  std::printf("memory: %-7s %2d tabs %-9s run %d:", side, tabs, stage, run + 1);
  for (const auto& kind : snapshot.kinds()) {
    std::printf(" %s", kind.c_str());
    for (const auto& p : snapshot.processes)
      if (p.kind == kind) std::printf(" %.1f", mib(p.pss));
    std::printf(";");
  }
  std::printf(" total %.1f MiB\n", mib(snapshot.total()));
  std::fflush(stdout);
}

// ---------------------------------------------------------------- the pages

// The page of 150 subresources, the WebSocket page, the socket app (the
// three a tab goes through in turn), the app page people keep open and the
// server's home page.
enum Kind { kPage = 0, kWebSocket = 1, kSocket = 2, kApp = 3, kHome = 4 };

Kind next_kind(Kind kind) { return static_cast<Kind>((kind + 1) % 3); }

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// Whether a page's title shows the page of this kind whole; throws when it shows a fault.
bool shows(Kind kind, const std::string& title, const std::string& query = {}) {
  if (starts_with(title, "failed ") || title == "WebSocket failed" || title == "WebSocket wrong")
    throw std::runtime_error("the page failed: " + title);
  switch (kind) {
    case kPage:
      return starts_with(title, "done ") &&
             (query.empty() || (title.size() > query.size() && title.compare(title.size() - query.size(), query.size(), query) == 0));
    case kWebSocket: return starts_with(title, "WebSocket echoed #");
    case kSocket: return starts_with(title, "Socket app #");
    case kApp: return starts_with(title, "app live");
    case kHome: return title == std::string(server_name) + " home";
  }
  return false;
}

// The web apps: the page site on a loopback port, the WebSocket page and
// the socket app of the saved server.
struct Apps {
  tc::test::PageSite site;
  std::unique_ptr<bench::SavedAppServer> server;
  Apps() {
    if (site.port() == 0) throw std::runtime_error("the web app did not start");
    server = std::make_unique<bench::SavedAppServer>(server_name, page_url(site.port()), true);
  }
  static std::string page_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  // The server's home page: for the tabs opened straight at their page the
  // page of 150 subresources, for those opened as people do a page of its own.
  void set_home(bool usual) const {
    server->set_home_page(usual ? server->apps().home_url() : page_url(site.port()));
  }
};

// ---------------------------------------------------------------- the two sides

// A side drives its program through the same steps; each step returns once
// the tab shows its page whole.
class Side {
 public:
  virtual ~Side() = default;
  // Tab 1: the server's home page, the page of 150 subresources.
  virtual void open_first() = 0;
  // A copy of tab N after it, loading the same page.
  virtual void duplicate(int number, Kind kind) = 0;
  // Tab N goes to a page of this kind; `query` tells a page load apart.
  virtual void navigate(int number, Kind kind, const std::string& query) = 0;
  // A tab after the others, opened as people open an app: ours by the
  // server's card (the server's home page), then the app's address typed in
  // the address box; through `ssh -L` the app's forwarded address in a new tab.
  virtual void open_as_usual(Kind kind) = 0;
  // Every tab but the first closes.
  virtual void close_others(int count) = 0;
  // The last tab (of the server) closes.
  virtual void close_last() = 0;
  virtual Snapshot snapshot() const = 0;
  virtual void quit() = 0;
};

class Ours final : public Side {
 public:
  Ours(const Apps& apps) : apps_(apps), broker_(std::make_unique<tc::test::Child>(std::vector<std::string>{TC_BROKER_PROGRAM})) {
    std::optional<gui::TopWindow> found;
    if (!gui::wait_until([&] {
          found = gui::find_client_window();
          return found && gui::window_title(found->id) == bench::list_title;
        }, 90))
      throw std::runtime_error("the window with the server list did not appear");
    window_ = std::make_unique<bench::WindowDriver>(*found, server_name, "memory-bench-stuck.png");
    bench::pause(1s);  // let the cards paint
  }

  const gui::TopWindow& where() const { return window_->where(); }

  void open_first() override {
    // A window that only just drew its cards may not take the first click yet.
    for (int attempt = 0; attempt < 3; ++attempt) {
      window_->click_card();
      if (gui::wait_until([&] { return window_->title() != bench::list_title; }, 10)) break;
    }
    titles_ = {wait(kPage, {}, "opening the server")};
  }
  void duplicate(int number, Kind kind) override {
    window_->duplicate_tab(number);
    const std::string source = titles_[static_cast<std::size_t>(number - 1)];
    titles_.insert(titles_.begin() + number, wait(kind, source, "duplicating a tab"));
  }
  void open_as_usual(Kind kind) override {
    const int tabs = static_cast<int>(titles_.size());
    if (tabs > 0) {
      gui::press_key("t", true);
      window_->expect_title(bench::list_title, "opening a tab of the server list");
      bench::pause(300ms);  // let the cards paint
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      window_->click_card(tabs + 1);
      if (gui::wait_until([&] { return window_->title() != bench::list_title; }, 10)) break;
    }
    const std::string home = wait(kHome, {}, "opening the server's home page");
    window_->go_to(typed(kind));
    titles_.push_back(wait(kind, home, "typing an app's address"));
  }
  void navigate(int number, Kind kind, const std::string& query) override {
    window_->select_tab(number);
    window_->go_to(address(kind) + query);
    titles_[static_cast<std::size_t>(number - 1)] = wait(kind, query, "navigating a tab");
  }
  void close_others(int count) override {
    window_->select_tab(2);
    // Each closed tab shows the one after it, the last one the first.
    for (int i = 1; i < count; ++i) gui::press_key("w", true);
    const std::string first = window_->titled(titles_.front());
    window_->expect([&](const std::string& title) { return title == first; }, "closing the other tabs");
    titles_.resize(1);
  }
  void close_last() override { window_->close_server_tabs(1); }
  Snapshot snapshot() const override { return snapshot_of({broker_->pid()}); }
  void quit() override {
    window_->close_window();
    if (!broker_->wait(60s)) throw std::runtime_error("the program did not end");
  }

 private:
  std::string address(Kind kind) const {
    switch (kind) {
      case kPage: return Apps::page_url(apps_.site.port());
      case kWebSocket: return apps_.server->apps().home_url() + "ws";
      case kSocket: return "http+unix://" + tc::percent_encode(apps_.server->socket_path().string()) + "/";
      default: break;
    }
    return {};
  }
  // What a person types for the app: a port, a port and path, a socket address.
  std::string typed(Kind kind) const {
    switch (kind) {
      case kPage: return std::to_string(apps_.site.port());
      case kApp: return std::to_string(apps_.site.port()) + "/app";
      case kWebSocket: return std::to_string(apps_.server->apps().port()) + "/ws";
      default: return address(kind);
    }
  }
  // Waits for the window to show a page of this kind, other than `other`'s
  // title (or, for the page, one whose query is `other`).
  std::string wait(Kind kind, const std::string& other, const char* step) const {
    const std::string suffix = window_->titled("");
    std::string page;
    window_->expect(
        [&](const std::string& title) {
          if (title.size() <= suffix.size() || title.compare(title.size() - suffix.size(), suffix.size(), suffix) != 0)
            return false;
          page = title.substr(0, title.size() - suffix.size());
          if (kind == kPage && starts_with(other, "?")) return shows(kind, page, other);
          return shows(kind, page) && page != other;
        },
        step);
    return page;
  }

  const Apps& apps_;
  std::unique_ptr<tc::test::Child> broker_;
  std::unique_ptr<bench::WindowDriver> window_;
  std::vector<std::string> titles_;  // of the tabs, in their order
};

class Theirs final : public Side {
 public:
  Theirs(const Apps& apps, const gui::TopWindow& size) {
    const auto& sshd = apps.server->sshd();
    for (int& port : ports_) port = tc::test::free_port();
    ssh_ = std::make_unique<tc::test::Child>(std::vector<std::string>{
        "/usr/bin/ssh", "-F", "/dev/null", "-N", "-i", sshd.client_key().string(), "-p", std::to_string(sshd.port()),
        "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
        "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes",
        "-L", std::to_string(ports_[kPage]) + ":127.0.0.1:" + std::to_string(apps.site.port()),
        "-L", std::to_string(ports_[kWebSocket]) + ":127.0.0.1:" + std::to_string(apps.server->apps().port()),
        "-L", std::to_string(ports_[kSocket]) + ":" + apps.server->socket_path().string(),
        apps.server->account_name() + "@127.0.0.1"});
    if (!tc::test::wait_until([&] { return tc::test::port_accepts(ports_[kSocket]); }, 30s))
      throw std::runtime_error("ssh -L did not start");
    tc::test::ChildOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    view_ = std::make_unique<tc::test::Child>(
        std::vector<std::string>{TC_MEMORY_BENCH_VIEW, std::to_string(size.width), std::to_string(size.height)},
        options);
    std::string line;
    if (!view_->read_line(line, 60s) || line != "ready") throw std::runtime_error("the web view program did not start");
  }
  ~Theirs() override {
    if (view_) view_->kill(SIGKILL);
  }

  void open_first() override {
    send("open " + address(kPage));
    wait(++tabs_, kPage, {}, "opening the page");
  }
  void duplicate(int number, Kind kind) override {
    const std::string source = titles_[static_cast<std::size_t>(number - 1)];
    send("dup " + std::to_string(number));
    ++tabs_;
    wait(number + 1, kind, source, "duplicating a tab");
  }
  void open_as_usual(Kind kind) override {
    // As typed by a person: localhost, the forwarded port and the app's path.
    const int port = ports_[kind == kApp ? kPage : kind];
    send("open http://localhost:" + std::to_string(port) + (kind == kApp ? "/app" : kind == kWebSocket ? "/ws" : "/"));
    wait(++tabs_, kind, {}, "opening an app");
  }
  void navigate(int number, Kind kind, const std::string& query) override {
    send("go " + std::to_string(number) + " " + address(kind) + query);
    wait(number, kind, query, "navigating a tab");
  }
  void close_others(int count) override {
    for (int i = 1; i < count; ++i) send("close 2");
    tabs_ = 1;
  }
  void close_last() override {
    send("close 1");
    tabs_ = 0;
  }
  Snapshot snapshot() const override { return snapshot_of({view_->pid(), ssh_->pid()}); }
  void quit() override {
    send("quit");
    if (!view_->wait(60s)) throw std::runtime_error("the web view program did not end");
    view_.reset();
  }

 private:
  std::string address(Kind kind) const {
    return "http://127.0.0.1:" + std::to_string(ports_[kind]) + (kind == kWebSocket ? "/ws" : "/");
  }
  void send(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(view_->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("the web view program is gone");
  }
  void read_titles(std::chrono::milliseconds limit) {
    std::string line;
    if (!view_->read_line(line, limit)) return;
    if (!starts_with(line, "title ")) return;
    const std::size_t space = line.find(' ', 6);
    const std::size_t number = std::strtoul(line.c_str() + 6, nullptr, 10);
    if (number == 0) return;
    if (titles_.size() < number) titles_.resize(number);
    titles_[number - 1] = space == std::string::npos ? std::string() : line.substr(space + 1);
  }
  void wait(int number, Kind kind, const std::string& other, const char* step) {
    const auto deadline = Clock::now() + 90s;
    for (;;) {
      if (titles_.size() >= static_cast<std::size_t>(number)) {
        const std::string& title = titles_[static_cast<std::size_t>(number - 1)];
        if (kind == kPage && starts_with(other, "?") ? shows(kind, title, other) : shows(kind, title) && title != other)
          return;
      }
      if (Clock::now() > deadline)
        throw std::runtime_error(std::string(step) + " in the web view program: tab " + std::to_string(number) +
                                 " did not show its page");
      read_titles(200ms);
    }
  }

  int ports_[3] = {};
  int tabs_ = 0;
  std::unique_ptr<tc::test::Child> ssh_;
  std::unique_ptr<tc::test::Child> view_;
  std::vector<std::string> titles_;
};

// ---------------------------------------------------------------- one run of a side

const char* const stages[] = {"open", "navigated", "one left", "closed"};
constexpr int stage_count = 4;

struct Result {
  Snapshot at[stage_count];
};

// The number of web processes now and then for a while, printed; returns when the time is up.
void watch_web_processes(const Side& side, const char* side_name, const char* after, std::chrono::seconds time) {
  const auto start = Clock::now();
  std::printf("memory: %-7s web processes after %s:", side_name, after);
  int last = -1;
  double last_change = 0;
  for (;;) {
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    const int now = side.snapshot().count("web process");
    if (now != last) {
      std::printf(" %d at %.1f s;", now, at);
      last = now;
      last_change = at;
    }
    if (Clock::now() - start >= time) break;
    bench::pause(200ms);
  }
  std::printf(" settled after %.1f s\n", last_change);
  std::fflush(stdout);
}

Result run_side(Side& side, const char* name, int tabs, int run) {
  // The tabs' kinds in their order: a page, a WebSocket page, a socket app,
  // a page... A tab of a kind already open is that tab's copy; else a copy
  // of the first tab goes to the address.
  std::vector<Kind> order;
  side.open_first();
  order.push_back(kPage);
  for (int i = 1; i < tabs; ++i) {
    const Kind kind = static_cast<Kind>(i % 3);
    const auto same = std::find(order.begin(), order.end(), kind);
    if (same != order.end()) {
      const int number = static_cast<int>(same - order.begin()) + 1;
      side.duplicate(number, kind);
      order.insert(order.begin() + number, kind);
    } else {
      side.duplicate(1, kPage);
      order.insert(order.begin() + 1, kPage);
      side.navigate(2, kind, kind == kPage ? "?t" + std::to_string(i) : std::string());
      order[1] = kind;
    }
  }
  Result result;
  bench::pause(5s);
  print_snapshot(name, tabs, stages[0], run, result.at[0] = side.snapshot());

  for (int number = 1; number <= tabs; ++number) {
    const Kind kind = next_kind(order[static_cast<std::size_t>(number - 1)]);
    side.navigate(number, kind, kind == kPage ? "?n" + std::to_string(number) : std::string());
    order[static_cast<std::size_t>(number - 1)] = kind;
  }
  watch_web_processes(side, name, "the navigations", 15s);
  print_snapshot(name, tabs, stages[1], run, result.at[1] = side.snapshot());

  side.close_others(tabs);
  watch_web_processes(side, name, "all tabs but the first closed", 15s);
  print_snapshot(name, tabs, stages[2], run, result.at[2] = side.snapshot());
  side.close_last();
  // Long enough for a server prepared ahead of a click that does not come
  // to have let go.
  watch_web_processes(side, name, "the last tab closed", 40s);
  print_snapshot(name, tabs, stages[3], run, result.at[3] = side.snapshot());
  side.quit();
  return result;
}

// The tabs people keep: the app pages opened as they open them, in turn an
// app page of the kind kept open, the page of 150 subresources, the
// WebSocket page and the socket app.
constexpr int usual_tabs = 5;
const char* const usual_stages[] = {"usual", "usual, one left"};
constexpr int usual_stage_count = 2;

struct UsualResult {
  Snapshot at[usual_stage_count];
};

UsualResult run_usual(Side& side, const char* name, int run) {
  const Kind order[] = {kApp, kPage, kWebSocket, kSocket};
  for (int i = 0; i < usual_tabs; ++i) side.open_as_usual(order[i % 4]);
  UsualResult result;
  // The page each tab showed first (ours: the home page) should have let
  // its process go within seconds.
  watch_web_processes(side, name, "the apps opened", 15s);
  print_snapshot(name, usual_tabs, usual_stages[0], run, result.at[0] = side.snapshot());
  side.close_others(usual_tabs);
  watch_web_processes(side, name, "all tabs but the first closed", 15s);
  print_snapshot(name, usual_tabs, usual_stages[1], run, result.at[1] = side.snapshot());
  side.quit();
  return result;
}

// ---------------------------------------------------------------- summary

struct Range {
  double median = 0, low = 0, high = 0;
};

Range range_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {bench::median(values), values.front(), values.back()};
}

// Prints a stage's medians and ranges per side, then ours ÷ theirs; returns the totals' medians.
std::pair<double, double> print_stage(const std::vector<const Snapshot*> (&at)[2], int tabs, const char* stage) {
  const char* const names[2] = {"ours", "ssh -L"};
  Range total[2];
  for (int side = 0; side < 2; ++side) {
    std::vector<double> totals;
    for (const Snapshot* snapshot : at[side]) totals.push_back(mib(snapshot->total()));
    total[side] = range_of(totals);
    std::printf("memory: %-7s %2d tabs %-9s total %7.1f (%.1f to %.1f);", names[side], tabs, stage, total[side].median,
                total[side].low, total[side].high);
    if (!at[side].empty()) {
      for (const auto& kind : at[side].front()->kinds()) {
        std::vector<double> sums, numbers;
        for (const Snapshot* snapshot : at[side]) {
          sums.push_back(mib(snapshot->of_kind(kind)));
          numbers.push_back(snapshot->count(kind));
        }
        std::printf(" %s %.1f (%g)", kind.c_str(), bench::median(sums), bench::median(numbers));
      }
    }
    std::printf("\n");
  }
  std::printf("memory: %2d tabs %-9s ours / ssh -L %.2f\n", tabs, stage,
              total[1].median > 0 ? total[0].median / total[1].median : 0.0);
  return {total[0].median, total[1].median};
}

// Ours ÷ theirs per run, as "low to high".
Range per_run_ratios(const std::vector<const Snapshot*> (&at)[2]) {
  std::vector<double> ratios;
  for (std::size_t run = 0; run < at[0].size() && run < at[1].size(); ++run)
    ratios.push_back(static_cast<double>(at[0][run]->total()) / static_cast<double>(at[1][run]->total()));
  return range_of(ratios);
}

std::vector<int> tab_counts(const char* text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
  if (out.empty()) throw std::runtime_error("no number of tabs given");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  try {
    const std::vector<int> counts = tab_counts(argc > 2 ? argv[2] : "1,5,10");
    const std::string paths = argc > 3 ? argv[3] : "both";
    if (paths != "both" && paths != "direct" && paths != "usual")
      throw std::runtime_error("the paths are both, direct or usual");
    const bool direct = paths != "usual", usual = paths != "direct";
    if (!gui::prepare_environment()) {
      std::fprintf(stderr, "No display: run it under xvfb-run -a.\n");
      return 1;
    }
    // Both programs choose their renderers as they would on this display for
    // a person; the tests' light renderers would hide what those cost.
    ::unsetenv("GSK_RENDERER");
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    gtk_init();
    if (!bench::keyboard_display()) throw std::runtime_error("cannot open the display");
    const Apps apps;

    // results[side][count index][run], usual_results[side][run]
    std::vector<std::vector<Result>> results[2];
    std::vector<UsualResult> usual_results[2];
    for (auto& side : results) side.resize(counts.size());
    const char* const names[2] = {"ours", "ssh -L"};
    std::optional<gui::TopWindow> size;
    for (int run = 0; run < runs; ++run) {
      // Ours first in even runs; the web view program takes our window's size.
      for (std::size_t c = 0; direct && c < counts.size(); ++c) {
        for (int turn = 0; turn < 2; ++turn) {
          const int which = size ? (run + turn) % 2 : turn;
          if (which == 0) {
            apps.set_home(false);
            Ours ours(apps);
            size = ours.where();
            results[0][c].push_back(run_side(ours, names[0], counts[c], run));
          } else {
            Theirs theirs(apps, *size);
            results[1][c].push_back(run_side(theirs, names[1], counts[c], run));
          }
          bench::pause(2s);
        }
      }
      for (int turn = 0; usual && turn < 2; ++turn) {
        const int which = size ? (run + turn) % 2 : turn;
        if (which == 0) {
          apps.set_home(true);
          Ours ours(apps);
          size = ours.where();
          usual_results[0].push_back(run_usual(ours, names[0], run));
        } else {
          Theirs theirs(apps, *size);
          usual_results[1].push_back(run_usual(theirs, names[1], run));
        }
        bench::pause(2s);
      }
    }

    std::printf("\nmemory: PSS in MiB, median and range over %d runs\n", runs);
    for (std::size_t c = 0; direct && c < counts.size(); ++c) {
      for (int stage = 0; stage < stage_count; ++stage) {
        std::vector<const Snapshot*> at[2];
        for (int side = 0; side < 2; ++side)
          for (const Result& r : results[side][c]) at[side].push_back(&r.at[stage]);
        print_stage(at, counts[c], stages[stage]);
      }
    }
    std::vector<const Snapshot*> usual_at[usual_stage_count][2];
    for (int stage = 0; usual && stage < usual_stage_count; ++stage) {
      for (int side = 0; side < 2; ++side)
        for (const UsualResult& r : usual_results[side]) usual_at[stage][side].push_back(&r.at[stage]);
      print_stage(usual_at[stage], usual_tabs, usual_stages[stage]);
    }
    if (direct) {
      const auto five = std::find(counts.begin(), counts.end(), 5);
      const std::size_t c = five != counts.end() ? static_cast<std::size_t>(five - counts.begin()) : counts.size() / 2;
      std::vector<const Snapshot*> at[2];
      for (int side = 0; side < 2; ++side)
        for (const Result& r : results[side][c]) at[side].push_back(&r.at[0]);
      std::vector<double> totals[2];
      for (int side = 0; side < 2; ++side)
        for (const Snapshot* snapshot : at[side]) totals[side].push_back(mib(snapshot->total()));
      const Range ratios = per_run_ratios(at);
      std::printf("memory: ratio=%.2f (ours %.1f MiB / ssh -L %.1f MiB with %d tabs open, medians of %d runs; per run %.2f to %.2f)\n",
                  bench::median(totals[0]) / bench::median(totals[1]), bench::median(totals[0]),
                  bench::median(totals[1]), counts[c], runs, ratios.low, ratios.high);
    }
    if (usual) {
      double median[usual_stage_count][2];
      Range ratios[usual_stage_count];
      for (int stage = 0; stage < usual_stage_count; ++stage) {
        for (int side = 0; side < 2; ++side) {
          std::vector<double> totals;
          for (const Snapshot* snapshot : usual_at[stage][side]) totals.push_back(mib(snapshot->total()));
          median[stage][side] = bench::median(totals);
        }
        ratios[stage] = per_run_ratios(usual_at[stage]);
      }
      std::printf("memory: usual-path ratio=%.2f one-left=%.2f (ours %.1f MiB / ssh -L %.1f MiB with %d tabs open, "
                  "%.1f / %.1f with one left, medians of %d runs; per run %.2f to %.2f and %.2f to %.2f)\n",
                  median[0][0] / median[0][1], median[1][0] / median[1][1], median[0][0], median[0][1], usual_tabs,
                  median[1][0], median[1][1], runs, ratios[0].low, ratios[0].high, ratios[1].low, ratios[1].high);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
