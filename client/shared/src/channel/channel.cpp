/*
 * Carries packets between two processes over a pair of one-way socket connections. write_packet
 * encodes a packet and sends it behind a four-byte length; read_packet reads that length, then the
 * body, and has decode_packet check it. Numbers travel with the lowest byte first. An Endpoint
 * owns its read and write descriptors and a stop descriptor, which stop_reader signals to end a
 * blocked read. Buffers that held a packet body are wiped, because parts may hold passwords.
 */
#include "tc/channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tc/secret.hpp"
#include "tc/text.hpp"

namespace tc {
namespace {

constexpr char invalid_message[] = "Invalid session protocol message.";
constexpr char disconnected[] = "The isolated session disconnected.";
// Four marker bytes and four 32-bit numbers: the constant 1, the kind, the id and the count of
// parts.
constexpr std::size_t header_size = 20;

[[noreturn]] void refuse() { throw std::runtime_error(invalid_message); }

void put_u32(std::vector<unsigned char>& out, std::uint32_t value) {
  out.push_back(static_cast<unsigned char>(value));
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value >> 16));
  out.push_back(static_cast<unsigned char>(value >> 24));
}

std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Which parts are binary: the endpoint snapshot of kind 35, the icon of kind 36
// and the icon stored with kind 37. Returns the size limit, or 0 for text.
std::size_t binary_part_limit(std::int32_t kind, std::size_t index, std::size_t count) {
  if (kind == 35 && index + 1 == count) return 1048576;
  if (kind == 36 && count == 1) return 65536;
  if (kind == 37 && ((count == 4 && index == 3) || (count == 5 && index == 4))) return 65536;
  return 0;
}

// Setting the descriptor to -1 makes a second call harmless; without it, a number reused by the
// system in the meantime could be closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads exactly `size` bytes, waiting on the stop descriptor at the same time.
void read_exact(Endpoint& endpoint, unsigned char* data, std::size_t size) {
  while (size > 0) {
    pollfd fds[2] = {{endpoint.read, POLLIN, 0}, {endpoint.stop, POLLIN, 0}};
    const int ready = ::poll(fds, endpoint.stop >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(disconnected);
    }
    // Stop wins over waiting data, so a read can end in the middle of a packet. The stream has
    // then lost its place and cannot be read further.
    if (endpoint.stop >= 0 && (fds[1].revents & POLLIN)) throw std::runtime_error(disconnected);
    // A hang-up without data also sets revents; the read below then returns 0 and reports the
    // disconnection.
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(endpoint.read, data, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) throw std::runtime_error(disconnected);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool write_exact(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return, where a plain write could end the
    // process with SIGPIPE. Descriptors that are not sockets refuse send with ENOTSOCK and take
    // the write instead.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Takes ownership of both descriptors at once. They are closed here on failure because the
// destructor does not run when a constructor throws.
Endpoint::Endpoint(int read_fd, int write_fd) : read(read_fd), write(write_fd) {
  stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    close_fd(write);
    close_fd(read);
    throw std::runtime_error("Could not create private session channels.");
  }
}

Endpoint::~Endpoint() {
  close_fd(write);
  close_fd(read);
  close_fd(stop);
}

// Each part follows the header as a length and its bytes, so a single part of 5 bytes makes a body
// of 20 + 4 + 5 = 29. Only count and sizes are checked here; the rules for text are applied by
// decode_packet. The caller has to wipe the result, as write_packet does.
std::vector<unsigned char> encode_packet(const Packet& packet) {
  if (packet.parts.size() > max_packet_parts) refuse();
  std::vector<unsigned char> body;
  try {
    body.reserve(header_size);
    body.insert(body.end(), {'T', 'C', 'I', 'P'});
    put_u32(body, 1);
    put_u32(body, static_cast<std::uint32_t>(packet.kind));
    put_u32(body, packet.id);
    put_u32(body, static_cast<std::uint32_t>(packet.parts.size()));
    for (const auto& part : packet.parts) {
      // The first test keeps part.size() + 4 from wrapping. The body never exceeds the limit, so
      // the subtraction cannot wrap either.
      if (part.size() > max_packet_body || part.size() + 4 > max_packet_body - body.size()) refuse();
      put_u32(body, static_cast<std::uint32_t>(part.size()));
      body.insert(body.end(), part.begin(), part.end());
    }
  } catch (...) {
    wipe(body);
    throw;
  }
  return body;
}

Packet decode_packet(const std::vector<unsigned char>& body) {
  if (body.size() < header_size || body.size() > max_packet_body) refuse();
  const unsigned char* data = body.data();
  if (std::memcmp(data, "TCIP", 4) != 0 || get_u32(data + 4) != 1) refuse();
  Packet packet;
  packet.kind = static_cast<std::int32_t>(get_u32(data + 8));
  packet.id = get_u32(data + 12);
  const std::uint32_t count = get_u32(data + 16);
  // Checked before the reserve, so that a count from the wire cannot demand an arbitrary amount of
  // memory.
  if (count > max_packet_parts) refuse();
  packet.parts.reserve(count);
  std::size_t offset = header_size;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      // offset never passes the end of the body, so this subtraction cannot wrap; adding the
      // length to offset first could, where size_t has 32 bits.
      if (body.size() - offset < 4) refuse();
      const std::uint32_t length = get_u32(data + offset);
      offset += 4;
      if (body.size() - offset < length) refuse();
      packet.parts.emplace_back(reinterpret_cast<const char*>(data + offset), length);
      offset += length;
      const std::string& part = packet.parts.back();
      if (packet.kind == 35 && i + 1 == count && count > 2) refuse();
      if (const std::size_t limit = binary_part_limit(packet.kind, i, count); limit != 0) {
        if (part.size() > limit) refuse();
      } else {
        // Text parts must be valid UTF-8 without zero bytes; binary parts skip both tests and have
        // a size limit instead.
        if (part.find('\0') != std::string::npos) refuse();
        if (!is_valid_utf8(part)) throw std::runtime_error("Invalid UTF-8 text.");
      }
    }
    // Bytes left over after the last part make the whole packet invalid.
    if (offset != body.size()) refuse();
  } catch (...) {
    // Parts may hold passwords: nothing of a refused packet stays in memory.
    for (auto& part : packet.parts) wipe(part);
    throw;
  }
  return packet;
}

