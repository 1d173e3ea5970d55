// The key setup guide's content per server system, laid out as data with a
// fixed text height: what appears, in which order, and what each copy
// button copies.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tc/key_commands.hpp"
#include "tc/key_setup_guide.hpp"
#include "tc/pairing/identity.hpp"

namespace {

namespace g = tc::guide;

// Lays out the guide without a window and checks the items, their rectangles and the texts behind
// the copy buttons. Each test picks a server system and a set of opened sections, gets the content
// through one helper, and looks items up by id. Text measuring is replaced by a constant, which
// makes positions and heights exact numbers independent of fonts. The key line is a valid one,
// because the setup commands are built from it as soon as a system is picked.
const std::string key_line =
    "ecdsa-sha2-nistp256 " + std::string(140, 'B') + " " + std::string(tc::pairing::kIdentityComment);

// Uses a width of 400 at 96 DPI, and every text measures 20 high whatever its length. Sections
// missing from the map count as closed.
tc::GuideContent lay_out(tc::ServerSystem system, std::map<int, bool> expanded = {}, std::string key = key_line) {
  tc::GuideState state;
  state.system = system;
  state.expanded = std::move(expanded);
  state.server_name = "Lab & Co";
  state.user = "ann";
  state.public_key = std::move(key);
  return tc::layout_guide(state, 400, 96, [](const std::string&, bool, int) { return 20; });
}

std::vector<int> ids(const tc::GuideContent& content) {
  std::vector<int> result;
  for (const auto& item : content.items) result.push_back(item.id);
  return result;
}

// Returns a reference into the given content, so the content must outlive it. An id that is not
// laid out throws, which fails the test with the id in the message.
const tc::GuideItem& item(const tc::GuideContent& content, int id) {
  for (const auto& entry : content.items) {
    if (entry.id == id) return entry;
  }
  throw std::logic_error("no item " + std::to_string(id));
}

TEST(KeySetupGuide, BeforeAPickOnlyTheQuestionAndTabs) {
  // The key is deliberately invalid: before a system is picked no command is built, so it must not
  // throw. The last check of this file shows the opposite for a picked system.
  const auto content = lay_out(tc::ServerSystem::None, {}, "not a key");
  EXPECT_EQ(ids(content), (std::vector<int>{g::question, g::linux_tab, g::windows_tab, g::mac_tab}));
  EXPECT_EQ(item(content, g::question).text, "What is Lab & Co running?");
  EXPECT_EQ(item(content, g::question).rect, (tc::ui::Rect{0, 4, 400, 26}));
  // Three tabs of 125 with gaps of 12 take 3 * 125 + 2 * 12 = 399 of the 400 available, so the
  // next ones start at 137 and 274.
  EXPECT_EQ(item(content, g::linux_tab).rect, (tc::ui::Rect{0, 36, 125, 112}));
  EXPECT_EQ(item(content, g::windows_tab).rect, (tc::ui::Rect{137, 36, 262, 112}));
  EXPECT_EQ(item(content, g::mac_tab).rect, (tc::ui::Rect{274, 36, 399, 112}));
  EXPECT_EQ(content.height, 132);
  EXPECT_TRUE(content.copy_texts.empty());
}

TEST(KeySetupGuide, LinuxShowsDistributionCommandsOnlyWhenOpened) {
  const auto closed = lay_out(tc::ServerSystem::Linux);
  EXPECT_EQ(ids(closed), (std::vector<int>{g::question, g::linux_tab, g::windows_tab, g::mac_tab, g::step1_heading,
                                           g::step1_text, g::show_enable, g::show_fedora, g::authorize_heading,
                                           g::authorize_text, g::copy_setup, g::show_setup, g::by_hand,
                                           g::closing_note}));
  EXPECT_EQ(item(closed, g::show_enable).text, "\u25B8  Ubuntu / Debian example");
  EXPECT_EQ(item(closed, g::authorize_heading).text, "2. Authorize this device");
  EXPECT_EQ(item(closed, g::authorize_text).text, "On Lab & Co, sign in as ann. Run the setup command in Terminal.");
  // Comparing the whole map also proves that closed sections offer nothing to copy.
  EXPECT_EQ(closed.copy_texts, (std::map<int, std::string>{{g::copy_setup, tc::key_setup_command_posix(key_line)}}));
  EXPECT_EQ(item(closed, g::copy_setup).rect.width(), 230);

  const auto open = lay_out(tc::ServerSystem::Linux, {{g::show_fedora, true}, {g::show_setup, true}});
  EXPECT_EQ(item(open, g::show_fedora).text, "\u25BE  Fedora example");
  EXPECT_EQ(open.copy_texts.at(g::copy_enable_fedora),
            "sudo dnf install -y openssh-server && sudo systemctl enable --now sshd");
  EXPECT_EQ(item(open, g::fedora_box).rect.height(), 140);
  EXPECT_EQ(item(open, g::setup_box).text, tc::key_setup_command_posix(key_line));
  EXPECT_FALSE(open.copy_texts.count(g::copy_enable));
  // The growth is 346: 152 for each of the two opened boxes (140 plus 12) and 42 for the Fedora
  // copy button. One 42 is taken off again because the setup command's copy button is there even
  // when its section is closed.
  EXPECT_EQ(open.height, closed.height + 2 * 42 + 2 * 152 - 42);
}

TEST(KeySetupGuide, WindowsAndMacStepsAndTheKeyByHand) {
  const auto windows = lay_out(tc::ServerSystem::Windows, {{g::by_hand, true}});
  EXPECT_EQ(windows.copy_texts.at(g::copy_enable), tc::windows_enable_ssh_script());
  EXPECT_EQ(windows.copy_texts.at(g::copy_setup), tc::key_setup_command_powershell(key_line));
  EXPECT_EQ(windows.copy_texts.at(g::copy_public_key), key_line);
  EXPECT_EQ(item(windows, g::key_box).rect.height(), 86);
  // Windows has one step more than Linux before this one, so the number in the heading moves from
  // 2 to 3.
  EXPECT_EQ(item(windows, g::authorize_heading).text, "3. Authorize this device");
  EXPECT_NE(item(windows, g::authorize_text).text.find("PowerShell.\n\nIf this account is an administrator"),
            std::string::npos);
  EXPECT_NE(item(windows, g::by_hand_text).text.find("administrators_authorized_keys"), std::string::npos);
  // On Windows the enable script can be copied while its box is closed, unlike the Linux examples,
  // whose copy buttons come with the opened section.
  for (const auto& entry : windows.items) EXPECT_NE(entry.id, g::enable_box) << "the script box stays closed";

  const auto mac = lay_out(tc::ServerSystem::Mac);
  EXPECT_EQ(item(mac, g::step2_heading).text, "2. Make the server reachable");
  EXPECT_EQ(mac.copy_texts.at(g::copy_setup), tc::key_setup_command_posix(key_line));
  EXPECT_FALSE(mac.copy_texts.count(g::copy_enable));

  // One trailing space is enough to make the line invalid, and the error reaches the caller of the
  // layout.
  EXPECT_THROW(lay_out(tc::ServerSystem::Mac, {}, key_line + " "), std::runtime_error);
}

}  // namespace
