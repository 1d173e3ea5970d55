// A whole web app page in the real page, against OpenSSH's own forwarding:
// the page (tc::Browser on WebKitGTK, in a window of the display) loads a
// page of 150 subresources and one WebSocket message from a web app behind
// the sshd fixture, once through the session proxy of the real SSH worker
// (tovel-cove-ssh, started as the broker starts it), once straight through
// `ssh -L` to the same sshd, with everything else of the page the same (the
// ssh -L way only has the environment's proxy turned off).
//
//   cold  a new session's page: a new web process and an empty cache; timed
//         from the session being ready to the window showing the title the
//         page sets once it is whole;
//   warm  the same page loaded again in that view (the web cache keeps the
//         scripts, styles and font; the images are revalidated); timed from
//         the navigation to that title.
// Each load also reports when its navigation began and how long the page
// took by its own clock (what the web process saw, without the time the
// window takes to start the web process and to show the title).
//
// The two ways take turns at going first. Prints medians and ranges of both
// ways, the requests and connections the app saw per load, the processor
// time of the SSH worker (or the ssh client), sshd and the engine's network
// process per load, and last the ratios, ssh -L time ÷ the session proxy's
// time (above 1: ours is faster): the headline is the geometric mean of the
// cold and the warm ratio.
//
// Run it as root under a display: `xvfb-run -a -s "-screen 0 1280x1024x24"
// build/<preset>/bin/tc_page_load_bench [rounds, default 5] [warm loads per
// round, default 3]`. Needs openssh-server, openssh-client, python3 and curl.
#include <gtest/gtest.h>  // page_session.hpp's helpers use its assertions
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "page_session.hpp"
#include "process_cpu.hpp"
#include "tc/settings.hpp"
#include "tc/test/page_site.hpp"
#include "tc/test/sshd.hpp"
#include "tc/web/webkit.hpp"

namespace {

namespace gui = tc::test::gui;
using Clock = std::chrono::steady_clock;
using tc::Message;

constexpr char kCipher[] = "aes128-gcm@openssh.com";

enum Way { kProxy = 0, kOpenSsh = 1 };
const char* const kWayNames[] = {"session proxy", "ssh -L"};

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The WebKit engine of the program; for the ssh -L way its sessions reach
// the network without a proxy.
class BenchEngine final : public tc::web::Engine {
 public:
  class Environment final : public tc::web::Environment {
   public:
    Environment(std::shared_ptr<tc::web::Environment> inner, bool direct) : inner_(std::move(inner)), direct_(direct) {}
    std::unique_ptr<tc::web::WebView> create_view() override {
      auto view = inner_->create_view();
      if (direct_) {
        auto* widget = WEBKIT_WEB_VIEW(tc::web::gtk_widget_of(*view));
        webkit_network_session_set_proxy_settings(webkit_web_view_get_network_session(widget),
                                                  WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
      }
      return view;
    }
    int proxy_port() const override { return inner_->proxy_port(); }
    const std::filesystem::path& profile_folder() const override { return inner_->profile_folder(); }

   private:
    std::shared_ptr<tc::web::Environment> inner_;
    bool direct_;
  };

  std::shared_ptr<tc::web::Environment> create_environment(const tc::web::EnvironmentOptions& options) override {
    tc::web::EnvironmentOptions own = options;
    // Without the proxy there is nothing to answer, and no question for it
    // is sent.
    if (direct) own.credentials = nullptr;
    return std::make_shared<Environment>(inner_->create_environment(own), direct);
  }
  bool direct = false;

 private:
  std::unique_ptr<tc::web::Engine> inner_ = tc::web::create_webkit_engine();
};

// Processor milliseconds of the processes a load keeps busy.
struct Cpu {
  double client = 0;   // the SSH worker (ours) or the ssh client
  double sshd = 0;     // the server's connection processes
  double network = 0;  // the engine's network processes
  Cpu operator-(const Cpu& other) const { return {client - other.client, sshd - other.sshd, network - other.network}; }
};

// The processes below this one whose name starts so (/proc/PID/comm).
double named_descendants_cpu(const char* prefix) {
  double total = 0;
  for (pid_t pid : tc::test::descendants_of(::getpid())) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(in, name) && name.rfind(prefix, 0) == 0) total += bench::cpu_seconds(pid);
  }
  return total * 1000;
}

struct Load {
  double wall = 0;   // ms, as timed here
  double page = 0;   // ms, the page's own from its navigation's start
  double begin = 0;  // ms from the start to the navigation's start, as the page saw it
  Cpu cpu;
  long connections = 0;  // the app accepted
  long requests = 0;
  long not_modified = 0;
};

