/*
 * Exercises the text form of an endpoint list, and the entries, lookups and suggestion rows built
 * from it. Field lists become text through text_of, decode_endpoints turns that into records, and
 * endpoint_entries gives the records a label, a display form and a URL. Lookup goes the other way,
 * from a page's address to an entry, and suggestions filter grouped entries by a query. A set is
 * taken whole or not at all: a bad record leaves the decoder's output empty, and the encoder
 * writes nothing for a set over the size limit.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tc/address.hpp"
#include "tc/endpoint_entries.hpp"
#include "tc/endpoints_text.hpp"

namespace {

using namespace std::string_literals;
using Fields = std::vector<std::string>;

// Ends every field, empty ones included, with a NUL and marks no boundary between records. Six
// fields in a row are one record, so a missing field would shift those after it.
std::string text_of(const std::vector<Fields>& records) {
  std::string text;
  for (const Fields& fields : records) {
    for (const std::string& field : fields) text += field + '\0';
  }
  return text;
}

// Also checks that a refusal leaves no records behind, not even sound ones that preceded the bad
// one.
bool decodes(const std::string& text) {
  tc::EndpointRecords out;
  const bool ok = tc::decode_endpoints(text, out);
  if (!ok) {
    EXPECT_EQ(out.count(), 0u);
  }
  return ok;
}

TEST(EndpointsText, RoundTrip) {
  const std::string text = text_of({
      {"tcp", "LocalHost", "8080", "", "root", "Web UI"},
      {"unix", "/run/my app.sock", "0", "Files", "alice", "File share"},
      {"pipe", "\\\\.\\pipe\\App", "0", "P", "", "Pipe app"},
  });
  std::string copy = text;
  tc::EndpointRecords records;
  ASSERT_TRUE(tc::decode_endpoints(copy, records));
  copy.assign(copy.size(), 'x');  // the records keep no pointer into the text
  ASSERT_EQ(records.count(), 3u);
  const TovelSSHEndpointRecord& first = records.records()[0];
  EXPECT_STREQ(first.kind, "tcp");
  EXPECT_STREQ(first.address, "LocalHost");
  EXPECT_EQ(first.port, 8080);
  EXPECT_STREQ(first.name, "");
  EXPECT_STREQ(first.owner, "root");
  EXPECT_STREQ(first.detail, "Web UI");
  EXPECT_STREQ(records.records()[2].owner, "");
  EXPECT_EQ(tc::encode_endpoints(records.records(), records.count()), text);

  tc::EndpointRecords none;
  ASSERT_TRUE(tc::decode_endpoints("", none));
  EXPECT_EQ(none.count(), 0u);
  // Empty text is a valid list that still owns a block, so a count of zero alone does not mean a
  // refusal.
  EXPECT_TRUE(none.has_block());
  EXPECT_EQ(tc::encode_endpoints(nullptr, 0), "");

  // A holder given a new block releases its old one; moving hands it over.
  tc::EndpointRecords moved = std::move(records);
  EXPECT_EQ(moved.count(), 3u);
  EXPECT_EQ(records.count(), 0u);  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(tc::decode_endpoints(text_of({{"tcp", "h", "1", "", "", "d"}}), moved));
  EXPECT_EQ(moved.count(), 1u);
}

TEST(EndpointsText, DecodeRefusals) {
  const Fields good = {"tcp", "h", "80", "n", "o", "d"};
  // Puts a sound record before the altered one, so a refusal has to discard the sound one too. The
  // index counts kind, address, port, name, owner, detail from 0.
  auto with = [&](std::size_t index, const std::string& value) {
    Fields f = good;
    f[index] = value;
    return text_of({good, f});
  };
  // A port is written without sign or leading zeros and lies in 1 to 65535 for tcp; a unix record
  // needs 0. C2 85 is valid UTF-8 for the control character U+0085, while a lone C3 is not UTF-8
  // at all, so neither check covers the other.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"5 fields", text_of({{"tcp", "h", "80", "n", "o"}})},
      {"7 fields", text_of({{"tcp", "h", "80", "n", "o", "d", "x"}})},
      {"13 fields", text_of({good, good, {"x"}})},
      {"no final NUL", text_of({good}).substr(0, text_of({good}).size() - 1)},
      {"port 08080", with(2, "08080")},
      {"port 65536", with(2, "65536")},
      {"port 123456", with(2, "123456")},
      {"empty port", with(2, "")},
      {"port with sign", with(2, "+80")},
      {"tcp port 0", with(2, "0")},
      {"unix port 1", text_of({{"unix", "/a", "1", "", "", "d"}})},
      {"kind UDP", with(0, "UDP")},
      {"kind Tcp", with(0, "Tcp")},
      {"empty address", with(1, "")},
      {"tcp host with bracket", with(1, "[::1]")},
      {"relative unix path", text_of({{"unix", "a", "0", "", "", "d"}})},
      {"bare pipe prefix", text_of({{"pipe", "\\\\.\\pipe\\", "0", "", "", "d"}})},
      {"empty detail", with(5, "")},
      {"detail of 257 bytes", with(5, std::string(257, 'd'))},
      {"name with C1 control", with(3, "a\xC2\x85")},
      {"name with tab", with(3, "a\tb")},
      {"owner with DEL", with(4, "a\x7F")},
      {"owner not UTF-8", with(4, "\xC3")},
      {"address of 4097 bytes", text_of({{"unix", "/" + std::string(4096, 'a'), "0", "", "", "d"}})},
  };
  for (const auto& [why, text] : bad) EXPECT_FALSE(decodes(text)) << why;

  EXPECT_TRUE(decodes(text_of({{"pipe", "\\\\.\\pipe\\x", "0", "", "", "d"}})));
  EXPECT_TRUE(decodes(text_of({{"tcp", "h", "65535", std::string(256, 'n'), "", "d"}})));
  EXPECT_TRUE(decodes(text_of({{"unix", "/a", "0", "caf\xC3\xA9", "", "\xF0\x9F\x98\x80"}})));

  // The size limit: exactly 1,048,576 bytes decode, one byte more does not.
  std::string exact;
  const std::string unit = text_of({{"tcp", "h", "1", "", "", std::string(245, 'd')}});
  // 4 bytes for tcp, 2 each for h and 1, 1 each for the empty name and owner, and 246 for the
  // detail make 256. That divides the limit into exactly 4096 records, so the loop below ends on
  // the limit itself.
  ASSERT_EQ(unit.size(), 256u);
  while (exact.size() < tc::endpoints_text_limit) exact += unit;
  EXPECT_FALSE(decodes(exact + '\0'));
  EXPECT_TRUE(decodes(exact));
}

TEST(EndpointsText, EncoderDropsOversizedSets) {
  std::vector<std::string> details(4096, std::string(250, 'd'));
  std::vector<TovelSSHEndpointRecord> records;
  for (std::string& detail : details) {
    // The records borrow pointers into details and into string literals, so details must stay
    // unchanged while they are in use and the encoder must not write through them.
    records.push_back({const_cast<char*>("tcp"), const_cast<char*>("h"), 1,
                       const_cast<char*>(""), const_cast<char*>(""), detail.data()});
  }
  // Each record takes 4 + 2 + 2 + 1 + 1 + 251 = 261 bytes.
  const std::size_t fit = tc::endpoints_text_limit / 261;
  // 1,048,576 / 261 rounds down to 4017, within the 4096 records prepared. These take 1,048,437
  // bytes; one more would make 1,048,698, and the result is then empty, not a shortened list.
  EXPECT_EQ(tc::encode_endpoints(records.data(), fit).size(), fit * 261);
  EXPECT_EQ(tc::encode_endpoints(records.data(), fit + 1), "");
}

TEST(EndpointsText, EndpointTextRule) {
  EXPECT_TRUE(tc::is_valid_endpoint_text("", 0));
  EXPECT_TRUE(tc::is_valid_endpoint_text(std::string(256, 'a').data(), 256));
  EXPECT_FALSE(tc::is_valid_endpoint_text(std::string(257, 'a').data(), 257));
  // C2 A0 is U+00A0, the first character past the C1 controls, and C2 9F is U+009F, the last of
  // them. ED A0 80 would be the surrogate U+D800, which UTF-8 does not allow.
  EXPECT_TRUE(tc::is_valid_endpoint_text("\xC2\xA0", 2));
  EXPECT_FALSE(tc::is_valid_endpoint_text("\xC2\x9F", 2));
  EXPECT_FALSE(tc::is_valid_endpoint_text("\xED\xA0\x80", 3));
  EXPECT_FALSE(tc::is_valid_endpoint_text("a\0b", 3));
}

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that has a result.
tc::EndpointRecords records_of(const std::vector<Fields>& records) {
  tc::EndpointRecords out;
  EXPECT_TRUE(tc::decode_endpoints(text_of(records), out));
  return out;
}

TEST(EndpointEntries, LabelsDisplaysAndUrls) {
  const tc::EndpointRecords records = records_of({
      {"tcp", "LocalHost", "8080", "", "root", "Web UI"},
      {"tcp", "::1", "3000", "App", "", "d"},
      {"unix", "/run/my app.sock", "0", "", "", "Socket"},
      {"pipe", "\\\\.\\pipe\\App", "0", "P", "bob", "Pipe"},
  });
  const std::vector<tc::EndpointEntry> entries = tc::endpoint_entries(&records);
  ASSERT_EQ(entries.size(), 4u);
  // Owner, name and detail are joined in that order, with empty ones left out.
  EXPECT_EQ(entries[0].label, "root / Web UI");
  EXPECT_EQ(entries[0].display, "LocalHost:8080");
  EXPECT_EQ(entries[0].url, "http://LocalHost:8080/");
  EXPECT_EQ(entries[0].key(), "tcp 8080 LocalHost");
  EXPECT_EQ(entries[1].label, "App / d");
  EXPECT_EQ(entries[1].display, "[::1]:3000");
  EXPECT_EQ(entries[1].url, "http://[::1]:3000/");
  EXPECT_EQ(entries[2].display, "/run/my app.sock");
  // Slashes, spaces and backslashes are percent-encoded so that a whole path fits where a URL has
  // its host. The pipe path keeps its capital A.
  EXPECT_EQ(entries[2].url, "http+unix://%2Frun%2Fmy%20app.sock/");
  EXPECT_EQ(entries[2].key(), "unix 0 /run/my app.sock");
  EXPECT_EQ(entries[3].label, "bob / P / Pipe");
  EXPECT_EQ(entries[3].url, "http+pipe://%5C%5C.%5Cpipe%5CApp/");
  // Every entry URL opens its own endpoint.
  for (const tc::EndpointEntry& e : entries) {
    const tc::Address address = tc::resolve_address(e.url, "");
    tc::EndpointEntry found;
    ASSERT_TRUE(tc::find_endpoint_entry(address, address.url, entries, found)) << e.url;
    EXPECT_EQ(found.kind, e.kind);
    EXPECT_EQ(found.address, e.address);
    EXPECT_EQ(found.port, e.port);
  }
  EXPECT_TRUE(tc::endpoint_entries(nullptr).empty());
}

TEST(EndpointEntries, QueryMatching) {
  tc::EndpointEntry web{"tcp", "LocalHost", 8080, "root / Web UI", "LocalHost:8080", ""};
  tc::EndpointEntry sock{"unix", "/run/a.sock", 0, "Files", "/run/a.sock", ""};
  struct Case {
    std::string query;
    bool web, sock;
  };
  // The query is split at white space, and each word must occur, ignoring case, in the label or
  // the display text. "run  files" finds one word in each of them, and "080" matches inside 8080.
  // The kind is not searched, so "tcp" finds nothing.
  const std::vector<Case> cases = {
      {"WEB ui", true, false}, {"80", true, false},     {"8080", true, false},
      {"080", true, false},    {"0", true, false},      {"   \t", true, true},
      {"", true, true},        {"run  files", false, true}, {"localhost:80", true, false},
      {"tcp", false, false},   {"http", false, false},  {"web nothing", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web.matches(c.query), c.web) << c.query;
    EXPECT_EQ(sock.matches(c.query), c.sock) << c.query;
  }
}

TEST(EndpointEntries, FindsTheEndpointOfAPage) {
  const tc::EndpointRecords records = records_of({
      {"tcp", "localhost", "8080", "", "", "d"},
      {"pipe", "\\\\.\\pipe\\App", "0", "", "", "d"},
      {"unix", "/Run/a", "0", "", "", "d"},
  });
  const std::vector<tc::EndpointEntry> entries = tc::endpoint_entries(&records);
  struct Case {
    tc::Address address;
    std::string url;
    bool found;
    std::string kind, address_text;
    int port;
  };
  // A listed endpoint comes back in its own spelling: both pipe hosts decode to a lower-case app,
  // yet the result says App. Unlisted hosts such as Other and nas get an entry made from the URL,
  // with a lower-case name and the scheme's port if none is written. A host that encodes a socket
  // wins over address.socket, while localhost:9 gives way to it. Unix paths keep their case, so
  // /run/a is not taken for the listed /Run/a.
  const std::vector<Case> cases = {
      {{}, "http://617070.pipe.tovelcove.invalid/", true, "pipe", "\\\\.\\pipe\\App", 0},
      {{}, "http://lroc4xdqnfygkxdbobya.pipe.tovelssh.localhost/", true, "pipe",
       "\\\\.\\pipe\\App", 0},
      {{}, "http://LOCALHOST:8080/x", true, "tcp", "localhost", 8080},
      {{}, "http://Other:8080/x", true, "tcp", "other", 8080},
      {{}, "https://nas/", true, "tcp", "nas", 443},
      {{}, "http://[::1]/", true, "tcp", "::1", 80},
      {{}, "https://example.com/", false, "", "", 0},
      {{}, "not a url", false, "", "", 0},
      {{"http://x/", "/run/a"}, "http://f5zhk3rpmfyhalttn5rww.unix.tovelssh.localhost/", true,
       "unix", "/run/app.sock", 0},
      {{"http://x/", "/run/a"}, "http://localhost:9/", true, "unix", "/run/a", 0},
      {{"http://x/", "/Run/a"}, "http://localhost:9/", true, "unix", "/Run/a", 0},
      {{"http://x/", "\\\\.\\pipe\\app"}, "http://localhost:9/", true, "pipe", "\\\\.\\pipe\\App",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.address.socket);
    tc::EndpointEntry out;
    ASSERT_EQ(tc::find_endpoint_entry(c.address, c.url, entries, out), c.found);
    if (!c.found) continue;
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.address, c.address_text);
    EXPECT_EQ(out.port, c.port);
  }
  tc::EndpointEntry out;
  // 41 is the hex form of a capital A, where the canonical host would have 61. The decoder's
  // exception passes through and is not turned into "not found".
  EXPECT_THROW(tc::find_endpoint_entry({}, "http://41.pipe.tovelcove.invalid/", entries, out),
               std::runtime_error);
}

TEST(EndpointEntries, SuggestionRows) {
  auto entry = [](const std::string& label) {
    return tc::EndpointEntry{"tcp", "h", 1, label, "h:1", "http://h:1/"};
  };
  const tc::EndpointGroup a{"id-a", "A", "Servers", {entry("alpha"), entry("web one")}};
  const tc::EndpointGroup b{"id-b", "B", "Servers", {entry("web two")}};
  const tc::EndpointGroup plain{"id-p", "P", "", {entry("web plain")}};
  const tc::EndpointGroup nothing{"id-n", "N", "Other", {entry("zzz")}};

  auto shape = [](const std::vector<tc::EndpointSuggestion>& rows) {
    std::vector<std::string> out;
    for (const tc::EndpointSuggestion& row : rows)
      out.push_back(row.selectable() ? row.server_id + ":" + row.entry.label : "#" + row.header);
    return out;
  };
  using Rows = std::vector<std::string>;
  // Neighbouring groups with the same header share one header row, and nullopt means no filter.
  EXPECT_EQ(shape(tc::endpoint_suggestions({a, b}, std::nullopt)),
            (Rows{"#Servers", "id-a:alpha", "id-a:web one", "id-b:web two"}));
  // plain has an empty header and so no header row, but it breaks the run, and Servers is
  // announced again for b. In the next case the group without a match drops out entirely and
  // breaks no run.
  EXPECT_EQ(shape(tc::endpoint_suggestions({a, plain, b}, "web")),
            (Rows{"#Servers", "id-a:web one", "id-p:web plain", "#Servers", "id-b:web two"}));
  EXPECT_EQ(shape(tc::endpoint_suggestions({a, nothing, b}, "web")),
            (Rows{"#Servers", "id-a:web one", "id-b:web two"}));
  EXPECT_EQ(shape(tc::endpoint_suggestions({nothing, plain}, "web")), (Rows{"id-p:web plain"}));
  EXPECT_TRUE(tc::endpoint_suggestions({a, b}, "missing").empty());
  const auto rows = tc::endpoint_suggestions({a}, std::nullopt);
  // Header rows carry no server id and a blank entry, so selectable() has to be asked before
  // either is used.
  EXPECT_EQ(rows[0].server_id, "");
  EXPECT_EQ(rows[0].entry.port, 0);
  EXPECT_EQ(rows[1].server_name, "A");
}

// The port is text of one to five digits here and may have leading zeros, unlike in
// decode_endpoints: 00080 passes, the six digits of 000080 do not. Tcp needs 1 to 65535, unix and
// pipe need zero. A pipe address of just x passes, so this check does not ask for the pipe prefix.
TEST(EndpointEntries, EndpointShapeForIconRequests) {
  EXPECT_TRUE(tc::is_valid_endpoint("tcp", "host", "00080"));
  EXPECT_TRUE(tc::is_valid_endpoint("unix", "/a", "0"));
  EXPECT_TRUE(tc::is_valid_endpoint("pipe", "x", "00000"));
  EXPECT_FALSE(tc::is_valid_endpoint("tcp", "host", "0"));
  EXPECT_FALSE(tc::is_valid_endpoint("tcp", "host", "65536"));
  EXPECT_FALSE(tc::is_valid_endpoint("pipe", "x", "1"));
  EXPECT_FALSE(tc::is_valid_endpoint("udp", "x", "1"));
  EXPECT_FALSE(tc::is_valid_endpoint("tcp", "", "1"));
  EXPECT_FALSE(tc::is_valid_endpoint("unix", "/" + std::string(4096, 'a'), "0"));
  EXPECT_FALSE(tc::is_valid_endpoint("tcp", "h", "000080"));
  EXPECT_FALSE(tc::is_valid_endpoint("tcp", "h", ""));
  EXPECT_FALSE(tc::is_valid_endpoint("tcp", "h", "8 0"));
}

}  // namespace
