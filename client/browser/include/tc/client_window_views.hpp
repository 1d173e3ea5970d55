// The views of a client window, for the program's own wiring and for tests
// that press and read them.
#pragma once

#include <vector>

#include "tc/client_window.hpp"
#include "tc/ui/view.hpp"

namespace tc {

struct ClientWindow::Views {
  ui::View* frame = nullptr;  // takes the presses no control takes: caption drag
  ui::View* pages = nullptr;  // holds the page views, below every control
  ui::View* server_list = nullptr;
  ui::Button* add_button = nullptr;
  ui::Button* gateways_button = nullptr;
  ui::Button* fetch_button = nullptr;
  ui::View* search_frame = nullptr;
  ui::TextField* search_edit = nullptr;
  ui::Button* servers_button = nullptr;
  ui::View* tab_strip = nullptr;
  ui::Button* new_tab_button = nullptr;
  ui::Button* menu_button = nullptr;
  ui::Button* minimize_button = nullptr;
  ui::Button* maximize_button = nullptr;
  ui::Button* close_button = nullptr;
  ui::View* find_bar = nullptr;  // under the current page while finding in it
  ui::TextField* find_edit = nullptr;
  ui::Button* find_previous = nullptr;
  ui::Button* find_next = nullptr;
  ui::Button* find_close = nullptr;
  ui::View* edges = nullptr;  // the resize frame of a restored window
  std::vector<ui::Button*> server_buttons;
  std::vector<ui::Button*> action_buttons;
};

}  // namespace tc
