/*
 * Tracks which socket paths the reported tabs use and when each path stopped being used. A report
 * is validated before any state changes, then replaces that tab's paths, or removes the tab when
 * both paths are empty.
 */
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
    // The explicit length 3 is needed, because a view made from the bare literal would end before
    // the NUL and let that character through.
    if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        !(path[0] == '/' || path.compare(0, kPipePrefix.size(), kPipePrefix) == 0)) {
      throw std::runtime_error("Invalid socket tab path.");
    }
  }
}

void SocketTabRegistry::report(const std::vector<std::string>& fields, double now) {
  validate_socket_tab(fields);
  const std::string& tab = fields[0];
  // A full registry still accepts updates and removals of tabs it knows.
  if (tabs_.count(tab) == 0 && tabs_.size() >= max_tabs) {
    throw std::runtime_error("Too many socket tabs.");
  }
  if (!fields[1].empty() || !fields[2].empty()) {
    std::set<std::string>& paths = tabs_[tab];
    paths.clear();
    for (std::size_t i = 1; i <= 2; ++i) {
      if (!fields[i].empty()) paths.insert(fields[i]);
    }
  } else {
    tabs_.erase(tab);
  }
  std::set<std::string> live;
  for (const auto& [id, paths] : tabs_) live.insert(paths.begin(), paths.end());
  // Comparing the old and new unions means a path shared by two tabs is released only when the
  // second lets go. A path in use again loses its release time.
  for (const std::string& path : live_) {
    if (live.count(path) == 0) released_[path] = now;
  }
  for (const std::string& path : live) released_.erase(path);
  live_ = std::move(live);
}

}  // namespace tc
