/*
 * Checks the text form in which a server list travels: one line of nine tokens for each record.
 * Encoding leaves out the key path, host key and gateways, and decoding puts a fixed key path in
 * place of the first and leaves the other two empty. The tests compare exact lines, run a round
 * trip, and then feed the decoder loose, broken and overlong texts. One bad line makes the whole
 * decode fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tc/server_list_text.hpp"
#include "tc/test/errors.hpp"

namespace {

using tc::test::error_of;

const std::string A = "{11111111-1111-4111-8111-111111111111}";
const std::string B = "{22222222-2222-4222-8222-222222222222}";

// The key path and host key are set although the encoded line has no place for them, so the round
// trip can show that they do not come back.
tc::Server record(const std::string& id, const std::string& name) {
  tc::Server s;
  s.id = id;
  s.name = name;
  s.host = "host.example";
  s.user = "ann";
  s.key_path = "/keys/id_ed25519";
  s.host_key = "SHA256:abc";
  return s;
}

std::string line(const std::string& tokens) { return tokens + "\n"; }
// The nine tokens are id, name, host, user, port, three 0 or 1 flags and the icon. There is no
// line feed here; line() adds it. The string is built from A, which must stay defined above it, as
// globals in one file are initialized in order.
const std::string good = "\"" + A + "\" \"n\" \"h\" \"u\" 22 0 0 0 \"\"";

TEST(ServerListText, WritesTheExactLine) {
  tc::Server s = record(A, "say \"hi\" \\ there");
  s.port = 2222;
  EXPECT_EQ(tc::encode_server_list({s}),
            "\"" + A + "\" \"say \\\"hi\\\" \\\\ there\" \"host.example\" \"ann\" 2222 0 0 0 \"\"\n");
  EXPECT_EQ(tc::encode_server_list({}), "");
}

TEST(ServerListText, RoundTripKeepsWhatTravelsAndReplacesTheRest) {
  tc::Server key = record(A, "Name \"quoted\" \\ back");
  key.user = "user with space";
  key.icon = "linux";
  key.gateway = true;
  tc::Server via_config = record(B, "Alias");
  // A record that relies on the ssh config may have port 0 and no user. The same port without that
  // flag is refused in RefusesBrokenTexts.
  via_config.ssh_config = true;
  via_config.port = 0;
  via_config.user.clear();
  via_config.password = true;
  via_config.gateways = {key};

  const std::string text = tc::encode_server_list({key, via_config});
  EXPECT_EQ(text, tc::encode_server_list({key, via_config}));
  const auto back = tc::decode_server_list(text);
  ASSERT_EQ(back.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const tc::Server& original = i == 0 ? key : via_config;
    EXPECT_EQ(back[i].id, original.id);
    EXPECT_EQ(back[i].name, original.name);
    EXPECT_EQ(back[i].host, original.host);
    EXPECT_EQ(back[i].user, original.user);
    EXPECT_EQ(back[i].port, original.port);
    EXPECT_EQ(back[i].password, original.password);
    EXPECT_EQ(back[i].ssh_config, original.ssh_config);
    EXPECT_EQ(back[i].gateway, original.gateway);
    EXPECT_EQ(back[i].icon, original.icon);
    // Both records get the fixed path, the password one included, whatever path the sender had.
    EXPECT_EQ(back[i].key_path, tc::managed_key_path);
    EXPECT_TRUE(back[i].host_key.empty());
    EXPECT_TRUE(back[i].gateways.empty());
  }
  // The replaced fields are not part of the text, so encoding the decoded list gives the same
  // bytes.
  EXPECT_EQ(tc::encode_server_list(back), text);
}

TEST(ServerListText, ReadsLinesLeniently) {
  EXPECT_TRUE(tc::decode_server_list("").empty());
  EXPECT_EQ(tc::decode_server_list(good).size(), 1u);                  // no final line feed
  EXPECT_EQ(tc::decode_server_list(good + "\r\n").size(), 1u);          // text after the ninth token
  EXPECT_EQ(tc::decode_server_list(good + " extra\n").size(), 1u);
  EXPECT_EQ(tc::decode_server_list(line(good) + line(good)).size(), 2u);  // repeated ids are the broker's affair
}

TEST(ServerListText, RefusesBrokenTexts) {
  // The first four tokens are good, so a case built on this prefix fails because of what follows
  // it. The port 2147483648, for instance, is one more than a 32-bit int can hold.
  const std::string prefix = "\"" + A + "\" \"n\" \"h\" \"u\" ";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {line(good) + "\n" + line(good), "Invalid server list."},  // a blank line
      {prefix + "22 2 0 0 \"\"\n", "Invalid server list."},
      {prefix + "22 true 0 0 \"\"\n", "Invalid server list."},
      {prefix + "2147483648 0 0 0 \"\"\n", "Invalid server list."},
      {prefix + "22 0 0 0 \"nosuchmark\"\n", "Invalid server list."},
      {prefix + "22 0 0 0 \"linux\n", "Invalid server list."},  // unterminated
      {prefix + "22 0 0\n", "Invalid server list."},
      {"\"" + A + "\" \"n\\", "Invalid server list."},  // ends after a backslash
      {"\"{bad}\" \"n\" \"h\" \"u\" 22 0 0 0 \"\"\n", "Invalid server identifier."},
      {prefix + "0 0 0 0 \"\"\n", "Enter a name, hostname, username, and port from 1 to 65535."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { tc::decode_server_list(c.text); }), c.error) << c.text;
}

TEST(ServerListText, AcceptsAtMost4096Records) {
  std::string text;
  // The same record is repeated, so the limit counts lines and not distinct ids.
  for (int i = 0; i < 4096; ++i) text += line(good);
  EXPECT_EQ(tc::decode_server_list(text).size(), 4096u);
  text += line(good);
  EXPECT_EQ(error_of([&] { tc::decode_server_list(text); }), "Too many saved servers.");
}

}  // namespace