// Safe to call from several threads: the lock covers length and body together, so packets cannot
// interleave. After a failure the peer may have received part of a packet, and the stream is of no
// further use.
void write_packet(Endpoint& endpoint, const Packet& packet) {
  std::vector<unsigned char> body = encode_packet(packet);
  WipeOnExit wipe_body(body);
  unsigned char length[4];
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) length[i] = static_cast<unsigned char>(size >> (8 * i));
  std::lock_guard lock(endpoint.write_lock);
  if (!write_exact(endpoint.write, length, sizeof length) ||
      !write_exact(endpoint.write, body.data(), body.size()))
    throw std::runtime_error(disconnected);
}

// Blocks until a whole packet has arrived. No lock is taken, so just one thread may read from an
// endpoint at a time.
Packet read_packet(Endpoint& endpoint) {
  unsigned char length_bytes[4];
  read_exact(endpoint, length_bytes, sizeof length_bytes);
  const std::uint32_t length = get_u32(length_bytes);
  // The length is checked before the buffer is allocated from it.
  if (length < header_size || length > max_packet_body) refuse();
  std::vector<unsigned char> body(length);
  WipeOnExit wipe_body(body);
  read_exact(endpoint, body.data(), body.size());
  return decode_packet(body);
}

std::pair<std::unique_ptr<Endpoint>, std::unique_ptr<Endpoint>> create_private_channels() {
  // The -1 values let the failure path tell which descriptors were opened.
  int to_parent[2] = {-1, -1};  // the child writes [1], the parent reads [0]
  int to_child[2] = {-1, -1};   // the parent writes [1], the child reads [0]
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_parent) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_child) != 0) {
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
      if (fd >= 0) ::close(fd);
    throw std::runtime_error("Could not create private session channels.");
  }
  // Each pair carries one direction only.
  ::shutdown(to_parent[0], SHUT_WR);
  ::shutdown(to_child[0], SHUT_WR);
  auto parent = std::make_unique<Endpoint>(to_parent[0], to_child[1]);
  auto child = std::make_unique<Endpoint>(to_child[0], to_parent[1]);
  return {std::move(parent), std::move(child)};
}

// Keeps the descriptors from being inherited by programs started later, without losing other
// flags. The stop descriptor was created with that flag.
void protect_endpoint(Endpoint& endpoint) {
  for (const int fd : {endpoint.read, endpoint.write}) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
      throw std::runtime_error("Could not protect session handles.");
  }
}

// Ends a reader blocked in read_exact and waits for its thread. The read throws, so the thread
// function must catch that exception, or the process terminates. Nothing here resets the signal:
// later reads on the endpoint fail too.
void stop_reader(Endpoint& endpoint, std::thread& reader) {
  if (!reader.joinable()) return;
  const std::uint64_t one = 1;
  // The stop descriptor stays readable, so a reader that has not reached its
  // poll yet still sees it.
  [[maybe_unused]] const ssize_t n = ::write(endpoint.stop, &one, sizeof one);
  reader.join();
}

// Accepts plain decimal digits up to the largest int; null, empty and signed text is refused.
// read_fd may already be set when write_text turns out to be invalid, so use neither value after
// false.
bool parse_endpoint_arguments(const char* read_text, const char* write_text, int& read_fd, int& write_fd) {
  const auto parse = [](const char* text, int& out) {
    if (!text || !*text) return false;
    long value = 0;
    for (const char* p = text; *p; ++p) {
      if (*p < '0' || *p > '9') return false;
      value = value * 10 + (*p - '0');
      if (value > 0x7FFFFFFF) return false;
    }
    out = static_cast<int>(value);
    return true;
  };
  return parse(read_text, read_fd) && parse(write_text, write_fd);
}

}  // namespace tc
