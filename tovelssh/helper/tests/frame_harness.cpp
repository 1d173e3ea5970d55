/*
 * Runs helper programs as child processes for tests and talks to them in frames. Helpers are
 * unpacked once into a shared folder, then started through an emulator and under another account
 * where needed, with an environment that points into a sandbox of folders owned by that account. A
 * frame channel collects the child's output in a byte buffer, cuts frames from it and keeps those
 * a test read past in a backlog, which later reads look at first. Listening sockets, a small web
 * app and generated PNG images serve as test data. The fixture picks account and helper before it
 * creates the sandbox, and skips the test when either is lacking.
 */
#include "frame_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "tc/test/sshd.hpp"
#include "tovelssh/trb1.h"

namespace helper_test {
namespace {

// The text of errno is added to the message, so this suits only conditions that come straight from
// a call that sets errno.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Programs are copied to one world-readable folder, so that test users can run them.
const std::filesystem::path& programs_folder() {
  // The folder lives until the test process exits, so paths handed out earlier stay valid. The
  // static below makes its setup run on the first call only.
  static tc::test::TempDir dir;
  static const bool prepared = [] {
    ::chmod(dir.path().c_str(), 0755);
    ::signal(SIGPIPE, SIG_IGN);  // writing to a helper that has ended must not end the test
    return true;
  }();
  (void)prepared;
  return dir.path();
}

std::filesystem::path install_program(const std::filesystem::path& source, const std::string& name) {
  const auto target = programs_folder() / name;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
  return target;
}

std::filesystem::path unpack(const std::filesystem::path& package, const std::string& name) {
  const auto target = programs_folder() / name;
  // The paths are passed as $1 and $2 instead of being pasted into the script, so the shell does
  // not interpret characters in them. The "sh" after the script fills $0.
  const auto result = tc::test::run_command({"/bin/sh", "-c", "gzip -dc \"$1\" > \"$2\"", "sh", package, target});
  if (result.exit_code != 0) throw std::runtime_error("could not unpack " + package.string() + ": " + result.err);
  ::chmod(target.c_str(), 0755);
  return target;
}

}  // namespace

std::filesystem::path package_path(const std::string& name) {
  // A name without a dash means x86_64: "musl" becomes "x86_64-musl", while "aarch64-musl" is used
  // as it is.
  const bool cross = name.find('-') != std::string::npos;
  return std::filesystem::path(TOVELSSH_HELPER_PACKAGE_DIR) /
         ("tovelcove-helper-linux-" + (cross ? name : "x86_64-" + name) + ".tar.gz");
}

// An empty result means that the program is started directly.
std::string emulator_for(const std::string& name) {
  if (name.rfind("aarch64-", 0) == 0) return "qemu-aarch64-static";
  if (name.rfind("armv7-", 0) == 0) return "qemu-arm-static";
  return "";
}

const std::vector<std::string>& linux_package_names() {
  static const std::vector<std::string> names = {"glibc",         "musl",       "aarch64-glibc",
                                                 "aarch64-musl",  "armv7-glibc", "armv7-musl"};
  return names;
}

// Returns only helpers that can run here, so the list may be shorter than linux_package_names().
std::vector<HelperBinary> packaged_helpers() {
  static std::mutex lock;
  static std::vector<HelperBinary> helpers;
  std::lock_guard guard(lock);
  // Unpacking happens once per process, under the lock. While nothing has been found the list
  // stays empty, and the next call looks again.
  if (helpers.empty()) {
    for (const std::string& name : linux_package_names()) {
      if (!std::filesystem::exists(package_path(name))) continue;
      std::string emulator = emulator_for(name);
      if (!emulator.empty()) {
        // Installed with qemu-user-static; tests skip the package without it.
        const auto found = std::filesystem::path("/usr/bin") / emulator;
        emulator = std::filesystem::exists(found) ? found.string() : "";
        // An empty emulator in the list would mean a direct start, so a package whose emulator is
        // missing has to be left out.
        if (emulator.empty()) continue;
      }
      helpers.push_back({name, unpack(package_path(name), "tovelssh-helper-" + name), emulator});
    }
  }
  return helpers;
}

std::filesystem::path launchd_helper() {
  static const auto program = [] {
    install_program(TOVELSSH_HELPER_FAKE_LAUNCHCTL, "launchctl");
    return install_program(TOVELSSH_HELPER_LAUNCHD_PROGRAM, "tovelssh-helper-launchd");
  }();
  return program;
}

Account current_account() {
  Account a;
  a.uid = ::getuid();
  a.gid = ::getgid();
  // An account without a passwd entry keeps an empty name.
  if (const passwd* p = ::getpwuid(a.uid)) a.name = p->pw_name;
  return a;
}

// Tests run as root switch to the first test user, so the helper does not run with root's rights.
// Without root the current user serves, and no value means that the test user does not exist.
std::optional<Account> plain_account() {
  if (::getuid() != 0) return current_account();
  const passwd* p = ::getpwnam(tc::test::test_user(1).name.c_str());
  if (!p) return std::nullopt;
  return Account{p->pw_uid, p->pw_gid, p->pw_name};
}

std::vector<std::string> as_account(const Account& account, std::vector<std::string> argv) {
  // No wrapper is needed for the same user, so tests without root do not depend on setpriv, which
  // could not change the user for them.
  if (account.uid == ::getuid()) return argv;
  // Group and supplementary groups are changed along with the user, or the child would keep root's
  // group access. The "--" stops setpriv from reading the child's arguments as its own options.
  std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid),
                                      "--regid=" + std::to_string(account.gid), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::string encode_frame(uint8_t type, uint32_t id, std::string_view payload) {
  uint8_t header[TOVELSSH_FRAME_HEADER_SIZE];
  tovelsshpriv_frame_write_header(type, id, static_cast<uint32_t>(payload.size()), header);
  // The header may contain zero bytes, so its length is given instead of letting the string stop
  // at the first one.
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + std::string(payload);
}

std::string describe(const Frame& frame) {
  std::ostringstream out;
  out << "frame type " << frame.type << " id " << frame.id << " payload ";
  // Up to 200 bytes are shown as they are; from 201 on only the size is given, which keeps failure
  // messages readable.
  if (frame.payload.size() <= 200)
    out << '"' << frame.payload << '"';
  else
    out << frame.payload.size() << " bytes";
  return out.str();
}

// ---- FrameChannel -----------------------------------------------------------------------

namespace {
tc::test::ChildOptions channel_options(const std::map<std::string, std::string>& environment) {
  // Called for its side effect: SIGPIPE has to be ignored before anything is written to the child.
  programs_folder();
  tc::test::ChildOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.environment = environment;
  return options;
}
}  // namespace

// The child starts in the initialiser list. Its stderr is made non-blocking afterwards, so that
// error_text() can take what is there without waiting for more.
FrameChannel::FrameChannel(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment)
    : child_(argv, channel_options(environment)) {
  ::fcntl(child_.stderr_fd(), F_SETFL, O_NONBLOCK);
}

void FrameChannel::send(uint8_t type, uint32_t id, std::string_view payload) {
  send_raw(encode_frame(type, id, payload));
}

// A pipe may accept only part of the bytes, so the loop goes on from the first unsent one. The
// caller is not told when the write fails.
void FrameChannel::send_raw(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(child_.stdin_fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the helper ended; the test sees it in what follows
    done += static_cast<size_t>(n);
  }
}

// Adds one read's worth of output to the buffer. False means either that the deadline passed or
// that the output ended; the end is remembered, so later calls return at once.
bool FrameChannel::fill(std::chrono::steady_clock::time_point deadline) {
  if (output_ended_) return false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Zero milliseconds left still allows one poll without waiting, so output that is already
    // there is read even with a limit of 0.
    if (left < 0) return false;
    pollfd p{child_.stdout_fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char bytes[65536];
    const ssize_t n = ::read(child_.stdout_fd(), bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    // A closed pipe also wakes poll(), and read() then returns 0, which marks the end of the
    // output.
    if (n <= 0) {
      output_ended_ = true;
      return false;
    }
    buffer_.append(bytes, static_cast<size_t>(n));
    return true;
  }
}

std::optional<Frame> FrameChannel::next(std::chrono::milliseconds limit) {
  // Frames set aside earlier came first, so they are handed out before anything new is read.
  if (!backlog_.empty()) {
    Frame f = std::move(backlog_.front());
    backlog_.pop_front();
    return f;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is checked before reading, because one read can bring several frames. The later
    // ones are then returned without waiting.
    if (buffer_.size() >= TOVELSSH_FRAME_HEADER_SIZE) {
      TovelSSHFrameHeader header{};
      const int status =
          tovelsshpriv_frame_decode_header(reinterpret_cast<const uint8_t*>(buffer_.data()), &header, nullptr);
      if (status != TOVELSSH_FRAME_READY) throw std::runtime_error("the helper wrote a malformed frame header");
      const size_t size = TOVELSSH_FRAME_HEADER_SIZE + header.length;
      // For a payload of 5 bytes with only 3 received, the buffer stays untouched and fill() is
      // called again. Bytes behind a complete frame stay for the next call.
      if (buffer_.size() >= size) {
        Frame f{header.type, header.id, buffer_.substr(TOVELSSH_FRAME_HEADER_SIZE, header.length)};
        buffer_.erase(0, size);
        return f;
      }
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Other frames that arrive before the wanted one are kept for later calls.
std::optional<Frame> FrameChannel::next_of(uint32_t type, uint32_t id, std::chrono::milliseconds limit) {
  return next_matching([&](const Frame& f) { return f.type == type && f.id == id; }, limit);
}

// Matches on the id alone, for requests that may be answered by more than one type of frame.
std::optional<Frame> FrameChannel::next_for(uint32_t id, std::chrono::milliseconds limit) {
  return next_matching([&](const Frame& f) { return f.id == id; }, limit);
}

std::optional<Frame> FrameChannel::next_matching(const std::function<bool(const Frame&)>& wanted,
                                                 std::chrono::milliseconds limit) {
  // Takes the oldest match among the frames set aside, without waiting and without disturbing the
  // order of the rest.
  for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
    if (wanted(*it)) {
      Frame f = std::move(*it);
      backlog_.erase(it);
      return f;
    }
  }
  // Frames read past stay queued, in order, behind the backlog.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::deque<Frame> held;
  // next() serves the backlog first, so it has to be empty here, or the loop would get the frames
  // just rejected instead of new ones.
  held.swap(backlog_);
  std::optional<Frame> found;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After the deadline the limit stays at zero instead of going negative, so frames that have
    // already arrived are still examined.
    auto f = next(std::max(left, std::chrono::milliseconds(0)));
    if (!f) break;
    if (wanted(*f)) {
      found = std::move(f);
      break;
    }
    held.push_back(std::move(*f));
  }
  // If A was set aside and B and C arrive while C is wanted, the backlog becomes A, B. It is
  // restored in the same way when nothing matched.
  backlog_.swap(held);
  return found;
}

// A frame that breaks the silence is put back, so the test can still read it. Output that has
// ended, or only part of a frame, counts as quiet.
bool FrameChannel::quiet_for(std::chrono::milliseconds time) {
  if (!backlog_.empty()) return false;
  auto f = next(time);
  if (!f) return true;
  backlog_.push_front(std::move(*f));
  return false;
}

// The child sees end of file on its standard input once it has read what was sent before.
void FrameChannel::close_input() { child_.close_stdin(); }

// Collects undecoded bytes until the output ends or the limit passes, and empties the buffer.
// Frames in the backlog are already decoded and are not included.
std::string FrameChannel::raw_output(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fill(deadline)) {
  }
  std::string all;
  all.swap(buffer_);
  return all;
}

// The text accumulates, so each call returns all that was read since the start. The loop stops at
// the end of stderr or when nothing is waiting.
std::string FrameChannel::error_text() {
  char bytes[4096];
  ssize_t n;
  while ((n = ::read(child_.stderr_fd(), bytes, sizeof bytes)) > 0) errors_.append(bytes, static_cast<size_t>(n));
  return errors_;
}

std::optional<int> FrameChannel::exit_code(std::chrono::milliseconds limit) {
  const auto code = child_.wait_exit_code(limit);
  // Collects what the child wrote to stderr up to its end; the result is kept for a later
  // error_text().
  error_text();
  return code;
}

// ---- one-shot runs -------------------------------------------------------------------------

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
              const std::string& input) {
  FrameChannel channel(argv, environment);
  channel.send_raw(input);
  channel.close_input();
  RunResult result;
  // Output is read to its end before waiting for the exit, because a child blocked on a full pipe
  // would not exit.
  result.out = channel.raw_output(60s);
  const auto code = channel.exit_code(60s);
  // -2 stands for a child that gave no exit code within the limit.
  result.exit_code = code ? *code : -2;
  result.err = channel.error_text();
  return result;
}

// ---- Sandbox ---------------------------------------------------------------------------------

Sandbox::Sandbox(const Account& account) : account_(account) {
  // The folders below are to be used by the account under test, so the root is given to it first.
  // This fails for another user's account unless the tests run as root.
  check(::chown(root().c_str(), account.uid, account.gid) == 0, "chown sandbox");
  for (const auto& d : {home(), config(), runtime(), sockets()}) make_directory(d);
}

// The home, configuration and runtime folders all lie in the sandbox, so a helper that follows
// these variables does not touch the real ones of the user.
std::map<std::string, std::string> Sandbox::environment() const {
  return {{"HOME", home().string()},
          {"XDG_CONFIG_HOME", config().string()},
          {"XDG_RUNTIME_DIR", runtime().string()},
          {"PATH", (programs_folder().string() + ":/usr/bin:/bin")},
          {"LANG", "C"}};
}

void Sandbox::make_directory(const std::filesystem::path& path, mode_t mode) const {
  // Missing parents are created first, with mode 0700. The recursion stops at the sandbox root,
  // which already exists.
  if (path.has_parent_path() && path.parent_path() != root() && !std::filesystem::exists(path.parent_path()))
    make_directory(path.parent_path(), 0700);
  // An existing folder is accepted and still gets the owner and mode asked for below.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) check(false, "mkdir " + path.string());
  check(::chown(path.c_str(), account_.uid, account_.gid) == 0, "chown " + path.string());
  // mkdir() applies the umask, so the mode is set again: 0775 under a umask of 022 would otherwise
  // end up as 0755.
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path.string());
}

