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
        "Used only to connect to this server.\nYour password is never saved.", false}},
      {PasswordPromptKind::Passphrase, 2222, "", "",
       {"Connect to Lab & Co", "ops@lab.example:2222", "Key passphrase", "Connect",
        "Enter the passphrase to unlock your private key.\nYour passphrase is never saved.", false}},
      {PasswordPromptKind::Sudo, 22, "", "",
       {"Authorize elevated access", "ops@lab.example", "Sudo password", "Authorize",
        "Allow Tovel Cove to access this server’s protected apps.\nYour password is never saved.", false}},
      {PasswordPromptKind::Sudo, 22, "/run/app.sock", "Sorry, try again.",
       {"Authorize elevated access", "ops@lab.example", "Sudo password", "Authorize",
        "Sorry, try again.\nAllow Tovel Cove to access /run/app.sock.", true}},
  };
  for (const Case& c : cases) {
    const auto texts = tc::password_prompt_texts(server_on(c.port), c.kind, c.subject, c.notice);
    EXPECT_EQ(texts.title, c.texts.title);
    EXPECT_EQ(texts.account, c.texts.account);
    EXPECT_EQ(texts.label, c.texts.label);
    EXPECT_EQ(texts.confirm, c.texts.confirm);
    EXPECT_EQ(texts.description, c.texts.description);
    EXPECT_EQ(texts.warning, c.texts.warning);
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
