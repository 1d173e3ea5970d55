// Starting the updater from its private copy, and finding the running
// brokers of an installation, with real processes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tc/installation.hpp"
#include "tc/settings.hpp"
#include "tc/test/environment.hpp"
#include "tc/test/process.hpp"
#include "tc/update_schedule.hpp"
#include "tc/updater_start.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class UpdaterStart : public ::testing::Test {
 protected:
  UpdaterStart() {
    ::chmod(root_.path().c_str(), 0700);
    environment_.set("XDG_RUNTIME_DIR", root_.path().string());
    environment_.set("XDG_DATA_HOME", (root_.path() / "data").string());
    fs::create_directories(programs());
    // Stands in for the updater: writes down how it was started and from
    // where, beside the program folder it was given (helpers start with a
    // clean environment).
    write_updater("#!/bin/sh\necho \"$0|$*\" > \"$2/../record.part\" && mv \"$2/../record.part\" \"$2/../record\"\n");
  }
  fs::path programs() const { return root_.path() / "install"; }
  fs::path record() const { return root_.path() / "record"; }
  void write_updater(const std::string& script) const {
    std::ofstream(programs() / tc::updater_program) << script;
    fs::permissions(programs() / tc::updater_program, fs::perms::owner_all);
  }
  // The line the updater wrote, once it ran.
  std::string started() const {
    for (auto waited = 0ms; waited < 30s * tc::test::patience_scale; waited += 20ms) {
      if (fs::exists(record())) return read_text(record());
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }
  fs::path cache_root() const { return root_.path() / "data" / "Tovel Cove" / "Updater"; }

  tc::test::TempDir root_;
  tc::test::EnvironmentOverride environment_;
};

TEST_F(UpdaterStart, OnlyTheInstalledCopyStartsTheUpdater) {
  try {
    tc::start_updater(true, programs());
    FAIL() << "started from a copy that is not installed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Install Tovel Cove to enable software updates.");
  }
  tc::start_updater(false, programs());  // a scheduled start says nothing
  EXPECT_FALSE(fs::exists(cache_root()));

  tc::record_install_location(programs());
  // A check attempted ten minutes ago: the schedule waits, the user does not.
  tc::save_update_time("Attempted", static_cast<std::int64_t>(std::time(nullptr)) - 600);
  tc::start_updater(false, programs());
  EXPECT_FALSE(fs::exists(cache_root()));
  tc::start_updater(true, programs());
  const std::string line = started();
  ASSERT_FALSE(line.empty());
  // It ran from the private copy named by its digest, not from the program folder.
  const fs::path copy = line.substr(0, line.find('|'));
  EXPECT_EQ(copy.parent_path().parent_path(), cache_root());
  EXPECT_EQ(copy.parent_path().filename().string().size(), 64u);
  EXPECT_EQ(line.substr(line.find('|') + 1), "--app-directory " + programs().string() + " --check\n");
  struct stat folder {};
  ASSERT_EQ(::stat(copy.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(UpdaterStart, CachedCopyIsTheHashedBytes) {
  tc::record_install_location(programs());
  tc::start_updater(true, programs());
  const std::string line = started();
  const fs::path copy = line.substr(0, line.find('|'));
  ASSERT_TRUE(fs::exists(copy));
  fs::remove(record());
  // A cached copy changed after it was written is written again from the
  // program folder's bytes before it runs; a leftover temporary is replaced.
  const std::string original = read_text(copy);
  std::ofstream(copy, std::ios::trunc) << "#!/bin/sh\necho tampered > \"$2/../record\"\n";
  std::ofstream(copy.string() + ".tmp") << "leftover";
  tc::start_updater(true, programs());
  EXPECT_NE(started().find("--check"), std::string::npos);
  EXPECT_EQ(read_text(copy), original);

  // A new updater gets a folder of its own.
  fs::remove(record());
  // Written under another name and moved into place, as the first one does:
  // the test reads the record as soon as it exists.
  write_updater("#!/bin/sh\necho \"new $*\" > \"$2/../record.part\" && mv \"$2/../record.part\" \"$2/../record\"\n");
  tc::start_updater(true, programs());
  EXPECT_EQ(started().rfind("new ", 0), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_root()), fs::directory_iterator()), 2);

  write_updater("");
  try {
    tc::start_updater(true, programs());
    FAIL() << "started an empty updater";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Could not read updater files.");
  }
}

TEST_F(UpdaterStart, RunningBrokersOfTheInstallationAreFoundAndAskedToClose) {
  const fs::path other = root_.path() / "other";
  fs::create_directories(other);
  fs::copy_file("/bin/sleep", programs() / "tovel-cove");
  fs::copy_file("/bin/sleep", other / "tovel-cove");
  tc::test::Child installed({(programs() / "tovel-cove").string(), "600"});
  tc::test::Child elsewhere({(other / "tovel-cove").string(), "600"});
  // The exec has happened once /proc names the copy.
  for (auto waited = 0ms; waited < 30s; waited += 10ms) {
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(installed.pid()) + "/exe", error) == programs() / "tovel-cove" &&
        fs::read_symlink("/proc/" + std::to_string(elsewhere.pid()) + "/exe", error) == other / "tovel-cove")
      break;
    std::this_thread::sleep_for(10ms);
  }
  const tc::UpdateEvent close_installed("Close", static_cast<unsigned>(installed.pid()));
  const tc::UpdateEvent close_elsewhere("Close", static_cast<unsigned>(elsewhere.pid()));

  EXPECT_EQ(tc::close_app_instances(programs(), false).size(), 1u);
  EXPECT_FALSE(close_installed.is_set());
  auto found = tc::close_app_instances(programs(), true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(close_installed.is_set());
  EXPECT_FALSE(close_elsewhere.is_set());

  // The descriptor tells when that broker has ended.
  pollfd ended{found[0].get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 0);
  installed.kill();
  installed.wait();
  EXPECT_EQ(::poll(&ended, 1, 30000), 1);
}

}  // namespace
