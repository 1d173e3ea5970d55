// The package runner against real archives and real shell scripts.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tc/platform/update_package.hpp"
#include "tc/test/process.hpp"
#include "tc/unique_fd.hpp"

namespace tc::platform::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One row of a test archive. What `data` means depends on the kind: contents for a plain file, the
// target for either sort of link, and nothing for a folder or a fifo.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;      // file contents, or the link target
  mode_t mode = 0644;
  bool hardlink = false;  // data names the entry this one is a hard link to
};

Entry file(std::string name, std::string data, mode_t mode = 0644) { return {std::move(name), AE_IFREG, std::move(data), mode}; }
Entry folder(std::string name) { return {std::move(name), AE_IFDIR, {}, 0755}; }
Entry symlink(std::string name, std::string target) { return {std::move(name), AE_IFLNK, std::move(target), 0777}; }
// A tar hard link has no file type of its own in libarchive: it stays AE_IFREG and the flag makes
// package() record a target instead of contents.
Entry hardlink(std::string name, std::string target) { return {std::move(name), AE_IFREG, std::move(target), 0644, true}; }
// Stored as "install" with mode 0755, the name the tests here run; `body` starts on the line after
// the interpreter line.
Entry script(std::string body) { return file("install", "#!/bin/sh\n" + body, 0755); }

// Writes a gzip-compressed tar of the entries (pax, as a packer would) and
// opens it for reading.
UniqueFd package(const fs::path& path, const std::vector<Entry>& entries) {
  struct archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  EXPECT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    // Checked before the type, since a hard link is also AE_IFREG and would otherwise be written
    // as a file whose contents are the target's name.
    if (e.hardlink) {
      archive_entry_set_hardlink(entry, e.data.c_str());
      archive_entry_set_size(entry, 0);
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.data.c_str());
    } else if (e.type == AE_IFREG) {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    EXPECT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << archive_error_string(out);
    // Only a plain file has bytes after its header, and their number must match the size set in
    // that header.
    if (e.type == AE_IFREG && !e.hardlink) archive_write_data(out, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and the end of the archive to disk, so it has to come before
  // the file is opened for reading.
  archive_write_close(out);
  archive_write_free(out);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0);
  return fd;
}

// A file that cannot be opened reads as an empty string, which ended() takes to mean that the
// process is gone.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gone, or a zombie that its new parent has yet to reap.
bool ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The second field of stat is the command name in parentheses, and the name may itself contain
  // one. Searching from the end handles "57 (a) b) Z 1": the last parenthesis is followed by " Z
  // ", so the process is a zombie.
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0);
}

std::vector<std::string> base_environment() { return {"PATH=/usr/bin:/bin", "LANG=C"}; }

// Each test gets its own temporary folder, with the staging parent inside it. staging_parent()
// must run before staging_empty(), because is_empty throws when the folder does not exist.
class PackageRunner : public ::testing::Test {
 protected:
  test::TempDir temp;
  fs::path staging_parent() {
    const fs::path parent = temp / "staging";
    fs::create_directories(parent);
    return parent;
  }
  bool staging_empty() { return fs::is_empty(temp / "staging"); }
};

