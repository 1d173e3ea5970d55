// The grant window's states without a relay or a server: the modes at start,
// opening links that go no further than this PC, the camera states, the
// default button and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fake_view.hpp"
#include "tc/barcode_scan.hpp"
#include "tc/pairing/links.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/sshd.hpp"

namespace {

using tc::vurur::Control;
using tc::vurur::VururOptions;
using tc::vurur::test::Grant;
using tc::vurur::test::HeadlessUi;

// The full text expected for an expired link. The test compares it whole with info(), so any
// change to the window's wording must be made here too.
constexpr char kExpired[] = "This request has expired. Create a new request to try again.";

// A relay address where nothing listens: anything that reaches the network fails fast.
std::string closed_relay() { return "https://127.0.0.1:" + std::to_string(tc::test::free_port()); }

// Builds a link whose id, token and key are fixed filler of set lengths (24 characters, 40
// characters, 32 bytes). Only the relay, the share flag and the expiry vary, so any difference in
// how two links are treated comes from those three.
std::string link_text(const std::string& relay, bool share, std::uint64_t expires) {
  tc::pairing::Link link;
  link.id = std::string(24, 'A');
  link.relay = relay;
  link.token = std::string(40, 't');
  link.expires = expires;
  link.key.assign(32, 7);
  link.share = share;
  return tc::pairing::format_link(link);
}

// 3600 * 1000 = 3,600,000 milliseconds ahead of now, so a link made with it cannot expire while a
// test runs.
std::uint64_t in_an_hour() { return tc::pairing::now_milliseconds() + 3600 * 1000; }

// Gives each test a fresh temporary folder holding a configured relay that refuses connections and
// two saved servers. Tests build their Grant windows as locals, so the windows are gone before the
// fixture's members are destroyed.
class GrantWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = closed_relay();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any window can read it. Naming relay_ here makes it the configured relay, which links
    // may use without a question.
    std::ofstream(folder_ / "pairing-relay.txt") << relay_ << "\n";
    tc::Server named;
    named.name = "Build box";
    named.host = "127.0.0.1";
    named.port = tc::test::free_port();
    named.user = "ann";
    named.key_path = (folder_ / "id_ecdsa").string();
    // The copy takes over user, port and key path, and the id as well, which is why the next line
    // gives it an identifier of its own.
    tc::Server spare = named;
    spare.id = tc::create_identifier();
    spare.name = "Spare";
    spare.host = "10.0.0.9";
    tc::write_servers(folder_ / "servers.txt", {named, spare});
    // Read back from the file so that the ids are the ones a window finds there. Build box was
    // written first, and the share test relies on it being front().
    servers_ = tc::load_servers(folder_ / "servers.txt");
  }
  // Points a window at the folder SetUp filled; everything else keeps its default.
  VururOptions options() {
    VururOptions options;
    options.data_directory = folder_.path();
    return options;
  }

  HeadlessUi ui_;
  tc::test::TempDir folder_;
  std::string relay_;
  std::vector<tc::Server> servers_;
};

TEST_F(GrantWindow, EachModeStartsWithItsLook) {
  {
    Grant vurur(options());
    // The arguments are a link to open at once, the id of a server to share, and whether to start
    // in Receive mode. Two empty strings and false give the plain access mode.
    vurur.window->create("", "", false);
    const auto& view = *vurur.view;
    EXPECT_EQ(view.title, "Vurur Access \u2014 Tovel Cove");
    EXPECT_EQ(view.text(Control::default_button), "Open Link");
    EXPECT_EQ(view.info(), "Open the link from the device that is fetching servers.");
    EXPECT_FALSE(view.is_shown(Control::server_list));
    EXPECT_TRUE(view.is_shown(Control::scan_view));
    EXPECT_FALSE(view.is_shown(Control::scan_button));
    EXPECT_FALSE(view.is_enabled(Control::server_list));
    // The list is filled even though it is hidden and disabled in this mode. Entries show user and
    // host but not the port.
    EXPECT_EQ(view.items, (std::vector<std::string>{"Build box \u2014 ann@127.0.0.1", "Spare \u2014 ann@10.0.0.9"}));
    EXPECT_EQ(view.focused, Control::link_edit);
  }
  {
    Grant receive(options());
    receive.window->create("", "", true);
    EXPECT_EQ(receive.view->title, "Receive a shared server \u2014 Tovel Cove");
    EXPECT_EQ(receive.view->text(Control::heading), "Receive a shared server");
    // rfind with position 0 matches only at the start, so this checks the opening words and leaves
    // the rest of the text free.
    EXPECT_EQ(receive.view->info().rfind("On the other device, open Servers and choose \"Share\u2026\"", 0), 0u);
  }
  {
    Grant missing(options());
    try {
      // This id belongs to neither saved server. create() has to throw; if it returns, the next
      // line records the failure.
      missing.window->create("", "{00000000-0000-0000-0000-000000000000}", false);
      ADD_FAILURE() << "an unknown server was shared";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "The server is no longer available.");
    }
  }
}

