// The rule by which every proxy gives out its client slots, run as a proxy
// runs it: clients accepted, admitted once they sent the credentials,
// leaving, and ended when the rule lets them go or their time is up.
#include <gtest/gtest.h>

#include <tovelssh/http_slots.h>

#include <deque>
#include <string>

namespace {

// Clients are named by the order of their accepts.
class Proxy {
 public:
  Proxy(size_t limit, size_t waiting_limit, uint64_t first_head_limit) {
    tovelssh_http_slots_init(&slots_, limit, waiting_limit);
    slots_.first_head_limit = first_head_limit;
  }

  // "ended <client>" for each client ended for it, then the new client's
  // name, or "refused".
  std::string accept(uint64_t now) {
    std::string log;
    while (TovelSSHHTTPSlot* slot = tovelssh_http_slots_to_end(&slots_)) log += end(slot);
    clients_.emplace_back();
    Client& client = clients_.back();
    client.name = static_cast<int>(clients_.size() - 1);
    if (!tovelssh_http_slots_take(&slots_, &client.slot, &client, now)) return log + "refused";
    return log + std::to_string(client.name);
  }
  void admit(int name) { tovelssh_http_slots_admit(&slots_, &clients_.at(name).slot); }
  void hear(int name) { tovelssh_http_slots_heard(&slots_, &clients_.at(name).slot); }
  void leave(int name) { tovelssh_http_slots_give_back(&slots_, &clients_.at(name).slot); }
  // The clients whose time is up at now.
  std::string tick(uint64_t now) {
    std::string log;
    while (TovelSSHHTTPSlot* slot = tovelssh_http_slots_overdue(&slots_, now)) log += end(slot);
    return log;
  }
  const TovelSSHHTTPSlots& slots() const { return slots_; }
  void shorten(uint64_t first_head_limit) { slots_.first_head_limit = first_head_limit; }

 private:
  struct Client {
    int name = 0;
    TovelSSHHTTPSlot slot{};
  };
  std::string end(TovelSSHHTTPSlot* slot) {
    const int name = static_cast<Client*>(slot->client)->name;
    tovelssh_http_slots_give_back(&slots_, slot);
    return "ended " + std::to_string(name) + ", ";
  }

  TovelSSHHTTPSlots slots_{};
  std::deque<Client> clients_;  // stable addresses
};

TEST(HttpSlots, ClientsWithoutCredentialsGoOldestFirstAndNeverTakeAnAdmittedOnesSlot) {
  Proxy proxy(4, 2, 1000);
  EXPECT_EQ(proxy.accept(0), "0");
  EXPECT_EQ(proxy.accept(1), "1");
  // Two wait already: the oldest goes, whatever room is left.
  EXPECT_EQ(proxy.accept(2), "ended 0, 2");
  proxy.admit(1);
  EXPECT_EQ(proxy.accept(3), "3");
  EXPECT_EQ(proxy.accept(4), "ended 2, 4");
  proxy.admit(3);
  proxy.admit(4);
  EXPECT_EQ(proxy.accept(5), "5");
  // Every slot held, one waiting: it goes.
  EXPECT_EQ(proxy.accept(6), "ended 5, 6");
  proxy.admit(6);
  // Every slot held by admitted clients: the new one is refused, until one leaves.
  EXPECT_EQ(proxy.accept(7), "refused");
  proxy.leave(1);
  EXPECT_EQ(proxy.accept(8), "8");
  EXPECT_EQ(proxy.slots().held, 4u);
  EXPECT_EQ(proxy.slots().waiting, 1u);

  // Admitting a client whose slot went, or one admitted before, changes nothing.
  proxy.admit(0);
  proxy.admit(3);
  proxy.leave(0);
  EXPECT_EQ(proxy.slots().held, 4u);
  EXPECT_EQ(proxy.slots().waiting, 1u);

  // The waiting limit stays below the limit.
  Proxy small(2, 5, 1000);
  EXPECT_EQ(small.slots().waiting_limit, 1u);
}

// A client whose request has begun to arrive is kept while one that has
// sent nothing can go, however much newer: connections opened as fast as
// another account can, and left silent, push out none that speaks.
TEST(HttpSlots, AClientHeardFromGoesOnlyWhenNoSilentOneIsLeft) {
  Proxy proxy(5, 3, 1000);
  EXPECT_EQ(proxy.accept(0), "0");
  EXPECT_EQ(proxy.accept(1), "1");
  EXPECT_EQ(proxy.accept(2), "2");
  proxy.hear(0);
  EXPECT_EQ(proxy.accept(3), "ended 1, 3");
  EXPECT_EQ(proxy.accept(4), "ended 2, 4");
  proxy.hear(4);
  EXPECT_EQ(proxy.accept(5), "ended 3, 5");
  // Every one heard from: the oldest goes.
  proxy.hear(5);
  EXPECT_EQ(proxy.accept(6), "ended 0, 6");
  // Admitted, or heard from again, it changes nothing more; a new client is silent.
  proxy.admit(4);
  proxy.hear(4);
  proxy.hear(1);
  EXPECT_EQ(proxy.accept(7), "7");
  EXPECT_EQ(proxy.accept(8), "ended 6, 8");
  EXPECT_EQ(proxy.slots().held, 4u);
  EXPECT_EQ(proxy.slots().waiting, 3u);
  EXPECT_EQ(proxy.accept(9), "ended 7, 9");
  proxy.admit(8);
  EXPECT_EQ(proxy.accept(10), "10");
  // Every slot held: a silent one goes there too, before one heard from.
  EXPECT_EQ(proxy.accept(11), "ended 9, 11");
}

TEST(HttpSlots, AWaitingClientHasAFixedDeadlineFromItsAccept) {
  Proxy proxy(8, 4, 10);
  EXPECT_EQ(tovelssh_http_slots_next_deadline(&proxy.slots()), UINT64_MAX);
  EXPECT_EQ(proxy.accept(0), "0");
  EXPECT_EQ(proxy.accept(4), "1");
  EXPECT_EQ(tovelssh_http_slots_next_deadline(&proxy.slots()), 10u);
  EXPECT_EQ(proxy.tick(9), "");
  EXPECT_EQ(proxy.tick(10), "ended 0, ");
  EXPECT_EQ(tovelssh_http_slots_next_deadline(&proxy.slots()), 14u);
  // Admitted, a client has no deadline any more; one that left has none either.
  proxy.admit(1);
  EXPECT_EQ(proxy.accept(20), "2");
  proxy.leave(2);
  EXPECT_EQ(tovelssh_http_slots_next_deadline(&proxy.slots()), UINT64_MAX);
  EXPECT_EQ(proxy.tick(1000), "");
  EXPECT_EQ(proxy.slots().held, 1u);

  // A shorter limit for later clients: theirs come first, though they came later.
  EXPECT_EQ(proxy.accept(1000), "3");
  proxy.shorten(2);
  EXPECT_EQ(proxy.accept(1001), "4");
  EXPECT_EQ(tovelssh_http_slots_next_deadline(&proxy.slots()), 1003u);
  EXPECT_EQ(proxy.tick(1003), "ended 4, ");
  EXPECT_EQ(proxy.tick(1010), "ended 3, ");
}

}  // namespace
