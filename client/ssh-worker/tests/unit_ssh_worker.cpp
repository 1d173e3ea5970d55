// The worker's own pieces without a server: start-up fields, the sudo rule,
// the prompt exchange, proxy credentials, the loop and event batches.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tc/browser_proxy.hpp"
#include "tc/channel.hpp"
#include "tc/messages.hpp"
#include "tc/ssh_connection.hpp"
#include "tc/ssh_worker.hpp"
#include "tc/worker_loop.hpp"

namespace {

using namespace std::chrono_literals;

// Returns the text of the exception the action throws, or an empty string when it throws none.
// Comparing with a message therefore checks both that the call failed and why. Anything not
// derived from std::exception passes through.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

TEST(SshWorkerStartup, CatalogueShapes) {
  // The accepted counts are 11 plus a multiple of 9: 20 is one extra group, 29 two, and 155 = 11 +
  // 16 * 9. The count 164 would be a seventeenth group and is refused, although it fits the step.
  EXPECT_TRUE(tc::is_ssh_startup_shape(1, 0, 11));
  EXPECT_TRUE(tc::is_ssh_startup_shape(1, 0, 20));
  EXPECT_TRUE(tc::is_ssh_startup_shape(1, 0, 29));
  EXPECT_TRUE(tc::is_ssh_startup_shape(1, 0, 155));
  for (const std::size_t count : {0u, 10u, 12u, 19u, 164u}) EXPECT_FALSE(tc::is_ssh_startup_shape(1, 0, count));
  EXPECT_FALSE(tc::is_ssh_startup_shape(1, 3, 11));
  EXPECT_FALSE(tc::is_ssh_startup_shape(2, 0, 11));
  EXPECT_EQ(tc::message_name(34), "ReportSocketTab");
  // A number without a message gives an empty name, here inside the range and below at 50, just
  // past the last name checked.
  EXPECT_EQ(tc::message_name(32), "");
  EXPECT_EQ(tc::message_name(40), "SessionProfile");
  EXPECT_EQ(tc::message_name(41), "PrepareServer");
  EXPECT_EQ(tc::message_name(42), "SessionState");
  EXPECT_EQ(tc::message_name(43), "ClientWindow");
  EXPECT_EQ(tc::message_name(44), "ChooseFiles");
  EXPECT_EQ(tc::message_name(49), "ShowNotification");
  EXPECT_EQ(tc::message_name(50), "");
}

TEST(SshWorkerStartup, PortFieldsReadLikeStoi) {
  EXPECT_EQ(tc::port_from_field("22"), 22);
  EXPECT_EQ(tc::port_from_field(" 2222"), 2222);
  EXPECT_EQ(tc::port_from_field("+80x"), 80);
  // Negative numbers come back as they are, so a caller that needs a usable port must check the
  // range itself.
  EXPECT_EQ(tc::port_from_field("-1"), -1);
  EXPECT_EQ(failure_of([] { tc::port_from_field(""); }), "invalid stoi argument");
  EXPECT_EQ(failure_of([] { tc::port_from_field("ssh"); }), "invalid stoi argument");
  EXPECT_EQ(failure_of([] { tc::port_from_field("-"); }), "invalid stoi argument");
  EXPECT_EQ(failure_of([] { tc::port_from_field("2147483648"); }), "stoi argument out of range");
  EXPECT_EQ(failure_of([] { tc::port_from_field("99999999999999999999999"); }), "stoi argument out of range");
  // Written as a subtraction because 2147483648 does not fit an int; this keeps the expected value
  // an int at its lowest limit.
  EXPECT_EQ(tc::port_from_field("-2147483648"), -2147483647 - 1);
}

TEST(SshWorkerStartup, ProvidedSudoPasswordIsOfferedOnceOnly) {
  const tc::SecretString provided(std::string_view("hunter2"));
  EXPECT_EQ(tc::provided_sudo_answer(provided, 0, "")->str(), "hunter2");
  EXPECT_EQ(tc::provided_sudo_answer(provided, 1, "")->str(), "hunter2");
  // The number 2, or an error text beside the number 1, yields no answer, so a password that was
  // refused is not sent again. An empty password is never offered either.
  EXPECT_FALSE(tc::provided_sudo_answer(provided, 2, ""));
  EXPECT_FALSE(tc::provided_sudo_answer(provided, 1, "Sorry, try again."));
  EXPECT_FALSE(tc::provided_sudo_answer(tc::SecretString(), 0, ""));
}

// A prompt exchange over a real channel, the test playing the broker.
struct ExchangeFixture {
  std::unique_ptr<tc::Endpoint> broker;
  std::unique_ptr<tc::Endpoint> worker;
  // Built on *worker, so it is declared after it and destroyed before it.
  std::unique_ptr<tc::PromptExchange> exchange;
  ExchangeFixture() {
    auto [a, b] = tc::create_private_channels();
    broker = std::move(a);
    worker = std::move(b);
    exchange = std::make_unique<tc::PromptExchange>(*worker);
  }
};

TEST(SshWorkerPrompts, ReplyReachesTheAskerAndStaleRepliesAreDropped) {
  ExchangeFixture f;
  // A reply that arrives with no prompt waiting is dropped by the next prompt.
  f.exchange->deliver(tc::Packet{19, 0, {"ok", "stale"}});
  std::thread broker([&] {
    // Reading the prompt first matters: a reply delivered before ask() has begun would count as
    // stale and be dropped, and ask() would go on waiting. ask() blocks the test's thread, so the
    // broker needs its own.
    const tc::Packet prompt = tc::read_packet(*f.broker);
    EXPECT_EQ(prompt.kind, 18);
    EXPECT_EQ(prompt.parts, (std::vector<std::string>{"sudo", "[sudo] password", "1", ""}));
    f.exchange->deliver(tc::Packet{19, 0, {"ok", "fresh"}});
  });
  const tc::Packet reply = f.exchange->ask({"sudo", "[sudo] password", "1", ""});
  broker.join();
  EXPECT_TRUE(tc::PromptExchange::accepted(reply));
  EXPECT_EQ(reply.parts[1], "fresh");
  EXPECT_FALSE(tc::PromptExchange::accepted(tc::Packet{19, 0, {"cancel", ""}}));
  // An "ok" without a second part is not accepted, so a caller may read parts[1] once accepted()
  // returns true.
  EXPECT_FALSE(tc::PromptExchange::accepted(tc::Packet{19, 0, {"ok"}}));
}

TEST(SshWorkerPrompts, StoppedReaderCancelsTheWaitingPrompt) {
  ExchangeFixture f;
  std::thread reader([&] {
    // Waits until the prompt has been sent, so that stop() meets a prompt under way and not one
    // that has yet to start.
    tc::read_packet(*f.broker);
    f.exchange->stop();
  });
  const tc::Packet reply = f.exchange->ask({"trust", "SHA256:a", "SHA256:b"});
  reader.join();
  EXPECT_EQ(reply.parts, (std::vector<std::string>{"cancel", ""}));
  // Once stopped, a prompt returns at once.
  EXPECT_EQ(f.exchange->ask({"trust", "", "SHA256:b"}).parts[0], "cancel");
}

TEST(BrowserProxyCredentials, FreshRandomAndKeptOutOfTheRealm) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const tc::SecretString credential = tc::random_proxy_credential();
    ASSERT_EQ(credential.size(), 32u);
    EXPECT_EQ(credential.str().find_first_not_of("0123456789abcdef"), std::string::npos);
    // insert() reports false for a value already in the set, so any repeat among the 64
    // credentials fails here.
    EXPECT_TRUE(seen.insert(credential.str()).second);
  }
  EXPECT_STREQ(tc::browser_proxy_realm, "Tovel Cove");
}

