// The server editor dialog on the headless backend: filled in and saved,
// the key step, cancelling while a key is made, and a new gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "tc/pairing/identity.hpp"
#include "tc/server_editor.hpp"
#include "tc/server_editor_layout.hpp"
#include "tc/key_setup_guide.hpp"
#include "tc/settings.hpp"
#include "tc/test/process.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"

namespace {

using C = tc::EditorControl;
using tc::SignIn;

tc::ui::Point centre(const tc::ui::Rect& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// Every test gets its own backend, settings folder and counters, and the UI is shut down after
// each one.
class EditorDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    tc::initialize_ui(backend_);
    services_.ssh_config_path = folder_ / "no-config";
    services_.make_key = [this](const std::filesystem::path& settings) {
      // Counted before the wait below, so a test can tell that making has begun while the key is
      // still held back.
      ++keys_made_;
      while (hold_key_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto key = std::make_shared<tc::GeneratedKey>();
      key->directory = settings / "Keys" / tc::create_identifier();
      std::filesystem::create_directories(key->directory);
      std::ofstream(key->directory / "id_ecdsa") << "private\n";
      key->public_key =
          "ecdsa-sha2-nistp256 " + std::string(140, 'K') + " " + std::string(tc::pairing::kIdentityComment);
      // Must be set before key_written_: this path is not atomic, and the test may read it once it
      // sees the flag.
      made_ = key->directory;
      key_written_ = true;  // publishes made_ to the test's thread
      return key;
    };
  }
  void TearDown() override { tc::shutdown_ui(); }

  tc::ui::HeadlessWindow& open(const tc::Server& server) {
    tc::edit_server(
        nullptr, server, folder_.path(),
        [this](std::optional<tc::ServerEditorResult> result) {
          ++answers_;
          result_ = std::move(result);
        },
        services_);
    // Lets the dialog finish opening before its window is looked up as the last in the list.
    backend_->pump();
    return *backend_->windows().back();
  }
  // Runs the UI until the condition holds (the key thread posts its result).
  bool pump_until(const std::function<bool()>& condition) {
    return tc::test::wait_until([&] {
      backend_->pump();
      return condition();
    });
  }
  // The mode must match what the window shows before the click, since the position is calculated
  // and not asked of the window. To choose Password on a new server the default NewKey is right;
  // after that, SignIn::Password has to be passed.
  void click(tc::ui::HeadlessWindow& window, C control, bool config = false, SignIn mode = SignIn::NewKey) {
    window.click(centre(tc::layout_editor(96, config, mode).controls.at(control)));
    backend_->pump();
  }
  // The click comes first to give the field the focus, which is where typed text goes.
  void type_into(tc::ui::HeadlessWindow& window, C control, const std::string& text, SignIn mode = SignIn::NewKey) {
    click(window, control, false, mode);
    window.type(text);
  }
  // Pumps first so that a pending close takes effect. A window may be gone from the list or still
  // be in it but no longer open; both count as closed.
  bool closed() {
    backend_->pump();
    return backend_->windows().empty() || !backend_->windows().back()->is_open();
  }

  std::shared_ptr<tc::ui::HeadlessBackend> backend_ = tc::ui::HeadlessBackend::create();
  tc::test::TempDir folder_;
  tc::ServerEditorServices services_;
  std::atomic<int> keys_made_{0};
  std::atomic<bool> hold_key_{false};
  std::filesystem::path made_;
  std::atomic<bool> key_written_{false};
  // A count, not a flag, so that a second answer to the same dialog would be noticed.
  int answers_ = 0;
  std::optional<tc::ServerEditorResult> result_;
};

TEST_F(EditorDialog, FilledInAndSavedWithAPassword) {
  auto& window = open(tc::Server{});
  EXPECT_EQ(window.title(), "Configure Server \u2014 Tovel Cove");
  EXPECT_EQ(window.client_size(), (tc::ui::Size{560, 615}));
  window.type("lab.example");  // the host field has the focus
  type_into(window, C::User, "ann");
  click(window, C::Password);
  window.key(tc::ui::Key::Enter);
  EXPECT_TRUE(closed());
  ASSERT_EQ(answers_, 1);
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->server.host, "lab.example");
  // No name was typed, so the host stands in for it; the port likewise falls back to 22.
  EXPECT_EQ(result_->server.name, "lab.example");
  EXPECT_EQ(result_->server.user, "ann");
  EXPECT_EQ(result_->server.port, 22);
  EXPECT_TRUE(result_->server.password);
  EXPECT_FALSE(result_->connect);
  EXPECT_EQ(keys_made_, 0);
}

