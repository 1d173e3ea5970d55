// Reading the server's list of its own addresses, from what the tools of
// several systems print, and from the listing command run here by sh.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "proxies/server_addresses.h"
#include "tc/test/process.hpp"

namespace {

// The addresses read, as inet_ntop writes them (IPv4 without the mapping).
std::set<std::string> read(const std::string& text, size_t capacity = TOVELSSH_SERVER_ADDRESSES_MAX) {
  std::vector<std::array<uint8_t, 16>> list(capacity);
  const size_t count = tovelsshpriv_server_addresses_parse(
      text.data(), text.size(), reinterpret_cast<uint8_t(*)[16]>(list.data()), capacity);
  if (count == SIZE_MAX) return {"(too many)"};
  std::set<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    char name[INET6_ADDRSTRLEN];
    const bool mapped = list[i][10] == 0xFF && list[i][11] == 0xFF;
    inet_ntop(mapped ? AF_INET : AF_INET6, mapped ? list[i].data() + 12 : list[i].data(), name, sizeof name);
    out.insert(name);
  }
  return out;
}

TEST(ServerAddresses, WhatEachSystemPrints) {
  struct Case {
    const char* source;
    std::string text;
    std::set<std::string> addresses;
  };
  const std::vector<Case> cases = {
      {"Linux kernel tables",
       "inet 127.0.0.1\ninet 203.0.113.5\ninet 127.0.0.1\ninet6 00000000000000000000000000000001\n"
       "inet6 2a001450400100000000000000000007\n",
       {"127.0.0.1", "203.0.113.5", "::1", "2a00:1450:4001::7"}},
      {"ip -o addr",
       "2: eth0    inet 11.22.33.44/24 brd 11.22.33.255 scope global eth0\\       valid_lft forever\n"
       "2: eth0    inet6 fe80::1/64 scope link \\       valid_lft forever preferred_lft forever\n",
       {"11.22.33.44", "fe80::1"}},
      {"ifconfig of BSD and macOS",
       "lo0: flags=8049<UP,LOOPBACK>\n\tinet 127.0.0.1 netmask 0xff000000\n\tinet6 ::1 prefixlen 128\n"
       "\tinet6 fe80::1%lo0 prefixlen 64 scopeid 0x1\nen0: flags=8863<UP>\n\tinet 11.22.33.44 netmask "
       "0xffffff00 broadcast 11.22.33.255\n",
       {"127.0.0.1", "::1", "fe80::1", "11.22.33.44"}},
      {"old net-tools ifconfig", "eth0 Link encap:Ethernet\n  inet addr:11.22.33.44  Bcast:11.22.33.255\n",
       {"11.22.33.44"}},
      // Words that are no address, and an address after no "inet", add nothing.
      {"noise", "inet\ninet6 zz::1\ninet 300.1.2.3\nbrd 11.22.33.255\ninet6 2a00::1::2\n11.22.33.44\n", {}},
      {"a shell that did not run it", "'{' is not recognized as an internal or external command\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.addresses) << c.source;

  // A list longer than the room for it is taken as no answer.
  EXPECT_EQ(read("inet 11.22.33.1\ninet 11.22.33.2\ninet 11.22.33.3\n", 2), std::set<std::string>{"(too many)"});
  EXPECT_EQ(read("inet 11.22.33.1\ninet 11.22.33.1\n", 1), std::set<std::string>{"11.22.33.1"});
}

TEST(ServerAddresses, TheListingRunsInShAndFindsLoopback) {
  const auto listed = tc::test::run_command({"/bin/sh", "-c", tovelsshpriv_server_addresses_command});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(read(listed.out).count("127.0.0.1"), 1u) << listed.out;
}

}  // namespace
