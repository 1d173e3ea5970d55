// One server session that the broker runs for this browser, shared by every
// page that shows the server, and the dispatcher that routes the broker's
// events to the sessions they belong to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tc/address.hpp"
#include "tc/channel.hpp"
#include "tc/endpoint_entries.hpp"
#include "tc/endpoints_text.hpp"
#include "tc/secret.hpp"
#include "tc/servers.hpp"

namespace tc {

// The session proxy's Basic credentials and the challenge it sends.
struct ProxyCredentials {
  SecretString user;
  SecretString password;
  std::string challenge;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Done = std::function<void()>;
  using AddressDone = std::function<void(Address, std::string)>;

  // Sends OpenServer; `opened` runs once on the UI thread with "" after a
  // valid Ready, else with the error text, unless the connection is closing
  // by then. Throws the session client's errors.
  static std::shared_ptr<Connection> open(const Server& server, std::function<void(std::string)> opened);

  // Sets the server up ahead of its open, while the list shows: the broker
  // sets its profile folder aside (PrepareServer) and the session proxy's
  // listening socket is made now. `prepared` runs once on the UI thread with
  // the folder and the port, or with an empty folder and 0 when the broker
  // refused; never when another prepare or open came first. The next open of
  // that server uses both; an open of any server ends the preparation.
  static void prepare(const Server& server,
                      std::function<void(const std::string& profile_folder, int proxy_port)> prepared);
  // Ends a preparation that no open took.
  static void drop_prepared();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Asks the broker to end the session; `done` runs once on the UI thread.
  void close(Done done);
  void home(AddressDone done, bool install);
  void resolve(const Address& address, const AddressDone& done);
  void endpoint_icon(const EndpointEntry& entry, std::function<void(std::string)> done);
  void store_endpoint_icon(const EndpointEntry& entry, std::string png);
  // Applies one event whose session identifier was already taken off.
  void deliver(const Packet& event);

  std::unique_ptr<ProxyCredentials> credentials;
  std::function<void(const std::string&)> on_app_stopped;
  std::function<void(const std::string&)> on_closed;
  // The session's SSH connection was lost and is being made again (the
  // reason says why it was lost), or it was made again (an empty reason).
  std::function<void(const std::string& reason)> on_session_state;
  // Runs once, before `opened`, when the broker names the session's profile
  // folder while it connects: with it and the port the proxy will have.
  std::function<void(const std::string& profile_folder, int proxy_port)> on_preparing;
  std::map<const void*, std::function<void(const std::string& host, int port)>> forwarding_observers;
  EndpointRecords endpoint_records;
  std::map<const void*, std::function<void()>> endpoint_observers;
  std::string session_id;
  std::string user_name;
  std::string home_page;
  std::string home_socket;
  bool closing = false;
  bool closed = false;
  bool reconnecting = false;  // lost, and being made again: not live meanwhile
  std::string reconnect_reason;  // why it was lost, while it is made again
  std::string profile_folder;
  int proxy_port = 0;
  std::map<std::string, std::string> endpoint_icons;
  std::map<const void*, std::function<void()>> endpoint_icon_observers;

 private:
  Connection() = default;
  void apply_profile(const Packet& reply, int listener_port);
  void apply_ready(Packet& reply, const std::function<void(std::string)>& opened);
};

// Installs the event dispatcher in the session client; `other` receives the
// events that belong to no session (OpenLink, ServerIcon and the rest).
void start_connection_events(std::function<void(const Packet&)> other);
bool connection_events_started();

// A further receiver of some event kinds beside the dispatcher (the
// fetch-access page takes the pairing events). It hears them as long as the
// returned handle lives; the dispatcher keeps routing everything else.
class EventSubscription {
 public:
  EventSubscription() = default;
  EventSubscription(EventSubscription&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  EventSubscription& operator=(EventSubscription&& other) noexcept;
  ~EventSubscription();
  explicit EventSubscription(std::uint64_t id) : id_(id) {}

 private:
  std::uint64_t id_ = 0;
};
EventSubscription subscribe_events(std::vector<std::int32_t> kinds, std::function<void(const Packet&)> handler);

// The live session of an identifier, for tests and diagnostics.
std::shared_ptr<Connection> find_connection(const std::string& session_id);
// Forgets every session and subscription (tests start each case afresh).
void reset_connections();

}  // namespace tc
