// The key setup guide: its content laid out as data (tested without a
// display), and the panel that shows it with painted tabs, buttons and
// command boxes that scroll with it.
#include "tc/key_setup_guide.hpp"

#include <algorithm>
#include <stdexcept>

#include "tc/key_commands.hpp"
#include "tc/ui.hpp"

namespace tc {
namespace {

using ui::scale;

// Both arrows end in two spaces, so a name can be added straight after them.
constexpr char open_arrow[] = "\u25BE  ";
constexpr char closed_arrow[] = "\u25B8  ";

// layout() measures with these text and heading fonts and Item::paint draws with them. Change them
// here for both, or the measured heights no longer fit the drawn text.
ui::Font text_font(int dpi) { return ui::Font::pixels(14, 400, dpi); }
ui::Font heading_font(int dpi) { return ui::Font::pixels(14, 600, dpi); }
ui::Font code_font(int dpi) { return ui::Font::pixels(12, 400, dpi, ui::FontRole::Monospace); }

// Any id but the Linux and Windows tabs reads as macOS, so pass only tab ids.
const char* system_name(int tab) {
  switch (tab) {
    case guide::linux_tab: return "Linux";
    case guide::windows_tab: return "Windows";
    default: return "macOS";
  }
}

// restore_label() puts this text back after "Copied", so it has to match the labels that
// layout_guide gives the same buttons. Both enable buttons share the last one.
std::string copy_label(int button) {
  if (button == guide::copy_public_key) return "Copy Public Key";
  if (button == guide::copy_setup) return "Copy Setup Command";
  return "Copy Enable SSH Command";
}

// Decides two things: which buttons get the narrower width in GuideBuilder::button, and which
// labels layout() may leave at "Copied".
bool is_copy_button(int id) {
  return id == guide::copy_enable || id == guide::copy_enable_fedora || id == guide::copy_setup ||
         id == guide::copy_public_key;
}

// Places the blocks one under the other, as the guide shows them.
class GuideBuilder {
 public:
  // y_ is set through s(), which reads dpi_, so dpi_ has to stay declared before y_. The state and
  // the measure function are held by reference and must outlive the builder.
  GuideBuilder(const GuideState& state, int width, int dpi, const MeasureText& measure)
      : state_(state), width_(width), dpi_(dpi), measure_(measure), y_(s(4)) {}

  int s(int value) const { return scale(value, dpi_); }
  // A disclosure that was never toggled has no entry and counts as closed.
  bool open(int disclosure) const {
    const auto it = state_.expanded.find(disclosure);
    return it != state_.expanded.end() && it->second;
  }
  std::string arrow(int disclosure) const { return open(disclosure) ? open_arrow : closed_arrow; }

  // The height comes from wrapping the text at the full width. If it measures 20 and s() leaves
  // values unchanged, the block is 22 high and the next one starts 32 below its top, a gap of 10.
  void text(int id, const std::string& text, bool heading) {
    const int h = measure_(text, heading, width_);
    add(id, heading ? GuideItemKind::Heading : GuideItemKind::Text, {0, y_, width_, y_ + h + s(2)}, text);
    y_ += h + s(12);
  }
  // Copy buttons stop at 230 scaled units, or at the content width if that is less; disclosures
  // take the whole width. The step of 42 leaves 8 under a height of 34.
  void button(int id, const std::string& text, GuideItemKind kind = GuideItemKind::Button) {
    const int w = is_copy_button(id) ? std::min(s(230), width_) : width_;
    add(id, kind, {0, y_, w, y_ + s(34)}, text);
    y_ += s(42);
  }
  void disclosure(int id, const std::string& name) { button(id, arrow(id) + name, GuideItemKind::Disclosure); }
  // The key is a single line, so its box is lower than the ones for scripts. Either way 12 units
  // stay free below.
  void box(int id, const std::string& command) {
    const bool key_box = id == guide::key_box;
    add(id, GuideItemKind::CommandBox, {0, y_, width_, y_ + s(key_box ? 86 : 140)}, command);
    y_ += s(key_box ? 98 : 152);
  }
  // The copy text is stored even while the box is closed, so the button works without showing the
  // command. The box itself becomes an item only when its disclosure is open.
  void command(int copy, int disclosure_id, int box_id, const std::string& label, const std::string& command_text) {
    content_.copy_texts[copy] = command_text;
    button(copy, label);
    this->disclosure(disclosure_id, "Show command");
    if (open(disclosure_id)) box(box_id, command_text);
  }
  // Three equal tabs with two gaps. For a width of 400 and a gap of 12 each is (400 - 24) / 3 =
  // 125 wide, at 0, 137 and 274; the pixel lost in the division stays free on the right.
  void tabs() {
    const int gap = s(12);
    const int t = (width_ - 2 * gap) / 3;
    const int h = s(76);
    add(guide::linux_tab, GuideItemKind::Tab, {0, y_, t, y_ + h}, "Linux");
    add(guide::windows_tab, GuideItemKind::Tab, {t + gap, y_, 2 * t + gap, y_ + h}, "Windows");
    add(guide::mac_tab, GuideItemKind::Tab, {2 * t + 2 * gap, y_, 3 * t + 2 * gap, y_ + h}, "macOS");
    y_ += s(96);
  }

