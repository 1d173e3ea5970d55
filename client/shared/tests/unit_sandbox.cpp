// Sandbox identities, session folders and the minimal environment.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tc/sandbox.hpp"
#include "tc/settings.hpp"
#include "tc/test/process.hpp"

namespace {

// Sets variables for one test and puts the old values back.
class Environment {
 public:
  // A null value removes the variable. The old value is saved only on the first call for a name,
  // so setting it twice still brings back what was there before the test.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A destructor, so the values also come back when a failed assertion leaves the test early.
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional stands for a variable that was not set, which is not the same as one set to
  // "".
  std::map<std::string, std::optional<std::string>> saved_;
};

// Splits at the first equals sign, so a value may contain others. A name that appears twice fails
// through emplace, where a plain map assignment would hide it.
std::map<std::string, std::string> as_map(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) {
    const auto equals = entry.find('=');
    EXPECT_NE(equals, std::string::npos) << entry;
    EXPECT_TRUE(out.emplace(entry.substr(0, equals), entry.substr(equals + 1)).second) << entry;
  }
  return out;
}

TEST(SandboxIdentity, EveryRunGetsItsOwnIdentity) {
  const auto first = tc::create_sandbox_identity();
  const auto second = tc::create_sandbox_identity();
  // rfind with position 0 looks only at the start of the string, so 0 means that it begins with
  // this prefix.
  EXPECT_EQ(first.profile_name.rfind("TovelCove.Session.{", 0), 0u);
  // The prefix is 18 characters, and a GUID in braces is 36 plus 2.
  EXPECT_EQ(first.profile_name.size(), 18u + 38u);
  EXPECT_EQ(first.container_sid.rfind("S-1-15-2-", 0), 0u);
  EXPECT_EQ(first.capability_sid.rfind("S-1-15-3-1024-", 0), 0u);
  EXPECT_NE(first.profile_name, second.profile_name);
  EXPECT_NE(first.container_sid, second.container_sid);
  EXPECT_NE(first.capability_sid, second.capability_sid);
  tc::delete_sandbox_identity(first);
}

