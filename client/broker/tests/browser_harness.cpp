// Stands in for tovel-cove-browser in tests: started by the broker like the
// browser (its two channel descriptors), it copies the channel's bytes to a
// third descriptor that the test holds and back, so that the test plays the
// browser over the real channel. It ends when either side closes.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
// Started inside the sandbox, which forbids the ptrace the leak checker needs.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

bool copy(int from, int to) {
  char buffer[65536];
  const ssize_t got = ::read(from, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  for (ssize_t done = 0; done < got;) {
    const ssize_t sent = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += sent;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int channel_read = std::atoi(argv[1]);
  const int channel_write = std::atoi(argv[2]);
  const int test = std::atoi(argv[3]);
  for (;;) {
    pollfd watch[2] = {{channel_read, POLLIN, 0}, {test, POLLIN, 0}};
    if (::poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (watch[0].revents != 0 && !copy(channel_read, test)) return 0;
    if (watch[1].revents != 0 && !copy(test, channel_write)) return 0;
  }
}
