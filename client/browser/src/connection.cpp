// Server sessions and the routing of the broker's events to them.
#include "tc/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>
#include <utility>

#include "tc/number_text.hpp"
#include "tc/sandbox.hpp"
#include "tc/session_client.hpp"
#include "tc/text.hpp"
#include "tc/ui.hpp"
#include "tovelssh/step_times.h"

namespace tc {
namespace {

// UI thread only, like everything of this file.
std::map<std::string, std::weak_ptr<Connection>>& connections_by_session() {
  // Holds weak pointers, so an entry never keeps a Connection alive: each lookup has to lock() and
  // accept null. An expired entry counts as an unknown session.
  static std::map<std::string, std::weak_ptr<Connection>> map;
  return map;
}

// Checked before the default routing is installed, since another start_connection_events call
// would replace the handler that receives the remaining events.
bool events_started = false;

struct Subscriber {
  std::vector<std::int32_t> kinds;
  std::function<void(const Packet&)> handler;
};
// Ordered by id, and ids only grow, so handlers run in the order in which they subscribed.
std::map<std::uint64_t, Subscriber>& subscribers() {
  static std::map<std::uint64_t, Subscriber> map;
  return map;
}
// Starts at 1 because an EventSubscription with id 0 owns nothing.
std::uint64_t next_subscriber = 1;

int read_int(const std::string& text) { return read_stoi(text); }

bool is_kind(const Packet& packet, Message message) { return packet.kind == kind_of(message); }

// The handlers are copied out before the first one runs, because a handler may subscribe or drop
// its own subscription, which would upset the loop over the map. A handler removed during the
// round therefore still gets this event and has to check its own state.
void tell_subscribers(const Packet& event) {
  std::vector<std::function<void(const Packet&)>> handlers;
  for (const auto& [id, subscriber] : subscribers())
    for (std::int32_t kind : subscriber.kinds)
      if (kind == event.kind) handlers.push_back(subscriber.handler);
  for (auto& handler : handlers) handler(event);
}

// Subscribers see each event first, whatever its kind. A session event then goes to its own
// connection, and what is neither that nor a one-field failure goes to the other handler.
void dispatch(const Packet& event, const std::function<void(const Packet&)>& other) {
  tell_subscribers(event);
  auto& map = connections_by_session();
  // The number of fields tells the failures apart: {"text"} comes from the broker itself, while
  // {"s1", "text"} belongs to session s1.
  if (is_kind(event, Message::Failed) && event.parts.size() == 1) {
    // The broker's own one-field failure is the pairing's, for the page that
    // asked for it; only the loss of the broker ends every session.
    if (!SessionClient::instance().delivering_broker_loss()) return;
    // A copy, because deliver() runs callbacks that may close connections and so erase entries of
    // the map.
    const auto copy = map;
    for (const auto& [id, weak] : copy) {
      auto connection = weak.lock();
      if (connection && !connection->closing) connection->deliver(event);
    }
    return;
  }
  // These kinds carry the session id as their first field. Once matched they never reach the other
  // handler, even when the session is unknown.
  if (is_kind(event, Message::Failed) || is_kind(event, Message::SocketGone) ||
      is_kind(event, Message::ForwardingDenied) || is_kind(event, Message::Endpoints) ||
      is_kind(event, Message::SessionState)) {
    if (event.parts.empty()) return;
    auto found = map.find(event.parts[0]);
    if (found == map.end()) return;
    auto connection = found->second.lock();
    // The entry goes before delivery, so a callback that looks the session up no longer finds it.
    // The connection was locked first, as found is invalid from here on.
    if (is_kind(event, Message::Failed)) map.erase(found);
    if (!connection || connection->closing) return;
    // The connection gets the fields without the id: {"s1", "a", "8080"} arrives as {"a", "8080"},
    // and the sizes checked in deliver() count that shorter form.
    Packet rest{event.kind, 0, std::vector<std::string>(event.parts.begin() + 1, event.parts.end())};
    connection->deliver(rest);
    wipe_parts(rest);
    return;
  }
  if (other) other(event);
}

}  // namespace

namespace {

// Returns 0 when the socket has no readable address; callers take anything below 1 as no port.
int port_of(const UniqueFd& listener) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  return ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0 ? ntohs(bound.sin_port) : 0;
}

// The server set up ahead of its open (one at a time), and a count that
// tells a late broker answer from the current preparation.
struct PreparedServer {
  std::string server_id;
  UniqueFd listener;
  // Grows with each drop_prepared(), also when the slot was already empty, so no answer to an
  // earlier request can match again.
  std::uint64_t generation = 0;
};

PreparedServer& prepared_server() {
  // Never destroyed: the UI loop may still run callbacks at exit.
  static auto* prepared = new PreparedServer();
  return *prepared;
}

}  // namespace

