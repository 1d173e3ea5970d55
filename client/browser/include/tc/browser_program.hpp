// tovel-cove-browser <read> <write>: the window program the broker starts
// in the sandbox with the two descriptors of its private channel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tc/page.hpp"
#include "tc/ui/backend.hpp"

namespace tc {

inline constexpr char start_through_broker[] = "Start Tovel Cove using tovel-cove.";
inline constexpr char unrecognized_link[] = "Tovel Cove does not recognize this link.";

struct BrowserProgram {
  // Whether the process runs in the run's sandbox; the real check by default.
  std::function<bool()> in_sandbox;
  // The UI backend; the desktop's by default.
  std::function<std::shared_ptr<ui::Backend>()> backend;
  // The pages; the plain page by default.
  std::shared_ptr<PageFactory> pages;
  // Runs once after the UI started and before the first page: the engine's
  // set-up that must find the desktop's display open.
  std::function<void()> prepare_pages;
};

// The program: 0 after the last window closed, 1 after an error it showed,
// 2 when started outside the sandbox.
int run_browser(const std::vector<std::string>& arguments, const BrowserProgram& program = {});

// Opens a link handed to the program: an empty one opens a window (a new
// one beside the newest when windows exist). Throws the sentence to show.
void open_link(const std::string& session_folder, const std::string& link);

}  // namespace tc
