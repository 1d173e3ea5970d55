// Links of the form tovelcove://open-hosted-app?server=…&appURL=…&socketPath=…&port=…,
// which open one web app of a saved server. Any program of this machine can
// hand one over, so a link only proposes: the window asks before it opens.
#pragma once

#include <string>

namespace tc {

inline constexpr char hosted_app_prefix[] = "tovelcove://open-hosted-app?";

struct HostedAppLink {
  std::string server_id;  // "localhost" names This PC
  std::string target;     // the address the page opens
};

// Reads and checks a link. Throws "Tovel Cove does not recognize this
// link.", the escape errors, "The app path is not valid.", "The app has no
// socket path or port.", "The app port is not valid." or the address's own error.
HostedAppLink parse_hosted_app_link(const std::string& link);

// The target as the confirmation shows it: a socket address names its socket
// path and app path, any other target stands as it is. Whatever cannot be
// seen, pads, or could shape the question is percent-escaped: bytes that are
// not UTF-8, the characters that draw nothing or only blank (controls, format
// characters, line and paragraph separators, default-ignorable, unassigned
// and private-use code points, blank symbols; tc/unicode_text.hpp), every
// space but a single plain one between two other characters, and combining
// marks without a shown character before them or piled more than three on one.
std::string hosted_app_target_text(const std::string& target);

}  // namespace tc
