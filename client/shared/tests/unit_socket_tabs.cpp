// The socket-tab registry: report checks, and which bridges go idle.
#include "tc/socket_tabs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The shape of the engine's bridge listing entries.
struct Bridge {
  uint64_t bridge_id;
  const char* path;
  size_t path_length;
  bool privileged;
};

Bridge bridge(uint64_t id, const std::string& path, bool privileged = false) {
  return Bridge{id, path.c_str(), path.size(), privileged};
}

std::vector<uint64_t> ids(const std::vector<Bridge>& bridges) {
  std::vector<uint64_t> out;
  for (const Bridge& b : bridges) out.push_back(b.bridge_id);
  return out;
}

std::string message_of(const std::vector<std::string>& fields) {
  try {
    tc::validate_socket_tab(fields);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(SocketTabs, ReportsAreChecked) {
  const std::string id = "Invalid socket tab identifier.";
  const std::string path = "Invalid socket tab path.";
  struct Case {
    std::vector<std::string> fields;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"7", "/run/a.sock", ""}, ""},
      {{"12345678901234567890", "", "\\\\.\\pipe\\app"}, ""},
      {{"1", "/", ""}, ""},
      {{"", "/a", ""}, id},
      {{"123456789012345678901", "/a", ""}, id},
      {{"1a", "/a", ""}, id},
      {{" 1", "/a", ""}, id},
      {{"1", "/a"}, id},
      {{"1", "\\\\.\\PIPE\\app", ""}, path},
      {{"1", "pipe\\app", ""}, path},
      {{"1", "/a\nb", ""}, path},
      {{"1", std::string("/a\0b", 4), ""}, path},
      {{"1", "/" + std::string(4096, 'a'), ""}, path},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.fields), c.message) << c.fields[0];
}

TEST(SocketTabs, BridgesGoIdleThirtySecondsAfterTheirLastTab) {
  tc::SocketTabRegistry tabs;
  const std::string shared = "/run/shared.sock";
  const std::string home = "/run/home.sock";
  const std::string unseen = "/run/unseen.sock";
  tabs.report({"1", shared, ""}, 100);
  tabs.report({"2", shared, home}, 100);
  const std::vector<Bridge> bridges = {bridge(1, shared), bridge(2, home), bridge(3, unseen),
                                       bridge(4, home, true)};

  // Closing one of two tabs keeps the shared path in use.
  tabs.report({"1", "", ""}, 105);
  EXPECT_TRUE(tabs.in_use(shared));
  // The unseen path's clock starts with this pass.
  EXPECT_TRUE(tabs.select_stale(bridges, home, 110).empty());
  tabs.report({"2", "", ""}, 120);
  EXPECT_TRUE(tabs.select_stale(bridges, home, 139.9).empty());
  // The unseen bridge after 30 s, the shared one 30 s after its last tab;
  // the exempt path only for a privileged bridge.
  EXPECT_EQ(ids(tabs.select_stale(bridges, home, 140)), (std::vector<uint64_t>{3}));
  EXPECT_EQ(ids(tabs.select_stale(bridges, home, 150)), (std::vector<uint64_t>{1, 3, 4}));
  // A tab that comes back keeps its path's bridge.
  tabs.report({"3", shared, ""}, 151);
  EXPECT_EQ(ids(tabs.select_stale(bridges, home, 152)), (std::vector<uint64_t>{3, 4}));
  // Removing a tab that is not there changes nothing.
  tabs.report({"9", "", ""}, 153);
  EXPECT_TRUE(tabs.in_use(shared));
}

TEST(SocketTabs, AtMost4096Tabs) {
  tc::SocketTabRegistry tabs;
  for (int i = 0; i < 4096; ++i) tabs.report({std::to_string(i), "/a", ""}, 1);
  EXPECT_NO_THROW(tabs.report({"5", "/b", ""}, 2));
  EXPECT_THROW(tabs.report({"4096", "/c", ""}, 2), std::runtime_error);
  EXPECT_FALSE(tabs.in_use("/c"));
}

}  // namespace
