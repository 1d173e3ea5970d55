// Helpers for tests of socket targets against the real sshd and the real
// remote helper: a small HTTP service on a Unix socket, a server layout with
// allowlists and registrations for a test account, and an event log that
// hands the packaged helper to the engine whenever it asks.
#ifndef TOVELSSH_SOCKET_TESTING_HPP
#define TOVELSSH_SOCKET_TESTING_HPP

#include "engine_testing.hpp"
#include "tc/test/process.hpp"
#include "tc/test/run_folder.hpp"
#include "tc/test/sshd.hpp"
#include "tovelssh/endpoint_records.h"
#include "tovelssh/socket_hosts.h"

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace socket_testing {

namespace fs = std::filesystem;

// Answers every request on a Unix socket with a small HTTP response naming
// the socket (or what `answer` makes of the request head), then closes the
// connection. One thread serves all clients.
class UnixHttpService {
 public:
  using Answer = std::function<std::string(const std::string& head)>;
  UnixHttpService(const fs::path& path, uid_t owner, mode_t mode, Answer answer = {})
      : path_(path), stop_(::eventfd(0, EFD_CLOEXEC)), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, so sun_path ends in a null byte whatever
    // the length of the path.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    // The steps run in this order because chown and chmod need the socket file that bind creates.
    // A group of -1 leaves the group as it is. If any step fails, listener_ goes back to -1 and no
    // thread starts; listening() is how a test notices, since the constructor does not throw for
    // it.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0 || ::chmod(path.c_str(), mode) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    // Started last, because serve() reads listener_ without a lock and must find it already set
    // and listening.
    thread_ = std::thread([this] { serve(); });
  }
  ~UnixHttpService() {
    uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable after this write and serve() sees the stop
    // at its next poll, even if it was busy with a client at the time. After a failed constructor
    // there is no thread to join, hence the joinable() test below.
    if (::write(stop_, &one, sizeof one) != sizeof one) std::abort();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    ::close(stop_);
    ::unlink(path_.c_str());
  }
  UnixHttpService(const UnixHttpService&) = delete;
  UnixHttpService& operator=(const UnixHttpService&) = delete;
  bool listening() const { return listener_ >= 0; }
  std::string body() const { return "hello from " + path_.filename().string(); }

 private:
  void serve() {
    std::map<int, std::string> clients;  // bytes of the request so far
    for (;;) {
      // The list is rebuilt every round: index 0 is the stop signal, 1 the listener, and clients
      // follow from 2. A client accepted in this round is therefore first polled in the next one.
      std::vector<pollfd> entries{{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& [fd, request] : clients) entries.push_back({fd, POLLIN, 0});
      if (::poll(entries.data(), entries.size(), -1) < 0) continue;
      if (entries[0].revents != 0) break;
      if (entries[1].revents != 0) {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Indexing the map is enough to add the client with an empty request.
        if (c >= 0) clients[c];
      }
      for (size_t i = 2; i < entries.size(); ++i) {
        if (entries[i].revents == 0) continue;
        const int c = entries[i].fd;
        char buffer[4096];
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n > 0) clients[c].append(buffer, static_cast<size_t>(n));
        // The request may arrive in pieces, so the search covers all the bytes gathered so far. If
        // "GET / HTTP/1.1\r\nHost: x\r\n" comes first, the client is kept; a following "\r\n"
        // completes the blank line and the answer goes out. A request body is not waited for. When
        // recv returns 0 or an error, neither this branch nor the answer applies and the
        // connection is just closed.
        if (n > 0 && clients[c].find("\r\n\r\n") == std::string::npos) continue;
        if (n > 0) {
          const std::string text = body();
          // For run/app.sock the default body is "hello from app.sock", 19 bytes, so
          // Content-Length is 19. A custom answer_ must return the complete response, status line
          // and headers included, because it is sent as it stands.
          const std::string response =
              answer_ ? answer_(clients[c])
                      : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
          (void)::send(c, response.data(), response.size(), MSG_NOSIGNAL);
        }
        ::close(c);
        // The entry has to go together with the descriptor: the system may give the same number to
        // the next client, which must start with an empty request. Erasing here does not disturb
        // the loop, which walks entries and not the map.
        clients.erase(c);
      }
    }
    for (const auto& [fd, request] : clients) ::close(fd);
  }

  fs::path path_;
  int stop_;
  Answer answer_;
  int listener_ = -1;
  std::thread thread_;
};

