/*
 * Checks the saved server file and the gateway routes built from it. A load accepts five format
 * versions, rewrites an older file as version 5, and returns records whose gateways are filled in
 * from the ids they name. In version 5 a gateway is a record of its own, so a save lifts nested
 * gateways out, a load nests them again, and a route then flattens the nesting into hops in
 * connection order. The file tests work in temporary folders because loads as well as saves can
 * change the file. Errors are compared by message, with an empty string for success.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tc/servers.hpp"
#include "tc/test/process.hpp"
#include "tc/test/errors.hpp"

namespace {

const std::string A = "{11111111-1111-4111-8111-111111111111}";
const std::string B = "{22222222-2222-4222-8222-222222222222}";
const std::string C = "{33333333-3333-4333-8333-333333333333}";

// Adds quotes but escapes nothing, so it suits only text without quotes or backslashes, such as
// the ids above.
std::string q(const std::string& s) { return "\"" + s + "\""; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // Folders are not created here; the tests write directly into a temporary folder that already
  // exists.
  std::ofstream(path, std::ios::binary) << text;
}

using tc::test::error_of;

// Builds a record that passes validation when given a GUID and a name that is not blank. Where a
// gateway is only a reference to be resolved by id, callers pass an empty name.
tc::Server make(const std::string& id, const std::string& name, std::vector<tc::Server> gateways = {}) {
  tc::Server s;
  s.id = id;
  s.name = name;
  s.host = name + ".example";
  s.user = "u";
  s.password = true;
  s.gateways = std::move(gateways);
  return s;
}

TEST(ServersFile, EveryVersionLoadsAndUpgradesToFive) {
  // A version 5 line holds id, name, host, port, user, login kind, key path, host key, gateway
  // role and gateway count, followed by that many ids. Login kind 0 uses the key file, 1 a
  // password and 2 the ssh config.
  const std::string v5_alpha_only = "Tovel Cove servers 5\n" + q(A) + " \"Alpha\" \"alpha.example\" 22 \"alice\" 0 \"/k/id\" \"\" 0 0\n";
  const std::string v5_with_gateway = "Tovel Cove servers 5\n" + q(A) +
                                      " \"Alpha\" \"alpha.example\" 2200 \"alice\" 0 \"/k/id\" \"SHA256:a\" 0 1 " + q(B) +
                                      "\n" + q(B) + " \"Bravo\" \"bravo.example\" 2222 \"bob\" 1 \"\" \"SHA256:b\" 1 0\n";
  struct Case {
    std::string file, upgraded;
  };
  // Versions 1 and 2 lack the later fields, which are filled with an empty host key, role 0 and
  // count 0. Versions 3 and 4 hold the gateway inside the server's line, so the upgrade moves
  // Bravo to a line of its own with role 1 and leaves its id behind. Version 3 has no role field
  // before the count.
  const Case cases[] = {
      {"Tovel Cove servers 1\n" + q(A) + " \"Alpha\" \"alpha.example\" 22 \"alice\" 0 \"/k/id\"\n", v5_alpha_only},
      {"Tovel Cove servers 2\n" + q(A) + " \"Alpha\" \"alpha.example\" 22 \"alice\" 0 \"/k/id\" \"\"\r\n", v5_alpha_only},
      {"Tovel Cove servers 3\n" + q(A) + " \"Alpha\" \"alpha.example\" 2200 \"alice\" 0 \"/k/id\" \"SHA256:a\" 1 " + q(B) +
           " \"Bravo\" \"bravo.example\" 2222 \"bob\" 1 0 \"\" \"SHA256:b\" 0\n",
       v5_with_gateway},
      {"Tovel Cove servers 4\n" + q(A) + " \"Alpha\" \"alpha.example\" 2200 \"alice\" 0 \"/k/id\" \"SHA256:a\" 0 1 " + q(B) +
           " \"Bravo\" \"bravo.example\" 2222 \"bob\" 1 0 \"\" \"SHA256:b\" 0 0\n",
       v5_with_gateway},
      {v5_with_gateway, v5_with_gateway},
      {"Tovel Cove servers 3\n", "Tovel Cove servers 5\n"},
  };
  for (const auto& c : cases) {
    tc::test::TempDir dir;
    const auto path = dir / "servers.txt";
    write_file(path, c.file);
    // The load itself does the upgrade: the file is compared before anything else writes to it.
    const auto servers = tc::load_servers(path);
    EXPECT_EQ(read_file(path), c.upgraded) << c.file;
    // Written again, the loaded list gives the same bytes.
    tc::write_servers(path, servers);
    EXPECT_EQ(read_file(path), c.upgraded);
  }
}

TEST(ServersFile, LoadedRecordsCarryResolvedRoutes) {
  tc::test::TempDir dir;
  const auto path = dir / "servers.txt";
  // The gateways form a chain in which A goes through B and B through C. Tokens without blanks may
  // stand unquoted, as c.example does, and login kind 2 permits port 0 with an empty user.
  write_file(path, "Tovel Cove servers 5\n" + q(A) + " \"A \\\"q\\\" \\\\ b\" \"a.example\" 22 \"u\" 1 \"\" \"\" 0 1 " + q(B) +
                       "\n" + q(B) + " \"B\" \"b.example\" 22 \"u\" 2 \"\" \"\" 1 1 " + q(C) + "\n" + q(C) +
                       " \"C\" c.example 0 \"\" 2 \"\" \"\" 1 0\n");
  const auto servers = tc::load_servers(path);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].name, "A \"q\" \\ b");
  EXPECT_TRUE(servers[0].password);
  EXPECT_TRUE(servers[1].ssh_config);
  // A gateway is the full record found by id, with its own gateways nested inside, so C is reached
  // through B.
  ASSERT_EQ(servers[0].gateways.size(), 1u);
  EXPECT_EQ(servers[0].gateways[0].name, "B");
  ASSERT_EQ(servers[0].gateways[0].gateways.size(), 1u);
  EXPECT_EQ(servers[0].gateways[0].gateways[0].host, "c.example");
}

TEST(ServersFile, ReadingRefusals) {
  // The eight tokens up to the host key are valid. Cases append the rest as their version needs
  // it: role and count for versions 4 and 5, the count alone for version 3.
  const std::string rec = q(A) + " \"n\" \"h\" 22 \"u\" 1 \"\" \"\"";
  struct Case {
    std::string text, error;
  };
  // All 17 ids are present, so the line is refused for its count, which may be at most 16, and not
  // for a missing id.
  std::string seventeen = rec + " 0 17";
  for (int i = 0; i < 17; ++i) seventeen += " " + q(B);
  // The limit also covers nesting: one inline gateway that declares 16 more makes 17, though
  // neither count is above 16 by itself.
  std::string inline17 = rec + " 0 1 " + q(B) + " \"g\" \"h\" 22 \"u\" 1 0 \"\" \"\" 0 16";
  const Case cases[] = {
      {"Tovel Cove servers 5\r\n", "Could not read server settings."},
      {"Tovel Cove servers 0\n", "Could not read server settings."},
      {"Tovel Cove servers 6\n", "Could not read server settings."},
      {"Tovel Cove servers 55\n", "Could not read server settings."},
      {"Tovel Cove servers 5\n" + rec + " 0 0 extra\n", "Invalid saved server fields."},
      {"Tovel Cove servers 5\n" + rec + " 0 0\n\n" + rec + " 0 0\n",
       "Malformed server settings. The file has not been changed."},
      {"Tovel Cove servers 1\n" + q(A) + " \"n\" \"h\" 22 \"u\" 3 \"\"\n",
       "Malformed server settings. The file has not been changed."},
      {"Tovel Cove servers 1\n" + q(A) + " \"n\" \"h\" 22 \"u\" -1 \"\"\n",
       "Malformed server settings. The file has not been changed."},
      {"Tovel Cove servers 1\n" + q(A) + " \"n\" \"h\" 22 \"u\" 1 \"open\n",
       "Malformed server settings. The file has not been changed."},
      {"Tovel Cove servers 5\n" + rec + " 2 0\n", "Invalid gateway role."},
      {"Tovel Cove servers 5\n" + seventeen + "\n", "Invalid gateway references."},
      {"Tovel Cove servers 5\n" + rec + " 0 1\n", "Invalid gateway reference."},
      {"Tovel Cove servers 4\n" + inline17 + "\n", "Invalid SSH route."},
      {"Tovel Cove servers 3\n" + rec + " 1 " + q(B) + " \"g\" \"h\" 22\n", "Invalid SSH gateway."},
      {"Tovel Cove servers 5\n" + rec + " 0 0\n" + rec + " 0 0\n", "Duplicate server identifier."},
      {"Tovel Cove servers 5\n" + rec + " 0 1 " + q(C) + "\n",
       "A referenced gateway is missing. Edit the server's gateway before connecting."},
      {"Tovel Cove servers 5\n" + q(A) + " \"n\" \"h\" 0 \"u\" 1 \"\" \"\" 0 0\n",
       "Enter a name, hostname, username, and port from 1 to 65535."},
  };
  for (const auto& c : cases) {
    tc::test::TempDir dir;
    const auto path = dir / "servers.txt";
    write_file(path, c.text);
    EXPECT_EQ(error_of([&] { tc::load_servers(path); }), c.error) << c.text;
    // Some cases are in old versions, which a successful load would rewrite. A refused load must
    // leave the user's file as it was.
    EXPECT_EQ(read_file(path), c.text) << "a failed load changed the file";
  }
}

TEST(ServersFile, MissingFileAndSizeLimit) {
  tc::test::TempDir dir;
  const auto path = dir / "servers.txt";
  // A missing file means an empty list, and loading does not create one.
  EXPECT_TRUE(tc::load_servers(path).empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  // Exactly 4 MiB is read (one record padded with trailing blanks); a byte more is refused.
  std::string text = "Tovel Cove servers 5\n" + q(A) + " \"n\" \"h\" 22 \"u\" 1 \"\" \"\" 0 0";
  // The size is taken before the append, and the 1 leaves room for the line feed, so the text ends
  // at exactly 4194304 bytes.
  text += std::string(4194304 - text.size() - 1, ' ') + "\n";
  write_file(path, text);
  EXPECT_EQ(tc::load_servers(path).size(), 1u);
  write_file(path, text + " ");
  EXPECT_EQ(error_of([&] { tc::load_servers(path); }), "Server settings are too large.");
}

TEST(ServerRecord, ValidationRules) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(tc::Server&);
    std::string error;
  };
  const std::string fields = "Enter a name, hostname, username, and port from 1 to 65535.";
  const std::string hostname = "Enter an SSH hostname or IP address, without a URL or port.";
  const Case cases[] = {
      {"good", [](tc::Server&) {}, ""},
      {"short id", [](tc::Server& s) { s.id = "{1234}"; }, "Invalid server identifier."},
      {"not a GUID", [](tc::Server& s) { s.id[5] = 'x'; }, "Invalid server identifier."},
      {"lower-case GUID", [](tc::Server& s) { s.id = "{abcdefab-1111-4111-8111-111111111111}"; }, ""},
      {"line feed in name", [](tc::Server& s) { s.name = "a\nb"; }, "Server fields must be single lines."},
      {"NUL in key", [](tc::Server& s) { s.key_path = std::string("a\0b", 3); }, "Server fields must be single lines."},
      {"long host key", [](tc::Server& s) { s.host_key.assign(32769, 'k'); }, "Server fields must be single lines."},
      {"invalid UTF-8", [](tc::Server& s) { s.user = "\xC3"; }, "Invalid UTF-8 text."},
      {"blank name", [](tc::Server& s) { s.name = " \t"; }, fields},
      {"no user", [](tc::Server& s) { s.user = ""; }, fields},
      {"port 0", [](tc::Server& s) { s.port = 0; }, fields},
      {"port 65536", [](tc::Server& s) { s.port = 65536; }, fields},
      {"ssh config port 0 no user",
       [](tc::Server& s) {
         // Port 0 and an empty user are refused in the cases above; with ssh_config set, both
         // pass.
         s.ssh_config = true;
         s.port = 0;
         s.user = "";
       },
       ""},
      {"IPv6 host", [](tc::Server& s) { s.host = "fe80::1:22"; }, ""},
      {"URL host", [](tc::Server& s) { s.host = "http://h"; }, hostname},
      {"leading blank", [](tc::Server& s) { s.host = " h"; }, hostname},
      {"tab in host", [](tc::Server& s) { s.host = "h\tx"; }, hostname},
      {"no key", [](tc::Server& s) { s.password = false; }, "Choose a private key file or password authentication."},
  };
  for (const auto& c : cases) {
    // A new valid record for each case keeps changes from adding up, so an error comes from that
    // one change.
    tc::Server s = make(A, "n");
    c.change(s);
    EXPECT_EQ(error_of([&] { s.validate(); }), c.error) << c.what;
  }
}

// A gateway's own gateways come before it and the target comes last. Here s goes through a and b,
// and a goes through c, which gives c, a, b, s. The returned hops have their gateways emptied,
// since the order of the list already says it all.
TEST(GatewayRoutes, HopOrderAndLimits) {
  const tc::Server c_gw = make(C, "c");
  const tc::Server a_gw = make(A, "a", {c_gw});
  const tc::Server b_gw = make(B, "b");
  const tc::Server server = make("{44444444-4444-4444-8444-444444444444}", "s", {a_gw, b_gw});
  std::vector<std::string> names;
  for (const auto& hop : tc::ssh_route(server)) {
    names.push_back(hop.name);
    EXPECT_TRUE(hop.gateways.empty());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b", "s"}));

  // The same gateway twice is no cycle; itself as its own gateway is one.
  EXPECT_EQ(tc::ssh_route(make(A, "x", {b_gw, b_gw})).size(), 3u);
  EXPECT_EQ(error_of([&] { tc::ssh_route(make(A, "x", {make(A, "x")})); }),
            "SSH route contains a cycle or exceeds 16 hops.");

  // Repeats one gateway count times side by side, which is not a cycle, so only the number of hops
  // matters.
  const auto direct = [&](int count) {
    tc::Server s = make(A, "s");
    for (int i = 0; i < count; ++i) s.gateways.push_back(make(B, "g"));
    return s;
  };
  // The limit of 16 counts gateways; the route also holds the target, hence 17 entries. One
  // gateway too many and two too many are refused with different messages, so both are checked.
  EXPECT_EQ(tc::ssh_route(direct(16)).size(), 17u);
  EXPECT_EQ(error_of([&] { tc::ssh_route(direct(17)); }), "SSH route exceeds 16 hops.");
  EXPECT_EQ(error_of([&] { tc::ssh_route(direct(18)); }), "SSH route contains a cycle or exceeds 16 hops.");
}

TEST(GatewayRoutes, DeepChainsResolveUpToSixteenLevels) {
  // Pads the number to the eight digits of a GUID's first group, so 7 gives
  // {00000007-0000-4000-8000-000000000000}. A number of more than eight digits would make the
  // subtraction wrap around.
  const auto ids = [](int i) {
    std::string digits = std::to_string(i);
    return "{" + std::string(8 - digits.size(), '0') + digits + "-0000-4000-8000-000000000000}";
  };
  for (const int depth : {16, 17}) {
    std::vector<tc::Server> list;
    // Builds depth + 1 records in which each but the last names the next as its gateway. Depth 16
    // gives a route of 17 entries, the target included; depth 17 is one level too deep.
    for (int i = 0; i <= depth; ++i) {
      tc::Server s = make(ids(i), "n" + std::to_string(i));
      // Only the id matters here: resolving puts the listed record in place of this stub, and
      // without that the route would stop after one gateway.
      if (i < depth) s.gateways.push_back(make(ids(i + 1), ""));
      list.push_back(s);
    }
    const std::string error = error_of([&] {
      // For depth 17 this call throws, so the size check after it does not run.
      const auto resolved = tc::resolve_gateways(list);
      EXPECT_EQ(tc::ssh_route(resolved[0]).size(), static_cast<std::size_t>(depth) + 1);
    });
    EXPECT_EQ(error, depth == 16 ? "" : "The gateway route contains a cycle or exceeds 16 hops.") << depth;
  }
  // Two gateways naming each other.
  std::vector<tc::Server> loop = {make(A, "a", {make(B, "")}), make(B, "b", {make(A, "")})};
  EXPECT_EQ(error_of([&] { tc::resolve_gateways(loop); }), "The gateway route contains a cycle or exceeds 16 hops.");
}

TEST(GatewayRoutes, ExtractAppendsSharedInlineGatewayOnce) {
  const tc::Server shared = make(C, "c");
  std::vector<tc::Server> list = {make(A, "a", {shared}), make(B, "b", {shared})};
  // The gateway used by both records is appended once, after the originals, and marked as a
  // gateway. Two listed records with the same id are an error instead.
  const auto extracted = tc::extract_gateways(list);
  ASSERT_EQ(extracted.size(), 3u);
  EXPECT_EQ(extracted[2].id, C);
  EXPECT_TRUE(extracted[2].gateway);
  EXPECT_EQ(error_of([&] { tc::extract_gateways({make(A, "a"), make(A, "b")}); }), "Duplicate server identifier.");
}

TEST(ServersFile, SaveRefusesToDropAGatewayInUse) {
  tc::test::TempDir dir;
  const auto path = dir / "servers.txt";
  const tc::Server gw = make(B, "Gate");
  const tc::Server first = make(A, "First", {gw});
  const tc::Server second = make(C, "Second", {gw});
  // Neither list entry is the gateway itself; saving adds it as a third record.
  tc::save_servers(path, {first, second});
  ASSERT_EQ(tc::load_servers(path).size(), 3u);  // the gateway became a record of its own

  const auto before = read_file(path);
  // The same list is now refused. The file has a record for Gate, the list has none, and that
  // reads as deleting a gateway which First and Second still use. A caller must therefore save the
  // list it loaded, gateway records included.
  EXPECT_EQ(error_of([&] { tc::save_servers(path, {first, second}); }),
            "This gateway is used by: First, Second. Change their gateways or delete those servers first.");
  EXPECT_EQ(read_file(path), before);

  // Deleting the gateway together with every server that uses it succeeds.
  tc::save_servers(path, {make("{66666666-6666-4666-8666-666666666666}", "Other")});
  EXPECT_EQ(tc::load_servers(path).size(), 1u);
}

}  // namespace
