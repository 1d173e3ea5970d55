// The address box: what it shows as the page moves, its keys and focus, and
// where the keyboard goes when a page opens or a leave question is answered.
#include "tc/browser.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "page_internal.hpp"
#include "tc/page_rules.hpp"
#include "tc/ui.hpp"
#include "tc/url.hpp"

namespace tc {

namespace {

bool whole_text_selected(const ui::TextField& field) {
  const std::string text = field.text();
  // Selections count characters.
  const auto characters = std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
  const auto [start, end] = field.selection();
  return characters > 0 && std::min(start, end) == 0 && std::max(start, end) >= characters;
}

}  // namespace

void Browser::update_state(bool refresh_address) {
  if (!window) return;
  if (on_state_changed) on_state_changed();
  layout();
  if (ui::Button* reload = button(Reload))
    set_window_text(*reload, connecting ? "Cancel connection" : loading ? "×" : "↻");
  show_address_text(refresh_address);
}

void Browser::show_address_text(bool refresh_address) {
  if (!address.empty() || home_placeholder) awaiting_first_page = false;
  if (!address_box) return;
  // The box was focused empty while nothing showed; once a page shows and
  // nothing was typed, the box shows that page's address.
  bool show_arrived = false;
  if (clear_on_focus && !address_typed && !address.empty() && !home_placeholder && !connecting &&
      address_box->focused()) {
    clear_on_focus = false;
    refresh_address = show_arrived = true;
  }
  AddressBoxState state;
  state.connecting = connecting;
  state.focused = address_box->focused();
  state.awaiting_first_page = awaiting_first_page;
  state.clear_on_focus = clear_on_focus;
  state.address_typed = address_typed;
  state.refresh = refresh_address;
  // A failure page stands for the address that failed, not the page before.
  const std::string& shown_address = shown_failure && !target_url.empty() ? target_url : address;
  state.address = shown_address;
  const AddressBoxText shown = address_box_text(state);
  address_box->set_read_only(shown.read_only);
  if (shown.text) {
    if (address_box->text() != *shown.text) address_box->set_text(*shown.text);
  } else if (shown.display_address) {
    std::string text;
    try {
      const Url url = parse_url(shown_address);
      const auto found = socket_origins.find(url.origin);
      const Address origin_address = found == socket_origins.end() ? Address{} : found->second;
      text = display_address(origin_address, shown_address, state.focused,
                             connection ? connection->endpoint_records() : nullptr);
    } catch (const std::exception&) {
      text.clear();
    }
    if (address_box->text() != text) {
      // A box whose whole text was selected (Ctrl+L, a click into it) keeps
      // it selected: what is typed next replaces the address, whichever
      // comes first, this new text or the keys.
      if (state.focused && whole_text_selected(*address_box)) show_arrived = true;
      address_box->set_text(text);
      // An untouched box follows the page and stays ready to be typed over.
      if (state.focused && !address_typed) show_arrived = true;
    }
    if (show_arrived) address_box->select_all();
  }
}

void Browser::focus_page() {
  if (!window) return;
  if (webview && web_view_takes_keys()) return webview->focus();
  // Nothing to type into yet: the page takes the keyboard when it shows
  // something (see take_keyboard).
  window->focus();
  keyboard_wanted = true;
}

bool Browser::keyboard_in_page() const {
  if (!window || !window->host()) return false;
  // What the user is typing keeps the keyboard.
  if (address_box && address_box->focused() && address_typed) return false;
  const ui::View* focused = window->host()->focused();
  if (!focused) return window->drawn();  // nobody has it: a page on screen takes it
  for (const ui::View* view = focused; view; view = view->parent())
    if (view == window) return true;
  return false;
}

void Browser::take_keyboard(bool to_address_box) {
  if (!keyboard_wanted || !window) return;
  if (!to_address_box && !(webview && web_view_takes_keys())) return;
  keyboard_wanted = false;
  if (!keyboard_in_page()) return;  // the user went elsewhere meanwhile
  if (to_address_box) {
    if (address_box) address_box->focus();
  } else {
    webview->focus();
  }
}

void Browser::stayed_on_page() {
  if (!window) return;
  // The navigation the question held back did not happen: the box shows the
  // page again instead of what was typed, and nothing is on its way.
  end_opening(true);
  if (std::exchange(request_unstarted_, false)) {
    address = address_before_request_;
    report_socket_tab();
  }
  address_typed = false;
  if (!loading) set_status("");
  update_state(true);
}

bool Browser::address_key(const ui::KeyEvent& key) {
  using ui::Key;
  try {
    if (key.key == Key::Enter && key.modifiers == 0 && suggestions.choose_selected()) return true;
    if ((key.key == Key::Up || key.key == Key::Down) && key.modifiers == 0 &&
        suggestions.move_selection(key.key == Key::Up ? -1 : 1))
      return true;
    if (key.key == Key::Enter) {
      hide_suggestions();
      if (on_home) on_home();
      const std::string typed = address_box ? address_box->text() : std::string();
      address_typed = true;  // what the box holds is what the user sent: an error keeps it there
      if (take_address(typed)) {
        focus_page();
        return true;
      }
      // Refused: what was typed stays in the box to be mended, in the form to
      // use where the mistake is only its form.
      if (const auto form = socket_address_form(typed); form && address_box) {
        address_box->set_text(*form);
        hide_suggestions();
        show_error(socket_address_rewritten_text);
      }
      return true;
    }
    if (key.key == Key::Escape) {
      if (webview)
        webview->focus();
      else if (window)
        window->focus();
      update_state(false);
      return true;
    }
    if (key.modifiers & (ui::modifier::control | ui::modifier::alt) || key.key == Key::F5) return shortcut(key);
  } catch (const std::exception& error) {
    show_error(error.what());
  }
  return false;
}

void Browser::address_focus_moved() {
  if (!address_box) return;
  const bool focused = address_box->focused();
  if (focused == address_focused) return;
  address_focused = focused;
  // Only an empty page clears the box: the home page shows its address.
  clear_on_focus = focused && (address.empty() || home_placeholder);
  address_typed = false;
  // The box changes its text for the keyboard (the full address) or back
  // (its readable form) at once, before the click or the key that moved
  // the focus reaches it: a caret placed or a selection dragged by the
  // pointer is then one in the text that stays.
  show_address_text(true);
}

void Browser::address_focus_changed() {
  if (!address_box) return;
  address_focus_moved();
  update_state(true);
  if (address_box && address_box->focused()) {
    // The box has the keys now: nothing that comes later (a page drawing,
    // a tab shown) takes them; the page gets them when the person gives
    // them to it.
    keyboard_wanted = false;
    // The box is ready to be typed over, unless a selection is there
    // already: Ctrl+L's, which this late news of the focus must not undo,
    // or one the user has made with the pointer meanwhile.
    const auto [start, end] = address_box->selection();
    if (start == end) address_box->select_all();
    begin_suggestions();
  } else {
    hide_suggestions();
  }
}

}  // namespace tc