// An unknown name gives a zeroed entry, whose pw_uid is 0. The struct is copied but its text
// pointers still lead into storage that getpwnam may reuse, so keep to the numeric fields;
// ServerLayout uses pw_uid alone.
inline passwd account(const std::string& name) {
  passwd* entry = ::getpwnam(name.c_str());
  return entry != nullptr ? *entry : passwd{};
}

inline void write_file(const fs::path& path, const std::string& text, uid_t owner, mode_t mode) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the owner and mode change and before register_endpoint() renames the file. A file that could
  // not be created makes the chown fail and ends the test program.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0 || ::chmod(path.c_str(), mode) != 0) std::abort();
}

// Missing parents are created too, but owner and mode are set on the last folder only. That is why
// ServerLayout calls this for every level of the account's configuration folder. The explicit
// chmod makes the mode independent of the umask.
inline void make_directory(const fs::path& path, uid_t owner) {
  fs::create_directories(path);
  if (::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0 || ::chmod(path.c_str(), 0755) != 0) std::abort();
}

// A server layout in a temporary folder for one test account:
//   config/                 the account's configuration folder (XDG_CONFIG_HOME
//                           of every SSH session, see sshd_lines)
//     tovelssh/http-unix.allow   lists run/app.sock and run/second.sock
//     tovelssh/endpoints.d/      registrations
//   run/app.sock            the account's web apps (and run/second.sock)
//   run/root.sock           root's web app, listed in system.allow
//   system.allow            a system allowlist (root's, given to the helper)
class ServerLayout {
 public:
  explicit ServerLayout(const std::string& user) : account_(account(user)) {
    // The account has to pass through this folder to reach its configuration and sockets, whatever
    // mode the temporary folder was created with.
    if (::chmod(dir_.path().c_str(), 0755) != 0) std::abort();
    make_directory(dir_ / "config", account_.pw_uid);
    make_directory(dir_ / "config" / "tovelssh", account_.pw_uid);
    make_directory(registrations(), account_.pw_uid);
    make_directory(dir_ / "run", 0);
    // The entries need not exist yet; tests create the sockets later. The comment line, the
    // indentation and the trailing remark are part of what the reader of the list has to cope with
    // before app_socket() counts as listed.
    write_file(dir_ / "config" / "tovelssh" / "http-unix.allow",
               "# the account's own web apps\n  " + app_socket().string() + "  # here\n" + second_socket().string() +
                   "\n",
               account_.pw_uid, 0644);
    write_file(system_allowlist(), root_socket().string() + "\n", 0, 0644);
  }
  fs::path folder() const { return dir_.path(); }
  fs::path app_socket() const { return dir_ / "run" / "app.sock"; }
  fs::path second_socket() const { return dir_ / "run" / "second.sock"; }
  fs::path root_socket() const { return dir_ / "run" / "root.sock"; }
  fs::path system_allowlist() const { return dir_ / "system.allow"; }
  fs::path registrations() const { return dir_ / "config" / "tovelssh" / "endpoints.d"; }
  uid_t uid() const { return account_.pw_uid; }
  std::vector<std::string> sshd_lines() const { return {"SetEnv XDG_CONFIG_HOME=" + (dir_ / "config").string()}; }
  // Writes a registration file of the account (atomically, as apps should).
  void register_endpoint(const std::string& file, const std::string& address_line, const std::string& name) const {
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // replaces an older registration in one step. Owner and mode are set before it, so a reader of
    // the final name finds a finished file. Registering "app" writes app.tmp, which then becomes
    // app.
    const fs::path temporary = registrations() / (file + ".tmp");
    write_file(temporary, "tovelssh-endpoints-v2\n" + address_line + "\n" + name + "\nregistered by a test\n",
               account_.pw_uid, 0644);
    fs::rename(temporary, registrations() / file);
  }

 private:
  passwd account_;
  tc::test::TempDir dir_;
};

// The base32 host name of a socket path.
inline std::string host_of(const fs::path& path) {
  // Zeroed so that the name can be returned as a C string. A path the engine refuses gives an
  // empty string.
  char out[256] = {};
  size_t length = 0;
  const std::string text = path.string();
  if (!tovelssh_unix_socket_host_name(text.data(), text.size(), out, &length)) return {};
  return out;
}

