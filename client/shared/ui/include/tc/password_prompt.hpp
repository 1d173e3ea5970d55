// The credential prompt: one secret for one server (its SSH password, its
// key's passphrase, or a sudo password for elevated access on it). The
// secret is handed to the caller once and never kept.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tc/servers.hpp"
#include "tc/ui/backend.hpp"

namespace tc {

enum class PasswordPromptKind : std::int32_t { Password = 0, Passphrase = 1, Sudo = 2 };

inline constexpr char password_prompt_caption[] = "Connect — Tovel Cove";

// UI thread. Opens the dialog (owned by the window when there is one) and
// returns at once; `done` runs once on the UI thread with the entered text,
// or nothing when the user cancelled or closed the dialog. The caller wipes
// the text after use. Throws "Could not show the password prompt." when the
// dialog cannot be opened. `subject` and `notice` are shown for Sudo only.
void show_password_prompt(ui::Window* owner, const Server& server, PasswordPromptKind kind,
                          const std::string& subject, const std::string& notice,
                          std::function<void(std::optional<std::string>)> done);

// The texts the dialog shows.
struct PasswordPromptTexts {
  std::string title;
  std::string account;  // user@host, and :port unless it is 22
  std::string label;
  std::string confirm;
  std::string description;
  bool warning = false;  // the description is the notice of a failed attempt
  std::string tooltip;   // the account line's: user@host, the host whole, no port
};
PasswordPromptTexts password_prompt_texts(const Server& server, PasswordPromptKind kind, const std::string& subject,
                                          const std::string& notice);

}  // namespace tc