void Sandbox::write(const std::filesystem::path& path, const std::string& content, mode_t mode, uid_t owner) const {
  if (!std::filesystem::exists(path.parent_path())) make_directory(path.parent_path());
  // Removing the old entry gives a new file. Writing to a symbolic link left at this path would
  // change its target instead.
  std::filesystem::remove(path);
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("could not write " + path.string());
  }
  // A file for any other owner gets group 0 instead of the account's group.
  check(::chown(path.c_str(), owner, owner == account_.uid ? account_.gid : 0) == 0, "chown " + path.string());
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path.string());
}

void Sandbox::write_user_allowlist(const std::string& content, mode_t mode) const {
  write(user_allowlist(), content, mode, account_.uid);
}

std::filesystem::path Sandbox::write_system_allowlist(const std::string& content) const {
  const auto path = root() / "system.allow";
  // Owned by root with mode 0644, so the account can read but not change it. Setting that owner
  // needs root.
  write(path, content, 0644, 0);
  return path;
}

// ---- sockets and web apps ---------------------------------------------------------------------

ListeningSocket::ListeningSocket(const std::filesystem::path& path, std::optional<uid_t> owner) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd_ >= 0, "socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  check(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind " + path.string());
  check(::listen(fd_, 16) == 0, "listen");
  // The group id -1 leaves the group unchanged.
  if (owner) check(::lchown(path.c_str(), *owner, static_cast<gid_t>(-1)) == 0, "chown " + path.string());
}

