// The remote helper's POSIX commands and scripts, run under the shells of this
// machine in temporary folders. A stand-in for sudo (and for the helper, which
// is what the installers upload) sits on PATH; the sudo installer's system
// folders are placed below a temporary root.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "helper_client/helper_commands.h"
#include "tc/test/process.hpp"

namespace {

namespace fs = std::filesystem;
using tc::test::CommandResult;
using tc::test::TempDir;

const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The credential file is named after the parent process, so two sudo calls made by one shell share
// it and another shell does not see it. The last line puts TOVEL_TEST_VIA_SUDO into the command's
// environment; fake_helper prints it as [sudo:yes], which is how a test tells that a program
// really went through sudo.
const char fake_sudo[] = R"(#!/bin/sh
# Stand-in for sudo: a configured password is wanted unless a -v with the
# right password left a credential for the calling shell (the parent
# process, as sudo keeps it without a terminal; FAKE_SUDO_NO_CACHE keeps
# none). -n fails when a password is wanted, -S reads and checks one line,
# -p takes its prompt, -v only checks, -k alone drops the credential; the
# rest runs as the command.
need=${FAKE_SUDO_PASSWORD:-}
stamp=${FAKE_SUDO_STAMPS:-/nonexistent}/$PPID
if [ -n "$need" ] && [ -z "${FAKE_SUDO_NO_CACHE:-}" ] && [ -e "$stamp" ]; then
  need=
fi
validate=no
while [ $# -gt 0 ]; do
  case $1 in
    -n)
      if [ -n "$need" ]; then
        echo 'sudo: a password is required' >&2
        exit 1
      fi
      shift
      ;;
    -S)
      if [ -n "$need" ]; then
        IFS= read -r given || exit 1
        if [ "$given" != "$need" ]; then
          echo 'sudo: incorrect password' >&2
          exit 1
        fi
      fi
      shift
      ;;
    -p) shift 2 ;;
    -v) validate=yes; shift ;;
    -k)
      if [ $# -eq 1 ]; then
        rm -f "$stamp"
        exit 0
      fi
      shift
      ;;
    *) break ;;
  esac
done
if [ "$validate" = yes ]; then
  : >"$stamp"
  exit 0
fi
TOVEL_TEST_VIA_SUDO=yes exec "$@"
)";

// The program the installers receive: reports a version, otherwise prints its
// arguments and copies its input.
const char fake_helper[] = R"(#!/bin/sh
if [ "${1:-}" = --version ]; then
  echo 'tovelssh-helper 1.0 (test)'
  exit 0
fi
echo "[sudo:${TOVEL_TEST_VIA_SUDO:-no}]"
for argument in "$@"; do
  printf '<%s>\n' "$argument"
done
cat
)";

// Only shells that can be executed are returned, so on a machine without bash the loops over this
// list run with /bin/sh alone.
std::vector<std::string> shells() {
  std::vector<std::string> out;
  for (const char* shell : {"/bin/sh", "/bin/bash"})
    if (::access(shell, X_OK) == 0) out.push_back(shell);
  return out;
}

// Takes ownership of a string the builders allocated and frees it after copying. A null fails the
// test but still returns an empty string: a fatal assertion cannot be used in a function that
// returns a value, and the caller goes on without touching the null pointer.
std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return "";
  std::string out(text);
  std::free(text);
  return out;
}

// Quotes with the library's own function, so that the removal tests can find the quoted path
// inside a built command and put another one in its place.
std::string quote(const std::string& text) {
  return take(tovelsshpriv_shell_quote(text.data(), text.size(), nullptr));
}