TEST_F(PackageRunner, RunsTheScriptWithItsArgumentsEnvironmentAndFolder) {
  const fs::path report = temp / "report";
  // share/v1 has no folder entry, so unpacking has to create it for data.txt. The link "top"
  // passes through another link: share/current leads to v1, ".." goes back to share, and v1
  // follows. It stays inside the package and is therefore accepted, unlike the links in
  // RefusesEntriesThatReachOutside.
  const UniqueFd fd = package(temp / "good.tar.gz",
                              {folder("./"), folder("./share"), file("./share/v1/data.txt", "payload\n"),
                               symlink("./share/current", "v1"), symlink("./top", "share/current/../v1"),
                               hardlink("./share/again.txt", "./share/v1/data.txt"),
                               script("{ echo \"args:$1|$2\"; echo \"dir:$(pwd)\"; echo \"env:$TC_MARK\";\n"
                                      "  cat share/current/data.txt top/data.txt share/again.txt;\n"
                                      "  stat -c %a \"$0\" share/v1/data.txt; } > \"$3\"\n"
                                      "echo logged; exit 3\n")});
  // Moves the descriptor off the start, so the run succeeds only if the package is read from its
  // beginning whatever the offset is. The check near the end expects the same 7 again.
  ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);

  PackageRun run;
  run.package = fd.get();
  run.staging_parent = staging_parent();
  run.arguments = {"one", "two words", report.string()};
  run.environment = base_environment();
  run.environment.push_back("TC_MARK=marked");
  run.log = temp / "install.log";
  // The script's own exit status comes back as the result; a status other than zero is not an
  // exception.
  EXPECT_EQ(run_package(run), 3);

  const std::string text = read_file(report);
  EXPECT_NE(text.find("args:one|two words\n"), std::string::npos) << text;
  // With no directory given in the run, the script starts in its unpacked folder, whose name
  // begins with "package-" under the staging parent.
  EXPECT_NE(text.find("dir:" + (temp / "staging").string() + "/package-"), std::string::npos) << text;
  EXPECT_NE(text.find("env:marked\n"), std::string::npos) << text;
  // The same line three times: through the link to a folder, through the link that passes over it,
  // and through the hard link.
  EXPECT_NE(text.find("payload\npayload\npayload\n"), std::string::npos) << text;
  EXPECT_NE(text.find("755\n644\n"), std::string::npos) << text;
  // The braces send their output to the report, so only the echo after them reaches the log.
  EXPECT_EQ(read_file(temp / "install.log"), "logged\n");
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 7) << "the caller's offset stays";
  EXPECT_TRUE(staging_empty());
}

TEST_F(PackageRunner, ReportsASignalDeathAndRunsInTheGivenFolder) {
  const fs::path work = temp / "work";
  fs::create_directories(work);
  const UniqueFd fd = package(temp / "p.tar.gz", {script("pwd > where; kill -TERM $$\n")});
  PackageRun run;
  run.package = fd.get();
  run.staging_parent = staging_parent();
  // Replaces the unpacked folder as the working directory, so the relative name "where" in the
  // script lands here.
  run.directory = work;
  run.environment = base_environment();
  // Death by a signal is reported the way a shell does it: 128 plus the signal number, so 143 for
  // SIGTERM, which is 15.
  EXPECT_EQ(run_package(run), 128 + SIGTERM);
  EXPECT_EQ(read_file(work / "where"), work.string() + "\n");
  EXPECT_TRUE(staging_empty());
}