TEST_F(GrantWindow, ShareModeThatCannotReachTheRelayEndsForGood) {
  Grant share(options());
  share.window->create("", servers_.front().id, false);
  const auto& view = *share.view;
  EXPECT_EQ(view.title, "Share Server \u2014 Tovel Cove");
  EXPECT_EQ(view.text(Control::heading), "Share Build box");
  EXPECT_TRUE(view.read_only.at(Control::link_edit));
  EXPECT_FALSE(view.is_shown(Control::default_button));
  EXPECT_EQ(view.focused, Control::cancel_button);
  // The attempt fails in the background, so the events are run until the window is no longer busy.
  // The checks above this line see the state while it is still trying.
  ASSERT_TRUE(ui_.until([&] { return !share.window->busy(); }));
  EXPECT_EQ(view.info().rfind("Could not contact the pairing relay.", 0), 0u) << view.info();
  EXPECT_TRUE(share.window->finished());
  EXPECT_EQ(view.text(Control::default_button), "Close");
  EXPECT_TRUE(view.is_shown(Control::default_button));
  EXPECT_FALSE(view.is_shown(Control::scan_view));
  share.window->proceed();  // "Close"
  EXPECT_TRUE(view.destroyed);
}

TEST_F(GrantWindow, OpeningLinksThatEndOnThisPc) {
  // One link and the sentence it should end with. asks_relay is true only where the relay question
  // must appear first.
  struct Case {
    const char* what;
    bool receive_mode;
    std::string text;
    std::string info;
    bool asks_relay = false;
  };
  const std::string other_relay = "https://relay.example";
  // The surrounding spaces, tabs and line ends imitate a sloppy paste; the pair link is still
  // recognised through them. An expiry of 1000 lies far below now_milliseconds(), so that link is
  // long expired.
  const Case cases[] = {
      {"not a link", false, "  https://example.com/\r\n", "This is not an Tovel Cove pairing link."},
      {"an expired share link", false, link_text(relay_, true, 1000), kExpired},
      {"a pair link in Receive mode", true, "\t" + link_text(relay_, false, in_an_hour()) + "\n",
       "This code is an access request. Ask the other device to choose Share\u2026 from a saved server\u2019s menu."},
      {"a relay the user does not trust", false, link_text(other_relay, true, in_an_hour()),
       "Custom relay request cancelled.", true},
  };
  for (const Case& c : cases) {
    Grant grant(options());
    grant.window->create("", "", c.receive_mode);
    grant.view->set_text(Control::link_edit, c.text);
    grant.window->proceed();
    ui_.pump();
    const auto& view = *grant.view;
    // Fatal on a mismatch, because asked[0] is read below and must exist.
    ASSERT_EQ(view.asked.size(), c.asks_relay ? 1u : 0u) << c.what;
    if (c.asks_relay) {
      EXPECT_EQ(view.asked[0].question.title, "Use a Custom Pairing Relay?");
      EXPECT_EQ(view.asked[0].question.text,
                "This link uses " + other_relay +
                    ". The relay can observe connection metadata and control delivery. Trust this relay and continue?");
      // The refusal itself produces the "cancelled" sentence checked next.
      grant.view->answer_last(false);
    }
    EXPECT_EQ(view.info(), c.info) << c.what;
    EXPECT_FALSE(grant.window->busy()) << c.what;
    EXPECT_FALSE(grant.window->finished()) << c.what;
    EXPECT_EQ(view.text(Control::default_button), "Open Link") << c.what;
    EXPECT_TRUE(view.is_shown(Control::scan_view)) << c.what;
  }
}

TEST_F(GrantWindow, DefaultRelayWithASlashIsTrustedAndAFailedWaitFreesTheLinkBox) {
  Grant grant(options());
  // A link given to create() opens without a call to proceed(). The configured relay has no final
  // slash and this one does, so the empty asked list shows that the two count as the same relay.
  grant.window->create(link_text(relay_ + "/", true, in_an_hour()), "", false);
  const auto& view = *grant.view;
  EXPECT_TRUE(view.asked.empty());
  EXPECT_TRUE(grant.window->busy());
  EXPECT_EQ(view.info(), "Waiting for the requesting device\u2026");
  EXPECT_EQ(view.title, "Receive a shared server \u2014 Tovel Cove");  // a share link in Vurur mode
  EXPECT_FALSE(view.is_enabled(Control::link_edit));
  EXPECT_FALSE(view.is_enabled(Control::default_button));
  grant.window->scan_code();  // nothing while a link opens
  EXPECT_FALSE(grant.window->scanning());
  ASSERT_TRUE(ui_.until([&] { return !grant.window->busy(); }));
  EXPECT_EQ(view.info().rfind("Could not contact the pairing relay.", 0), 0u) << view.info();
  // Unlike a failed share, a failed open is not final: the box and the button come back for
  // another link.
  EXPECT_TRUE(view.is_enabled(Control::link_edit));
  EXPECT_TRUE(view.is_shown(Control::scan_view));
  EXPECT_EQ(view.text(Control::default_button), "Open Link");
}

