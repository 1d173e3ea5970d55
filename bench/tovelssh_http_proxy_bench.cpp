// The HTTP proxy against OpenSSH's own forwarding, to the same web app on
// the server's side through one private sshd (aes128-gcm@openssh.com), with
// curl as the client both ways:
//   bulk       a 1 GiB body;
//   keepalive  a small page many times over one keep-alive connection;
//   parallel   a small page many times over 8 connections at once, as a
//              browser loads a page.
// Each case runs several times, the two sides taking turns at going first.
// Prints medians and ranges, each client's processor time per unit (and
// curl's, which differs between the two ways: through the proxy it sends
// absolute targets and reads chunked bodies), what each client made sshd do
// per unit (its share of a core, its processor time, and per MiB its read
// and write system calls and its waits: a client that takes small pieces or
// acknowledges often makes the server work more per byte; a client that
// sleeps often between arrivals makes it pay a wake-up each time, so the
// client's own waits are printed too) and the web app's share of a core (one
// Python process: in the parallel case it is the part that runs out first,
// at nearly a whole core either way), a line of sshd's
// processor time per GiB with either client, and last a line of ratios
// (proxy ÷ ssh -L throughput, and engine ÷ ssh processor time per GiB).
// Needs root (the sshd fixture), openssh-client, curl and python3.
// Arguments: [runs per side, default 10] [one case's name, to run that case
// alone] [one side, "proxy" or "ssh", to run that side alone: for profiling
// one side with perf or strace; the ratios then read 0].
#include "http_proxy_testing.hpp"
#include "process_cpu.hpp"
#include "web_app.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr size_t kTotal = size_t(1) << 30;
constexpr int kRequests = 2000;
constexpr int kParallelRequests = 4000;
constexpr int kParallelConnections = 8;
constexpr char kCipher[] = "aes128-gcm@openssh.com";

enum Way { kProxy = 0, kOpenSsh = 1 };
const char* const kWayNames[] = {"HTTP proxy", "ssh -L"};

struct Fixture {
  Fixture() {
    tc::test::SshServerOptions options;
    options.config.push_back(std::string("Ciphers ") + kCipher);
    server = std::make_unique<tc::test::SshServer>(options);
    proxied = std::make_unique<http_proxy_testing::ProxiedServer>(*server);
    local_port = tc::test::free_port();
    ssh = std::make_unique<tc::test::Child>(std::vector<std::string>{
        "/usr/bin/ssh", "-F", "/dev/null", "-N", "-c", kCipher, "-i", server->client_key().string(), "-p",
        std::to_string(server->port()), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
        "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes", "-L",
        std::to_string(local_port) + ":127.0.0.1:" + std::to_string(app.port()), "root@127.0.0.1"});
    forwarding = tc::test::wait_until([&] { return tc::test::port_accepts(local_port); });
  }
  bool ready() const { return proxied->ready() && forwarding && app.port() != 0; }
  // curl's arguments, one way or the other.
  std::vector<std::string> curl(Way way) const {
    if (way == kProxy) {
      return {"/usr/bin/curl", "-sS", "-x", proxied->proxy_url(), "--proxy-user",
              proxied->user() + ":" + proxied->password()};
    }
    return {"/usr/bin/curl", "-sS"};
  }
  std::string base(Way way) const {
    return "http://127.0.0.1:" + std::to_string(way == kProxy ? app.port() : local_port);
  }
  // Processor seconds of the client's side of the work so far: the engine's
  // threads in this process, or ssh.
  double client_cpu_seconds(Way way) const {
    return way == kProxy ? bench::own_threads_cpu_seconds() : bench::cpu_seconds(ssh->pid());
  }
  unsigned long long client_waits(Way way) const {
    return way == kProxy ? bench::thread_waits(::getpid(), true) : bench::thread_waits(ssh->pid(), false);
  }

  web_app::WebApp app;
  std::unique_ptr<tc::test::SshServer> server;
  std::unique_ptr<http_proxy_testing::ProxiedServer> proxied;
  int local_port = 0;
  std::unique_ptr<tc::test::Child> ssh;
  bool forwarding = false;
};

// One run of one case: its rate (units per second), the client's, curl's and
// sshd's processor seconds, and the wall seconds.
struct Run {
  double rate = 0;
  double client_cpu = 0;
  double curl_cpu = 0;
  double sshd_cpu = 0;
  double app_cpu = 0;  // the web app's (one Python process)
  bench::SystemCalls sshd_calls;
  unsigned long long client_waits = 0;
  double seconds = 0;
};

