// Which remote socket paths the browser's tabs still use, so that the SSH
// worker can stop the socket bridges nobody needs: a bridge is stopped once
// no tab has used its path for 30 seconds.
//
// The browser reports each socket tab as three fields: the tab identifier (1
// to 20 ASCII digits) and two socket paths (either may be empty; both empty
// means the tab is gone). Times are seconds on a monotonic clock, passed in
// by the caller. Not thread-safe: the worker's UI thread owns it.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tc {

// Throws std::runtime_error "Invalid socket tab identifier." or "Invalid
// socket tab path." for a report that breaks the rules above.
void validate_socket_tab(const std::vector<std::string>& fields);

class SocketTabRegistry {
 public:
  static constexpr double stale_after_seconds = 30.0;
  static constexpr std::size_t max_tabs = 4096;

  // Validates, then records the tab's paths ("Too many socket tabs." for a
  // 4097th tab). A failed report changes nothing.
  void report(const std::vector<std::string>& fields, double now);

  // The bridges to stop, in the order given: those whose path no tab uses
  // and has not used for 30 seconds (counted from when the path was
  // released, or from the first pass that saw the bridge without a tab). An
  // unprivileged bridge on the exempt path (the home application's) is
  // kept. Bridge is any record with path, path_length and privileged
  // members, such as TovelSSHSocketBridgeInfo.
  template <typename Bridge>
  std::vector<Bridge> select_stale(const std::vector<Bridge>& bridges, std::string_view exempt,
                                   double now) {
    std::vector<Bridge> stale;
    for (const Bridge& bridge : bridges) {
      const std::string path(bridge.path, bridge.path_length);
      if (live_.count(path) != 0) continue;
      const double released = released_.try_emplace(path, now).first->second;
      if (path == exempt && !bridge.privileged) continue;
      if (now - released >= stale_after_seconds) stale.push_back(bridge);
    }
    return stale;
  }

  bool in_use(const std::string& path) const { return live_.count(path) != 0; }

 private:
  std::map<std::string, std::set<std::string>> tabs_;
  std::map<std::string, double> released_;
  std::map<std::string, std::size_t> live_;  // path -> how many tabs use it
};

}  // namespace tc
