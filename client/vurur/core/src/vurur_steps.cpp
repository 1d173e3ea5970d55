/*
 * Holds the decisions and texts of the grant window that need no window state: judging a command's
 * result, reading a private key within limits, and wording addresses and warnings. The functions
 * share no state and can be called in any order. The key reader reports refusal by throwing; the
 * result and warning functions report "nothing wrong" as an empty string.
 */
#include "vurur_steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "tc/text.hpp"
#include "tc/unicode_text.hpp"
#include "tc/vurur_window.hpp"

namespace tc::vurur {
namespace {

constexpr char kMarker[] = "tovelcove-key-authorized";
constexpr std::size_t kMaxErrorOutput = 8192;
constexpr std::size_t kMinKeyText = 16;

std::string label_key(const std::string& name, const std::string& host) {
  // An unnamed server is compared by its host, so an unnamed offer can match a saved server that
  // carries that host as its name.
  return ascii_lowercase(trim(name.empty() ? host : name));
}

std::string host_key(std::string host) {
  host = ascii_lowercase(trim(std::move(host)));
  // "Example.COM." becomes "example.com". A host that is just "." keeps its dot, so it does not
  // turn into empty text.
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace

std::string authorization_error(const CommandResult& result, std::string error) {
  // The checks run from the outside in: transport failure, then exit status, then the marker. An
  // exit status of 0 is not enough by itself, because the marker in the output is what confirms
  // the key.
  if (!error.empty()) return error;
  if (result.exit_status != 0) {
    error = "The server could not authorize the key. Check your account's SSH configuration and permissions.";
    if (!result.error_output.empty()) error += "\n\n" + result.error_output.substr(0, kMaxErrorOutput);
    return error;
  }
  if (result.output.find(kMarker) == std::string::npos) return "The server did not confirm key authorization.";
  return {};
}

SecretString read_shareable_key(const std::filesystem::path& path) {
  const std::runtime_error refused("This private key cannot be shared.");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw refused;
  // One byte more than allowed tells a file that is too long.
  std::string text(kMaxCopiedKeyFile + 1, '\0');
  std::size_t got = 0;
  bool ok = true;
  while (got < text.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on until end of file, an
    // error or a full buffer. A full buffer means the file exceeds the limit, and the size check
    // below refuses it.
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  SecretString key(std::move(text));
  if (!ok || key.size() < kMinKeyText || key.size() > kMaxCopiedKeyFile ||
      key.view().find("PRIVATE KEY-----") == std::string_view::npos)
    throw refused;
  return key;
}

std::string address_text(const std::string& user, const std::string& host, std::int32_t port) {
  // Host "::1" with port 22 gives "user@[::1]:22"; without the brackets the port would run into
  // the address.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return user + "@" + shown + ":" + std::to_string(port);
}

std::string server_item_text(const Server& server) {
  return (server.name.empty() ? server.host : server.name) + " \u2014 " + server.user + "@" + server.host;
}

std::string saved_server_warning(const std::string& name, const std::string& host, const std::vector<Server>& saved) {
  const std::string offered_label = label_key(name, host);
  const std::string offered_host = host_key(host);
  // How an offered text matches a saved one: the same, or only alike to the eye.
  enum Match { none, alike, same };
  const auto match = [](const std::string& offered, const std::string& mine) {
    // Empty offered text matches nothing, not even an empty saved text.
    if (offered.empty()) return none;
    if (offered == mine) return same;
    return reads_alike(offered, mine) ? alike : none;
  };
  const Server* best = nullptr;
  Match best_name = none;
  Match best_host = none;
  for (const Server& server : saved) {
    const Match on_name = match(offered_label, label_key(server.name, server.host));
    const Match on_host = match(offered_host, host_key(server.host));
    if (!on_name && !on_host) continue;
    // The first match stands until a server matches on both counts, and after that nothing
    // replaces it. With saved servers matching on name, on both and on both again, the second is
    // reported. An alike match weighs as much as an identical one here.
    if (best && ((best_name && best_host) || !(on_name && on_host))) continue;
    best = &server;
    best_name = on_name;
    best_host = on_host;
  }
  if (!best) return {};
  const char* what = best_name && best_host ? "name and host" : best_name ? "name" : "host";
  // Identical wording needs each matching count to be identical: the same host with a name that is
  // only alike gives "name and host that look the same".
  const bool the_same = (!best_name || best_name == same) && (!best_host || best_host == same);
  const std::string how = the_same ? std::string("has the same ") + what
                                   : std::string("has a ") + what + (best_name && best_host ? " that look" : " that looks") +
                                         " the same";
  return "Warning: your saved server \u201c" + (best->name.empty() ? best->host : best->name) + "\u201d (" +
         address_text(best->user, best->host, best->port) + ") " + how +
         ". Adding this one keeps both; it does not replace yours.";
}

}  // namespace tc::vurur
