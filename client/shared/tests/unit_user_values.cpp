// Per-user values and the installation record built on them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tc/installation.hpp"
#include "tc/test/environment.hpp"
#include "tc/test/process.hpp"
#include "tc/user_values.hpp"

namespace {

namespace fs = std::filesystem;

// Points the data directory at a temporary folder, so each test starts with no stored values and
// leaves the user's own alone.
class UserValuesTest : public ::testing::Test {
 protected:
  UserValuesTest() { environment_.set("XDG_DATA_HOME", root_.path().string()); }
  tc::test::TempDir root_;
  tc::test::EnvironmentOverride environment_;
};

TEST_F(UserValuesTest, ValuesOfAKeyAreKeptSideBySide) {
  EXPECT_FALSE(tc::read_user_value("Updates", "Checked").has_value());
  tc::write_user_value("Updates", "Checked", "100");
  tc::write_user_value("Updates", "Attempted", "90");
  // Writing a name again replaces its value and leaves the other names of the key as they were.
  tc::write_user_value("Updates", "Checked", "200");
  // An equals sign is allowed in a value though not in a name, and the same name under another key
  // is separate.
  tc::write_user_value("Other", "Checked", "x=y");
  EXPECT_EQ(tc::read_user_value("Updates", "Checked"), "200");
  EXPECT_EQ(tc::read_user_value("Updates", "Attempted"), "90");
  EXPECT_EQ(tc::read_user_value("Other", "Checked"), "x=y");
  // Names match whole: "Check" must not find "Checked".
  EXPECT_FALSE(tc::read_user_value("Updates", "Check").has_value());
  EXPECT_EQ(tc::user_values_file("Updates"), root_.path() / "Tovel Cove" / "Values" / "Updates");
}

TEST_F(UserValuesTest, BadKeysNamesAndFilesAreNotUsed) {
  // The key becomes a file name, so texts that would lead to another folder or a hidden file are
  // refused.
  for (const char* key : {"", "..", "a/b", ".hidden", "a b"})
    EXPECT_THROW(tc::user_values_file(key), std::invalid_argument) << key;
  EXPECT_THROW(tc::write_user_value("Updates", "", "1"), std::invalid_argument);
  EXPECT_THROW(tc::write_user_value("Updates", "a=b", "1"), std::invalid_argument);
  // Values are stored one per line, so a line break would add a second entry.
  EXPECT_THROW(tc::write_user_value("Updates", "Checked", "1\nInjected=2"), std::invalid_argument);
  // A file grown past its limit is not trusted.
  fs::create_directories(tc::user_values_file("Big").parent_path());
  // The first line is well formed, but the oversized file is ignored whole and reads as having no
  // value.
  std::ofstream(tc::user_values_file("Big")) << "Checked=1\n" << std::string(70000, 'x') << "\n";
  EXPECT_FALSE(tc::read_user_value("Big", "Checked").has_value());
}

TEST_F(UserValuesTest, InstalledFolderIsKnownByIdentityNotSpelling) {
  const fs::path installed = root_.path() / "prefix" / "libexec" / "tovel-cove";
  const fs::path other = root_.path() / "build";
  fs::create_directories(installed);
  fs::create_directories(other);
  // The link gives the same folder a second path, which a comparison of path texts would miss.
  fs::create_directory_symlink(installed, root_.path() / "link");
  EXPECT_FALSE(tc::is_installed_folder(installed));
  // A relative path would depend on the working directory of whoever reads the record.
  EXPECT_THROW(tc::record_install_location("relative"), std::invalid_argument);
  tc::record_install_location(installed);
  EXPECT_TRUE(tc::is_installed_folder(installed));
  EXPECT_TRUE(tc::is_installed_folder(root_.path() / "link"));
  EXPECT_TRUE(tc::is_installed_folder(installed / ".." / "tovel-cove"));
  EXPECT_FALSE(tc::is_installed_folder(other));
  // A removed installation is no installation.
  fs::remove(installed);
  // The record still names this folder; the answer changes because the folder itself is gone.
  EXPECT_FALSE(tc::is_installed_folder(installed));
}

}  // namespace
