// The SSH worker's socket-tab registry as the browser fills it: one report per
// tab, up to the 4096 tabs a connection may have, then a change of one tab in
// a full registry.
#include "tc/socket_tabs.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> tab(int number) {
  return {std::to_string(number), "/run/app" + std::to_string(number) + ".sock", ""};
}

void BM_ReportEveryTab(benchmark::State& state) {
  const int tabs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    tc::SocketTabRegistry registry;
    for (int number = 1; number <= tabs; ++number) registry.report(tab(number), 1.0);
    benchmark::DoNotOptimize(registry);
  }
  state.SetItemsProcessed(state.iterations() * tabs);
}
BENCHMARK(BM_ReportEveryTab)->Arg(256)->Arg(4096);

void BM_ChangeOneTabOfAFullRegistry(benchmark::State& state) {
  tc::SocketTabRegistry registry;
  for (int number = 1; number <= 4096; ++number) registry.report(tab(number), 1.0);
  int round = 0;
  for (auto _ : state) {
    registry.report({"17", "/run/other" + std::to_string(++round % 2) + ".sock", ""}, 2.0);
  }
}
BENCHMARK(BM_ChangeOneTabOfAFullRegistry);

}  // namespace

BENCHMARK_MAIN();
