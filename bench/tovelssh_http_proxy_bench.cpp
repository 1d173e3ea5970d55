// The HTTP proxy against OpenSSH's own forwarding, to the same web app on
// the server's side through one private sshd (aes128-gcm@openssh.com):
// curl fetches a 1 GiB body through the proxy and through `ssh -L`, then
// fetches a small page many times over one keep-alive connection each way.
// Prints the figures and their ratios. Needs root (the sshd fixture),
// openssh-client, curl and python3.
#include "http_proxy_testing.hpp"
#include "web_app.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr size_t kTotal = size_t(1) << 30;
constexpr int kRequests = 2000;
constexpr char kCipher[] = "aes128-gcm@openssh.com";

enum Way { kProxy = 0, kOpenSsh = 1 };
double download_rate[2];  // bytes per second
double request_rate[2];   // requests per second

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
  // curl's arguments for a URL path of the app, one way or the other.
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

  web_app::WebApp app;
  std::unique_ptr<tc::test::SshServer> server;
  std::unique_ptr<http_proxy_testing::ProxiedServer> proxied;
  int local_port = 0;
  std::unique_ptr<tc::test::Child> ssh;
  bool forwarding = false;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

bool usable(benchmark::State& state) {
  if (!tc::test::SshServer::unavailable().empty()) {
    state.SkipWithError("sshd cannot run here");
    return false;
  }
  if (!fixture().ready()) {
    state.SkipWithError("the proxy or ssh -L did not start");
    return false;
  }
  return true;
}

void BM_Download(benchmark::State& state) {
  if (!usable(state)) return;
  const auto way = static_cast<Way>(state.range(0));
  Fixture& f = fixture();
  for (auto _ : state) {
    std::vector<std::string> argv = f.curl(way);
    for (const char* a : {"-o", "/dev/null", "-w", "%{size_download}"}) argv.push_back(a);
    argv.push_back(f.base(way) + "/big?n=" + std::to_string(kTotal));
    const auto start = std::chrono::steady_clock::now();
    const auto result = tc::test::run_command(argv, {}, std::chrono::minutes(10));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.exit_code != 0 || result.out != std::to_string(kTotal)) {
      state.SkipWithError("the body did not arrive whole");
      return;
    }
    state.SetIterationTime(seconds);
    download_rate[way] = double(kTotal) / seconds;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void BM_KeepAliveRequests(benchmark::State& state) {
  if (!usable(state)) return;
  const auto way = static_cast<Way>(state.range(0));
  Fixture& f = fixture();
  tc::test::TempDir dir;
  const auto config = dir / "urls";
  {
    std::ofstream out(config);
    for (int i = 0; i < kRequests; ++i) out << "url = \"" << f.base(way) << "/hello\"\noutput = \"/dev/null\"\n";
  }
  for (auto _ : state) {
    std::vector<std::string> argv = f.curl(way);
    for (const char* a : {"-w", "%{http_code}\n", "-K"}) argv.push_back(a);
    argv.push_back(config.string());
    const auto start = std::chrono::steady_clock::now();
    const auto result = tc::test::run_command(argv, {}, std::chrono::minutes(5));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t ok = 0;
    for (size_t at = result.out.find("200\n"); at != std::string::npos; at = result.out.find("200\n", at + 4)) ++ok;
    if (result.exit_code != 0 || ok != kRequests) {
      state.SkipWithError("not every request was answered");
      return;
    }
    state.SetIterationTime(seconds);
    request_rate[way] = kRequests / seconds;
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kRequests));
}

BENCHMARK(BM_Download)->Arg(kProxy)->Arg(kOpenSsh)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeepAliveRequests)
    ->Arg(kProxy)
    ->Arg(kOpenSsh)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (download_rate[kProxy] > 0 && download_rate[kOpenSsh] > 0) {
    std::printf("1 GiB body with curl (%s): HTTP proxy %.1f MiB/s, ssh -L %.1f MiB/s, ratio %.2f\n", kCipher,
                download_rate[kProxy] / 1048576, download_rate[kOpenSsh] / 1048576,
                download_rate[kProxy] / download_rate[kOpenSsh]);
  }
  if (request_rate[kProxy] > 0 && request_rate[kOpenSsh] > 0) {
    std::printf("%d keep-alive requests of a small page: HTTP proxy %.0f/s, ssh -L %.0f/s, ratio %.2f\n",
                kRequests, request_rate[kProxy], request_rate[kOpenSsh],
                request_rate[kProxy] / request_rate[kOpenSsh]);
  }
  return 0;
}
