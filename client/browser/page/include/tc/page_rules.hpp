// The page's rules that need no window: toolbar geometry, the transition's
// easing, the address box text, the socket behind a proxy host name, the
// navigation policy, the texts a finished navigation shows, the session
// context script and the permission questions. tc::Browser applies them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tc/ui/geometry.hpp"
#include "tc/web/web_view.hpp"

namespace tc {

// ---------------------------------------------------------------- toolbar

inline constexpr int toolbar_height = 56;

// What the toolbar layout depends on (lengths at 96 dpi; the caller scales).
struct ToolbarInput {
  int client_width = 0;
  int client_height = 0;
  int home_text_width = 0;  // the server name in the semibold font
  bool connecting = false;
  int toolbar_inset = 0;    // reserved at the right end by the client window
  // The three transition channels: expanded, history, forward (0 to 1).
  std::array<double, 3> channels{1.0, 0.0, 0.0};
};

struct ToolbarButton {
  ui::Rect rect;          // where the button lies
  int visible_width = 0;  // the part not clipped by its group; 0 hides it
};

struct ToolbarGeometry {
  ui::Rect history, servers, home, address;  // the groups (empty when collapsed)
  ToolbarButton back, forward, home_button;
  ui::Rect servers_button;
  ui::Rect address_box;
  bool address_box_shown = false;
  ui::Rect reload;
  bool reload_shown = false;
  int home_width = 0;
};

// Home button width: the name's width plus 60, kept within 90 and 232.
int home_button_width(int text_width);
ToolbarGeometry toolbar_geometry(const ToolbarInput& input);

// The cubic ease-in-out of the toolbar transition for progress p (0 to 1).
double transition_ease(double p);
inline constexpr double transition_ms = 350.0;

// ---------------------------------------------------------------- address box

struct AddressBoxState {
  bool connecting = false;
  bool focused = false;
  bool awaiting_first_page = false;
  bool clear_on_focus = false;
  bool address_typed = false;
  bool refresh = false;   // recompute even while the box has the focus
  std::string address;    // of the page shown
};

// What the address box shows: read-only and its text, or nothing when the
// text must stay as it is (the user is typing).
struct AddressBoxText {
  bool read_only = false;
  std::optional<std::string> text;  // nothing: keep the current text
  bool display_address = false;     // text is to be the display form of `address`
};
AddressBoxText address_box_text(const AddressBoxState& state);

inline constexpr char address_placeholder[] = "Enter port or URL from the server's perspective";

// ---------------------------------------------------------------- sockets

// The Unix socket or named pipe a page URL reaches through the proxy's host
// names; empty for any other URL, and for names that are not the one
// canonical encoding of their path.
std::string socket_path_of(const std::string& url);

// ---------------------------------------------------------------- navigation

enum class NavigationRoute {
  HandOver,  // cancel; the page's own address logic takes the URL
  Allow,     // the engine goes on
  Refuse,    // cancel and show the error
};

struct NavigationVerdict {
  NavigationRoute route = NavigationRoute::Refuse;
  std::string error;  // for Refuse
};

// The scheme forms the page takes over itself ("tovelcove://",
// "http+unix://", "http+pipe://", in any case).
bool is_handed_over_url(const std::string& url);
bool is_socket_url(const std::string& url);  // http+unix:// or http+pipe://
// Navigation policy of one URL, public hosts aside (the caller asks first).
NavigationVerdict navigation_verdict(const std::string& url);
// A document that comes from the page itself, never from the network:
// "data:", "blob:" and "about:" URLs (in any case). Frames may show them.
bool is_local_document_url(const std::string& url);
// Whether going to `to` from the page at `from` only moves within its
// document: `to` names a fragment and is `from` but for the fragments.
bool same_document(const std::string& to, const std::string& from);

// ---------------------------------------------------------------- texts

// The status while a page's document is still coming: loading, or loaded
// and not drawn yet.
inline constexpr char loading_text[] = "Loading…";
inline constexpr char wait_for_connection_text[] = "Wait for the SSH connection to finish.";
inline constexpr char web_view_stopped_text[] =
    "The web view stopped. Close this tab and open another tab to reconnect.";
inline constexpr char default_browser_failed_text[] = "Could not open your default browser.";
inline constexpr char pages_cannot_be_shown_title[] = "Pages Cannot Be Shown";
// The line under the home placeholder's title: that Tovel Dunes does not run
// on the server yet, or that it is being set up there.
std::string home_placeholder_text(const std::string& server_name, bool installing);
inline constexpr char socket_address_rewritten_text[] =
    "An http+unix address carries the socket path with each / written as %2F, as the address now reads. "
    "Check where the socket path ends, then press Enter.";

// The error a failed navigation shows, or nothing for a cancelled one or a
// refused challenge. failure_text (the forwarding refusal) wins.
std::optional<std::string> completion_error(web::LoadError error, int http_status, const std::string& failure_text);
// The session proxy's own failure answer to the top document (its
// "TovelSSH-Proxy-Failure" field, which the proxy never passes on from an
// app), as the page shows it, naming the server as the user named it;
// nothing for any other response, an https page's among them.
struct PageFailure;
std::optional<PageFailure> proxy_failure_of(const web::ResponseInfo& response, const std::string& server_name);
// This PC's proxy's own failure answer to the top document, in This PC's
// words: the kind its "TovelSSH-Proxy-Failure" field names and the sentence
// of "TovelSSH-Proxy-Failure-Text" (fields its relay never passes on from
// an app); nothing for any other response, an https page's among them.
std::optional<PageFailure> this_pc_failure_of(const web::ResponseInfo& response);
// A tunnel the proxy refused (an https page of a host it could not reach):
// the engine hands the proxy's answer to its CONNECT on as the page's, with
// an error status and nothing else, no field and no type, which would
// otherwise be saved as a download. Said for This PC, or for the server of
// that name; nothing for any other response.
std::optional<PageFailure> refused_tunnel_of(const web::ResponseInfo& response, bool this_pc,
                                             const std::string& server_name);
// The text shown when the server refused to forward a port.
std::string forwarding_denied_text(int port);
// Whether a forwarding refusal for host and port is about the URL.
bool forwarding_matches(const std::string& target_url, const std::string& host, int port) noexcept;

// ---------------------------------------------------------------- scripts

// Gives pages of loopback and Unix-socket hosts `window.tovelCove.sessionContext`.
// Throws "Could not create session context script." for a user name over 4096 bytes.
std::string session_context_script(const std::string& user_name);
// Shows socket paths in place of the encoded socket host names in the page text.
const std::string& socket_host_display_script();

// ---------------------------------------------------------------- permissions

// The end of "Allow this page to …?", or nothing for kinds refused unasked.
std::optional<std::string> permission_phrase(web::PermissionKind kind);
std::string permission_question(const std::string& uri, const std::string& phrase);
inline constexpr char permission_caption[] = "Site permission — Tovel Cove";
// What a page says where the desktop cannot give it what it asked for.
inline constexpr char microphone_refused_text[] =
    "This page asked for your microphone. Pages in Tovel Cove cannot use a microphone or a camera.";
inline constexpr char camera_refused_text[] =
    "This page asked for your camera. Pages in Tovel Cove cannot use a camera or a microphone.";
inline constexpr char camera_and_microphone_refused_text[] =
    "This page asked for your camera and microphone. Pages in Tovel Cove cannot use them.";
inline constexpr char location_refused_text[] =
    "This page asked for your location. Pages in Tovel Cove cannot learn where you are.";
inline constexpr char notification_failed_text[] = "The desktop did not show the page's notification.";

// Files for uploads, dropped files and printing.
inline constexpr char no_upload_folder_text[] = "This page cannot be given files: the window has no folder for them.";
inline constexpr char upload_failed_text[] = "Could not hand the files to the page.";
inline constexpr char file_drop_refused_text[] =
    "Files dropped on a page are not uploaded. Use the page's upload button: it opens your own folders.";
inline constexpr char printing_text[] = "Printing…";
inline constexpr char printed_text[] = "Printed.";
inline constexpr char print_failed_text[] = "Could not print the page.";


}  // namespace tc