TEST_F(PackageRunner, RefusesEntriesThatReachOutside) {
  const fs::path outside = temp / "outside";
  fs::create_directories(outside);
  // "x" stands in for the staging folder, whose real name is chosen during the run; only its depth
  // matters for the climb, and it need not exist.
  const std::string up = fs::relative(outside, temp / "staging" / "x").string();  // "../../outside" from a staging folder
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  // Names and links are both judged by where they really lead. "here/.." looks like the folder
  // itself as text, but "here" is a link to ".", so following it ends in the parent. Writing
  // through a link is refused even when its target, like "sub", lies inside the package.
  const std::vector<Case> cases = {
      {"absolute name", {file((outside / "abs").string(), "x")}},
      {"climbing name", {file("a/../../outside/climb", "x")}},
      {"plain dot-dot", {file("../outside/dots", "x")}},
      {"absolute link", {symlink("abs-link", outside.string())}},
      {"climbing link", {symlink("up", "..")}},
      {"chain of links", {symlink("here", "."), symlink("escape", "here/..")}},
      {"write through a link", {folder("sub"), symlink("into", "sub"), file("into/f", "x")}},
      {"write through a link out", {symlink("out", up), file("out/through", "x")}},
      {"hard link out", {hardlink("hard", "../" + up + "/victim")}},
      {"device", {{"fifo", AE_IFIFO, {}, 0644}}},
  };
  // The only file outside the staging area. Every case must leave it alone and unchanged, which
  // also covers the hard link aimed at it.
  std::ofstream(outside / "victim") << "mine";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries = c.entries;
    // Comes last in the archive and would leave a file named "ran" outside, so the listing below
    // also proves that no script ran after a refused entry.
    entries.push_back(script("touch '" + (outside / "ran").string() + "'\n"));
    const UniqueFd fd = package(temp / "bad.tar.gz", entries);
    PackageRun run;
    run.package = fd.get();
    run.staging_parent = staging_parent();
    run.environment = base_environment();
    try {
      run_package(run);
      ADD_FAILURE() << "accepted";
    } catch (const PackageError& error) {
      EXPECT_EQ(error.failure(), PackageFailure::unsafe_entry) << error.what();
    }
    // Whatever was unpacked before the bad entry must be gone too, not only the entry itself.
    EXPECT_TRUE(staging_empty());
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(outside)) left.push_back(item.path().filename().string());
    // The whole listing is compared, so a stray file of whatever name fails the case.
    EXPECT_EQ(left, std::vector<std::string>{"victim"});
    EXPECT_EQ(read_file(outside / "victim"), "mine");
  }
}

