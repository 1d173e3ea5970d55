// The fetch-access page ("Fetch from another device"): it takes the place of
// the server list and lets this PC obtain access to servers from a device
// that has it, either by receiving a shared server through the sharing
// program, or by a pairing request that the broker runs and that the page
// shows as a QR code and a link. The broker is only ever asked without
// waiting: the page never holds up the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tc/channel.hpp"
#include "tc/connection.hpp"
#include "tc/ui/backend.hpp"
#include "tc/ui/image.hpp"
#include "tc/ui/view.hpp"

namespace tc {

inline constexpr char fetch_page_title[] = "Fetch from another device";
inline constexpr char fetch_creating_status[] = "Creating an encrypted request…";
inline constexpr char fetch_waiting_status[] = "Waiting for the other device to choose servers and grant access…";
inline constexpr char fetch_failed_text[] = "Access request failed.";
inline constexpr char fetch_invalid_update[] = "Invalid access request update.";

// Where the page's parts go, in the page's own coordinates.
struct FetchLayout {
  ui::Rect content_area, qr_area, status_area;
  ui::Rect receive_button, send_button, link_edit, copy_button, cancel_button, new_request_button;
};
// The side of the QR square at 96 dpi for a page of this height.
int fetch_qr_side(int height);
FetchLayout fetch_layout(ui::Size client, int dpi);

// A QR code's place in its square: modules of `module` pixels, the symbol's
// top-left corner at (left, top), a quiet zone of four modules at least.
struct QrPlacement {
  int module = 1;
  int left = 0, top = 0;
};
QrPlacement place_qr(const ui::Rect& area, int size);

class FetchPage : public std::enable_shared_from_this<FetchPage> {
 public:
  // Control identifiers, as the page's commands know them.
  enum Control : int { Back = 2, LinkEdit = 10, CopyLink = 11, NewRequest = 12, Receive = 13, Send = 14 };

  // The page's view as a new child of `parent`, showing the two choices. The
  // view keeps the page alive; removing it (or its tree) ends the page.
  static std::shared_ptr<FetchPage> open(ui::View& parent);
  ~FetchPage();
  FetchPage(const FetchPage&) = delete;
  FetchPage& operator=(const FetchPage&) = delete;

  // Begins a new pairing request (from "Send request" and "Create new request").
  void start();
  // Runs the command of a control.
  void command(int id);
  // Removes the page's view (which cancels its pairing); on_closed does not run.
  void close();
  // One pairing event of the current request.
  void apply_update(const Packet& event);
  void layout();
  // Paints the page in its own coordinates.
  void paint(ui::Canvas& canvas) const;
  // The button of a control, or null.
  ui::Button* button(int id) const;

  ui::View* window = nullptr;  // the page's view; null once it is gone
  std::function<void()> on_closed;
  std::optional<ui::QrCode> qr;
  ui::Button* receive_button = nullptr;
  ui::Button* send_button = nullptr;
  bool choosing = true;
  ui::TextView* link_edit = nullptr;
  ui::Button* copy_button = nullptr;
  ui::Button* cancel_button = nullptr;
  ui::Button* new_request_button = nullptr;
  std::string link;
  std::string fingerprint;
  std::string status = fetch_creating_status;
  bool finished = false;
  bool failed = false;
  int generation = 0;
  ui::Rect content_area, qr_area, status_area;

 private:
  class PageView;
  FetchPage() = default;
  void create_controls();
  void show_choices();
  void copy_link();
  void fail(const std::string& message);
  void window_destroyed();
  void draw_choice(ui::Canvas& canvas, const ui::Button& item) const;
  int dpi() const;

  EventSubscription updates_;
  ui::Timer copied_timer_;
};

// Asks the broker to stop a pairing that may run, without waiting; the
// reply is dropped and a broker that is gone is no error.
void cancel_pairing();

}  // namespace tc
