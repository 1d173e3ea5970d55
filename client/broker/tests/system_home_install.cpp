// Installing the home application on this PC against a local release site
// (HTTPS with a test CA): the release address rules, every refusal leaving
// no staging behind, and a good package whose home application then answers
// on its pipe under the pipe policy. The installation runs as an ordinary
// account (the probe program, started as a test user when the test runs as
// root), because a broker running as root refuses to install.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "release_signer.hpp"
#include "tc/digest.hpp"
#include "tc/test/environment.hpp"
#include "tc/test/errors.hpp"
#include "tc/test/fake_file_server.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/this_pc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests compare these texts whole with what the broker says, so a change of wording there has
// to be made here as well.
constexpr char sign_in[] =
    "Tovel Cove is running as root, so Tovel Dunes would be installed for root. Start Tovel Cove from your own "
    "account to install Tovel Dunes.";
constexpr char untrusted[] = "Tovel Dunes setup does not have a trusted signature from the expected publisher.";
constexpr char not_available[] = "Tovel Dunes setup is not available from the release server.";
// This is 256 * 1024 * 1024 bytes. The bound is inclusive: RefusalsLeaveNoStagingBehind expects a
// body of this size to pass the download and one byte more to be refused.
constexpr std::size_t setup_limit = 268435456;

// A file that is missing or cannot be opened gives an empty string rather than an error.
// TearDown() and the check for ended processes both rely on that.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HomeReleaseUrl, RulesOfTheReleaseAddress) {
  const std::string https = "The Tovel Dunes release URL must use HTTPS.";
  const std::string no_host = "The Tovel Dunes release URL has no host.";
  const std::string bad_host = "The Tovel Dunes release URL has an invalid host.";
  const std::string bad_path = "The Tovel Dunes release URL has an invalid path.";
  const std::string longest = "https://h/" + std::string(1014, 'a');  // 1024 units
  struct Case {
    std::string url;
    std::string expected;  // "host|path", or the refusal
  };
  // Accepted addresses lose every trailing slash, so "/tovel-dunes//" becomes "/tovel-dunes" and a
  // bare "/" becomes an empty path. The scheme is matched in lower case only, and a port, a user
  // name or a bracketed address makes the host invalid.
  const std::vector<Case> cases = {
      {"https://releases.example.org/tovel-dunes", "releases.example.org|/tovel-dunes"},
      {"https://releases.example.org/tovel-dunes//", "releases.example.org|/tovel-dunes"},
      {"https://a", "a|"},
      {"https://a/", "a|"},
      {"https://x-1.example/a_b/c.d/~e", "x-1.example|/a_b/c.d/~e"},
      {longest, "h|/" + std::string(1014, 'a')},
      {longest + "a", https},
      {"http://releases.example.org/tovel-dunes", https},
      {"HTTPS://releases.example.org/tovel-dunes", https},
      {"https://", https},
      {"", https},
      {"https:///tovel-dunes", no_host},
      {"https://releases.example.org:8443/tovel-dunes", bad_host},
      {"https://user@releases.example.org/tovel-dunes", bad_host},
      {"https://[::1]/tovel-dunes", bad_host},
      {"https://releases.example.org/tovel-dunes?latest", bad_path},
      {"https://releases.example.org/tovel%2Ddunes", bad_path},
      {"https://releases.example.org/tovel-dunes#x", bad_path},
      {"https://releases.example.org/d\xc3\xbcnes", bad_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string got;
    const std::string error = tc::test::error_of([&] {
      const auto address = tc::read_home_release_url(c.url);
      got = address.host + "|" + address.path;
    });
    // One string serves for both outcomes: `got` is filled only when the address was accepted. The
    // two cannot be confused, because no refusal text contains "|".
    EXPECT_EQ(error.empty() ? got : error, c.expected);
  }
  // The same rules come first in the installation, before anything else.
  EXPECT_EQ(tc::test::error_of([] { tc::install_home_app("https://host:1/x"); }), bad_host);
}

TEST(HomeReleaseUrl, SetupPackageOfEachProcessor) {
  const std::string refused =
      "Tovel Dunes is not available for this processor. It runs on 64-bit Intel or AMD (x86-64), 64-bit ARM "
      "(aarch64) and 32-bit x86 computers.";
  // The keys are machine names as uname reports them. An empty or unlisted name must be refused
  // rather than fall back to some default package.
  const std::map<std::string, std::string> cases = {
      {"x86_64", "/tovel-dunes/latest/tovel-dunes-linux-x64-setup.tar.gz"},
      {"aarch64", "/tovel-dunes/latest/tovel-dunes-linux-arm64-setup.tar.gz"},
      {"i686", "/tovel-dunes/latest/tovel-dunes-linux-x86-setup.tar.gz"},
      {"armv7l", refused},
      {"riscv64", refused},
      {"", refused},
  };
  for (const auto& [machine, expected] : cases) {
    SCOPED_TRACE(machine);
    std::string got;
    const std::string error = tc::test::error_of([&] { got = tc::home_setup_path("/tovel-dunes", machine); });
    EXPECT_EQ(error.empty() ? got : error, expected);
  }
}