ListeningSocket::~ListeningSocket() {
  ::close(fd_);
  // A test may have removed the socket already, and a destructor must not throw, so errors are
  // dropped.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove(path_, ignored);
}

void ListeningSocket::move_to(const std::filesystem::path& path) {
  // The rename leaves the socket listening. The new path is stored so that the destructor removes
  // the right file.
  std::filesystem::rename(path_, path);
  path_ = path;
}

namespace {
// GET /bytes/5 answers "xxxxx" and any other path "hello from" and the path; POST reads the whole
// body and answers its size. A client on a Unix socket has no host and port, so address_string is
// replaced.
const char web_app_script[] = R"(
import http.server, socketserver, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.path.startswith("/bytes/"):
            body = b"x" * int(self.path[7:])
        else:
            body = ("hello from " + self.path).encode()
        self.reply(body)
    def do_POST(self):
        length = int(self.headers["Content-Length"])
        data = b""
        while len(data) < length:
            chunk = self.rfile.read(length - len(data))
            if not chunk:
                break
            data += chunk
        self.reply(("received %d" % len(data)).encode())
    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
    def address_string(self):
        return "unix"
class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
Server(sys.argv[1], Handler).serve_forever()
)";

// A socket file can exist before its server listens, so only a successful connection shows that
// the server is up.
bool connects(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

bool python_available() { return ::access("/usr/bin/python3", X_OK) == 0; }

WebApp::WebApp(const Account& account, const std::filesystem::path& socket) {
  tc::test::ChildOptions options;
  options.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};
  child_ = std::make_unique<tc::test::Child>(
      as_account(account, {"/usr/bin/python3", "-c", web_app_script, socket.string()}), options);
  // The wait also ends when the child has exited, which avoids waiting the full minute for an app
  // that failed. The second connects() then tells which of the two happened.
  if (!tc::test::wait_until([&] { return connects(socket) || child_->wait(std::chrono::milliseconds(0)); }, 60s) ||
      !connects(socket))
    throw std::runtime_error("the web app did not start on " + socket.string());
}

