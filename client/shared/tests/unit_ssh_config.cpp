// Reading what `ssh -G` prints and the ProxyJump texts inside it.
#include <gtest/gtest.h>

#include <fstream>

#include "tc/settings.hpp"
#include "tc/ssh_config.hpp"
#include "tc/test/errors.hpp"
#include "tc/test/process.hpp"

namespace {

using tc::test::error_of;

// A row carries either the hops to expect or an error text, and a non-empty error decides which
// check runs. In the hops, an empty user and port 0 mean the text named none; a written port 0 is
// refused, so the two cannot be confused.
TEST(SshConfig, JumpRoutes) {
  struct Case {
    std::string text;
    std::vector<tc::JumpHop> hops;
    std::string error;
  };
  // Sixteen hops is the longest route accepted: this text parses at the end of the test, while the
  // row that appends ",h" makes seventeen and is refused.
  const std::string sixteen = "h,h,h,h,h,h,h,h,h,h,h,h,h,h,h,h";
  const Case cases[] = {
      {"a,b", {{"a", "", 0}, {"b", "", 0}}, ""},
      {"ssh://bob@[fe80::1]:222", {{"fe80::1", "bob", 222}}, ""},
      {"carol@gw:2200", {{"gw", "carol", 2200}}, ""},
      {"a,", {}, "Empty SSH jump host."},
      {"a,,b", {}, "Invalid SSH jump route."},
      {"[fe80::1", {}, "Invalid IPv6 jump host."},
      {"[fe80::1]x", {}, "Invalid jump host port."},
      {"gw:0", {}, "Invalid jump host port."},
      {"gw:65536", {}, "Invalid jump host port."},
      {"gw:22x", {}, "Invalid jump host port."},
      // Not numbers at all, or beyond any integer: the same sentence.
      {"gw:ssh", {}, "Invalid jump host port."},
      {"[::1]:x22", {}, "Invalid jump host port."},
      {"gw:99999999999", {}, "Invalid jump host port."},
      {"gw:-22", {}, "Invalid jump host port."},
      {"gw: 22", {}, "Invalid jump host port."},
      {"gw:00022", {{"gw", "", 22}}, ""},
      {"gw:", {}, "Empty jump host port."},
      {"@gw", {}, "Empty jump host user."},
      {"-oProxyCommand=x", {}, "Invalid SSH jump route."},
      {"a/b", {}, "Invalid SSH jump route."},
      {sixteen + ",h", {}, "Invalid SSH jump route."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The parse runs inside error_of here. The plain call further down would let the exception
    // escape and end the test, hence the continue.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of([&] { tc::parse_jump_route(c.text); }), c.error);
      continue;
    }
    const auto hops = tc::parse_jump_route(c.text);
    // This must stop the test on a mismatch, because the loop runs to the parsed size and would
    // index past the end of the shorter expected list.
    ASSERT_EQ(hops.size(), c.hops.size());
    for (std::size_t i = 0; i < hops.size(); ++i) {
      EXPECT_EQ(hops[i].host, c.hops[i].host);
      EXPECT_EQ(hops[i].user, c.hops[i].user);
      EXPECT_EQ(hops[i].port, c.hops[i].port);
    }
  }
  EXPECT_EQ(tc::parse_jump_route(sixteen).size(), 16u);
}

// %r gives the user, %h the host, %p the port, %n the alias and %% a single percent sign. An
// unknown letter and a percent sign at the very end fail with different messages.
TEST(SshConfig, JumpTokens) {
  EXPECT_EQ(tc::expand_jump_tokens("%r@%h:%p,%n,100%%", "host", "alias", "user", 2222),
            "user@host:2222,alias,100%");
  EXPECT_EQ(error_of([] { tc::expand_jump_tokens("%x", "h", "a", "u", 22); }), "Unsupported SSH jump token.");
  EXPECT_EQ(error_of([] { tc::expand_jump_tokens("a%", "h", "a", "u", 22); }), "Incomplete SSH jump token.");
}

TEST(SshConfig, PrintedConfiguration) {
  const tc::test::TempDir folder;
  const auto key = folder / "id";
  // The temporary stream closes at the end of this statement, so the key is on disk before any
  // parsing looks for it.
  std::ofstream(key) << "key";
  tc::Server alias;
  alias.name = "Web";
  alias.host = "web";
  // Port 0 and an empty user leave both open, so the printed 2200 and alice fill them in.
  alias.port = 0;
  alias.user = "";
  alias.ssh_config = true;
  // The first identity file does not exist and the second is quoted. The key path expected below
  // is the second one without its quotes, so a missing file is passed over instead of ending the
  // search.
  const std::string base = "hostname 10.1.2.3\nuser alice\nport 2200\nidentityfile " + (folder / "missing").string() +
                           "\nidentityfile \"" + key.string() + "\"\n";

  // The word none switches a proxy setting off: no ProxyCommand error is raised and no gateway is
  // added.
  const tc::Server resolved = tc::parse_ssh_config(alias, base + "proxycommand none\nproxyjump none\n");
  EXPECT_EQ(resolved.host, "10.1.2.3");
  EXPECT_EQ(resolved.user, "alice");
  EXPECT_EQ(resolved.port, 2200);
  EXPECT_EQ(resolved.key_path, key.string());
  EXPECT_FALSE(resolved.ssh_config);
  EXPECT_TRUE(resolved.gateways.empty());

  // What the record saves wins over what the configuration says.
  tc::Server pinned = alias;
  pinned.user = "bob";
  // 22 is the usual SSH port, yet written in the record it counts as a choice and beats the
  // printed 2200.
  pinned.port = 22;
  const tc::Server kept = tc::parse_ssh_config(pinned, base);
  EXPECT_EQ(kept.user, "bob");
  EXPECT_EQ(kept.port, 22);

  // The port line is what counts as incomplete here: the last check below adds a port but still
  // has no key, and gets another message.
  EXPECT_EQ(error_of([&] { tc::parse_ssh_config(alias, "hostname h\nuser u\n"); }),
            "OpenSSH returned incomplete configuration.");
  EXPECT_EQ(error_of([&] { tc::parse_ssh_config(alias, base + "proxycommand nc %h %p\n"); }),
            "ProxyCommand is not supported. Use ProxyJump or saved gateways.");
  // The base text already has a valid port 2200, so a bad value in a repeated line is still
  // refused.
  EXPECT_EQ(error_of([&] { tc::parse_ssh_config(alias, base + "port 70000\n"); }),
            "SSH config contains an invalid port.");
  EXPECT_NE(error_of([&] { tc::parse_ssh_config(alias, "hostname h\nuser u\nport 22\nidentityfile none\n"); })
                .find("No private key from SSH config"),
            std::string::npos);
}

TEST(SshConfig, HostAliases) {
  const tc::test::TempDir folder;
  const auto file = folder / "config";
  // The keyword matches in any case and may be followed by an equals sign. A repeated name is
  // listed once, the text after # is dropped, and wildcard, negated, dash-led and quoted entries
  // are left out, as are the Match and HostName lines.
  std::ofstream(file) << "Host web db web\n"
                         "HOST=cache # a comment names notme\n"
                         "Host *.example.com !bad -opt \"quoted\"\n"
                         "Match host x\n"
                         "  HostName 10.0.0.1\n";
  EXPECT_EQ(tc::ssh_config_host_aliases(file), (std::vector<std::string>{"web", "db", "cache"}));
  EXPECT_TRUE(tc::ssh_config_host_aliases(folder / "missing").empty());
}

}  // namespace