// Pictures that never hold a code, as fast as the scan asks.
class BlankCamera : public tc::FrameSource {
 public:
  void open(const std::atomic<bool>&) override {}
  std::optional<tc::BarcodeScan::Frame> next_frame(std::chrono::milliseconds) override {
    // Ignores the limit, but 5 ms is well within the 50 ms at most that the scan allows for each
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tc::BarcodeScan::Frame frame;
    frame.width = frame.height = 8;
    // 8 * 8 * 4 = 256 bytes, exactly the size the scan demands for an 8 by 8 picture; any other
    // size would end it with an error.
    frame.pixels.assign(8 * 8 * 4, 0xFF);
    return frame;
  }
  void close() noexcept override {}
};

TEST_F(GrantWindow, ScanningStatesAndItsEndings) {
  struct Case {
    const char* what;
    std::string code;  // what the scan reports once stopped
    std::string info;
  };
  const Case cases[] = {
      {"stopped without a code", "", "Scan an Tovel Cove QR code, or paste its link above."},
      {"a code that is not a link", "tovelcove://nothing", "This is not an Tovel Cove pairing link."},
  };
  for (const Case& c : cases) {
    VururOptions with_camera = options();
    // Runs a real scan on the blank camera. The code is captured by value because the inner
    // callback runs on the scan thread.
    with_camera.start_scan = [code = c.code](tc::BarcodeScan::ResultFunction done) {
      return tc::BarcodeScan::start(std::make_unique<BlankCamera>(),
                                    [done, code](std::string found, std::string error) {
                                      // Two empty strings mean the scan was stopped. Then the
                                      // case's code is reported instead, as if it had been read at
                                      // the last moment; with an empty code it stays a plain stop.
                                      // A real error passes through unchanged.
                                      done(found.empty() && error.empty() ? code : found, error);
                                    });
    };
    Grant grant(with_camera);
    grant.window->create("", "", false);
    const auto& view = *grant.view;
    grant.window->scan_code();
    EXPECT_TRUE(grant.window->scanning());
    EXPECT_TRUE(view.timer);
    EXPECT_FALSE(view.is_enabled(Control::link_edit));
    EXPECT_FALSE(view.is_enabled(Control::default_button));
    EXPECT_FALSE(view.is_enabled(Control::scan_view));
    EXPECT_EQ(view.text(Control::scan_button), "Stop scanning");
    EXPECT_EQ(view.info(),
              "Point the camera at an Tovel Cove QR code. You\u2019ll review the server before adding it.");
    // The first picture arrives from the scan thread at no fixed time, so frame_tick() is called
    // by hand on each pass until one shows up.
    ASSERT_TRUE(ui_.until([&] {
      grant.window->frame_tick();
      return grant.window->scan_frame() != nullptr;
    })) << c.what;
    grant.window->proceed();  // the default button is off while scanning; the view enforces it
    // While a scan runs, the same call asks it to stop. The button stays on "Stopping…" until the
    // scan thread's result is handled, which the wait below allows for.
    grant.window->scan_code();
    EXPECT_EQ(view.text(Control::scan_button), "Stopping\u2026");
    EXPECT_FALSE(view.is_enabled(Control::scan_button));
    ASSERT_TRUE(ui_.until([&] { return !grant.window->scanning(); })) << c.what;
    EXPECT_EQ(view.info(), c.info) << c.what;
    EXPECT_FALSE(view.timer);
    EXPECT_EQ(grant.window->scan_frame(), nullptr);
    EXPECT_FALSE(view.is_shown(Control::scan_button));
    EXPECT_EQ(view.text(Control::scan_button), "Scan QR Code");
    EXPECT_TRUE(view.is_enabled(Control::link_edit));
    EXPECT_TRUE(view.is_enabled(Control::default_button));
  }
}

// A private relay set up in "pairing-relay.txt" does not make the maker's
// relay a custom one: links naming it open without the question.
TEST_F(GrantWindow, TheMakersRelayNeedsNoQuestionBesideAConfiguredOne) {
  // Neither spelling matches the relay in the fixture's file, so only the built-in default can
  // explain why no question is asked.
  for (const std::string& relay : {std::string(tc::pairing::kDefaultRelayUrl),
                                  std::string(tc::pairing::kDefaultRelayUrl) + "/"}) {
    Grant grant(options());
    grant.window->create("", "", false);
    grant.view->set_text(Control::link_edit, link_text(relay, true, in_an_hour()));
    grant.window->proceed();
    EXPECT_TRUE(grant.view->asked.empty()) << relay;
    EXPECT_TRUE(grant.window->busy()) << relay;
    grant.window->close();  // cancels the exchange before it matters
  }
}

TEST_F(GrantWindow, ClosingIdleWindowDestroysItOnce) {
  Grant grant(options());
  grant.window->create("", "", false);
  grant.window->close();
  EXPECT_TRUE(grant.view->destroyed);
  EXPECT_TRUE(grant.window->closing());
  // Clearing the flag by hand makes a second destruction visible: if close() or proceed()
  // destroyed the view again, it would be set once more.
  grant.view->destroyed = false;
  grant.window->close();
  grant.window->proceed();
  EXPECT_FALSE(grant.view->destroyed);
  EXPECT_TRUE(grant.view->asked.empty());
}

}  // namespace
