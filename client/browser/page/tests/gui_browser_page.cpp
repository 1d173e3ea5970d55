// One page on WebKitGTK under a real display, against a real session: the
// SSH worker started the way the broker starts it, against a private sshd,
// with the test playing the broker. A tap in front of the session proxy logs
// every request the page sends, so the test can tell that nothing went past
// the proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "tc/browser.hpp"
#include "tc/channel.hpp"
#include "tc/endpoint_hosts.hpp"
#include "tc/sandbox.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/text.hpp"
#include "tc/ui.hpp"
#include "tc/web/webkit.hpp"
#include "page_session.hpp"

namespace {

using namespace std::chrono_literals;
using tc::Message;
using Session = tc::test::PageSession;
using WebApp = tc::test::RoutedWebApp;
using Worker = tc::test::SessionWorker;
using tc::test::keep_screenshot;
using tc::test::listen_loopback;
using tc::test::read_file;

// Relays connections to the session proxy and logs the request lines the
// browser sends through it.
class ProxyTap {
 public:
  explicit ProxyTap(int target_port) : target_(target_port) {
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~ProxyTap() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (auto& relay : relays_) relay.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    static const std::regex line(R"((GET|POST|HEAD|CONNECT|PUT|DELETE|OPTIONS) (\S+) HTTP/1\.1)");
    for (std::sregex_iterator it(sent_.begin(), sent_.end(), line), end; it != end; ++it) lines.push_back((*it)[2]);
    return lines;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(target_));
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(upstream);
        ::close(client);
        continue;
      }
      relays_.emplace_back([this, client, upstream] { relay(client, upstream); });
    }
  }
  void relay(int client, int upstream) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[16384];
    while (!stopping_) {
      if (::poll(fds, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          done = true;
          break;
        }
        if (i == 0) {
          std::lock_guard lock(mutex_);
          sent_.append(buffer, static_cast<std::size_t>(got));
        }
        if (::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) done = true;
      }
      if (done) break;
    }
    ::close(client);
    ::close(upstream);
  }
  int target_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> relays_;
  mutable std::mutex mutex_;
  std::string sent_;
};

bool dialog_open() {
  GListModel* toplevels = gtk_window_get_toplevels();
  bool found = false;
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
    if (GTK_IS_DIALOG(window) || GTK_IS_MESSAGE_DIALOG(window)) found = found || gtk_widget_get_visible(GTK_WIDGET(window));
    g_object_unref(window);
  }
  return found;
}

