// The icon of a server's system: a small script run over SSH reports
// key=value facts (kernel, os-release, product and firmware vendors, Mac
// model), and a fixed decision order turns them into one icon name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tc {

struct SSHConnection;
struct Endpoint;

// The POSIX shell script run on the server.
extern const char server_probe_script[];

// The icon name for the probe's output; always a name tc::is_server_icon knows.
std::string server_icon_from_probe(std::string_view output);

// "macbook", "macmini", "macstudio", "macpro.gen3", "desktopcomputer" or
// "laptopcomputer" for a Mac model text.
std::string mac_family(std::string_view model);

// Runs the probe on the connection and sends ServerIcon [name] to the broker
// once; a failed or empty probe sends nothing.
void probe_server_icon(const std::shared_ptr<SSHConnection>& connection, Endpoint& endpoint);

}  // namespace tc
