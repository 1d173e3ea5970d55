// Installing a downloaded update against a running Tovel Cove (a stand-in
// with the broker's real update watch): the signature is checked again
// before anything closes, the instances close, the package's install script
// runs in the installation folder, and failures are reported.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "private_folders.hpp"
#include "package_maker.hpp"
#include "signing_key.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"
#include "test_user.hpp"
#include "updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tc::test::SigningKey;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class InstallerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tc::updater::test::running_as_user()) GTEST_SKIP() << "needs an ordinary user (scripts/test-users)";
    backend_ = tc::ui::HeadlessBackend::create();
    tc::initialize_ui(backend_);
    fs::copy_file(TC_STANDIN_BROKER, install_ / "tovel-cove");
    broker_ = std::make_unique<tc::test::Child>(std::vector<std::string>{(install_ / "tovel-cove").string()});
    ASSERT_TRUE(tc::test::wait_until([&] { return read_text(install_ / "starts").find("running") != std::string::npos; }));

    updater_.app_directory = install_.path();
    updater_.settings = tc::updater::default_update_settings();
    // Replaces the default publisher key, so that packages signed with key_ pass the signature
    // check.
    updater_.settings.public_key = key_.public_base64;
    updater_.confirm_install = [this] {
      ++confirmations_;
      return confirm_;
    };
    // Takes the place of the real package runner: no script is started, the request is kept for
    // the test to inspect, and the exit code is whatever the test has set.
    updater_.run_package = [this](const tc::updater::InstallRun& run) -> std::optional<std::int64_t> {
      ++runs_;
      last_run_ = run;
      return script_exit_;
    };
  }
  void TearDown() override { tc::shutdown_ui(); }

  // The package file and its detached signature beside it, as the library leaves them.
  std::string package(const std::string& signature, const std::string& bytes = newer_) {
    const fs::path path = downloads_ / "tovel-cove-update.tar.gz";
    write_text(path, bytes);
    // With an empty signature no .sig file is written, but one left by an earlier call stays. A
    // test that wants the signature to be missing must remove the old file itself.
    if (!signature.empty()) write_text(path.string() + ".sig", signature + "\n");
    return path.string();
  }

  // A wait of no length gives an empty result while the process still runs, so this only looks and
  // never blocks.
  bool broker_running() { return !broker_->wait(0ms); }

  // Pumps first, so that messages still queued for the UI thread are counted too.
  std::vector<std::string> shown() {
    backend_->pump();
    std::vector<std::string> texts;
    for (const auto& message : backend_->messages()) texts.push_back(message.spec.text);
    return texts;
  }

  tc::test::PrivateFolders folders_;
  tc::test::TempDir install_;
  tc::test::TempDir downloads_;
  std::shared_ptr<tc::ui::HeadlessBackend> backend_;
  // Declared after install_, so it is destroyed before the folder that its program runs from.
  std::unique_ptr<tc::test::Child> broker_;
  SigningKey key_;
  tc::updater::Updater updater_;
  // Static because package() uses it as a default argument, which a non-static member cannot be.
  // It also means the package is built once for all the tests here.
  static inline const std::string newer_ = tc::test::update_package("0.1.11");
  bool confirm_ = true;
  int confirmations_ = 0;
  int runs_ = 0;
  // Empty stands for a run that gave no exit code.
  std::optional<std::int64_t> script_exit_ = 0;
  tc::updater::InstallRun last_run_;
};