TEST(HomeInstallAsRoot, AsksForTheDesktopUserAndStagesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a broker running as root refuses";
  tc::test::TempDir temporary;
  tc::test::EnvironmentOverride environment;
  // With the temporary folder pointed at an empty one of the test's own, anything staged would
  // show up in the is_empty check below.
  environment.set("TMPDIR", temporary.path().string());
  // The address itself is valid, so the refusal can only come from running as root. A bad address
  // would be reported first, as the address test shows.
  EXPECT_EQ(tc::test::error_of([] { tc::install_home_app("https://127.0.0.1/tovel-dunes"); }), sign_in);
  EXPECT_TRUE(fs::is_empty(temporary.path()));
}

// The release site, a release key, and an ordinary account with private
// folders of its own that the probe installs for.
class HomeInstallThisPc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) {
      // getpwnam returns storage that a later lookup may overwrite, so only the two ids are kept.
      // Skipping here also skips the test body, but TearDown() still runs and then finds no pid
      // file.
      const passwd* user = ::getpwnam(tc::test::test_user(1).name.c_str());
      if (user == nullptr) GTEST_SKIP() << "needs the test user tovelcove-t1 (scripts/bootstrap as root)";
      uid_ = user->pw_uid;
      gid_ = user->pw_gid;
    } else {
      uid_ = ::geteuid();
      gid_ = ::getegid();
    }
    ::chmod(root_.path().c_str(), 0711);
    // The empty name comes first and stands for the user folder itself. The others are the folders
    // that install() names in the probe's environment, so all of them must belong to the account
    // and be closed to others.
    for (const char* name : {"", "/tmp", "/run", "/data", "/home"}) {
      // The name is appended as text on purpose: "/tmp" is an absolute path, and joining it with
      // the path operator would discard the user folder and yield the real /tmp.
      const fs::path folder = user_folder().string() + name;
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
      ASSERT_EQ(::chown(folder.c_str(), uid_, gid_), 0);
    }
    // When the test runs as root, the copy belongs to root, so the account can read it only
    // through the 0644 mode set next.
    fs::copy_file(server_.ca_file(), user_folder() / "ca.pem");
    ::chmod((user_folder() / "ca.pem").c_str(), 0644);

    utsname machine{};
    ::uname(&machine);
    // The server has to offer the package for the processor the test runs on, as the installation
    // asks for that one. On x86_64 the name cut out below is "tovel-dunes-linux-x64-setup.tar.gz",
    // which is how the manifest lists it.
    setup_path_ = tc::home_setup_path("/tovel-dunes", machine.machine);
    setup_name_ = setup_path_.substr(setup_path_.rfind('/') + 1);
  }

  void TearDown() override {
    // The installed application outlives its installer; it ends with the test.
    const std::string pid = read_file(user_folder() / "data" / "toveldunes" / "pid");
    // An empty text means no application was installed, as after a refusal. std::stoi ignores a
    // newline after the number but throws if the file does not start with one.
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }

  fs::path user_folder() const { return root_ / "user"; }

  // A package of the stand-in home application and an install script.
  std::string package(const std::string& install_script) {
    const fs::path folder = root_ / "package";
    fs::create_directories(folder);
    {
      // The stream is a temporary that closes at the end of this statement, so the script is
      // completely written before tar reads it.
      std::ofstream(folder / "install") << install_script;
    }
    ::chmod((folder / "install").c_str(), 0755);
    // Some tests build several packages in the same folder. Without overwrite_existing the second
    // call would throw, because app.py is already there.
    fs::copy_file(TC_HOME_TEST_FILES "/app.py", folder / "app.py", fs::copy_options::overwrite_existing);
    // Changing into the folder and naming both files puts them at the top level of the archive,
    // with no folder in front.
    const auto packed = tc::test::run_command(
        {"/usr/bin/tar", "-czf", (root_ / "package.tar.gz").string(), "-C", folder.string(), "install", "app.py"});
    EXPECT_EQ(packed.exit_code, 0) << packed.err;
    return read_file(root_ / "package.tar.gz");
  }

  // Publishes a manifest of these files, signed by `signer`.
  void publish_manifest(const std::map<std::string, std::string>& digests, const tc::test::ReleaseSigner& signer) {
    std::string manifest = "version " + release_ + "\n";
    // Each line is the SHA-256 digest in hex, two spaces and the file name, after a first line
    // such as "version 2.0".
    for (const auto& [name, digest] : digests) manifest += digest + "  " + name + "\n";
    server_.put("/tovel-dunes/latest/tovel-dunes-manifest.txt", manifest);
    // The signature covers exactly the bytes put above, so the manifest must not be altered
    // between the two calls.
    server_.put("/tovel-dunes/latest/tovel-dunes-manifest.txt.sig", signer.sign(manifest));
  }

  // A release of this package, correctly signed.
  void publish(const std::string& setup) {
    server_.put(setup_path_, setup);
    publish_manifest({{setup_name_, tc::sha256_hex(setup)}}, signer_);
  }

  // Runs the probe as the account; its output. With `cancel_when`, the
  // probe cancels the installation once that file exists.
  std::string install(const std::string& cancel_when = {}) {
    // As root, the probe is started through setpriv, which takes on the account's ids, drops the
    // supplementary groups and then runs the probe. Otherwise the broker would refuse to install.
    std::vector<std::string> argv;
    if (::geteuid() == 0)
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
              "--clear-groups", "--"};
    // The order is the probe's command line: host, port, CA file, public key, release address. The
    // port travels separately because the address rules refuse one in the URL; the final slash is
    // dropped by the same rules.
    for (const std::string& argument :
         {std::string(TC_HOME_INSTALL_PROBE), std::string("127.0.0.1"), std::to_string(server_.port()),
          (user_folder() / "ca.pem").string(), signer_.public_key(), std::string("https://127.0.0.1/tovel-dunes/")})
      argv.push_back(argument);
    if (!cancel_when.empty()) argv.push_back(cancel_when);
    tc::test::ChildOptions options;
    options.pipe_stdout = true;
    options.environment = std::map<std::string, std::string>{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
        {"HOME", (user_folder() / "home").string()},
        {"TMPDIR", (user_folder() / "tmp").string()},
        {"XDG_RUNTIME_DIR", (user_folder() / "run").string()},
        {"XDG_DATA_HOME", (user_folder() / "data").string()},
    };
    tc::test::Child probe(argv, options);
    // The output is read before the wait, since a probe blocked on a full pipe would never end.
    std::string output = probe.read_all_stdout();
    // Only the end within the time limit is checked here, not the exit code. Callers judge the
    // outcome by the text.
    EXPECT_TRUE(probe.wait(120s * tc::test::patience_scale).has_value());
    return output;
  }

  bool staging_left() const { return !fs::is_empty(user_folder() / "tmp"); }

  // Every test gets a new fixture, hence new folders and a new server. The release remembered as
  // last installed therefore never carries over from one test to another.
  tc::test::TempDir root_;
  tc::test::FakeFileServer server_;
  tc::test::ReleaseSigner signer_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string setup_path_;
  std::string setup_name_;
  std::string release_ = "2.0";  // the release the manifest names
};

