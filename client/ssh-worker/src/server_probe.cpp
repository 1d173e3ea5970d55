#include "tc/server_probe.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "tc/channel.hpp"
#include "tc/messages.hpp"
#include "tc/server_files.hpp"
#include "tc/ssh_connection.hpp"
#include "tc/text.hpp"
#include "tovelssh/step_times.h"

namespace tc {

const char server_probe_script[] = R"SCRIPT(emit() { key=$1; shift; value="$*"; [ -n "$value" ] && printf '%s=%s\n' "$key" "$value"; }
emit_file() { [ -r "$2" ] && emit "$1" "$(head -n 1 "$2" 2>/dev/null | tr -d '\000')"; }
emit kernel "$(uname -s 2>/dev/null)"
emit machine "$(uname -m 2>/dev/null)"
if [ -r /etc/os-release ]; then
  while IFS='=' read -r key value; do
    value=${value#\"}; value=${value%\"}
    case "$key" in
      ID) printf 'osID=%s\n' "$value" ;;
      ID_LIKE) printf 'osIDLike=%s\n' "$value" ;;
      NAME) printf 'osName=%s\n' "$value" ;;
    esac
  done < /etc/os-release 2>/dev/null
fi
flavor=
if [ -d /usr/share/omarchy ] || [ -d "$HOME/.local/share/omarchy" ]; then flavor=omarchy
elif [ -d /etc/pve ] || command -v pveversion >/dev/null 2>&1; then flavor=proxmox
elif command -v midclt >/dev/null 2>&1 || [ -x /usr/local/bin/midclt ]; then flavor=truenas
elif [ -r /etc/unraid-version ]; then flavor=unraid
elif [ -d /etc/openmediavault ]; then flavor=openmediavault
elif [ -r /etc.defaults/synoinfo.conf ] || [ -r /etc/synoinfo.conf ]; then flavor=synology
elif [ -r /etc/config/uLinux.conf ]; then flavor=qnap
elif [ -x /usr/local/sbin/opnsense-version ]; then flavor=opnsense
elif [ -r /etc/platform ] && grep -qi pfsense /etc/platform 2>/dev/null; then flavor=pfsense
elif [ -d /proc/ubnthal ] || [ -r /etc/board.info ] || command -v ubnt-device-info >/dev/null 2>&1; then flavor=ubiquiti
fi
emit osFlavor "$flavor"
emit_file deviceModel /proc/device-tree/model
emit_file sysVendor /sys/class/dmi/id/sys_vendor
emit_file productName /sys/class/dmi/id/product_name
emit_file boardVendor /sys/class/dmi/id/board_vendor
emit_file biosVendor /sys/class/dmi/id/bios_vendor
if command -v sw_vers >/dev/null 2>&1; then emit osName "$(sw_vers -productName 2>/dev/null)"; fi
if command -v sysctl >/dev/null 2>&1; then emit macModel "$(sysctl -n hw.model 2>/dev/null)"; fi
exit 0
)SCRIPT";