TEST_F(InstallerRun, AnUntrustedPackageClosesNothing) {
  const SigningKey other;
  const std::string untrusted = "The update does not have a trusted signature from the expected publisher.";
  struct Case {
    const char* name;
    std::string signature;
  };
  const Case cases[] = {
      {"signed by another key", other.sign(newer_)},
      {"signature of other bytes", key_.sign("other bytes")},
      {"no signature", ""},
      {"not base64", "!!!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // package("") writes no signature file, so without this the "no signature" case would find the
    // one left by the case before it.
    fs::remove(downloads_ / "tovel-cove-update.tar.gz.sig");
    EXPECT_EQ(tc::updater::run_installer(updater_, package(c.signature)), -1);
    EXPECT_EQ(shown().back(), untrusted);
  }
  // The pinned key is what counts: the package's own signature is good, the setting names another key.
  updater_.settings.public_key = other.public_base64;
  EXPECT_EQ(tc::updater::run_installer(updater_, package(key_.sign(newer_))), -1);
  EXPECT_EQ(shown().back(), untrusted);

  // The counters add up over the whole test, so zero here covers all five attempts above.
  EXPECT_EQ(confirmations_, 0);
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(broker_running());
  EXPECT_FALSE(updater_.relaunch_requested);
}

TEST_F(InstallerRun, APackageThatIsNotNewerInsideClosesNothing) {
  // Signed by the publisher, so only the version inside the signed bytes
  // tells an old release offered again from a new one.
  for (const std::string version : {"0.1.9", "0.1.10", "0.1.10-beta1", ""}) {
    // 0.1.9 catches a comparison of versions as text, which would put it after 0.1.10 because '9'
    // sorts after '1'. The same release, a beta of it and a package with no version must be
    // refused as well.
    SCOPED_TRACE("version [" + version + "]");
    const std::string old = tc::test::update_package(version);
    EXPECT_EQ(tc::updater::run_installer(updater_, package(key_.sign(old), old)), -1);
    EXPECT_EQ(shown().back(), "The update is not newer than the installed Tovel Cove, so it was not installed.");
  }
  EXPECT_EQ(confirmations_, 0);
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(broker_running());
  EXPECT_FALSE(updater_.relaunch_requested);
}

// Signed by the publisher and newer, but for another machine, or made before
// packages named their platform: refused before anything closes.
TEST_F(InstallerRun, APackageForAnotherPlatformClosesNothing) {
  const std::string own(tc::platform::update::build_platform());
  // Picks a platform that differs from the build's own on either machine: an arm64 build gets
  // x86_64, any other build gets arm64.
  const std::string other = own == "linux-arm64" ? "linux-x86_64" : "linux-arm64";
  const struct {
    std::string platform;
    std::string message;
  } cases[] = {
      {other, "The update is for " + other + ", not for this computer (" + own + "), so it was not installed."},
      {"", "The update does not say which system it is for, so it was not installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("platform [" + c.platform + "]");
    const std::string foreign = tc::test::update_package("0.1.11", "#!/bin/sh\n", 0, c.platform);
    EXPECT_EQ(tc::updater::run_installer(updater_, package(key_.sign(foreign), foreign)), -1);
    EXPECT_EQ(shown().back(), c.message);
  }

  // Packed as the publisher packs one, from programs built for the other
  // processor: the packer reads the platform from the program itself.
  const tc::test::TempDir work;
  const fs::path programs = work / "programs";
  fs::create_directory(programs);
  std::string program = read_text(TC_STANDIN_BROKER);
  // Keeps the writes to bytes 18 and 19 below inside the string.
  ASSERT_GT(program.size(), 20u);
  const unsigned machine = other == "linux-arm64" ? 183 : 62;  // the ELF header's machine field
  // The field is two bytes, low byte first: 183 is 0xb7, so byte 18 becomes 0xb7 and byte 19
  // becomes 0. Only the header changes; the program is never run.
  program[18] = static_cast<char>(machine & 0xff);
  program[19] = static_cast<char>(machine >> 8);
  write_text(programs / "tovel-cove", program);
  // write_text creates a plain file without the execute bit that a program has.
  fs::permissions(programs / "tovel-cove", fs::perms::owner_exec, fs::perm_options::add);
  const auto packed = tc::test::run_command(
      {TC_PACKAGE_UPDATE_SCRIPT, programs.string(), "0.1.11", (work / "update.tar.gz").string()});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  const std::string foreign = read_text(work / "update.tar.gz");
  EXPECT_EQ(tc::updater::run_installer(updater_, package(key_.sign(foreign), foreign)), -1);
  // The same message as for the hand-made package shows that the platform came from the changed
  // header, not from the machine that did the packing.
  EXPECT_EQ(shown().back(), cases[0].message);

  EXPECT_EQ(confirmations_, 0);
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(broker_running());
  EXPECT_FALSE(updater_.relaunch_requested);
}

TEST_F(InstallerRun, CancellingClosesNothingAndSaysNothing) {
  confirm_ = false;
  // Cancelling returns -1 just as a failure does; only the missing message tells the two apart.
  // The package is good, so the refusal can come from nothing but the answer to the confirmation.
  EXPECT_EQ(tc::updater::run_installer(updater_, package(key_.sign(newer_))), -1);
  EXPECT_EQ(confirmations_, 1);
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(broker_running());
}

TEST_F(InstallerRun, TheRunningInstanceClosesBeforeTheScriptRuns) {
  const std::string path = package(key_.sign(newer_));
  EXPECT_EQ(tc::updater::run_installer(updater_, path), 1);
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(updater_.relaunch_requested);
  // The instance was asked through its update watch and ended by itself.
  const auto status = broker_->wait(0ms);
  // The wait above has no length, so the instance must have ended before run_installer returned.
  // Exit status 0 together with the "closed" note rules out a kill, which would leave neither.
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(read_text(install_ / "starts").find("closed"), std::string::npos);

  // Stops the test here if the runner was not called, since last_run_ would then hold only default
  // values.
  ASSERT_EQ(runs_, 1);
  EXPECT_EQ(last_run_.directory, install_.path());
  EXPECT_EQ(last_run_.arguments, (std::vector<std::string>{"--app-directory", install_.path().string()}));
  EXPECT_EQ(last_run_.log, folders_.data() / "update-install.log");
  EXPECT_EQ(last_run_.time_limit, std::chrono::minutes(15));
  // The script gets the user's environment, not the updater's own.
  const auto& environment = last_run_.environment;
  EXPECT_NE(std::find(environment.begin(), environment.end(), "XDG_DATA_HOME=" + std::string(std::getenv("XDG_DATA_HOME"))),
            environment.end());
  // Searching backwards from position 0 can match only at the start, so the result is 0 for a
  // variable whose name begins with GTEST_ and npos for any other.
  for (const auto& entry : environment) EXPECT_NE(entry.rfind("GTEST_", 0), 0u) << entry;

  // The gate is free again: brokers may start.
  tc::UpdateMutex gate("Gate");
  EXPECT_TRUE(gate.acquire(0ms));
}

TEST_F(InstallerRun, AFailedScriptIsReportedWithItsExitCode) {
  struct Case {
    std::optional<std::int64_t> exit;
    const char* shown;
  };
  // A run without an exit code is reported as 1. The first case already closes the instance, so
  // the second one goes through with none running.
  const Case cases[] = {{3, "(exit code 3)"}, {std::nullopt, "(exit code 1)"}};
  for (const auto& c : cases) {
    script_exit_ = c.exit;
    EXPECT_EQ(tc::updater::run_installer(updater_, package(key_.sign(newer_))), -1);
    const auto texts = shown();
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.back().find(c.shown), std::string::npos) << texts.back();
    EXPECT_NE(texts.back().find("update-install.log"), std::string::npos);
  }
  // The instance was closed for the update, yet a failed script must not ask for a relaunch.
  EXPECT_FALSE(updater_.relaunch_requested);
  tc::UpdateMutex gate("Gate");
  EXPECT_TRUE(gate.acquire(0ms));
}

TEST_F(InstallerRun, AnInstanceThatDoesNotCloseFailsTheUpdate) {
  broker_ = std::make_unique<tc::test::Child>(
      std::vector<std::string>{(install_ / "tovel-cove").string(), "--ignore-close"});
  // SetUp's instance has already written a "running" line, so looking for the word would succeed
  // at once. The second line shows that the new instance is up and watching.
  ASSERT_TRUE(tc::test::wait_until([&] {
    const std::string starts = read_text(install_ / "starts");
    return std::count(starts.begin(), starts.end(), '\n') == 2;
  }));
  updater_.close_limit = 1s;
  EXPECT_EQ(tc::updater::run_installer(updater_, package(key_.sign(newer_))), -1);
  EXPECT_EQ(shown().back(), "Some Tovel Cove windows could not close. Close them and try the update again.");
  EXPECT_EQ(runs_, 0);
  // The gate must be released on this path too, or no broker could start after a failed update.
  tc::UpdateMutex gate("Gate");
  EXPECT_TRUE(gate.acquire(0ms));
}

}  // namespace
