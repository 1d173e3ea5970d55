// The credential prompt on the headless backend: its texts, and how it answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tc/password_prompt.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"

namespace {

using tc::PasswordPromptKind;

tc::Server server_on(int port) {
  tc::Server server;
  server.name = "Lab & Co";
  server.host = "lab.example";
  server.user = "ops";
  server.port = port;
  return server;
}

TEST(PasswordPrompt, TextsByKind) {
  struct Case {
    PasswordPromptKind kind;
    int port;
    std::string subject, notice;
    tc::PasswordPromptTexts texts;
  };
  const Case cases[] = {
      {PasswordPromptKind::Password, 22, "", "",
       {"Connect to Lab & Co", "ops@lab.example", "Password", "Connect",
        "Used only to connect to this server.\nYour password is never saved.", false, "ops@lab.example"}},
      {PasswordPromptKind::Passphrase, 2222, "", "",
       {"Connect to Lab & Co", "ops@lab.example:2222", "Key passphrase", "Connect",
        "Enter the passphrase to unlock your private key.\nYour passphrase is never saved.", false, "ops@lab.example"}},
      {PasswordPromptKind::Sudo, 22, "", "",
       {"Authorize elevated access", "ops@lab.example", "Sudo password", "Authorize",
        "Allow Tovel Cove to access this server’s protected apps.\nYour password is never saved.", false, "ops@lab.example"}},
      {PasswordPromptKind::Sudo, 22, "/run/app.sock", "Sorry, try again.",
       {"Authorize elevated access", "ops@lab.example", "Sudo password", "Authorize",
        "Sorry, try again.\nAllow Tovel Cove to access /run/app.sock.", true, "ops@lab.example"}},
  };
  for (const Case& c : cases) {
    const auto texts = tc::password_prompt_texts(server_on(c.port), c.kind, c.subject, c.notice);
    EXPECT_EQ(texts.title, c.texts.title);
    EXPECT_EQ(texts.account, c.texts.account);
    EXPECT_EQ(texts.label, c.texts.label);
    EXPECT_EQ(texts.confirm, c.texts.confirm);
    EXPECT_EQ(texts.description, c.texts.description);
    EXPECT_EQ(texts.warning, c.texts.warning);
    EXPECT_EQ(texts.tooltip, c.texts.tooltip);
  }
}

// The account line's tooltip holds the whole host, an IPv6 address
// included, and never the port.
TEST(PasswordPrompt, AccountTooltipKeepsTheHostWhole) {
  const struct {
    std::string host;
    int port;
    std::string account, tooltip;
  } cases[] = {
      {"lab.example", 22, "ops@lab.example", "ops@lab.example"},
      {"lab.example", 2222, "ops@lab.example:2222", "ops@lab.example"},
      {"2001:db8::1", 22, "ops@2001:db8::1", "ops@2001:db8::1"},
      {"2001:db8::1", 2222, "ops@2001:db8::1:2222", "ops@2001:db8::1"},
      {"fe80::1%eth0", 22, "ops@fe80::1%eth0", "ops@fe80::1%eth0"},
  };
  for (const auto& c : cases) {
    tc::Server server = server_on(c.port);
    server.host = c.host;
    const auto texts = tc::password_prompt_texts(server, PasswordPromptKind::Password, "", "");
    EXPECT_EQ(texts.account, c.account);
    EXPECT_EQ(texts.tooltip, c.tooltip);
  }
}

class PasswordPromptAnswers : public ::testing::Test {
 protected:
  void SetUp() override { tc::initialize_ui(backend_); }
  void TearDown() override { tc::shutdown_ui(); }

  tc::ui::HeadlessWindow& open(PasswordPromptKind kind) {
    tc::show_password_prompt(nullptr, server_on(22), kind, "", "", [this](std::optional<std::string> value) {
      ++answers_;
      answer_ = std::move(value);
    });
    backend_->pump();
    EXPECT_EQ(backend_->windows().size(), 1u);
    auto& window = *backend_->windows().back();
    EXPECT_EQ(window.title(), tc::password_prompt_caption);
    return window;
  }
  bool closed() {
    backend_->pump();
    return backend_->windows().empty() || !backend_->windows().back()->is_open();
  }

