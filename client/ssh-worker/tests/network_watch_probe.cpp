// Runs a worker loop with a network watch, prints "watching", then
// "changed" for the first change it reports, and exits 0. The system test
// starts it in a network namespace of its own and adds an address there.
#include <cstdio>

#include "tc/worker_loop.hpp"

int main() {
  tc::WorkerLoop loop;
  tc::NetworkWatch watch(loop, [&loop] { loop.quit(0); });
  if (!watch.watching_addresses()) {
    std::puts("no address watch");
    return 1;
  }
  std::puts("watching");
  std::fflush(stdout);
  const auto code = loop.run(std::chrono::seconds(60));
  std::puts(code ? "changed" : "nothing");
  return code ? 0 : 1;
}
