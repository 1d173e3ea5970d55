// The browser's one client of its private channel to the broker: requests
// with fresh identifiers and their replies, events (identifier 0) handed to
// one handler on the UI thread, and the loss of the broker turned into
// failures of every waiting request and one last event.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tc/channel.hpp"
#include "tc/messages.hpp"
#include "tc/servers.hpp"

namespace tc {

inline constexpr std::size_t max_pending_requests = 64;
inline constexpr char broker_unavailable[] = "The session broker is unavailable.";
inline constexpr char too_many_requests[] = "Too many pending session requests.";
inline constexpr char broker_silent[] = "The Tovel Cove broker did not answer.";
// How long the UI thread waits for the server list when it opens a window.
inline constexpr std::chrono::seconds list_wait_limit{60};
inline constexpr char broker_stopped[] = "The Tovel Cove broker stopped. Close Tovel Cove and open it again.";

// Overwrites every part of the packet with zeros and drops them.
void wipe_parts(Packet& packet) noexcept;

// Wipes the packet's parts when it goes out of scope.
class PartsWipe {
 public:
  explicit PartsWipe(Packet& packet) noexcept : packet_(packet) {}
  PartsWipe(const PartsWipe&) = delete;
  PartsWipe& operator=(const PartsWipe&) = delete;
  ~PartsWipe() { wipe_parts(packet_); }

 private:
  Packet& packet_;
};

class SessionClient {
 public:
  using ReplyHandler = std::function<void(Packet)>;
  using EventHandler = std::function<void(const Packet&)>;

  SessionClient() = default;
  ~SessionClient();
  SessionClient(const SessionClient&) = delete;
  SessionClient& operator=(const SessionClient&) = delete;

  // The process-wide instance.
  static SessionClient& instance();

  // Takes the channel over and starts reading it. Starting again ends the
  // previous channel first: its waiting requests are dropped uncalled.
  // Throws "Could not protect session handles.".
  void start(std::unique_ptr<Endpoint> endpoint, pid_t broker_pid);
  // Ends the reader and the channel; waiting handlers are dropped uncalled
  // and the event handler is removed (UI thread).
  void shutdown();

  // The reply handler runs once on the UI thread: with the reply, or with a
  // Failed packet when the broker is lost. Throws "The session broker is
  // unavailable.", "Too many pending session requests." or the write error.
  // A descriptor (>= 0) travels beside the request; the caller keeps its own.
  void request(Message kind, std::vector<std::string> parts, ReplyHandler on_reply, int descriptor = -1);
  // Blocks until the reply (never call it on the reader thread), at most
  // `limit` when one is given ("The Tovel Cove broker did not answer."). A
  // Failed reply is thrown as its part 0, or "The operation failed.".
  Packet call(Message kind, std::vector<std::string> parts,
              std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Throws the errors of call, "Invalid server list." and the reader's.
  std::vector<Server> list_servers();
  // Start the sharing program; failures are shown in an error box.
  void open_pairing_link(bool receive);
  void share_server(const std::string& server_id);

  // The common sending step; its handler runs on the reader thread.
  void send(Message kind, std::vector<std::string> parts, ReplyHandler on_reply, int descriptor = -1);

  // Exchanges the UI-thread event handler with the caller's (UI thread only).
  void swap_event_handler(EventHandler& handler) { events_.swap(handler); }

  // True while the event handler runs for the loss of the broker (the
  // session client's own "broker stopped" event, which the broker never sends).
  bool delivering_broker_loss() const noexcept { return delivering_loss_; }

  pid_t broker_pid() const noexcept { return broker_pid_; }
  std::size_t pending_count() const;
  std::uint32_t last_id() const;
  // Tests start numbering elsewhere to see it wrap.
  void set_last_id(std::uint32_t id);

 private:
  void read_loop(Endpoint* endpoint);
  void deliver_event(Packet packet, bool broker_lost = false);

  EventHandler events_;
  std::unique_ptr<Endpoint> endpoint_;
  std::thread reader_;
  mutable std::mutex lock_;
  std::map<std::uint32_t, ReplyHandler> pending_;
  std::uint32_t last_id_ = 0;
  bool stopped_ = false;
  bool delivering_loss_ = false;  // UI thread only
  bool stopping_ = false;  // shutdown asked: the reader ends quietly
  pid_t broker_pid_ = 0;
};

}  // namespace tc