// User and system seconds of the children this process has waited for.
double waited_children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs curl and measures it; false when curl did not do the whole work.
bool measure(const Fixture& f, Way way, const std::vector<std::string>& argv, double units,
             const std::function<bool(const tc::test::CommandResult&)>& whole, Run& run) {
  const double client = f.client_cpu_seconds(way);
  const unsigned long long client_waits = f.client_waits(way);
  const double sshd = bench::descendants_cpu_seconds(f.server->pid());
  const double app = bench::cpu_seconds(f.app.pid());
  const bench::SystemCalls sshd_calls = bench::descendants_system_calls(f.server->pid());
  const double curl = waited_children_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const auto result = tc::test::run_command(argv, {}, std::chrono::minutes(10));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.curl_cpu = waited_children_cpu_seconds() - curl;  // curl is the one child waited for
  run.client_cpu = f.client_cpu_seconds(way) - client;
  run.client_waits = f.client_waits(way) - client_waits;
  run.sshd_cpu = bench::descendants_cpu_seconds(f.server->pid()) - sshd;
  run.app_cpu = bench::cpu_seconds(f.app.pid()) - app;
  run.sshd_calls = bench::descendants_system_calls(f.server->pid()) - sshd_calls;
  run.rate = units / run.seconds;
  return result.exit_code == 0 && whole(result);
}

size_t count_ok(const std::string& out) {
  size_t ok = 0;
  for (size_t at = out.find("200\n"); at != std::string::npos; at = out.find("200\n", at + 4)) ++ok;
  return ok;
}

struct Case {
  const char* name;
  double units;  // per run: bytes, or requests
  std::function<bool(const Fixture&, Way, Run&)> run;
};

bool bulk(const Fixture& f, Way way, Run& run) {
  std::vector<std::string> argv = f.curl(way);
  for (const char* a : {"-o", "/dev/null", "-w", "%{size_download}"}) argv.push_back(a);
  argv.push_back(f.base(way) + "/big?n=" + std::to_string(kTotal));
  return measure(f, way, argv, double(kTotal),
                 [](const tc::test::CommandResult& r) { return r.out == std::to_string(kTotal); }, run);
}

// curl's arguments for the same small page `count` times, from a config file.
std::vector<std::string> small_requests(const Fixture& f, Way way, const tc::test::TempDir& dir, int count) {
  const auto config = dir / (std::string("urls-") + std::to_string(way) + "-" + std::to_string(count));
  {
    std::ofstream out(config);
    for (int i = 0; i < count; ++i) out << "url = \"" << f.base(way) << "/hello\"\noutput = \"/dev/null\"\n";
  }
  std::vector<std::string> argv = f.curl(way);
  for (const char* a : {"-w", "%{http_code}\n"}) argv.push_back(a);
  argv.push_back("-K");
  argv.push_back(config.string());
  return argv;
}

bool keepalive(const Fixture& f, Way way, Run& run) {
  tc::test::TempDir dir;
  return measure(f, way, small_requests(f, way, dir, kRequests), kRequests,
                 [](const tc::test::CommandResult& r) { return count_ok(r.out) == size_t(kRequests); }, run);
}

bool parallel(const Fixture& f, Way way, Run& run) {
  tc::test::TempDir dir;
  std::vector<std::string> argv = small_requests(f, way, dir, kParallelRequests);
  argv.insert(argv.begin() + 1, {"-Z", "--parallel-max", std::to_string(kParallelConnections)});
  return measure(f, way, argv, kParallelRequests,
                 [](const tc::test::CommandResult& r) { return count_ok(r.out) == size_t(kParallelRequests); },
                 run);
}

struct Summary {
  double rate = 0, low = 0, high = 0;  // median and range of the rate
  double sshd_share = 0;               // median share of one core
  double app_share = 0;                // the app's, likewise
  double cpu_per_unit = 0;             // median client processor seconds per unit
  double curl_per_unit = 0;            // median curl processor seconds per unit
  double sshd_per_unit = 0;            // median sshd processor seconds per unit
  double sshd_reads = 0, sshd_writes = 0, sshd_waits = 0;  // medians per unit
  double client_waits = 0;                                 // median per unit
};