// Waits for the page to report itself whole with this tag; throws on a fault.
// `since` is when timing began on the system clock, which the page's time
// origin is on.
void wait_done(tc::Browser& page, const std::string& tag, Clock::time_point start,
               std::chrono::system_clock::time_point since, Load& load) {
  std::string title;
  auto finished = [&] {
    title = page.title;
    const auto space = title.rfind(' ');
    return space != std::string::npos && title.substr(space + 1) == tag &&
           (title.rfind("done ", 0) == 0 || title.rfind("failed ", 0) == 0);
  };
  if (!gui::wait_until(finished, 120))
    throw std::runtime_error("the page did not load (" + tag + "); title: " + page.title + ", status: " + page.status);
  load.wall = milliseconds_since(start);
  if (title.rfind("done ", 0) != 0) throw std::runtime_error("the page loaded with a fault: " + title);
  char* rest = nullptr;
  load.page = std::strtod(title.c_str() + 5, &rest);
  load.begin = std::strtod(rest, nullptr) -
               std::chrono::duration<double, std::milli>(since.time_since_epoch()).count();
}

struct Bench {
  tc::test::PageSite site;
  std::unique_ptr<tc::test::SshServer> sshd;
  std::unique_ptr<tc::test::SessionWorker> worker;
  tc::Packet ready;
  int local_port = 0;
  std::unique_ptr<tc::test::Child> ssh;
  BenchEngine engine;
  std::shared_ptr<tc::test::PageSession> session;
  std::function<void(const std::string&)> opened;

  Bench() {
    if (site.port() == 0) throw std::runtime_error("the web app did not start");
    tc::test::SshServerOptions options;
    options.config.push_back(std::string("Ciphers ") + kCipher);
    sshd = std::make_unique<tc::test::SshServer>(options);
    worker = std::make_unique<tc::test::SessionWorker>();
    worker->send(Message::Startup, {tc::create_identifier(), "Bench", sshd->host(), std::to_string(sshd->port()),
                                    "root", "key", sshd->host_key_fingerprint("ecdsa"),
                                    tc::test::read_file(sshd->client_key()), "provided", "", ""});
    ready = worker->expect(Message::Ready);
    if (ready.parts.size() < 4) throw std::runtime_error("the SSH worker's Ready has too few parts");

    local_port = tc::test::free_port();
    ssh = std::make_unique<tc::test::Child>(std::vector<std::string>{
        "/usr/bin/ssh", "-F", "/dev/null", "-N", "-c", kCipher, "-i", sshd->client_key().string(), "-p",
        std::to_string(sshd->port()), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
        "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes", "-L",
        std::to_string(local_port) + ":127.0.0.1:" + std::to_string(site.port()), "root@127.0.0.1"});
    if (!tc::test::wait_until([&] { return tc::test::port_accepts(local_port); }))
      throw std::runtime_error("ssh -L did not start");

    tc::BrowserPlatform platform;
    platform.engine = &engine;
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    platform.animations = [] { return false; };
    platform.open_connection = [this](const tc::Server&, std::function<void(const std::string&)> on_opened) {
      opened = std::move(on_opened);
      return std::static_pointer_cast<tc::BrowserConnection>(session);
    };
    platform.request = [](Message, std::vector<std::string>, std::function<void(const tc::Packet&)> reply) {
      tc::post_to_ui([reply] { reply(tc::Packet{tc::kind_of(Message::Ok), 0, {}}); });
    };
    tc::set_browser_platform(platform);
  }

  std::string url(Way way) const {
    return "http://127.0.0.1:" + std::to_string(way == kProxy ? site.port() : local_port) + "/";
  }

  Cpu cpu(Way way) const {
    return {way == kProxy ? named_descendants_cpu("tovel-cove-ssh") : bench::cpu_seconds(ssh->pid()) * 1000,
            bench::descendants_cpu_seconds(sshd->pid()) * 1000, named_descendants_cpu("WebKitNetwork")};
  }

  Load counted(Load load, const tc::test::PageSite::Counts& before, const Cpu& cpu_before, Way way) const {
    load.cpu = cpu(way) - cpu_before;
    const auto after = site.counts();
    load.connections = after.connections - before.connections - 1;  // not the question's own
    load.requests = after.requests - before.requests;
    load.not_modified = after.not_modified - before.not_modified;
    return load;
  }

