// The grant window's state and flows: sharing one server through a share
// link, answering another device's access request ("tovelcove://pair/"),
// and receiving a shared server ("tovelcove://share/").
//
// VururWindow holds the flags and drives a VururView; it never draws. Every
// member function runs on the UI thread (tc::post_to_ui's thread). Relay
// exchanges run on one worker thread at a time and report back as posted
// tasks; the SSH connections of the authorisation run on a loop thread of
// their own and report back the same way, so every completion, question and
// prompt of a flow arrives on the UI thread. That loop is the process's SSH
// worker loop: one window that connects to servers per process.
//
// Texts shown in the info area break lines with "\r\n".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tc/barcode_scan.hpp"
#include "tc/pairing/links.hpp"
#include "tc/pairing/messages.hpp"
#include "tc/pairing/relay.hpp"
#include "tc/secret.hpp"
#include "tc/servers.hpp"
#include "tc/ssh_connection.hpp"
#include "tc/vurur_view.hpp"

namespace tc::vurur {

class HopConnection;
class ConnectionLoop;

// Where the window finds what it works with. The program leaves every field
// empty; tests point them at their own folders, relay and camera.
struct VururOptions {
  // "servers.txt", "Keys" and "pairing-relay.txt"; empty: tc::app_data_directory().
  std::filesystem::path data_directory;
  // Starts a camera scan; empty: tc::BarcodeScan::start.
  std::function<std::shared_ptr<BarcodeScan>(std::function<void(std::string code, std::string error)>)> start_scan;
};

// The most servers one grant may carry.
inline constexpr std::size_t kMaxChosenServers = 64;
// Key files larger than this are never offered for copying.
inline constexpr std::uintmax_t kMaxCopiedKeyFile = 32768;

// The QR code of a text (byte mode, error correction level medium).
QrModules make_qr(const std::string& text);

class VururWindow : public std::enable_shared_from_this<VururWindow> {
 public:
  static std::shared_ptr<VururWindow> make(std::shared_ptr<VururView> view, VururOptions options = {});
  ~VururWindow();
  VururWindow(const VururWindow&) = delete;
  VururWindow& operator=(const VururWindow&) = delete;

  // Sets the window up for its mode and starts it: a server identifier means
  // Share mode (the share link is created at once); otherwise `receive`
  // chooses Receive mode over Vurur mode, and a non-empty link is put in the
  // link box and opened. Throws (before anything is shown) "The server is no
  // longer available." and the servers file's sentences.
  void create(const std::string& link, const std::string& server_id, bool receive);

  // The default button (Enter): opens the link box's link, accepts an offer,
  // starts the grant, or closes a finished window, as the state requires.
  void proceed();
  // Cancel, Escape and the window's close box. While a server step runs,
  // asks first whether to stop; the view's destroy() follows once the
  // server connection (if any) has closed.
  void close();
  // The scan button and the camera area: starts a camera scan, or stops the
  // running one.
  void scan_code();
  // The view's frame timer (33 ms while a scan runs).
  void frame_tick();
  // The camera picture to draw: the latest frame, or none (the placeholder).
  std::shared_ptr<const BarcodeScan::Frame> scan_frame() const { return frame_; }
  // "Copy Link": the share link to the clipboard; a clipboard failure is shown
  // in an error box.
  void copy_link();
  // After the view's loop has ended: stops the relay exchange and the worker,
  // deletes an unanswered share at the relay, ends the SSH loop. Once.
  void shut_down();

  // The state as the view and tests see it.
  bool busy() const noexcept { return busy_; }
  bool received() const noexcept { return received_; }
  bool finished() const noexcept { return finished_; }
  bool closing() const noexcept { return closing_.load(); }
  bool completed() const noexcept { return completed_.load(); }
  bool share_mode() const noexcept { return share_mode_; }
  bool receive_mode() const noexcept { return receive_mode_; }
  bool share_offer() const noexcept { return share_offer_; }
  bool scanning() const noexcept { return scan_ != nullptr; }
  std::size_t authorized_count() const noexcept { return authorized_.size(); }
  const std::string& link_text() const noexcept { return link_text_; }
  const std::optional<QrModules>& qr() const noexcept { return qr_; }