Summary summarize(const std::vector<Run>& runs, double units) {
  if (runs.empty()) return Summary{};
  std::vector<double> rates, shares, app_shares, cpu, curl, sshd, reads, writes, waits, client_waits;
  for (const Run& r : runs) {
    rates.push_back(r.rate);
    shares.push_back(r.sshd_cpu / r.seconds);
    app_shares.push_back(r.app_cpu / r.seconds);
    cpu.push_back(r.client_cpu / units);
    curl.push_back(r.curl_cpu / units);
    sshd.push_back(r.sshd_cpu / units);
    reads.push_back(double(r.sshd_calls.reads) / units);
    writes.push_back(double(r.sshd_calls.writes) / units);
    waits.push_back(double(r.sshd_calls.waits) / units);
    client_waits.push_back(double(r.client_waits) / units);
  }
  Summary s;
  s.rate = bench::median(rates);
  s.low = *std::min_element(rates.begin(), rates.end());
  s.high = *std::max_element(rates.begin(), rates.end());
  s.sshd_share = bench::median(shares);
  s.app_share = bench::median(app_shares);
  s.cpu_per_unit = bench::median(cpu);
  s.curl_per_unit = bench::median(curl);
  s.sshd_per_unit = bench::median(sshd);
  s.sshd_reads = bench::median(reads);
  s.sshd_writes = bench::median(writes);
  s.sshd_waits = bench::median(waits);
  s.client_waits = bench::median(client_waits);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string side = argc > 3 ? argv[3] : "";
  if (!side.empty() && side != "proxy" && side != "ssh") {
    std::fprintf(stderr, "the side is \"proxy\" or \"ssh\"\n");
    return 2;
  }
  const auto runs_side = [&](Way way) { return side.empty() || (side == "proxy") == (way == kProxy); };
  if (!tc::test::SshServer::unavailable().empty()) {
    std::printf("skipped: sshd cannot run here (%s)\n", tc::test::SshServer::unavailable().c_str());
    return 0;
  }
  Fixture f;
  if (!f.ready()) {
    std::fprintf(stderr, "the proxy or ssh -L did not start\n");
    return 1;
  }
  const Case cases[] = {{"bulk", double(kTotal), bulk},
                        {"keepalive", kRequests, keepalive},
                        {"parallel", kParallelRequests, parallel}};
  double ratio[3] = {};
  double cpu_per_gib[2] = {};
  double sshd_per_gib[2] = {};
  int index = 0;
  for (const Case& c : cases) {
    if (!only.empty() && only != c.name) {
      ++index;
      continue;
    }
    // Warm both ways up once (connections, the app's threads), unmeasured.
    Run warm;
    for (Way way : {kProxy, kOpenSsh})
      if (runs_side(way)) c.run(f, way, warm);
    std::vector<Run> results[2];
    for (int i = 0; i < runs * 2; ++i) {
      // The sides take turns at going first: P S, S P, P S, ...
      const Way way = (i / 2 + i) % 2 == 0 ? kProxy : kOpenSsh;
      if (!runs_side(way)) continue;
      Run run;
      if (!c.run(f, way, run)) {
        std::fprintf(stderr, "%s through %s: the work did not arrive whole\n", c.name, kWayNames[way]);
        return 1;
      }
      results[way].push_back(run);
    }
    Summary s[2] = {summarize(results[kProxy], c.units), summarize(results[kOpenSsh], c.units)};
    const bool bytes = index == 0;
    const double scale = bytes ? 1048576.0 : 1.0;
    for (Way way : {kProxy, kOpenSsh}) {
      if (!runs_side(way)) continue;
      const double per = bytes ? double(size_t(1) << 30) : 1000.0;
      const char* per_name = bytes ? "per GiB" : "per 1000 req";
      // sshd's calls per MiB of body, or per request.
      const double calls = bytes ? 1048576.0 : 1.0;
      std::printf("%-9s %-10s %s median %9.1f, range %9.1f to %9.1f; client CPU %s %.3f s (curl %.3f s), "
                  "%.1f waits %s\n",
                  c.name, kWayNames[way], bytes ? "MiB/s" : "req/s", s[way].rate / scale, s[way].low / scale,
                  s[way].high / scale, per_name, s[way].cpu_per_unit * per, s[way].curl_per_unit * per,
                  s[way].client_waits * calls, bytes ? "per MiB" : "per req");
      std::printf("%-9s %-10s sshd %3.0f%% of a core, CPU %s %.3f s; %s %.1f reads, %.1f writes, %.1f waits; "
                  "app %3.0f%% of a core\n",
                  "", "", s[way].sshd_share * 100, per_name, s[way].sshd_per_unit * per, bytes ? "per MiB" : "per req",
                  s[way].sshd_reads * calls, s[way].sshd_writes * calls, s[way].sshd_waits * calls,
                  s[way].app_share * 100);
      if (bytes) {
        cpu_per_gib[way] = s[way].cpu_per_unit * per;
        sshd_per_gib[way] = s[way].sshd_per_unit * per;
      }
    }
    ratio[index] = side.empty() ? s[kProxy].rate / s[kOpenSsh].rate : 0;
    std::printf("%-9s ratio %.2f (%d runs per side, %s, TCP congestion control %s)\n", c.name, ratio[index], runs,
                kCipher, bench::congestion_control().c_str());
    std::fflush(stdout);
    ++index;
  }
  if (sshd_per_gib[kProxy] > 0 && sshd_per_gib[kOpenSsh] > 0) {
    std::printf("sshd CPU per GiB: with the HTTP proxy %.3f s, with ssh -L %.3f s (ratio %.2f)\n",
                sshd_per_gib[kProxy], sshd_per_gib[kOpenSsh], sshd_per_gib[kProxy] / sshd_per_gib[kOpenSsh]);
  }
  std::printf("ratios: bulk=%.2f keepalive=%.2f parallel=%.2f cpu_per_gib=%.2f\n", ratio[0], ratio[1], ratio[2],
              cpu_per_gib[0] > 0 && cpu_per_gib[1] > 0 ? cpu_per_gib[0] / cpu_per_gib[1] : 0.0);
  return 0;
}
