// Processor time of processes, read from /proc, for the benchmarks that set
// the engine beside OpenSSH.
#ifndef TOVELSSH_BENCH_PROCESS_CPU_HPP
#define TOVELSSH_BENCH_PROCESS_CPU_HPP

#include "tc/test/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

// The median of a bench's runs; 0 for none.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// User and system seconds from a /proc stat file; 0 when it is gone.
inline double stat_cpu_seconds(const std::string& path) {
  std::ifstream in(path);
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

// The same for one process, all its threads (those gone included).
inline double cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

// This process without its main thread: the engine's own threads, where
// the bench's thread (starting curl, reading its output, reading /proc)
// would otherwise count as client work that ssh never does.
inline double own_threads_cpu_seconds() {
  const std::string self = std::to_string(::getpid());
  return cpu_seconds(::getpid()) - stat_cpu_seconds("/proc/" + self + "/task/" + self + "/stat");
}

// The same for every process below the given one (an sshd listener's
// connection processes).
inline double descendants_cpu_seconds(pid_t root) {
  double total = 0;
  for (pid_t pid : tc::test::descendants_of(root)) total += cpu_seconds(pid);
  return total;
}

// What a process asked of the kernel: its read and write system calls (of
// any kind: sockets, pipes, files) and how often it gave up the processor to
// wait. Per byte moved they show how a peer makes it work: small reads,
// partial writes, a wake-up per packet.
struct SystemCalls {
  unsigned long long reads = 0, writes = 0, waits = 0;
  SystemCalls& operator+=(const SystemCalls& o) {
    reads += o.reads;
    writes += o.writes;
    waits += o.waits;
    return *this;
  }
  SystemCalls operator-(const SystemCalls& o) const {
    SystemCalls d;
    d.reads = reads - o.reads;
    d.writes = writes - o.writes;
    d.waits = waits - o.waits;
    return d;
  }
};

inline SystemCalls system_calls(pid_t pid) {
  SystemCalls calls;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream io(dir + "/io");
  for (std::string name; io >> name;) {
    unsigned long long value = 0;
    io >> value;
    if (name == "syscr:") calls.reads = value;
    if (name == "syscw:") calls.writes = value;
  }
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) calls.waits = std::stoull(line.substr(24));
  }
  return calls;
}

// How often the threads of a process went to sleep waiting (each ends in
// a wake-up, which whoever sent the bytes pays for), the main thread left
// out when asked.
inline unsigned long long thread_waits(pid_t pid, bool without_main) {
  unsigned long long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    if (without_main && entry.path().filename() == std::to_string(pid)) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
    }
  }
  return total;
}

inline SystemCalls descendants_system_calls(pid_t root) {
  SystemCalls total;
  for (pid_t pid : tc::test::descendants_of(root)) total += system_calls(pid);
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
