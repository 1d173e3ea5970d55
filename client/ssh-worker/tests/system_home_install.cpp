// Installing the home application through a real sshd, with the release
// served over HTTPS by a local site whose certificate comes from a test CA:
// the download's answers, the install on a test account, and every refusal
// that must leave the server untouched. The connection runs in this process
// on a worker loop of its own, with the settings pointed at the local site.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tc/address.hpp"
#include "tc/browser_proxy.hpp"
#include "tc/home_install.hpp"
#include "tc/ssh_connection.hpp"
#include "release_signer.hpp"
#include "tc/test/errors.hpp"
#include "tc/test/process.hpp"
#include "tc/text.hpp"
#include "tc/test/sshd.hpp"
#include "tc/worker_loop.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that is missing or can't be opened reads as an empty string, not an error. requests(),
// TearDown and the polling loop of the last test depend on that, since their files may not exist
// yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole file, so putting a name twice leaves only the later bytes. Empty bytes still
// create the file, which is enough for markers such as "streamed.nolength".
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The message is built from argv[0] and the command's standard error, so argv must hold at least
// the program's path.
void run_or_fail(const std::vector<std::string>& argv) {
  const auto result = tc::test::run_command(argv);
  if (result.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
}

// A certificate authority made for the test, and a server certificate for
// 127.0.0.1 that it signed.
struct TestCertificates {
  // The steps build on each other: the CA key and certificate first, then the server's key and
  // request, then the extension file, and last the signature that joins them. The folder must
  // already exist and has to stay while the site uses the files.
  explicit TestCertificates(const fs::path& where) : folder(where) {
    const std::string ca_key = (folder / "ca.key").string();
    // -x509 makes the CA certificate sign itself, and -nodes leaves its key without a passphrase,
    // so no openssl call stops to ask for one.
    run_or_fail({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", ca_key, "-out", ca().string(), "-days", "2", "-subj", "/CN=Home install test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    const std::string request = (folder / "server.csr").string();
    run_or_fail({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 key().string(), "-out", request, "-subj", "/CN=127.0.0.1"});
    write_file(folder / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    // The extensions come from server.ext, not from the request, so the names must be in that file
    // before this runs. -CAcreateserial makes the serial number file that a new CA doesn't have
    // yet.
    run_or_fail({"/usr/bin/openssl", "x509", "-req", "-in", request, "-CA", ca().string(), "-CAkey", ca_key,
                 "-CAcreateserial", "-out", certificate().string(), "-days", "2", "-extfile",
                 (folder / "server.ext").string()});
  }
  fs::path ca() const { return folder / "ca.pem"; }
  fs::path certificate() const { return folder / "server.pem"; }
  fs::path key() const { return folder / "server.key"; }
  fs::path folder;
};

// The home application's download site.
class DownloadSite {
 public:
  // The certificates and the files folder must exist before the Python server starts, because it
  // receives their paths as arguments.
  DownloadSite() : certificates_(dir_.path()) {
    fs::create_directories(files());
    tc::test::ChildOptions options;
    options.pipe_stdout = true;
    server_ = std::make_unique<tc::test::Child>(
        std::vector<std::string>{"/usr/bin/python3", TC_HOME_TEST_FILES "/download_server.py", files().string(),
                                 certificates_.certificate().string(), certificates_.key().string()},
        options);
    // The first line the server prints is its port, so the port is known only at run time. Reading
    // it waits up to 60 seconds, and std::stoi throws if the line doesn't start with a number.
    std::string line;
    if (!server_->read_line(line, 60s)) throw std::runtime_error("the download site did not start");
    port_ = std::stoi(line);
  }

  fs::path files() const { return dir_ / "files"; }
  void put(const std::string& name, const std::string& bytes) const { write_file(files() / name, bytes); }
  void remove(const std::string& name) const { fs::remove(files() / name); }
  std::string url(const std::string& host, const std::string& name, const std::string& scheme = "https") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + "/tovel-dunes/latest/" + name;
  }
  // The paths asked for since the last call.
  std::vector<std::string> requests() const {
    std::vector<std::string> paths;
    std::istringstream log(read_file(files() / "requests.log"));
    // Keeps what follows the last slash: "/tovel-dunes/latest/app" becomes "app". A line without a
    // slash is kept whole, because npos + 1 wraps to 0.
    for (std::string line; std::getline(log, line);) paths.push_back(line.substr(line.rfind('/') + 1));
    // Deleting the log is what makes the next call start afresh. A caller that wants to look
    // without using up the entries has to read requests.log itself.
    fs::remove(files() / "requests.log");
    return paths;
  }

  // Sets just the address and the CA to trust. The release key keeps its default here, and
  // HomeInstall replaces it with its own signer's key.
  tc::HomeInstallSettings settings() const {
    tc::HomeInstallSettings settings;
    settings.host = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(port_);
    settings.ca_file = certificates_.ca().string();
    return settings;
  }

 private:
  // Must stay ahead of certificates_, which writes into this folder while it is constructed.
  // Members are destroyed in reverse, so the server's handle goes before the folder it serves
  // from.
  tc::test::TempDir dir_;
  TestCertificates certificates_;
  std::unique_ptr<tc::test::Child> server_;
  int port_ = 0;
};

// A file named after another one plus a suffix changes how the site answers for that other file:
// "busy.status" turns the answer for "busy" into a 503, and "cut.truncate" breaks off the body of
// "cut".
TEST(HomeDownload, AnswersOfTheSite) {
  const DownloadSite site;
  site.put("app", "abc");
  site.put("empty", "");
  site.put("streamed", "abc");
  site.put("streamed.nolength", "");
  site.put("cut", "abc");
  site.put("cut.truncate", "");
  site.put("busy", "abc");
  site.put("busy.status", "503");
  site.put("moved-here", "");
  site.put("moved-here.location", site.url("127.0.0.1", "app"));
  site.put("moved-away", "");
  site.put("moved-away.location", site.url("localhost", "app"));
  site.put("moved-plain", "");
  site.put("moved-plain.location", site.url("127.0.0.1", "app", "http"));

  const tc::HomeInstallSettings settings = site.settings();
  struct Case {
    const char* name;
    // The largest size accepted, inclusive: the three bytes of "abc" pass with 3 and fail with 2.
    std::uint64_t limit;
    std::string expected;  // the body, or the failure
  };
  const Case cases[] = {
      {"app", 3, "abc"},
      {"app", 2, "Tovel Dunes download is too large."},
      // Without a length the body itself is counted.
      {"streamed", 3, "abc"},
      {"streamed", 2, "Tovel Dunes download is too large."},
      {"missing", 10, "Tovel Dunes download failed (HTTP 404)."},
      {"busy", 10, "Tovel Dunes download failed (HTTP 503)."},
      {"empty", 10, "Tovel Dunes download is empty."},
      {"cut", 1000, "Tovel Dunes download was interrupted."},
      {"moved-here", 10, "abc"},
      // Another host, or plain HTTP, never chooses what is installed.
      {"moved-away", 10, "Tovel Dunes download failed (HTTP 302)."},
      {"moved-plain", 10, "Tovel Dunes download failed (HTTP 302)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    const std::string failure = tc::test::error_of([&] { got = tc::download_home_file(settings, c.name, c.limit); });
    // An empty failure means the call returned, so its body is compared; otherwise the error's
    // text is. No expected string is empty, so a call that returned nothing can't pass unnoticed.
    EXPECT_EQ(failure.empty() ? got : failure, c.expected);
  }

  // A certificate this computer does not trust, and nothing listening.
  tc::HomeInstallSettings untrusted = settings;
  untrusted.ca_file.clear();
  EXPECT_EQ(tc::test::error_of([&] { tc::download_home_file(untrusted, "app", 10); }),
            "Could not download Tovel Dunes. Check your internet connection and try again.");
  // A copy of the working settings with another port, so the port alone accounts for the different
  // message.
  tc::HomeInstallSettings closed = settings;
  const tc::test::ClosedPort nothing;
  closed.port = static_cast<std::uint16_t>(nothing.port());
  EXPECT_EQ(tc::test::error_of([&] { tc::download_home_file(closed, "app", 10); }), "Could not connect to 127.0.0.1.");
}

// Python's tarfile reads the archive back with the names, sizes, modes and
// checksums the bootstrap's tar.exe expects.
TEST(HomeDownload, WindowsArchiveReadsBackWithPython) {
  const tc::test::TempDir dir;
  const std::string script = tc::windows_home_install_script("Tovel Works");
  // 70000 is not a multiple of 512, so the archive has to pad this member: 137 blocks, or 70144
  // bytes, hold it.
  std::string setup(70000, '\0');
  // As 7 is odd, i * 7 runs through all 256 byte values before it repeats, zero bytes included, so
  // code that treated the data as text would show up.
  for (std::size_t i = 0; i < setup.size(); ++i) setup[i] = static_cast<char>(i * 7);
  write_file(dir / "archive.tar", tc::windows_home_archive(script, setup));
  const auto result = tc::test::run_command(
      {"/usr/bin/python3", "-c",
       "import sys, tarfile\n"
       "with tarfile.open(sys.argv[1], format=tarfile.USTAR_FORMAT) as t:\n"
       "  for m in t.getmembers():\n"
       "    data = t.extractfile(m).read()\n"
       "    print(m.name, m.size, oct(m.mode), m.uid, m.gid, m.mtime, m.type.decode(), m.offset, m.offset_data,"
       " len(data), sum(data) % 65536)\n",
       (dir / "archive.tar").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Has to agree with Python, whose bytes count from 0 to 255. Without the cast a signed char
  // would add 0xFF as -1.
  auto sum = [](const std::string& bytes) {
    unsigned total = 0;
    for (const char c : bytes) total += static_cast<unsigned char>(c);
    return std::to_string(total % 65536);
  };
  // The first header takes 512 bytes, and the script is rounded up to whole blocks. A script of
  // 1000 bytes takes 1024, which puts the second header at 1536 and its data at 2048.
  const std::size_t setup_header = 512 + (script.size() + 511) / 512 * 512;
  // The fields follow the order of the Python print: name, size, mode, uid, gid, mtime, type,
  // header offset, data offset, bytes read and checksum. Comparing the whole output also rules out
  // a third member.
  const std::string expected = "install.ps1 " + std::to_string(script.size()) + " 0o644 0 0 0 0 0 512 " +
                               std::to_string(script.size()) + " " + sum(script) + "\n" + "setup.exe 70000 0o644 0 0 0 0 " +
                               std::to_string(setup_header) + " " + std::to_string(setup_header + 512) + " 70000 " +
                               sum(setup) + "\n";
  EXPECT_EQ(result.out, expected);
}

// The server is this machine: glibc, or musl where musl's loader is
// installed beside it. The site offers both.
const std::string linux_packages[] = {"tovel-dunes-linux-x86_64.tar.gz", "tovel-dunes-linux-x86_64-musl.tar.gz"};

// A server account (the key-only test user) with its own runtime and
// configuration folders, whose SSH commands pass through a recorder: it
// notes every upload and can answer the platform probe in the server's
// place.
class HomeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_SSHD();
    if (!tc::test::have_test_users()) GTEST_SKIP() << "the test accounts are missing (scripts/test-users)";
    user_ = tc::test::test_user(2).name;
    const passwd* account = ::getpwnam(user_.c_str());
    ASSERT_NE(account, nullptr);
    // Copied at once, because getpwnam returns storage that a later lookup may overwrite.
    uid_ = account->pw_uid;
    // The server account is not the owner of this folder and must be able to pass through it to
    // reach its configuration, runtime and state folders.
    ASSERT_EQ(::chmod(layout_.path().c_str(), 0755), 0);
    fs::create_directories(runtime());
    fs::create_directories(state());
    // The install command writes its release record below this folder as the test account, so that
    // account must own it. A group of -1 leaves the group unchanged.
    ASSERT_EQ(::chown(state().c_str(), uid_, static_cast<gid_t>(-1)), 0);
    fs::create_directories(layout_ / "config" / "tovelcove");
    // The installed application may be bridged like any allowed socket.
    write_file(layout_ / "config" / "tovelcove" / "http-unix.allow", socket().string() + "\n");
    // sshd runs this script in place of each requested command. An upload is logged and then still
    // carried out by the last line. The platform probe is answered from probe-answer or fails with
    // the text of probe-error if one of them exists; with neither, the real probe runs.
    write_file(layout_ / "record.sh",
               "#!/bin/sh\n"
               "case \"$SSH_ORIGINAL_COMMAND\" in\n"
               "*TOVELDUNES_INSTALL_ARCHIVE*) echo upload >> " + (layout_ / "uploads.log").string() + " ;;\n"
               "'/bin/sh -c '*'uname -m'*)\n"
               "  if [ -f " + (layout_ / "probe-answer").string() + " ]; then cat " +
                   (layout_ / "probe-answer").string() + "; exit 0; fi\n"
               "  if [ -f " + (layout_ / "probe-error").string() + " ]; then cat " +
                   (layout_ / "probe-error").string() + " >&2; exit 1; fi ;;\n"
               "sftp) exec /usr/lib/openssh/sftp-server ;;\n"
               "esac\n"
               "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    write_file(layout_ / "uploads.log", "");
    ASSERT_EQ(::chmod((layout_ / "record.sh").c_str(), 0755), 0);
    // The recorder runs as the test account and appends to a file it doesn't own, so others need
    // write permission.
    ASSERT_EQ(::chmod((layout_ / "uploads.log").c_str(), 0666), 0);
    for (const fs::path& path : {runtime(), layout_ / "config", layout_ / "config" / "tovelcove",
                                 layout_ / "config" / "tovelcove" / "http-unix.allow"})
      ASSERT_EQ(::chown(path.c_str(), uid_, static_cast<gid_t>(-1)), 0);
    // A runtime folder is meant to be private to its user, so this comes on top of the change of
    // owner.
    ASSERT_EQ(::chmod(runtime().c_str(), 0700), 0);

    tc::test::SshServerOptions options;
    // SetEnv points each session at the folders of this test, so configuration, socket and release
    // record stay out of the account's real home.
    options.config = {"SetEnv XDG_CONFIG_HOME=" + (layout_ / "config").string() +
                          " XDG_RUNTIME_DIR=" + runtime().string() + " XDG_STATE_HOME=" + state().string(),
                      "ForceCommand " + (layout_ / "record.sh").string()};
    server_ = std::make_unique<tc::test::SshServer>(options);

    // The release: the stand-in application packed as the site serves it.
    const fs::path app = layout_ / "package";
    fs::create_directories(app);
    fs::copy_file(TC_HOME_TEST_FILES "/app.py", app / "app.py");
    // -C makes app.py the archive's top entry, without the path of the temporary folder.
    run_or_fail({"/usr/bin/tar", "-czf", (layout_ / "package.tar.gz").string(), "-C", app.string(), "app.py"});
    script_ = read_file(TC_HOME_TEST_FILES "/install.sh");
    package_ = read_file(layout_ / "package.tar.gz");
    publish(script_, package_, signer_);

    tc::HomeInstallSettings settings = site_.settings();
    settings.release_key = signer_.public_key();
    // These settings apply to the whole process, so they are set before anything connects and
    // TearDown puts the defaults back.
    tc::set_home_install_settings(settings);
    connect();
  }

  // Runs even when SetUp skipped or failed partway, so the connection may be null and the pid file
  // absent.
  void TearDown() override {
    if (connection_) {
      connection_->close([] { tc::WorkerLoop::current()->quit(0); });
      loop_.run(30s);
    }
    // The installed application ends with the test.
    const std::string pid = read_file(runtime() / "toveldunes" / "pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    tc::set_home_install_settings(tc::default_home_install_settings());
  }

  fs::path runtime() const { return layout_ / "run"; }
  fs::path state() const { return layout_ / "state"; }
  // Where the install command records the release it installed.
  fs::path release_record() const { return state() / "tovelcove" / "home-release"; }
  fs::path socket() const { return runtime() / "org.toveldunes.TovelDunes"; }

  // Puts a release on the site: the two files and a manifest signed by `by`.
  void publish(const std::string& script, const std::string& package, const tc::test::ReleaseSigner& by,
               const std::string& listed_script = {}) {
    site_.put("install.sh", script);
    // Each file has a line with its hash, two spaces and its name. With listed_script given, the
    // manifest vouches for that text while the site serves another, so the signature holds and
    // only the hash check can refuse.
    std::string manifest = "version 2.0\n" + tc::sha256_hex(listed_script.empty() ? script : listed_script) +
                           "  install.sh\n";
    // Both names carry the same package, so the install works whichever C library the probe
    // reports.
    for (const std::string& name : linux_packages) {
      site_.put(name, package);
      manifest += tc::sha256_hex(package) + "  " + name + "\n";
    }
    site_.put(tc::home_manifest_file, manifest);
    // The signature covers the manifest's exact bytes, so it is made after the last line is
    // appended.
    site_.put(tc::home_signature_file, by.sign(manifest));
  }

  void connect() {
    tc::Server record;
    record.name = "Fixture";
    record.host = server_->host();
    record.port = server_->port();
    record.user = user_;
    record.key_path = server_->client_key().string();
    record.host_key = server_->host_key_fingerprint("ecdsa");
    // Empty until the callback runs, which tells a timeout ("no answer") from success, reported as
    // an empty error.
    std::optional<std::string> outcome;
    connection_ = tc::SSHConnection::open(
        record, "",
        [&outcome](const std::string& error) {
          outcome = error;
          tc::WorkerLoop::current()->quit(0);
        },
        "", nullptr, false);
    loop_.run(120s * tc::test::patience_scale);
    ASSERT_EQ(outcome.value_or("no answer"), "");
  }

  // One InstallHome request, answered through the loop.
  std::pair<tc::Address, std::string> install() {
    std::optional<std::pair<tc::Address, std::string>> answer;
    connection_->install_home([&answer](const tc::Address& address, const std::string& message) {
      answer = {address, message};
      tc::post_to_loop([] { tc::WorkerLoop::current()->quit(0); });
    });
    // Also when answered at once: the loop then runs just the posted quit.
    loop_.run(180s * tc::test::patience_scale);
    // A timeout gives an empty address and "no answer", so a test that compares the message fails
    // with readable text.
    return answer.value_or(std::pair<tc::Address, std::string>{{}, "no answer"});
  }

  std::size_t uploads() const {
    const std::string log = read_file(layout_ / "uploads.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // Declared first and so destroyed last: the fixture lets go of connection_ while the loop it
  // runs on still exists.
  tc::WorkerLoop loop_;
  tc::test::TempDir layout_;
  std::string user_;
  uid_t uid_ = 0;
  std::unique_ptr<tc::test::SshServer> server_;
  DownloadSite site_;
  tc::test::ReleaseSigner signer_;
  std::string script_;
  std::string package_;
  std::shared_ptr<tc::SSHConnection> connection_;
};

TEST_F(HomeInstall, InstallsTheReleaseAndAnswersAtOnceAfterwards) {
  const auto [address, message] = install();
  ASSERT_EQ(message, "");
  EXPECT_EQ(address.socket, socket().string());
  // The socket's path stands where a URL has its host, so it is encoded; a bare slash would end
  // the host part.
  EXPECT_EQ(address.url, tc::resolve_address("http+unix://" + tc::percent_encode(socket().string()) + "/", "").url);
  EXPECT_EQ(uploads(), 1u);
  const auto fetched = site_.requests();
  // The order matters: manifest and signature come before anything they vouch for, and just one of
  // the two packages is fetched.
  ASSERT_EQ(fetched.size(), 4u);
  EXPECT_EQ(fetched[0], tc::home_manifest_file);
  EXPECT_EQ(fetched[1], tc::home_signature_file);
  EXPECT_EQ(fetched[2], "install.sh");
  EXPECT_TRUE(fetched[3] == linux_packages[0] || fetched[3] == linux_packages[1]) << fetched[3];
  EXPECT_EQ(read_file(release_record()), "2.0\n");

  // The installed application answers through the browser proxy.
  ASSERT_NE(connection_->proxy, nullptr);
  const std::string credentials = connection_->proxy->user.str() + ":" + connection_->proxy->password.str();
  // The proxy is served by the loop on this thread, so curl waits on another one. Waiting for it
  // here would keep the loop from ever answering.
  auto page = std::async(std::launch::async, [&] {
    auto result = tc::test::run_command({"/usr/bin/curl", "-sS", "--max-time", "60", "--proxy",
                                         "http://127.0.0.1:" + std::to_string(connection_->proxy_port),
                                         "--proxy-user", credentials, address.url});
    tc::post_to_loop([] { tc::WorkerLoop::current()->quit(0); });
    return result;
  });
  loop_.run(90s);
  const auto result = page.get();
  EXPECT_EQ(result.out, "hello from the home application") << result.err;

  // Known now: no probe, no download, no upload.
  const auto [again, again_message] = install();
  EXPECT_EQ(again_message, "");
  EXPECT_EQ(again.url, address.url);
  EXPECT_EQ(uploads(), 1u);
  // The earlier call to requests() emptied the log, so this covers the second install alone.
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(HomeInstall, RefusalsUploadNothing) {
  // Has a key pair of its own, while the settings hold the public key of signer_.
  const tc::test::ReleaseSigner stranger;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string expected;
  };
  const Case cases[] = {
      {"an installer over its limit",
       [&] {
         // One byte over the limit, and correctly listed and signed, so size is the only ground
         // for refusal.
         std::string large(tc::home_script_limit + 1, '#');
         publish(large, package_, signer_);
       },
       "Tovel Dunes download is too large."},
      {"an HTTP error",
       [&] {
         for (const std::string& name : linux_packages) site_.put(name + ".status", "500");
       },
       "Tovel Dunes download failed (HTTP 500)."},
      {"a redirect to another host",
       [&] {
         // The target serves the very same package, whose hash would match, so this shows that the
         // redirect itself is refused.
         for (const std::string& name : linux_packages) site_.put(name + ".location", site_.url("localhost", name));
       },
       "Tovel Dunes download failed (HTTP 302)."},
      {"a manifest signed by another key", [&] { publish(script_, package_, stranger); },
       "Tovel Dunes download could not be verified: its release manifest is not signed by the Tovel Dunes release "
       "key."},
      {"an installer that is not the released one",
       [&] { publish(script_ + "\necho changed\n", package_, signer_, script_); },
       "Tovel Dunes download could not be verified: install.sh does not match its release manifest."},
      {"a 32-bit user space", [&] { write_file(layout_ / "probe-answer", "armv8l glibc\n"); },
       "Tovel Dunes is not packaged for this server architecture."},
      {"another system", [&] { write_file(layout_ / "probe-answer", "x86_64 freebsd\n"); },
       "Tovel Dunes is not packaged for this server platform."},
      {"a failing probe", [&] { write_file(layout_ / "probe-error", "Unsupported remote operating system\n"); },
       "Unsupported remote operating system"},
      // The release's signed manifest served again after a newer one was installed.
      {"an older release than the one installed",
       [&] {
         // Nothing has been installed in this test, so the record's folder may not exist. Release
         // 2.0.1 counts as newer than the offered 2.0.
         fs::create_directories(release_record().parent_path());
         write_file(release_record(), "2.0.1\n");
       },
       "The offered Tovel Dunes release 2.0 is older than release 2.0.1, last installed on this server, so it was "
       "not installed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case first. Publishing restores the release's files but not the markers
    // beside them, which would otherwise still steer the answers; removing one that isn't there is
    // no error.
    publish(script_, package_, signer_);
    for (const std::string& name : linux_packages)
      for (const char* marker : {".status", ".location"}) site_.remove(name + marker);
    fs::remove(layout_ / "probe-answer");
    fs::remove(layout_ / "probe-error");
    fs::remove(release_record());
    c.prepare();
    // Drops what earlier cases logged, so the check of requests below sees this case alone.
    site_.requests();
    const auto [address, message] = install();
    EXPECT_EQ(message, c.expected);
    EXPECT_TRUE(address.url.empty());
    // The log is never cleared between cases, so one upload would fail this case and those after
    // it.
    EXPECT_EQ(uploads(), 0u);
    // A release that cannot be verified costs no package download.
    if (c.expected.find("not signed") != std::string::npos) {
      EXPECT_EQ(site_.requests(), (std::vector<std::string>{tc::home_manifest_file, tc::home_signature_file}));
    }
  }
  EXPECT_FALSE(fs::exists(socket()));
}

// A connection that starts closing while the download runs: the
// installation ends without an answer and uploads nothing.
TEST_F(HomeInstall, ClosingDuringTheDownloadEndsItSilently) {
  // Holds back the installer's answer, which leaves time to close the connection while that
  // request is open.
  site_.put("install.sh.delay", "3");
  bool answered = false;
  connection_->install_home([&answered](const tc::Address&, const std::string&) { answered = true; });
  const auto deadline = std::chrono::steady_clock::now() + 60s * tc::test::patience_scale;
  // The installation advances only while the loop runs, so the wait is made of short runs, not
  // sleeps. The log is read directly because requests() would delete it.
  while (read_file(site_.files() / "requests.log").find("install.sh") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    loop_.run(50ms);
  // Tells a request that never came from one that was seen; without it, the checks below could
  // pass with no download started.
  ASSERT_NE(read_file(site_.files() / "requests.log").find("install.sh"), std::string::npos);
  connection_->close([] { tc::WorkerLoop::current()->quit(0); });
  loop_.run(30s);
  // Long enough for the delayed download to finish and hand back its result.
  loop_.run(6s);
  EXPECT_FALSE(answered);
  EXPECT_EQ(uploads(), 0u);
}

}  // namespace