TEST_F(EditorDialog, NewKeyStepSavesTheKeyAndAsksToConnect) {
  auto& window = open(tc::Server{});
  window.type("lab.example");
  type_into(window, C::User, "ann");
  window.key(tc::ui::Key::Enter);  // Next: the key is made
  ASSERT_TRUE(pump_until([&] { return window.title() == "Authorize This Device \u2014 Tovel Cove"; }));
  click(window, C::Confirm);  // no system picked: nothing happens
  EXPECT_EQ(answers_, 0);

  // Back and Next again show the same key: no second one is made.
  click(window, C::Back);
  EXPECT_EQ(window.title(), "Configure Server \u2014 Tovel Cove");
  // The single pump after this is enough, as the key already exists and no thread has to be waited
  // for.
  window.key(tc::ui::Key::Enter);
  backend_->pump();
  EXPECT_EQ(window.title(), "Authorize This Device \u2014 Tovel Cove");
  EXPECT_EQ(keys_made_, 1);

  const auto guide = tc::layout_editor(96, false, SignIn::NewKey).controls.at(C::Guide);
  // An empty state lays out just the question and the tabs, so item 0 is the question and item 1
  // the Linux tab.
  const auto tabs = tc::layout_guide({}, tc::guide_content_width(guide.width(), 96), 96,
                                     [](const std::string& text, bool heading, int width) {
                                       return tc::ui::measure_text(text, tc::ui::Font::pixels(14, heading ? 600 : 400, 96),
                                                                   tc::ui::text::word_break, width)
                                           .height;
                                     });
  window.click(centre(tabs.items[1].rect.offset(guide.left, guide.top)));  // Linux
  backend_->pump();
  click(window, C::Confirm);
  EXPECT_TRUE(closed());
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->server.key_path, (made_ / "id_ecdsa").string());
  EXPECT_FALSE(result_->server.password);
  EXPECT_TRUE(result_->connect);
  // The answer is dropped before the check, to show that the key file stays even when nothing
  // holds the result.
  result_.reset();
  EXPECT_TRUE(std::filesystem::exists(made_ / "id_ecdsa")) << "a saved key stays";
}

TEST_F(EditorDialog, CancellingWhileTheKeyIsMadeDiscardsIt) {
  // Set before Enter is pressed, so the key cannot be finished before the dialog is cancelled.
  hold_key_ = true;
  auto& window = open(tc::Server{});
  window.type("lab.example");
  type_into(window, C::User, "ann");
  window.key(tc::ui::Key::Enter);
  // Waits without pumping: the count is raised on the key thread itself and needs no UI work.
  ASSERT_TRUE(tc::test::wait_until([&] { return keys_made_ == 1; }));
  window.key(tc::ui::Key::Escape);
  EXPECT_TRUE(closed());
  EXPECT_EQ(answers_, 1);
  EXPECT_FALSE(result_);
  hold_key_ = false;
  // The made path may be read only after this flag is seen.
  ASSERT_TRUE(tc::test::wait_until([&] { return key_written_.load(); }));
  // Pumping is needed here because the finished key is handed over through the UI, even though the
  // dialog has closed.
  EXPECT_TRUE(pump_until([&] { return !std::filesystem::exists(made_); })) << "the unkept key's folder goes";
}

TEST_F(EditorDialog, NewGatewayIsSavedAtOnceAndChosen) {
  auto& window = open(tc::Server{});
  window.type("lab.example");
  type_into(window, C::User, "ann");
  click(window, C::Password);
  // Password is now chosen in the outer window, so its layout is the one to aim with. The nested
  // editor starts afresh with NewKey, which is why its clicks use the default.
  click(window, C::NewGateway, false, SignIn::Password);
  ASSERT_EQ(backend_->windows().size(), 2u);
  auto& nested = *backend_->windows().back();
  EXPECT_EQ(nested.title(), "New Gateway \u2014 Tovel Cove");
  nested.type("jump.example");
  type_into(nested, C::User, "ops");
  click(nested, C::Password);
  nested.key(tc::ui::Key::Enter);
  backend_->pump();
  // Read before the outer dialog is confirmed: the gateway must be on disk by now, whatever
  // becomes of the server being edited.
  const auto saved = tc::load_servers(folder_ / "servers.txt");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].gateway);
  EXPECT_EQ(saved[0].host, "jump.example");

  click(window, C::Confirm, false, SignIn::Password);
  EXPECT_TRUE(closed());
  ASSERT_TRUE(result_);
  ASSERT_EQ(result_->server.gateways.size(), 1u);
  // Matching ids show that the server uses the gateway just saved, not another entry with the same
  // host.
  EXPECT_EQ(result_->server.gateways[0].id, saved[0].id);
}

}  // namespace
