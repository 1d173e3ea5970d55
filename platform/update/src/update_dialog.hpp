#pragma once
// The update dialog: one small themed window that follows a check from
// "checking" to its answer, and an install from download to hand-off.
// UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tc::ui {
class Window;
}

namespace tc::platform::update {

inline constexpr char update_dialog_caption[] = "Update — Tovel Cove";

enum class DialogState { checking, up_to_date, check_failed, available, downloading, installing, install_failed };

struct DialogFacts {
  std::string app = "Tovel Cove";
  std::string current_version;
  std::string new_version;
  std::string notes;
  std::string message;            // why a check or an install failed
  std::uint64_t received = 0;     // while downloading
  std::uint64_t total = 0;
};

// What the dialog shows in a state: empty texts and buttons are left out.
struct DialogContent {
  std::string headline;
  std::string detail;
  bool notes = false;      // the release notes below the detail
  bool progress = false;   // a progress bar below the detail
  std::string secondary;   // left button (Later, Cancel)
  std::string primary;     // right, default button (Install, Close)
};
DialogContent dialog_content(DialogState state, const DialogFacts& facts);

// The user's choices. `install` comes from Install; `dismiss` from every
// other button and from closing the window, whatever the state.
struct DialogActions {
  std::function<void()> install;
  std::function<void()> dismiss;
};

class UpdateDialog {
 public:
  // Opens the window (not yet shown). Throws std::runtime_error when it cannot.
  static std::shared_ptr<UpdateDialog> open(DialogActions actions);
  virtual ~UpdateDialog() = default;

  virtual void show(DialogState state, const DialogFacts& facts) = 0;
  // Only the progress of a download, without a new layout.
  virtual void progress(std::uint64_t received, std::uint64_t total) = 0;
  virtual void present() = 0;
  // Closes the window without reporting a choice.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  virtual DialogState state() const = 0;
  virtual ui::Window* window() = 0;
};

}  // namespace tc::platform::update
