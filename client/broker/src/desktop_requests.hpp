// What a page asks of the desktop, answered by the broker with the person's
// own rights: files chosen for an upload (copied where the window can read
// them), printing through the desktop's print dialog and printers, and
// notifications shown as the desktop's own. The window's sandbox has none of
// these: no home folder, no printer, no bus.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "tc/channel.hpp"
#include "tc/ui.hpp"

namespace tc::broker {

class DispatchHost;

inline constexpr std::size_t max_live_uploads = 256;
inline constexpr std::size_t max_pending_prints = 8;
// The session's folder of uploads; the window makes a folder below it for
// each of its web environments, whose pages may read what is put there.
inline constexpr char uploads_folder_name[] = "Uploads";

class DesktopRequests {
 public:
  explicit DesktopRequests(DispatchHost& host) : host_(host) {}
  DesktopRequests(const DesktopRequests&) = delete;
  DesktopRequests& operator=(const DesktopRequests&) = delete;

  // Each sends its reply, or throws the sentence of a Failed.
  void choose_files(const Packet& request);
  void end_upload(const Packet& request);
  void begin_print(const Packet& request);
  void end_print(const Packet& request, bool drawn);
  void show_notification(const Packet& request);

 private:
  DispatchHost& host_;
  // "<uploads folder>/<upload>" of the copies a page still holds.
  std::set<std::string> uploads_;
  // Print id -> what the person chose.
  std::map<std::string, ui::PrintChoice> prints_;
};

// The sentences of the desktop's notifications.
// Throws "Your desktop shows no notifications that Tovel Cove can reach, so
// pages cannot show theirs." when no notification service answers.
void check_desktop_notifications();
// Shows a page's notification: its title (the page's host when empty), its
// text and the host it came from. Throws the sentence above, or "The desktop
// did not show the notification."
void show_desktop_notification(const std::string& title, const std::string& text, const std::string& host);

}  // namespace tc::broker
