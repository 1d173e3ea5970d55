// Finding views in a window's tree, for tests that press what a user sees.
#pragma once

#include <string>

#include "tc/ui/view.hpp"

namespace tc::test {

// The first visible button with exactly this caption, depth first; null when
// there is none.
inline ui::Button* find_button(ui::View& view, const std::string& text) {
  if (auto* button = dynamic_cast<ui::Button*>(&view); button && button->visible() && button->text() == text)
    return button;
  for (const auto& child : view.children())
    if (auto* found = find_button(*child, text)) return found;
  return nullptr;
}

}  // namespace tc::test
