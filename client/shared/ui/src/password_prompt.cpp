// The credential prompt: a small modal window of the UI layer with the
// account line, a hidden entry field with its Show/Hide toggle, a Caps Lock
// hint, a description and Cancel and confirm buttons. It answers once and
// keeps nothing.
#include "tc/password_prompt.hpp"

#include <memory>
#include <vector>
#include <stdexcept>

#include "tc/secret.hpp"
#include "tc/ui.hpp"

namespace tc {
namespace {

constexpr int client_width = 520;
constexpr int client_height = 360;
constexpr int max_secret_characters = 4096;
constexpr int caps_lock_poll_ms = 150;

// One open dialog. It lives until the window is destroyed.
class PasswordPrompt : public std::enable_shared_from_this<PasswordPrompt> {
 public:
  PasswordPrompt(PasswordPromptKind kind, std::function<void(std::optional<std::string>)> done)
      : kind_(kind), done_(std::move(done)) {}

  void open(ui::Window* owner, const PasswordPromptTexts& texts) {
    ui::WindowOptions options;
    options.title = password_prompt_caption;
    options.size = {client_width, client_height};
    options.min_size = options.size;
    options.resizable = false;
    options.modal = owner != nullptr;
    options.owner = owner;
    window_ = ui_backend().create_window(options);
    if (!window_) throw std::runtime_error("Could not show the password prompt.");
    apply_window_theme(*window_);
    window_->host().set_background(theme_color(ThemeColor::Window));
    const int dpi = window_->dpi();
    const ui::Font normal = ui::Font::pixels(15, 400, dpi);
    const ui::Font title_font = ui::Font::pixels(26, 600, dpi);
    const ui::Font small = ui::Font::pixels(13, 400, dpi);
    ui::View& root = window_->root();
    auto place = [dpi](ui::View& view, int x, int y, int w, int h) {
      view.set_bounds({ui::scale(x, dpi), ui::scale(y, dpi), ui::scale(x + w, dpi), ui::scale(y + h, dpi)});
    };
    constexpr unsigned line = ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis;

    auto& title = root.emplace_child<ThemedLabel>(title_font, ThemeColor::Text, line);
    title.set_text(texts.title);
    place(title, 32, 28, 456, 38);
    auto& account = root.emplace_child<ThemedLabel>(normal, ThemeColor::SecondaryText, line);
    account.set_text(texts.account);
    account.set_tooltip(texts.tooltip);
    place(account, 32, 72, 456, 24);
    auto& label = root.emplace_child<ThemedLabel>(normal, ThemeColor::Text, line);
    label.set_text(texts.label);
    place(label, 32, 122, 400, 22);
    frame_ = &root.emplace_child<FieldFrame>();
    place(*frame_, 32, 148, 456, 48);

    ui::TextFieldOptions field_options;
    field_options.password = true;
    field_options.max_length = max_secret_characters;
    auto field = ui_backend().create_text_field(field_options);
    field_ = &static_cast<ui::TextField&>(root.add_child(std::move(field)));
    field_->set_font(normal);
    field_->set_focusable(true);
    field_->set_accessible_name(texts.label);
    place(*field_, 46, 161, 364, 25);

    reveal_ = &root.emplace_child<ui::Button>("Show");
    reveal_->set_focusable(true);
    reveal_->set_accessible_name("Show the " + lowercase_first(texts.label));
    reveal_->set_painter([normal](ui::Canvas& c, const ui::Button& b) { draw_dialog_button(c, b, false, normal); });
    place(*reveal_, 418, 154, 62, 36);

    caps_lock_ = &root.emplace_child<ThemedLabel>(small, ThemeColor::Warning, line);
    place(*caps_lock_, 32, 204, 456, 20);

    auto& description = root.emplace_child<ThemedLabel>(small, texts.warning ? ThemeColor::Warning : ThemeColor::SecondaryText,
                                                  ui::text::word_break);
    description.set_text(texts.description);
    place(description, 32, 232, 456, 40);

    cancel_ = &root.emplace_child<ui::Button>("Cancel");
    cancel_->set_focusable(true);
    cancel_->set_painter([normal](ui::Canvas& c, const ui::Button& b) { draw_dialog_button(c, b, false, normal); });
    place(*cancel_, 262, 288, 100, 40);
    confirm_ = &root.emplace_child<ui::Button>(texts.confirm);
    confirm_->set_focusable(true);
    confirm_->set_painter([normal](ui::Canvas& c, const ui::Button& b) { draw_dialog_button(c, b, true, normal); });
    place(*confirm_, 374, 288, 114, 40);
    // An empty passphrase is a valid answer; an empty password is not.
    confirm_->set_enabled(kind_ == PasswordPromptKind::Passphrase);

    window_->host().set_default_button(confirm_);
    window_->host().set_cancel_button(cancel_);

    // The callbacks hold the dialog weakly: the window owns the views, the
    // dialog owns the window, and the window's destroy handler ends both.
    const std::weak_ptr<PasswordPrompt> weak = shared_from_this();
    field_->set_on_change([weak] {
      if (auto self = weak.lock()) self->update_confirm();
    });
    field_->set_on_focus([weak](bool focused) {
      if (auto self = weak.lock()) self->frame_->set_focused_field(focused);
    });
    reveal_->set_on_click([weak] {
      if (auto self = weak.lock()) self->toggle_reveal();
    });
    cancel_->set_on_click([weak] {
      if (auto self = weak.lock()) self->finish(false);
    });
    confirm_->set_on_click([weak] {
      if (auto self = weak.lock()) self->finish(true);
    });
    window_->set_on_close_request([weak] {
      if (auto self = weak.lock()) self->finish(false);
      return false;
    });
    window_->set_on_destroy([weak] {
      if (auto self = weak.lock()) {
        self->stop_caps_lock_poll();
        self->answer(std::nullopt);
        self->gone_ = true;
      }
    });
    // The hint follows the key's state, whether or not a key reaches the
    // field; at the first tick it shows a Caps Lock that was already on.
    caps_lock_timer_ = ui_backend().start_timer(caps_lock_poll_ms, [weak] {
      if (auto self = weak.lock()) self->update_caps_lock();
    });
    sweep();
    open_prompts().push_back(shared_from_this());
    window_->present();
    field_->focus();
  }

