// The session client: requests and replies over the broker channel, events
// to the UI thread, and the loss of the broker.
#include "tc/session_client.hpp"

#include <future>
#include <stdexcept>
#include <utility>

#include "tc/sandbox.hpp"
#include "tc/secret.hpp"
#include "tc/server_list_text.hpp"
#include "tc/ui.hpp"
#include "tovelssh/step_times.h"

namespace tc {

// Carries requests to the broker and matches each reply to its request by number. send stores the
// handler in pending_ and writes the packet; a reader thread runs read_loop, which takes the
// handler out again and calls it. request moves that call to the UI thread, call blocks on a
// future instead, and packets numbered 0 go to the event handler. lock_ guards the pending map,
// the last number and the two stop flags. Packet contents are wiped after use, also on the error
// paths.
void wipe_parts(Packet& packet) noexcept {
  for (auto& part : packet.parts) wipe(part);
  packet.parts.clear();
}

namespace {

void wipe_all(std::vector<std::string>& parts) noexcept {
  for (auto& part : parts) wipe(part);
}

// Has the form of the broker's own Failed reply, one part holding the text, so handlers need no
// separate case for a lost channel.
Packet failed_packet(std::uint32_t id, const std::string& text) {
  return Packet{kind_of(Message::Failed), id, {text}};
}

// Shows a Failed reply of a request that only the broker acts on.
void show_failure(const Packet& reply, const char* fallback) {
  if (reply.kind != kind_of(Message::Failed)) return;
  show_error(nullptr, reply.parts.empty() ? std::string(fallback) : reply.parts[0]);
}

}  // namespace

// Destroying a std::thread that is still joinable ends the process, so the reader has to be
// stopped first.
SessionClient::~SessionClient() { shutdown(); }

SessionClient& SessionClient::instance() {
  static SessionClient client;
  return client;
}

// May be called again to replace a running channel. The shutdown at the start also clears the
// event handler, so a handler set before this call is lost.
void SessionClient::start(std::unique_ptr<Endpoint> endpoint, pid_t broker_pid) {
  shutdown();
  broker_pid_ = broker_pid;
  protect_endpoint(*endpoint);
  {
    std::lock_guard guard(lock_);
    // Both flags are cleared before the reader starts; a stopping_ left over from the shutdown
    // would make read_loop end without reporting a loss.
    stopped_ = false;
    stopping_ = false;
  }
  endpoint_ = std::move(endpoint);
  // The reader gets a plain pointer, so endpoint_ has to outlive it; shutdown releases the
  // endpoint only after stop_reader.
  reader_ = std::thread(&SessionClient::read_loop, this, endpoint_.get());
}

void SessionClient::shutdown() {
  {
    std::lock_guard guard(lock_);
    // Set before the reader is stopped, so that read_loop takes its failing read for a deliberate
    // end and neither calls handlers nor reports a lost broker. New sends are refused from here
    // on.
    stopping_ = true;
  }
  if (endpoint_) stop_reader(*endpoint_, reader_);
  std::map<std::uint32_t, ReplyHandler> dropped;
  {
    std::lock_guard guard(lock_);
    // Swapped out so the handlers are destroyed after the lock is released; what they captured may
    // run code of its own when it goes.
    dropped.swap(pending_);
    stopped_ = true;
  }
  dropped.clear();
  endpoint_.reset();
  // Its receivers belong to the channel that ended.
  events_ = nullptr;
}

// Throws when the channel is down, when too many requests are waiting or when the write fails, and
// wipes the parts in each of these cases. The packet is written outside the lock, so the reader
// can go on matching replies meanwhile.
void SessionClient::send(Message kind, std::vector<std::string> parts, ReplyHandler on_reply, int descriptor) {
  std::uint32_t id = 0;
  Endpoint* endpoint = nullptr;
  {
    std::lock_guard guard(lock_);
    if (stopped_ || stopping_ || !endpoint_) {
      wipe_all(parts);
      throw std::runtime_error(broker_unavailable);
    }
    if (pending_.size() >= max_pending_requests) {
      wipe_all(parts);
      throw std::runtime_error(too_many_requests);
    }
    id = last_id_;
    // After 4294967295 the counter wraps to 0, which is skipped, and goes on to 1, or to 2 if 1 is
    // still waiting. The limit checked above guarantees that a free number exists.
    do {
      ++id;  // wraps at 2^32; 0 is the events' identifier
    } while (id == 0 || pending_.count(id) != 0);
    last_id_ = id;
    // Stored before the write, because the reply can arrive before the write returns and would
    // otherwise count as unexpected.
    pending_.emplace(id, std::move(on_reply));
    endpoint = endpoint_.get();
  }
  Packet packet{kind_of(kind), id, std::move(parts)};
  try {
    if (descriptor >= 0)
      write_packet_with_descriptor(*endpoint, packet, descriptor);
    else
      write_packet(*endpoint, packet);
  } catch (...) {
    wipe_parts(packet);
    std::lock_guard guard(lock_);
    // The request did not go out whole, so its entry is removed rather than left to use up a place
    // under the limit.
    pending_.erase(id);
    throw;
  }
  wipe_parts(packet);
}

void SessionClient::request(Message kind, std::vector<std::string> parts, ReplyHandler on_reply, int descriptor) {
  // The broker's own windows (update check, the default browser) take the
  // foreground by themselves on this desktop: nothing to hand over first.
  auto handler = std::make_shared<ReplyHandler>(std::move(on_reply));
  send(kind, std::move(parts), [handler](Packet reply) {
    // The posted closure shares one packet, so copying the closure makes no further copies of the
    // contents that would need wiping.
    auto shared = std::make_shared<Packet>(std::move(reply));
    post_to_ui([handler, shared] {
      // Declared ahead of the handler call, so its destructor runs even when the handler throws.
      PartsWipe wiper(*shared);
      if (*handler) (*handler)(std::move(*shared));
    });
  }, descriptor);
}

// Blocks the calling thread until the reader thread fulfils the promise. It must not be called
// from a handler that runs on the reader thread, which would then wait for itself. A Failed reply
// becomes an exception with the broker's text.
Packet SessionClient::call(Message kind, std::vector<std::string> parts,
                           std::optional<std::chrono::milliseconds> limit) {
  auto promise = std::make_shared<std::promise<Packet>>();
  std::future<Packet> future = promise->get_future();
  send(kind, std::move(parts), [promise](Packet reply) { promise->set_value(std::move(reply)); });
  // A late reply still finds its handler waiting and is dropped there: the
  // request stays pending so that it is not taken for a stray reply.
  if (limit && future.wait_for(*limit) != std::future_status::ready) throw std::runtime_error(broker_silent);
  Packet reply = future.get();
  if (reply.kind == kind_of(Message::Failed)) {
    // The text is copied first because wiping clears the parts.
    std::string text = reply.parts.empty() ? std::string("The operation failed.") : reply.parts[0];
    wipe_parts(reply);
    throw std::runtime_error(text);
  }
  return reply;
}

std::vector<Server> SessionClient::list_servers() {
  Packet reply = call(Message::ListServers, {}, list_wait_limit);
  if (reply.parts.size() != 1) {
    wipe_parts(reply);
    throw std::runtime_error("Invalid server list.");
  }
  std::vector<Server> servers;
  // The reply is wiped whether decoding succeeds or throws; only the decoded servers leave the
  // function.
  try {
    servers = decode_server_list(reply.parts[0]);
  } catch (...) {
    wipe_parts(reply);
    throw;
  }
  wipe_parts(reply);
  return servers;
}

void SessionClient::open_pairing_link(bool receive) {
  request(receive ? Message::ReceiveSharedServer : Message::OpenPairingLink, {},
          [](Packet reply) { show_failure(reply, "Could not open Vurur Access."); });
}

void SessionClient::share_server(const std::string& server_id) {
  request(Message::ShareServer, {server_id},
          [](Packet reply) { show_failure(reply, "Could not share this server."); });
}

// Includes calls that ran into their time limit, since their entries stay until a reply comes or
// the channel ends.
std::size_t SessionClient::pending_count() const {
  std::lock_guard guard(lock_);
  return pending_.size();
}

std::uint32_t SessionClient::last_id() const {
  std::lock_guard guard(lock_);
  return last_id_;
}

// The next request gets the following free number; setting 4294967295 makes the numbering continue
// at 1.
void SessionClient::set_last_id(std::uint32_t id) {
  std::lock_guard guard(lock_);
  last_id_ = id;
}

// Called on the reader thread, while the handler runs on the UI thread. delivering_loss_ is true
// only while the handler for a lost broker runs, and is reset on a throw too. Without a handler
// the packet is just wiped.
void SessionClient::deliver_event(Packet packet, bool broker_lost) {
  auto shared = std::make_shared<Packet>(std::move(packet));
  post_to_ui([this, shared, broker_lost] {
    PartsWipe wiper(*shared);
    if (events_) {
      // The handler may replace itself while it runs.
      EventHandler handler = events_;
      delivering_loss_ = broker_lost;
      try {
        handler(*shared);
      } catch (...) {
        delivering_loss_ = false;
        throw;
      }
      delivering_loss_ = false;
    }
  });
}

// Runs until something throws: a failed read, an unexpected reply or a handler's own exception.
// Each of these ends the channel, and its text is passed to the requests still waiting.
void SessionClient::read_loop(Endpoint* endpoint) {
  std::string failure;
  try {
    for (;;) {
      Packet packet = read_packet(*endpoint);
      if (packet.kind == kind_of(Message::Ready)) tovelssh_step_mark("window: ready read");
      if (packet.id == 0) {
        deliver_event(std::move(packet));
        continue;
      }
      // A session's profile comes ahead of its OpenServer's reply, which
      // stays awaited; one for a request no longer awaited is dropped.
      const bool interim = packet.kind == kind_of(Message::SessionProfile);
      ReplyHandler handler;
      {
        std::lock_guard guard(lock_);
        auto found = pending_.find(packet.id);
        if (found == pending_.end() && interim) {
          wipe_parts(packet);
          continue;
        }
        if (found == pending_.end()) {
          wipe_parts(packet);
          throw std::runtime_error("Unexpected broker reply.");
        }
        if (interim) {
          // Copied rather than moved, because the entry has to stay for the final reply under the
          // same number.
          handler = found->second;
        } else {
          handler = std::move(found->second);
          pending_.erase(found);
        }
      }
      // Called without the lock, so a handler can send another request, which takes the lock
      // itself.
      handler(std::move(packet));
      wipe_parts(packet);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }

  std::map<std::uint32_t, ReplyHandler> waiting;
  {
    std::lock_guard guard(lock_);
    // Set under the same lock as the swap below, so no request can slip into the map afterwards
    // and wait for a reply that never comes.
    stopped_ = true;
    if (stopping_) return;  // shutdown: the handlers are dropped uncalled
    waiting.swap(pending_);
  }
  // Each waiting request gets a failure under its own number, which also wakes threads blocked in
  // call. The loss event follows once these handlers have run.
  for (auto& [id, handler] : waiting) handler(failed_packet(id, failure));
  waiting.clear();
  deliver_event(failed_packet(0, broker_stopped), true);
}

}  // namespace tc
