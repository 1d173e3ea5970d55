// The grant window's flows. Share mode offers one server through a share
// link and authorises the device that answers; Vurur mode opens another
// device's access request and authorises it on the ticked servers; a share
// link opened in Vurur or Receive mode receives a server. The flags say where
// a flow is; every step runs on the UI thread, and what blocks (relay
// exchanges, storing a grant) runs on the one worker thread.
#include "tc/vurur_window.hpp"

#include <qrcodegen.hpp>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "hop_connection.hpp"
#include "tc/key_authorization.hpp"
#include "tc/pairing/runs.hpp"
#include "tc/pairing/store.hpp"
#include "tc/settings.hpp"
#include "tc/ssh_config.hpp"
#include "tc/text.hpp"
#include "tc/ui.hpp"
#include "tc/unicode_text.hpp"
#include "tovelssh/key_validation.h"
#include "vurur_steps.hpp"

namespace tc::vurur {
namespace {

// Used by both expiry checks that come before a hop is opened, in start_grant() and next();
// run_authorization() has its own wording.
constexpr char kExpired[] = "This request has expired. Create a new request to try again.";
constexpr char kVururTitle[] = "Vurur Access \u2014 Tovel Cove";
constexpr char kShareTitle[] = "Share Server \u2014 Tovel Cove";
constexpr char kReceiveTitle[] = "Receive a shared server \u2014 Tovel Cove";
constexpr char kReceiveHeading[] = "Receive a shared server";
constexpr std::int32_t kWindowsPlatform = 2;
constexpr char kChooseServers[] = "Choose Servers\u2026";

// The controls' places at 96 DPI (the view scales them).
void lay_out(VururView& view) {
  // Each rectangle is left, top, width and height. The server list, QR view and scan view cover
  // the same area, and the copy and scan buttons start at the same corner, so a flow must hide one
  // before it shows the other.
  view.move(Control::heading, {28, 22, 590, 38});
  view.move(Control::link_label, {28, 73, 590, 24});
  view.move(Control::link_edit, {28, 100, 594, 32});
  view.move(Control::info, {28, 150, 594, 99});
  view.move(Control::server_list, {28, 262, 594, 218});
  view.move(Control::default_button, {440, 513, 182, 36});
  view.move(Control::cancel_button, {310, 513, 114, 36});
  view.move(Control::qr_view, {216, 282, 218, 218});
  view.move(Control::copy_button, {28, 513, 114, 36});
  view.move(Control::scan_button, {28, 513, 182, 36});
  view.move(Control::scan_view, {28, 260, 594, 240});
}

void show_receiving_look(VururView& view) {
  // Called from create() for receive mode and again from open_link(), because a share link may
  // also be opened in a window that did not start in receive mode.
  view.set_title(kReceiveTitle);
  view.set_text(Control::heading, kReceiveHeading);
  view.show(Control::server_list, false);
}

std::string label_of(const std::string& name, const std::string& host) { return name.empty() ? host : name; }

// What the other device chose (a server's name, user and host, its own
// name) as this window shows it: nothing of it can hide, pad or shape the
// sentences around it (tc::shown_escaped).
std::string shown_label(const std::string& name, const std::string& host) {
  return shown_escaped(label_of(name, host));
}
std::string shown_address(const std::string& user, const std::string& host, std::int32_t port) {
  // User and host are escaped one by one before they are joined, so the "@", brackets and port in
  // the result are this window's own.
  return address_text(shown_escaped(user), shown_escaped(host), port);
}
std::string shown_device(const pairing::Request& request) {
  return request.device.empty() ? std::string("Another device") : shown_escaped(request.device);
}

}  // namespace

QrModules make_qr(const std::string& text) {
  const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  QrModules modules;
  modules.size = code.getSize();
  modules.dark.reserve(static_cast<std::size_t>(modules.size) * static_cast<std::size_t>(modules.size));
  // Modules are stored row by row, so the one at (x, y) has index y * size + x. In a code 21
  // modules wide, (3, 2) is entry 45.
  for (int y = 0; y < modules.size; ++y)
    for (int x = 0; x < modules.size; ++x) modules.dark.push_back(code.getModule(x, y));
  return modules;
}

std::shared_ptr<VururWindow> VururWindow::make(std::shared_ptr<VururView> view, VururOptions options) {
  // The window has to be owned by a shared_ptr from the start: its callbacks and tasks call
  // shared_from_this() and weak_from_this().
  return std::shared_ptr<VururWindow>(new VururWindow(std::move(view), std::move(options)));
}

VururWindow::VururWindow(std::shared_ptr<VururView> view, VururOptions options)
    : view_(std::move(view)), options_(std::move(options)) {}

VururWindow::~VururWindow() {
  // Cancelled before the join, since the worker may be waiting in a relay exchange.
  if (relay_) relay_->cancel();
  if (worker_.joinable()) {
    // The worker may hold the last reference: it cannot wait for itself.
    if (worker_.get_id() == std::this_thread::get_id())
      worker_.detach();
    else
      worker_.join();
  }
  if (scan_) scan_->cancel();
  // The connections go before the loop, so that the release tasks their destructors post still
  // find it running.
  connection_.reset();
  gateway_connections_.clear();
  loop_.reset();
}

// ------------------------------------------------------------------ start

void VururWindow::create(const std::string& link, const std::string& server_id, bool receive_flag) {
  data_directory_ = options_.data_directory.empty() ? app_data_directory() : options_.data_directory;
  servers_ = load_servers(data_directory_ / "servers.txt");
  // A server id selects share mode with that one server as the whole choice. An id that is no
  // longer saved throws before any control has been set up.
  if (!server_id.empty()) {
    share_mode_ = true;
    const Server* found = nullptr;
    for (const Server& server : servers_)
      if (server.id == server_id) {
        found = &server;
        break;
      }
    if (found == nullptr) throw std::runtime_error("The server is no longer available.");
    chosen_.push_back(*found);
  }
  receive_mode_ = receive_flag;
  default_relay_ = pairing::configured_relay_url(data_directory_);

  VururView& view = *view_;
  view.set_title(kVururTitle);
  lay_out(view);
  view.set_text(Control::heading, "Vurur Access");
  view.set_text(Control::link_label, "Pairing link");
  view.set_text(Control::link_edit, link);
  view.set_text(Control::info, "Open the link from the device that is fetching servers.");
  view.set_text(Control::default_button, "Open Link");
  view.set_text(Control::cancel_button, "Cancel");
  view.set_text(Control::qr_view, "Sharing QR code");
  view.set_text(Control::copy_button, "Copy Link");
  view.set_text(Control::scan_button, "Scan QR Code");
  view.set_text(Control::scan_view, "Click to start scanning");
  std::vector<std::string> items;
  items.reserve(servers_.size());
  for (const Server& server : servers_) items.push_back(server_item_text(server));
  view.set_server_items(items);
  view.enable(Control::server_list, false);
  view.show(Control::qr_view, false);
  view.show(Control::copy_button, false);
  view.show(Control::scan_button, false);
  // Hides the one of the two overlapping controls that this mode does not start with. Share mode
  // hides the server list separately below.
  view.show(share_mode_ ? Control::scan_view : Control::server_list, false);

  if (share_mode_) {
    // Share mode puts more text above the code, so the info area grows from 99 to 124 units: it
    // ends at 274, just above the QR view at 282.
    view.move(Control::info, {28, 150, 594, 124});
    view.set_title(kShareTitle);
    view.set_text(Control::heading, "Share " + label_of(chosen_.front().name, chosen_.front().host));
    view.set_text(Control::info, "Resolving SSH configuration\u2026");
    view.set_read_only(Control::link_edit, true);
    view.show(Control::server_list, false);
    view.show(Control::default_button, false);
  } else if (receive_mode_) {
    show_receiving_look(view);
    view.set_text(Control::info,
                  "On the other device, open Servers and choose \"Share\u2026\" from a server\u2019s menu. Scan its "
                  "QR code, or paste its sharing link here.\r\nYou\u2019ll review the server and verify the "
                  "fingerprint before adding it.");
  }
  view.bring_to_front();
  view.focus(share_mode_ ? Control::cancel_button : Control::link_edit);

  // Comes last because both flows need the controls in place: start_offer() changes them, and
  // receive() reads the link back from the link field instead of taking it as an argument.
  if (share_mode_) {
    start_offer();
  } else if (!link.empty()) {
    // A link on the command line comes from another program (a clicked
    // link, or anything that can start one): it is treated with suspicion.
    link_from_program_ = true;
    receive();
  }
}

// ------------------------------------------------------------ the buttons

void VururWindow::proceed() {
  // One button drives all flows, and the flags decide what a press means, so the order of these
  // tests matters. request_received() also comes through here in share mode, after it has cleared
  // busy_; with the flag still set the call would be ignored.
  if (busy_) return;
  if (finished_) return close();
  if (share_mode_ && !received_) return start_offer();
  if (received_ && share_offer_) return offer_confirmed_ ? accept_offer() : confirm_offer();
  if (!received_) {
    // Pressing the button adopts whatever the link field holds, so the extra questions for links
    // opened by another program no longer apply.
    link_from_program_ = false;  // the user's own link now
    return receive();
  }
  if (!request_confirmed_) return confirm_request();
  start_grant();
}

void VururWindow::close() {
  if (closing_) return;
  // Asks only while a grant has a connection in hand, when some servers may already have the key.
  // At other times, such as waiting on the relay, the window closes without a question.
  if (busy_ && connection_) {
    std::weak_ptr<VururWindow> weak = weak_from_this();
    view_->ask({"Stop Sharing", "Stop sharing access? Keys already authorized on servers will remain authorized.", false},
               [weak](bool yes) {
                 const auto self = weak.lock();
                 if (self && yes && !self->closing_) self->finish_closing();
               });
    return;
  }
  finish_closing();
}

void VururWindow::finish_closing() {
  // Set before anything is cancelled, so that tasks and callbacks already on their way see it and
  // leave the window alone.
  closing_ = true;
  close_gateways();
  if (scan_) scan_->cancel();
  if (relay_) relay_->cancel();
  if (connection_) {
    // The view is destroyed once the connection has closed, and the captured reference keeps the
    // window alive until then.
    connection_->close([self = shared_from_this()] { self->view_->destroy(); });
  } else {
    view_->destroy();
  }
}

void VururWindow::copy_link() {
  try {
    view_->copy_to_clipboard(link_text_);
  } catch (const std::exception& error) {
    show_error(nullptr, error.what());
  }
}

void VururWindow::shut_down() {
  if (shut_down_) return;
  // The order matters from here: cancelling lets a relay exchange end, and the join then makes it
  // valid to read link_ and completed_, both of which the worker writes.
  shut_down_ = true;
  if (relay_) relay_->cancel();
  if (worker_.joinable()) worker_.join();
  // A share nobody answered is withdrawn; one the other device acknowledged
  // was already deleted by the grant.
  if (offer_pending_ && !completed_ && !link_.id.empty()) pairing::delete_pairing(link_);
  if (scan_) scan_->cancel();
  // As in the destructor, hops are released while the loop still runs. Resetting the loop may
  // block for a while, because its destructor waits for open connections to close.
  connection_.reset();
  gateway_connections_.clear();
  loop_.reset();
}

// ------------------------------------------------------------ the camera

void VururWindow::scan_code() {
  VururView& view = *view_;
  // The same button stops a running scan. scan_ is not reset here: scan_done() does that and
  // restores the controls, and until then the button stays disabled so that it cannot cancel
  // twice.
  if (scan_) {
    scan_->cancel();
    view.set_text(Control::scan_button, "Stopping\u2026");
    view.enable(Control::scan_button, false);
    return;
  }
  if (busy_ || received_ || finished_) return;
  view.enable(Control::link_edit, false);
  view.enable(Control::default_button, false);
  view.set_text(Control::scan_button, "Stop scanning");
  view.show(Control::scan_button, true);
  view.enable(Control::scan_view, false);
  frame_.reset();
  view.show(Control::scan_view, true);
  view.refresh_scan_view();
  view.start_frame_timer();
  view.set_text(Control::info,
                "Point the camera at an Tovel Cove QR code. You\u2019ll review the server before adding it.");
  // The completion only posts to the UI thread, so scan_done() does not destroy the scan from
  // inside the scan's own callback. The weak reference keeps a running scan from holding the
  // window open.
  std::weak_ptr<VururWindow> weak = weak_from_this();
  auto done = [weak](std::string code, std::string error) {
    post_to_ui([weak, code = std::move(code), error = std::move(error)] {
      const auto self = weak.lock();
      if (self && !self->closing_) self->scan_done(code, error);
    });
  };
  try {
    scan_ = options_.start_scan ? options_.start_scan(std::move(done)) : BarcodeScan::start(std::move(done));
  } catch (const std::exception& error) {
    // A scan that fails to start takes the normal ending, which undoes the control changes made
    // above and shows the reason.
    scan_done({}, error.what());
  }
}

void VururWindow::frame_tick() {
  auto latest = scan_ ? scan_->latest_frame() : nullptr;
  // Frames are compared by pointer, so the view is redrawn only when a different frame has
  // arrived. Without a scan, latest is null and a leftover frame is cleared once.
  if (latest == frame_) return;
  frame_ = std::move(latest);
  view_->refresh_scan_view();
}

void VururWindow::scan_done(const std::string& code, const std::string& error) {
  VururView& view = *view_;
  // Must happen before receive() is called below, because receive() returns at once while scan_ is
  // set.
  scan_.reset();
  view.stop_frame_timer();
  frame_.reset();
  view.enable(Control::scan_view, true);
  view.refresh_scan_view();
  view.show(Control::scan_button, false);
  view.enable(Control::link_edit, true);
  view.enable(Control::default_button, true);
  view.enable(Control::scan_button, true);
  view.set_text(Control::scan_button, "Scan QR Code");
  view.bring_to_front();
  if (!error.empty()) {
    view.set_text(Control::info, error);
  } else if (!code.empty()) {
    view.set_text(Control::link_edit, code);
    // The user pointed the camera at this code, so it counts as their own link even if the window
    // was started by another program.
    link_from_program_ = false;
    receive();
  } else {
    view.set_text(Control::info, "Scan an Tovel Cove QR code, or paste its link above.");
  }
}

// ------------------------------------------------------------ failures

void VururWindow::fail(const std::string& message) {
  // Every flow ends here on failure. Connections and route progress are dropped, while received_,
  // request_ and link_ stay, so a failed grant can be tried again with the same request.
  // authorized_ stays too, for the message below, until start_grant() clears it.
  if (closing_) return;
  VururView& view = *view_;
  if (connection_) {
    // Closed without a completion: the window does not wait for it and can start again with a new
    // connection.
    connection_->close({});
    connection_.reset();
  }
  close_gateways();
  route_.clear();
  gateway_routes_.clear();
  hop_ = 0;
  busy_ = false;

  if (!share_mode_ && !received_) view.show(Control::scan_view, true);
  view.show(Control::default_button, true);
  view.enable(Control::default_button, true);
  // Once a server has been authorized the list stays locked. start_grant() builds its choice from
  // the ticks again, so a retry covers the same servers as the failed attempt.
  view.enable(Control::server_list, received_ && request_confirmed_ && authorized_.empty());
  if (authorized_.empty()) {
    view.set_text(Control::info, message);
  } else {
    view.set_text(Control::info, "Access was authorized on " + std::to_string(authorized_.size()) +
                                     " server(s), but sharing did not finish. " +
                                     (share_mode_ ? "The authorized key remains on the server.\r\n"
                                                  : "Retry to complete the transfer.\r\n") +
                                     message);
  }
  if (share_mode_ || (share_offer_ && received_)) {
    // Sharing and receiving an offer cannot be retried in this window; finished_ makes the next
    // press of the button close it.
    finished_ = true;
    qr_.reset();
    view.set_qr(std::nullopt);
    view.show(Control::qr_view, false);
    view.show(Control::copy_button, false);
    view.set_text(Control::default_button, "Close");
  } else {
    // The caption follows what proceed() will do next: nothing received leads to receive(), a
    // confirmed request to start_grant(), and an unconfirmed one to confirm_request().
    view.set_text(Control::default_button, !received_ || share_offer_ ? "Open Link"
                                           : request_confirmed_     ? "Vurur Access"
                                                                    : kChooseServers);
  }
}

void VururWindow::close_gateways() {
  // Later gateways run through earlier ones, so they are closed from the far end back. With
  // gateways A and B in that order, B closes before A.
  for (auto it = gateway_connections_.rbegin(); it != gateway_connections_.rend(); ++it) (*it)->close({});
  gateway_connections_.clear();
}

// ------------------------------------------------------------ the worker

void VururWindow::start_worker(std::function<void()> body, std::function<void()> after_failure) {
  // One worker at a time: a new body waits here, on the UI thread, for the previous one to end.
  // The thread holds a strong reference, so the window cannot go away under a running body, and
  // the last reference may be dropped on the worker.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([self = shared_from_this(), body = std::move(body), after = std::move(after_failure)] {
    try {
      body();
    } catch (const std::exception& error) {
      // Exceptions leave the worker as text and are reported on the UI thread, where fail() may
      // touch the view. A body therefore signals failure just by throwing, and the optional step
      // runs after fail() has reset the controls.
      post_to_ui([self, message = std::string(error.what()), after] {
        if (self->closing_) return;
        self->fail(message);
        if (after && !self->closing_) after();
      });
    }
  });
}

