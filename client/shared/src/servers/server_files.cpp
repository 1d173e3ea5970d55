/*
 * Keeps three small text files beside the server list: trusted SSH host keys, the display order,
 * and the icon chosen per server. Reading pulls quoted tokens from the text and lays them over
 * Server objects that the caller already has; writing builds the whole text first and hands it to
 * replace_file in one go, so a rejected value throws before the old file is touched. Order and
 * icons are matched by server id, while trust is matched by host, port and user. A reader that
 * stops before the end of its text throws instead of using half a file.
 */
#include "tc/server_files.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "setting_tokens.hpp"
#include "tc/settings.hpp"
#include "tc/text.hpp"

namespace tc {
namespace {

using detail::TokenReader;

// 1 MiB, the cap for reading the order and icon files and for the trust file when a record is
// added.
constexpr std::uintmax_t companion_file_limit = 1048576;
// Adds keep the trust file within companion_file_limit; lookups read much
// more, so that a file written past it (as earlier versions could) still
// answers, while a file no add could have made is not read without bound.
constexpr std::uintmax_t trust_read_limit = 16 * companion_file_limit;

// add_ssh_config_trust builds this same path from the directory it locks, so a change of file name
// has to be made in both places.
std::filesystem::path trust_file() { return app_data_directory() / "ssh-config-trust.txt"; }

}  // namespace

// The first column is the name that is_server_icon accepts and that icon files store. Renaming or
// removing one makes load_server_icons drop the choices already saved under it. Keep the number of
// rows equal to platform_icon_count, since is_server_icon compares against the name of each slot.
const PlatformIcon platform_icons[platform_icon_count] = {
    {"omarchy", "omarchy", {}, {}, nullptr, false},
    {"proxmox", "proxmox", {}, {}, nullptr, false},
    {"truenas", "truenas", {}, {}, nullptr, false},
    {"unraid", "unraid", {}, {}, nullptr, false},
    {"openmediavault", "openmediavault", {}, {}, nullptr, false},
    {"synology", "synology", {}, {}, nullptr, true},
    {"qnap", "qnap", {}, {}, nullptr, true},
    {"opnsense", "opnsense", {}, {}, nullptr, false},
    {"pfsense", "pfsense", {}, {}, nullptr, true},
    {"ubiquiti", "ubiquiti", {}, {}, nullptr, false},
    {"nvidia", nullptr, {}, {}, nullptr, false},
    {"asahilinux", nullptr, {}, {"fedora-asahi-remix"}, nullptr, false},
    {"digitalocean", nullptr, {"digitalocean"}, {}, nullptr, false},
    {"hetzner", nullptr, {"hetzner"}, {}, nullptr, false},
    {"vultr", nullptr, {"vultr"}, {}, nullptr, false},
    {"akamai", nullptr, {"linode", "akamai"}, {}, nullptr, false},
    {"scaleway", nullptr, {"scaleway"}, {}, nullptr, false},
    {"upcloud", nullptr, {"upcloud"}, {}, nullptr, false},
    {"alibabacloud", nullptr, {"alibaba cloud"}, {}, nullptr, false},
    {"exoscale", nullptr, {"exoscale"}, {}, nullptr, false},
    {"debian", nullptr, {}, {"debian"}, nullptr, false},
    {"fedora", nullptr, {}, {"fedora"}, nullptr, false},
    {"redhat", nullptr, {}, {"rhel"}, nullptr, false},
    {"centos", nullptr, {}, {"centos"}, nullptr, true},
    {"rockylinux", nullptr, {}, {"rocky"}, nullptr, false},
    {"almalinux", nullptr, {}, {"almalinux"}, nullptr, true},
    {"archlinux", nullptr, {}, {"arch", "archarm"}, nullptr, false},
    {"manjaro", nullptr, {}, {"manjaro", "manjaro-arm"}, nullptr, false},
    {"linuxmint", nullptr, {}, {"linuxmint"}, nullptr, false},
    {"popos", nullptr, {}, {"pop"}, nullptr, false},
    {"elementary", nullptr, {}, {"elementary"}, nullptr, false},
    {"opensuse", nullptr, {}, {"opensuse", "opensuse-leap", "opensuse-tumbleweed", "opensuse-microos", "opensuse-slowroll"}, nullptr, false},
    {"suse", nullptr, {}, {"sles", "sles_sap", "sled", "sl-micro"}, nullptr, true},
    {"gentoo", nullptr, {}, {"gentoo"}, nullptr, false},
    {"alpinelinux", nullptr, {}, {"alpine"}, nullptr, false},
    {"nixos", nullptr, {}, {"nixos"}, nullptr, false},
    {"kalilinux", nullptr, {}, {"kali"}, nullptr, false},
    {"voidlinux", nullptr, {}, {"void"}, nullptr, false},
    {"slackware", nullptr, {}, {"slackware"}, nullptr, true},
    {"endeavouros", nullptr, {}, {"endeavouros"}, nullptr, false},
    {"zorin", nullptr, {}, {"zorin"}, nullptr, false},
    {"deepin", nullptr, {}, {"deepin"}, nullptr, false},
    {"garudalinux", nullptr, {}, {"garuda"}, nullptr, false},
    {"artixlinux", nullptr, {}, {"artix"}, nullptr, false},
    {"cachyos", nullptr, {}, {"cachyos"}, nullptr, false},
    {"devuan", nullptr, {}, {"devuan"}, nullptr, false},
    {"solus", nullptr, {}, {"solus"}, nullptr, false},
    {"kdeneon", nullptr, {}, {"neon"}, nullptr, false},
    {"openwrt", nullptr, {}, {"openwrt"}, nullptr, false},
    {"homeassistant", nullptr, {}, {"haos"}, nullptr, false},
    {"steamdeck", nullptr, {}, {"steamos"}, nullptr, false},
    {"freebsd", nullptr, {}, {}, "FreeBSD", false},
    {"openbsd", nullptr, {}, {}, "OpenBSD", false},
    {"netbsd", nullptr, {}, {}, "NetBSD", false},
};

// Fills in server.host_key from the trust file. With no matching record, or when the read returns
// false, the key the caller passed in stays as it was.
void apply_ssh_config_trust(Server& server) {
  std::string text;
  if (!read_file_limited(trust_file(), trust_read_limit, text, "Could not read SSH config trust records.",
                         "Could not read SSH config trust records."))
    return;
  // Records are written with the host in lower case, so the lookup has to fold its side too. The
  // user name is compared exactly.
  const std::string host = ascii_lowercase(server.host);
  TokenReader in(text);
  for (;;) {
    std::string record_host, user, host_key;
    std::int32_t port;
    if (!in.read_string(record_host)) break;
    if (!in.read_int(port)) {
      // Text that ends right after a host is taken as the end of the records, and that partial
      // record is ignored. A port that can't be read with more text following is an error.
      if (in.at_end()) break;
      throw std::runtime_error("Could not read SSH config trust records.");
    }
    if (!in.read_string(user) || !in.read_string(host_key)) break;
    // There is no early exit, so the last match wins. Adds append, so if host, port 22 and user
    // are recorded first with key A and later with key B, the server gets B.
    if (record_host == host && port == server.port && user == server.user) server.host_key = host_key;
  }
  if (!in.at_end()) throw std::runtime_error("Could not read SSH config trust records.");
}

// Appends one record by rewriting the file with the old text plus the new line. Older records for
// the same server stay, and apply_ssh_config_trust lets the newer one override them.
void add_ssh_config_trust(const Server& server) {
  const auto directory = app_data_directory();
  // Taken before the read and held until the function returns. Otherwise two adds could both start
  // from the same old text, and the second write would lose the first one's record.
  const auto lock = lock_server_settings(directory);
  const auto path = directory / "ssh-config-trust.txt";
  std::string text;
  read_file_limited(path, companion_file_limit, text, "SSH trust records are too large.",
                    "Could not read SSH trust records.");
  // The field order must match the reads in apply_ssh_config_trust: host, port, user, key. The
  // size check below subtracts unsigned values, so it relies on the read above having kept text
  // within the same limit. With 1048500 bytes present, a 76-byte record still fits and a 77-byte
  // one throws.
  const std::string record = quote_setting(ascii_lowercase(server.host)) + ' ' + std::to_string(server.port) +
                             ' ' + quote_setting(server.user) + ' ' + quote_setting(server.host_key) + '\n';
  // Refused before the file would pass the limit, not once it has.
  if (record.size() > companion_file_limit - text.size()) throw std::runtime_error("SSH trust records are too large.");
  replace_file(path, text + record);
}

// Sorts the servers by where their ids stand in the order file, and leaves them as they are when
// the read returns false. Ids in the file that match no server have no effect.
void apply_server_order(const std::filesystem::path& path, std::vector<Server>& servers) {
  std::string text;
  if (!read_file_limited(path, companion_file_limit, text, "Server order is too large.", "Could not read server order."))
    return;
  std::vector<std::string> order;
  TokenReader in(text);
  for (std::string id; in.read_string(id);) order.push_back(id);
  if (!in.at_end()) throw std::runtime_error("Could not read server order.");
  std::map<std::string, std::size_t> first_position;
  // emplace doesn't overwrite, so an id listed twice keeps its first place.
  for (std::size_t i = 0; i < order.size(); ++i) first_position.emplace(order[i], i);
  const auto position = [&](const Server& server) {
    const auto found = first_position.find(server.id);
    // Unlisted servers all get order.size(), which is past any listed position, so they go last.
    return found == first_position.end() ? order.size() : found->second;
  };
  // The sort must be stable so that unlisted servers, which tie, keep their relative order. With
  // b, a in the file and servers a, c, b, the positions are 1, 2, 0 and the result is b, a, c.
  std::stable_sort(servers.begin(), servers.end(),
                   [&](const Server& a, const Server& b) { return position(a) < position(b); });
}

// Writes ids in the given order, but only if they name exactly the current servers, each once.
void save_server_order(const std::filesystem::path& path, const std::vector<std::string>& ids,
                       const std::vector<Server>& servers) {
  if (ids.size() != servers.size()) throw std::runtime_error("The server list changed. Try reordering it again.");
  std::set<std::string> remaining;
  for (const Server& server : servers) remaining.insert(server.id);
  std::string text;
  for (const std::string& id : ids) {
    // Erasing each id as it is used catches repeats as well as unknown ids. For servers a and b,
    // the list a, a passes the size check but fails here on the second a.
    if (remaining.erase(id) == 0) throw std::runtime_error("Invalid server order.");
    text += quote_setting(id) + '\n';
  }
  replace_file(path, text);
}

// Decides which names may be stored or loaded as an icon: the fixed set here or a name in
// platform_icons, matched exactly, including case.
bool is_server_icon(const std::string& name) {
  static const std::set<std::string, std::less<>> built_in = {
      "windows",       "linux",          "remote",        "raspberrypi",     "ubuntu",
      "googlecloud",   "mac:macbook",    "mac:macmini",   "mac:macstudio",   "mac:macpro.gen3",
      "mac:desktopcomputer", "mac:laptopcomputer"};
  if (built_in.count(name)) return true;
  if (name.size() > 47 || name.find('\0') != std::string::npos) return false;
  return std::any_of(std::begin(platform_icons), std::end(platform_icons),
                     [&](const PlatformIcon& icon) { return name == icon.name; });
}

std::map<std::string, std::string> load_server_icons(const std::filesystem::path& path) {
  std::map<std::string, std::string> icons;
  std::string text;
  if (!read_file_limited(path, companion_file_limit, text, "Server icons are too large.", "Could not read server icons."))
    return icons;
  TokenReader in(text);
  // An unknown icon name is skipped without an error, so the other entries still load. If an id
  // appears more than once, its last accepted icon wins.
  for (std::string id, icon; in.read_string(id) && in.read_string(icon);)
    if (is_server_icon(icon)) icons[id] = icon;
  if (!in.at_end()) throw std::runtime_error("Could not read server icons.");
  return icons;
}

void save_server_icons(const std::filesystem::path& path, const std::map<std::string, std::string>& icons,
                       const std::vector<Server>& servers) {
  std::string text;
  for (const auto& entry : icons) {
    const std::string& id = entry.first;
    const std::string& icon = entry.second;
    // Checked before the server lookup, so a bad name stops the save even when its server is gone.
    if (!is_server_icon(icon)) throw std::runtime_error("Invalid server icon.");
    const bool exists = std::any_of(servers.begin(), servers.end(), [&](const Server& s) { return s.id == id; });
    // Entries whose server no longer exists are left out, so saving also clears out stale ids.
    if (exists) text += quote_setting(id) + ' ' + quote_setting(icon) + '\n';
  }
  replace_file(path, text);
}

void apply_server_icons(const std::filesystem::path& path, std::vector<Server>& servers) {
  const auto icons = load_server_icons(path);
  for (Server& server : servers) {
    const auto found = icons.find(server.id);
    // Assigned for each server, not just on a match, so an icon set earlier is cleared once the
    // file has no entry for it. When no icons load, this clears them all.
    server.icon = found == icons.end() ? std::string() : found->second;
  }
}

}  // namespace tc
