// The hand-off of This PC connections: the broker connects on behalf of the
// local worker, which has no network, and passes the connected descriptor
// over the worker's channel (SCM_RIGHTS).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tc/local_failures.hpp"
#include "tc/local_worker.hpp"
#include "tc/messages.hpp"
#include "tc/pipe_access.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/sandbox.hpp"
#include "tc/secret.hpp"
#include "tc/this_pc.hpp"

namespace tc {
namespace {

// Handed to poll as milliseconds, so a wait that runs out after 5 seconds returns 0 and counts as
// a failed connection.
constexpr int connect_limit_ms = 5000;

[[noreturn]] void fail(const char* sentence) { throw std::runtime_error(sentence); }

// The pipe policy functions take C strings, which end at the first NUL. A name such as "ab\0cd"
// would be judged as "ab" while the caller still held the longer one, so it is refused before it
// gets there.
void check_pipe_name(const std::string& pipe) {
  if (pipe.find('\0') != std::string::npos) fail(pipe_character_message);
}

[[noreturn]] void not_listening() {
  throw LocalFailure("The local app is not listening on that port.", TOVELSSH_FAILURE_NOTHING_LISTENING);
}

// Reads the flags first and changes only O_NONBLOCK, so the descriptor's other status flags stay
// as they were. Returns false when either fcntl call fails.
bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Must not throw: it runs from a destructor in serve_local_worker, also while an exception is on
// its way out.
void wipe_packet(Packet& packet) noexcept {
  for (std::string& field : packet.parts) wipe(field);
}

}  // namespace

// Returns a connected, blocking socket to the loopback address of the chosen family; no other
// address can be reached through it. A refusal is thrown as LocalFailure with its kind, a timeout
// or other late error as a plain runtime_error. The UniqueFd closes the socket on each of those
// ways out.
UniqueFd pass_tcp_to_worker(std::int32_t port, bool ipv6) {
  if (port < 1 || port > 65535) fail("Invalid local port.");
  // Non-blocking for the connect only, so that the poll below can bound the wait.
  UniqueFd socket(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) fail("Could not create local connection.");
  // Large enough for either family. Zeroed, so the IPv6 flow and scope fields, which are not set
  // below, are 0.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  }
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // EINPROGRESS is the usual answer of a non-blocking connect, and after EINTR the attempt also
    // goes on in the kernel. Both are settled by the poll; calling connect again is not needed.
    if (errno != EINPROGRESS && errno != EINTR) not_listening();
    pollfd watch{socket.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&watch, 1, connect_limit_ms);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    // The poll also wakes for a connection that failed, so readiness alone proves nothing:
    // SO_ERROR holds the real result, 0 when connected.
    if (ready <= 0 || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
      fail("Could not connect to the local app.");
    // A refusal on loopback comes back after the connect call, from the poll.
    if (error == ECONNREFUSED) not_listening();
    if (error != 0) fail("Could not connect to the local app.");
  }
  // O_NONBLOCK belongs to the open file description, which a descriptor sent with SCM_RIGHTS
  // shares. Left set, the worker would receive a non-blocking socket.
  if (!set_blocking(socket.get(), true)) fail("Could not connect to the local app.");
  return socket;
}

// Returns the connected socket or throws; an empty descriptor never reaches the caller. The
// failure kind tells an app that is not listed from one that is not there and from other
// connection errors.
UniqueFd pass_pipe_to_worker(const std::string& pipe) {
  check_pipe_name(pipe);
  const std::string allowlist = pipe_allowlist_path();
  // The folder's own sentence, which names it: the pipe policy's error
  // buffer is too short for a long path.
  pipe_directory();
  char error[pipe_error_capacity] = {};
  bool missing = false;
  UniqueFd socket(connect_allowed_pipe(pipe.c_str(), allowlist.c_str(), error, &missing));
  if (socket) return socket;
  // Off the allowlist: what to write where, since the window is where a
  // person meets it.
  // The file may not be there yet, nor its folder; and a file that others
  // may write is no allowlist at all.
  if (std::strcmp(error, pipe_not_allowed_message) == 0)
    throw LocalFailure(std::string(pipe_not_allowed_message) + " To open this app, add the line " +
                           canonical_pipe_path(pipe) + " to " + allowlist +
                           ", then reload. Where its folder is missing, make it first (mkdir -p " +
                           std::filesystem::path(allowlist).parent_path().string() +
                           "); the file and its folder must be yours, and nobody else may write to them.",
                       TOVELSSH_FAILURE_NOT_ALLOWLISTED);
  throw LocalFailure(error, missing ? TOVELSSH_FAILURE_NOTHING_LISTENING : TOVELSSH_FAILURE_CONNECTION_FAILED);
}

// Answers one request at a time, with the request's own id in the reply, and has no normal end: it
// leaves only by an exception, from the channel or for a malformed request. While a connect waits,
// later requests wait too.
void serve_local_worker(Endpoint& channel) {
  for (;;) {
    Packet request = read_packet(channel);
    // Wipes the request's fields on each way out of the round: the normal end, both continues and
    // an exception. Declared after the request, so it runs while the strings still exist.
    struct Wipe {
      Packet& packet;
      ~Wipe() { wipe_packet(packet); }
    } wipe_request{request};
    // Thrown outside the try block, so a malformed request gets no Failed answer but ends the
    // whole loop.
    if (request.kind != kind_of(Message::LocalConnect) || request.parts.size() != 2) fail(invalid_local_request);
    const std::string& type = request.parts[1];
    if (type != local_ipv4 && type != local_ipv6 && type != local_pipe) fail(invalid_local_request);
    // Declared outside the try block because it must stay open until the Ready packet has been
    // written with it.
    UniqueFd passed;
    try {
      if (type == local_pipe)
        passed = pass_pipe_to_worker(request.parts[0]);
      else
        passed = pass_tcp_to_worker(std::stoi(request.parts[0]), type == local_ipv6);
    } catch (const LocalFailure& e) {
      // Two fields, sentence and failure kind; the general handler below has no kind to give and
      // sends the sentence alone. Either way the loop goes on to the next request.
      write_packet(channel, Packet{kind_of(Message::Failed), request.id, {e.what(), tovelssh_failure_field(e.kind())}});
      continue;
    } catch (const std::exception& e) {
      write_packet(channel, Packet{kind_of(Message::Failed), request.id, {e.what()}});
      continue;
    }
    // The worker owns the connection from here on; ours closes at once.
    write_packet_with_descriptor(channel, Packet{kind_of(Message::Ready), request.id, {type}}, passed.get());
  }
}

std::string pipe_allowlist_path() {
  std::string path;
  char error[pipe_error_capacity] = {};
  if (!user_pipe_allowlist_path(path, error)) throw std::runtime_error(error);
  return path;
}

// Not being listed is an ordinary false here; an exception means that the question could not be
// answered.
bool pipe_allowlist_state(const std::string& pipe, const std::string& allowlist_path) {
  check_pipe_name(pipe);
  bool listed = false;
  char error[pipe_error_capacity] = {};
  if (!allowlist_contains_pipe(pipe.c_str(), allowlist_path.c_str(), &listed, error)) throw std::runtime_error(error);
  return listed;
}

// Unlike pipe_allowlist_state, throws for a pipe that is not allowed as well, with the sentence
// the check left in the buffer.
void require_pipe_allowed(const std::string& pipe, const std::string& allowlist_path) {
  check_pipe_name(pipe);
  char error[pipe_error_capacity] = {};
  if (!pipe_is_allowlisted(pipe.c_str(), allowlist_path.c_str(), error)) throw std::runtime_error(error);
}

// The user's SID ends the name, so each user has a pipe name of their own. The joined path then
// goes through normalize_pipe_path, and only the canonical form is returned.
std::string home_app_pipe_name() {
  char sid[pipe_sid_capacity];
  char error[pipe_error_capacity] = {};
  if (!current_user_sid(sid, error)) throw std::runtime_error(error);
  const std::string path = std::string(pipe_prefix) + "org.toveldunes.TovelDunes." + sid;
  char canonical[pipe_path_capacity];
  if (!normalize_pipe_path(path.data(), path.size(), canonical, error)) throw std::runtime_error(error);
  return canonical;
}

}  // namespace tc
