#include "tc/socket_tabs.hpp"

#include <stdexcept>

namespace tc {

void validate_socket_tab(const std::vector<std::string>& fields) {
  if (fields.size() != 3 || fields[0].empty() || fields[0].size() > 20) {
    throw std::runtime_error("Invalid socket tab identifier.");
  }
  for (char c : fields[0]) {
    if (c < '0' || c > '9') throw std::runtime_error("Invalid socket tab identifier.");
  }
  static constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
  for (std::size_t i = 1; i <= 2; ++i) {
    const std::string& path = fields[i];
    if (path.size() > 4096) throw std::runtime_error("Invalid socket tab path.");
    if (path.empty()) continue;
    if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        !(path[0] == '/' || path.compare(0, kPipePrefix.size(), kPipePrefix) == 0)) {
      throw std::runtime_error("Invalid socket tab path.");
    }
  }
}

void SocketTabRegistry::report(const std::vector<std::string>& fields, double now) {
  validate_socket_tab(fields);
  const std::string& tab = fields[0];
  const auto found = tabs_.find(tab);
  if (found == tabs_.end() && tabs_.size() >= max_tabs) {
    throw std::runtime_error("Too many socket tabs.");
  }
  std::set<std::string> paths;
  for (std::size_t i = 1; i <= 2; ++i) {
    if (!fields[i].empty()) paths.insert(fields[i]);
  }
  // Each path counts the tabs that use it, so a report touches only its own
  // tab's paths (the browser reports thousands of tabs at once). The new
  // paths are counted before the old ones are let go: a path the tab keeps
  // is never released.
  for (const std::string& path : paths) {
    if (live_[path]++ == 0) released_.erase(path);
  }
  if (found != tabs_.end()) {
    for (const std::string& path : found->second) {
      const auto use = live_.find(path);
      if (--use->second == 0) {
        live_.erase(use);
        released_[path] = now;
      }
    }
  }
  if (paths.empty()) {
    if (found != tabs_.end()) tabs_.erase(found);
  } else {
    tabs_[tab] = std::move(paths);
  }
}

}  // namespace tc