TEST_F(HomeInstallThisPc, AGoodPackageInstallsAndItsHomePageAnswers) {
  publish(package(read_file(TC_HOME_TEST_FILES_THIS_PC "/install")));
  const std::string output = install();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // output begins with this text.
  EXPECT_EQ(output.rfind("installed\nHTTP/1.0 200 OK\r\n", 0), 0u) << output;
  EXPECT_NE(output.find("\r\n\r\nhello from the home application"), std::string::npos) << output;
  EXPECT_FALSE(staging_left());

  // The package, then the manifest and its signature; no redirect, our name.
  std::vector<std::string> paths;
  for (const auto& request : server_.requests()) {
    paths.push_back(request.path);
    EXPECT_EQ(request.user_agent, "Tovel Cove Setup");
  }
  EXPECT_EQ(paths, (std::vector<std::string>{setup_path_, "/tovel-dunes/latest/tovel-dunes-manifest.txt",
                                             "/tovel-dunes/latest/tovel-dunes-manifest.txt.sig"}));
}

TEST_F(HomeInstallThisPc, AReleaseOlderThanTheLastInstalledIsRefused) {
  publish(package(read_file(TC_HOME_TEST_FILES_THIS_PC "/install")));
  ASSERT_EQ(install().rfind("installed\n", 0), 0u);
  // The manifest of an earlier release, correctly signed, served again.
  release_ = "1.9";
  // This setup would succeed if it were run, so the exact refusal expected below shows that the
  // version check stopped it.
  publish(package("#!/bin/sh\necho ran >&2\nexit 0\n"));
  EXPECT_EQ(install(),
            "failed: The offered Tovel Dunes release 1.9 is older than release 2.0, last installed on this PC, so it "
            "was not installed.\n");
  EXPECT_FALSE(staging_left());
}