TEST(WorkerLoop, TasksRunInOrderAndAFailingTaskDoesNotStopTheNext) {
  tc::WorkerLoop loop;
  std::vector<int> ran;
  std::thread poster([&] {
    // post_to_loop takes no loop argument, yet its tasks reach the loop made above, so that loop
    // must exist before the thread starts. The tasks run inside run(), which is why `ran` needs no
    // lock.
    tc::post_to_loop([&] { ran.push_back(1); });
    tc::post_to_loop([] { throw std::runtime_error("one task failed"); });
    tc::post_to_loop([&] { ran.push_back(2); });
    tc::post_to_loop([&] { loop.quit(7); });
  });
  EXPECT_EQ(loop.run(30s), std::optional<int>(7));
  poster.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // A run with nothing to do ends at its limit.
  EXPECT_EQ(loop.run(20ms), std::nullopt);
}

TEST(WorkerLoop, TasksQueuedBehindAQuitRunInTheNextRun) {
  tc::WorkerLoop loop;
  int later = 0;
  loop.post([&] { loop.quit(0); });
  loop.post([&] { ++later; });
  // quit() ends the run before the next queued task, so the increment stays in the queue. The
  // second run takes it first and then meets quit(1), which leaves `later` at 1.
  EXPECT_EQ(loop.run(30s), std::optional<int>(0));
  EXPECT_EQ(later, 0);
  loop.post([&] { loop.quit(1); });
  EXPECT_EQ(loop.run(30s), std::optional<int>(1));
  EXPECT_EQ(later, 1);
}

TEST(WorkerLoop, BurstOfNetworkChangesPokesOnce) {
  tc::Throttle throttle(2000ms);
  EXPECT_TRUE(throttle.ready(100.0));
  EXPECT_FALSE(throttle.ready(101.0));
  EXPECT_FALSE(throttle.ready(101.9));
  // Only 0.6 seconds after the refused call at 101.9 but 2.5 after the accepted one at 100, so
  // refusals do not extend the wait. Acceptance restarts it: 104.0 is 1.5 seconds after 102.5 and
  // is refused.
  EXPECT_TRUE(throttle.ready(102.5));
  EXPECT_FALSE(throttle.ready(104.0));
  EXPECT_TRUE(throttle.ready(105.0));
}

TEST(EngineEvents, OneFailingEventDoesNotDropTheRestOfItsBatch) {
  TovelSSHEvent events[4]{};
  for (int i = 0; i < 4; ++i) events[i].tag = static_cast<std::uint64_t>(i + 1);
  std::vector<std::uint64_t> handled;
  tc::dispatch_batch(
      events, 4,
      [&](const TovelSSHEvent& event) {
        handled.push_back(event.tag);
        // Thrown after the tag is recorded, so the expected list shows that event 2 was handled
        // once, not retried, and that 3 and 4 still followed.
        if (event.tag == 2) throw std::runtime_error("Invalid helper platform: X");
      },
      [] { return true; });
  EXPECT_EQ(handled, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // The queue went away inside a handler: the batch ends there.
  handled.clear();
  // The last argument tells whether to go on. It turns false once two tags are recorded, so events
  // 3 and 4 are never handed to the handler.
  tc::dispatch_batch(
      events, 4, [&](const TovelSSHEvent& event) { handled.push_back(event.tag); },
      [&] { return handled.size() < 2; });
  EXPECT_EQ(handled, (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