void VururWindow::post(std::function<void(VururWindow&)> task) {
  post_to_ui([self = shared_from_this(), task = std::move(task)] {
    // closing_ is tested when the task runs, not when it is posted, so a result that was already
    // queued when the window closed is dropped.
    if (!self->closing_) task(*self);
  });
}

void VururWindow::replace_relay(const std::string& url) {
  if (relay_) {
    // The worker uses the client through relay_ itself, so it has to be cancelled and joined
    // before the old client is destroyed.
    relay_->cancel();
    if (worker_.joinable()) worker_.join();
    relay_.reset();
  }
  relay_ = std::make_unique<pairing::RelayClient>(url);
}

void VururWindow::confirm(const Question& question, std::function<void(VururWindow&)> yes, std::string refused) {
  std::weak_ptr<VururWindow> weak = weak_from_this();
  view_->ask(question, [weak, yes = std::move(yes), refused = std::move(refused)](bool answer) {
    // A No counts as failure and goes through fail() with the given text, which resets the flow.
    // Questions whose No should leave the window as it is call the view directly, as
    // confirm_offer() and confirm_request() do.
    const auto self = weak.lock();
    if (!self || self->closing_) return;
    if (answer)
      yes(*self);
    else
      self->fail(refused);
  });
}

// The moment of expiry already counts as expired. The grant asks this again before each hop and
// each authorization, since prompts can stay open for a long time.
bool VururWindow::expired() const { return pairing::now_milliseconds() >= link_.expires; }

