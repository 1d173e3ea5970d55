// The program on the headless backend with the real state machine: the
// command line, the failures it shows before the window opens, and each
// mode's window from start to close.
#include <gtest/gtest.h>

#include <fstream>

#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"
#include "tc/vurur_program.hpp"

namespace {

using tc::vurur::VururArguments;
namespace ui = tc::ui;

TEST(VururArgumentsTable, EachCommandLineGivesItsMode) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<VururArguments> expected;
  };
  const Case cases[] = {
      {{}, VururArguments{}},
      {{"--receive"}, VururArguments{"", "", true}},
      {{"--Receive"}, VururArguments{"--Receive", "", false}},
      {{"tovelcove://pair/x"}, VururArguments{"tovelcove://pair/x", "", false}},
      // "--share" alone is a link, which the window then fails to open.
      {{"--share"}, VururArguments{"--share", "", false}},
      {{"--share", "{ID}"}, VururArguments{"", "{ID}", false}},
      {{"--share", "{ID}", "more"}, std::nullopt},
      {{"a", "b", "c", "d"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
    EXPECT_EQ(tc::vurur::read_vurur_arguments(c.arguments), c.expected);
  }
  // Two arguments must name a server to share; an empty name shares nothing.
  for (const auto& arguments :
       {std::vector<std::string>{"--receive", "x"}, {"--SHARE", "{ID}"}, {"", ""}, {"--share", ""}}) {
    try {
      tc::vurur::read_vurur_arguments(arguments);
      ADD_FAILURE() << "accepted " << arguments.front();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid sharing arguments.");
    }
  }
}

class VururProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::set_font_families("DejaVu Sans", "DejaVu Sans Mono");
    // A relay where nothing listens: Share mode fails fast and stays on this machine.
    std::ofstream(folder_ / "pairing-relay.txt") << "https://127.0.0.1:" << tc::test::free_port() << "\n";
    tc::Server server;
    server.name = "Build box";
    server.host = "build.example";
    server.user = "ann";
    server.key_path = (folder_ / "id_ecdsa").string();
    tc::write_servers(folder_ / "servers.txt", {server});
    saved_id_ = tc::load_servers(folder_ / "servers.txt").front().id;
  }

  int run(const std::vector<std::string>& arguments) {
    tc::vurur::VururProgramOptions options;
    options.backend = backend_;
    options.window.data_directory = folder_.path();
    return tc::vurur::run_vurur_program(arguments, options);
  }

  // Runs on the loop once the program has opened its window: reads it, then
  // presses Escape.
  struct Seen {
    bool window = false;
    std::string title;
    bool visible = false;
  };
  void look_then_escape(Seen& seen) {
    backend_->dispatcher()->post([this, &seen] {
      const auto windows = backend_->windows();
      if (windows.empty()) return;
      ui::HeadlessWindow& window = *windows.front();
      seen.window = true;
      seen.title = window.title();
      seen.visible = window.is_visible();
      window.key(ui::Key::Escape);
    });
  }

  std::shared_ptr<ui::HeadlessBackend> backend_ = ui::HeadlessBackend::create();
  tc::test::TempDir folder_;
  std::string saved_id_;
};

TEST_F(VururProgram, FailuresBeforeTheWindowAreShownAndEndWithOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"--share", "{00000000-0000-4000-8000-00000000000F}"}, "The server is no longer available."},
      {{"--open", "tovelcove://pair/x"}, "Invalid sharing arguments."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    backend_ = ui::HeadlessBackend::create();
    backend_->script_answer(ui::DialogResult::Ok);
    EXPECT_EQ(run(c.arguments), 1);
    ASSERT_EQ(backend_->messages().size(), 1u);
    EXPECT_EQ(backend_->messages()[0].spec.text, c.message);
    EXPECT_EQ(backend_->messages()[0].spec.title, "Tovel Cove");
    EXPECT_EQ(backend_->messages()[0].owner, nullptr);
    EXPECT_TRUE(backend_->windows().empty());
  }
}

TEST_F(VururProgram, MoreThanTwoArgumentsAreRefusedBeforeAnything) {
  EXPECT_EQ(run({"--share", saved_id_, "x"}), 2);
  EXPECT_TRUE(backend_->windows().empty());
  EXPECT_TRUE(backend_->messages().empty());
  EXPECT_FALSE(backend_->dispatcher()->closed());  // the UI was never started
}

TEST_F(VururProgram, EachModeOpensItsWindowAndEscapeEndsTheProgram) {
  struct Case {
    std::vector<std::string> arguments;
    std::string title;
  };
  const Case cases[] = {
      {{}, "Vurur Access \u2014 Tovel Cove"},
      {{"--receive"}, "Receive a shared server \u2014 Tovel Cove"},
      {{"tovelcove://pair/not-a-link"}, "Vurur Access \u2014 Tovel Cove"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    backend_ = ui::HeadlessBackend::create();
    Seen seen;
    look_then_escape(seen);
    EXPECT_EQ(run(c.arguments), 0);
    EXPECT_TRUE(seen.window);
    EXPECT_TRUE(seen.visible);
    EXPECT_EQ(seen.title, c.title);
    EXPECT_TRUE(backend_->windows().empty());
    EXPECT_TRUE(backend_->messages().empty());
  }

  // Share mode of a saved server: the relay cannot be reached, the window
  // says so and stays until it is closed.
  backend_ = ui::HeadlessBackend::create();
  Seen seen;
  look_then_escape(seen);
  EXPECT_EQ(run({"--share", saved_id_}), 0);
  EXPECT_EQ(seen.title, "Share Server \u2014 Tovel Cove");
}

}  // namespace
