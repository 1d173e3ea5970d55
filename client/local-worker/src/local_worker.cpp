// The main program of tovel-cove-local: start-up from the broker, the
// listener, Ready, and the accept loop with one thread per connection, which
// also ends connections that did not send the session's credentials in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tc/local_worker.hpp"
#include "tc/messages.hpp"
#include "tc/sandbox.hpp"
#include "tc/secret.hpp"
#include "tc/unique_fd.hpp"

namespace tc {
namespace {

constexpr char listen_failed[] = "Could not listen for local browser traffic.";

// The reserve is the exact final length, (n + 2) / 3 * 4, so two bytes give 4 characters and the
// appends never move the text to a new block. That matters because the input holds a password, and
// a block left behind could not be wiped.
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned value = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(value >> shift) & 63];
  }
  // One or two bytes are left over; '=' fills the group up to four characters. For "a" (0x61)
  // value is 0x610000, the two lookups give 24 and 16, and the result is "YQ==".
  if (i < bytes.size()) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(value >> 18) & 63];
    out += alphabet[(value >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(value >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The browser's listening socket, or one of our own on 127.0.0.1.
UniqueFd browser_listener(int argc, char** argv) {
  // A fourth argument is the number of a socket this process already holds. Descriptors 0 to 2 are
  // the standard streams and are refused, and SO_ACCEPTCONN must show that the socket is already
  // listening.
  if (argc == 4) {
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(argv[3], &end, 10);
    int listening = 0;
    socklen_t length = sizeof listening;
    // errno catches a number too large for long, end == argv[3] an empty argument, and *end
    // trailing text as in "7x".
    if (errno != 0 || end == argv[3] || *end != '\0' || fd < 3 || fd > 1048576 ||
        ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
      throw std::runtime_error(listen_failed);
    return UniqueFd(static_cast<int>(fd));
  }
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) throw std::runtime_error(listen_failed);
  // The port stays zero, so the kernel picks a free one; listening_port reads it back for Ready.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 32) != 0)
    throw std::runtime_error(listen_failed);
  return listener;
}

int listening_port(int listener) {
  // Large enough for either family, as a socket handed over by the caller may be IPv6.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error(listen_failed);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  throw std::runtime_error(listen_failed);
}

struct Task {
  std::thread thread;
  // Shared with the thread, so the flag stays valid while the vector moves or erases its tasks.
  std::shared_ptr<std::atomic<bool>> done;
};

int serve(int argc, char** argv) {
  int read_fd = -1, write_fd = -1;
  if (!parse_endpoint_arguments(argv[1], argv[2], read_fd, write_fd))
    throw std::runtime_error("Invalid session handles.");
  Endpoint channel(read_fd, write_fd);
  protect_endpoint(channel);

  Packet startup = read_packet(channel);
  // Clears the user name and password on each way out of serve, exceptions included. It is
  // declared after startup and so is destroyed first, while the fields still exist.
  struct WipeStartup {
    Packet& packet;
    ~WipeStartup() {
      for (std::string& field : packet.parts) wipe(field);
    }
  } wipe_startup{startup};
  if (startup.kind != kind_of(Message::Startup) || startup.parts.size() != 3) return 2;
  SecretString expected(basic_credentials(startup.parts[0], startup.parts[1]));
  const std::string challenge = "Basic realm=\"" + startup.parts[2] + "\"";

  const UniqueFd listener = browser_listener(argc, argv);
  // Ready goes out only once the socket listens: a browser that connects at once is queued by the
  // kernel until the loop below accepts it.
  write_packet(channel, Packet{kind_of(Message::Ready), 0, {std::to_string(listening_port(listener.get()))}});

  // Accepts wait for deadlines too: the listener does not block.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  // A connection can vanish between poll and accept4. A blocking accept would then hold up the
  // loop, and with it end_overdue.
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) throw std::runtime_error(listen_failed);
  std::mutex channel_lock;
  ClientSlots slots(local_connection_limit, local_waiting_limit, local_arrival_limit);
  std::vector<Task> tasks;
  for (;;) {
    pollfd watch{listener.get(), POLLIN, 0};
    const int ready = ::poll(&watch, 1, slots.end_overdue());
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    // Finished threads are collected when the next connection arrives. A std::thread must be
    // joined before it is erased, since destroying a joinable one ends the process.
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (*it->done) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    std::shared_ptr<ClientSlots::Client> client = slots.arrive(std::move(accepted));
    // The context holds raw pointers to locals of serve, which is why the threads are joined
    // before the normal return. The lambda's own copy of client keeps that object alive for the
    // thread.
    LocalProxyContext context{&slots, client.get(), &expected.str(), &challenge, &channel_lock, &channel};
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      tasks.push_back(Task{std::thread([context, client, done] {
                             serve_browser_connection(context);
                             *done = true;
                           }),
                           done});
    } catch (...) {
      // No thread was started to serve this client, so its place is given back here.
      slots.release(*client);
      throw;
    }
  }
  for (Task& task : tasks) task.thread.join();
  return 0;
}

}  // namespace

// User "a" with password "b" gives "Basic YTpi". Both intermediate strings are wiped, so wiping
// the result is left to the caller.
std::string basic_credentials(const std::string& user, const std::string& password) {
  std::string pair = user + ":" + password;
  std::string encoded = base64(pair);
  wipe(pair);
  std::string out = "Basic " + encoded;
  wipe(encoded);
  return out;
}

// Gives 2 for a wrong argument count, a process outside the app container or a malformed Startup,
// 1 for an exception, and 0 when the accept loop ends. The count is checked first because serve
// reads argv[1] and argv[2].
int run_local_worker(int argc, char** argv) {
  try {
    if ((argc != 3 && argc != 4) || !in_app_container()) return 2;
    return serve(argc, argv);
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace tc