 private:
  static std::string lowercase_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
  }

  void toggle_reveal() {
    revealed_ = !revealed_;
    field_->set_revealed(revealed_);
    reveal_->set_text(revealed_ ? "Hide" : "Show");
    reveal_->set_accessible_name((revealed_ ? "Hide the " : "Show the ") + lowercase_first(field_->accessible_name()));
    reveal_->invalidate();
    // Back to the field with the caret at the end, nothing selected, so that
    // the next key adds to the secret instead of replacing it.
    std::string text = field_->text();
    int characters = 0;
    for (const char c : text)
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    wipe(text);
    field_->focus();
    field_->select_range(characters, characters);
  }

  // Only while the UI runs: a prompt still open when the program ends is
  // destroyed after its backend, and must not reach for it then.
  void stop_caps_lock_poll() {
    if (caps_lock_timer_ != 0) ui_backend().stop_timer(caps_lock_timer_);
    caps_lock_timer_ = 0;
  }

  void update_caps_lock() {
    const bool on = ui_backend().caps_lock_on();
    if (on == caps_lock_shown_) return;
    caps_lock_shown_ = on;
    caps_lock_->set_text(on ? "Caps Lock is on" : "");
    caps_lock_->invalidate();
  }

  void update_confirm() {
    confirm_->set_enabled(kind_ == PasswordPromptKind::Passphrase || !field_->text().empty());
  }

