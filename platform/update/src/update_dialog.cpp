// The update dialog on the UI layer, in the program's palette: a headline, a
// line of detail, the release notes or a progress bar, and one or two
// buttons at the bottom right.
#include "update_dialog.hpp"

#include <algorithm>
#include <stdexcept>

#include "tc/ui.hpp"

namespace tc::platform::update {
namespace {

// Shows the stages of an update in one fixed-size window. All views are created once, and show()
// then fills, hides and places them from what dialog_content returns for the state, so wording and
// layout stay apart. progress() changes only the bar and the amount, so a download can report
// often without a full show(). Clicks and close requests meet in choose(), which turns them into
// the install or dismiss action; the dialog does not change state or close by itself.
constexpr int client_width = 520;
constexpr int client_height = 380;

std::string version_line(const DialogFacts& facts) {
  return facts.app + " " + facts.new_version + " is available. You have version " + facts.current_version + ".";
}

// "12.3 MB": decimal megabytes with one decimal.
std::string megabytes(std::uint64_t bytes) {
  // Adding half a tenth rounds to the nearest tenth in whole numbers: 12,345,678 bytes give 123
  // tenths, shown as "12.3 MB", and 999,950 bytes carry over to "1.0 MB".
  const std::uint64_t tenths = (bytes + 50'000) / 100'000;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// A thin bar filled in the accent colour as far as the download got.
class ProgressBar : public ui::View {
 public:
  void set_fraction(double fraction) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Skips the repaint when nothing changed, as progress may be reported far more often than the
    // bar moves.
    if (fraction == fraction_) return;
    fraction_ = fraction;
    invalidate();
  }
  void paint(ui::Canvas& canvas) override {
    const ui::Rect all = local_bounds();
    const int corner = all.height();
    canvas.rounded_rect(all, corner, theme_color(ThemeColor::Panel), ui::Pen{theme_color(ThemeColor::Border), 1});
    // Rounded to the nearest pixel: half of a bar 456 wide fills 228. A fill narrower than the
    // bar's height is widened to that height so that its rounded ends have room; at zero nothing
    // is drawn.
    const int filled = static_cast<int>(fraction_ * all.width() + 0.5);
    if (filled > 0)
      canvas.rounded_rect({all.left, all.top, all.left + std::max(filled, corner), all.bottom}, corner,
                          theme_color(ThemeColor::Accent), std::nullopt);
  }
  bool hit_test(ui::Point) const override { return false; }

 private:
  double fraction_ = 0;
};

class Dialog : public UpdateDialog, public std::enable_shared_from_this<Dialog> {
 public:
  explicit Dialog(DialogActions actions) : actions_(std::move(actions)) {}

  // Runs apart from the constructor because shared_from_this works only once a shared_ptr owns the
  // object; open() keeps that order. The coordinates below are unscaled design units that place()
  // converts.
  void build() {
    ui::WindowOptions options;
    options.title = update_dialog_caption;
    options.size = {client_width, client_height};
    options.min_size = options.size;
    options.resizable = false;
    window_ = ui_backend().create_window(options);
    if (!window_) throw std::runtime_error("Could not show the update dialog.");
    apply_window_theme(*window_);
    window_->host().set_background(theme_color(ThemeColor::Window));
    const int dpi = window_->dpi();
    normal_ = ui::Font::pixels(15, 400, dpi);
    const ui::Font headline_font = ui::Font::pixels(24, 600, dpi);
    ui::View& root = window_->root();
    constexpr unsigned line = ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis;

    headline_ = &root.emplace_child<ThemedLabel>(headline_font, ThemeColor::Text, line);
    place(*headline_, 32, 28, 456, 36);
    detail_ = &root.emplace_child<ThemedLabel>(normal_, ThemeColor::SecondaryText, ui::text::word_break);
    place(*detail_, 32, 72, 456, 44);
    notes_title_ = &root.emplace_child<ThemedLabel>(ui::Font::pixels(13, 600, dpi), ThemeColor::Text, line);
    notes_title_->set_text("What's new");
    place(*notes_title_, 32, 120, 456, 20);
    notes_frame_ = &root.emplace_child<FieldFrame>();
    place(*notes_frame_, 32, 144, 456, 148);
    notes_ = &static_cast<ui::TextView&>(root.add_child(ui_backend().create_text_view()));
    notes_->set_font(normal_);
    notes_->set_focusable(true);
    notes_->set_accessible_name("Release notes");
    // Inset from the frame by 12 at the sides and 10 above and below, so the text does not touch
    // the border.
    place(*notes_, 44, 154, 432, 128);
    // The bar and the amount lie over the area of the notes. That works because no state asks for
    // both; a state that did would need a new layout.
    bar_ = &root.emplace_child<ProgressBar>();
    place(*bar_, 32, 136, 456, 8);
    amount_ = &root.emplace_child<ThemedLabel>(ui::Font::pixels(13, 400, dpi), ThemeColor::SecondaryText, line);
    place(*amount_, 32, 152, 456, 20);

    // The painters copy the font instead of reaching into the dialog, so they do not depend on its
    // lifetime.
    const ui::Font font = normal_;
    secondary_ = &root.emplace_child<ui::Button>();
    secondary_->set_focusable(true);
    secondary_->set_painter([font](ui::Canvas& c, const ui::Button& b) { draw_dialog_button(c, b, false, font); });
    place(*secondary_, 262, 312, 100, 40);
    primary_ = &root.emplace_child<ui::Button>();
    primary_->set_focusable(true);
    primary_->set_painter([font](ui::Canvas& c, const ui::Button& b) { draw_dialog_button(c, b, true, font); });
    place(*primary_, 374, 312, 114, 40);

    // The window owns the views and the dialog owns the window: the views'
    // handlers hold the dialog weakly.
    const std::weak_ptr<Dialog> weak = shared_from_this();
    // Locking also keeps the dialog alive while choose() runs, even if the action drops the last
    // other reference to it.
    secondary_->set_on_click([weak] {
      if (auto self = weak.lock()) self->choose(false);
    });
    primary_->set_on_click([weak] {
      if (auto self = weak.lock()) self->choose(true);
    });
    window_->set_on_close_request([weak] {
      if (auto self = weak.lock()) self->choose(false);
      return false;
    });
  }

  void show(DialogState state, const DialogFacts& facts) override {
    // After closing, late calls are ignored and state() keeps the last state that was shown.
    if (!is_open()) return;
    state_ = state;
    const DialogContent content = dialog_content(state, facts);
    headline_->set_text(content.headline);
    detail_->set_text(content.detail);
    notes_title_->set_visible(content.notes);
    notes_frame_->set_visible(content.notes);
    notes_->set_visible(content.notes);
    notes_->set_text(content.notes ? facts.notes : std::string());
    bar_->set_visible(content.progress);
    amount_->set_visible(content.progress);
    progress(facts.received, facts.total);
    secondary_->set_text(content.secondary);
    secondary_->set_visible(!content.secondary.empty());
    // A button alone sits where the default button would.
    place(*secondary_, content.primary.empty() ? 388 : 262, 312, 100, 40);
    primary_->set_text(content.primary);
    primary_->set_visible(!content.primary.empty());
    ui::ViewHost& host = window_->host();
    host.set_default_button(content.primary.empty() ? nullptr : primary_);
    // Cancel goes to the secondary button if there is one, else to the primary, so a dialog with
    // only "Close" reacts to it too. While installing there is neither button, and both roles are
    // cleared.
    host.set_cancel_button(!content.secondary.empty() ? secondary_ : content.primary.empty() ? nullptr : primary_);
    if (!content.primary.empty())
      primary_->focus();
    else if (!content.secondary.empty())
      secondary_->focus();
  }

  void progress(std::uint64_t received, std::uint64_t total) override {
    if (!is_open()) return;
    // A total of 0 means the size is not known yet: the bar stays empty and the amount blank, and
    // the division is avoided.
    bar_->set_fraction(total == 0 ? 0.0 : static_cast<double>(received) / static_cast<double>(total));
    amount_->set_text(total == 0 ? std::string() : megabytes(received) + " of " + megabytes(total));
  }

  void present() override {
    if (is_open()) window_->present();
  }

  void close() override {
    if (window_ && window_->is_open()) window_->close();
  }

  bool is_open() const override { return window_ && window_->is_open(); }
  DialogState state() const override { return state_; }
  ui::Window* window() override { return window_.get(); }

 private:
  void place(ui::View& view, int x, int y, int w, int h) const {
    const int dpi = window_->dpi();
    // Scales the edges, not the width and height, so views that share an edge in the design share
    // it in pixels too, whatever the rounding.
    view.set_bounds({ui::scale(x, dpi), ui::scale(y, dpi), ui::scale(x + w, dpi), ui::scale(y + h, dpi)});
  }

  void choose(bool primary) {
    // The primary button installs only in the available state; elsewhere it reads "Close" and
    // dismisses. Close requests arrive here in the other states as well, so dismiss can be called
    // during installing, although no button is shown.
    const bool install = primary && state_ == DialogState::available;
    if (install) {
      if (actions_.install) actions_.install();
    } else if (actions_.dismiss) {
      actions_.dismiss();
    }
  }

  DialogActions actions_;
  // Owns the views; the raw pointers below are borrowed from its view tree and are of use only
  // while it exists.
  std::unique_ptr<ui::Window> window_;
  ui::Font normal_;
  ThemedLabel* headline_ = nullptr;
  ThemedLabel* detail_ = nullptr;
  ThemedLabel* notes_title_ = nullptr;
  FieldFrame* notes_frame_ = nullptr;
  ui::TextView* notes_ = nullptr;
  ProgressBar* bar_ = nullptr;
  ThemedLabel* amount_ = nullptr;
  ui::Button* secondary_ = nullptr;
  ui::Button* primary_ = nullptr;
  DialogState state_ = DialogState::checking;
};

}  // namespace

// Depends on nothing but its arguments. A button label left empty is the sign for show() to hide
// that button, so a new state needs at least one label if the user is to have a button.
DialogContent dialog_content(DialogState state, const DialogFacts& facts) {
  DialogContent content;
  switch (state) {
    case DialogState::checking:
      content.headline = "Checking for updates…";
      content.detail = "Looking for a newer version of " + facts.app + ".";
      content.secondary = "Cancel";
      break;
    case DialogState::up_to_date:
      content.headline = "You're up to date";
      content.detail = facts.app + " " + facts.current_version + " is the newest version available.";
      content.primary = "Close";
      break;
    case DialogState::check_failed:
      content.headline = "Could not check for updates";
      content.detail = facts.message;
      content.primary = "Close";
      break;
    case DialogState::available:
      content.headline = "A new version is available";
      content.detail = version_line(facts);
      // Without release notes the heading and the frame are hidden as well, instead of showing an
      // empty box.
      content.notes = !facts.notes.empty();
      content.secondary = "Later";
      content.primary = "Install";
      break;
    case DialogState::downloading:
      content.headline = "Downloading the update…";
      content.detail = facts.app + " " + facts.new_version + " is being downloaded and checked.";
      content.progress = true;
      content.secondary = "Cancel";
      break;
    case DialogState::installing:
      content.headline = "Installing the update…";
      content.detail = "The update was downloaded and its signature checked.";
      break;
    case DialogState::install_failed:
      content.headline = "The update was not installed";
      content.detail = facts.message;
      content.primary = "Close";
      break;
  }
  return content;
}

std::shared_ptr<UpdateDialog> UpdateDialog::open(DialogActions actions) {
  auto dialog = std::make_shared<Dialog>(std::move(actions));
  // Creates the window but neither fills nor presents it: the caller goes on with show() and
  // present(). If build() throws, the half-made dialog is released here and the caller gets none.
  dialog->build();
  return dialog;
}

}  // namespace tc::platform::update
