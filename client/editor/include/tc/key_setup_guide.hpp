// The second step of the server editor, "Authorize This Device": a scrolling
// panel that asks which system the server runs and then shows, for that
// system, how to turn on its SSH service, how to reach it, and the command
// that authorises the new key, with copy buttons and disclosures that show
// each command in full.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/server_editor_model.hpp"
#include "tc/servers.hpp"
#include "tc/ui/backend.hpp"
#include "tc/ui/view.hpp"

namespace tc {

// The guide's children; the system tabs are the values of ServerSystem.
namespace guide {
inline constexpr int question = 1200;
inline constexpr int step1_heading = 1204;
inline constexpr int step1_text = 1205;
inline constexpr int step2_heading = 1212;
inline constexpr int step2_text = 1213;
inline constexpr int authorize_heading = 1214;
inline constexpr int authorize_text = 1215;
inline constexpr int by_hand_text = 1217;
inline constexpr int closing_note = 1047;
inline constexpr int linux_tab = 1201;
inline constexpr int windows_tab = 1202;
inline constexpr int mac_tab = 1203;
inline constexpr int copy_enable = 1206;
inline constexpr int copy_enable_fedora = 1209;
inline constexpr int copy_setup = 1042;
inline constexpr int copy_public_key = 1046;
inline constexpr int show_enable = 1207;
inline constexpr int show_fedora = 1210;
inline constexpr int show_setup = 1216;
inline constexpr int by_hand = 1044;
inline constexpr int enable_box = 1208;
inline constexpr int fedora_box = 1211;
inline constexpr int setup_box = 1043;
inline constexpr int key_box = 1045;
}  // namespace guide

enum class GuideItemKind { Heading, Text, Tab, Button, Disclosure, CommandBox };

struct GuideItem {
  int id = 0;
  GuideItemKind kind = GuideItemKind::Text;
  ui::Rect rect;     // in content coordinates (before scrolling)
  std::string text;  // a tab's plain name; a box's command with its line breaks
};

struct GuideState {
  ServerSystem system = ServerSystem::None;
  std::map<int, bool> expanded;  // disclosures; absent is closed
  std::string server_name;
  std::string user;
  std::string public_key;
};

struct GuideContent {
  std::vector<GuideItem> items;       // in placing order
  std::map<int, std::string> copy_texts;  // what each copy button copies
  int height = 0;
};

// Measures a wrapped text block's height for a width (heading font or not).
using MeasureText = std::function<int(const std::string& text, bool heading, int width)>;

// The content width for a guide of that width: room for the scroll bar and a margin.
int guide_content_width(int guide_width, int dpi);
// Lays the guide's content out for a content width. Throws "The key helper
// returned an invalid public key." when no setup command can be made.
GuideContent layout_guide(const GuideState& state, int width, int dpi, const MeasureText& measure);

class KeySetupGuide : public ui::View {
 public:
  KeySetupGuide();
  ~KeySetupGuide() override;

  // Told after every pick of a system.
  void set_on_pick(std::function<void()> on_pick) { on_pick_ = std::move(on_pick); }
  // The window that owns the clipboard and error boxes.
  void set_window(ui::Window* window) { window_ = window; }

  // The server and the key line to show; the pick stays.
  void show(const Server& server, const std::string& public_key);
  ServerSystem system() const noexcept { return state_.system; }
  // Picks a system as a click on its tab does.
  void pick(ServerSystem system);
  // Opens or closes a disclosure as a click on it does.
  void toggle(int disclosure);
  void copy(int button);
  int scroll() const noexcept { return scroll_; }
  int content_height() const noexcept { return content_height_; }
  void scroll_to(int position);
  // Scrolls a child into view.
  void reveal(View& child);
  ui::View* child(int id) const;
  ui::View& first_tab() const { return *child(guide::linux_tab); }
  // Ends the "Copied" timers (the window is going away).
  void stop_timers() { copied_timers_.clear(); }

  void layout();
  void paint(ui::Canvas& canvas) override;
  bool on_mouse(const ui::MouseEvent& event) override;
  bool on_key(const ui::KeyEvent& event) override;
  void on_bounds_changed() override;

 private:
  class Item;
  class Box;
  void restore_label(int button);
  void copy_box(View& box);

  GuideState state_;
  std::map<int, ui::View*> children_;
  std::map<int, ui::Rect> rects_;
  std::map<int, std::string> copy_texts_;
  std::map<int, ui::Timer> copied_timers_;
  int scroll_ = 0;
  int content_height_ = 0;
  bool laying_out_ = false;
  int drag_from_ = -1;  // pointer y where a thumb drag began, -1 for none
  int drag_scroll_ = 0;
  std::function<void()> on_pick_;
  ui::Window* window_ = nullptr;
};

}  // namespace tc
