// The window program as the broker starts it, for tests: in the sandbox, on
// a private channel with a scripted broker, the start-up packet first.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tc/platform/process.hpp"
#include "tc/sandbox.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"

namespace tc::test {

// Starts the program with the broker's rules as they are set; the broker
// starts reading.
inline std::unique_ptr<ChildProcess> start_window_program(FakeBroker& broker, const std::filesystem::path& session) {
  auto child_end = broker.take_child_end();
  const auto identity = create_sandbox_identity();
  auto child = start_sandbox_process(identity, false, TC_BROWSER_PROGRAM,
                                     {std::to_string(child_end->read), std::to_string(child_end->write)}, session,
                                     {child_end->read, child_end->write}, false);
  child_end.reset();
  broker.start();
  broker.send(Packet{kind_of(Message::Startup), 0, {session.string(), "1", ""}});
  return child;
}

// Its client window, once shown; nothing when the program ended first (its
// exit status in `ended`) or showed none within the limit.
inline std::optional<gui::TopWindow> wait_for_window(ChildProcess& child, std::optional<int>& ended, int seconds) {
  std::optional<gui::TopWindow> window;
  gui::wait_until([&] {
    window = gui::find_client_window();
    if (!window) ended = child.wait(std::chrono::milliseconds(0));
    return window.has_value() || ended.has_value();
  }, seconds);
  return window;
}

}  // namespace tc::test

// A machine that cannot build the sandbox at all is the only reason for a
// test of the sandboxed window program to skip; a sandboxed program that
// fails to start or to show its window is a failure.
#define TC_REQUIRE_SANDBOX()                                                                     \
  do {                                                                                           \
    if (::access(tc::platform::namespace_sandbox_program, X_OK) != 0)                            \
      GTEST_SKIP() << "bubblewrap is not installed, so the window program cannot be sandboxed."; \
    if (!tc::platform::user_namespaces_available())                                              \
      GTEST_SKIP() << "This system does not allow user namespaces, which the sandbox needs.";    \
  } while (false)
