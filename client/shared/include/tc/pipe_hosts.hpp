// Named pipes on this PC as host names: the pipe name's bytes in lower-case
// hexadecimal, in labels of 60 digits, under ".pipe.tovelcove.invalid".
#pragma once

#include <string>

namespace tc {

inline constexpr char pipe_host_suffix[] = ".pipe.tovelcove.invalid";

// The canonical pipe path ("\\.\pipe\" and the lower-case name). Throws the
// two naming sentences of tc/pipe_names.hpp.
std::string canonical_pipe_path(const std::string& path);

// The owner SID of the name's ".s-<sid>" suffix ("S-1-5-18"), or "" when it
// has none. Throws the naming sentences.
std::string pipe_owner_sid(const std::string& path);

// The host name of a pipe path. Throws the naming sentences.
std::string encode_pipe_host(const std::string& path);

// The canonical pipe path of a host name in any letter case, or "" when the
// host does not end in ".pipe.tovelcove.invalid". Throws "Invalid named pipe
// address.", the naming sentences or "Noncanonical named pipe address.".
std::string decode_pipe_host(const std::string& host);

}  // namespace tc
