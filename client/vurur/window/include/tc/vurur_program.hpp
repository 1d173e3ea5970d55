// tovel-cove-vurur: its command line, start-up checks, the grant window's
// run and shut-down.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/ui/backend.hpp"
#include "tc/vurur_window.hpp"
#include "tc/vurur_window_view.hpp"

namespace tc::vurur {

// What the command line asks for: a link to open (Vurur mode), Receive mode,
// or the server to share (Share mode).
struct VururArguments {
  std::string link;
  std::string server_id;
  bool receive = false;
  friend bool operator==(const VururArguments&, const VururArguments&) = default;
};

// The arguments after the program's name. Nothing for more than two (a
// refused start). Throws "Invalid sharing arguments." for two whose first
// is not "--share" or whose second is empty.
std::optional<VururArguments> read_vurur_arguments(const std::vector<std::string>& arguments);

// The controls' actions wired to the state machine (held weakly); the
// window's end ends the UI loop.
VururActions vurur_actions(const std::shared_ptr<VururWindow>& grant);

struct VururProgramOptions {
  // The UI to run on; empty: the desktop's.
  std::shared_ptr<ui::Backend> backend;
  VururOptions window;
};

// The whole program: 2 for a refused start (too many arguments, a restricted
// or sandboxed process), 1 after a failure has been shown, 0 once the window
// has closed.
int run_vurur_program(const std::vector<std::string>& arguments, VururProgramOptions options = {});

}  // namespace tc::vurur