 private:
  VururWindow(std::shared_ptr<VururView> view, VururOptions options);

  // Steps of the flows (all on the UI thread).
  void fail(const std::string& message);
  void finish_closing();
  void close_gateways();
  void scan_done(const std::string& code, const std::string& error);
  void receive();
  void open_link();
  void show_offer(pairing::SharedRoute offer, std::string fingerprint);
  void confirm_offer();
  void accept_offer();
  void show_own_key(const std::string& fingerprint);
  void accepted();
  void start_offer();
  void show_share(std::string text, std::string fingerprint, std::string address);
  void request_received(pairing::Request request);
  void confirm_request();
  void start_grant();
  void send_vurur();
  void granted();
  void next(std::optional<std::string> passphrase);
  void open_hop(SecretString secret);
  void opened(const std::string& error);
  void ask_passphrase();
  void authorize();
  void run_authorization(bool windows);
  void evaluate(const CommandResult& result, std::string error);
  void record(const std::string& error);
  void finish_hop(pairing::SharedRoute record);
  void server_closed();
  bool expired() const;

  // Runs the body on the worker (the previous worker joined first); a
  // failure it throws reaches fail() as a posted task, followed by
  // `after_failure` unless the window is closing.
  void start_worker(std::function<void()> body, std::function<void()> after_failure = {});
  // Asks the question (its default is No); Yes goes on with `yes`, any other
  // answer fails with `refused`. Nothing happens once the window is closing.
  void confirm(const Question& question, std::function<void(VururWindow&)> yes, std::string refused);
  // Posts a task that runs only while the window is not closing.
  void post(std::function<void(VururWindow&)> task);
  // A new relay client for a new pairing; the old one is cancelled and its
  // worker joined first.
  void replace_relay(const std::string& url);
  ConnectionLoop& connection_loop();

  std::shared_ptr<VururView> view_;
  VururOptions options_;
  std::filesystem::path data_directory_;
  std::string default_relay_;

  std::vector<Server> servers_;
  std::vector<Server> chosen_;
  std::vector<Server> route_;
  std::unique_ptr<ConnectionLoop> loop_;  // declared before the connections, which it outlives
  std::vector<std::shared_ptr<HopConnection>> gateway_connections_;
  std::vector<pairing::SharedRoute> gateway_routes_;
  std::size_t hop_ = 0;
  std::vector<pairing::SharedRoute> authorized_;
  pairing::Link link_;
  pairing::Request request_;
  pairing::SharedRoute offer_;
  std::string offer_fingerprint_;
  std::string offer_warning_;  // the offer reads like a saved server
  std::unique_ptr<pairing::RelayClient> relay_;
  std::thread worker_;
  std::shared_ptr<BarcodeScan> scan_;
  std::shared_ptr<const BarcodeScan::Frame> frame_;
  std::shared_ptr<HopConnection> connection_;
  std::optional<QrModules> qr_;
  std::string link_text_;
  std::size_t server_index_ = 0;

  bool received_ = false;
  bool busy_ = false;
  bool finished_ = false;
  std::atomic<bool> closing_{false};
  bool share_mode_ = false;
  bool share_offer_ = false;
  bool receive_mode_ = false;
  bool offer_pending_ = false;
  // The link came on the command line, from another program; its request
  // unlocks the server list only after a question.
  bool link_from_program_ = false;
  bool request_confirmed_ = true;
  // Likewise an offer from such a link is added only after a question.
  bool offer_confirmed_ = true;
  std::atomic<bool> completed_{false};
  bool shut_down_ = false;
};

}  // namespace tc::vurur