// The temporary stream is closed at the end of its statement, so the content is on file before the
// mode is set. Setting the mode explicitly afterwards makes it independent of the umask, which
// matters because the tests compare or rely on exact modes.
void write_file(const fs::path& path, const std::string& content, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

std::string gzip(const std::string& data) {
  const CommandResult r = tc::test::run_command({"/bin/sh", "-c", "exec gzip -c"}, data);
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

// Uses lstat, so a symbolic link reports its own owner and not its target's. If the call fails,
// the zeroed record would read as root, but the expectation has by then already failed the test.
uid_t owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type: a
// folder with st_mode 040700 gives 0700.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test gets a fresh object, and with it an empty temporary folder, its own copy of the fake
// sudo and its own upload, so nothing installed by one test is seen by the next.
class HelperScripts : public ::testing::Test {
 protected:
  // Some commands stop before they have read their whole input, for example when an install id is
  // refused. Writing to such a pipe raises SIGPIPE, which would end the test program; ignored, the
  // write just returns an error.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    write_file(dir.path() / "bin" / "sudo", fake_sudo, fs::perms(0755));
    upload = gzip(fake_helper);
  }

  // Runs command under shell with a clean environment: PATH (fake sudo
  // first) and the given variables.
  CommandResult run(const std::string& shell, const std::string& command, const std::string& input,
                    const std::map<std::string, std::string>& variables = {}) {
    // With env -i the variables of whoever runs the tests, such as HOME or XDG_RUNTIME_DIR, do not
    // reach the command. A variable a test leaves out is therefore truly unset, which the folder
    // fallback tests depend on.
    std::vector<std::string> argv = {"/usr/bin/env", "-i",
                                     "PATH=" + (dir.path() / "bin").string() +
                                         ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"};
    for (const auto& [name, value] : variables) argv.push_back(name + "=" + value);
    // The command is one argument after -c, so it reaches the shell unchanged and any quoting in
    // it is the builder's own.
    argv.insert(argv.end(), {shell, "-c", command});
    return tc::test::run_command(argv, input);
  }

  TempDir dir;
  std::string upload;
};

TEST_F(HelperScripts, PlatformProbeNamesThisMachine) {
  const CommandResult machine = tc::test::run_command({"/bin/sh", "-c", "exec uname -m"});
  for (const auto& shell : shells()) {
    const CommandResult r = run(shell, tovelsshpriv_helper_posix_platform_probe, "");
    EXPECT_EQ(r.exit_code, 0) << shell << r.err;
    // The last character of uname's output is its newline. For \"x86_64\\n\" the comparison is
    // with \"x86_64 glibc\\n\" or \"x86_64 musl\\n\"; either C library is accepted, since the test
    // does not find out which one the machine has.
    EXPECT_TRUE(r.out == machine.out.substr(0, machine.out.size() - 1) + " glibc\n" ||
                r.out == machine.out.substr(0, machine.out.size() - 1) + " musl\n")
        << shell << ": " << r.out;
  }
}

TEST_F(HelperScripts, UnprivilegedInstallBridgeServiceAndRemoval) {
  for (const auto& shell : shells()) {
    SCOPED_TRACE(shell);
    const fs::path run_dir = dir.path() / "run";
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms(0700));
    // The layout that the path parser and the removal script also rely on: runtime folder,
    // tovelssh-helper, the install id, then the executable. The folder named by the id belongs to
    // this one installation.
    const std::string expected = (run_dir / "tovelssh-helper" / id / "tovelssh-helper").string();

    // A trailing slash on the runtime folder does not double the separator.
    const CommandResult r = run(shell, take(tovelsshpriv_helper_install_command(id.data(), id.size(), nullptr)),
                                upload, {{"XDG_RUNTIME_DIR", run_dir.string() + "/"}, {"HOME", "/nonexistent"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "TOVELSSH_HELPER_EXECUTABLE=" + expected + "\ntovelssh-helper 1.0 (test)\n");
    EXPECT_EQ(mode_of(expected), 0755u);
    EXPECT_EQ(mode_of(fs::path(expected).parent_path()), 0700u);
    size_t length = 0;
    // From here on the test uses the path parsed from the installer's output and not the expected
    // one, so the later commands are chained the way a client would chain them. The version line
    // that follows the path must not confuse the parser.
    const std::string reported =
        take(tovelsshpriv_helper_reported_path(r.out.data(), r.out.size(), id.data(), id.size(), false, &length));
    EXPECT_EQ(reported, expected);

    // The installed helper gets exactly the arguments the commands name.
    const TovelSSHAllowlistPath paths[] = {{"%h/it's.allow", 13, false}, {"/etc/a b", 8, true}};
    // The numbers 13 and 8 are the byte lengths of the two paths, and the flag picks the option:
    // false gives --user-allowlist, true gives --system-allowlist. The %h must arrive unexpanded,
    // and the apostrophe and the space must survive quoting.
    const std::string allowlist = take(tovelsshpriv_helper_allowlist_arguments(paths, 2));
    // Holds an apostrophe, double quotes, spaces and a command substitution. With a gap in the
    // quoting the shell would split the path or try to run x, and the argument list printed by the
    // helper would differ.
    const std::string socket = "/srv/it's a \"sock\" $(x)";
    const CommandResult bridge =
        run(shell,
            take(tovelsshpriv_helper_bridge_command(reported.data(), reported.size(), allowlist.c_str(),
                                                    socket.data(), socket.size(), nullptr)),
            "bytes in");
    EXPECT_EQ(bridge.exit_code, 0) << bridge.err;
    // The allowlist options come before the word bridge and the socket after it. The closing
    // \"bytes in\" is the helper's copy of its input, which shows that the command leaves standard
    // input untouched for the program.
    EXPECT_EQ(bridge.out,
              "[sudo:no]\n<--user-allowlist>\n<%h/it's.allow>\n<--system-allowlist>\n</etc/a b>\n"
              "<bridge>\n<--socket>\n</srv/it's a \"sock\" $(x)>\nbytes in");
    const CommandResult service = run(
        shell, take(tovelsshpriv_helper_service_command(reported.data(), reported.size(), "", nullptr)), "");
    EXPECT_EQ(service.out, "[sudo:no]\n<service>\n");

    const CommandResult removed =
        run(shell, take(tovelsshpriv_helper_remove_command(reported.data(), reported.size(), nullptr)), "");
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    // Removal takes the id folder and then the tovelssh-helper folder, which is empty by now, but
    // must leave the runtime folder, which it did not create. The next shell in the loop starts
    // from that empty runtime folder.
    EXPECT_FALSE(fs::exists(run_dir / "tovelssh-helper"));
    EXPECT_TRUE(fs::exists(run_dir));
  }
}

TEST_F(HelperScripts, UnprivilegedInstallFolderAndFailures) {
  const std::string install = take(tovelsshpriv_helper_install_command(id.data(), id.size(), nullptr));
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const std::string installed = (home / ".cache/tovelssh-helper" / id / "tovelssh-helper").string();

  // Without XDG_RUNTIME_DIR the home folder's cache takes its place.
  CommandResult r = run("/bin/sh", install, upload, {{"HOME", home.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "TOVELSSH_HELPER_EXECUTABLE=" + installed);
  fs::remove_all(home / ".cache");

  // An empty HOME counts like a missing one: joined with the cache folder it would otherwise name
  // a folder directly below the root of the file system.
  r = run("/bin/sh", install, upload, {{"HOME", ""}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "could not resolve an absolute user runtime directory for tovelssh-helper\n");
  // HOME is not set in this run, so the relative folder is the only candidate, and it must be
  // refused and not resolved against the current folder.
  r = run("/bin/sh", install, upload, {{"XDG_RUNTIME_DIR", "relative/run"}});
  EXPECT_EQ(r.exit_code, 1);

  // The message is searched for within the error output, since tools such as gzip may add lines of
  // their own. Standard output must stay empty, because a path printed there would be taken for a
  // finished installation. A helper's own failing status is passed on: exit 3 comes back as 3.
  struct Failure {
    std::string name;
    std::string upload;
    int exit_code;
    std::string message;
  };
  const std::vector<Failure> failures = {
      {"corrupt upload", "not gzip data", 1, "tovelssh-helper upload was truncated or corrupt\n"},
      {"truncated upload", upload.substr(0, upload.size() / 2), 1,
       "tovelssh-helper upload was truncated or corrupt\n"},
      {"helper that fails", gzip("#!/bin/sh\necho boom\nexit 3\n"), 3,
       "tovelssh-helper failed to execute at " + installed + ": boom\n"},
      {"helper of another kind", gzip("#!/bin/sh\necho 'other 2.0'\n"), 1,
       "tovelssh-helper is not current at " + installed + "\n"},
  };
  for (const auto& f : failures) {
    r = run("/bin/sh", install, f.upload, {{"HOME", home.string()}});
    EXPECT_EQ(r.exit_code, f.exit_code) << f.name;
    EXPECT_NE(r.err.find(f.message), std::string::npos) << f.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << f.name;
    EXPECT_FALSE(fs::exists(fs::path(installed).parent_path())) << f.name;
  }

  // Identifiers that could name another folder are refused before anything is touched.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a b"}) {
    // The builder does return a command for these ids; it is the script that refuses them, with
    // exit 1 and a message of its own.
    r = run("/bin/sh", take(tovelsshpriv_helper_install_command(bad.data(), bad.size(), nullptr)), upload,
            {{"HOME", home.string()}});
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_EQ(r.err, "invalid install id for tovelssh-helper install\n") << bad;
  }
  // The failed installs above leave the shared parent folder behind but nothing in it, and the
  // refused ids must not have added anything either.
  EXPECT_TRUE(fs::is_empty(home / ".cache/tovelssh-helper"));
}

TEST_F(HelperScripts, UnprivilegedRemovalScriptChecksThePathItself) {
  // The builder refuses these shapes already; the script must as well, since
  // it is what runs on the server.
  const fs::path base = dir.path() / "run/tovelssh-helper";
  const fs::path victim = dir.path() / "victim";
  fs::create_directories(base / id);
  fs::create_directories(victim);
  // The file has the very name that removal deletes, so a path that slips through to this folder
  // would make it disappear.
  write_file(victim / "tovelssh-helper", "keep", fs::perms(0644));
  const std::string good = (base / id / "tovelssh-helper").string();
  const std::string command = take(tovelsshpriv_helper_remove_command(good.data(), good.size(), nullptr));
  const std::string line = "executable_path=" + quote(good) + "\n";
  // The replacement below works only if the command holds this exact assignment line. Should the
  // builder's format change, the test stops here, because replacing at a position that was not
  // found would throw.
  ASSERT_NE(command.find(line), std::string::npos);
  // The first entry walks up from the id folder three times, through tovelssh-helper and run to
  // the temporary folder, and then down into victim. The last two have no \"..\" but a wrong id:
  // one character, and 65 digits where an id has 64.
  for (const std::string& bad : std::vector<std::string>{
           (base / id / ".." / ".." / ".." / "victim" / "tovelssh-helper").string(),
           (base / ".." / ".." / "victim" / id / "tovelssh-helper").string(),
           (victim / "tovelssh-helper" / id / ".." / "tovelssh-helper").string(),
           (base / "x" / "tovelssh-helper").string(),
           (base / (id + "0") / "tovelssh-helper").string(),
       }) {
    std::string changed = command;
    changed.replace(changed.find(line), line.size(), "executable_path=" + quote(bad) + "\n");
    const CommandResult r = run("/bin/sh", changed, "");
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_TRUE(fs::exists(victim / "tovelssh-helper")) << bad;
    EXPECT_TRUE(fs::exists(base / id)) << bad;
  }
}

TEST_F(HelperScripts, SudoBridgeWithAndWithoutPassword) {
  // The apostrophe and the space in the folder's name must survive quoting on the way through both
  // the shell and sudo.
  const fs::path helper = dir.path() / "it's here" / "tovelssh-helper";
  write_file(helper, fake_helper, fs::perms(0755));
  const std::string path = helper.string();
  const std::string socket = "/run/root's.sock";
  auto command = [&](bool password) {
    return take(tovelsshpriv_helper_bridge_sudo_command(path.data(), path.size(), "", socket.data(),
                                                        socket.size(), password, nullptr));
  };
  // The payload alone must follow the arguments. Where a password line was sent, it has to be
  // consumed even if sudo wants none: input \"pw\\npayload\" leaves \"payload\", never
  // \"pw\\npayload\".
  const std::string through_sudo = "[sudo:yes]\n<bridge>\n<--socket>\n</run/root's.sock>\npayload";
  struct Case {
    std::string name;
    bool password_on_stdin;
    std::string sudo_wants;  // empty: sudo needs no password
    std::string input;
    int exit_code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"password needed and given", true, "pw", "pw\npayload", 0, through_sudo, ""},
      {"password given but not needed", true, "", "pw\npayload", 0, through_sudo, ""},
      {"no password needed", false, "", "payload", 0, through_sudo, ""},
      {"password needed, none given", false, "pw", "payload", 1, "",
       "A sudo password is required to start the socket bridge.\n"},
      // Checked on its own: the input after the line stays for the helper.
      {"wrong password", true, "pw", "nope\npw\npayload", 1, "", "The sudo password was not accepted.\n"},
  };
  const std::string stamps = (dir.path() / "stamps").string();
  for (const auto& shell : shells()) {
    // Runs each case with a sudo that remembers a checked password and with one that does not, so
    // the command may not count on a credential being left from its own check.
    for (const bool cached : {true, false}) {
      for (const auto& c : cases) {
        // Credentials are files named by process id. Starting from an empty folder keeps a reused
        // id from letting a later case in without its password.
        fs::remove_all(stamps);
        fs::create_directories(stamps);
        std::map<std::string, std::string> variables = {{"FAKE_SUDO_PASSWORD", c.sudo_wants},
                                                        {"FAKE_SUDO_STAMPS", stamps}};
        if (!cached) variables["FAKE_SUDO_NO_CACHE"] = "1";
        const CommandResult r = run(shell, command(c.password_on_stdin), c.input, variables);
        EXPECT_EQ(r.exit_code, c.exit_code) << shell << ": " << c.name << r.err;
        EXPECT_EQ(r.out, c.out) << shell << ": " << c.name << (cached ? "" : " (no credential cache)");
        EXPECT_EQ(r.err, c.err) << shell << ": " << c.name;
      }
    }
  }
}

TEST_F(HelperScripts, SudoPasswordCheckReadsOneLine) {
  // The installation checks a password with this command and an input that
  // ends after the line; no credential stays behind for later commands.
  struct Case {
    std::string wants, input;
    int exit_code;
  } cases[] = {{"pw", "pw\n", 0}, {"pw", "nope\n", 1}, {"pw", "", 1}};
  // The added lines keep the check's status, then ask sudo -n from the same shell, which would
  // find a remaining credential. In that case \"cached\" is printed and the empty-output
  // expectation fails; the saved status is still what the shell exits with.
  const std::string check = std::string(tovelsshpriv_helper_sudo_password_check) +
                            "\nstatus=$?\nsudo -n true 2>/dev/null && echo cached\nexit $status";
  for (const auto& c : cases) {
    const CommandResult r = run("/bin/sh", check, c.input,
                                {{"FAKE_SUDO_PASSWORD", c.wants}, {"FAKE_SUDO_STAMPS", dir.path().string()}});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.input;
    EXPECT_EQ(r.out, "") << c.input;
  }
}

// The sudo installer writes as root; these tests need to be root (as CI is).
class SudoInstall : public HelperScripts {
 protected:
  void SetUp() override {
    // The skip returns from this function before the base set-up, so neither the fake sudo nor the
    // folders below are made.
    if (::geteuid() != 0) GTEST_SKIP() << "the sudo installer's folders must belong to root";
    HelperScripts::SetUp();
    root = dir.path() / "root";
    fs::create_directories(root / "run");
    // The installer refuses a parent folder that group or others may write to, so the mode is set
    // here and not left to the umask.
    fs::permissions(root / "run", fs::perms(0755));
    // This file and the next lie outside the runtime folder, and a successful install is expected
    // to take both away.
    write_file(root / "usr/local/libexec/tovelssh-helper", "old", fs::perms(0755));
    write_file(root / "etc/sudoers.d/tovelssh-helper", "old", fs::perms(0440));
  }

  CommandResult install(bool password_on_stdin, const std::string& input,
                        const std::string& sudo_wants = "") {
    return run("/bin/sh",
               take(tovelsshpriv_helper_install_sudo_command_in(root.c_str(), id.data(), id.size(),
                                                                password_on_stdin, nullptr)),
               input, {{"FAKE_SUDO_PASSWORD", sudo_wants}});
  }

  fs::path runtime() const { return root / "run/tovelssh-helper"; }
  // One level deeper than the unprivileged layout: the user id stands between tovelssh-helper and
  // the install id, so for user id 0 the path ends in run/tovelssh-helper/0/, the id and the
  // executable.
  fs::path installed() const {
    return runtime() / std::to_string(::getuid()) / id / "tovelssh-helper";
  }

  fs::path root;
};

TEST_F(SudoInstall, InstallsRootOwnedAndRemoves) {
  for (const bool password : {false, true}) {
    SCOPED_TRACE(password ? "with password" : "without password");
    const CommandResult r = password ? install(true, "pw\n" + upload, "pw") : install(false, upload);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string path = installed().string();
    EXPECT_EQ(r.out, "TOVELSSH_HELPER_EXECUTABLE=" + path + "\ntovelssh-helper 1.0 (test)\n");
    for (const fs::path& folder : {runtime(), installed().parent_path().parent_path(),
                                   installed().parent_path()}) {
      EXPECT_EQ(owner_of(folder), 0u) << folder;
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    EXPECT_EQ(owner_of(path), 0u);
    EXPECT_EQ(mode_of(path), 0755u);
    const fs::path lock = installed().parent_path() / "tovelssh-helper.lock";
    EXPECT_EQ(owner_of(lock), 0u);
    EXPECT_EQ(mode_of(lock), 0600u);
    EXPECT_FALSE(fs::exists(root / "usr/local/libexec/tovelssh-helper"));
    EXPECT_FALSE(fs::exists(root / "etc/sudoers.d/tovelssh-helper"));

    // The path lies below the temporary root, so only the parser that is told this root accepts
    // it; the plain one must return null for the same output.
    const std::string reported = take(tovelsshpriv_helper_reported_path_in(
        root.c_str(), r.out.data(), r.out.size(), id.data(), id.size(), true, nullptr));
    EXPECT_EQ(reported, path);
    EXPECT_EQ(tovelsshpriv_helper_reported_path(r.out.data(), r.out.size(), id.data(), id.size(), true,
                                                nullptr),
              nullptr);  // not below the real /run

    const CommandResult removed = run(
        "/bin/sh",
        take(tovelsshpriv_helper_remove_sudo_command_in(root.c_str(), reported.data(), reported.size(),
                                                        nullptr)),
        "");
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_FALSE(fs::exists(installed().parent_path()));
    EXPECT_TRUE(fs::is_empty(installed().parent_path().parent_path()));  // shared: it stays
  }
}

TEST_F(SudoInstall, RefusesFoldersOthersCouldHaveTouched) {
  const std::string uid = std::to_string(::getuid());
  struct Case {
    std::string name;
    std::function<void(const fs::path& runtime)> prepare;
    std::string message;  // with the folder appended
    std::string folder;
  };
  const fs::path elsewhere = dir.path() / "elsewhere";
  const std::vector<Case> cases = {
      {"runtime folder made by another user",
       [](const fs::path& r) {
         fs::create_directory(r);
         fs::permissions(r, fs::perms(0700));
         ASSERT_EQ(::chown(r.c_str(), 65534, 65534), 0);
       },
       "tovelssh-helper runtime path is not root-owned: ", ""},
      {"runtime folder is a link",
       [&](const fs::path& r) {
         fs::create_directories(elsewhere);
         fs::permissions(elsewhere, fs::perms(0700));
         fs::create_directory_symlink(elsewhere, r);
       },
       "tovelssh-helper runtime path is not a directory: ", ""},
      {"runtime folder is a file",
       [](const fs::path& r) { write_file(r, "x", fs::perms(0600)); },
       "tovelssh-helper runtime path is not a directory: ", ""},
      {"runtime folder open to others",
       [](const fs::path& r) {
         fs::create_directory(r);
         fs::permissions(r, fs::perms(0755));
       },
       "tovelssh-helper runtime path is open to other users: ", ""},
      {"user folder made by another user",
       [&](const fs::path& r) {
         // Both folders get mode 0700, so the foreign owner is the only thing wrong and the
         // expected message can come from no other check.
         fs::create_directories(r / uid);
         fs::permissions(r, fs::perms(0700));
         fs::permissions(r / uid, fs::perms(0700));
         ASSERT_EQ(::chown((r / uid).c_str(), 65534, 65534), 0);
       },
       "tovelssh-helper runtime path is not root-owned: ", "/" + uid},
      {"user folder is a link",
       [&](const fs::path& r) {
         fs::create_directories(r);
         fs::permissions(r, fs::perms(0700));
         fs::create_directories(elsewhere);
         fs::permissions(elsewhere, fs::perms(0700));
         fs::create_directory_symlink(elsewhere, r / uid);
       },
       "tovelssh-helper runtime path is not a directory: ", "/" + uid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link leaves its target alone, so the folder it pointed to is cleared separately
    // before the next case.
    fs::remove_all(runtime());
    fs::remove_all(elsewhere);
    c.prepare(runtime());
    const CommandResult r = install(false, upload);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.message + runtime().string() + c.folder + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(installed()));
    // In the link cases the target must still be empty and keep its mode, which shows that the
    // installer neither wrote through the link nor changed what it points to.
    if (fs::exists(elsewhere)) {
      EXPECT_TRUE(fs::is_empty(elsewhere));
      EXPECT_EQ(mode_of(elsewhere) & 0777, 0700u);
    }
    // The link test is needed because is_directory follows links while owner_of does not. The
    // block applies where the runtime folder itself belongs to user 65534, whose ownership the
    // installer must not change.
    if (fs::is_directory(runtime()) && !fs::is_symlink(runtime()) && owner_of(runtime()) != 0) {
      EXPECT_TRUE(fs::is_empty(runtime()));  // nothing placed in someone else's folder
      EXPECT_EQ(owner_of(runtime()), 65534u);
    }
  }
  fs::remove_all(runtime());
  fs::remove_all(elsewhere);

  // A parent others may write to, sticky like /var/tmp or not, lets anyone
  // create the folder first and so block every install: refused. A parent
  // only root may write to is fine.
  for (const auto mode : {fs::perms(01777), fs::perms(0777), fs::perms(0775)}) {
    fs::permissions(root / "run", mode);
    const CommandResult r = install(false, upload);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tovelssh-helper runtime parent is unsafe: " + (root / "run").string() + "\n");
    EXPECT_FALSE(fs::exists(runtime()));
  }
  fs::permissions(root / "run", fs::perms(0755));
  const CommandResult r = install(false, upload);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Another installation of the same account, removed at the same time, takes
// away the shared per-account folder once it is empty: a stand-in for mkdir
// does that right before the installer makes its own folder in it.
TEST_F(SudoInstall, MakesTheSharedFoldersAgainWhenARemovalTookThemAway) {
  // The loop leaves mkdir's last argument in last. When its final part is the install id, the
  // parent folder is removed once, and the marker file stops a second removal. The real mkdir then
  // fails for want of a parent, so the install succeeds only if it makes the shared folder again
  // and retries.
  write_file(dir.path() / "bin" / "mkdir",
             "#!/bin/sh\n"
             "for last; do :; done\n"
             "if [ \"${last##*/}\" = \"$RACE_ID\" ] && [ ! -e \"$RACE_DONE\" ]; then\n"
             "  : > \"$RACE_DONE\"\n"
             "  /bin/rmdir \"${last%/*}\"\n"
             "fi\n"
             "exec /bin/mkdir \"$@\"\n",
             fs::perms(0755));
  const fs::path done = dir.path() / "raced";
  const CommandResult r =
      run("/bin/sh",
          take(tovelsshpriv_helper_install_sudo_command_in(root.c_str(), id.data(), id.size(), false, nullptr)),
          upload, {{"RACE_ID", id}, {"RACE_DONE", done.string()}});
  EXPECT_TRUE(fs::exists(done));  // the folder was taken away once
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(installed()));
  EXPECT_EQ(mode_of(installed().parent_path().parent_path()), 0700u);
}

// The real helper, installed by the sudo installer, removes the installation
// when the last helper running from it ends, however it ends: no removal
// (and no password for one) is needed after a client that went away.
TEST_F(SudoInstall, TheLastHelperToEndRemovesTheInstallation) {
  std::ostringstream package;
  package << std::ifstream(fs::read_symlink("/proc/self/exe").parent_path() / "helpers" /
                               "tovelcove-helper-linux-x86_64-glibc.tar.gz",
                           std::ios::binary)
                 .rdbuf();
  upload = package.str();
  ASSERT_FALSE(upload.empty());
  const auto start = [&] {
    tc::test::ChildOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    auto helper = std::make_unique<tc::test::Child>(std::vector<std::string>{installed().string(), "service"},
                                                    options);
    // Its first frame says it runs (and so holds its lock).
    pollfd ready{helper->stdout_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 60000), 1);
    return helper;
  };
  struct Ending {
    const char* what;
    std::function<void(tc::test::Child&)> end;
  };
  const Ending endings[] = {
      {"its input ends", [](tc::test::Child& c) { c.close_stdin(); }},
      {"terminated", [](tc::test::Child& c) { c.kill(SIGTERM); }},
      {"hung up on", [](tc::test::Child& c) { c.kill(SIGHUP); }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.what);
    // Each pass needs a new installation, since the last helper of the pass before removed it.
    ASSERT_EQ(install(false, upload).exit_code, 0);
    auto first = start();
    auto second = start();
    // One killed outright cannot clean up, and the other still runs from it.
    first->kill(SIGKILL);
    // Waiting until the killed process is gone makes sure its locks are released, so the folder's
    // survival is due to the second helper still running.
    ASSERT_TRUE(first->wait().has_value());
    EXPECT_TRUE(fs::exists(installed()));
    ending.end(*second);
    ASSERT_TRUE(second->wait().has_value());
    EXPECT_FALSE(fs::exists(installed().parent_path()));
    EXPECT_TRUE(fs::is_empty(installed().parent_path().parent_path()));  // shared: it stays
  }

  // Another installation's lock file beside a helper is not taken for its own:
  // a helper started from a reinstalled folder's old copy leaves the new one.
  ASSERT_EQ(install(false, upload).exit_code, 0);
  auto old_one = start();
  ASSERT_EQ(install(false, upload).exit_code, 0);  // replaces the folder under it
  old_one->close_stdin();
  ASSERT_TRUE(old_one->wait().has_value());
  EXPECT_TRUE(fs::exists(installed()));
}

TEST_F(SudoInstall, RemovalScriptChecksThePathItself) {
  ASSERT_EQ(install(false, upload).exit_code, 0);
  const fs::path victim = root / "victim";
  write_file(victim / "tovelssh-helper", "keep", fs::perms(0644));
  const std::string good = installed().string();
  const std::string command = take(
      tovelsshpriv_helper_remove_sudo_command_in(root.c_str(), good.data(), good.size(), nullptr));
  // This command carries the path as the last argument of sh and not in an assignment line, so the
  // test cuts off the tail and appends another quoted path. The assertion below keeps the cut from
  // hitting anything else.
  const std::string tail = " sh " + quote(good);
  ASSERT_EQ(command.substr(command.size() - tail.size()), tail);
  const std::string uid = std::to_string(::getuid());
  // From the id folder the first entry climbs four levels to the root folder and then enters
  // victim. Others have a user folder that is no number, an id that is too short, one part too
  // many, or no runtime folder at all.
  for (const std::string& bad : std::vector<std::string>{
           (runtime() / uid / id / ".." / ".." / ".." / ".." / "victim" / "tovelssh-helper").string(),
           (runtime() / ".." / ".." / ".." / "victim" / "tovelssh-helper").string(),
           (runtime() / "x" / id / "tovelssh-helper").string(),
           (runtime() / uid / "abc" / "tovelssh-helper").string(),
           (runtime() / uid / id / "tovelssh-helper" / "more").string(),
           (victim / "tovelssh-helper").string(),
       }) {
    const std::string changed = command.substr(0, command.size() - tail.size()) + " sh " + quote(bad);
    const CommandResult r = run("/bin/sh", changed, "");
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_TRUE(fs::exists(victim / "tovelssh-helper")) << bad;
    EXPECT_TRUE(fs::exists(installed())) << bad;
  }

  // A runtime folder swapped for a link after the install is not followed.
  const fs::path moved = root / "moved";
  // The original command is used unchanged here, and its path still leads to the installed file
  // through the link, so the refusal can come only from a check of the folders themselves.
  fs::rename(runtime(), moved);
  fs::create_directory_symlink(moved, runtime());
  EXPECT_EQ(run("/bin/sh", command, "").exit_code, 1);
  EXPECT_TRUE(fs::exists(moved / uid / id / "tovelssh-helper"));
}

}  // namespace
