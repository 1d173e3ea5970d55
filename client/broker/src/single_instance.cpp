/*
 * Keeps one running instance per runtime folder and passes the links of later starts to it.
 * InstanceLock holds a file lock while the first instance lives; a start that cannot get it calls
 * hand_off_link, which sends one record over a Unix socket beside the lock and waits for a
 * one-byte answer. HandOffListener takes these records on its own thread and gives each link to
 * the receiver set at that moment. The lock must be taken before the listener is made and must
 * outlive it, because the listener removes and recreates the socket file without asking whose it
 * is.
 */
#include "tc/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tc/runtime_folder.hpp"
#include "tc/secret.hpp"

namespace tc {
namespace {

constexpr std::uint32_t record_type_link = 1;
constexpr int answer_limit_ms = 5000;
constexpr int hand_off_tries = 50;

std::filesystem::path lock_path() { return runtime_directory() / "broker.lock"; }
std::filesystem::path socket_path() { return runtime_directory() / "broker.sock"; }

// The path must leave room for a closing zero: on Linux sun_path has 108 bytes, so 107 fit, and a
// longer path is refused rather than cut.
bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

// The limit holds for each recv or send, not for the whole exchange; 5000 ms becomes 5 s and 0 µs.
// When it runs out, read_all and write_all return false.
void set_timeouts(int fd, int ms) {
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t got = ::recv(fd, bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE that would
    // end the program.
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

// The lock belongs to the open file, so the kernel drops it when the process dies, even in a
// crash; the file itself stays. Empty means another instance holds it, while any other failure
// throws.
std::optional<InstanceLock> InstanceLock::acquire() {
  int fd = -1;
  try {
    fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } catch (const std::exception&) {
    fd = -1;
  }
  if (fd < 0) throw std::runtime_error("Could not check for a running Tovel Cove.");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::runtime_error("Could not check for a running Tovel Cove.");
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

struct HandOffListener::State {
  int listener = -1;
  int stop = -1;
  std::mutex mutex;
  std::function<bool(const std::string&)> receiver;

  ~State() {
    if (listener >= 0) ::close(listener);
    if (stop >= 0) ::close(stop);
  }

  void serve_one(int client) {
    ucred peer{};
    socklen_t length = sizeof peer;
    // Only the user's own programs may hand links over.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return;
    set_timeouts(client, answer_limit_ms);
    std::uint32_t header[2];
    if (!read_all(client, header, sizeof header)) return;
    unsigned char answer = 0;
    // A wrong type or too long a link is answered with 0 before any memory is set aside for it.
    // Length 0 is valid: a plain start hands over an empty link.
    if (header[0] == record_type_link && header[1] <= max_link_bytes) {
      std::string link(header[1], '\0');
      WipeOnExit wipe_link(link);
      if (!read_all(client, link.data(), link.size())) return;
      std::function<bool(const std::string&)> deliver;
      {
        std::lock_guard lock(mutex);
        deliver = receiver;
      }
      // Until a receiver is set the answer stays 0, and the sender tries again.
      if (deliver && deliver(link)) answer = 1;
    }
    write_all(client, &answer, 1);
  }

  void run() {
    for (;;) {
      pollfd watch[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(watch, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is looked at before the listener, so no further client is taken once the end has been
      // asked for.
      if (watch[1].revents != 0) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve_one(client);
      ::close(client);
    }
  }
};

HandOffListener::HandOffListener() : state_(std::make_shared<State>()) {
  constexpr char failed[] = "Could not listen for other Tovel Cove windows.";
  sockaddr_un address;
  std::filesystem::path path;
  try {
    path = socket_path();
  } catch (const std::exception&) {
    throw std::runtime_error(failed);
  }
  if (!socket_address(path, address)) throw std::runtime_error(failed);
  state_->stop = ::eventfd(0, EFD_CLOEXEC);
  state_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state_->stop < 0 || state_->listener < 0) throw std::runtime_error(failed);
  // The lock is ours: a socket left by an instance that crashed is stale.
  ::unlink(path.c_str());
  // The umask makes bind create the socket file with mode 0600 from the start. It applies to the
  // whole process, so it is put back at once.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(state_->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(previous);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(state_->listener, 16) != 0)
    throw std::runtime_error(failed);
  thread_ = std::thread([state = state_] { state->run(); });
}

HandOffListener::~HandOffListener() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->stop, &one, sizeof one);
  thread_.join();
  try {
    ::unlink(socket_path().c_str());
  } catch (const std::exception&) {
  }
}

void HandOffListener::set_receiver(std::function<bool(const std::string&)> receiver) {
  std::lock_guard lock(state_->mutex);
  state_->receiver = std::move(receiver);
}

bool hand_off_link(const std::string& link, const std::function<bool()>& give_up) {
  if (link.size() > max_link_bytes) return false;
  sockaddr_un address;
  if (!socket_address(socket_path(), address)) return false;
  // The first instance may hold the lock but not listen yet, or have no receiver yet. With refused
  // connections, 50 tries with pauses of 100 ms cover about 5 s of its start.
  for (int attempt = 0; attempt < hand_off_tries; ++attempt) {
    if (give_up && give_up()) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      set_timeouts(fd, answer_limit_ms);
      bool taken = false;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::uint32_t header[2] = {record_type_link, static_cast<std::uint32_t>(link.size())};
        unsigned char answer = 0;
        taken = write_all(fd, header, sizeof header) && write_all(fd, link.data(), link.size()) &&
                read_all(fd, &answer, 1) && answer == 1;
      }
      ::close(fd);
      if (taken) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace tc