  // Moves the content out, so the builder is spent after this call. The height includes the gap
  // under the last block.
  GuideContent finish() {
    content_.height = y_;
    return std::move(content_);
  }
  GuideContent& content() { return content_; }

 private:
  // Only records the item; the caller moves y_ on. An id should be added once per layout, because
  // layout() keeps one rectangle for each id.
  void add(int id, GuideItemKind kind, ui::Rect rect, std::string text) {
    content_.items.push_back({id, kind, rect, std::move(text)});
  }

  const GuideState& state_;
  int width_;
  int dpi_;
  const MeasureText& measure_;
  int y_;
  GuideContent content_;
};

}  // namespace

// Leaves room for the scroll gutter, whose 17 units match scroll_thumb(), and 12 more beside it. A
// narrow panel can make this zero or negative, which layout() checks for.
int guide_content_width(int guide_width, int dpi) { return guide_width - scale(17, dpi) - scale(12, dpi); }

// The order of the builder calls is the order on screen. Throws when the public key line is
// refused, but only once a system is picked, because the setup command is not built before that.
GuideContent layout_guide(const GuideState& state, int width, int dpi, const MeasureText& measure) {
  GuideBuilder b(state, width, dpi, measure);
  b.text(guide::question, "What is " + state.server_name + " running?", true);
  b.tabs();
  const ServerSystem system = state.system;
  if (system == ServerSystem::None) return b.finish();

  // Linux has no step about reaching the server, so its branch renumbers this heading to 2.
  std::string authorize_heading = "3. Authorize this device";
  if (system == ServerSystem::Linux) {
    b.text(guide::step1_heading, "1. Enable SSH, if necessary", true);
    b.text(guide::step1_text,
           "Most Linux servers already have SSH enabled. If yours doesn\u2019t, choose the command for your "
           "distribution:",
           false);
    struct Distribution {
      int disclosure, copy, box;
      const char* name;
      const char* command;
    };
    const Distribution distributions[] = {
        {guide::show_enable, guide::copy_enable, guide::enable_box, "Ubuntu / Debian example",
         "sudo apt-get update && sudo apt-get install -y openssh-server && sudo systemctl enable --now ssh"},
        {guide::show_fedora, guide::copy_enable_fedora, guide::fedora_box, "Fedora example",
         "sudo dnf install -y openssh-server && sudo systemctl enable --now sshd"},
    };
    // Unlike GuideBuilder::command, the copy button is hidden here along with the box. The reader
    // has to open a distribution first, which keeps the two commands from being mixed up.
    for (const Distribution& d : distributions) {
      b.disclosure(d.disclosure, d.name);
      if (b.open(d.disclosure)) {
        b.content().copy_texts[d.copy] = d.command;
        b.button(d.copy, "Copy Enable SSH Command");
        b.box(d.box, d.command);
      }
    }
    authorize_heading = "2. Authorize this device";
  } else {
    b.text(guide::step1_heading, "1. Enable SSH", true);
    if (system == ServerSystem::Windows) {
      b.text(guide::step1_text,
             "On the Windows server, open PowerShell using Run as administrator, then run this command.", false);
      b.command(guide::copy_enable, guide::show_enable, guide::enable_box, "Copy Enable SSH Command",
                windows_enable_ssh_script());
    } else {
      b.text(guide::step1_text,
             "On the server Mac, open System Settings \u2192 General \u2192 Sharing. Turn on Remote Login and allow "
             "your account in its details.",
             false);
    }
    // The advice to choose Private belongs to windows_enable_ssh_script(), whose firewall rule
    // lets port 22 in on the Private and Domain profiles only.
    b.text(guide::step2_heading, "2. Make the server reachable", true);
    b.text(guide::step2_text,
           system == ServerSystem::Windows
               ? "On your trusted home or work network, open Settings \u2192 Network & internet \u2192 Wi-Fi or "
                 "Ethernet \u2192 network properties, and choose Private.\n\nConnect both devices to the same network. "
                 "Use the Windows computer name or its IP address from Settings \u2192 Network & internet."
               : "Connect both devices to the same network and keep the Mac awake. Use its .local hostname from "
                 "Sharing, or its IP address from System Settings \u2192 Network.",
           false);
  }

  b.text(guide::authorize_heading, authorize_heading, true);
  const bool windows = system == ServerSystem::Windows;
  b.text(guide::authorize_text,
         "On " + state.server_name + ", sign in as " + state.user + ". Run the setup command in " +
             (windows ? "PowerShell.\n\nIf this account is an administrator, open PowerShell using Run as "
                        "administrator with the same account."
                      : "Terminal."),
         false);
  // Linux and macOS share the POSIX command. Either call throws for a key line that is not
  // accepted, and layout() catches it.
  const std::string setup = windows ? key_setup_command_powershell(state.public_key)
                                    : key_setup_command_posix(state.public_key);
  b.command(guide::copy_setup, guide::show_setup, guide::setup_box, "Copy Setup Command", setup);
  b.disclosure(guide::by_hand, "Or authorize the public key yourself");
  if (b.open(guide::by_hand)) {
    b.text(guide::by_hand_text,
           windows ? "Add the key to %USERPROFILE%\\.ssh\\authorized_keys for a standard account, or "
                     "%ProgramData%\\ssh\\administrators_authorized_keys for an administrator."
                   : "Add this public key to ~/.ssh/authorized_keys for your server account, or give it to your "
                     "administrator.",
           false);
    // Stored only while the disclosure is open, which is also the only time its button is laid
    // out.
    b.content().copy_texts[guide::copy_public_key] = state.public_key;
    b.button(guide::copy_public_key, "Copy Public Key");
    b.box(guide::key_box, state.public_key);
  }
  b.text(guide::closing_note, "Only the public key is shared. Tovel Cove keeps the private key on this device.",
         false);
  return b.finish();
}

// ---------------------------------------------------------------- the panel

// A text block, a system tab, a copy button or a disclosure.
class KeySetupGuide::Item : public ui::Button {
 public:
  // Whether the item takes the focus is settled here from the first kind and does not follow later
  // changes.
  Item(KeySetupGuide& guide, int id, GuideItemKind kind) : guide_(guide), id_(id), kind_(kind) {
    set_focusable(kind != GuideItemKind::Heading && kind != GuideItemKind::Text);
    if (focusable()) set_cursor(ui::Cursor::Pointer);
  }
  // layout() uses this to turn blocks created as Text into Heading. Switching between text and a
  // clickable kind would leave the focus setting and the cursor wrong.
  void set_kind(GuideItemKind kind) { kind_ = kind; }