// Makes the listener first and then asks the broker for the profile folder. The callback gets the
// folder and port, or an empty folder and 0 when the broker refuses; it is not called when this
// preparation is dropped or replaced before the answer.
void Connection::prepare(const Server& server,
                         std::function<void(const std::string& profile_folder, int proxy_port)> prepared) {
  PreparedServer& slot = prepared_server();
  // The same server is already prepared or on its way, so its listener is kept and this call's
  // callback is not used.
  if (slot.server_id == server.id && slot.listener) return;
  drop_prepared();
  UniqueFd listener = make_loopback_listener();
  const int port = port_of(listener);
  if (port < 1) return;
  if (!events_started) start_connection_events({});
  slot.server_id = server.id;
  slot.listener = std::move(listener);
  // Read after drop_prepared() has moved it on. From 4 the drop makes 5, which the request
  // remembers; if open() then drops the slot, it holds 6 and the answer for 5 is ignored.
  const std::uint64_t generation = slot.generation;
  SessionClient::instance().request(
      Message::PrepareServer, {server.id}, [generation, port, prepared = std::move(prepared)](Packet reply) {
        PreparedServer& current = prepared_server();
        if (current.generation != generation || !current.listener) return;  // taken or dropped meanwhile
        if (!is_kind(reply, Message::Ok) || reply.parts.size() != 1 || reply.parts[0].empty() ||
            !is_valid_utf8(reply.parts[0])) {
          // Emptied before the callback, so that the callback may start another preparation.
          drop_prepared();
          if (prepared) prepared({}, 0);
          return;
        }
        if (prepared) prepared(reply.parts[0], port);
      });
}

void Connection::drop_prepared() {
  PreparedServer& slot = prepared_server();
  slot.server_id.clear();
  slot.listener.reset();
  ++slot.generation;
}

// Returns before the session exists: session_id stays empty until the Ready reply. The reply
// handler holds the connection, so it outlives a caller that lets go of it early.
std::shared_ptr<Connection> Connection::open(const Server& server, std::function<void(std::string)> opened) {
  std::shared_ptr<Connection> connection(new Connection());
  if (!events_started) start_connection_events({});
  // The browser's network is its own loopback only: the session proxy
  // listens on a socket made here (or when the server was prepared), and
  // this process's copy goes once sent.
  UniqueFd listener;
  // The listener must be moved out before drop_prepared(), which would close it. A slot prepared
  // for another server is discarded and a new listener made.
  if (PreparedServer& slot = prepared_server(); slot.server_id == server.id) listener = std::move(slot.listener);
  drop_prepared();
  if (!listener) listener = make_loopback_listener();
  // Read while this process still has the socket; the handler needs the number after the listener
  // has gone out of scope.
  const int listener_port = port_of(listener);
  SessionClient::instance().request(
      Message::OpenServer, {server.id},
      [connection, opened = std::move(opened), listener_port](Packet reply) {
        // One handler serves both replies: a SessionProfile lets the browser prepare early, and
        // anything else settles the open.
        if (is_kind(reply, Message::SessionProfile))
          connection->apply_profile(reply, listener_port);
        else
          connection->apply_ready(reply, opened);
        wipe_parts(reply);
      },
      listener.get());
  tovelssh_step_mark("window: open request sent");
  return connection;
}

Connection::~Connection() = default;

// Useful only before Ready: once session_id is set, or the connection is closing, a profile is
// ignored.
void Connection::apply_profile(const Packet& reply, int listener_port) {
  if (closing || !session_id.empty() || reply.parts.size() != 1 || !is_valid_utf8(reply.parts[0])) return;
  if (listener_port < 1 || !on_preparing) return;
  // Only once: the callback may start a web engine.
  const auto preparing = std::exchange(on_preparing, nullptr);
  preparing(reply.parts[0], listener_port);
}