  std::shared_ptr<tc::ui::HeadlessBackend> backend_ = tc::ui::HeadlessBackend::create();
  int answers_ = 0;
  std::optional<std::string> answer_;
};

TEST_F(PasswordPromptAnswers, EnteredPasswordIsHandedOverOnce) {
  auto& window = open(PasswordPromptKind::Password);
  window.key(tc::ui::Key::Enter);  // nothing typed: the dialog stays
  EXPECT_FALSE(closed());
  EXPECT_EQ(answers_, 0);
  window.type("pässword");
  window.key(tc::ui::Key::Enter);
  EXPECT_TRUE(closed());
  EXPECT_EQ(answers_, 1);
  EXPECT_EQ(answer_, "pässword");
}

// Show reveals the typed characters and Hide hides them again; neither
// changes the answer.
TEST_F(PasswordPromptAnswers, ShowAndHideTheEnteredText) {
  auto& window = open(PasswordPromptKind::Password);
  tc::ui::HeadlessTextField* field = nullptr;
  tc::ui::Button* toggle = nullptr;
  for (const auto& child : window.root().children()) {
    if (auto* f = dynamic_cast<tc::ui::HeadlessTextField*>(child.get())) field = f;
    if (auto* b = dynamic_cast<tc::ui::Button*>(child.get()); b && (b->text() == "Show" || b->text() == "Hide"))
      toggle = b;
  }
  ASSERT_NE(field, nullptr);
  ASSERT_NE(toggle, nullptr);
  window.type("secret");
  EXPECT_FALSE(field->revealed());
  toggle->activate();
  EXPECT_TRUE(field->revealed());
  EXPECT_EQ(toggle->text(), "Hide");
  EXPECT_TRUE(field->focused());  // typing goes on in the field
  window.type("!");
  toggle->activate();
  EXPECT_FALSE(field->revealed());
  EXPECT_EQ(toggle->text(), "Show");
  window.key(tc::ui::Key::Enter);
  EXPECT_TRUE(closed());
  EXPECT_EQ(answer_, "secret!");
}

// The hint follows Caps Lock while the dialog is open, within one poll.
TEST_F(PasswordPromptAnswers, CapsLockHintFollowsTheKey) {
  backend_->set_caps_lock(true);  // already on when the dialog opens
  auto& window = open(PasswordPromptKind::Password);
  const auto hint = [&] {
    for (const auto& child : window.root().children())
      if (child->text() == "Caps Lock is on") return true;
    return false;
  };
  EXPECT_FALSE(hint());
  backend_->advance(150);
  EXPECT_TRUE(hint());
  backend_->set_caps_lock(false);
  backend_->advance(150);
  EXPECT_FALSE(hint());
  backend_->set_caps_lock(true);
  backend_->advance(150);
  EXPECT_TRUE(hint());
  window.key(tc::ui::Key::Escape);
  EXPECT_TRUE(closed());
}

TEST_F(PasswordPromptAnswers, EmptyPassphraseIsAnAnswer) {
  auto& window = open(PasswordPromptKind::Passphrase);
  window.key(tc::ui::Key::Enter);
  EXPECT_TRUE(closed());
  EXPECT_EQ(answer_, std::string());
}

TEST_F(PasswordPromptAnswers, EscapeAndTheCloseButtonCancel) {
  open(PasswordPromptKind::Sudo).key(tc::ui::Key::Escape);
  EXPECT_TRUE(closed());
  EXPECT_EQ(answers_, 1);
  EXPECT_EQ(answer_, std::nullopt);

  auto& second = open(PasswordPromptKind::Sudo);
  second.type("typed");
  second.request_close();
  EXPECT_TRUE(closed());
  EXPECT_EQ(answers_, 2);
  EXPECT_EQ(answer_, std::nullopt);
}

}  // namespace
