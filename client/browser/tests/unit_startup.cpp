/*
 * Runs the browser program in-process and checks its exit code and the error box it shows, then
 * checks how number texts are read. The program tests replace the sandbox check and the backend in
 * a BrowserProgram, pass channel descriptors to run_browser as text, and read the result from the
 * headless backend. Where a FakeBroker takes part, it sends its packets or goes away before the
 * program starts, so the program meets a settled situation and not a race.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "tc/browser_program.hpp"
#include "tc/connection.hpp"
#include "tc/number_text.hpp"
#include "tc/test/errors.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/ui/headless.hpp"

namespace {

using tc::Message;
using tc::Packet;

struct Outcome {
  // No case expects -1, so a code that was not set cannot pass for a real exit.
  int code = -1;
  std::string shown;  // the error box's text, empty when none was shown
};

// Runs the program on a headless desktop; with a first packet, a broker
// sends it on a real channel whose descriptors are the arguments.
Outcome run(std::vector<std::string> arguments, std::optional<Packet> first = std::nullopt, bool sandboxed = true) {
  auto backend = tc::ui::HeadlessBackend::create();
  tc::test::FakeBroker broker;
  if (first) {
    auto child = broker.take_child_end();
    // Replaces the caller's arguments, which is why the cases with a packet leave theirs empty.
    // The text has to be made before the next line clears the numbers.
    arguments = {"tovel-cove-browser", std::to_string(child->read), std::to_string(child->write)};
    child->read = child->write = -1;  // the program owns them now
    broker.start();
    broker.send(*first);
  }
  tc::BrowserProgram program;
  program.in_sandbox = [sandboxed] { return sandboxed; };
  program.backend = [backend] { return backend; };
  Outcome outcome;
  outcome.code = tc::run_browser(arguments, program);
  // Keeps the first box; the check comes before front(), which is undefined on an empty list.
  if (!backend->messages().empty()) outcome.shown = backend->messages().front().spec.text;
  tc::reset_connections();
  return outcome;
}

// Passing another kind gives well-formed parts under the wrong message, which must be refused as
// well.
Packet startup(std::vector<std::string> parts, Message kind = Message::Startup) {
  return Packet{tc::kind_of(kind), 0, std::move(parts)};
}

TEST(BrowserStartup, RefusedStartsAndTheirExits) {
  // Refusal outside the sandbox exits with 2 and no box; the other rows exit with 1 and a text.
  // The startup rows have two, four or three parts, and three is the accepted count. 4294967296 is
  // one more than read_stoul takes.
  const struct {
    std::vector<std::string> arguments;
    std::optional<Packet> first;
    bool sandboxed;
    int code;
    std::string shown;
  } cases[] = {
      {{"tovel-cove-browser", "3", "4"}, std::nullopt, false, 2, ""},
      {{"tovel-cove-browser", "3"}, std::nullopt, true, 1, "Start Tovel Cove using tovel-cove."},
      {{"tovel-cove-browser", "3", "4", "5"}, std::nullopt, true, 1, "Start Tovel Cove using tovel-cove."},
      {{"tovel-cove-browser", "read", "4"}, std::nullopt, true, 1, "invalid stoull argument"},
      {{"tovel-cove-browser", "3", "99999999999999999999"}, std::nullopt, true, 1, "stoull argument out of range"},
      {{}, startup({"/s", "1"}), true, 1, "Invalid browser startup."},
      {{}, startup({"/s", "1", "", "x"}), true, 1, "Invalid browser startup."},
      {{}, startup({"/s", "1", ""}, Message::Ok), true, 1, "Invalid browser startup."},
      {{}, startup({"/s", "pid", ""}), true, 1, "invalid stoul argument"},
      {{}, startup({"/s", "4294967296", ""}), true, 1, "stoul argument out of range"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(c.arguments, c.first, c.sandboxed);
    // The rows have no names, so the expected text tells which one failed.
    EXPECT_EQ(outcome.code, c.code) << c.shown;
    EXPECT_EQ(outcome.shown, c.shown);
  }
}

TEST(BrowserStartup, ABrokerThatClosesBeforeStartingIsReported) {
  auto backend = tc::ui::HeadlessBackend::create();
  int fds[2];
  {
    tc::test::FakeBroker broker;
    auto child = broker.take_child_end();
    fds[0] = child->read;
    fds[1] = child->write;
    // Cleared before the scope ends, so the child object no longer names the descriptors that the
    // program is about to use.
    child->read = child->write = -1;
  }  // the broker's end is gone
  tc::BrowserProgram program;
  program.in_sandbox = [] { return true; };
  program.backend = [backend] { return backend; };
  EXPECT_EQ(tc::run_browser({"b", std::to_string(fds[0]), std::to_string(fds[1])}, program), 1);
  ASSERT_FALSE(backend->messages().empty());
  EXPECT_EQ(backend->messages().front().spec.text, "The isolated session disconnected.");
}

TEST(BrowserStartup, ABrokerThatAsksToCloseEndsTheRunAsClosingTheWindowsWould) {
  auto backend = tc::ui::HeadlessBackend::create();
  tc::test::FakeBroker broker;
  broker.serve_servers({});
  auto child = broker.take_child_end();
  const std::vector<std::string> arguments = {"tovel-cove-browser", std::to_string(child->read),
                                              std::to_string(child->write)};
  child->read = child->write = -1;
  broker.start();
  broker.send(startup({"/s", "1", ""}));
  // An update closing Tovel Cove.
  broker.send(Packet{tc::kind_of(Message::Close), 0, {}});
  tc::BrowserProgram program;
  program.in_sandbox = [] { return true; };
  program.backend = [backend] { return backend; };
  // A browser that ignores the request would run on: then the broker goes.
  std::promise<void> ended;
  // The wait returns as soon as the promise is set, so a good run does not take the 60 seconds.
  std::thread guard([&broker, finished = ended.get_future()] {
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) broker.close();
  });
  const int code = tc::run_browser(arguments, program);
  // Must come before the join, which would otherwise wait out the guard's full time.
  ended.set_value();
  guard.join();
  EXPECT_EQ(code, 0);
  // The streamed text is evaluated when the check fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(backend->messages().empty()) << backend->messages().front().spec.text;
  // The client window it opened was closed by the request, not left open
  // when the broker went.
  EXPECT_TRUE(backend->open_windows().empty());
  tc::reset_connections();
}

TEST(NumberText, ReadsAsTheStandardConversionsDo) {
  EXPECT_EQ(tc::read_stoull("12ab"), 12u);  // digits followed by letters: the digits count
  EXPECT_EQ(tc::read_stoull("  +7"), 7u);
  EXPECT_EQ(tc::read_stoull("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(tc::test::error_of([] { tc::read_stoull("18446744073709551616"); }), "stoull argument out of range");
  EXPECT_EQ(tc::test::error_of([] { tc::read_stoull("-"); }), "invalid stoull argument");
  // Written as a subtraction because 2147483648 does not fit an int before the minus sign applies.
  EXPECT_EQ(tc::read_stoi("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(tc::test::error_of([] { tc::read_stoi("2147483648"); }), "stoi argument out of range");
  EXPECT_EQ(tc::read_stoi("65536 "), 65536);
  EXPECT_EQ(tc::read_stoul("4294967295"), 4294967295u);
}

}  // namespace