TEST(SessionEnvironment, HoldsOnlyTheMinimalEntries) {
  const tc::test::TempDir temp;
  Environment environment;
  environment.set("XDG_DATA_HOME", (temp / "data").c_str());
  environment.set("HOME", "/home/someone");
  environment.set("LANG", "de_DE.UTF-8");
  environment.set("LC_ALL", nullptr);
  environment.set("LANGUAGE", "");
  environment.set("DISPLAY", ":7");
  environment.set("SSH_AUTH_SOCK", "/tmp/agent.sock");
  environment.set("SECRET_TOKEN", "must not travel");
  // One byte over the limit of 32767. XAUTHORITY must therefore be missing from the helper's
  // entries below, although DISPLAY is passed on.
  environment.set("XAUTHORITY", std::string(32768, 'x').c_str());
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
    environment.set(name, nullptr);

  const auto session = temp / "session";
  const auto sandboxed = tc::session_environment(session);
  // Checked on the list itself, since the map made from it sorts whatever it is given.
  EXPECT_TRUE(std::is_sorted(sandboxed.begin(), sandboxed.end()));
  // HOME and the data folder are moved into the session folder and PATH is a fixed list. Of the
  // values set above only LANG comes through; the display, the agent socket and the token do not.
  const std::map<std::string, std::string> expected_sandboxed = {
      {"HOME", session.string()},
      {"LANG", "de_DE.UTF-8"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"TEMP", (session / "Temp").string()},
      {"TMP", (session / "Temp").string()},
      {"TMPDIR", (session / "Temp").string()},
      {"XDG_DATA_HOME", session.string()},
  };
  EXPECT_EQ(as_map(sandboxed), expected_sandboxed);
  // Building the environment also creates the folder that the three temporary variables name.
  EXPECT_TRUE(std::filesystem::is_directory(session / "Temp"));

  // A helper finds the same settings folder as its parent; a value longer
  // than 32767 bytes is left out.
  const auto helper = as_map(tc::session_environment({}, {true, true}));
  const auto temp_folder = (temp / "data" / "Tovel Cove" / "Temp").string();
  const std::map<std::string, std::string> expected_helper = {
      {"DISPLAY", ":7"},
      {"HOME", "/home/someone"},
      {"LANG", "de_DE.UTF-8"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"SSH_AUTH_SOCK", "/tmp/agent.sock"},
      {"TEMP", temp_folder},
      {"TMP", temp_folder},
      {"TMPDIR", temp_folder},
      {"XDG_DATA_HOME", (temp / "data").string()},
  };
  EXPECT_EQ(helper, expected_helper);
  struct stat info {};
  ASSERT_EQ(::stat(temp_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(SessionFolder, IsMadePrivateAndMustBeARealFolderOfTheUser) {
  const tc::test::TempDir temp;
  const auto folder = temp / "Sessions" / "{A}";
  // Neither the folder nor its parent exists yet, so the call has to create both.
  tc::protect_session_directory(folder, {});
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  ::chmod(folder.c_str(), 0755);
  // A folder of the user's own that others may read is made private again, not refused.
  tc::protect_session_directory(folder, {});
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  const auto link = temp / "link";
  // It leads to the folder just made private, so only the link itself can be the reason for the
  // refusal.
  std::filesystem::create_directory_symlink(folder, link);
  try {
    tc::protect_session_directory(link, {});
    FAIL() << "a link was accepted as a session folder";
  } catch (const std::runtime_error& e) {
    // Only the start is compared, because the number of the system error follows it.
    EXPECT_EQ(std::string(e.what()).rfind("Could not protect session directory (system error ", 0), 0u) << e.what();
  }
}

// Granted to the browser (the run's container identity) in a run started by
// root, a folder is given to the browser's account with what root made in
// it; nothing outside is reached through a link, nor through a file with
// another name. For any other user it stays theirs.
TEST(SessionFolder, GrantedToTheBrowserOfARootRunItIsItsAccounts) {
  const tc::test::TempDir temp;
  const auto folder = temp / "Profiles";
  const auto outside = temp / "outside";
  std::filesystem::create_directories(folder / "earlier" / "deeper");
  std::ofstream(folder / "earlier" / "deeper" / "record") << "an earlier run's";
  std::ofstream(outside) << "not the browser's";
  std::filesystem::create_symlink(outside, folder / "earlier" / "link");
  // Shares its inode with the file outside, so changing the owner through this name would change
  // the outside file too. The check on that file's owner below covers this name as well as the
  // link.
  std::filesystem::create_hard_link(outside, folder / "earlier" / "second-name");
  const std::string sid = tc::create_sandbox_identity().container_sid;
  // lstat gives the owner of a link itself. If the path cannot be read the result is the uid -1,
  // which matches no account.
  const auto owner_of = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
  };

  tc::protect_session_directory(folder, sid);
  // Without root nothing can be given away, so the folder must still be the user's and the rest
  // does not apply.
  if (::geteuid() != 0) {
    EXPECT_EQ(owner_of(folder), ::geteuid());
    return;
  }
  const passwd* account = ::getpwnam(tc::browser_account_name);
  ASSERT_NE(account, nullptr) << tc::browser_account_name << " is missing (scripts/bootstrap)";
  // The link is in the list: it changes hands itself, while the file it points to must not.
  for (const auto& path : {folder, folder / "earlier", folder / "earlier" / "deeper",
                           folder / "earlier" / "deeper" / "record", folder / "earlier" / "link"})
    EXPECT_EQ(owner_of(path), account->pw_uid) << path;
  EXPECT_EQ(owner_of(outside), 0u) << "reached through a link or another name";
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // Protected again, it stays the account's; asked for root's alone, it is refused.
  tc::protect_session_directory(folder, sid);
  EXPECT_EQ(owner_of(folder), account->pw_uid);
  // An empty SID asks for a folder of the caller's own, and this one now belongs to another
  // account.
  EXPECT_THROW(tc::protect_session_directory(folder, {}), std::runtime_error);
}

TEST(ApplicationDirectory, IsTheFolderOfTheRunningProgram) {
  char path[4096] = {};
  // readlink does not terminate what it writes. The zeroed buffer and the one byte held back make
  // sure that the path ends in a NUL.
  ASSERT_GT(::readlink("/proc/self/exe", path, sizeof path - 1), 0);
  EXPECT_EQ(tc::application_directory(), std::filesystem::path(path).parent_path());
}

}  // namespace
