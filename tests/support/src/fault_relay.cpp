/*
 * Relays TCP connections from a loopback port to a target port and imitates network faults on the
 * way. One thread, in State::run, accepts clients, queues what it reads as timed pieces and writes
 * them to the other side when they are due. The public methods change the shared State under its
 * mutex and wake that thread through an eventfd, so a change takes hold without waiting for
 * traffic.
 */
#include "tc/test/fault_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tc::test {

namespace {

using Clock = std::chrono::steady_clock;

// The relay reads no more from a side while this much of it waits here, so
// that a stopped or slow side holds the other back instead of filling memory.
constexpr std::size_t kHeld = 256 * 1024;
// The most one read takes. The limit is checked before reading, so a way can go past kHeld by
// almost one piece: at most 262143 + 65536 bytes.
constexpr std::size_t kPiece = 64 * 1024;

// A stalled connection is neither read nor written but keeps its queue, and resume() sets it
// flowing again. A silent one is read and its bytes thrown away, and nothing here brings it back.
enum class Mode { flowing, stalled, silent };

// Bytes from one read, with the time from which they may be passed on. `sent` marks how far a
// partial send got.
struct Piece {
  Clock::time_point due;
  std::string bytes;
  std::size_t sent = 0;
};

// One way through a connection: bytes read from `from`, written to the other side.
struct Way {
  // In order of arrival. Only the front is considered for sending, so after the latency is lowered
  // a newer piece still cannot overtake an older one.
  std::deque<Piece> pieces;
  // Unsent bytes in `pieces`; it must change together with them, as can_read() relies on it.
  std::size_t held = 0;
  bool ended = false;     // `from` closed its sending side
  bool shut = false;      // passed on to the other side
  double allowance = 0;   // bytes the bandwidth limit lets through now
  Clock::time_point filled = Clock::now();
};

struct Connection {
  int fd[2] = {-1, -1};  // Side::client, Side::target
  Way way[2];            // indexed by the side the bytes come from
  Mode mode = Mode::flowing;
};

// Lingering for zero seconds makes close() send a reset and drop unsent data, instead of ending
// the connection in order.
void reset_and_close(int fd) {
  if (fd < 0) return;
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

}  // namespace

struct FaultRelay::State {
  int listener = -1;
  int wake = -1;
  int port = 0;
  int target_port = 0;
  std::thread thread;

  mutable std::mutex mutex;  // the settings and the connection list
  bool quit = false;
  std::chrono::milliseconds latency{0};
  std::size_t bandwidth = 0;
  bool not_read[2] = {false, false};
  std::list<Connection> connections;
  // Counts removals made outside the relay's thread: the thread's poll list
  // points into `connections`, and a cut while it waits frees those records.
  std::uint64_t removals = 0;
  std::size_t accepted = 0;
  // Atomic because forwarded() reads them without the mutex.
  std::atomic<std::uint64_t> forwarded[2] = {0, 0};

  // Pokes add up in the eventfd, so several before the thread looks cause one wake-up. A write
  // that fails because the counter is full loses nothing: the descriptor is readable already.
  void poke() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
  }

  void run();
  void accept_one();
  // The caller holds the mutex. Silent connections skip the kHeld check, since their bytes are not
  // queued.
  bool can_read(const Connection& c, int side) const {
    if (c.fd[side] < 0 || c.way[side].ended || not_read[side]) return false;
    if (c.mode == Mode::silent) return true;
    return c.mode == Mode::flowing && c.way[side].held < kHeld;
  }
  // False when the connection ended.
  bool read_side(Connection& c, int side);
  bool write_side(Connection& c, int side, Clock::time_point now);
  // Adds the bytes earned since the last call: at 1000 bytes a second, 50 ms add 50, up to a cap
  // of 100. The floor of 1.0 matters below 10 bytes a second: at 5 the cap would be 0.5, and no
  // whole byte could ever be sent.
  void refill(Way& way, Clock::time_point now) const {
    if (bandwidth == 0) return;
    const double seconds = std::chrono::duration<double>(now - way.filled).count();
    way.filled = now;
    // At most a tenth of a second's worth saved up, so a trickle stays one.
    way.allowance = std::min(way.allowance + seconds * static_cast<double>(bandwidth),
                             std::max(static_cast<double>(bandwidth) / 10, 1.0));
  }
};

FaultRelay::FaultRelay(int target_port) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.target_port = target_port;
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listener, 64) != 0)
    throw std::runtime_error("fault relay cannot listen");
  // The port was left 0 for the kernel to choose, so it is read back here.
  socklen_t length = sizeof address;
  ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length);
  s.port = ntohs(address.sin_port);
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) throw std::runtime_error("fault relay cannot make its wake-up descriptor");
  // Started last, when the descriptors the loop uses exist.
  s.thread = std::thread([&s] { s.run(); });
}