  void finish(bool confirm) {
    std::optional<std::string> result;
    if (confirm) {
      std::string text = field_->text();
      if (text.empty() && kind_ != PasswordPromptKind::Passphrase) {
        wipe(text);
        return;  // Enter on an empty password leaves the dialog open.
      }
      result = std::move(text);
    }
    field_->set_text({});
    field_->clear_undo();
    stop_caps_lock_poll();
    answer(std::move(result));
    // The window goes once its callbacks have returned.
    auto self = shared_from_this();
    post_to_ui([self] {
      if (self->window_) self->window_->close();
    });
  }

  void answer(std::optional<std::string> result) {
    if (auto done = std::move(done_)) {
      done_ = nullptr;
      done(std::move(result));
    } else if (result) {
      wipe(*result);
    }
  }

  // The open dialogs (UI thread only): each lives until its window is gone.
  static std::vector<std::shared_ptr<PasswordPrompt>>& open_prompts() {
    static std::vector<std::shared_ptr<PasswordPrompt>> prompts;
    return prompts;
  }
  // Never from the dialog's own callbacks: a window is not destroyed while it runs them.
  static void sweep() {
    auto& prompts = open_prompts();
    std::erase_if(prompts, [](const std::shared_ptr<PasswordPrompt>& prompt) { return prompt->gone_; });
  }

  PasswordPromptKind kind_;
  std::function<void(std::optional<std::string>)> done_;
  std::unique_ptr<ui::Window> window_;
  ui::TextField* field_ = nullptr;
  FieldFrame* frame_ = nullptr;
  ui::Button* reveal_ = nullptr;
  ThemedLabel* caps_lock_ = nullptr;
  ui::Button* cancel_ = nullptr;
  ui::Button* confirm_ = nullptr;
  ui::TimerId caps_lock_timer_ = 0;
  bool revealed_ = false;
  bool caps_lock_shown_ = false;
  bool gone_ = false;  // the window was destroyed
};

}  // namespace

PasswordPromptTexts password_prompt_texts(const Server& server, PasswordPromptKind kind, const std::string& subject,
                                          const std::string& notice) {
  PasswordPromptTexts texts;
  texts.account = server.user + "@" + server.host;
  texts.tooltip = texts.account;  // the whole host, never the port
  if (server.port != 22) texts.account += ":" + std::to_string(server.port);
  switch (kind) {
    case PasswordPromptKind::Password:
      texts.title = "Connect to " + server.name;
      texts.label = "Password";
      texts.confirm = "Connect";
      texts.description = "Used only to connect to this server.\nYour password is never saved.";
      break;
    case PasswordPromptKind::Passphrase:
      texts.title = "Connect to " + server.name;
      texts.label = "Key passphrase";
      texts.confirm = "Connect";
      texts.description = "Enter the passphrase to unlock your private key.\nYour passphrase is never saved.";
      break;
    case PasswordPromptKind::Sudo: {
      texts.title = "Authorize elevated access";
      texts.label = "Sudo password";
      texts.confirm = "Authorize";
      const std::string access = subject.empty() ? "Allow Tovel Cove to access this server’s protected apps."
                                                 : "Allow Tovel Cove to access " + subject + ".";
      texts.description = notice.empty() ? access + "\nYour password is never saved." : notice + "\n" + access;
      texts.warning = !notice.empty();
      break;
    }
  }
  return texts;
}

void show_password_prompt(ui::Window* owner, const Server& server, PasswordPromptKind kind, const std::string& subject,
                          const std::string& notice, std::function<void(std::optional<std::string>)> done) {
  const PasswordPromptTexts texts =
      password_prompt_texts(server, kind, kind == PasswordPromptKind::Sudo ? subject : std::string(),
                            kind == PasswordPromptKind::Sudo ? notice : std::string());
  auto prompt = std::make_shared<PasswordPrompt>(kind, std::move(done));
  try {
    prompt->open(owner, texts);
  } catch (const std::exception&) {
    throw std::runtime_error("Could not show the password prompt.");
  }
}

}  // namespace tc
