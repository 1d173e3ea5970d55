// The program's entry: refused starts, the command line, the grant window
// and its loop, and the shut-down once the window is gone.
#include "tc/vurur_program.hpp"

#include <iostream>
#include <stdexcept>

#include "tc/sandbox.hpp"
#include "tc/ui.hpp"

namespace tc::vurur {
namespace {

constexpr char invalid_arguments[] = "Invalid sharing arguments.";

// Every failure goes to standard error; with the UI up it is also shown in
// an error box, and the program ends once the box is closed.
int report(const std::string& message, bool ui_running) {
  std::cerr << "tovel-cove-vurur: " << message << '\n';
  if (ui_running) {
    show_error_and_wait(message);
    shutdown_ui();
  }
  return 1;
}

// The camera frame the state machine holds, as the picture the camera area
// draws; converted once per frame.
class PictureCache {
 public:
  std::shared_ptr<const ui::Image> picture(const std::shared_ptr<const BarcodeScan::Frame>& frame) {
    if (frame != frame_) {
      frame_ = frame;
      picture_ = frame ? camera_picture(frame->width, frame->height, frame->pixels) : nullptr;
    }
    return picture_;
  }

 private:
  std::shared_ptr<const BarcodeScan::Frame> frame_;
  std::shared_ptr<const ui::Image> picture_;
};

}  // namespace

VururActions vurur_actions(const std::shared_ptr<VururWindow>& grant) {
  const std::weak_ptr<VururWindow> weak = grant;
  const auto call = [weak](void (VururWindow::*method)()) {
    return [weak, method] {
      if (auto self = weak.lock()) (self.get()->*method)();
    };
  };
  VururActions actions;
  actions.proceed = call(&VururWindow::proceed);
  actions.close = call(&VururWindow::close);
  actions.copy_link = call(&VururWindow::copy_link);
  actions.scan_code = call(&VururWindow::scan_code);
  actions.frame_tick = call(&VururWindow::frame_tick);
  actions.scan_frame = [weak, cache = std::make_shared<PictureCache>()]() -> std::shared_ptr<const ui::Image> {
    auto self = weak.lock();
    return self ? cache->picture(self->scan_frame()) : nullptr;
  };
  actions.destroyed = [] { quit_ui_loop(); };
  return actions;
}

std::optional<VururArguments> read_vurur_arguments(const std::vector<std::string>& arguments) {
  VururArguments result;
  switch (arguments.size()) {
    case 0:
      return result;
    case 1:
      // "--share" alone is taken as a link, and fails as one in the window.
      if (arguments[0] == "--receive") result.receive = true;
      else result.link = arguments[0];
      return result;
    case 2:
      // An empty identifier would silently open the other mode instead.
      if (arguments[0] != "--share" || arguments[1].empty()) throw std::runtime_error(invalid_arguments);
      result.server_id = arguments[1];
      return result;
    default:
      return std::nullopt;
  }
}

int run_vurur_program(const std::vector<std::string>& arguments, VururProgramOptions options) {
  if (arguments.size() > 2) return 2;
  // A check that cannot tell counts as a refusal: the program must not start.
  try {
    if (is_token_restricted() || in_app_container()) return 2;
  } catch (...) {
    return 2;
  }

  std::optional<std::string> failure;
  VururArguments wanted;
  try {
    wanted = read_vurur_arguments(arguments).value();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  bool ui_running = false;
  try {
    if (options.backend) initialize_ui(options.backend);
    else initialize_ui();
    ui_running = true;
  } catch (const std::exception& e) {
    if (!failure) failure = e.what();
  }
  if (failure) return report(*failure, ui_running);

  try {
    auto view = std::make_shared<VururWindowView>();
    auto grant = VururWindow::make(view, std::move(options.window));
    view->set_actions(vurur_actions(grant));
    grant->create(wanted.link, wanted.server_id, wanted.receive);
    view->show_window();
    run_ui_loop();
    grant->shut_down();
  } catch (const std::exception& e) {
    return report(e.what(), true);
  }
  shutdown_ui();
  return 0;
}

}  // namespace tc::vurur