WebApp::~WebApp() { stop(); }

// Can be called repeatedly, so the destructor may run after an explicit stop. SIGKILL gives the
// app no chance to clean up, so its socket file remains.
void WebApp::stop() {
  if (!child_) return;
  child_->kill(SIGKILL);
  child_->wait();
  child_.reset();
}

std::string http_get(const std::string& path) {
  // HTTP/1.1 keeps connections open by default; "Connection: close" makes the server end it after
  // the response, so a client can read to the end.
  return "GET " + path + " HTTP/1.1\r\nHost: app\r\nConnection: close\r\n\r\n";
}

// Returns an empty string for a response that is incomplete or has no length, which looks the same
// as an empty body.
std::string http_body(const std::string& response) {
  const auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) return {};
  const auto length_at = response.find("Content-Length: ");
  // A match behind the head belongs to the body and does not count.
  if (length_at == std::string::npos || length_at > head_end) return {};
  const size_t length = std::stoul(response.substr(length_at + 16));
  // With the head ending at 100 and a length of 5, at least 109 bytes are needed: 4 for the blank
  // line and 5 for the body. Bytes beyond that are left out.
  if (response.size() < head_end + 4 + length) return {};
  return response.substr(head_end + 4, length);
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- PNG -----------------------------------------------------------------------------------------

