// The page's rules as tables: toolbar geometry, easing, address box text,
// sockets behind host names, navigation policy, texts, scripts, permissions,
// and the frame scheduler.
#include <gtest/gtest.h>

#include <deque>

#include "tc/endpoint_hosts.hpp"
#include "tc/frame_scheduler.hpp"
#include "tc/page_rules.hpp"

namespace {

using tc::ui::Rect;

TEST(PageToolbar, CollapsedAndFullGeometry) {
  tc::ToolbarInput input;
  input.client_width = 1200;
  input.client_height = 800;
  input.home_text_width = 70;  // home button 130 wide

  // Collapsed without history: the wide Servers button alone.
  input.channels = {0.0, 0.0, 0.0};
  auto g = tc::toolbar_geometry(input);
  EXPECT_EQ(g.history, (Rect{8, 10, 8, 46}));
  EXPECT_EQ(g.back.visible_width, 0);
  EXPECT_EQ(g.forward.visible_width, 0);
  EXPECT_EQ(g.servers, (Rect{8, 10, 8 + 108, 46}));
  EXPECT_EQ(g.home.width(), 0);
  EXPECT_EQ(g.address.width(), 0);
  EXPECT_FALSE(g.address_box_shown);
  EXPECT_FALSE(g.reload_shown);

  // Full with back and forward history: both buttons, then Servers, Home, address.
  input.channels = {1.0, 1.0, 1.0};
  g = tc::toolbar_geometry(input);
  EXPECT_EQ(g.history, (Rect{8, 10, 8 + 76, 46}));
  EXPECT_EQ(g.back.rect, (Rect{12, 14, 44, 42}));
  EXPECT_EQ(g.back.visible_width, 32);
  EXPECT_EQ(g.forward.visible_width, 32);
  EXPECT_EQ(g.servers, (Rect{96, 10, 132, 46}));
  EXPECT_EQ(g.home, (Rect{144, 10, 274, 46}));
  EXPECT_EQ(g.home_button.rect, (Rect{148, 14, 270, 42}));
  EXPECT_EQ(g.address, (Rect{286, 10, 1200 - 56, 46}));
  EXPECT_EQ(g.address_box, (Rect{326, 18, 326 + (1144 - 286 - 80), 40}));
  EXPECT_TRUE(g.address_box_shown);
  EXPECT_EQ(g.reload, (Rect{1144 - 34, 14, 1144 - 6, 42}));

  // Back history only: Forward is clipped away by its group.
  input.channels = {1.0, 1.0, 0.0};
  g = tc::toolbar_geometry(input);
  EXPECT_EQ(g.back.visible_width, 32);
  EXPECT_EQ(g.forward.visible_width, 0);

  // The client window's reserve, and a window too narrow for the box.
  input.channels = {1.0, 0.0, 0.0};
  input.toolbar_inset = 120;
  EXPECT_EQ(tc::toolbar_geometry(input).address.right, 1200 - 220);
  input.toolbar_inset = 0;
  input.home_text_width = 0;  // home 90: the address group starts at 8+36+12+90+12 = 158
  input.client_width = 158 + 56 + 80;
  g = tc::toolbar_geometry(input);
  EXPECT_EQ(g.address.width(), 80);
  EXPECT_FALSE(g.address_box_shown);
  EXPECT_TRUE(g.reload_shown);
  input.client_width = 158 + 56 + 71;
  EXPECT_FALSE(tc::toolbar_geometry(input).reload_shown);
  input.client_width = 100;
  EXPECT_EQ(tc::toolbar_geometry(input).address.width(), 0);
}

TEST(PageToolbar, HomeWidthAndEase) {
  EXPECT_EQ(tc::home_button_width(0), 90);
  EXPECT_EQ(tc::home_button_width(100), 160);
  EXPECT_EQ(tc::home_button_width(1000), 232);
  const struct { double p, e; } eases[] = {{0, 0}, {0.25, 0.0625}, {0.5, 0.5}, {0.75, 0.9375}, {1, 1}, {1.5, 1}};
  for (const auto& [p, e] : eases) EXPECT_DOUBLE_EQ(tc::transition_ease(p), e) << p;
}

TEST(PageAddressBox, TextRules) {
  struct Case {
    const char* name;
    tc::AddressBoxState state;
    bool read_only;
    std::optional<std::string> text;
    bool display;
  };
  const auto state = [](bool connecting, bool focused, bool awaiting, bool clear, bool typed, bool refresh,
                        std::string address) {
    return tc::AddressBoxState{connecting, focused, awaiting, clear, typed, refresh, std::move(address)};
  };
  const Case cases[] = {
      {"connecting", state(true, true, false, false, false, true, "http://x/"), true, "Connecting…", false},
      {"before the first page", state(false, false, true, false, false, false, ""), true, "Connecting…", false},
      {"focused before the first page", state(false, true, true, false, false, false, ""), false, "", false},
      {"focused at home", state(false, true, false, true, false, false, "http://x/"), false, "", false},
      {"typing at home", state(false, true, false, true, true, false, "http://x/"), false, std::nullopt, false},
      {"no page", state(false, false, false, false, false, false, ""), false, "", false},
      {"page, not focused", state(false, false, false, false, false, false, "http://x/"), false, std::nullopt, true},
      {"page, typing", state(false, true, false, false, true, false, "http://x/"), false, std::nullopt, false},
      {"page, forced", state(false, true, false, false, true, true, "http://x/"), false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    const auto out = tc::address_box_text(c.state);
    EXPECT_EQ(out.read_only, c.read_only) << c.name;
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(out.display_address, c.display) << c.name;
  }
}

TEST(PageSockets, OnlyTheCanonicalHostNameGivesItsSocket) {
  const std::string path = "/run/user/1000/app.sock";
  const std::string host = tc::encode_unix_host(path);
  const std::string long_path = "/srv/" + std::string(60, 'a') + ".sock";  // two labels
  const std::string long_host = tc::encode_unix_host(long_path);
  std::string upper = host;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  std::string extra_dot = long_host;
  extra_dot.insert(10, ".");
  // Turn the last base32 character into one that carries bits past the path.
  std::string stray_bits = host;
  const std::size_t last = stray_bits.find('.') - 1;
  stray_bits[last] = stray_bits[last] == 'z' ? 'y' : 'z';
  const struct {
    std::string url;
    std::string path;
  } cases[] = {
      {"http://" + host + "/", path},
      {"http://" + host + ":8080/x?y", path},
      {"http://" + long_host + "/", long_path},
      {"http://" + upper + "/", path},
      {"", ""},
      {"about:blank", ""},
      {"http://localhost:8080/", ""},
      {"http://" + host.substr(0, host.size() - 9) + "example.com/", ""},
      {"http://" + extra_dot + "/", ""},
      {"http://" + stray_bits + "/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tc::socket_path_of(c.url), c.path) << c.url;
}

TEST(PageNavigation, PolicyTable) {
  using tc::NavigationRoute;
  const struct {
    const char* url;
    NavigationRoute route;
    const char* error;
  } cases[] = {
      {"tovelcove://open-hosted-app?server=x", NavigationRoute::HandOver, ""},
      {"HTTP+UNIX://%2Frun%2Fapp.sock/", NavigationRoute::HandOver, ""},
      {"http+pipe://%5C%5C.%5Cpipe%5Capp/", NavigationRoute::HandOver, ""},
      {"about:blank", NavigationRoute::Allow, ""},
      {"http://127.0.0.1:8080/index.html", NavigationRoute::Allow, ""},
      {"https://localhost/", NavigationRoute::Allow, ""},
      {"file:///etc/passwd", NavigationRoute::Refuse, "Enter an HTTP or HTTPS URL, a port, or an http+unix socket address."},
      {"http://user:secret@localhost/", NavigationRoute::Refuse,
       "Enter an HTTP or HTTPS URL, a port, or an http+unix socket address."},
      {"http://localhost:70000/", NavigationRoute::Refuse, "Invalid URL port."},
      {"ABOUT:BLANK", NavigationRoute::Refuse, "Enter an HTTP or HTTPS URL, a port, or an http+unix socket address."},
  };
  for (const auto& c : cases) {
    const auto verdict = tc::navigation_verdict(c.url);
    EXPECT_EQ(verdict.route, c.route) << c.url;
    EXPECT_EQ(verdict.error, c.error) << c.url;
  }
}

TEST(PageTexts, CompletionAndForwarding) {
  using tc::web::LoadError;
  EXPECT_EQ(tc::completion_error(LoadError::Network, 0, ""),
            "Could not load this page. Check that the remote app is running, then reload.");
  EXPECT_EQ(tc::completion_error(LoadError::None, 503, ""), "The remote app returned HTTP 503. Check the app, then reload.");
  EXPECT_EQ(tc::completion_error(LoadError::Network, 0, "refused"), "refused");
  for (const LoadError quiet : {LoadError::Cancelled, LoadError::AuthenticationRequired,
                                LoadError::ProxyAuthenticationRequired})
    EXPECT_EQ(tc::completion_error(quiet, 401, "refused"), std::nullopt);

  EXPECT_EQ(tc::forwarding_denied_text(8080),
            "SSH Server Denied Port Forwarding\n\nYour SSH connection succeeded, but the server refused forwarding to "
            "port 8080. The server's SSH policy does not allow this connection.");
  EXPECT_TRUE(tc::forwarding_matches("http://LocalHost:8080/x", "LOCALHOST", 8080));
  EXPECT_TRUE(tc::forwarding_matches("http://localhost/", "localhost", 80));
  EXPECT_FALSE(tc::forwarding_matches("http://localhost:8080/", "localhost", 8081));
  EXPECT_FALSE(tc::forwarding_matches("not a url", "localhost", 80));

  // The home placeholder speaks of the server and the app, not of a service label.
  EXPECT_EQ(tc::home_placeholder_text("Build box", false),
            "Tovel Dunes is not running on Build box yet. Start it to set it up there and open it here.");
  EXPECT_EQ(tc::home_placeholder_text("Build box", true), "Setting up Tovel Dunes on Build box…");
}

TEST(PageScripts, SessionContextEscapesEverythingThatCouldEndTheScript) {
  const std::string plain = tc::session_context_script("alice");
  EXPECT_TRUE(plain.starts_with("(() => { const h = location.hostname.toLowerCase()"));
  EXPECT_NE(plain.find("const username = \"alice\"; const api"), std::string::npos);
  EXPECT_TRUE(plain.ends_with("writable:false}); })();"));
  const struct {
    std::string name;
    std::string written;
  } cases[] = {
      {"a\"b", "a\\u0022b"},
      {"<\\/script>", "\\u003c\\u005c/script>"},
      {std::string("tab\there\n"), "tab\\u0009here\\u000a"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", "x\\u2028y\\u2029"},
      {"J\xC3\xBCrgen \xE2\x82\xAC", "J\xC3\xBCrgen \xE2\x82\xAC"},
      {"", ""},
      {std::string("cut\0here", 8), "cut"},
  };
  for (const auto& c : cases) {
    const std::string script = tc::session_context_script(c.name);
    EXPECT_NE(script.find("const username = \"" + c.written + "\";"), std::string::npos) << c.written;
  }
  EXPECT_NO_THROW(tc::session_context_script(std::string(4096, 'u')));
  try {
    tc::session_context_script(std::string(4097, 'u'));
    FAIL() << "a 4097-byte user name was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Could not create session context script.");
  }
  EXPECT_EQ(tc::socket_host_display_script().size(), 4066u);
}

TEST(PagePermissions, PhrasesAndQuestion) {
  using tc::web::PermissionKind;
  EXPECT_EQ(tc::permission_phrase(PermissionKind::Microphone), "use your microphone");
  EXPECT_EQ(tc::permission_phrase(PermissionKind::Notifications), "show notifications");
  EXPECT_EQ(tc::permission_phrase(PermissionKind::Other), std::nullopt);
  EXPECT_EQ(tc::permission_question("http://localhost/", "use your microphone"),
            "http://localhost/\n\nAllow this page to use your microphone?");
}

// A clock whose frames and timers the test fires by hand.
struct ManualClock {
  std::deque<tc::FrameScheduler::Task> frames, timers;
  tc::FrameScheduler::Clock clock() {
    return {[this](tc::FrameScheduler::Task task) { frames.push_back(std::move(task)); },
            [this](int, tc::FrameScheduler::Task task) { timers.push_back(std::move(task)); }};
  }
  static void fire(std::deque<tc::FrameScheduler::Task>& queue) {
    while (!queue.empty()) {
      auto task = std::move(queue.front());
      queue.pop_front();
      task();
    }
  }
};

TEST(PageFrames, FirstCallbackWinsAndCancelStopsIt) {
  ManualClock manual;
  tc::FrameScheduler scheduler(manual.clock());
  std::vector<int> ran;
  scheduler.schedule([&] { ran.push_back(1); });
  scheduler.schedule([&] { ran.push_back(2); });
  EXPECT_TRUE(scheduler.pending());
  ManualClock::fire(manual.frames);
  ManualClock::fire(manual.timers);  // the fallback of the same frame comes too late
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_FALSE(scheduler.pending());

  // The timer serves the frame when the frame clock stands still.
  scheduler.schedule([&] { ran.push_back(3); });
  ManualClock::fire(manual.timers);
  ManualClock::fire(manual.frames);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));

  // A cancel after the frame was requested: nothing runs, and a new request does.
  scheduler.schedule([&] { ran.push_back(4); });
  scheduler.cancel();
  scheduler.schedule([&] { ran.push_back(5); });
  ManualClock::fire(manual.frames);
  ManualClock::fire(manual.timers);
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 5}));

  // Frames that arrive after the scheduler is gone do nothing.
  {
    tc::FrameScheduler gone(manual.clock());
    gone.schedule([&] { ran.push_back(6); });
  }
  ManualClock::fire(manual.frames);
  ManualClock::fire(manual.timers);
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 5}));
}

}  // namespace
