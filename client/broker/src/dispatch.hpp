// The broker's answers to the browser's requests (every kind but OpenServer),
// one at a time on the browser channel's reader thread, and the helpers they
// share: saved-server look-ups, downloads, the clipboard, the default web
// browser and the programs the broker starts for the user.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_internal.hpp"
#include "desktop_requests.hpp"
#include "tc/broker.hpp"
#include "tc/channel.hpp"
#include "tc/sandbox.hpp"
#include "tc/servers.hpp"

namespace tc::broker {

// What the dispatch needs of the broker that owns it.
class DispatchHost {
 public:
  // Writes to the browser, unless the broker is stopping; wipes the fields.
  virtual void send(Packet packet) = 0;
  // A session that runs and is not closing; "The server is not connected." otherwise.
  virtual std::shared_ptr<Session> connected_session(const std::string& id) = 0;
  // The session of that identifier in whatever state, or null.
  virtual std::shared_ptr<Session> find_session(const std::string& id) = 0;
  virtual std::filesystem::path settings_folder() const = 0;
  // The run's session folder of the browser (empty before the start).
  virtual std::filesystem::path run_folder() const = 0;
  // Where tovel-cove-pairing, tovel-cove-vurur and tovel-cove-updater are.
  virtual std::filesystem::path program_folder() const = 0;
  virtual const std::atomic<bool>& stop_flag() const = 0;
  virtual const ServerEditor& server_editor() const = 0;
  // Installs the home application on this PC on a thread of its own and
  // answers request `id` once it is done, as OpenHome would: the browser's
  // other requests go on meanwhile, and the shutdown cancels it. Throws
  // "Tovel Dunes is already being installed." while another one runs.
  virtual void install_home(const std::shared_ptr<Session>& session, std::uint32_t id) = 0;

 protected:
  ~DispatchHost() = default;
};

inline constexpr std::size_t max_pending_downloads = 32;
inline constexpr std::size_t max_order_entries = 4096;
inline constexpr std::size_t max_internet_url = 32768;

class RequestDispatch {
 public:
  explicit RequestDispatch(DispatchHost& host) : host_(host) {}
  ~RequestDispatch() { stop_pairing(); }
  RequestDispatch(const RequestDispatch&) = delete;
  RequestDispatch& operator=(const RequestDispatch&) = delete;

  // Serves one request and sends its reply; throws the sentence that the
  // reader sends back as Failed.
  void dispatch(const Packet& request);

  // Ends a running pairing worker (waiting up to 5 s), its reader and channel.
  void stop_pairing();

 private:
  void open_home(const Packet& request);
  void close_session(const Packet& request);
  void edit_server(const Packet& request);
  void remove_server(const Packet& request);
  void start_pairing(const Packet& request);
  void begin_download(const Packet& request);
  void end_download(const Packet& request, bool done);
  void copy_ssh_command(const Packet& request, const Server& server);
  void start_sharing(const Packet& request);
  void open_internet_url(const Packet& request);
  void reorder_servers(const Packet& request);
  void report_socket_tab(const Packet& request);
  void endpoint_icon(const Packet& request);
  void read_pairing();
  void forget_server_icons(const std::vector<Server>& servers);
  void reply_ok(std::uint32_t id, std::vector<std::string> fields = {});

  DispatchHost& host_;
  // Pending downloads: identifier -> the destination the user chose.
  std::map<std::string, std::filesystem::path> downloads_;
  std::unique_ptr<ChildProcess> pairing_;
  std::unique_ptr<Endpoint> pairing_channel_;
  std::thread pairing_reader_;
  DesktopRequests desktop_{host_};
};

// The saved server of that identifier (This PC's fixed record for its
// identifier). Throws "The selected server no longer exists.".
Server saved_server(const std::filesystem::path& settings_folder, const std::string& id);

// The saved servers with their icons and This PC, in the user's order, as
// the server-list text.
std::string list_servers(const std::filesystem::path& settings_folder);

// The identifiers of a ReorderServer request. Throws "Invalid server order."
// or "Too many servers in order.".
std::vector<std::string> parse_server_order(const std::string& text);

// The URL that the default web browser is to open for an OpenInternetUrl
// request: its origin and normalised path. Throws "Only public HTTP and
// HTTPS URLs can open in your browser." for anything else.
std::string public_url_to_open(const std::string& url);

// Starts the desktop's opener (xdg-open on PATH) with the address as its one
// argument, in the user's own environment. Throws "Could not open your
// default browser.".
void open_in_default_browser(const std::string& address);

// Starts one of the programs beside tovel-cove that run with the user's own
// rights and outlive the broker. Throws `missing` when it is not there.
void start_user_program(const std::filesystem::path& folder, const char* name, const std::vector<std::string>& arguments,
                        const std::string& missing);

// The server editor dialog of tovel-cove, for a broker given none.
ServerEditor default_server_editor();

// This PC's side of the session requests, served by the local-apps code.
// The home application's address (URL, pipe path, message), all empty when
// the allowlist does not list it; an address marks it awaited.
std::vector<std::string> this_pc_home_address(Session& session);
// The home application's release address of the installation settings.
std::string home_release_url();
// After a change of this PC's registrations: when the home application the
// browser opened has left the allowlist, sends SocketGone [session, pipe]
// once. Failures only go to standard error.
void tell_if_home_left(Session& session, const std::function<void(Packet)>& send);
// The cached icon of an endpoint on this PC (empty: none); throws on failure.
std::string this_pc_endpoint_icon(const std::string& kind, const std::string& address, int port);
void this_pc_store_endpoint_icon(const std::string& kind, const std::string& address, int port,
                                 const std::string& png);

}  // namespace tc::broker
