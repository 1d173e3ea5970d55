/*
 * Forks processes that keep opening TCP connections to a loopback port, under the rights of a
 * given account. Each child runs churn() until it is killed and adds its successful connects to a
 * counter in memory shared with the parent. The destructor ends the children before it unmaps that
 * counter.
 */
#include "tc/test/connection_churn.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace tc::test {
namespace {

// How many connections each process holds open at once.
constexpr int held_per_process = 200;

// The child's loop: system calls alone, as after a fork in a threaded process.
[[noreturn]] void churn(int port, std::atomic<std::uint64_t>* counter) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  int held[held_per_process];
  for (int& fd : held) fd = -1;
  // The array is a ring: once it is full, `next` names the oldest connection. After slot 199 comes
  // slot 0, whose socket is closed and replaced.
  for (int next = 0;; next = (next + 1) % held_per_process) {
    if (held[next] >= 0) ::close(held[next]);
    held[next] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (held[next] >= 0 && ::connect(held[next], reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      counter->fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

ConnectionChurn::ConnectionChurn(int port, int processes, const std::string& account) {
  // Looked up before the fork, as getpwnam is not safe in the child of a threaded process.
  const passwd* entry = ::getpwnam(account.c_str());
  if (!entry) throw std::runtime_error("no account " + account);
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  // MAP_SHARED lets parent and children see the same counter after the fork; private memory would
  // be copied on write.
  counter_ = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                    -1, 0);
  if (counter_ == MAP_FAILED) throw std::runtime_error("no shared counter");
  auto* counter = new (counter_) std::atomic<std::uint64_t>(0);
  const pid_t parent = ::getpid();
  for (int i = 0; i < processes; ++i) {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("could not start a churning process");
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Groups go first and the user last, because giving up root's user id also gives up the
      // right to change groups.
      if (::getppid() != parent || ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0)
        ::_exit(1);
      churn(port, counter);
    }
    children_.push_back(child);
  }
}

ConnectionChurn::~ConnectionChurn() {
  // All are killed before the first wait, so none churns on while another is reaped.
  for (const pid_t child : children_) ::kill(child, SIGKILL);
  for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
  if (counter_ && counter_ != MAP_FAILED) ::munmap(counter_, sizeof(std::atomic<std::uint64_t>));
}

std::uint64_t ConnectionChurn::connections() const {
  return static_cast<const std::atomic<std::uint64_t>*>(counter_)->load(std::memory_order_relaxed);
}

}  // namespace tc::test
