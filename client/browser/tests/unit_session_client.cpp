/*
 * Runs the client side of the session protocol against a scripted broker and checks how replies
 * find their requests. A request gets an id and leaves a callback waiting; a packet from the
 * broker either answers a waiting id or, sent with id 0, goes to the event handler. Callbacks and
 * events arrive while the test pumps, so the tests pump before they look at results. The tests
 * work on one shared client instance, whose id counter and event handler they set themselves.
 */
#include <gtest/gtest.h>

#include <vector>

#include "headless_fixture.hpp"
#include "tc/test/errors.hpp"

namespace {

using tc::Message;
using tc::Packet;
using tc::SessionClient;
using tc::test::error_of;

class SessionClientTest : public tc::test::HeadlessBroker {};

TEST_F(SessionClientTest, IdentifiersWrapToOneAndSkipPendingOnes) {
  auto& client = SessionClient::instance();
  // One below the largest 32-bit value: the first request takes 4294967295 and the second wraps
  // past 0, the id events carry, to 1.
  client.set_last_id(4294967294u);
  client.request(Message::OpenHome, {"a"}, {});
  client.request(Message::OpenHome, {"b"}, {});
  const auto first = broker.next_request(Message::OpenHome);
  const auto second = broker.next_request(Message::OpenHome);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, 4294967295u);
  EXPECT_EQ(second->id, 1u);
  // Winding the counter back makes 1 the next candidate while request "b" still holds it.
  client.set_last_id(0);
  client.request(Message::OpenHome, {"c"}, {});
  const auto third = broker.next_request(Message::OpenHome);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, 2u);  // 1 still waits for its reply
}

TEST_F(SessionClientTest, TheSixtyFifthWaitingRequestIsRefused) {
  auto& client = SessionClient::instance();
  for (int i = 0; i < 64; ++i) client.request(Message::OpenHome, {"s"}, {});
  EXPECT_EQ(error_of([&] { client.request(Message::OpenHome, {"s"}, {}); }), "Too many pending session requests.");
  // The refused request left no entry behind.
  EXPECT_EQ(client.pending_count(), 64u);
}

TEST_F(SessionClientTest, LosingTheBrokerFailsWaitingRequestsInIdOrderThenSendsOneEvent) {
  auto& client = SessionClient::instance();
  std::vector<std::string> seen;
  tc::SessionClient::EventHandler events = [&](const Packet& event) {
    seen.push_back("event " + std::to_string(event.kind) + " " + event.parts.at(0));
  };
  client.swap_event_handler(events);
  // The wrap gives x the highest id and y and z the lowest, so the order sent (x, y, z) differs
  // from id order (y, z, x) and the expected list can tell them apart.
  client.set_last_id(4294967294u);
  for (const char* name : {"x", "y", "z"})
    client.request(Message::OpenHome, {}, [&seen, name](Packet reply) {
      seen.push_back(std::string(name) + " " + std::to_string(reply.kind) + " " + reply.parts.at(0));
    });
  ASSERT_TRUE(broker.next_request(Message::OpenHome));
  broker.close();
  // Three failed requests and one event make four entries.
  ASSERT_TRUE(pump_until([&] { return seen.size() == 4; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"y 4 The isolated session disconnected.",  // id 1
                                            "z 4 The isolated session disconnected.",  // id 2
                                            "x 4 The isolated session disconnected.",  // id 4294967295
                                            std::string("event 4 ") + tc::broker_stopped}));
  // Once the broker is gone a request throws at the call, so its callback never joins the list.
  EXPECT_EQ(error_of([&] { client.request(Message::OpenHome, {}, {}); }), "The session broker is unavailable.");
  // A further pump would bring out a second event or a repeated failure.
  backend->pump();
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(SessionClientTest, AReplyNothingWaitsForEndsTheClient) {
  auto& client = SessionClient::instance();
  std::string failure;
  client.request(Message::OpenHome, {}, [&](Packet reply) { failure = reply.parts.at(0); });
  ASSERT_TRUE(broker.next_request(Message::OpenHome));
  // No request holds id 777, and the one still waiting is failed with the reason.
  broker.send(Packet{tc::kind_of(Message::Ok), 777, {}});
  ASSERT_TRUE(pump_until([&] { return !failure.empty(); }));
  EXPECT_EQ(failure, "Unexpected broker reply.");
}

TEST_F(SessionClientTest, CallThrowsTheFailedTextAndListServersChecksItsReply) {
  auto& client = SessionClient::instance();
  // A failure without text gets the general message; one with text, as below, is passed on as it
  // is.
  broker.on(Message::CheckForUpdates, [](const Packet&) -> std::optional<Packet> {
    return Packet{tc::kind_of(Message::Failed), 0, {}};
  });
  broker.on(Message::OpenPairingLink, [](const Packet&) -> std::optional<Packet> {
    return Packet{tc::kind_of(Message::Failed), 0, {"No relay."}};
  });
  EXPECT_EQ(error_of([&] { client.call(Message::CheckForUpdates, {}); }), "The operation failed.");
  EXPECT_EQ(error_of([&] { client.call(Message::OpenPairingLink, {}); }), "No relay.");
  EXPECT_EQ(client.list_servers().size(), 3u);
  // The reply has the right kind, so it is the two empty fields that are refused.
  broker.on(Message::ListServers, [](const Packet&) -> std::optional<Packet> {
    return Packet{tc::kind_of(Message::ListServers), 0, {"", ""}};
  });
  EXPECT_EQ(error_of([&] { client.list_servers(); }), "Invalid server list.");
  // A bounded wait gives up on a broker that does not answer.
  EXPECT_EQ(error_of([&] { client.call(Message::OpenHome, {"s"}, std::chrono::milliseconds(20)); }),
            tc::broker_silent);
  // Giving up the wait does not withdraw the request: it stays pending.
  EXPECT_EQ(client.pending_count(), 1u);
}

TEST_F(SessionClientTest, EventsWithoutAHandlerAreDropped) {
  broker.on(Message::CheckForUpdates, [](const Packet&) -> std::optional<Packet> {
    return Packet{tc::kind_of(Message::Ok), 0, {}};
  });
  broker.send(Packet{tc::kind_of(Message::OpenLink), 0, {"tovelcove://x"}});
  // The reply comes after the event on the same channel: the event is queued by then.
  SessionClient::instance().call(Message::CheckForUpdates, {});
  // Delivers the queued event while no handler is set; without this pump it could still reach the
  // handler set below.
  backend->pump();
  std::vector<int> kinds;
  tc::SessionClient::EventHandler events = [&](const Packet& event) { kinds.push_back(event.kind); };
  SessionClient::instance().swap_event_handler(events);
  broker.send(Packet{tc::kind_of(Message::ServerIcon), 0, {"a", "b"}});
  ASSERT_TRUE(pump_until([&] { return !kinds.empty(); }));
  // The earlier OpenLink is not kept for a later handler.
  EXPECT_EQ(kinds, std::vector<int>{tc::kind_of(Message::ServerIcon)});
}

}  // namespace