// Created on first use, so a window that just receives a server never starts the loop thread. Call
// it on the UI thread; nothing guards the creation against a second thread.
ConnectionLoop& VururWindow::connection_loop() {
  if (!loop_) loop_ = std::make_unique<ConnectionLoop>();
  return *loop_;
}

// ------------------------------------------------------- opening a link

void VururWindow::receive() {
  if (busy_ || scan_) return;
  try {
    // An earlier worker may still be using link_, so it has to end before the new link is stored
    // there.
    if (worker_.joinable()) worker_.join();
    link_ = pairing::parse_link(trim(view_->text(Control::link_edit)), pairing::now_milliseconds());
    // Receive mode takes servers only. An access request would turn this device into the one
    // giving access, so it is refused before any relay is contacted.
    if (receive_mode_ && !link_.share)
      throw std::runtime_error(
          "This code is an access request. Ask the other device to choose Share\u2026 from a saved server\u2019s "
          "menu.");
    // The maker's relay, and the one this device is set up to use, need no
    // question; any other relay a link names does.
    for (const std::string& trusted : {std::string(pairing::kDefaultRelayUrl), default_relay_})
      if (link_.relay == trusted || link_.relay == trusted + "/") return open_link();
    // Reached when the link's relay equals neither accepted address, with or without a final
    // slash. The comparison is on the whole text, so an address that merely starts with an
    // accepted one is asked about too.
    confirm({"Use a Custom Pairing Relay?",
             "This link uses " + link_.relay +
                 ". The relay can observe connection metadata and control delivery. Trust this relay and continue?",
             true},
            [](VururWindow& self) { self.open_link(); }, "Custom relay request cancelled.");
  } catch (const std::exception& error) {
    fail(error.what());
  }
}

