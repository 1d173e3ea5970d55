// Processor time of processes, read from /proc, for the benchmarks that set
// the engine beside OpenSSH.
#ifndef TOVELSSH_BENCH_PROCESS_CPU_HPP
#define TOVELSSH_BENCH_PROCESS_CPU_HPP

#include "tc/test/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// The median of a bench's runs; 0 for none.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// User and system seconds of one process, all its threads; 0 when it is gone.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const size_t close = stat.rfind(')');
  unsigned long user = 0, system = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                  &system) != 2)
    return 0;
  return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

// The same for every process below the given one (an sshd listener's
// connection processes).
inline double descendants_cpu_seconds(pid_t root) {
  double total = 0;
  for (pid_t pid : tc::test::descendants_of(root)) total += cpu_seconds(pid);
  return total;
}

// The kernel's TCP congestion control for new connections ("cubic", "bbr"):
// on loopback it weighs on both sides' figures (with bbr a sender stalls
// whenever its receiver is slow to acknowledge), so the benchmarks print it.
inline std::string congestion_control() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_congestion_control");
  std::string name;
  if (!(in >> name)) name = "unknown";
  return name;
}

}  // namespace bench

#endif