// The folder of the packaged helpers, beside the test programs.
inline std::string helpers_folder() {
  std::error_code error;
  // Going by the running program keeps the result independent of the working directory. If the
  // link cannot be read, self is empty and the result is the relative path "helpers".
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / "helpers").string();
}

// An event as these tests look at it.
struct Seen {
  int32_t kind = 0;
  uint64_t tag = 0;
  TovelSSHSessionPool* pool = nullptr;
  int32_t domain = 0;
  int32_t code = 0;
  uint32_t channel_reason = 0;
  std::string message;
  // SUDO_PASSWORD
  uint64_t request_id = 0;
  int32_t attempt = 0;
  std::string text;
  std::string previous_message;
  int32_t previous_domain = 0;
  int32_t previous_code = 0;
  // ENDPOINTS
  bool available = false;
  std::vector<std::string> addresses;
  // SOCKET_STATE
  std::string path;
  // -1 means that no SOCKET_STATE event filled this in, which keeps it apart from a reported 0.
  int32_t present = -1;
  // SOCKET_BRIDGES
  std::vector<TovelSSHSocketBridgeInfo> bridges;
  // The texts for bridges, index by index. The structs there are copied with their path pointers,
  // which still refer to the event's memory, so read the path from here.
  std::vector<std::string> bridge_paths;
  // PROXY_STARTED
  uint16_t port = 0;
  // ENDPOINT_ICON, HELPER_REPLY
  bool found = false;
  std::string data;
};