void VururWindow::open_link() {
  VururView& view = *view_;
  try {
    // From here the link's own kind decides the flow, whatever mode the window was started in:
    // proceed(), fail() and the worker below all follow this flag.
    share_offer_ = link_.share;
    if (share_offer_) show_receiving_look(view);
    view.show(Control::scan_button, false);
    view.show(Control::scan_view, false);
    replace_relay(link_.relay);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  // Set only after the relay client exists, so the failure above leaves no busy state behind.
  busy_ = true;
  view.enable(Control::default_button, false);
  view.enable(Control::link_edit, false);
  view.set_text(Control::info, "Waiting for the requesting device\u2026");
  // Copied for the worker, so that it does not read a member belonging to the UI thread.
  const bool share = share_offer_;
  start_worker(
      [this, share] {
        if (share) {
          // Blocks the worker until the offer has arrived. The fingerprint is computed here from
          // the link's id and key, not taken from the offer, which is what makes comparing the two
          // screens meaningful.
          pairing::SharedRoute offer = pairing::wait_for_offer(*relay_, link_);
          std::string fingerprint = pairing::share_fingerprint(link_.id, link_.key);
          post([offer = std::move(offer), fingerprint = std::move(fingerprint)](VururWindow& self) mutable {
            self.show_offer(std::move(offer), std::move(fingerprint));
          });
        } else {
          pairing::Request request = pairing::wait_for_request(*relay_, link_);
          post([request = std::move(request)](VururWindow& self) mutable {
            self.request_received(std::move(request));
          });
        }
      },
      // Another link may be typed after a failed one.
      [this] { view_->enable(Control::link_edit, true); });
}

// --------------------------------------------------- the receiving side

void VururWindow::show_offer(pairing::SharedRoute offer, std::string fingerprint) {
  VururView& view = *view_;
  offer_ = std::move(offer);
  offer_fingerprint_ = std::move(fingerprint);
  // received_ set and busy_ cleared let the next press of the button through proceed() to
  // accept_offer() or confirm_offer().
  received_ = true;
  busy_ = false;
  std::string through;
  for (const pairing::SharedRoute& gateway : offer_.gateways)
    through += "\r\nthrough " + shown_address(gateway.user, gateway.host, gateway.port);
  std::string text = "Accept " + shown_label(offer_.name, offer_.host) + "?\r\n" +
                     shown_address(offer_.user, offer_.host, offer_.port) + through +
                     "\r\n\r\nCompare this verification fingerprint with the sharing device. Accept only if they "
                     "match.\r\n" +
                     offer_fingerprint_;
  // A link another program opened proves nothing about who sent it: the
  // server is added only after a question, and one that reads like a saved
  // server says so.
  offer_confirmed_ = !link_from_program_;
  offer_warning_.clear();
  if (link_from_program_) {
    // The warning is kept in a member because confirm_offer() repeats it in its question.
    offer_warning_ = saved_server_warning(offer_.name, offer_.host, servers_);
    text += "\r\n\r\nA program on this computer opened this link. Add the server only if you asked for it on the "
            "sharing device.";
    if (!offer_warning_.empty()) text += "\r\n\r\n" + offer_warning_;
  }
  view.set_text(Control::info, text);
  // The text takes over the area of the list and scan view, which are hidden by now. The button
  // grows leftwards for its longer caption: 292 + 330 gives the same right edge, 622, as 440 + 182
  // before. Cancel then ends at 276, leaving a gap of 16.
  view.move(Control::info, {28, 150, 594, 300});
  view.move(Control::default_button, {292, 513, 330, 36});
  view.set_text(Control::default_button,
                offer_confirmed_ ? "Fingerprint Matches \u2014 Add Server" : "Fingerprint Matches \u2014 Add Server\u2026");
  view.move(Control::cancel_button, {162, 513, 114, 36});
  view.enable(Control::default_button, true);
}

void VururWindow::confirm_offer() {
  const std::string label = shown_label(offer_.name, offer_.host);
  std::weak_ptr<VururWindow> weak = weak_from_this();
  // Asked directly rather than through confirm(), because a No must keep the offer on screen and
  // not end the flow.
  view_->ask({"Add Shared Server?",
              "A program on this computer opened this sharing link. The sharing device calls the server \u201c" +
                  label + "\u201d, but it chose that name itself." +
                  (offer_warning_.empty() ? std::string() : "\n\n" + offer_warning_) +
                  "\n\nCompare the fingerprint\n" + offer_fingerprint_ +
                  "\nwith the one the sharing device shows. Add the server only if you asked for it and the "
                  "fingerprints match.",
              true},
             [weak](bool yes) {
               const auto self = weak.lock();
               // The answer may come much later, so the state is tested again: the window may have
               // closed, failed or started something else while the question was open.
               if (!self || !yes || self->closing_ || self->busy_ || !self->received_ || !self->share_offer_ ||
                   self->finished_)
                 return;
               self->offer_confirmed_ = true;
               self->accept_offer();
             });
}

void VururWindow::accept_offer() {
  busy_ = true;
  view_->enable(Control::default_button, false);
  view_->set_text(Control::info, "Waiting for the sharing device to register this PC\u2019s public key\u2026");
  start_worker([this] {
    // The relay exchange and the storing both run on the worker. accepted() is posted only if
    // neither has thrown; otherwise start_worker() passes the text to fail(), which finishes the
    // window because this is an offer.
    pairing::accept_offer(
        *relay_, link_, offer_,
        [this](const std::string& fingerprint) {
          post([fingerprint](VururWindow& self) { self.show_own_key(fingerprint); });
        },
        [this](const PairingUpdate& grant) {
          // A window closed during the exchange adds nothing, and says so.
          if (closing_) throw std::runtime_error("Pairing cancelled.");
          pairing::store_vurur(data_directory_, grant);
        });
    post([](VururWindow& self) { self.accepted(); });
  });
}

// This PC's new key, which the sharing device authorizes; its user may be
// asked about it (a key copy names it), so both can compare.
void VururWindow::show_own_key(const std::string& fingerprint) {
  // This task can be overtaken by a failure or by the end of the exchange; without the test it
  // would cover the final message with a waiting text.
  if (!busy_ || finished_) return;
  view_->set_text(Control::info,
                  "Waiting for the sharing device to register this PC\u2019s public key\u2026\r\n\r\nThis PC\u2019s "
                  "key fingerprint:\r\n" +
                      fingerprint +
                      "\r\nIf the sharing device asks about a key for this PC, it must name this fingerprint.");
}

void VururWindow::accepted() {
  finished_ = true;
  busy_ = false;
  view_->set_text(Control::info, "Your server is ready. The private key is saved on this PC.");
  view_->set_text(Control::default_button, "Done");
  view_->show(Control::default_button, true);
  view_->enable(Control::default_button, true);
}

// ---------------------------------------------------- the sharing side

void VururWindow::start_offer() {
  // The worker below writes chosen_ and link_, so an earlier one must have ended first.
  if (worker_.joinable()) worker_.join();
  busy_ = true;
  // Tells shut_down() that a share may exist on the relay and has to be withdrawn unless the grant
  // completes.
  offer_pending_ = true;
  view_->enable(Control::default_button, false);
  view_->show(Control::default_button, false);
  view_->set_text(Control::info, "Creating a sharing link\u2026");
  try {
    replace_relay(default_relay_);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  start_worker([this] {
    // Resolved on the worker, and stored back so that the grant later works on the resolved
    // server.
    chosen_.front() = resolve_ssh_config(chosen_.front());
    const Server& server = chosen_.front();
    pairing::SharedRoute offered;
    offered.name = server.name;
    offered.host = server.host;
    offered.user = server.user;
    offered.port = static_cast<std::uint16_t>(server.port);
    // The hops before the server, in the order the grant will carry them.
    const std::vector<Server> hops = ssh_route(server);
    // The last entry of the route is the server itself, so the loop stops before it: three hops
    // give two gateways, and a direct route of one gives none.
    for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
      pairing::SharedRoute gateway;
      gateway.host = hops[i].host;
      gateway.user = hops[i].user;
      gateway.port = static_cast<std::uint16_t>(hops[i].port);
      offered.gateways.push_back(std::move(gateway));
    }
    pairing::ShareStart share = pairing::start_share(*relay_, offered);
    // Stored as soon as the share exists, because shut_down() needs it to withdraw the share even
    // if nobody answers.
    link_ = share.link;
    // Posted before the wait below, which blocks the worker until a device answers; the code and
    // link have to be on screen for that to happen. busy_ stays set until request_received().
    post([text = std::move(share.text), fingerprint = std::move(share.fingerprint),
          address = address_text(server.user, server.host, server.port)](VururWindow& self) mutable {
      self.show_share(std::move(text), std::move(fingerprint), std::move(address));
    });
    pairing::Request request = pairing::wait_for_request(*relay_, link_);
    post([request = std::move(request)](VururWindow& self) mutable { self.request_received(std::move(request)); });
  });
}

void VururWindow::show_share(std::string text, std::string fingerprint, std::string address) {
  VururView& view = *view_;
  // Kept for copy_link(), so the clipboard gets the link as created and not the contents of the
  // edit field.
  link_text_ = std::move(text);
  view.set_text(Control::link_edit, link_text_);
  qr_ = make_qr(link_text_);
  view.set_qr(qr_);
  view.show(Control::qr_view, true);
  view.show(Control::copy_button, true);
  view.set_text(Control::info, address +
                                   "\r\nScan this code or open the link on the receiving device. Compare the "
                                   "verification fingerprint, then accept the server there.\r\n" +
                                   fingerprint +
                                   "\r\nAnyone with this link can request access until it expires. Cancel to "
                                   "revoke it.");
}

void VururWindow::request_received(pairing::Request request) {
  VururView& view = *view_;
  request_ = std::move(request);
  received_ = true;
  // Has to be cleared before proceed() is called in share mode, since proceed() ignores calls
  // while busy.
  busy_ = false;
  if (share_mode_) {
    qr_.reset();
    view.set_qr(std::nullopt);
    view.show(Control::qr_view, false);
    view.show(Control::copy_button, false);
    view.set_text(Control::info, shown_device(request_) + " accepted the server. Authorizing access\u2026");
    // In share mode the server was chosen at the start, so the flow goes on without another press
    // of the button.
    return proceed();
  }
  const std::string name = shown_device(request_);
  view.show(Control::server_list, true);
  view.enable(Control::default_button, true);
  if (link_from_program_) {
    // Nothing can be ticked before the user has said, on purpose, that this
    // request is theirs: the list stays locked behind a question.
    request_confirmed_ = false;
    view.set_text(Control::info,
                  "\u201c" + name +
                      "\u201d is requesting access. The device chose that name itself; only the fingerprint "
                      "identifies it:\r\n" +
                      request_.fingerprint +
                      "\r\nA program on this computer opened this link. Continue only if you asked for this "
                      "request on your other device.");
    view.set_text(Control::default_button, kChooseServers);
    view.enable(Control::server_list, false);
    return;
  }
  // The user entered or scanned this link, so the list opens at once and the next press starts the
  // grant.
  request_confirmed_ = true;
  view.set_text(Control::info, name + " is requesting access.\r\n" + request_.fingerprint +
                                   "\r\nChoose the servers to share. Compare this fingerprint with the requesting "
                                   "device.");
  view.set_text(Control::default_button, "Vurur Access");
  view.enable(Control::server_list, true);
}

void VururWindow::confirm_request() {
  const std::string name = shown_device(request_);
  std::weak_ptr<VururWindow> weak = weak_from_this();
  view_->ask({"Share Servers?",
              "A program on this computer opened this pairing link. The requesting device calls itself \u201c" +
                  name +
                  "\u201d, but it chose that name itself.\n\nCompare the fingerprint\n" + request_.fingerprint +
                  "\nwith the one the requesting device shows. Choose servers only if you asked for this request "
                  "and the fingerprints match.",
              true},
             [weak](bool yes) {
               // A No changes nothing: the request stays on screen with the list locked, and the
               // button asks again. The other tests drop a Yes that arrives after the window has
               // moved on.
               const auto self = weak.lock();
               if (!self || !yes || self->closing_ || self->busy_ || !self->received_ || self->finished_) return;
               self->request_confirmed_ = true;
               VururView& view = *self->view_;
               view.set_text(Control::default_button, "Vurur Access");
               view.enable(Control::server_list, self->authorized_.empty());
               view.focus(Control::server_list);
             });
}

void VururWindow::start_grant() {
  try {
    if (expired()) throw std::runtime_error(kExpired);
    // Share mode keeps the one server put into chosen_ by create(). Otherwise the choice is
    // rebuilt from the ticks, which match servers_ by position; with ticks false, true, true the
    // second and third servers are taken.
    if (!share_mode_) {
      chosen_.clear();
      const std::vector<bool> ticked = view_->ticked();
      for (std::size_t i = 0; i < servers_.size() && i < ticked.size(); ++i)
        if (ticked[i]) chosen_.push_back(servers_[i]);
    }
    if (chosen_.empty()) throw std::runtime_error("Choose at least one server.");
    if (chosen_.size() > kMaxChosenServers) throw std::runtime_error("Choose at most 64 servers.");
    busy_ = true;
    // A retry starts again at the first chosen server and repeats those already authorized,
    // because their records are cleared here too.
    server_index_ = 0;
    authorized_.clear();
    view_->enable(Control::server_list, false);
    view_->enable(Control::default_button, false);
    next(std::nullopt);
  } catch (const std::exception& error) {
    fail(error.what());
  }
}

void VururWindow::send_vurur() {
  view_->set_text(Control::info, "Sending server access\u2026");
  start_worker([this] {
    // One message carries the records of all chosen servers, so nothing is sent until the last of
    // them has been dealt with.
    pairing::send_grant(*relay_, link_, request_, authorized_);
    // Set on the worker and not in granted(): a closing window drops the posted task, and
    // shut_down(), which joins this thread, would then delete a pairing that had been completed.
    completed_ = true;
    post([](VururWindow& self) { self.granted(); });
  });
}

void VururWindow::granted() {
  // The next press of the button now closes the window through proceed().
  finished_ = true;
  busy_ = false;
  // The copied keys have reached the other device; this one keeps none.
  for (pairing::SharedRoute& route : authorized_) {
    route.private_key.clear();
    for (pairing::SharedRoute& gateway : route.gateways) gateway.private_key.clear();
  }
  view_->set_text(Control::info, "The receiving device accepted the shared keys.");
  view_->set_text(Control::default_button, "Done");
  view_->show(Control::default_button, true);
  view_->enable(Control::default_button, true);
}

// ------------------------------------------- authorising, hop by hop

void VururWindow::next(std::optional<std::string> passphrase) {
  // Starts or resumes the work at server_index_ and hop_. Without a passphrase this is the first
  // try at a hop; with one it repeats the hop whose key was locked. The text moves into a
  // SecretString, and the source is wiped as well, since a moved-from string may still hold its
  // characters.
  SecretString secret(passphrase ? std::move(*passphrase) : std::string());
  if (passphrase) wipe(*passphrase);
  if (closing_) return;
  try {
    // With two chosen servers the index runs 0, 1 and then 2, which equals the size and sends the
    // grant.
    if (server_index_ == chosen_.size()) return send_vurur();
    if (expired()) throw std::runtime_error(kExpired);
    // An empty route marks a new server. For a later hop or a passphrase retry the route is still
    // there, and resolving it again would lose the position in it.
    if (route_.empty()) {
      chosen_[server_index_] = resolve_ssh_config(chosen_[server_index_]);
      route_ = ssh_route(chosen_[server_index_]);
      hop_ = 0;
    }
    // A copy, so it stays valid if the answer to the prompt leads to fail(), which clears route_.
    const Server hop = route_.at(hop_);
    view_->set_text(Control::info, "Connecting to " + label_of(hop.name, hop.host) + "\u2026");
    // A hop that logs in with a key opens straight away, at first with an empty passphrase;
    // opened() asks for one if the key turns out to be locked. A password hop always prompts
    // first.
    if (!hop.password) return open_hop(std::move(secret));
    std::weak_ptr<VururWindow> weak = weak_from_this();
    view_->prompt_secret(hop, PasswordPromptKind::Password, [weak](std::optional<std::string> entered) {
      SecretString password(entered ? std::move(*entered) : std::string());
      if (entered) wipe(*entered);
      const auto self = weak.lock();
      if (!self || self->closing_) return;
      if (!entered)
        self->fail("Access sharing cancelled. No further servers were changed.");
      else
        self->open_hop(std::move(password));
    });
  } catch (const std::exception& error) {
    fail(error.what());
  }
}

void VururWindow::open_hop(SecretString secret) {
  const Server& hop = route_.at(hop_);
  std::weak_ptr<VururWindow> weak = weak_from_this();
  auto ask = [weak, host = hop.host](bool pinned, const std::string& offered, std::function<void(bool)> answer) {
    const auto self = weak.lock();
    // The loop thread is blocked until this question is answered, so a closing window says No at
    // once instead of leaving it open.
    if (!self || self->closing_) return answer(false);
    self->view_->ask({"Verify Server \u2014 Tovel Cove",
                      (pinned ? "The SSH host key changed for " : "Trust the SSH host key for ") + host +
                          "?\r\n\r\n" + offered,
                      true},
                     std::move(answer));
  };
  // Each hop is opened through the one before it, which is the last gateway kept by finish_hop().
  // The first hop has no parent and connects directly.
  const std::shared_ptr<HopConnection> parent = gateway_connections_.empty() ? nullptr : gateway_connections_.back();
  connection_ = HopConnection::open(connection_loop(), hop, std::move(secret), parent, std::move(ask),
                                    [self = shared_from_this()](const std::string& error) { self->opened(error); });
}

void VururWindow::opened(const std::string& error) {
  if (closing_) return;
  if (error.empty()) return authorize();
  // A locked key is not a failure yet. The failed connection is closed first, then the passphrase
  // is asked for and next() opens the same hop again. A wrong passphrase comes back here and asks
  // again, until the user cancels or the request expires.
  if (connection_ && connection_->needs_passphrase()) {
    std::weak_ptr<VururWindow> weak = weak_from_this();
    connection_->close([weak] {
      const auto self = weak.lock();
      if (self && !self->closing_) self->ask_passphrase();
    });
    return;
  }
  fail(error);
}

void VururWindow::ask_passphrase() {
  std::weak_ptr<VururWindow> weak = weak_from_this();
  view_->prompt_secret(route_.at(hop_), PasswordPromptKind::Passphrase, [weak](std::optional<std::string> entered) {
    const auto self = weak.lock();
    if (!self || self->closing_) {
      // Nobody is left to use the passphrase, so it is wiped before the callback returns.
      if (entered) wipe(*entered);
      return;
    }
    if (!entered) return self->fail("Passphrase entry cancelled.");
    self->next(std::move(entered));
  });
}

void VururWindow::authorize() {
  // The platform was read when the session became ready, so this must run after the open
  // completion. Windows needs the user's consent as well as a different command.
  if (connection_->remote_platform() != kWindowsPlatform) return run_authorization(false);
  confirm({"Vurur Windows SSH Access",
           "Vurur this device SSH access to the selected Windows server?\n\nFor administrator accounts, Windows "
           "OpenSSH normally uses a shared administrators_authorized_keys file. The new key may therefore allow "
           "access as other administrators on that server as well.",
           true},
          [](VururWindow& self) { self.run_authorization(true); }, "Windows server authorization cancelled.");
}

void VururWindow::run_authorization(bool windows) {
  try {
    // Checked again because host-key, password and Windows questions may have been open since
    // next() looked.
    if (expired()) throw std::runtime_error("The pairing request expired before authorization.");
    const KeyAuthorizationCommand command = key_authorization_command(request_.public_key, windows);
    const std::string& host = route_.at(hop_).host;
    view_->set_text(Control::info, "Authorizing access on " + host + "\u2026");
    // For such a host no command is sent. The message stands in for the command's error, so the
    // flow reaches record() as if authorization had failed and can offer to copy the key.
    if (std::string managed = managed_key_provider_message(host); !managed.empty())
      return evaluate(CommandResult{}, std::move(managed));
    connection_->run_command(command.command, command.input,
                             [self = shared_from_this()](const CommandResult& result, const std::string& error) {
                               self->evaluate(result, error);
                             });
  } catch (const std::exception& error) {
    fail(error.what());
  }
}

void VururWindow::evaluate(const CommandResult& result, std::string error) {
  // Results of the command and of the managed-host shortcut both arrive at record() as a fresh UI
  // task, so it never runs inside the caller, and a closing window drops it.
  post([error = authorization_error(result, std::move(error))](VururWindow& self) { self.record(error); });
}

void VururWindow::record(const std::string& error) {
  try {
    const Server& hop = route_.at(hop_);
    pairing::SharedRoute record;
    record.name = hop.name;
    record.host = hop.host;
    record.user = hop.user;
    // The host key accepted for this hop goes into the record, whether or not the key was
    // authorized.
    record.host_key = connection_ ? connection_->host_key() : std::string();
    record.port = static_cast<std::uint16_t>(hop.port);
    // An authorized hop is done, and its record carries no private key: the other device uses its
    // own.
    if (error.empty()) return finish_hop(std::move(record));

    // Not authorised: copying the hop's own key is the one way left, and
    // only when the user says so.
    if (hop.password || std::filesystem::file_size(hop.key_path) > kMaxCopiedKeyFile)
      throw std::runtime_error(error);
    // Reached only for a hop with a key file within the size limit. For others the authorization
    // error itself is thrown and becomes the message in fail(). The reader applies the limit
    // again, to the bytes it actually read.
    record.private_key = read_shareable_key(hop.key_path);
    // A non-null result is the reason for refusal. It is checked against the key kinds the request
    // names, before the user is asked about a key that could not be sent.
    if (const char* refused = tovelssh_validate_shared_private_key(
            record.private_key.data(), record.private_key.size(), request_.key_kinds, false))
      throw std::runtime_error(hop.host + ": " + refused);
    // The key text goes with the answer and is wiped with it, whichever it is.
    auto held = std::make_shared<pairing::SharedRoute>(std::move(record));
    confirm({"Copy Existing Private Key?",
             error + "\n\nCopy the existing private key for " + hop.user + "@" + hop.host + " to " +
                 shown_device(request_) + " (" + request_.fingerprint +
                 ")? This key may also grant access to other servers. Both devices will share one identity; "
                 "revoking the key affects both. Continue only if you trust this device and are allowed to share "
                 "this key. The transfer is encrypted.",
             true},
            [held](VururWindow& self) { self.finish_hop(std::move(*held)); }, "Private-key sharing cancelled.");
  } catch (const std::exception& failure) {
    fail(failure.what());
  }
}

void VururWindow::finish_hop(pairing::SharedRoute record) {
  // For a route of three hops, the first two calls take this branch as gateways, and the third
  // falls through and completes the server's record with both gateways in order.
  if (hop_ + 1 < route_.size()) {
    gateway_routes_.push_back(std::move(record));
    // A gateway stays open, because the next hop is opened through its session.
    gateway_connections_.push_back(std::move(connection_));
    connection_.reset();
    ++hop_;
    return next(std::nullopt);
  }
  record.gateways = std::move(gateway_routes_);
  gateway_routes_.clear();
  authorized_.push_back(std::move(record));
  // The position moves on before the close, so when server_closed() calls next() it finds an empty
  // route and the next server, or the end of the list.
  ++server_index_;
  route_.clear();
  hop_ = 0;
  connection_->close([self = shared_from_this()] { self->server_closed(); });
}

void VururWindow::server_closed() {
  if (closing_) return;
  connection_.reset();
  // The gateways are closed only now, after the server's own connection, which ran through them,
  // has reported that it is closed.
  close_gateways();
  next(std::nullopt);
}

}  // namespace tc::vurur
