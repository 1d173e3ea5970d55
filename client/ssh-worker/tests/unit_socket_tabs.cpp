// The socket-tab registry: report checks, live and released paths, and which
// bridges a clean-up pass stops.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include <tovelssh/events.h>

#include "tc/socket_tabs.hpp"

namespace {

// Bridges as the engine lists them; the path texts live in `paths`.
struct Bridges {
  std::vector<std::string> paths;
  std::vector<TovelSSHSocketBridgeInfo> list;
  Bridges(std::initializer_list<std::tuple<std::uint64_t, std::string, bool>> entries) {
    // The entries of `list` point into these strings. Without the reserve, a growing vector would
    // move them, and short texts stored inside the string object would leave the earlier pointers
    // dangling.
    paths.reserve(entries.size());
    for (const auto& [id, path, privileged] : entries) {
      paths.push_back(path);
      list.push_back({id, paths.back().data(), paths.back().size(), privileged});
    }
  }
};

// Runs one clean-up pass and keeps only the bridge ids. The pass can also start a bridge's waiting
// time in the registry, so the calls and their `now` values must stay in time order.
std::vector<std::uint64_t> stale(tc::SocketTabRegistry& registry, const Bridges& bridges, const std::string& exempt,
                                 double now) {
  std::vector<std::uint64_t> ids;
  for (const auto& bridge : registry.select_stale(bridges.list, exempt, now)) ids.push_back(bridge.bridge_id);
  return ids;
}

using Fields = std::vector<std::string>;

TEST(SocketTabs, ReportChecks) {
  struct Case {
    Fields fields;
    const char* error;  // nullptr: valid
  };
  // The slash and 4095 letters make 4096 bytes, the longest path accepted here; the row that
  // appends "b" has 4097 and is refused.
  const std::string long_path = "/" + std::string(4095, 'a');
  const std::vector<Case> cases = {
      {{"1", "/run/app.sock", ""}, nullptr},
      {{"12345678901234567890", "", "/"}, nullptr},
      {{"7", "\\\\.\\pipe\\app", ""}, nullptr},
      {{"7", long_path, ""}, nullptr},
      {{"7", "", ""}, nullptr},
      {{"", "/a", ""}, "Invalid socket tab identifier."},
      {{"123456789012345678901", "/a", ""}, "Invalid socket tab identifier."},
      {{"12a", "/a", ""}, "Invalid socket tab identifier."},
      {{" 12", "/a", ""}, "Invalid socket tab identifier."},
      {{"1", "/a"}, "Invalid socket tab identifier."},
      {{"1", "/a", "", ""}, "Invalid socket tab identifier."},
      {{"1", long_path + "b", ""}, "Invalid socket tab path."},
      {{"1", "\\\\.\\PIPE\\app", ""}, "Invalid socket tab path."},
      {{"1", "pipe\\app", ""}, "Invalid socket tab path."},
      {{"1", "relative/path", ""}, "Invalid socket tab path."},
      {{"1", "", "/a\nb"}, "Invalid socket tab path."},
      {{"1", std::string("/a\0b", 4), ""}, "Invalid socket tab path."},
  };
  for (const Case& c : cases) {
    // Cutting the path to 20 characters keeps the 4096-byte rows from flooding a failure message.
    SCOPED_TRACE(c.fields.size() > 1 ? c.fields[0] + " " + c.fields[1].substr(0, 20) : "short");
    if (c.error == nullptr) {
      EXPECT_NO_THROW(tc::validate_socket_tab(c.fields));
    } else {
      // Caught by hand so that the text is compared as well as the type: a wrong field count must
      // give the identifier message, not the path one.
      try {
        tc::validate_socket_tab(c.fields);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), c.error);
      }
    }
  }
}

TEST(SocketTabs, SharedPathIsReleasedWithItsLastTab) {
  tc::SocketTabRegistry registry;
  registry.report({"1", "/s", ""}, 10);
  registry.report({"2", "/s", "/t"}, 11);
  // Two empty paths remove the tab. Tab 2 still names /s, so the path stays in use until that tab
  // goes too.
  registry.report({"1", "", ""}, 12);
  EXPECT_TRUE(registry.in_use("/s"));
  registry.report({"2", "", ""}, 20);
  EXPECT_FALSE(registry.in_use("/s"));
  EXPECT_FALSE(registry.in_use("/t"));
  // Released at 20: kept until 50, stopped from then on.
  const Bridges bridges = {{4, "/s", false}, {5, "/t", false}};
  EXPECT_TRUE(stale(registry, bridges, "", 49.9).empty());
  EXPECT_EQ(stale(registry, bridges, "", 50.0), (std::vector<std::uint64_t>{4, 5}));
  // Reported again: live, so kept.
  registry.report({"3", "/t", ""}, 60);
  // Tab 3 holds /t again, so only /s is due. Bridge 4 was already selected at 50 and is selected
  // again, because the pass goes by the bridges it is given.
  EXPECT_EQ(stale(registry, bridges, "", 100), (std::vector<std::uint64_t>{4}));
  // Removing a tab that is not there changes nothing.
  EXPECT_NO_THROW(registry.report({"99", "", ""}, 61));
  EXPECT_TRUE(registry.in_use("/t"));
}

TEST(SocketTabs, BridgeWithoutTabsWaitsFromTheFirstPassThatSawIt) {
  tc::SocketTabRegistry registry;
  const Bridges bridges = {{1, "/never", false}};
  // No tab ever named this path, so there is no release time to count from. This pass at 100
  // starts the wait: 129 is 29 seconds later and too early, 130 is exactly 30 and due.
  EXPECT_TRUE(stale(registry, bridges, "", 100).empty());
  EXPECT_TRUE(stale(registry, bridges, "", 129).empty());
  EXPECT_EQ(stale(registry, bridges, "", 130).size(), 1u);
}

TEST(SocketTabs, HomeSocketKeepsItsUnprivilegedBridge) {
  tc::SocketTabRegistry registry;
  const Bridges bridges = {{1, "/home.sock", false}, {2, "/home.sock", true}};
  // The result is dropped on purpose: this pass only starts the wait at 0, so that the next one at
  // 30 finds the privileged bridge due. The exempt path spares the unprivileged bridge alone.
  stale(registry, bridges, "/home.sock", 0);
  EXPECT_EQ(stale(registry, bridges, "/home.sock", 30), (std::vector<std::uint64_t>{2}));
}

TEST(SocketTabs, TabLimitRefusesOnlyNewTabsAndChangesNothing) {
  tc::SocketTabRegistry registry;
  for (int i = 0; i < 4096; ++i) registry.report({std::to_string(i), "/s" + std::to_string(i), ""}, 1);
  // Tab 17 is already among the 4096, so its report replaces the path and the count stays the
  // same, even at the limit.
  EXPECT_NO_THROW(registry.report({"17", "/other", ""}, 2));
  try {
    registry.report({"5000", "/new", ""}, 3);
    ADD_FAILURE() << "a 4097th tab was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Too many socket tabs.");
  }
  // A refused report must leave no trace: its path is not live, and the earlier tabs keep theirs.
  EXPECT_FALSE(registry.in_use("/new"));
  EXPECT_TRUE(registry.in_use("/s0"));
  // Removing one makes room again.
  registry.report({"17", "", ""}, 4);
  EXPECT_NO_THROW(registry.report({"5000", "/new", ""}, 5));
}

}  // namespace
