// Stands in for tovel-cove-browser in tests: started by the broker like the
// browser (its two channel descriptors), it copies the channel's bytes to a
// third descriptor that the test holds and back, so that the test plays the
// browser over the real channel. A descriptor that travels beside the bytes
// (a proxy's listening socket) travels on with them. It ends when either side
// closes.
//
// A fourth descriptor, when given, carries the test's orders to act as a
// window that turns on its broker would: "link\t<target>\t<path>\n" puts a
// symbolic link at the path (what was there moves aside to "<path>.before"),
// made by this program, as the window's account and inside its sandbox. It
// answers "ok\n" or "failed <errno>\n".
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool copy(int from, int to) {
  char buffer[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec vector{buffer, sizeof buffer};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(from, &message, MSG_CMSG_CLOEXEC);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  int passed = -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
      std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
  for (ssize_t done = 0; done < got;) {
    iovec rest{buffer + done, static_cast<std::size_t>(got - done)};
    msghdr out{};
    out.msg_iov = &rest;
    out.msg_iovlen = 1;
    alignas(cmsghdr) char out_control[CMSG_SPACE(sizeof(int))] = {};
    if (passed >= 0) {
      out.msg_control = out_control;
      out.msg_controllen = sizeof out_control;
      cmsghdr* header = CMSG_FIRSTHDR(&out);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
    }
    const ssize_t sent = ::sendmsg(to, &out, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    if (passed >= 0) {
      ::close(passed);
      passed = -1;
    }
    done += sent;
  }
  return true;
}

// Carries out one order of the test; false when the test has gone.
bool obey(int orders) {
  char buffer[8192];
  const ssize_t got = ::read(orders, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  std::string order(buffer, static_cast<std::size_t>(got));
  int error = EINVAL;
  const std::size_t first = order.find('\t'), second = order.find('\t', first + 1);
  if (order.rfind("link\t", 0) == 0 && second != std::string::npos && order.back() == '\n') {
    const std::string target = order.substr(first + 1, second - first - 1);
    const std::string path = order.substr(second + 1, order.size() - second - 2);
    struct stat info {};
    error = 0;
    if (::lstat(path.c_str(), &info) == 0 && ::rename(path.c_str(), (path + ".before").c_str()) != 0) error = errno;
    if (error == 0 && ::symlink(target.c_str(), path.c_str()) != 0) error = errno;
  }
  const std::string answer = error == 0 ? "ok\n" : "failed " + std::to_string(error) + "\n";
  return ::write(orders, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const int channel_read = std::atoi(argv[1]);
  const int channel_write = std::atoi(argv[2]);
  const int test = std::atoi(argv[3]);
  const int orders = argc == 5 ? std::atoi(argv[4]) : -1;
  for (;;) {
    pollfd watch[3] = {{channel_read, POLLIN, 0}, {test, POLLIN, 0}, {orders, POLLIN, 0}};
    if (::poll(watch, orders >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (watch[0].revents != 0 && !copy(channel_read, test)) return 0;
    if (watch[1].revents != 0 && !copy(test, channel_write)) return 0;
    if (orders >= 0 && watch[2].revents != 0 && !obey(orders)) return 0;
  }
}