// An empty result means success and any other text is the reason for failure. Exceptions from the
// checks below become that text, with session_id already set so that close() can still end the
// session.
void Connection::apply_ready(Packet& reply, const std::function<void(std::string)>& opened) {
  tovelssh_step_mark("window: ready received");
  std::string result;
  // The fields in order are session id, proxy port, proxy user, proxy password, challenge, profile
  // folder, user name and home page.
  if (is_kind(reply, Message::Ready) && reply.parts.size() == 8) {
    try {
      session_id = reply.parts[0];
      // Registered before the other fields are checked, so events reach the connection from here
      // on and close() has an entry to erase.
      connections_by_session()[session_id] = weak_from_this();
      if (closing) {
        // The user gave up while connecting: now the session can be named.
        closing = false;
        // close() does its work only while closing is false, hence the reset above. With
        // session_id known it can now send the Close that the first call could not, and opened is
        // not called.
        close({});
        return;
      }
      const int port = read_int(reply.parts[1]);
      if (port < 1 || port > 65535) throw std::runtime_error("Invalid proxy port.");
      proxy_port = port;
      user_name = reply.parts[6];
      home_page = reply.parts[7];
      if (!is_valid_utf8(reply.parts[5])) throw std::runtime_error("Invalid UTF-8 text.");
      profile_folder = reply.parts[5];
      // Filled aside and moved in whole, so credentials is never seen half set.
      auto fresh = std::make_unique<ProxyCredentials>();
      fresh->user = SecretString(std::move(reply.parts[2]));
      fresh->password = SecretString(std::move(reply.parts[3]));
      fresh->challenge = reply.parts[4];
      credentials = std::move(fresh);
    } catch (const std::exception& e) {
      result = e.what();
    }
  } else if (is_kind(reply, Message::Failed)) {
    result = reply.parts.empty() ? std::string("Could not connect.") : reply.parts[0];
  } else {
    result = "Invalid proxy response.";
  }
  if (!closing && opened) opened(result);
}

// With a session, done waits for the broker's reply. Without one, on a repeated call or when the
// request throws, it is posted to the UI thread instead. A close before Ready only sets the flag,
// and apply_ready() finishes the job.
void Connection::close(Done done) {
  if (!closing) {
    closing = true;
    // Nothing needs the proxy's password any more.
    credentials.reset();
    if (!session_id.empty()) {
      connections_by_session().erase(session_id);
      try {
        // The handler takes a copy of done, since the original is still needed below if request()
        // throws.
        SessionClient::instance().request(Message::Close, {session_id}, [done](Packet reply) {
          wipe_parts(reply);
          if (done) done();
        });
        return;
      } catch (const std::exception&) {
        // The broker is gone: the session ended with it.
      }
    }
  }
  if (done) post_to_ui(std::move(done));
}

// On success done gets the address and the reply's third field; on failure an empty Address and
// the reason. Once the connection is closing, done is not called.
void Connection::home(AddressDone done, bool install) {
  if (closing) return;
  auto self = shared_from_this();
  SessionClient::instance().request(install ? Message::InstallHome : Message::OpenHome, {session_id},
                                    [self, done = std::move(done)](Packet reply) {
                                      if (self->closing) return;
                                      if (is_kind(reply, Message::HomeAddress) && reply.parts.size() == 3) {
                                        // Remembered as the home socket only when no home page is
                                        // set and the reply's third field is empty.
                                        if (self->home_page.empty() && reply.parts[2].empty())
                                          self->home_socket = reply.parts[1];
                                        if (done) done(Address{reply.parts[0], reply.parts[1]}, reply.parts[2]);
                                        return;
                                      }
                                      if (done)
                                        done(Address{}, reply.parts.empty() ? std::string("Home is unavailable.")
                                                                            : reply.parts[0]);
                                    });
}

// Answers at once with the address unchanged and an empty error text.
void Connection::resolve(const Address& address, const AddressDone& done) {
  if (!closing && done) done(address, std::string());
}