// The broker's end cancels an installation whose setup hangs: the setup's
// process group ends, the staging goes, nothing counts as installed, and
// the next installation runs as usual.
TEST_F(HomeInstallThisPc, ACancelEndsASetupThatHangs) {
  const fs::path home = user_folder() / "home";
  // The pids are written before the marker file is touched. The probe cancels once the marker
  // exists, so the pids are complete by then.
  publish(package("#!/bin/sh\nsleep 100000 &\necho $$ $! > \"$HOME/setup-pids\"\ntouch \"$HOME/setup-running\"\n"
                  "wait\n"));
  EXPECT_EQ(install((home / "setup-running").string()), "failed: Installing Tovel Dunes was cancelled.\n");
  EXPECT_FALSE(staging_left());
  std::istringstream numbers(read_file(home / "setup-pids"));
  pid_t script = 0, child = 0;
  numbers >> script >> child;
  ASSERT_GT(child, 0);
  // A process counts as ended when its stat file is gone or its state is Z, a zombie nobody has
  // reaped yet. The state follows the last ")", as in "4242 (sh) Z 1", because the program name in
  // brackets may contain ")" itself.
  const auto ended = [](pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0);
  };
  EXPECT_TRUE(tc::test::wait_until([&] { return ended(script) && ended(child); }, 30s));

  publish(package(read_file(TC_HOME_TEST_FILES_THIS_PC "/install")));
  EXPECT_EQ(install().rfind("installed\n", 0), 0u);
  EXPECT_FALSE(staging_left());
}

TEST_F(HomeInstallThisPc, RefusalsLeaveNoStagingBehind) {
  // Its signatures are well formed, but install() gives the probe the public key of signer_, so
  // they must not be accepted.
  const tc::test::ReleaseSigner stranger;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no package", [] {}, not_available},
      {"a redirect",
       [&] {
         tc::test::FileRule rule;
         rule.path = setup_path_;
         rule.status = 302;
         // The target is really published below, so the refusal is due to the redirect and not to
         // a missing file.
         rule.headers = {{"Location", server_.base_url() + "/elsewhere.tar.gz"}};
         server_.add_rule(rule);
         server_.put("/elsewhere.tar.gz", package("#!/bin/sh\nexit 0\n"));
       },
       not_available},
      {"exactly the size limit",
       [&] {
         // Accepted by the download; it is not the released package, though.
         tc::test::FileRule rule;
         rule.path = setup_path_;
         rule.status = 200;
         rule.body_size = setup_limit;
         server_.add_rule(rule);
         // The manifest is properly signed but lists another digest. Getting the signature refusal
         // instead of the size one proves that the full-size download was accepted.
         publish_manifest({{setup_name_, tc::sha256_hex("another")}}, signer_);
       },
       untrusted},
      {"one byte over the limit, without a length",
       [&] {
         tc::test::FileRule rule;
         rule.path = setup_path_;
         rule.status = 200;
         rule.body_size = setup_limit + 1;
         // With no length announced, the limit can be enforced only by counting the bytes as they
         // arrive.
         rule.no_length = true;
         server_.add_rule(rule);
       },
       "Tovel Dunes setup exceeds the download limit."},
      {"an empty package", [&] { publish(""); }, "Tovel Dunes setup download is empty or incomplete."},
      {"signed with another key",
       [&] {
         const std::string setup = package("#!/bin/sh\nexit 0\n");
         server_.put(setup_path_, setup);
         // The digest is right and only the key is wrong; the next case turns this round, with the
         // right key and a wrong digest. Each check is thus tested alone.
         publish_manifest({{setup_name_, tc::sha256_hex(setup)}}, stranger);
       },
       untrusted},
      {"not the released bytes",
       [&] {
         server_.put(setup_path_, package("#!/bin/sh\nexit 0\n"));
         publish_manifest({{setup_name_, tc::sha256_hex("the released package")}}, signer_);
       },
       untrusted},
      {"no manifest", [&] { server_.put(setup_path_, package("#!/bin/sh\nexit 0\n")); }, not_available},
      {"a setup that fails", [&] { publish(package("#!/bin/sh\necho broken >&2\nexit 3\n")); },
       "Tovel Dunes setup failed. Run the installer locally to view its error details."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files and rules of the previous case must go before the next is arranged. A leftover
    // manifest would spoil "no manifest", and a leftover redirect would still answer for the
    // package.
    fs::remove_all(server_.root() / "tovel-dunes");
    server_.clear_rules();
    c.arrange();
    EXPECT_EQ(install(), std::string("failed: ") + c.expected + "\n");
    EXPECT_FALSE(staging_left());
  }
}

}  // namespace
