#include "tc/socket_tabs.hpp"

#include <stdexcept>
#include <string_view>

namespace tc {
namespace {

bool is_tab_identifier(const std::string& text) {
  if (text.empty() || text.size() > 20) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_tab_path(const std::string& path) {
  if (path.size() > max_socket_tab_path) return false;
  if (path.empty()) return true;
  if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  return path.front() == '/' || path.rfind("\\\\.\\pipe\\", 0) == 0;
}

}  // namespace

void validate_socket_tab(const std::vector<std::string>& fields) {
  if (fields.size() != 3 || !is_tab_identifier(fields[0])) throw std::runtime_error("Invalid socket tab identifier.");
  if (!is_tab_path(fields[1]) || !is_tab_path(fields[2])) throw std::runtime_error("Invalid socket tab path.");
}

void SocketTabRegistry::report(const std::vector<std::string>& fields, double now) {
  validate_socket_tab(fields);
  const std::string& tab = fields[0];
  if (tabs_.count(tab) == 0 && tabs_.size() >= max_socket_tabs) throw std::runtime_error("Too many socket tabs.");
  if (!fields[1].empty() || !fields[2].empty()) {
    auto& paths = tabs_[tab];
    paths.clear();
    for (const std::string* path : {&fields[1], &fields[2]})
      if (!path->empty()) paths.insert(*path);
  } else {
    tabs_.erase(tab);
  }
  std::set<std::string> live;
  for (const auto& [id, paths] : tabs_) live.insert(paths.begin(), paths.end());
  for (const std::string& path : live_)
    if (live.count(path) == 0) released_[path] = now;
  for (const std::string& path : live) released_.erase(path);
  live_ = std::move(live);
}

std::vector<std::uint64_t> SocketTabRegistry::select_stale(const std::vector<SocketBridge>& bridges,
                                                           const std::string& exempt, double now) {
  std::vector<std::uint64_t> stale;
  for (const SocketBridge& bridge : bridges) {
    if (live_.count(bridge.path) != 0) continue;
    const double released = released_.try_emplace(bridge.path, now).first->second;
    if (bridge.path == exempt && !bridge.privileged) continue;
    if (now - released >= socket_bridge_linger_seconds) stale.push_back(bridge.id);
  }
  return stale;
}

}  // namespace tc