// A listener on a loopback address, on the port given (0: a free one,
// which port then names).
int listen_on(const char* ip, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("cannot listen on " + std::string(ip));
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Runs a script in the page and waits for its value as JSON.
std::string evaluate(tc::Browser& page, const std::string& script) {
  std::optional<tc::web::ScriptResult> result;
  page.webview->evaluate(script, [&](const tc::web::ScriptResult& r) { result = r; });
  EXPECT_TRUE(tc::test::gui::wait_until([&] { return result.has_value(); }, 60)) << script;
  if (!result) return {};
  EXPECT_TRUE(result->ok) << result->error;
  return result->json;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(BrowserPageOnWebKit, RemoteAppsLoadOnlyThroughTheSessionProxy) {
  if (!tc::test::gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SSHD();
  if (!tc::test::have_test_users()) GTEST_SKIP() << "the test accounts are missing (scripts/test-users)";

  // The key-only account owns a web app on a Unix socket, on its allowlist.
  const std::string user = tc::test::test_user(2).name;
  const passwd* account = ::getpwnam(user.c_str());
  ASSERT_NE(account, nullptr);
  const uid_t uid = account->pw_uid;
  const tc::test::TempDir layout;
  ASSERT_EQ(::chmod(layout.path().c_str(), 0755), 0);
  const auto config = layout / "config";
  std::filesystem::create_directories(config / "tovelcove");
  std::filesystem::create_directories(layout / "run");
  const auto socket_path = layout / "run" / "app.sock";
  std::ofstream(config / "tovelcove" / "http-unix.allow") << socket_path.string() << "\n";
  for (const auto& path : {config, config / "tovelcove", config / "tovelcove" / "http-unix.allow"})
    ASSERT_EQ(::chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);

  const std::string page_html =
      "<!doctype html><html><head><title>Fixture app</title><link rel=stylesheet href=\"/style.css\"></head>"
      "<body><h1>Fixture app</h1><p>Served by a web app on the server, through SSH.</p></body></html>";
  const std::string css = "body { font-family: sans-serif; background: #eef4fb; color: #123; margin: 40px; }";
  int app_port = 0;
  const int app_listener = listen_loopback(app_port);
  // Frames of every kind a page embeds: a public site, documents made in
  // the page, and a frame of the app itself.
  const std::string frames_html =
      "<!doctype html><title>Frames</title><h1>Frames</h1>"
      "<iframe src=\"http://www.example.com/embed\"></iframe>"
      "<iframe src=\"data:text/html,<p>data frame</p>\"></iframe>"
      "<iframe id=srcdoc srcdoc=\"<p>srcdoc frame</p>\"></iframe>"
      "<iframe src=\"/style.css\"></iframe>"
      "<script>const b = URL.createObjectURL(new Blob(['<p>blob frame</p>'], {type: 'text/html'}));"
      "const f = document.createElement('iframe'); f.src = b; document.body.append(f);</script>";
  WebApp app(app_listener,
             {{"/", WebApp::response(200, "text/html", page_html)},
              {"/frames", WebApp::response(200, "text/html", frames_html)},
              {"/style.css", WebApp::response(200, "text/css", css)},
              {"/private", WebApp::response(401, "text/html", "<title>Denied</title><p>Sign in first.</p>",
                                            "WWW-Authenticate: Basic realm=\"Tovel Cove\"\r\n")}});

  const int socket_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  std::strncpy(unix_address.sun_path, socket_path.c_str(), sizeof unix_address.sun_path - 1);
  ASSERT_EQ(::bind(socket_listener, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address), 0);
  ASSERT_EQ(::chown(socket_path.c_str(), uid, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(socket_path.c_str(), 0600), 0);
  ASSERT_EQ(::listen(socket_listener, 16), 0);
  WebApp socket_app(socket_listener,
                    {{"/", WebApp::response(200, "text/html",
                                            "<!doctype html><title>Socket app</title><h1>Socket app</h1>"
                                            "<p>Reached on " + socket_path.string() + "</p>")}});

  tc::test::SshServerOptions options;
  options.config = {"SetEnv XDG_CONFIG_HOME=" + config.string()};
  tc::test::SshServer sshd(options);
  Worker worker;
  worker.send(Message::Startup, {tc::create_identifier(), "Fixture", sshd.host(), std::to_string(sshd.port()), user,
                                 "key", sshd.host_key_fingerprint("ecdsa"), read_file(sshd.client_key()), "provided",
                                 "", ""});
  const tc::Packet ready = worker.expect(Message::Ready);
  ASSERT_GE(ready.parts.size(), 4u);
  ProxyTap tap(std::stoi(ready.parts[0]));

  tc::initialize_ui();
  const auto engine = tc::web::create_webkit_engine();
  const tc::test::TempDir profiles;
  const std::string app_url = "http://127.0.0.1:" + std::to_string(app_port) + "/";
  auto session = std::make_shared<Session>(tap.port(), ready, profiles / "profile", user, app_url);
  std::function<void(const std::string&)> opened;
  std::vector<std::vector<std::string>> socket_reports;
  tc::BrowserPlatform platform;
  platform.engine = engine.get();
  // The desktop's animation switch; off here, so that the loop goes idle
  // between events (the connecting spinner would keep it busy).
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  platform.animations = [] {
    gboolean on = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &on, nullptr);
    return on != FALSE;
  };
  platform.open_connection = [&](const tc::Server&, std::function<void(const std::string&)> on_opened) {
    opened = std::move(on_opened);
    return session;
  };
  platform.request = [&](Message kind, std::vector<std::string> fields, std::function<void(const tc::Packet&)> reply) {
    if (kind == Message::ReportSocketTab) socket_reports.push_back(fields);
    tc::post_to_ui([reply] { reply(tc::Packet{tc::kind_of(Message::Ok), 0, {}}); });
  };
  tc::set_browser_platform(platform);

  auto [window, page] = tc::test::open_page_window("Fixture — Tovel Cove", {1100, 720});
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return window->is_visible(); }));
  keep_screenshot(*window, "browser-page-connecting.png");

  tc::post_to_ui([&] { opened(""); });
  // Loaded, and on the screen (until it has drawn, the page says it is still loading).
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return page->title == "Fixture app" && !page->loading && page->web_view_shown(); }, 120))
      << "title: " << page->title << ", status: " << page->status;
  EXPECT_EQ(page->address, app_url);
  EXPECT_EQ(page->status, "");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return contains(app.paths(), "/style.css"); }, 60));
  keep_screenshot(*window, "browser-page-tcp-app.png");

  // The session context is there for the app's own scripts, and a script
  // cannot replace or change it.
  const std::string attempts =
      "(() => { const before = window.tovelCove.sessionContext.username;"
      "for (const attempt of [() => { window.tovelCove.sessionContext = {username: 'mallory'}; },"
      "  () => { delete window.tovelCove.sessionContext; },"
      "  () => { window.tovelCove = {sessionContext: {username: 'mallory'}}; },"
      "  () => { Object.defineProperty(window.tovelCove, 'sessionContext', {value: {username: 'mallory'}}); },"
      "  () => { window.tovelCove.sessionContext.username = 'mallory'; }]) { try { attempt(); } catch (e) {} }"
      "return before + '|' + window.tovelCove.sessionContext.username; })()";
  EXPECT_EQ(evaluate(*page, attempts), "\"" + user + "|" + user + "\"");

  // Frames load by themselves: no question, no error line.
  page->navigate(app_url + "frames");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return page->title == "Frames" && !page->loading && page->web_view_shown(); }, 120))
      << "title: " << page->title << ", status: " << page->status;
  ASSERT_TRUE(tc::test::gui::wait_until(
      [&] { return evaluate(*page, "document.getElementById('srcdoc').contentDocument?.body?.textContent ?? ''") ==
                   "\"srcdoc frame\""; }, 60));
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return contains(tap.requests(), "http://www.example.com/embed"); }, 60));
  tc::test::gui::settle();
  EXPECT_FALSE(dialog_open());
  EXPECT_EQ(page->status, "");
  EXPECT_FALSE(page->failed);
  EXPECT_EQ(page->address, app_url + "frames");
  keep_screenshot(*window, "browser-page-frames.png");

  // Stop: the page leaves its loading state at once. The app's other port
  // takes the connection and never answers.
  int silent_port = 0;
  const int silent = listen_loopback(silent_port);
  page->navigate(std::to_string(silent_port));
  // The page it showed goes the moment the address is taken: the page is
  // named after the address and loads it.
  EXPECT_TRUE(page->opening_address());
  EXPECT_FALSE(page->web_view_shown());
  EXPECT_TRUE(page->loading);
  EXPECT_EQ(page->title, "localhost:" + std::to_string(silent_port));
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return page->loading && page->status == "Loading…"; }, 60))
      << page->status;
  EXPECT_FALSE(page->web_view_shown());  // nothing came from the app yet
  EXPECT_EQ(page->button(tc::Browser::Reload)->text(), "×");
  keep_screenshot(*window, "browser-page-opening.png");
  page->command(tc::Browser::Reload);
  tc::test::gui::settle();
  EXPECT_FALSE(page->loading);
  EXPECT_EQ(page->status, "");
  EXPECT_EQ(page->button(tc::Browser::Reload)->text(), "↻");
  // Stopped: the page it still holds shows again, under its own name.
  EXPECT_TRUE(page->web_view_shown());
  EXPECT_EQ(page->title, "Frames");
  EXPECT_EQ(page->address, app_url + "frames");
  keep_screenshot(*window, "browser-page-stopped.png");
  ::close(silent);

  // A web app on a Unix socket of the server, under its encoded host name.
  page->navigate("http+unix://" + tc::percent_encode(socket_path.string()) + "/");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return page->title == "Socket app" && !page->loading; }, 120))
      << "title: " << page->title << ", status: " << page->status;
  const std::string socket_url = "http://" + tc::encode_unix_host(socket_path.string()) + "/";
  EXPECT_EQ(page->address, socket_url);
  EXPECT_EQ(page->address_box->text(), socket_path.string());
  ASSERT_FALSE(socket_reports.empty());
  EXPECT_EQ(socket_reports.back(),
            (std::vector<std::string>{"session-1", std::to_string(page->tab_id()), socket_path.string(), ""}));
  keep_screenshot(*window, "browser-page-socket-app.png");

  // A socket off the allowlists: the failure page and the status line say
  // the same, and name the allowlists.
  const auto unlisted = layout / "run" / "unlisted.sock";
  page->navigate("http+unix://" + tc::percent_encode(unlisted.string()) + "/");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return !page->loading && page->shown_failure.has_value(); }, 120))
      << page->status;
  EXPECT_EQ(page->shown_failure->title, "Socket Not on the Allowlist");
  EXPECT_NE(page->status.find(", and " + unlisted.string() + " is not on it."), std::string::npos) << page->status;
  EXPECT_EQ(page->status_label_text(), page->shown_failure->text);
  EXPECT_EQ(page->address_box->text(), unlisted.string());
  keep_screenshot(*window, "browser-page-not-allowlisted.png");

  // A page of another host has no session context.
  int other_port = 0;
  WebApp other(listen_on("127.0.0.2", other_port),
               {{"/", WebApp::response(200, "text/html", "<!doctype html><title>Other host</title><h1>Other</h1>")}});
  page->navigate("http://127.0.0.2:" + std::to_string(other_port) + "/");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return page->title == "Other host" && !page->loading; }, 120))
      << "title: " << page->title << ", status: " << page->status;
  EXPECT_EQ(evaluate(*page, "typeof window.tovelCove"), "\"undefined\"");

  // The origin's own 401 is answered by no one, without a dialog: the page
  // shows the app's refusal, as it shows any other response.
  page->navigate(app_url + "private");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return page->title == "Denied" && !page->loading && page->web_view_shown(); }, 60))
      << "title: " << page->title << ", status: " << page->status;
  tc::test::gui::settle();
  EXPECT_FALSE(dialog_open());
  EXPECT_EQ(page->address, app_url + "private");
  EXPECT_EQ(page->status, "");
  EXPECT_FALSE(page->failed);
  const auto paths = app.paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/private"), 1);
  keep_screenshot(*window, "browser-page-origin-401.png");

  // Nothing listens on the port: the failure page and the status line say
  // so; once the app runs there, Reload shows it.
  int closed_port = 0;
  ::close(listen_loopback(closed_port));
  page->navigate(std::to_string(closed_port));
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return !page->loading && page->shown_failure.has_value(); }, 60))
      << page->status;
  const std::string port_text = std::to_string(closed_port);
  EXPECT_EQ(page->shown_failure->title, "Nothing Answers on Port " + port_text);
  EXPECT_EQ(page->title, page->shown_failure->title);  // the tab and the window say so too
  EXPECT_EQ(page->status, "Nothing answers on port " + port_text +
                              " of Fixture. Start the app there, or check its port, then reload.");
  EXPECT_EQ(page->status_label_text(), page->status);
  EXPECT_TRUE(page->button(tc::Browser::FailureReload)->visible());
  keep_screenshot(*window, "browser-page-nothing-listening.png");
  WebApp started(listen_on("127.0.0.1", closed_port),
                 {{"/", WebApp::response(200, "text/html", "<!doctype html><title>Started</title><h1>Started</h1>")}});
  page->command(tc::Browser::FailureReload);
  ASSERT_TRUE(tc::test::gui::wait_until(
      [&] { return page->title == "Started" && !page->loading && page->web_view_shown(); }, 60))
      << "title: " << page->title << ", status: " << page->status;
  EXPECT_FALSE(page->shown_failure.has_value());
  EXPECT_EQ(page->status, "");

  // The session's connection is lost and made again, then lost for good:
  // the status line says so meanwhile, the failure page at the end.
  page->session_state("The server stopped answering.");
  EXPECT_EQ(page->status_label_text(), "The server stopped answering. Reconnecting…");
  keep_screenshot(*window, "browser-page-reconnecting.png");
  page->session_ended("The server stopped answering. Connecting again failed: Could not connect to " + sshd.host() +
                      " port " + std::to_string(sshd.port()) + ": connection refused.");
  ASSERT_TRUE(page->shown_failure.has_value());
  keep_screenshot(*window, "browser-page-connection-lost.png");

  // The home application stopped: the placeholder offers to start it.
  page->home_stopped();
  EXPECT_TRUE(page->home_placeholder);
  EXPECT_EQ(page->title, "Home");
  keep_screenshot(*window, "browser-page-home-placeholder.png");

  // Every request the apps saw went through the session proxy.
  const auto through_proxy = tap.requests();
  for (const std::string& path : app.paths())
    EXPECT_TRUE(contains(through_proxy, "http://127.0.0.1:" + std::to_string(app_port) + path)) << path;
  for (const std::string& path : socket_app.paths())
    EXPECT_TRUE(contains(through_proxy, "http://" + tc::encode_unix_host(socket_path.string()) + path)) << path;
  for (const std::string& target : through_proxy) EXPECT_TRUE(target.starts_with("http://")) << target;

  tc::test::close_page_window(page, window);
}

}  // namespace