  void paint(ui::Canvas& canvas) override {
    const int dpi = host() ? host()->dpi() : 96;
    const ui::Rect r = local_bounds();
    switch (kind_) {
      case GuideItemKind::Heading:
      case GuideItemKind::Text:
        canvas.draw_text(text(), r, kind_ == GuideItemKind::Heading ? heading_font(dpi) : text_font(dpi),
                         theme_color(id_ == guide::closing_note ? ThemeColor::SecondaryText : ThemeColor::Text),
                         ui::text::word_break);
        // Text cannot have the focus, so it returns before the focus ring below.
        return;
      case GuideItemKind::Tab: {
        // The tab ids double as ServerSystem values; this comparison and the cast in the
        // constructor both depend on it.
        const bool picked = static_cast<int>(guide_.system()) == id_;
        const ThemeColor fill = picked ? ThemeColor::AccentTint : hot() ? ThemeColor::Hover : ThemeColor::Surface;
        const ui::Pen pen = picked ? ui::Pen{theme_color(ThemeColor::Link), scale(2, dpi)}
                                   : ui::Pen{theme_color(ThemeColor::Border), scale(1, dpi)};
        canvas.rounded_rect(r.inset(1), scale(12, dpi), theme_color(fill), pen);
        // The check mark is added only while drawing, so text() stays the plain system name.
        canvas.draw_text((picked ? "\u2713  " : "") + text(), r, heading_font(dpi),
                         theme_color(picked ? ThemeColor::Link : ThemeColor::Text),
                         ui::text::single_line | ui::text::center | ui::text::vcenter);
        break;
      }
      case GuideItemKind::Button:
        canvas.rounded_rect(r.inset(1), scale(8, dpi), theme_color(hot() ? ThemeColor::Hover : ThemeColor::Surface),
                            ui::Pen{theme_color(ThemeColor::Border), 1});
        canvas.draw_text(text(), r, text_font(dpi), theme_color(ThemeColor::Text),
                         ui::text::single_line | ui::text::center | ui::text::vcenter);
        break;
      case GuideItemKind::Disclosure:
        canvas.draw_text(text(), {r.left + scale(4, dpi), r.top, r.right, r.bottom}, text_font(dpi),
                         theme_color(hot() ? ThemeColor::Link : ThemeColor::Text),
                         ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis);
        break;
      // Command boxes are drawn by Box; an Item has nothing to draw for this kind.
      case GuideItemKind::CommandBox:
        break;
    }
    if (focused()) canvas.focus_rect(r.inset(4), theme_color(ThemeColor::Text));
  }
  // Headings and text never count as hit, so only the clickable kinds take the mouse.
  bool hit_test(ui::Point point) const override { return focusable() && View::hit_test(point); }
  // Brings an item into sight when the keyboard moves to one outside the visible part.
  void on_focus_changed(bool focused) override {
    Button::on_focus_changed(focused);
    if (focused) guide_.reveal(*this);
  }