namespace {

enum Key { kernel, machine, os_id, os_id_like, os_name, os_flavor, product_name, sys_vendor, board_vendor,
           bios_vendor, device_model, mac_model, key_count };

struct KeyInfo {
  const char* name;
  std::size_t size;
};

constexpr std::array<KeyInfo, key_count> keys = {{{"kernel", 64},
                                                  {"machine", 64},
                                                  {"osID", 64},
                                                  {"osIDLike", 128},
                                                  {"osName", 128},
                                                  {"osFlavor", 64},
                                                  {"productName", 128},
                                                  {"sysVendor", 128},
                                                  {"boardVendor", 128},
                                                  {"biosVendor", 128},
                                                  {"deviceModel", 128},
                                                  {"macModel", 64}}};

std::string_view strip(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool same_text(std::string_view a, std::string_view b) { return ascii_lowercase(std::string(a)) == ascii_lowercase(std::string(b)); }

bool contains(const std::string& haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

}  // namespace

std::string mac_family(std::string_view model) {
  std::string compact;
  for (const char c : model)
    if (c != ' ') compact += c;
  compact = ascii_lowercase(compact);
  if (compact.size() > 63) compact.resize(63);
  struct Family {
    const char* name;
    std::vector<const char*> models;
  };
  static const std::vector<Family> families = {
      {"macstudio", {"mac13,1", "mac13,2", "mac14,13", "mac14,14", "mac15,14", "mac16,9", "mac17,14", "mac17,15"}},
      {"macmini", {"mac14,3", "mac14,12", "mac16,10", "mac16,11", "mac17,16", "mac18,5"}},
      {"macpro.gen3", {"mac14,8"}},
      {"macbook", {"mac14,2",  "mac14,5",  "mac14,6",  "mac14,7",  "mac14,9",  "mac14,10", "mac14,15", "mac15,3",
                   "mac15,6",  "mac15,7",  "mac15,8",  "mac15,9",  "mac15,10", "mac15,11", "mac15,12", "mac15,13",
                   "mac16,1",  "mac16,5",  "mac16,6",  "mac16,7",  "mac16,8",  "mac16,12", "mac16,13", "mac17,2",
                   "mac17,3",  "mac17,4",  "mac17,6",  "mac17,7",  "mac17,8",  "mac17,9"}},
  };
  for (const Family& family : families)
    for (const char* identifier : family.models)
      if (compact == identifier) return family.name;
  static const std::pair<const char*, const char*> texts[] = {{"macbook", "macbook"},
                                                              {"macmini", "macmini"},
                                                              {"macstudio", "macstudio"},
                                                              {"macpro", "macpro.gen3"},
                                                              {"imac", "desktopcomputer"},
                                                              {"mac", "desktopcomputer"}};
  for (const auto& [text, family] : texts)
    if (contains(compact, text)) return family;
  return "laptopcomputer";
}

std::string server_icon_from_probe(std::string_view output) {
  output = output.substr(0, output.find('\0'));
  std::array<std::string, key_count> values;
  while (!output.empty()) {
    const std::size_t end = output.find_first_of("\r\n");
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = strip(line.substr(0, equals));
    key = key.substr(0, 31);
    for (std::size_t i = 0; i < key_count; ++i) {
      if (key != keys[i].name) continue;
      const std::string_view value = strip(line.substr(equals + 1));
      values[i] = std::string(value.substr(0, keys[i].size - 1));
    }
  }
  std::string summary;
  for (const Key key : {kernel, machine, os_id, os_id_like, os_name, product_name, sys_vendor, board_vendor,
                        bios_vendor, device_model, mac_model}) {
    if (key != kernel) summary += ' ';
    summary += values[key];
  }
  if (summary.size() > 1399) summary.resize(1399);
  summary = ascii_lowercase(summary);

  // 1-2: Windows.
  if (same_text(values[kernel], "Windows") || same_text(values[os_id], "windows")) return "windows";
  // 3: an appliance or NAS product.
  for (std::size_t i = 0; i < 10; ++i)
    if (!values[os_flavor].empty() && same_text(values[os_flavor], platform_icons[i].word)) return platform_icons[i].name;
  // 4: the distribution (or BSD kernel) as a candidate.
  const PlatformIcon* candidate = nullptr;
  if (!values[os_id].empty()) {
    for (std::size_t i = 11; i < 51 && candidate == nullptr; ++i) {
      if (i >= 12 && i < 20) continue;
      for (const char* id : platform_icons[i].os_release_ids)
        if (id != nullptr && same_text(values[os_id], id)) {
          candidate = &platform_icons[i];
          break;
        }
    }
    if (candidate != nullptr &&
        (std::strcmp(candidate->name, "homeassistant") == 0 || std::strcmp(candidate->name, "openwrt") == 0))
      return candidate->name;
  }
  if (candidate == nullptr && !values[kernel].empty()) {
    for (std::size_t i = 51; i < 54; ++i)
      if (same_text(values[kernel], platform_icons[i].kernel)) {
        candidate = &platform_icons[i];
        break;
      }
  }
  // 5-8: hardware and clouds.
  if (contains(summary, "raspberry pi")) return "raspberrypi";
  if (!values[device_model].empty()) {
    const std::string model = ascii_lowercase(values[device_model]);
    if (contains(model, "jetson")) return "nvidia";
    if (model.rfind("apple ", 0) == 0 && same_text(values[kernel], "Linux")) return "asahilinux";
  }
  if (contains(summary, "google compute engine") || contains(summary, "google cloud")) return "googlecloud";
  if (!values[sys_vendor].empty()) {
    const std::string vendor = ascii_lowercase(values[sys_vendor]);
    for (std::size_t i = 12; i < 20; ++i)
      for (const char* text : platform_icons[i].more_words)
        if (text != nullptr && contains(vendor, text)) return platform_icons[i].name;
  }
  // 9-13.
  if (candidate != nullptr) return candidate->name;
  if (contains(summary, "ubuntu")) return "ubuntu";
  if (same_text(values[kernel], "Darwin"))
    return "mac:" + mac_family(values[mac_model].empty() ? values[machine] : values[mac_model]);
  if (same_text(values[kernel], "Linux") || contains(summary, "linux")) return "linux";
  return "remote";
}

void probe_server_icon(const std::shared_ptr<SSHConnection>& connection, Endpoint& endpoint) {
  std::weak_ptr<SSHConnection> weak = connection;
  Endpoint* channel = &endpoint;
  connection->run_command(server_probe_script, std::string(),
                          [weak, channel](const CommandResult& result, const std::string& error) {
                            tovelssh_step_mark("worker: server probe done");
                            const auto self = weak.lock();
                            if (!error.empty() || result.output.empty() || !self || self->closing) return;
                            Packet packet{kind_of(Message::ServerIcon), 0, {server_icon_from_probe(result.output)}};
                            try {
                              write_packet(*channel, packet);
                            } catch (const std::exception&) {
                              // The broker is gone; the worker ends through its reader.
                            }
                            for (std::string& part : packet.parts) wipe(part);
                          });
}

}  // namespace tc