TEST_F(PackageRunner, ReportsDamagedPackagesAndMissingScripts) {
  struct Case {
    const char* what;
    // A function rather than a ready descriptor: each package is built in the loop, just before
    // its own run.
    std::function<UniqueFd()> make;
    std::string script;
    PackageFailure failure;
  };
  // The script must be a plain file in the package. A link is refused even though its target is a
  // runnable script beside it, and "../install" is refused although the package holds an
  // "install", because the name may not contain a folder.
  const std::vector<Case> cases = {
      {"not an archive",
       [&] {
         std::ofstream(temp / "junk") << "this is not a gzip stream at all";
         return UniqueFd(::open((temp / "junk").c_str(), O_RDONLY | O_CLOEXEC));
       },
       "install", PackageFailure::unreadable},
      {"no script", [&] { return package(temp / "n.tar.gz", {file("setup", "#!/bin/sh\n")}); }, "install",
       PackageFailure::no_script},
      {"script is a folder", [&] { return package(temp / "d.tar.gz", {folder("install")}); }, "install",
       PackageFailure::no_script},
      {"script is a link",
       [&] { return package(temp / "l.tar.gz", {file("real", "#!/bin/sh\n", 0755), symlink("install", "real")}); },
       "install", PackageFailure::no_script},
      {"script name with a folder", [&] { return package(temp / "s.tar.gz", {script("")}); }, "../install",
       PackageFailure::no_script},
      {"closed descriptor", [] { return UniqueFd(); }, "install", PackageFailure::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UniqueFd fd = c.make();
    PackageRun run;
    run.package = fd.get();
    run.staging_parent = staging_parent();
    run.script = c.script;
    run.environment = base_environment();
    try {
      run_package(run);
      ADD_FAILURE() << "accepted";
    } catch (const PackageError& error) {
      EXPECT_EQ(error.failure(), c.failure) << error.what();
    }
    // Holds for failures before, during and after unpacking alike.
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(PackageRunner, ReadsTheVersionThePackageNames) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string version;  // empty: refused as naming no version
  };
  // A leading "./" does not matter, so "version" and "./version" are the same entry and having
  // both is refused rather than one of them winning. The name counts only at the top of the
  // package. The long row makes 72 characters, "1." and 70 more.
  const std::vector<Case> cases = {
      {"a version line", {file("version", "0.1.11\n"), script("")}, "0.1.11"},
      {"without its line feed, under ./", {file("./version", "1.2.0-rc1")}, "1.2.0-rc1"},
      {"none", {script("")}, ""},
      {"a version deeper down", {file("docs/version", "9.9\n")}, ""},
      {"two that may differ", {file("version", "0.1.11\n"), file("./version", "0.1.9\n")}, ""},
      {"a folder", {folder("version")}, ""},
      {"a link", {file("real", "0.1.11\n"), symlink("version", "real")}, ""},
      {"not a version", {file("version", "latest\n")}, ""},
      {"two lines", {file("version", "0.1.11\n0.1.12\n")}, ""},
      {"too long", {file("version", "1." + std::string(70, '1') + "\n")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UniqueFd fd = package(temp / "v.tar.gz", c.entries);
    try {
      EXPECT_EQ(read_package_version(fd.get()), c.version);
    } catch (const PackageError& error) {
      // An exception is right only for the rows without an expected version, and the reason is
      // no_version in each of them, be the entry absent, doubled, of the wrong kind or malformed.
      EXPECT_TRUE(c.version.empty()) << error.what();
      EXPECT_EQ(error.failure(), PackageFailure::no_version);
    }
  }
}

// The platform inside the signed bytes must be this build's: the programs of
// another processor would not start after the install.
TEST_F(PackageRunner, ChecksThePlatformThePackageNames) {
  const std::string own(tc::platform::update::build_platform());
  // Chosen to differ from this build on every machine: an arm64 build gets the x86_64 name, and
  // any other build gets the arm64 one.
  const std::string other = own == "linux-arm64" ? "linux-x86_64" : "linux-arm64";
  const std::string unnamed = "The update does not say which system it is for, so it was not installed.";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string message;  // empty: accepted
    // Most refused rows name no usable platform, so that is the default; an accepted row never
    // looks at it.
    PackageFailure failure = PackageFailure::no_platform;
  };
  // A well-formed name of another system is wrong_platform, and the message quotes it. Text that
  // cannot be a platform name, such as "Linux x86_64" with its capital and space, counts as no
  // name at all and is not repeated to the user.
  const std::vector<Case> cases = {
      {"this build's", {file("platform", own + "\n"), script("")}, ""},
      {"without its line feed, under ./", {file("./platform", own)}, ""},
      {"another processor's", {file("platform", other + "\n")},
       "The update is for " + other + ", not for this computer (" + own + "), so it was not installed.",
       PackageFailure::wrong_platform},
      {"another system's", {file("platform", "windows-x86_64\n")},
       "The update is for windows-x86_64, not for this computer (" + own + "), so it was not installed.",
       PackageFailure::wrong_platform},
      {"none, as packages made before had", {file("version", "0.1.11\n"), script("")}, unnamed},
      {"one deeper down", {file("programs/platform", own + "\n")}, unnamed},
      {"two that may differ", {file("platform", own + "\n"), file("./platform", other + "\n")}, unnamed},
      {"a folder", {folder("platform")}, unnamed},
      {"a link", {file("real", own + "\n"), symlink("platform", "real")}, unnamed},
      {"empty", {file("platform", "")}, unnamed},
      {"two lines", {file("platform", own + "\n" + other + "\n")}, unnamed},
      {"text that is not a platform name", {file("platform", "Linux x86_64\n")}, unnamed},
      {"too long", {file("platform", "linux-" + std::string(70, 'x') + "\n")}, unnamed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UniqueFd fd = package(temp / "p.tar.gz", c.entries);
    try {
      tc::platform::update::check_package_platform(fd.get());
      // The check returns nothing: coming back without an exception is the acceptance, so a row
      // that expects a message fails here.
      EXPECT_TRUE(c.message.empty());
    } catch (const PackageError& error) {
      EXPECT_EQ(error.what(), c.message);
      EXPECT_EQ(error.failure(), c.failure);
    }
  }
}

// A script that would never end, with a child of its own: the time limit
// and a cancel from another thread both end the whole group, and the
// staging goes although the script locked a folder in it. A cancel that
// came before the run starts nothing.
TEST_F(PackageRunner, KillsTheWholeGroupAtTheTimeLimitOrWhenCancelled) {
  // The script writes both process numbers to a ".new" file and renames it, so whoever sees this
  // path sees it complete. Its presence also tells the canceller that the script is running.
  const fs::path pids = temp / "pids";
  // The script and its child block on a pipe nobody writes to.
  const UniqueFd fd = package(
      temp / "slow.tar.gz",
      {script("mkfifo never; (cat never; echo late > '" + (temp / "late").string() + "') & echo $$ $! > '" +
              pids.string() + ".new'; mv '" + pids.string() + ".new' '" + pids.string() +
              "'\nmkdir locked; touch locked/f; chmod 000 locked; cat never\n")});
  struct Case {
    const char* what;
    std::chrono::milliseconds limit;
    bool cancel_while_running;
    bool cancel_before;
    PackageFailure expected;
  };
  // Each row leaves one way to end: with a limit of 1.5 seconds nobody cancels, and with a limit
  // of an hour only the cancel can come in time.
  const Case cases[] = {
      {"time limit", 1500ms, false, false, PackageFailure::timed_out},
      {"cancelled while it runs", std::chrono::hours(1), true, false, PackageFailure::cancelled},
      {"cancelled before it starts", std::chrono::hours(1), false, true, PackageFailure::cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A file left by the row before would set off the canceller at once and make the row that must
    // not start look as if it had.
    fs::remove(pids);
    // Made anew for each row, so a cancel written for one cannot reach the next.
    const UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
    ASSERT_GE(cancel.get(), 0);
    const std::uint64_t one = 1;
    if (c.cancel_before) {
      // An eventfd takes a whole 64-bit number per write, hence the 8 bytes.
      ASSERT_EQ(::write(cancel.get(), &one, sizeof one), 8);
    }
    std::thread canceller;
    // Started first because run_package blocks this thread until the script has ended.
    if (c.cancel_while_running)
      canceller = std::thread([&] {
        if (test::wait_until([&] { return fs::exists(pids); }, 60s)) (void)!::write(cancel.get(), &one, sizeof one);
      });
    PackageRun run;
    run.package = fd.get();
    run.staging_parent = staging_parent();
    run.environment = base_environment();
    run.time_limit = c.limit;
    run.cancel = cancel.get();
    try {
      run_package(run);
      ADD_FAILURE() << "returned";
    } catch (const PackageError& error) {
      EXPECT_EQ(error.failure(), c.expected) << error.what();
    }
    // Joined before the descriptor it writes to goes out of scope; destroying a thread that is
    // still joinable would end the program.
    if (canceller.joinable()) canceller.join();
    // The script sets "locked" to mode 000 with a file inside, so an ordinary user cannot empty it
    // until its permissions are restored.
    EXPECT_TRUE(staging_empty()) << "removed although the script locked its folder";
    if (c.cancel_before) {
      EXPECT_FALSE(fs::exists(pids)) << "the script ran";
      continue;
    }
    // In the order the script echoed them: its own number, then that of its background child. A
    // failed read leaves child at 0, which the assertion catches before the numbers are used.
    std::istringstream numbers(read_file(pids));
    pid_t script = 0, child = 0;
    numbers >> script >> child;
    ASSERT_GT(child, 0);
    // Polled, because an orphaned child is reaped by another process and may linger for a moment
    // after the run has returned.
    EXPECT_TRUE(test::wait_until([&] { return ended(script) && ended(child); }));
    // If only the child's cat had been killed, its shell would have gone on to write this file.
    EXPECT_FALSE(fs::exists(temp / "late"));
  }
}

}  // namespace
}  // namespace tc::platform::update