 private:
  KeySetupGuide& guide_;
  int id_;
  GuideItemKind kind_;
};

// A read-only command: monospace, wrapped, scrolling on its own.
class KeySetupGuide::Box : public ui::View {
 public:
  explicit Box(KeySetupGuide& guide) : guide_(guide) { set_focusable(true); }

  // layout() calls this on every pass, including a resize or a toggle elsewhere, so the same
  // command often comes in again.
  void set_command(const std::string& command) {
    if (command == text()) return;  // keeps the position the user scrolled to
    set_text(command);
    offset_ = 0;
  }
  void paint(ui::Canvas& canvas) override {
    const ui::Rect r = local_bounds();
    canvas.rounded_rect(r, scale(6, dpi()), theme_color(ThemeColor::Surface),
                        ui::Pen{theme_color(focused() ? ThemeColor::Link : ThemeColor::Border), 1});
    ui::CanvasState state(canvas);
    const ui::Rect inner = text_area();
    canvas.clip(inner);
    // The rectangle has the full text height and is moved up by the offset; the clip hides the
    // rest. Its width has to equal the one text_height() wraps at, or the end of the command could
    // not be reached.
    canvas.draw_text(text(), {inner.left, inner.top - offset_, inner.right, inner.top - offset_ + text_height()},
                     code_font(dpi()), theme_color(ThemeColor::Text), ui::text::word_break);
  }
  bool on_mouse(const ui::MouseEvent& event) override {
    if (event.kind == ui::MouseEvent::Kind::Wheel) {
      // When the whole command fits, the wheel is left unhandled.
      if (max_offset() == 0) return false;
      // Half the speed of the panel: a delta of 120 at 96 dpi moves the box by 60 and the panel by
      // 120. A positive delta goes up.
      scroll_by(-ui::mul_div(event.wheel_delta, dpi(), 96) / 2);
      return true;
    }
    if (event.kind == ui::MouseEvent::Kind::Down) focus();
    return event.kind != ui::MouseEvent::Kind::Move;
  }
  bool on_key(const ui::KeyEvent& event) override {
    const int line = ui::measure_text("M", code_font(dpi())).height;
    // A page keeps one line in view from the page before: an area of 124 with lines of 16 moves by
    // 108. In a very low box it still moves by a line.
    const int page = std::max(line, text_area().height() - line);
    // The box has no partial selection, so both shortcuts copy the whole command.
    if (event.modifiers == ui::modifier::control && (event.key == ui::Key::C || event.key == ui::Key::A)) {
      guide_.copy_box(*this);
      return true;
    }
    if (event.modifiers != 0) return false;
    switch (event.key) {
      case ui::Key::Up: scroll_by(-line); return true;
      case ui::Key::Down: scroll_by(line); return true;
      case ui::Key::PageUp: scroll_by(-page); return true;
      case ui::Key::PageDown: scroll_by(page); return true;
      case ui::Key::Home: scroll_by(-offset_); return true;
      // The largest offset is enough from any position, since scroll_by() clamps the sum.
      case ui::Key::End: scroll_by(max_offset()); return true;
      default: return false;
    }
  }
  void on_focus_changed(bool focused) override {
    View::on_focus_changed(focused);
    if (focused) guide_.reveal(*this);
  }