// Collects events on a thread of its own, so that the packaged helper (from
// the folder) is handed over whenever the engine asks, also while a test waits for
// something else.
class Events {
 public:
  // The queue is borrowed and must outlive this object. The thread takes events off it, so a test
  // should not poll the same queue itself meanwhile.
  explicit Events(TovelSSHEventQueue* queue, std::string folder = helpers_folder())
      : queue_(queue), folder_(std::move(folder)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Events() {
    uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) std::abort();
    thread_.join();
    ::close(stop_);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // The first event (oldest first) that matches; nullopt after the patience.
  template <typename Match>
  std::optional<Seen> wait(Match match) {
    return wait_for(match, engine_testing::kPatience);
  }
  // The same, waiting at most `limit`.
  template <typename Match, typename Duration>
  std::optional<Seen> wait_for(Match match, Duration limit) {
    std::unique_lock<std::mutex> guard(lock_);
    std::optional<Seen> found;
    // The predicate runs with lock_ held, so match must not call back into this object. A matching
    // event is removed and handed out once, while the others stay for later waits: with a socket
    // state and then the completion of tag 7 stored, completion(7) returns the second and leaves
    // the first. Events that arrived before the call count too, so a test may start waiting late.
    changed_.wait_for(guard, limit, [&] {
      for (size_t i = 0; i < seen_.size(); ++i) {
        if (match(seen_[i])) {
          found = seen_[i];
          seen_.erase(seen_.begin() + static_cast<std::ptrdiff_t>(i));
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Seen> completion(uint64_t tag) {
    // The tag alone is not enough, since other events carry a tag field as well. Completion kinds
    // are taken to be those numbered from TOVELSSH_EVENT_DONE up, as in copy().
    return wait([tag](const Seen& e) { return e.tag == tag && e.kind >= TOVELSSH_EVENT_DONE; });
  }
  std::optional<Seen> of_kind(int32_t kind) {
    return wait([kind](const Seen& e) { return e.kind == kind; });
  }

 private:
  // Turns an event into texts the test can keep, because the event's own memory is not relied on
  // after the next poll. The branches only point error at the error that belongs to the kind, and
  // the end of the method copies it in one place.
  static Seen copy(const TovelSSHEvent& event) {
    Seen seen;
    seen.kind = event.kind;
    seen.tag = event.tag;
    seen.pool = event.pool;
    const TovelSSHError* error = nullptr;
    switch (event.kind) {
      case TOVELSSH_EVENT_SUDO_PASSWORD: {
        const TovelSSHSudoPasswordRequest& r = event.data.sudo_password;
        seen.request_id = r.request_id;
        seen.attempt = r.attempt;
        seen.text.assign(reinterpret_cast<const char*>(r.text), r.text_length);
        // The error of the previous attempt has fields of its own; domain and code stay 0 for this
        // kind.
        seen.previous_domain = r.previous_error.domain;
        seen.previous_code = r.previous_error.code;
        if (r.previous_error.message != nullptr) {
          seen.previous_message.assign(r.previous_error.message, r.previous_error.message_length);
        }
        break;
      }
      case TOVELSSH_EVENT_ENDPOINTS: {
        const TovelSSHEndpointsNotice& n = event.data.endpoints;
        seen.available = n.available;
        for (uint64_t i = 0; i < n.count; ++i) {
          std::string line = std::string(n.records[i].kind) + " " + n.records[i].address;
          // Port 0 stands for an address without a port and is left out: a record with port 8080
          // becomes "kind address 8080", one with 0 just "kind address".
          if (n.records[i].port != 0) line += " " + std::to_string(n.records[i].port);
          seen.addresses.push_back(line);
        }
        std::sort(seen.addresses.begin(), seen.addresses.end());  // directory order is the file system's
        break;
      }
      case TOVELSSH_EVENT_SOCKET_STATE:
        seen.path.assign(event.data.socket_state.path, event.data.socket_state.path_length);
        seen.present = event.data.socket_state.present;
        break;
      case TOVELSSH_EVENT_CONNECT_FAILED:
        seen.path.assign(event.data.connect_failed.socket_path != nullptr ? event.data.connect_failed.socket_path : "",
                         event.data.connect_failed.socket_path_length);
        error = &event.data.connect_failed.error;
        break;
      default:
        break;
    }
    if (event.kind >= TOVELSSH_EVENT_DONE) {
      const TovelSSHCompletion& c = event.data.completion;
      error = &c.error;
      if (event.kind == TOVELSSH_EVENT_SOCKET_BRIDGES) {
        for (uint64_t i = 0; i < c.result.socket_bridges.count; ++i) {
          seen.bridges.push_back(c.result.socket_bridges.entries[i]);
          seen.bridge_paths.emplace_back(c.result.socket_bridges.entries[i].path,
                                         c.result.socket_bridges.entries[i].path_length);
        }
      } else if (event.kind == TOVELSSH_EVENT_PROXY_STARTED) {
        seen.port = c.result.proxy_started.port;
      } else if (event.kind == TOVELSSH_EVENT_ENDPOINT_ICON || event.kind == TOVELSSH_EVENT_HELPER_REPLY) {
        // Kept apart from the bytes, so that an empty result that was found differs from one that
        // was not.
        seen.found = c.result.data.found;
        if (c.result.data.data != nullptr) {
          seen.data.assign(reinterpret_cast<const char*>(c.result.data.data), c.result.data.length);
        }
      }
    }
    if (error != nullptr) {
      seen.domain = error->domain;
      seen.code = error->code;
      seen.channel_reason = error->channel_reason;
      if (error->message != nullptr) seen.message.assign(error->message, error->message_length);
    }
    return seen;
  }

  void run() {
    const int descriptor = tovelssh_event_queue_handle(queue_);
    for (;;) {
      pollfd entries[2] = {{stop_, POLLIN, 0}, {descriptor, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) continue;
      // Checked before the queue, so stopping wins over events that are still waiting there.
      if (entries[0].revents != 0) return;
      TovelSSHEvent event;
      // Takes one event at a time until the queue is empty, finishing with each before the next
      // poll.
      while (tovelssh_event_queue_poll(queue_, &event, 1) == 1) {
        if (event.kind == TOVELSSH_EVENT_HELPER_BINARY) {
          const TovelSSHHelperBinaryRequest& request = event.data.helper_binary;
          // Answered right here without taking lock_, and not stored, so a test never sees this
          // request in wait().
          tovelssh_answer_helper_binary(event.pool, request.request_id, request.platform, request.platform_length,
                                        folder_.c_str());
          continue;
        }
        // Copied before the lock is taken, to keep waiting tests blocked as briefly as possible.
        // All waiters are woken because each may be looking for a different event.
        Seen seen = copy(event);
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(std::move(seen));
        changed_.notify_all();
      }
    }
  }

  TovelSSHEventQueue* queue_;
  std::string folder_;
  int stop_;
  std::mutex lock_;
  std::condition_variable changed_;
  // Events not yet claimed by a wait, in order of arrival; guarded by lock_.
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace socket_testing

#endif
