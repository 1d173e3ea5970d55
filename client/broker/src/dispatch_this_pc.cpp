// This PC's answers to the session requests: the home application is the
// user's own pipe app when the allowlist lets it in (installed first when
// asked to), and endpoint icons live in the local icon store.
#include <iostream>
#include <stdexcept>

#include "dispatch.hpp"
#include "tc/home_release.hpp"
#include "tc/messages.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/this_pc.hpp"
#include "tc/this_pc_icons.hpp"

namespace tc::broker {
namespace {

std::uint16_t icon_port(int port) {
  if (port < 0 || port > 65535) throw std::runtime_error("Invalid session request.");
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::string home_release_url() { return "https://" + home_install_settings().host + "/tovel-dunes"; }

std::vector<std::string> this_pc_home_address(Session& session) {
  const std::string pipe = home_app_pipe_name();
  const std::string allowlist = pipe_allowlist_path();
  if (!pipe_allowlist_state(pipe, allowlist)) return {"", "", ""};
  require_pipe_allowed(pipe, allowlist);
  session.home_awaited = true;
  return {"http://" + encode_pipe_host(pipe) + "/", pipe, ""};
}

void tell_if_home_left(Session& session, const std::function<void(Packet)>& send) {
  if (!session.home_awaited) return;  // nothing the browser waits for
  try {
    const std::string pipe = home_app_pipe_name();
    if (pipe_allowlist_state(pipe, pipe_allowlist_path())) return;
    if (session.home_awaited.exchange(false)) send(Packet{kind_of(Message::SocketGone), 0, {session.id, pipe}});
  } catch (const std::exception& e) {
    std::cerr << "Could not check Tovel Dunes registration: " << e.what() << '\n';
  }
}

std::string this_pc_endpoint_icon(const std::string& kind, const std::string& address, int port) {
  std::string png;
  char error[256] = {};
  if (!read_local_endpoint_icon(kind, address, icon_port(port), png, error)) throw std::runtime_error(error);
  return png;
}

void this_pc_store_endpoint_icon(const std::string& kind, const std::string& address, int port,
                                 const std::string& png) {
  char error[256] = {};
  if (!store_local_endpoint_icon(kind, address, icon_port(port), png, error)) throw std::runtime_error(error);
}

}  // namespace tc::broker