FaultRelay::~FaultRelay() {
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
  }
  // The wake-up ends a poll in progress. The join must come before the descriptors are closed,
  // because the loop uses them until it returns.
  state_->poke();
  state_->thread.join();
  for (Connection& c : state_->connections)
    for (const int fd : c.fd)
      if (fd >= 0) ::close(fd);
  ::close(state_->listener);
  ::close(state_->wake);
}

int FaultRelay::port() const { return state_->port; }

// Counts for bytes read from now on; queued pieces keep the due time they have.
void FaultRelay::set_latency(std::chrono::milliseconds one_way) {
  std::lock_guard lock(state_->mutex);
  state_->latency = one_way;
  state_->poke();
}

void FaultRelay::set_bandwidth(std::size_t bytes_per_second) {
  std::lock_guard lock(state_->mutex);
  state_->bandwidth = bytes_per_second;
  state_->poke();
}

// Affects the connections open now. Those accepted later start out flowing.
void FaultRelay::stall() {
  std::lock_guard lock(state_->mutex);
  for (Connection& c : state_->connections)
    if (c.mode == Mode::flowing) c.mode = Mode::stalled;
  state_->poke();
}

void FaultRelay::resume() {
  std::lock_guard lock(state_->mutex);
  for (Connection& c : state_->connections)
    if (c.mode == Mode::stalled) c.mode = Mode::flowing;
  state_->poke();
}

void FaultRelay::cut() {
  std::lock_guard lock(state_->mutex);
  for (Connection& c : state_->connections)
    for (int& fd : c.fd) {
      reset_and_close(fd);
      fd = -1;
    }
  state_->connections.clear();
  ++state_->removals;
  state_->poke();
}

// Drops what is queued both ways but leaves the sockets open, so neither peer sees an end or a
// reset.
void FaultRelay::go_silent() {
  std::lock_guard lock(state_->mutex);
  for (Connection& c : state_->connections) {
    c.mode = Mode::silent;
    for (Way& way : c.way) {
      way.pieces.clear();
      way.held = 0;
    }
  }
  state_->poke();
}

void FaultRelay::stop_reading(Side side, bool stopped) {
  std::lock_guard lock(state_->mutex);
  // The flag belongs to the side, not to a connection, so it also holds for connections accepted
  // later.
  state_->not_read[static_cast<int>(side)] = stopped;
  state_->poke();
}

std::size_t FaultRelay::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t FaultRelay::open() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

std::uint64_t FaultRelay::forwarded(Side from) const { return state_->forwarded[static_cast<int>(from)].load(); }

// Counts bytes in the kernel's receive buffers, which the relay has not read yet. Those already
// queued in a Way are not included.
std::size_t FaultRelay::waiting(Side from) const {
  std::lock_guard lock(state_->mutex);
  std::size_t total = 0;
  for (const Connection& c : state_->connections) {
    int queued = 0;
    const int fd = c.fd[static_cast<int>(from)];
    if (fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) total += static_cast<std::size_t>(queued);
  }
  return total;
}

void FaultRelay::State::accept_one() {
  const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) return;
  // Left blocking so that connect() gives its final result here; it becomes non-blocking
  // afterwards, as the loop needs. If the target refuses, the client gets a reset.
  const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(target_port));
  if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (target >= 0) ::close(target);
    reset_and_close(client);
    return;
  }
  ::fcntl(target, F_SETFL, ::fcntl(target, F_GETFL) | O_NONBLOCK);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A std::list keeps its elements in place, so the pointers run() holds in `owners` stay good
  // when one is added.
  Connection& c = connections.emplace_back();
  c.fd[0] = client;
  c.fd[1] = target;
  ++accepted;
}

bool FaultRelay::State::read_side(Connection& c, int side) {
  char buffer[kPiece];
  const ssize_t n = ::recv(c.fd[side], buffer, sizeof buffer, 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) {
    // Just noted here. write_side() passes the end on after the queued bytes, so none of them are
    // lost.
    c.way[side].ended = true;
    return true;
  }
  if (c.mode == Mode::silent) return true;
  Way& way = c.way[side];
  way.pieces.push_back(Piece{Clock::now() + latency, std::string(buffer, static_cast<std::size_t>(n)), 0});
  way.held += static_cast<std::size_t>(n);
  return true;
}