namespace {
// PNG stores numbers with the highest byte first: 258 becomes 00 00 01 02.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
// The length counts the data only, while the checksum covers type and data. IEND has length 0 and
// a checksum over its four letters.
void put_chunk(std::string& png, const char* type, const std::string& data) {
  put_be32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put_be32(png, static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}
}  // namespace

std::string make_png(uint32_t width, uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_be32(header, width);
  put_be32(header, height);
  // The lengths of this and similar literals are given because they contain, or could contain,
  // zero bytes that would end the string early.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  put_chunk(png, "IHDR", header);
  std::string raw;
  for (uint32_t y = 0; y < height; ++y) {
    // Each row starts with a filter byte, where 0 means unfiltered, followed by 3 bytes per pixel.
    // A 2 by 2 image gives 2 * (1 + 6) = 14 bytes.
    raw.push_back('\0');
    for (uint32_t x = 0; x < width; ++x) raw += std::string("\x20\x80\xc0", 3);
  }
  // The largest size the result can have. compress() replaces it with the real size, to which the
  // string is then cut.
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (::compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                 static_cast<uLong>(raw.size())) != Z_OK)
    throw std::runtime_error("compress failed");
  packed.resize(size);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

// ---- HelperTest -----------------------------------------------------------------------------------

void HelperTest::SetUp() {
  // GTEST_SKIP returns from SetUp, so sandbox_ is not created for a skipped test.
  account_ = plain_account();
  if (!account_) GTEST_SKIP() << "no plain account: run scripts/test-users as root";
  for (const auto& helper : packaged_helpers()) {
    if (helper.name != GetParam()) continue;
    program_ = helper.program;
    emulator_ = helper.emulator;
  }
  // packaged_helpers() leaves out a helper for two reasons; a look at the package file tells which
  // one to report.
  if (program_.empty()) {
    if (!std::filesystem::exists(package_path(GetParam())))
      GTEST_SKIP() << "the " << GetParam()
                   << " helper package was not built: its compiler is not installed (scripts/bootstrap installs it)";
    GTEST_SKIP() << "/usr/bin/" << emulator_for(GetParam()) << " is missing (Debian package qemu-user-static): the "
                 << GetParam() << " helper cannot run here";
  }
  sandbox_ = std::make_unique<Sandbox>(*account_);
}

std::vector<std::string> HelperTest::command() const {
  if (emulator_.empty()) return {program_.string()};
  return {emulator_, program_.string()};
}

std::vector<std::string> HelperTest::argv(const std::vector<std::string>& words) const {
  std::vector<std::string> all = command();
  all.insert(all.end(), words.begin(), words.end());
  // The account wrapper goes around the whole command, so setpriv starts the emulator, which then
  // starts the helper.
  return as_account(*account_, all);
}

RunResult HelperTest::run_helper(const std::vector<std::string>& words, const std::string& input) const {
  return run(argv(words), sandbox_->environment(), input);
}

std::unique_ptr<FrameChannel> HelperTest::start(const std::vector<std::string>& words) const {
  return std::make_unique<FrameChannel>(argv(words), sandbox_->environment());
}

// Test names may contain only letters, digits and underscores, so "armv7-musl" becomes
// "armv7_musl".
std::string package_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

}  // namespace helper_test
