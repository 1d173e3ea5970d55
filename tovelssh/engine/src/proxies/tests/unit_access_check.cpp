/*
 * Tests the rules that decide whether a browser page, or a credential tied to an origin, may reach
 * a destination through the proxy: a Unix socket, a loopback name, another host name or an IP
 * literal. A fixed owner table and two fixed public addresses stand in for the server, and facts()
 * hands both to the code under test. Each test turns hosts into parsed targets, runs one decision
 * function and compares its result code. Where a socket's owner is not in the table, the check
 * returns a policy instead of a verdict, and the tests feed that policy to the relay-time function
 * together with an owner found later.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "proxies/access_check.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Sockets on the pretend server. The SSH account is uid 1000.
const std::string own = "/run/user/1000/app.sock";
const std::string own2 = "/run/user/1000/other.sock";
const std::string other = "/srv/bob/app.sock";   // uid 1001
const std::string other2 = "/srv/bob/api.sock";  // uid 1001
const std::string root_sock = "/run/root.sock";  // uid 0
const std::string unknown = "/run/unknown.sock";
const std::string bridged = "/run/bridged.sock";   // known through a bridge only: no id
const std::string bridged2 = "/run/bridged2.sock";  // likewise

// Builds a record with known set. The id is stored as bytes plus a length and must fit o.id, since
// nothing here checks its size. An empty id gives a socket that is known but has no id to compare,
// which differs from a zeroed record, where known is false.
TovelSSHSocketOwner owner(bool owned_by_user, bool owned_by_root, const std::string& id) {
  TovelSSHSocketOwner o{};
  o.known = true;
  o.owned_by_user = owned_by_user;
  o.owned_by_root = owned_by_root;
  o.id_length = id.size();
  std::memcpy(o.id, id.data(), id.size());
  return o;
}

// The table is built on the first call and then shared by the tests. The path named unknown is
// left out on purpose: its absence is what makes lookup() report no owner for it.
const std::map<std::string, TovelSSHSocketOwner>& owners() {
  static const std::map<std::string, TovelSSHSocketOwner> table = {
      {own, owner(true, false, "1000")},     {own2, owner(true, false, "1000")},
      {other, owner(false, false, "1001")},  {other2, owner(false, false, "1001")},
      {root_sock, owner(false, true, "0")},  {bridged, owner(false, false, "")},
      {bridged2, owner(false, false, "")},
  };
  return table;
}

// Matches the callback signature in the facts and ignores the context pointer. A path missing from
// the table leaves *out untouched, so it reads as unknown only when the caller passed in a zeroed
// record.
void lookup(void*, const char* path, size_t length, TovelSSHSocketOwner* out) {
  const auto it = owners().find(std::string(path, length));
  if (it != owners().end()) *out = it->second;
}

// The server's own public addresses in these tests.
const uint8_t kOwnAddresses[2][16] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 11, 22, 33, 44},
    {0x2a, 0x00, 0x14, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
};

// Bundles what a check may know: the owner callback with a null context, whether the SSH account
// is root, and the server's address list with its count of 2. With addresses_known false the same
// list is still passed, but marked as not yet established. The list has static storage, so the
// returned value can be copied freely.
TovelSSHAccessFacts facts(bool root = false, bool addresses_known = true) {
  return {lookup, nullptr, root, {addresses_known, 2, kOwnAddresses}};
}

// Turns a socket path into the host name the proxy uses for it. EXPECT_TRUE is needed here because
// ASSERT_TRUE returns without a value and would not compile in a function that returns a string.
std::string host_of(const std::string& path) {
  char host[TOVELSSH_SOCKET_HOST_SIZE];
  size_t length = 0;
  EXPECT_TRUE(tovelssh_unix_socket_host_name(path.data(), path.size(), host, &length)) << path;
  return std::string(host, length);
}

// Carries no port, so it means port 80 for http, which is also the default port of target().
std::string origin_of(const std::string& path) { return "http://" + host_of(path); }

// Parses a host as if it had come from a request. The request is zeroed first and the host is
// copied without a size check, so it must fit request.host. The port is passed apart from the host
// and is never read out of the string.
TovelSSHProxyTarget target(const std::string& host, uint16_t port = 80) {
  TovelSSHHostPort request{};
  std::memcpy(request.host, host.data(), host.size());
  request.length = host.size();
  request.port = port;
  return tovelsshpriv_proxy_target_parse(request);
}

TovelSSHProxyTarget socket_target(const std::string& path) { return target(host_of(path)); }

// The outcome of one check. The policy says something only when result is with_policy; needed is
// the flag the check reports beside it.
struct Check {
  int result;
  TovelSSHRelayPolicy policy;
  bool needed;
};

// Runs the fetch check on a request built from plain strings. The field records point into list
// and method instead of copying them, so the loop must bind by reference; a copied pair would
// leave dangling pointers. Check starts zeroed, so needed and policy hold no leftovers if the
// check does not write them.
Check fetch(const std::string& method, const Fields& list, const TovelSSHProxyTarget& destination,
            bool root = false, bool upgrade = false, bool addresses_known = true) {
  std::vector<TovelSSHHTTPField> fields;
  for (const auto& [name, value] : list)
    fields.push_back({name.data(), name.size(), value.data(), value.size()});
  const TovelSSHFetchRequest request{fields.data(), fields.size(), method.data(), method.size(),
                                     upgrade};
  const TovelSSHAccessFacts f = facts(root, addresses_known);
  Check c{};
  c.result = tovelsshpriv_fetch_metadata_check(&request, &destination, &f, &c.policy, &c.needed);
  return c;
}

constexpr int reject = TOVELSSH_FETCH_REJECT, allow = TOVELSSH_FETCH_ALLOW,
              with_policy = TOVELSSH_FETCH_ALLOW_WITH_POLICY;

TEST(FetchMetadata, SocketDestinations) {
  // The three values together describe a top-level page load. With GET they open even another
  // account's socket; the same fields on a POST do not.
  const Fields navigate = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                           {"Sec-Fetch-Dest", "document"}};
  struct Case {
    std::string name;
    std::string method;
    Fields fields;
    std::string destination;
    // Whether the SSH account itself is root, not whether the socket belongs to root.
    bool root;
    int result;
  };
  // For socket destinations the page's owner is compared with the socket's owner. A page on other2
  // (1001) may post to other (1001), while one on own (1000) may not, and a root-owned page may.
  // Without Origin the Referer is judged in its place, and without either a POST reaches just the
  // account's own sockets unless the account is root. The row with "Origin" and "origin" names the
  // same allowed origin twice, so the refusal comes from the repetition and shows that field names
  // match without regard to case.
  const std::vector<Case> cases = {
      {"top-level navigation to another account's socket", "GET", navigate, other, false, allow},
      {"navigation made by a POST is not safe", "POST", navigate, other, false, reject},
      {"same-origin fetch", "POST",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", origin_of(other)}}, other, false, allow},
      {"fetch from the socket's own origin", "POST",
       {{"Sec-Fetch-Site", "same-site"}, {"Origin", origin_of(other)}}, other, false, allow},
      {"POST from another account's socket page", "POST",
       {{"Sec-Fetch-Site", "same-site"}, {"Origin", origin_of(own)}}, other, false, reject},
      {"POST from a page of the same owner", "POST",
       {{"Sec-Fetch-Site", "same-site"}, {"Origin", origin_of(other2)}}, other, false, allow},
      {"POST from a root-owned socket page", "POST",
       {{"Sec-Fetch-Site", "same-site"}, {"Origin", origin_of(root_sock)}}, other, false, allow},
      {"POST from a public page", "POST",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://example.com"}}, own, false, reject},
      {"Referer stands in for a missing Origin", "POST",
       {{"Sec-Fetch-Site", "same-site"}, {"Referer", origin_of(other2) + "/page?x"}}, other, false,
       allow},
      {"Referer of another owner", "POST",
       {{"Sec-Fetch-Site", "same-site"}, {"Referer", origin_of(own) + "/page"}}, other, false, reject},
      {"GET without any field", "GET", {}, other, false, allow},
      {"HEAD with Sec-Fetch-Site none", "HEAD", {{"Sec-Fetch-Site", "none"}}, other, false, allow},
      {"GET with a cross-site Origin is judged by owner", "GET",
       {{"Origin", "https://example.com"}}, other, false, reject},
      {"POST without fields to the account's socket", "POST", {}, own, false, allow},
      {"POST without fields to root's socket", "POST", {}, root_sock, false, reject},
      {"POST without fields to root's socket as root", "POST", {}, root_sock, true, allow},
      {"POST without fields to another account's socket", "POST", {}, other, false, reject},
      {"two Origin fields", "GET",
       {{"Origin", origin_of(other)}, {"origin", origin_of(other)}}, other, false, reject},
      {"two Sec-Fetch-Mode fields", "GET",
       {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"}}, other, false, reject},
      {"values are compared exactly", "POST", {{"Sec-Fetch-Site", "Same-Origin"}}, other, false,
       reject},
      {"owners known without ids are not the same owner", "POST",
       {{"Sec-Fetch-Site", "same-site"}, {"Origin", origin_of(bridged2)}}, bridged, false, reject},
  };
  for (const auto& c : cases) {
    const Check r = fetch(c.method, c.fields, socket_target(c.destination), c.root);
    EXPECT_EQ(r.result, c.result) << c.name;
  }
  // The last two arguments are root and upgrade. A GET without fields is allowed in the table
  // above, so the refusal on the next line comes from the upgrade flag alone: an upgraded
  // connection does not get the leniency given to a plain read.
  EXPECT_EQ(fetch("POST", {}, socket_target(other), false, true).result, reject);
  EXPECT_EQ(fetch("GET", {}, socket_target(other), false, true).result, reject) << "upgrade";
}

TEST(FetchMetadata, UnknownOwnersDeferToTheRelay) {
  // The origin's owner is in the table but the destination's is not, so the check cannot compare
  // them. It hands back a policy holding the origin's owner, to be compared once the destination's
  // owner is found.
  const Check from_socket = fetch("POST", {{"Origin", origin_of(other)}}, socket_target(unknown));
  EXPECT_EQ(from_socket.result, with_policy);
  EXPECT_TRUE(from_socket.needed);
  EXPECT_EQ(from_socket.policy.kind, TOVELSSH_RELAY_POLICY_ORIGIN_OWNER);
  EXPECT_TRUE(from_socket.policy.origin.known);
  // The id is a counted byte array, so the string is built with its length and not as a C string.
  EXPECT_EQ(std::string(from_socket.policy.origin.id, from_socket.policy.origin.id_length), "1001");

  // With no Origin there is no owner to carry, so the policy kind differs and the later decision
  // rests on the destination alone.
  const Check no_fields = fetch("POST", {}, socket_target(unknown));
  EXPECT_EQ(no_fields.result, with_policy);
  EXPECT_EQ(no_fields.policy.kind, TOVELSSH_RELAY_POLICY_NO_ORIGIN);

  // The relay-time check then applies the policy to the owner it finds.
  const TovelSSHAccessFacts f = facts();
  // Both candidates have the owner flags unset, so the id is what separates them: 1001 equals the
  // id in the policy and 1002 does not.
  TovelSSHSocketOwner same = owner(false, false, "1001"), different = owner(false, false, "1002");
  EXPECT_TRUE(tovelsshpriv_relay_policy_allows(&from_socket.policy, &same, false, &f));
  EXPECT_FALSE(tovelsshpriv_relay_policy_allows(&from_socket.policy, &different, false, &f));
  // A zeroed record has known false. At relay time there is no later step to defer to, so an owner
  // that is still unknown means refusal.
  TovelSSHSocketOwner still_unknown{};
  EXPECT_FALSE(tovelsshpriv_relay_policy_allows(&from_socket.policy, &still_unknown, false, &f));
}

TEST(FetchMetadata, LoopbackTcpDestinations) {
  const TovelSSHProxyTarget local = target("localhost", 3000);
  // Fatal, because the cases below mean nothing if the target is not classed as loopback.
  ASSERT_TRUE(local.loopback);
  struct Case {
    std::string name;
    std::string method;
    Fields fields;
    int result;
  };
  // A loopback port has no owner to compare, so the kind of origin decides. Loopback names, their
  // aliases and socket names may post, even from another port, as 8080 to 3000 shows; public and
  // null origins may not, not even with GET. Sec-Fetch-Site same-origin settles the matter before
  // Origin is read, so the last row passes with a foreign Origin. A request with neither field
  // passes, but once cross-site is declared without an Origin, the Referer has to vouch for it.
  const std::vector<Case> cases = {
      {"public Origin", "POST", {{"Origin", "https://example.com"}}, reject},
      {"public Origin on a GET", "GET", {{"Origin", "https://example.com"}}, reject},
      {"Origin that is a loopback alias", "POST",
       {{"Origin", "http://localhost.tcp.tovelssh.localhost:3000"}}, allow},
      {"Origin that is a socket name", "POST", {{"Origin", origin_of(other)}}, allow},
      {"Origin that is a loopback name", "POST", {{"Origin", "http://127.0.0.1:8080"}}, allow},
      {"Origin null", "POST", {{"Origin", "null"}}, reject},
      {"no Origin, no Sec-Fetch-Site", "POST", {}, allow},
      {"no Origin, cross-site, no Referer", "POST", {{"Sec-Fetch-Site", "cross-site"}}, reject},
      {"no Origin, Referer from a public page", "POST",
       {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "https://example.com/a"}}, reject},
      {"no Origin, Referer from a loopback page", "POST",
       {{"Sec-Fetch-Site", "same-site"}, {"Referer", "http://localhost:5000/a"}}, allow},
      {"Referer that is not http", "POST",
       {{"Sec-Fetch-Site", "same-site"}, {"Referer", "file:///etc/passwd"}}, reject},
      {"same-origin", "DELETE", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://x.example"}},
       allow},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch(c.method, c.fields, local).result, c.result) << c.name;

  // The names of the server itself beyond "localhost" get the same check.
  for (const std::string host : {"ip6-localhost", "ip6-loopback", "localhost.localdomain", "[::1]",
                                 "127.0.0.2", "app.localhost"}) {
    EXPECT_EQ(fetch("POST", {{"Origin", "https://example.com"}}, target(host, 80)).result, reject)
        << host;
  }
  // So does every name: the server resolves it, and its own host name, a
  // public name that answers 127.0.0.1 or a rebinding name may lead to its
  // loopback. The name's own origin still reaches it.
  struct Named {
    std::string host;
    Fields fields;
    std::string method;
    int result;
  };
  const std::vector<Named> named = {
      {"db.internal", {{"Origin", "https://example.com"}}, "POST", reject},
      {"myhost", {{"Sec-Fetch-Site", "cross-site"}}, "POST", reject},
      {"myhost", {{"Origin", "http://evil.example"}}, "GET", reject},
      {"myhost", {{"Origin", "http://myhost:8080"}}, "GET", reject},
      {"myhost", {{"Origin", "http://myhost"}}, "POST", allow},
      {"MyHost.", {{"Origin", "http://myhost"}}, "POST", allow},
      {"myhost", {{"Referer", "http://myhost/form"}, {"Sec-Fetch-Site", "same-site"}}, "POST", allow},
      {"myhost", {{"Origin", "http://localhost:3000"}}, "POST", allow},
      {"myhost", {}, "POST", allow},
      {"myhost", {{"Sec-Fetch-Site", "same-origin"}}, "POST", allow},
      // The server's own private and link-local addresses are guarded too.
      {"10.0.0.5", {{"Origin", "https://example.com"}}, "POST", reject},
      {"192.168.1.10", {{"Sec-Fetch-Site", "cross-site"}}, "POST", reject},
      {"[fe80::1]", {{"Origin", "https://example.com"}}, "POST", reject},
      {"10.0.0.5", {{"Origin", "http://10.0.0.5"}}, "POST", allow},
      // Public IP literals of other hosts resolve to nothing else.
      {"11.22.33.45", {{"Origin", "https://example.com"}}, "POST", allow},
      {"[2a00:1450::8]", {{"Origin", "https://example.com"}}, "POST", allow},
      // The server's own public addresses (an app bound to 0.0.0.0 answers
      // there too), in every spelling; their own origin still reaches them.
      {"11.22.33.44", {{"Origin", "https://example.com"}}, "POST", reject},
      {"[::ffff:11.22.33.44]", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "https://example.com/"}}, "POST",
       reject},
      {"[::11.22.33.44]", {{"Origin", "https://example.com"}}, "POST", reject},
      {"[2A00:1450:0:0::7]", {{"Origin", "https://example.com"}}, "POST", reject},
      {"11.22.33.44", {{"Origin", "http://11.22.33.44"}}, "POST", allow},
      // Reserved ranges a server may be given on a network of its own:
      // documentation, protocol assignments, benchmarking, multicast, the
      // future-use block and broadcast.
      {"192.0.2.7", {{"Origin", "https://example.com"}}, "POST", reject},
      {"198.51.100.1", {{"Origin", "https://example.com"}}, "POST", reject},
      {"203.0.113.9", {{"Origin", "https://example.com"}}, "POST", reject},
      {"192.0.0.9", {{"Origin", "https://example.com"}}, "POST", reject},
      {"198.18.0.1", {{"Origin", "https://example.com"}}, "POST", reject},
      {"198.19.255.254", {{"Origin", "https://example.com"}}, "POST", reject},
      {"224.0.0.1", {{"Origin", "https://example.com"}}, "POST", reject},
      {"240.1.2.3", {{"Origin", "https://example.com"}}, "POST", reject},
      {"255.255.255.255", {{"Origin", "https://example.com"}}, "POST", reject},
      {"[2001:db8::1]", {{"Origin", "https://example.com"}}, "POST", reject},
      {"[3fff::1]", {{"Origin", "https://example.com"}}, "POST", reject},
      {"[2001:2::1]", {{"Origin", "https://example.com"}}, "POST", reject},
      {"[ff02::1]", {{"Origin", "https://example.com"}}, "POST", reject},
      {"[::ffff:203.0.113.9]", {{"Origin", "https://example.com"}}, "POST", reject},
      // Their neighbours are public.
      {"198.51.101.1", {{"Origin", "https://example.com"}}, "POST", allow},
      {"198.20.0.1", {{"Origin", "https://example.com"}}, "POST", allow},
      {"223.255.255.254", {{"Origin", "https://example.com"}}, "POST", allow},
      {"[2001:db9::1]", {{"Origin", "https://example.com"}}, "POST", allow},
  };
  for (const auto& c : named) {
    // The message prints the first field's value to tell rows with the same host apart. The empty
    // test matters because one row has no fields, and reading element 0 of an empty vector is
    // undefined.
    EXPECT_EQ(fetch(c.method, c.fields, target(c.host, 80)).result, c.result)
        << c.host << " " << (c.fields.empty() ? "" : c.fields[0].second);
  }
  for (const std::string host : {"myhost", "169.254.1.1"}) {
    EXPECT_EQ(fetch("GET", {{"Origin", "https://example.com"}}, target(host, 80), false, true).result, reject)
        << "upgrade to " << host;
  }
  // Until the server has listed its addresses, any literal may be one of
  // them.
  EXPECT_EQ(fetch("POST", {{"Origin", "https://example.com"}}, target("11.22.33.45", 80), false, false, false).result,
            reject);
  // An origin that equals its own destination needs no address list, so it passes even before the
  // list exists.
  EXPECT_EQ(fetch("POST", {{"Origin", "http://11.22.33.45"}}, target("11.22.33.45", 80), false, false, false).result,
            allow);
  // Nor does a check without facts.
  const TovelSSHHTTPField origin{"Origin", 6, "https://example.com", 19};
  // Built by hand because fetch() always supplies facts. The counts must match the literals: 6 for
  // the name, 19 for the value and 4 for the method.
  const TovelSSHFetchRequest cross_post{&origin, 1, "POST", 4, false};
  const TovelSSHProxyTarget public_v6 = target("[2a00:1450::8]", 80);
  // This address is allowed in the table above when facts are present. The two null outputs show
  // that a caller with no use for a policy may leave them out.
  EXPECT_EQ(tovelsshpriv_fetch_metadata_check(&cross_post, &public_v6, nullptr, nullptr, nullptr), reject);
}

TEST(OriginRestriction, WhatACredentialOriginReaches) {
  const TovelSSHAccessFacts f = facts();
  struct Case {
    std::string destination;  // a socket path or a TCP host
    uint16_t port;
    int result;
  };
  // Sets one restriction and tries it on several destinations. The ASSERT leaves just this lambda
  // when it fails, so the calls to run() after it still execute.
  auto run = [&](const std::string& origin, const std::vector<Case>& cases) {
    TovelSSHOriginRestriction r;
    ASSERT_TRUE(tovelsshpriv_origin_restriction_set(&r, origin.data(), origin.size())) << origin;
    for (const auto& c : cases) {
      // A leading slash marks a socket path. The port of such a row is ignored, because
      // socket_target() uses the default.
      const TovelSSHProxyTarget t =
          c.destination[0] == '/' ? socket_target(c.destination) : target(c.destination, c.port);
      EXPECT_EQ(tovelsshpriv_origin_check(&r, &t, &f), c.result) << origin << " -> " << c.destination;
    }
  };
  // Undecided is the third answer, for a socket whose owner is not known yet; the relay policy
  // tested further down settles that case.
  constexpr int ok = TOVELSSH_ORIGIN_ALLOWED, no = TOVELSSH_ORIGIN_FORBIDDEN,
                open = TOVELSSH_ORIGIN_UNDECIDED;
  // A web origin reaches exactly its own host and port. Letter case and a trailing dot do not
  // matter, and https without a port means 443, so port 80 on the same host is forbidden, as are
  // loopback and sockets.
  run("https://App.Example.com", {{"app.example.com", 443, ok},
                                  {"APP.EXAMPLE.COM.", 443, ok},
                                  {"app.example.com", 80, no},
                                  {"other.example.com", 443, no},
                                  {"localhost", 443, no},
                                  {own, 80, no}});
  // A socket origin is limited among sockets by owner: other and other2 share id 1001, own has
  // 1000. TCP destinations stay open to it.
  run(origin_of(other), {{other, 80, ok},
                         {other2, 80, ok},
                         {own, 80, no},
                         {root_sock, 80, no},
                         {unknown, 80, open},
                         {"example.com", 443, ok},
                         {"localhost", 3000, ok}});
  // A root-owned origin reaches sockets of other owners, yet an unknown owner still leaves the
  // answer undecided.
  run(origin_of(root_sock), {{own, 80, ok}, {other, 80, ok}, {unknown, 80, open}});
  // A loopback alias origin has no socket owner, so sockets are forbidden, even the account's own,
  // while TCP stays open.
  run("http://localhost.tcp.tovelssh.localhost:3000", {{"example.com", 443, ok}, {own, 80, no}});

  TovelSSHOriginRestriction r;
  const std::string origin = origin_of(other);
  ASSERT_TRUE(tovelsshpriv_origin_restriction_set(&r, origin.data(), origin.size()));
  // The origin's owner is resolved now and stored in the policy, so the relay has an id to compare
  // when the destination's owner turns up.
  const TovelSSHRelayPolicy policy = tovelsshpriv_origin_relay_policy(&r, &f);
  EXPECT_EQ(policy.kind, TOVELSSH_RELAY_POLICY_ORIGIN_OWNER);
  EXPECT_EQ(std::string(policy.origin.id, policy.origin.id_length), "1001");

  // An origin that does not normalise reaches nothing.
  ASSERT_FALSE(tovelsshpriv_origin_restriction_set(&r, "https://example.com/", 20));
  const TovelSSHProxyTarget anywhere = target("example.com", 443);
  // Before the failed call, r held a socket origin, and such an origin may reach example.com:443.
  // The refusal therefore shows that a failed set replaces the earlier origin and does not leave
  // it in force.
  EXPECT_EQ(tovelsshpriv_origin_check(&r, &anywhere, &f), no);
  // A zeroed restriction means no restriction at all, the opposite of one whose origin failed to
  // normalise.
  TovelSSHOriginRestriction none{};
  EXPECT_EQ(tovelsshpriv_origin_check(&none, &anywhere, &f), ok);
}

TEST(SocketOwnerPolicy, KindsAndTunnels) {
  struct Case {
    // Plain numbers instead of the named constants, so that values outside the defined kinds, 4
    // and -1, can be tried too.
    int kind;
    TovelSSHSocketOwner origin;
    TovelSSHSocketOwner destination;
    bool root_bridge;
    bool root_account;
    bool allowed;
  };
  // none is a zeroed record with an unknown owner, while anon is known but has an empty id. They
  // are kept apart because both must fail to match, for different reasons.
  const TovelSSHSocketOwner none{}, mine = owner(true, false, "1000"), bob = owner(false, false, "1001"),
                            root = owner(false, true, "0"), anon = owner(false, false, "");
  // Kind 0 allows even an unknown owner behind a root bridge, while kind 1 is refused there. Kind
  // 2 needs the account's own socket or a root account, and kind 3 needs equal ids or a root-owned
  // origin. For both, an unknown destination is refused even when root is involved. Two empty ids
  // do not count as equal. The kinds 4 and -1 are refused although origin, destination and account
  // are all root, so an unrecognised kind fails closed.
  const std::vector<Case> cases = {
      {0, none, none, true, false, true},
      {1, none, none, false, false, true},
      {1, none, mine, true, false, false},
      {2, none, mine, false, false, true},
      {2, none, bob, false, false, false},
      {2, none, root, false, true, true},
      {2, none, none, false, true, false},
      {3, bob, bob, false, false, true},
      {3, bob, mine, false, false, false},
      {3, root, mine, false, false, true},
      {3, none, mine, false, false, false},
      {3, root, none, false, false, false},
      {3, anon, anon, false, false, false},
      {4, root, root, false, true, false},
      {-1, root, root, false, true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const TovelSSHRelayPolicy policy{c.kind, c.origin};
    const TovelSSHAccessFacts f = facts(c.root_account);
    // The rows have no names, so the index identifies the one that failed.
    EXPECT_EQ(tovelsshpriv_relay_policy_allows(&policy, &c.destination, c.root_bridge, &f), c.allowed)
        << "case " << i;
  }
  const TovelSSHAccessFacts f = facts();
  // A raw tunnel is judged by target and facts alone, with no origin to weigh. For an account that
  // is not root, that leaves its own socket; sockets of another account, of root or of an unknown
  // owner are refused.
  for (const auto& [path, allowed] : std::vector<std::pair<std::string, bool>>{
           {own, true}, {other, false}, {unknown, false}, {root_sock, false}}) {
    const TovelSSHProxyTarget t = socket_target(path);
    EXPECT_EQ(tovelsshpriv_raw_tunnel_allowed(&t, &f), allowed) << path;
  }
  const TovelSSHProxyTarget tcp = target("example.com", 443);
  // The owner rule concerns sockets, so a TCP destination passes.
  EXPECT_TRUE(tovelsshpriv_raw_tunnel_allowed(&tcp, &f));
}

}  // namespace