// Writes what is due from the other side's way to `side`.
bool FaultRelay::State::write_side(Connection& c, int side, Clock::time_point now) {
  // Bytes for side 1 came from side 0, and the other way round.
  const int from = 1 - side;
  Way& way = c.way[from];
  refill(way, now);
  while (!way.pieces.empty() && way.pieces.front().due <= now) {
    Piece& piece = way.pieces.front();
    std::size_t size = piece.bytes.size() - piece.sent;
    // Rounds down, so an allowance of 0.7 sends nothing and the piece waits for the next refill.
    if (bandwidth != 0) size = std::min(size, static_cast<std::size_t>(way.allowance));
    if (size == 0) return true;
    const ssize_t n = ::send(c.fd[side], piece.bytes.data() + piece.sent, size, MSG_NOSIGNAL);
    // A full socket buffer is no failure: the piece stays in front and goes on from `sent` next
    // time.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    piece.sent += static_cast<std::size_t>(n);
    way.held -= static_cast<std::size_t>(n);
    forwarded[from] += static_cast<std::uint64_t>(n);
    if (bandwidth != 0) way.allowance -= static_cast<double>(n);
    if (piece.sent == piece.bytes.size()) way.pieces.pop_front();
  }
  // Closes one direction alone; the other side may still send its answer.
  if (way.pieces.empty() && way.ended && !way.shut) {
    ::shutdown(c.fd[side], SHUT_WR);
    way.shut = true;
  }
  return true;
}

// Holds the mutex except while it polls. Writing happens at the top of each turn and reading at
// the end, so bytes just read go out in the next turn at the earliest.
void FaultRelay::State::run() {
  std::vector<pollfd> watches;
  std::vector<Connection*> owners;
  for (;;) {
    std::unique_lock lock(mutex);
    if (quit) return;
    const Clock::time_point now = Clock::now();
    // Write what is due first, then wait for what can happen next.
    for (auto it = connections.begin(); it != connections.end();) {
      Connection& c = *it;
      bool alive = true;
      if (c.mode == Mode::flowing)
        for (int side = 0; side < 2 && alive; ++side) alive = write_side(c, side, now);
      // Once both directions have ended, the sockets are closed in order; after a failed write
      // both get a reset.
      const bool done = c.mode == Mode::flowing && c.way[0].shut && c.way[1].shut;
      if (!alive || done) {
        for (const int fd : c.fd) {
          if (alive) {
            ::close(fd);
          } else {
            reset_and_close(fd);
          }
        }
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    watches.assign({pollfd{listener, POLLIN, 0}, pollfd{wake, POLLIN, 0}});
    owners.assign(2, nullptr);
    Clock::time_point next = now + std::chrono::milliseconds(200);
    for (Connection& c : connections) {
      for (int side = 0; side < 2; ++side) {
        short events = can_read(c, side) ? POLLIN : 0;
        const Way& toward = c.way[1 - side];
        if (c.mode == Mode::flowing && !toward.pieces.empty()) {
          const Clock::time_point due = toward.pieces.front().due;
          if (due > now) {
            next = std::min(next, due);
          } else if (bandwidth != 0 && toward.allowance < 1) {
            // The socket may well be writable while the allowance is short of one byte, so
            // watching for POLLOUT would spin. A short pause lets the allowance grow.
            next = std::min(next, now + std::chrono::milliseconds(5));
          } else {
            events |= POLLOUT;
          }
        }
        // A side with nothing to watch is left out: a closed peer would
        // otherwise wake the loop at once, again and again.
        watches.push_back(pollfd{events != 0 ? c.fd[side] : -1, events, 0});
        owners.push_back(&c);
      }
    }
    const std::uint64_t removals_seen = removals;
    lock.unlock();
    // Rounded down to whole milliseconds, so 0.4 ms becomes 0; the minimum of 1 below keeps the
    // loop from spinning.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    if (::poll(watches.data(), watches.size(), static_cast<int>(std::max<long long>(wait, 1))) < 0 && errno != EINTR)
      return;
    lock.lock();
    if (quit) return;
    // A cut may have come after poll returned and before its wake-up was seen:
    // `owners` then names freed connections.
    if (removals != removals_seen) continue;
    if (watches[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading sets the eventfd back to zero; otherwise the next poll would return at once.
      [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
      // Settings or the connection list changed: look again.
      continue;
    }
    if (watches[0].revents & POLLIN) accept_one();
    for (std::size_t i = 2; i < watches.size(); ++i) {
      Connection* c = owners[i];
      // After the listener and the eventfd come two entries for each connection: 2 and 3 are the
      // first one's client and target, 4 and 5 the second's.
      const int side = static_cast<int>((i - 2) % 2);
      // Asked again because settings may have changed during the poll, and because a failure on
      // side 0 may have just closed side 1 as well.
      if (!(watches[i].revents & (POLLIN | POLLHUP | POLLERR)) || !can_read(*c, side)) continue;
      if (!read_side(*c, side)) {
        // A reset from one side resets the other, unless the network is silent.
        if (c->mode == Mode::silent) {
          // Stops further reads of the broken side without closing anything, so the other peer
          // notices nothing.
          c->way[side].ended = true;
          continue;
        }
        for (int& fd : c->fd) {
          reset_and_close(fd);
          fd = -1;
        }
      }
    }
    // Connections closed above are removed only now, as `owners` pointed at them during the loop.
    connections.remove_if([](const Connection& c) { return c.fd[0] < 0; });
  }
}

}  // namespace tc::test
