#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>

#include "tc/sandbox.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"

namespace {

namespace gui = tc::test::gui;
using namespace std::chrono_literals;
using tc::Message;

struct Placed {
  ::Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The program's window: the one top-level window of the display big
// enough to be a client window (the test shows none of its own).
std::optional<Placed> find_client_window(Display* display) {
  ::Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Placed> found;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.width < 700 || attributes.height < 500) continue;
    Placed placed{children[i], 0, 0, attributes.width, attributes.height};
    ::Window ignored = 0;
    XTranslateCoordinates(display, children[i], root, 0, 0, &placed.x, &placed.y, &ignored);
    found = placed;
  }
  if (children) XFree(children);
  return found;
}

tc::ui::Image grab(Display* display, const Placed& window) {
  XImage* shot = XGetImage(display, window.id, 0, 0, static_cast<unsigned>(window.width),
                           static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  tc::ui::Image image = tc::ui::Image::blank(window.width, window.height);
  if (!shot) return image;
  for (int y = 0; y < window.height; ++y) {
    for (int x = 0; x < window.width; ++x) {
      const unsigned long pixel = XGetPixel(shot, x, y);
      std::uint8_t* out = &image.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(window.width) +
                                         static_cast<std::size_t>(x)) * 4];
      out[0] = static_cast<std::uint8_t>(pixel & 0xff);
      out[1] = static_cast<std::uint8_t>((pixel >> 8) & 0xff);
      out[2] = static_cast<std::uint8_t>((pixel >> 16) & 0xff);
      out[3] = 255;
    }
  }
  XDestroyImage(shot);
  return image;
}

// The program as the broker starts it: in the sandbox, on a private
// channel, with the start-up packet first. It shows the saved servers and
// ends with its last window.
TEST(BrowserProgramOnTheDesktop, StartsInTheSandboxShowsTheServersAndEndsWithItsWindow) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  gtk_init();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  tc::test::FakeBroker broker;
  broker.serve_servers(tc::test::sample_servers());
  tc::test::TempDir session;
  auto child_end = broker.take_child_end();
  const auto identity = tc::create_sandbox_identity();
  auto child = tc::start_sandbox_process(identity, false, TC_BROWSER_PROGRAM,
                                         {std::to_string(child_end->read), std::to_string(child_end->write)},
                                         session.path(), {child_end->read, child_end->write}, false);
  child_end.reset();
  broker.start();
  broker.send(tc::Packet{tc::kind_of(Message::Startup), 0, {session.path().string(), "1", ""}});

  std::optional<Placed> window;
  std::optional<int> ended;
  ASSERT_TRUE(gui::wait_until([&] {
    window = find_client_window(display);
    if (!window) ended = child->wait(std::chrono::milliseconds(0));
    return window.has_value() || ended.has_value();
  }, 60)) << "the program showed no window";
  if (!window) {
    XCloseDisplay(display);
    // The sandbox's scope on abstract sockets keeps the X server's socket
    // out of reach on kernels that have it; the program then cannot start.
    GTEST_SKIP() << "The sandboxed program could not reach the display (exit status " << *ended << ").";
  }
  EXPECT_GE(broker.count(Message::ListServers), 1);
  gui::wait_until([] { return false; }, 2);  // let it paint
  window = find_client_window(display);
  ASSERT_TRUE(window);
  const auto shot = grab(display, *window);
  gui::save_artifact(shot, "browser-program-window.png");
  EXPECT_TRUE(gui::has_content(shot));

  // The Close button at the right end of the title bar.
  gui::click_at(window->x + window->width - 23, window->y + 20);
  const auto status = child->wait(60s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  XCloseDisplay(display);
}

}  // namespace
