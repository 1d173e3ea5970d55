/*
 * Drives Connection through its life against a scripted broker on the headless UI. Opening sends
 * an OpenServer request, and the test takes that request from the broker and answers under its id;
 * the connection's callbacks then run while the test pumps the UI loop. Packets sent with id 0 are
 * events, which reach a connection through the dispatcher that start_connection_events installs,
 * by the session id in part 0. Checks that something did not happen therefore need a pump first,
 * or a later packet whose arrival shows that the earlier ones were handled.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "headless_fixture.hpp"

namespace {

using tc::Connection;
using tc::Message;
using tc::Packet;

class ConnectionTest : public tc::test::HeadlessBroker {
 protected:
  // Opens a connection and answers its OpenServer with the reply; returns
  // the text `opened` reported.
  std::string open_with(const Packet& reply, std::shared_ptr<Connection>* out = nullptr) {
    // An empty text means the connection opened, so the optional keeps "reported success" apart
    // from "never reported", which comes back as "(none)".
    std::optional<std::string> result;
    auto connection = Connection::open(tc::test::sample_servers()[1], [&](std::string text) { result = text; });
    auto request = broker.next_request(Message::OpenServer);
    EXPECT_TRUE(request);
    // The reply takes the id of the request just received, so callers can leave the id in their
    // packet at 0.
    broker.send(Packet{reply.kind, request->id, reply.parts});
    EXPECT_TRUE(pump_until([&] { return result.has_value(); }));
    // Without `out` the helper's own reference ends on return; tests that look at the connection
    // afterwards must take it here.
    if (out) *out = connection;
    return result.value_or("(none)");
  }
};

TEST_F(ConnectionTest, ReadyRepliesAreCheckedField_by_field) {
  const auto with = [](std::vector<std::string> parts, int kind = tc::kind_of(Message::Ready)) {
    return Packet{kind, 0, std::move(parts)};
  };
  // A good Ready has eight parts, with the port in part 1. The two variants below miss that count
  // by one on either side.
  const std::vector<std::string> good = ready("s1").parts;
  auto seven = good;
  seven.pop_back();
  auto nine = good;
  nine.push_back("x");
  // Replaces only the port and keeps the eight parts, so the reply passes the count check and the
  // result comes from reading the port.
  const auto port = [&](const char* value) {
    auto parts = good;
    parts[1] = value;
    return parts;
  };
  // 0 and 65536 lie just outside the valid ports 1 to 65535. Text that is no number, or too large
  // for an int, is reported through `opened` as the conversion's error text. A Failed reply
  // without parts gets a default message, and eight good parts under the wrong kind are still
  // refused.
  const struct {
    Packet reply;
    std::string result;
  } cases[] = {
      {with(good), ""},
      {with(seven), "Invalid proxy response."},
      {with(nine), "Invalid proxy response."},
      {with(port("0")), "Invalid proxy port."},
      {with(port("65536")), "Invalid proxy port."},
      {with(port("http")), "invalid stoi argument"},
      {with(port("99999999999")), "stoi argument out of range"},
      {with({}, tc::kind_of(Message::Failed)), "Could not connect."},
      {with({"Host key refused."}, tc::kind_of(Message::Failed)), "Host key refused."},
      {with(good, tc::kind_of(Message::Ok)), "Invalid proxy response."},
  };
  for (const auto& c : cases) EXPECT_EQ(open_with(c.reply), c.result) << c.reply.parts.size();
}

TEST_F(ConnectionTest, ReadyFillsTheSessionAndClosingWipesTheCredentials) {
  std::shared_ptr<Connection> connection;
  ASSERT_EQ(open_with(ready("s7"), &connection), "");
  EXPECT_EQ(connection->session_id, "s7");
  EXPECT_EQ(connection->proxy_port, 8080);
  EXPECT_EQ(connection->user_name, "ann");
  EXPECT_EQ(connection->profile_folder, "/profiles/p");
  ASSERT_TRUE(connection->credentials);
  EXPECT_EQ(connection->credentials->password.str(), "proxy-secret");
  EXPECT_EQ(tc::find_connection("s7"), connection);

  // Nothing is pumped between close and the next two checks: the credentials and the map entry
  // must be gone as soon as close returns, while `done` may come later.
  bool done = false;
  connection->close([&] { done = true; });
  EXPECT_FALSE(connection->credentials);
  EXPECT_FALSE(tc::find_connection("s7"));
  ASSERT_TRUE(pump_until([&] { return done; }));
  EXPECT_EQ(broker.count(Message::Close), 1);
}

TEST_F(ConnectionTest, ClosingBeforeReadyClosesTheSessionOnceItIsNamed) {
  bool opened = false, done = false;
  auto connection = Connection::open(tc::test::sample_servers()[1], [&](std::string) { opened = true; });
  auto request = broker.next_request(Message::OpenServer);
  ASSERT_TRUE(request);
  // The session has no id yet, so there is nothing a Close could name. `done` must still run
  // without waiting for the broker's answer.
  connection->close([&] { done = true; });
  ASSERT_TRUE(pump_until([&] { return done; }));
  EXPECT_EQ(broker.count(Message::Close), 0);
  // The late Ready names the session s3, which now has to be closed on the broker's side, or it
  // would stay open with no owner.
  broker.reply(*request, Message::Ready, ready("s3").parts);
  ASSERT_TRUE(pump_until([&] { return broker.count(Message::Close) == 1; }));
  // Gives a wrongly queued `opened` callback the chance to run before the check that it did not.
  backend->pump();
  EXPECT_FALSE(opened);
}

TEST_F(ConnectionTest, TheProfileAheadOfReadyIsOfferedOnceAndTheRequestStaysOpen) {
  std::vector<std::string> order;
  std::string folder;
  int port = 0;
  auto connection = Connection::open(tc::test::sample_servers()[1], [&](std::string text) { order.push_back("opened " + text); });
  connection->on_preparing = [&](const std::string& profile, int proxy_port) {
    order.push_back("preparing");
    folder = profile;
    port = proxy_port;
  };
  auto request = broker.next_request(Message::OpenServer);
  ASSERT_TRUE(request);
  // One for a request nobody waits for is dropped, and the channel stays.
  broker.send(Packet{tc::kind_of(Message::SessionProfile), request->id + 1000, {"/profiles/other"}});
  // Both profiles carry the request's id and neither may complete it, since Ready answers the same
  // id afterwards. The second is ignored: a repeated offer would put a third entry in `order`.
  broker.reply(*request, Message::SessionProfile, {"/profiles/p"});
  broker.reply(*request, Message::SessionProfile, {"/profiles/again"});
  broker.reply(*request, Message::Ready, ready("s9").parts);
  ASSERT_TRUE(pump_until([&] { return order.size() == 2; }));
  backend->pump();
  EXPECT_EQ(order, (std::vector<std::string>{"preparing", "opened "}));
  EXPECT_EQ(folder, "/profiles/p");
  // The profile packet carries only the folder, so the port given to on_preparing is already known
  // on this side before Ready arrives.
  EXPECT_GT(port, 0);
  EXPECT_EQ(connection->session_id, "s9");

  // A connection closed meanwhile prepares nothing.
  bool prepared = false, done = false;
  auto closed = Connection::open(tc::test::sample_servers()[1], [](std::string) {});
  closed->on_preparing = [&](const std::string&, int) { prepared = true; };
  auto second = broker.next_request(Message::OpenServer);
  ASSERT_TRUE(second);
  closed->close([&] { done = true; });
  broker.reply(*second, Message::SessionProfile, {"/profiles/q"});
  ASSERT_TRUE(pump_until([&] { return done; }));
  backend->pump();
  EXPECT_FALSE(prepared);
}

TEST_F(ConnectionTest, EventsReachTheConnectionOfTheirSession) {
  tc::start_connection_events({});
  std::shared_ptr<Connection> one, two;
  ASSERT_EQ(open_with(ready("s1"), &one), "");
  ASSERT_EQ(open_with(ready("s2"), &two), "");
  std::vector<std::string> log;
  for (auto [name, c] : {std::pair{"one", one}, std::pair{"two", two}}) {
    // A copy for each connection, captured by value, because the callbacks run long after this
    // loop iteration has ended.
    const std::string who = name;
    c->on_app_stopped = [&log, who](const std::string& app) { log.push_back(who + " stopped " + app); };
    c->on_closed = [&log, who](const std::string& text) { log.push_back(who + " closed " + text); };
    // Observers are kept under a key; the address of `log` serves as one here.
    c->forwarding_observers[&log] = [&log, who](const std::string& host, int port) {
      log.push_back(who + " denied " + host + ":" + std::to_string(port));
    };
    c->endpoint_observers[&log] = [&log, who] { log.push_back(who + " endpoints"); };
  }
  std::vector<Packet> others;
  // Called again with the connections already open: the new handler takes the events that belong
  // to no session, and the sessions keep receiving theirs.
  tc::start_connection_events([&](const Packet& event) { others.push_back(event); });

  const auto event = [&](Message kind, std::vector<std::string> parts) {
    broker.send(Packet{tc::kind_of(kind), 0, std::move(parts)});
  };
  event(Message::SocketGone, {"s1", "/run/app.sock"});
  event(Message::SocketGone, {"s2"});                       // no socket: dropped by the connection
  event(Message::ForwardingDenied, {"s2", "db", "5432"});
  event(Message::ForwardingDenied, {"s2", "db", "70000"});  // dropped
  event(Message::Endpoints, {"s1", ""});
  event(Message::SocketGone, {"nobody", "/x"});             // unknown session: dropped
  event(Message::Failed, {"The pairing failed."});          // the pairing's, no session's
  event(Message::Failed, {"s2", "Server gone."});           // that session, which leaves the map
  event(Message::SocketGone, {"s2", "/after"});             // no longer routed
  event(Message::PairingLink, {"link", "fingerprint"});     // to the other handler
  // PairingLink was sent last, so its arrival shows that the events before it were dispatched. Of
  // the ten sent, four reach the log and one reaches this handler.
  ASSERT_TRUE(pump_until([&] { return others.size() == 1; }));
  backend->pump();
  EXPECT_EQ(log, (std::vector<std::string>{"one stopped /run/app.sock", "two denied db:5432", "one endpoints",
                                           "two closed Server gone."}));
  EXPECT_FALSE(one->closed);
  EXPECT_TRUE(two->closed);
  EXPECT_FALSE(tc::find_connection("s2"));
  EXPECT_EQ(others[0].kind, tc::kind_of(Message::PairingLink));

  // The loss of the broker ends every session still open.
  broker.close();
  ASSERT_TRUE(pump_until([&] { return one->closed; }));
  EXPECT_EQ(log.back(), std::string("one closed ") + tc::broker_stopped);
}

TEST_F(ConnectionTest, ASubscriberHearsItsKindsAndTheDispatcherStaysInPlace) {
  std::vector<Packet> others;
  tc::start_connection_events([&](const Packet& event) { others.push_back(event); });
  std::shared_ptr<Connection> one;
  ASSERT_EQ(open_with(ready("s1"), &one), "");
  std::vector<std::string> closed;
  one->on_closed = [&](const std::string& text) { closed.push_back(text); };
  std::vector<int> heard;
  {
    // The subscription lasts as long as this handle, hence the inner block, which waits for all
    // three packets before it ends.
    auto subscription = tc::subscribe_events({tc::kind_of(Message::PairingResult), tc::kind_of(Message::Failed)},
                                             [&](const Packet& event) { heard.push_back(event.kind); });
    broker.send(Packet{tc::kind_of(Message::PairingResult), 0, {"ok"}});
    broker.send(Packet{tc::kind_of(Message::Failed), 0, {"Pairing failed."}});
    // The subscriber chooses by kind alone, so it hears this Failed too, though its two parts make
    // it the end of session s1.
    broker.send(Packet{tc::kind_of(Message::Failed), 0, {"s1", "The SSH connection ended."}});
    ASSERT_TRUE(pump_until([&] { return heard.size() == 3; }));
  }
  // The pairing's failure is not the session's; the session's own end still arrives.
  EXPECT_EQ(closed, std::vector<std::string>{"The SSH connection ended."});
  broker.send(Packet{tc::kind_of(Message::OpenLink), 0, {""}});
  // The two are PairingResult and OpenLink: a kind that has a subscriber still goes to the
  // dispatcher's handler as well.
  ASSERT_TRUE(pump_until([&] { return others.size() == 2; }));
  EXPECT_EQ(heard.size(), 3u);  // the subscription ended with its handle
}

TEST_F(ConnectionTest, HomeAndIconRepliesAreRead) {
  std::shared_ptr<Connection> c;
  ASSERT_EQ(open_with(ready("s1"), &c), "");
  std::vector<std::string> got;
  c->home([&](tc::Address address, std::string message) { got.push_back(address.url + "|" + message); }, false);
  auto home = broker.next_request(Message::OpenHome);
  ASSERT_TRUE(home);
  EXPECT_EQ(home->parts, std::vector<std::string>{"s1"});
  // An address reply has exactly three parts. With a fourth it is read as a failure, so the
  // address stays empty and part 0 becomes the message.
  broker.reply(*home, Message::HomeAddress, {"http://h/", "/run/home.sock", "", "extra"});
  ASSERT_TRUE(pump_until([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], "|http://h/");  // four parts: part 0 is the message
  // The flag chooses the request: false sent OpenHome above, true sends InstallHome. Both accept
  // the same HomeAddress reply, whose part 1 ends up in home_socket.
  c->home([&](tc::Address address, std::string message) { got.push_back(address.url + "|" + message); }, true);
  auto install = broker.next_request(Message::InstallHome);
  ASSERT_TRUE(install);
  broker.reply(*install, Message::HomeAddress, {"http://h/", "/run/home.sock", ""});
  ASSERT_TRUE(pump_until([&] { return got.size() == 2; }));
  EXPECT_EQ(got[1], "http://h/|");
  EXPECT_EQ(c->home_socket, "/run/home.sock");

  bool icon_called = false;
  c->close({});
  // On a closed connection the callback is dropped rather than called with an empty icon, so
  // callers must not wait for it.
  c->endpoint_icon(tc::EndpointEntry{}, [&](std::string) { icon_called = true; });
  backend->pump();
  EXPECT_FALSE(icon_called);
}

}  // namespace