// Any reply other than a single icon field gives an empty string; a closing connection gives no
// answer.
void Connection::endpoint_icon(const EndpointEntry& entry, std::function<void(std::string)> done) {
  if (closing) return;
  auto self = shared_from_this();
  SessionClient::instance().request(
      Message::EndpointIcon, {session_id, entry.kind, entry.address, std::to_string(entry.port)},
      [self, done = std::move(done)](Packet reply) {
        if (self->closing || !done) return;
        if (is_kind(reply, Message::EndpointIcon) && reply.parts.size() == 1)
          done(reply.parts[0]);
        else
          done(std::string());
      });
}

void Connection::store_endpoint_icon(const EndpointEntry& entry, std::string png) {
  if (closing) return;
  SessionClient::instance().request(Message::StoreEndpointIcon,
                                    {session_id, entry.kind, entry.address, std::to_string(entry.port),
                                     std::move(png)},
                                    [](Packet reply) { wipe_parts(reply); });
}

// Events whose field count does not fit are dropped without a change of state. Failed is accepted
// with any count, and its first field is the reason.
void Connection::deliver(const Packet& event) {
  if (is_kind(event, Message::Endpoints) && event.parts.size() == 1) {
    decode_endpoints(event.parts[0], endpoint_records);
    // Copied so that an observer may remove itself, or add another, while the loop runs.
    const auto observers = endpoint_observers;
    for (const auto& [key, observer] : observers)
      if (observer) observer();
  } else if (is_kind(event, Message::SocketGone) && event.parts.size() == 1) {
    if (on_app_stopped) on_app_stopped(event.parts[0]);
  } else if (is_kind(event, Message::ForwardingDenied) && event.parts.size() == 2) {
    int port = 0;
    try {
      port = read_int(event.parts[1]);
    } catch (const std::exception&) {
      return;
    }
    if (port < 1 || port > 65535) return;
    const auto observers = forwarding_observers;
    for (const auto& [key, observer] : observers)
      if (observer) observer(event.parts[0], port);
  } else if (is_kind(event, Message::SessionState) && event.parts.size() == 2) {
    // An unknown state returns before any field or callback is touched.
    if (event.parts[0] == session_reconnecting)
      reconnecting = true;
    else if (event.parts[0] == session_connected)
      reconnecting = false;
    else
      return;
    // The reason exists only while reconnecting: a connected event clears it even if it carries
    // text.
    reconnect_reason = reconnecting ? event.parts[1] : std::string();
    if (on_session_state) on_session_state(reconnecting ? event.parts[1] : std::string());
  } else if (is_kind(event, Message::Failed)) {
    // Set before on_closed runs, so the callback already sees the final state. closing stays
    // false, so close() can still follow.
    closed = true;
    reconnecting = false;
    reconnect_reason.clear();
    if (on_closed) on_closed(event.parts.empty() ? std::string("The server disconnected.") : event.parts[0]);
  }
}

// Calling this again installs a new handler, and with it a new receiver for the events not routed
// here.
void start_connection_events(std::function<void(const Packet&)> other) {
  events_started = true;
  SessionClient::EventHandler handler = [other = std::move(other)](const Packet& event) { dispatch(event, other); };
  SessionClient::instance().swap_event_handler(handler);
}

bool connection_events_started() { return events_started; }

// Drops its own subscription before taking over the other's, so assigning an empty object
// unsubscribes. The source's id becomes 0, or its destructor would erase the subscription just
// moved.
EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) subscribers().erase(id_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

EventSubscription::~EventSubscription() {
  if (id_ != 0) subscribers().erase(id_);
}

// The subscription lasts only as long as the returned object; a caller that discards it is
// unsubscribed at once.
EventSubscription subscribe_events(std::vector<std::int32_t> kinds, std::function<void(const Packet&)> handler) {
  const std::uint64_t id = next_subscriber++;
  subscribers()[id] = Subscriber{std::move(kinds), std::move(handler)};
  return EventSubscription(id);
}

// Null for an id that is unknown or closed, and for a connection that no longer exists.
std::shared_ptr<Connection> find_connection(const std::string& session_id) {
  auto found = connections_by_session().find(session_id);
  return found == connections_by_session().end() ? nullptr : found->second.lock();
}

// next_subscriber keeps counting, so an EventSubscription left from before cannot erase a newer
// subscriber under a reused id.
void reset_connections() {
  connections_by_session().clear();
  subscribers().clear();
  events_started = false;
}

}  // namespace tc