  // A new session's page loads the app once cold, then `warm` times again.
  void round(Way way, int number, int warm, std::vector<Load>& cold_loads, std::vector<Load>& warm_loads) {
    engine.direct = way == kOpenSsh;
    const std::string tag = "?cold=" + std::to_string(number);
    session = std::make_shared<tc::test::PageSession>(std::stoi(ready.parts[0]), ready, gui::web_profile_folder(),
                                                      "root", url(way) + tag);
    auto [window, page] = tc::test::open_page_window("Bench — Tovel Cove", {1100, 720});
    if (!gui::wait_until([&] { return window->is_visible(); }))
      throw std::runtime_error("the page's window did not show");
    gui::settle();

    auto before = site.counts();
    auto cpu_before = cpu(way);
    Load load;
    auto since = std::chrono::system_clock::now();
    auto start = Clock::now();
    opened("");
    wait_done(*page, tag, start, since, load);
    cold_loads.push_back(counted(load, before, cpu_before, way));
    for (int i = 0; i < warm; ++i) {
      const std::string again = "?warm=" + std::to_string(number) + "-" + std::to_string(i);
      gui::settle();
      before = site.counts();
      cpu_before = cpu(way);
      since = std::chrono::system_clock::now();
      start = Clock::now();
      page->navigate(url(way) + again);
      wait_done(*page, again, start, since, load);
      warm_loads.push_back(counted(load, before, cpu_before, way));
    }
    if (number == 0) {
      // What the unmeasured round showed, to look at: the page whole, its font and images.
      tc::ui::Image shot;
      if (gui::wait_until([&] { return gui::has_content(shot = window->capture()); }, 30))
        std::printf("page: the page as shown (%s): %s\n", kWayNames[way],
                    gui::save_artifact(shot, std::string("page-load-bench-") + (way == kProxy ? "proxy" : "ssh-l") + ".png")
                        .c_str());
    }
    // The page and its window close; the UI goes on for the next round.
    page->destroy_window();
    page.reset();
    window->close();
    gui::settle();
    session.reset();
  }
};

struct Summary {
  double wall = 0, low = 0, high = 0, page = 0, begin = 0, connections = 0, requests = 0, not_modified = 0;
  Cpu cpu;  // medians
};

Summary summarize(const std::vector<Load>& loads) {
  std::vector<double> wall, page, begin, connections, requests, not_modified, client, sshd, network;
  for (const Load& load : loads) {
    wall.push_back(load.wall);
    page.push_back(load.page);
    begin.push_back(load.begin);
    connections.push_back(double(load.connections));
    client.push_back(load.cpu.client);
    sshd.push_back(load.cpu.sshd);
    network.push_back(load.cpu.network);
    requests.push_back(double(load.requests));
    not_modified.push_back(double(load.not_modified));
  }
  using bench::median;
  return {median(wall), *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()),
          median(page), median(begin), median(connections), median(requests), median(not_modified),
          {median(client), median(sshd), median(network)}};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int warm = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!tc::test::SshServer::unavailable().empty()) {
    std::printf("skipped: sshd cannot run here (%s)\n", tc::test::SshServer::unavailable().c_str());
    return 0;
  }
  if (!gui::prepare_environment()) {
    std::fprintf(stderr, "No display: run it under xvfb-run -a.\n");
    return 1;
  }
  try {
    tc::initialize_ui();
    Bench bench;
    // One unmeasured round each way: the app's threads, the engine's first start.
    {
      std::vector<Load> ignored_cold, ignored_warm;
      bench.round(kProxy, 0, 1, ignored_cold, ignored_warm);
      bench.round(kOpenSsh, 0, 1, ignored_cold, ignored_warm);
    }
    std::vector<Load> cold[2], warm_loads[2];
    for (int i = 0; i < rounds * 2; ++i) {
      // The ways take turns at going first: P S, S P, P S, ...
      const Way way = (i / 2 + i) % 2 == 0 ? kProxy : kOpenSsh;
      bench.round(way, i + 1, warm, cold[way], warm_loads[way]);
    }
    double ratio[2] = {};
    const char* const kinds[] = {"cold", "warm"};
    for (int kind = 0; kind < 2; ++kind) {
      Summary s[2];
      for (int way : {kProxy, kOpenSsh}) {
        s[way] = summarize(kind == 0 ? cold[way] : warm_loads[way]);
        std::printf("page: %s %-13s median %7.1f ms, range %7.1f to %7.1f ms; the navigation began after %6.1f ms, "
                    "and the page took %7.1f ms; %.0f requests (%.0f answered 304) on %.0f connections\n",
                    kinds[kind], kWayNames[way], s[way].wall, s[way].low, s[way].high, s[way].begin, s[way].page,
                    s[way].requests, s[way].not_modified, s[way].connections);
        std::printf("page: %s %-13s processor time per load: %s %.0f ms, sshd %.0f ms, network process %.0f ms\n",
                    kinds[kind], kWayNames[way], way == kProxy ? "SSH worker" : "ssh client", s[way].cpu.client,
                    s[way].cpu.sshd, s[way].cpu.network);
      }
      ratio[kind] = s[kOpenSsh].wall / s[kProxy].wall;
      std::printf("page: %s ratio=%.2f (ssh -L %.1f ms / ours %.1f ms; %zu loads per way); as the page timed "
                  "itself %.2f\n",
                  kinds[kind], ratio[kind], s[kOpenSsh].wall, s[kProxy].wall,
                  kind == 0 ? cold[0].size() : warm_loads[0].size(), s[kOpenSsh].page / s[kProxy].page);
    }
    std::printf("page: ratio=%.2f (geometric mean of cold %.2f and warm %.2f; %d subresources and a WebSocket "
                "message, %s)\n",
                std::sqrt(ratio[0] * ratio[1]), ratio[0], ratio[1], tc::test::PageSite::kSubresources, kCipher);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
