// Which remote sockets the browser's open tabs use, so that socket bridges
// nobody needs any more can be stopped 30 seconds after their last tab let go.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tc {

inline constexpr std::size_t max_socket_tabs = 4096;
inline constexpr std::size_t max_socket_tab_path = 4096;
inline constexpr double socket_bridge_linger_seconds = 30.0;

// Checks a report [tab id, path, path]: the id is 1 to 20 ASCII digits; each
// path is empty or an absolute Unix path or a "\\.\pipe\" path of at most 4096
// bytes without CR, LF or NUL. Throws "Invalid socket tab identifier." or
// "Invalid socket tab path.".
void validate_socket_tab(const std::vector<std::string>& fields);

// One running bridge as the engine lists it.
struct SocketBridge {
  std::uint64_t id = 0;
  std::string path;
  bool privileged = false;
};

class SocketTabRegistry {
 public:
  // Validates and applies a report; both paths empty removes the tab. A
  // failed report changes nothing. Throws the validation sentences or
  // "Too many socket tabs." for a new tab beyond 4096.
  void report(const std::vector<std::string>& fields, double now);

  // The bridges (in input order) whose path no tab has used for 30 seconds.
  // An unprivileged bridge on the exempt path (the home application's own
  // socket) is kept.
  std::vector<std::uint64_t> select_stale(const std::vector<SocketBridge>& bridges, const std::string& exempt,
                                          double now);

  std::size_t tab_count() const noexcept { return tabs_.size(); }
  bool is_live(const std::string& path) const { return live_.count(path) != 0; }

 private:
  std::map<std::string, std::set<std::string>> tabs_;
  std::map<std::string, double> released_;
  std::set<std::string> live_;
};

}  // namespace tc
