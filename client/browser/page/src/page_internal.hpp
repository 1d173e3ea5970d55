// Helpers shared by the page's source files.
#pragma once

#include <functional>
#include <memory>

#include "tc/browser.hpp"
#include "tc/ui.hpp"

namespace tc {

// Runs the task on the UI thread later, if the page still has its window.
inline void post_to_page(const std::weak_ptr<Browser>& weak, std::function<void(Browser&)> task) {
  post_to_ui([weak, task = std::move(task)] {
    if (auto page = weak.lock(); page && page->window) task(*page);
  });
}

// The top-level window that shows the view; null when none does. A page's
// questions belong to it.
inline ui::Window* window_of(const ui::View* view) {
  if (!view || !view->host()) return nullptr;
  for (ui::Window* window : ui_backend().open_windows())
    if (&window->host() == view->host()) return window;
  return nullptr;
}

// Ends the page's downloads in flight as cancelled, each telling the broker
// now (a program that ends next would otherwise leave them untold). Called
// when the page's window goes; UI thread.
void end_page_downloads(const Browser* page);

}  // namespace tc