 private:
  int dpi() const { return host() ? host()->dpi() : 96; }
  ui::Rect text_area() const { return local_bounds().inset(scale(10, dpi()), scale(8, dpi())); }
  // Wraps at the current width, so the result changes with the bounds and is measured again on
  // each call.
  int text_height() const {
    return ui::measure_text(text(), code_font(dpi()), ui::text::word_break, text_area().width()).height;
  }
  int max_offset() const { return std::max(0, text_height() - text_area().height()); }
  void scroll_by(int amount) {
    offset_ = std::clamp(offset_ + amount, 0, max_offset());
    invalidate();
  }

  KeySetupGuide& guide_;
  int offset_ = 0;
};

// All views are created once here; layout() then only fills, moves, shows and hides them. Each id
// that layout_guide can produce needs its view in this constructor, with a Box for the box ids,
// because layout() casts by item kind and does not check for null.
KeySetupGuide::KeySetupGuide() {
  // Creation order is the keyboard's order.
  for (int id : {guide::question, guide::step1_heading, guide::step1_text, guide::step2_heading, guide::step2_text,
                 guide::authorize_heading, guide::authorize_text, guide::by_hand_text, guide::closing_note}) {
    children_[id] = &emplace_child<Item>(*this, id, GuideItemKind::Text);
  }
  for (int id : {guide::linux_tab, guide::windows_tab, guide::mac_tab}) {
    auto& tab = emplace_child<Item>(*this, id, GuideItemKind::Tab);
    tab.set_text(system_name(id));
    tab.set_on_click([this, id] { pick(static_cast<ServerSystem>(id)); });
    children_[id] = &tab;
  }
  for (int id : {guide::copy_enable, guide::copy_enable_fedora, guide::copy_setup, guide::copy_public_key}) {
    auto& button = emplace_child<Item>(*this, id, GuideItemKind::Button);
    button.set_on_click([this, id] { copy(id); });
    children_[id] = &button;
  }
  for (int id : {guide::show_enable, guide::show_fedora, guide::show_setup, guide::by_hand}) {
    auto& button = emplace_child<Item>(*this, id, GuideItemKind::Disclosure);
    button.set_on_click([this, id] { toggle(id); });
    children_[id] = &button;
  }
  for (int id : {guide::enable_box, guide::fedora_box, guide::setup_box, guide::key_box})
    children_[id] = &emplace_child<Box>(*this);
  // Nothing shows until a layout gives it a place.
  for (auto& [id, view] : children_) view->set_visible(false);
}

KeySetupGuide::~KeySetupGuide() = default;

ui::View* KeySetupGuide::child(int id) const {
  const auto it = children_.find(id);
  return it == children_.end() ? nullptr : it->second;
}

// Keeps the picked system, the open disclosures and the scroll position; only the server details
// and the key change.
void KeySetupGuide::show(const Server& server, const std::string& public_key) {
  state_.server_name = server.name;
  state_.user = server.user;
  state_.public_key = public_key;
  layout();
}

// Systems share disclosure ids such as show_enable, so the open ones are cleared or they would
// carry over to the next system. Picking the same tab again also closes them and returns to the
// top. The callback runs last, when the new layout is in place.
void KeySetupGuide::pick(ServerSystem system) {
  state_.system = system;
  state_.expanded.clear();
  scroll_ = 0;
  layout();
  if (on_pick_) on_pick_();
}

void KeySetupGuide::toggle(int disclosure) {
  // A missing entry is created as false, so the first click opens the disclosure.
  state_.expanded[disclosure] = !state_.expanded[disclosure];
  layout();
  // Has to follow layout(), which sets the rectangles that reveal() reads.
  if (ui::View* button = child(disclosure)) reveal(*button);
}

void KeySetupGuide::copy(int button) {
  const auto it = copy_texts_.find(button);
  if (it == copy_texts_.end()) return;
  try {
    copy_to_clipboard(window_, it->second);
  } catch (const std::exception& e) {
    show_error(window_, e.what());
    return;
  }
  // Reached only when the clipboard call did not throw. The timer entry stored next also tells
  // layout() to leave this label alone.
  child(button)->set_text("Copied");
  // A click while it reads "Copied" starts the two seconds again.
  copied_timers_[button] = ui::Timer(ui_backend(), 2000, [this, button] { restore_label(button); });
}

void KeySetupGuide::copy_box(View& box) {
  try {
    copy_to_clipboard(window_, box.text());
  } catch (const std::exception& e) {
    show_error(window_, e.what());
  }
}

// Dropping the entry ends the "Copied" state, so later layouts write the label again. The text is
// also set here because no layout need follow.
void KeySetupGuide::restore_label(int button) {
  copied_timers_.erase(button);
  if (ui::View* view = child(button)) view->set_text(copy_label(button));
}

void KeySetupGuide::on_bounds_changed() { layout(); }

// Rebuilds the content from state_ and applies it to the views. Any change to state_ or to the
// width has to end in this call.
void KeySetupGuide::layout() {
  const int dpi = host() ? host()->dpi() : 96;
  const int width = guide_content_width(bounds().width(), dpi);
  // Leaves the previous layout untouched while the panel has no usable width.
  if (width <= 0) return;
  // While this is set reveal() does nothing, so a focus change during the pass cannot scroll by
  // rectangles that are half rebuilt.
  laying_out_ = true;
  GuideContent content;
  try {
    content = layout_guide(state_, width, dpi, [dpi](const std::string& text, bool heading, int w) {
      return ui::measure_text(text, heading ? heading_font(dpi) : text_font(dpi), ui::text::word_break, w).height;
    });
  } catch (const std::exception& e) {
    // A key line the commands refuse: the question and tabs stay usable.
    laying_out_ = false;
    // Nothing has been applied at this point: the rectangles, copy texts and views are still those
    // of the last layout that worked.
    show_error(window_, e.what());
    return;
  }
  // After this loop an id in rects_ means the view is shown. The rectangles are in content
  // coordinates, without the scroll position.
  rects_.clear();
  copy_texts_ = std::move(content.copy_texts);
  for (const GuideItem& item : content.items) {
    rects_[item.id] = item.rect;
    ui::View* view = child(item.id);
    if (item.kind == GuideItemKind::CommandBox) {
      static_cast<Box*>(view)->set_command(item.text);
    } else {
      static_cast<Item*>(view)->set_kind(item.kind);
      // A layout within the two seconds, for example from a toggle, must not overwrite "Copied".
      if (!(is_copy_button(item.id) && copied_timers_.count(item.id))) view->set_text(item.text);
    }
  }
  for (int tab : {guide::linux_tab, guide::windows_tab, guide::mac_tab}) {
    // The picked state is otherwise visible only in the painting, so the name carries it for
    // screen readers.
    child(tab)->set_accessible_name(std::string(system_name(tab)) +
                                    (static_cast<int>(state_.system) == tab ? ", selected" : ""));
  }
  content_height_ = content.height;
  // Closing a disclosure can shorten the content below the old position. With 700 of content in a
  // panel of 600 the largest scroll is 100; content that fits gives 0.
  scroll_ = std::clamp(scroll_, 0, std::max(0, content_height_ - bounds().height()));
  for (auto& [id, view] : children_) {
    const auto it = rects_.find(id);
    if (it == rects_.end()) {
      view->set_visible(false);
      continue;
    }
    view->set_bounds(it->second.offset(0, -scroll_));
    view->set_visible(true);
  }
  laying_out_ = false;
  invalidate();
}

// Moves the views without measuring again, which is enough because rects_ does not depend on the
// position. Callers may pass any value, as it is clamped here.
void KeySetupGuide::scroll_to(int position) {
  scroll_ = std::clamp(position, 0, std::max(0, content_height_ - bounds().height()));
  for (auto& [id, view] : children_) {
    const auto it = rects_.find(id);
    if (it != rects_.end()) view->set_bounds(it->second.offset(0, -scroll_));
  }
  invalidate();
}

// Scrolls no further than needed. In a panel of 600 at position 0, a view from 640 to 674 leads to
// position 74. A view whose top is above the visible part is aligned by its top.
void KeySetupGuide::reveal(View& view) {
  if (laying_out_) return;
  for (auto& [id, candidate] : children_) {
    if (candidate != &view) continue;
    const auto it = rects_.find(id);
    if (it == rects_.end()) return;
    if (it->second.top < scroll_)
      scroll_to(it->second.top);
    else if (it->second.bottom > scroll_ + bounds().height())
      scroll_to(it->second.bottom - bounds().height());
    return;
  }
}

namespace {

struct Thumb {
  ui::Rect gutter;
  ui::Rect thumb;
  int travel = 0;  // how far the thumb moves
};

std::optional<Thumb> scroll_thumb(const ui::Rect& local, int content_height, int scroll, int dpi) {
  const int height = local.height();
  // No thumb when everything fits. This also keeps content_height - height above zero for the
  // division below.
  if (content_height <= height || height <= 0) return std::nullopt;
  Thumb t;
  t.gutter = {local.right - scale(17, dpi), local.top, local.right, local.bottom};
  // The thumb has the same share of the panel as the panel has of the content: 600 of 900 gives
  // 400, which leaves a travel of 200. At scroll 150 of 300 its top is then at 100. The minimum
  // keeps it large enough to grab in long content.
  const int thumb_height = std::max(scale(28, dpi), height * height / content_height);
  t.travel = height - thumb_height;
  const int top = t.travel * scroll / (content_height - height);
  const int mid = (t.gutter.left + t.gutter.right) / 2;
  t.thumb = {mid - scale(3, dpi), top, mid + scale(3, dpi), top + thumb_height};
  return t;
}

}  // namespace

void KeySetupGuide::paint(ui::Canvas& canvas) {
  const int dpi = host() ? host()->dpi() : 96;
  canvas.fill_rect(local_bounds(), theme_color(ThemeColor::Window));
  if (const auto t = scroll_thumb(local_bounds(), content_height_, scroll_, dpi))
    canvas.rounded_rect(t->thumb, scale(6, dpi), theme_color(ThemeColor::Border), std::nullopt);
}

bool KeySetupGuide::on_mouse(const ui::MouseEvent& event) {
  const int dpi = host() ? host()->dpi() : 96;
  using Kind = ui::MouseEvent::Kind;
  if (event.kind == Kind::Wheel) {
    scroll_to(scroll_ - ui::mul_div(event.wheel_delta, dpi, 96));
    return true;
  }
  // Worked out again for each event, so it matches the thumb that paint() draws from the same
  // values.
  const auto t = scroll_thumb(local_bounds(), content_height_, scroll_, dpi);
  if (event.kind == Kind::Down && event.button == ui::MouseButton::Left && t && t->gutter.contains(event.position)) {
    if (event.position.y >= t->thumb.top && event.position.y < t->thumb.bottom) {
      // A value of zero or more means that a drag is going on. The scroll position from its start
      // is kept too, so each move is worked out from there and rounding does not add up.
      drag_from_ = event.position.y;
      drag_scroll_ = scroll_;
    } else {
      // A click in the gutter beside the thumb moves one panel height towards the click.
      scroll_to(scroll_ + (event.position.y < t->thumb.top ? -1 : 1) * bounds().height());
    }
    return true;
  }
  if (event.kind == Kind::Move && drag_from_ >= 0 && t && t->travel > 0) {
    // Turns thumb pixels into content pixels: with a travel of 200 for 300 of hidden content,
    // dragging by 10 scrolls by 15. Leaving the gutter sideways does not end the drag, as only y
    // counts.
    scroll_to(drag_scroll_ + (event.position.y - drag_from_) * (content_height_ - bounds().height()) / t->travel);
    return true;
  }
  // Releasing any button ends the drag, wherever the pointer is.
  if (event.kind == Kind::Up) drag_from_ = -1;
  return false;
}

// Handles only the page keys without modifiers; a focused command box uses the same keys for its
// own text.
bool KeySetupGuide::on_key(const ui::KeyEvent& event) {
  if (event.modifiers != 0) return false;
  if (event.key == ui::Key::PageUp || event.key == ui::Key::PageDown) {
    scroll_to(scroll_ + (event.key == ui::Key::PageUp ? -1 : 1) * bounds().height());
    return true;
  }
  return false;
}

}  // namespace tc
