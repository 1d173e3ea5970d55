/*
 * Tests how endpoint registrations are read from a snapshot, merged, copied, searched and written
 * as record lines, and how icon files are named and checked. Snapshots are built in memory as
 * pairs of owner and file content, and a helper runs the parser, checks its outputs and takes
 * ownership of the records. The icon tests assemble PNG files chunk by chunk with a checksum of
 * their own, so single fields can be spoiled on purpose. Many tests place a value at a limit
 * beside one just past it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tovelssh/endpoint_records.h"

namespace {

using namespace std::string_literals;

// Frees the records with free and nothing more, which suffices because their strings lie in the
// same allocation.
struct FreeBlock {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<TovelSSHEndpointRecord, FreeBlock>;

struct Parsed {
  bool ok = false;
  Block records;
  size_t count = 0;
};

// One snapshot pair: owner NUL content NUL.
std::string pair(const std::string& owner, const std::string& content) {
  // Appending '\0' as a char keeps it in the std::string, whereas a C string literal would end
  // there.
  return owner + '\0' + content + '\0';
}

const std::string header = "tovelssh-endpoints-v2\n";

// Runs the parser and checks what must hold for every input: null records and a zero count on
// failure, and a non-null block on success even without records.
Parsed parse(const std::string& snapshot) {
  Parsed p;
  // This pointer and the count of 99 are values the parser must overwrite; had it left either
  // alone, the checks below would show it.
  TovelSSHEndpointRecord* records = reinterpret_cast<TovelSSHEndpointRecord*>(1);
  p.count = 99;
  p.ok = tovelsshpriv_endpoint_names_parse(reinterpret_cast<const uint8_t*>(snapshot.data()),
                                           snapshot.size(), &records, &p.count);
  p.records.reset(records);
  if (!p.ok) {
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(p.count, 0u);
  } else {
    EXPECT_NE(records, nullptr);
  }
  return p;
}

// Joins all the fields of a record, so one comparison covers them and a failed test prints them in
// full.
std::string describe(const TovelSSHEndpointRecord& r) {
  return std::string(r.kind) + "|" + r.address + "|" + std::to_string(r.port) + "|" + r.name +
         "|" + r.owner + "|" + r.detail;
}

std::vector<std::string> describe_all(const Parsed& p) {
  std::vector<std::string> out;
  for (size_t i = 0; i < p.count; ++i) out.push_back(describe(p.records.get()[i]));
  return out;
}

TEST(EndpointSnapshot, EmptySnapshotAndHeaderOnlyFiles) {
  Parsed empty = parse("");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.count, 0u);

  // The header may end in LF, CRLF or a lone CR, or with the end of the file.
  for (const std::string& content :
       {"tovelssh-endpoints-v2"s, "tovelssh-endpoints-v2\n"s, "tovelssh-endpoints-v2\r\n"s,
        "tovelssh-endpoints-v2\r"s}) {
    Parsed p = parse(pair("alice", content));
    EXPECT_TRUE(p.ok) << content;
    EXPECT_EQ(p.count, 0u);
  }
}

TEST(EndpointSnapshot, ParsesRecordsOfEveryForm) {
  // Covers port "0080" read as 80, an empty name, a unix path with a space, a CRLF ending, a pipe
  // prefix in capitals kept as written, and a last line without its end.
  const std::string file = header +
                           "tcp ::1 8080\nIPv6 app\nRuns on loopback\n"
                           "tcp host 0080\n\nLeading zeros\n"
                           "unix /run/My App.sock\nSocket app\nA socket with a space\r\n"
                           "pipe \\\\.\\PIPE\\x\nPipe\nLast line without end";
  Parsed p = parse(pair("alice", file) + pair("bob", header + "tcp example.org 65535\nB\nb\n"));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(describe_all(p), (std::vector<std::string>{
                                 "tcp|::1|8080|IPv6 app|alice|Runs on loopback",
                                 "tcp|host|80||alice|Leading zeros",
                                 "unix|/run/My App.sock|0|Socket app|alice|A socket with a space",
                                 "pipe|\\\\.\\PIPE\\x|0|Pipe|alice|Last line without end",
                                 "tcp|example.org|65535|B|bob|b",
                             }));
}

TEST(EndpointSnapshot, RejectsWholeSnapshotForAnyFault) {
  const std::string good = pair("alice", header + "tcp localhost 1\nn\nd\n");
  // Each entry holds one fault. The longest address line is "unix /" with 4091 letters, 6 + 4091 =
  // 4097 bytes, one more than the accepted case further down.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"empty file", pair("alice", "")},
      {"header with trailing space", pair("alice", "tovelssh-endpoints-v2 \n")},
      {"header in other case", pair("alice", "Tovelssh-endpoints-v2\n")},
      {"empty detail", pair("alice", header + "tcp h 1\nname\n\n")},
      {"empty detail at end", pair("alice", header + "tcp h 1\nname\n")},
      {"missing detail", pair("alice", header + "tcp h 1\nname")},
      {"extra empty line", pair("alice", header + "tcp h 1\nn\nd\n\n")},
      {"empty line between", pair("alice", header + "tcp h 1\nn\nd\n\ntcp h 2\nn\nd\n")},
      {"brackets", pair("alice", header + "tcp [::1] 8080\nn\nd\n")},
      {"port 0", pair("alice", header + "tcp host 0\nn\nd\n")},
      {"port 65536", pair("alice", header + "tcp host 65536\nn\nd\n")},
      {"long port", pair("alice", header + "tcp host 00000000000000000000065536\nn\nd\n")},
      {"port sign", pair("alice", header + "tcp host +80\nn\nd\n")},
      {"tcp without port", pair("alice", header + "tcp host\nn\nd\n")},
      {"tcp empty host", pair("alice", header + "tcp  80\nn\nd\n")},
      {"tcp host with slash", pair("alice", header + "tcp a/b 80\nn\nd\n")},
      {"tcp host with at", pair("alice", header + "tcp u@h 80\nn\nd\n")},
      {"tcp host with space", pair("alice", header + "tcp a b 80\nn\nd\n")},
      {"empty pipe name", pair("alice", header + "pipe \\\\.\\pipe\\\nn\nd\n")},
      {"pipe without prefix", pair("alice", header + "pipe \\\\server\\pipe\\x\nn\nd\n")},
      {"relative unix path", pair("alice", header + "unix relative/path\nn\nd\n")},
      {"unknown kind", pair("alice", header + "udp h 53\nn\nd\n")},
      {"kind in capitals", pair("alice", header + "TCP h 53\nn\nd\n")},
      {"no space", pair("alice", header + "unix\nn\nd\n")},
      {"empty owner", pair("", header)},
      {"owner of 257 bytes", pair(std::string(257, 'o'), header)},
      {"owner with control", pair("al\tice", header)},
      {"missing file", "alice"s + '\0'},
      {"missing final NUL", "alice"s + '\0' + header},
      {"control in name", pair("alice", header + "tcp h 1\nn\x7F\nd\n")},
      {"C1 control in detail", pair("alice", header + "tcp h 1\nn\nd\xC2\x85\n")},
      {"overlong UTF-8", pair("alice", header + "tcp h 1\n\xC0\xAF\nd\n")},
      {"surrogate", pair("alice", header + "tcp h 1\n\xED\xA0\x80\nd\n")},
      {"two CRs", pair("alice", header + "tcp h 1\r\r\nn\nd\n")},
      {"name of 257 bytes", pair("alice", header + "tcp h 1\n" + std::string(257, 'n') + "\nd\n")},
      {"detail of 257 bytes",
       pair("alice", header + "tcp h 1\nn\n" + std::string(257, 'd') + "\n")},
      {"address line of 4097 bytes",
       pair("alice", header + "unix /" + std::string(4091, 'a') + "\nn\nd\n")},
  };
  for (const auto& [why, snapshot] : bad) {
    // The sound pair in front shows that one faulty file makes the whole snapshot fail, not just
    // its own records.
    EXPECT_FALSE(parse(good + snapshot).ok) << why;
  }
  // The limits themselves are accepted.
  EXPECT_TRUE(parse(good + pair(std::string(256, 'o'), header + "unix /" + std::string(4090, 'a') +
                                                           "\n" + std::string(256, 'n') + "\n" +
                                                           std::string(256, 'd') + "\n"))
                  .ok);
  // The name is U+00A0, the first code point after the C1 controls, and U+10FFFF, the last one
  // there is.
  EXPECT_TRUE(parse(pair("alice", header + "tcp h 1\n\xC2\xA0\xF4\x8F\xBF\xBF\nd\n")).ok);

  // A registration file of exactly 64 KiB is read, one byte more is not.
  auto file_of_size = [](size_t size) {
    // Each filler record takes 8 + 5 + 11 = 24 bytes. The loop stops early enough to leave room
    // for a last record, whose fixed parts take 23 bytes and whose path fills the rest exactly.
    std::string file = header;
    while (file.size() + 2 * 24 < size) file += "unix /a\nsame\nsame again\n";
    file += "unix /" + std::string(size - file.size() - 23, 'b') + "\nsame\nsame again\n";
    EXPECT_EQ(file.size(), size);
    return file;
  };
  EXPECT_TRUE(parse(pair("alice", file_of_size(65536))).ok);
  EXPECT_FALSE(parse(pair("alice", file_of_size(65537))).ok);
}

TEST(EndpointSnapshot, SizeAndRecordLimits) {
  // 8192 records over several files of at most 64 KiB are accepted; one more is not.
  auto snapshot_of = [](size_t records) {
    std::string snapshot, file = header;
    for (size_t i = 0; i < records; ++i) {
      // Each record has a port of its own, so none are merged and the count stays exact.
      file += "tcp h " + std::to_string(i + 1) + "\n\nd\n";
      // A record takes at most 14 bytes here, so a file ends at 60014 bytes or less, below the
      // limit of 64 KiB.
      if (file.size() > 60000) {
        snapshot += pair("alice", file);
        file = header;
      }
    }
    return snapshot + pair("alice", file);
  };
  Parsed full = parse(snapshot_of(8192));
  ASSERT_TRUE(full.ok);
  EXPECT_EQ(full.count, 8192u);
  EXPECT_STREQ(full.records.get()[8191].address, "h");
  // The last record has the last port, which shows that order is kept across the files.
  EXPECT_EQ(full.records.get()[8191].port, 8192);
  EXPECT_FALSE(parse(snapshot_of(8193)).ok);

  // A snapshot of more than 1 MiB is refused even when every pair is sound.
  std::string big;
  while (big.size() <= TOVELSSH_ENDPOINT_SNAPSHOT_MAX) big += pair("alice", header);
  EXPECT_FALSE(parse(big).ok);
  big.resize(0);
  // One pair takes 6 + 22 + 1 = 29 bytes, so the loop below stops less than 29 bytes short of the
  // limit.
  const std::string one = pair("alice", header);
  while (big.size() + one.size() <= TOVELSSH_ENDPOINT_SNAPSHOT_MAX) big += one;
  EXPECT_TRUE(parse(big).ok);

  TovelSSHEndpointRecord* records = nullptr;
  size_t count = 5;
  // A null snapshot is refused when its length is not zero.
  EXPECT_FALSE(tovelsshpriv_endpoint_names_parse(nullptr, 1, &records, &count));
  EXPECT_EQ(count, 0u);
}

TEST(EndpointSnapshot, MergesAgreeingAndDropsDisagreeingRegistrations) {
  // The first two differ only in the case of the host and so name one endpoint. The two unix paths
  // also differ only in case, but stay two endpoints.
  const std::string first = "tcp LocalHost 8080\nApp\nDetail\n";
  const std::string second = "tcp localhost 8080\nApp\nDetail\n";
  const std::string other = "unix /Run/a\nA\nupper\nunix /run/a\nA\nlower\n";

  Parsed same = parse(pair("alice", header + "tcp x 1\nX\nx\n" + first + other) +
                      pair("alice", header + second));
  ASSERT_TRUE(same.ok);
  // The merged record keeps the place and the spelling of the first registration, LocalHost.
  EXPECT_EQ(describe_all(same), (std::vector<std::string>{
                                    "tcp|x|1|X|alice|x",
                                    "tcp|LocalHost|8080|App|alice|Detail",
                                    "unix|/Run/a|0|A|alice|upper",
                                    "unix|/run/a|0|A|alice|lower",
                                }));

  const std::string differing = "tcp localhost 8080\nApp\nOther detail\n";
  // The disagreement lies in the detail, then in the owner, then in a third registration after two
  // that agree. Each time every registration of that endpoint is dropped, while the snapshot stays
  // valid and the other records remain.
  for (const std::string& snapshot :
       {pair("alice", header + "tcp x 1\nX\nx\n" + first + other) +
            pair("alice", header + differing),
        pair("alice", header + "tcp x 1\nX\nx\n" + first + other) + pair("bob", header + second),
        pair("alice", header + "tcp x 1\nX\nx\n" + first + second + other + differing)}) {
    Parsed p = parse(snapshot);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(describe_all(p), (std::vector<std::string>{
                                   "tcp|x|1|X|alice|x",
                                   "unix|/Run/a|0|A|alice|upper",
                                   "unix|/run/a|0|A|alice|lower",
                               }));
  }

  // Same host on another port, or the same path as a pipe, is another endpoint.
  Parsed distinct = parse(pair("alice", header + "tcp h 1\nA\na\ntcp h 2\nB\nb\n") +
                          pair("bob", header + "pipe \\\\.\\pipe\\h\nC\nc\n"));
  EXPECT_EQ(distinct.count, 3u);
}

TEST(EndpointRecords, CopyMakesOneSelfContainedBlock) {
  Parsed p = parse(pair("alice", header + "tcp h 1\n\nd\nunix /s\nS\ns\n"));
  ASSERT_EQ(p.count, 2u);
  Block copy(tovelssh_endpoint_records_copy(p.records.get(), p.count));
  ASSERT_TRUE(copy);
  // Frees the source before the copy is read, so a string still pointing into the old block would
  // come to light.
  p.records.reset();
  EXPECT_EQ(describe(copy.get()[0]), "tcp|h|1||alice|d");
  EXPECT_EQ(describe(copy.get()[1]), "unix|/s|0|S|alice|s");
  // Every string lives inside the one allocation, right after the array.
  const char* start = reinterpret_cast<const char*>(copy.get() + 2);
  EXPECT_EQ(copy.get()[0].kind, start);
  // The strings follow record by record as kind, address, name, owner and detail. The empty name
  // of the first shows as a lone NUL, and the literal ends with one NUL more than the last
  // detail's own.
  const std::string strings = "tcp\0h\0\0alice\0d\0unix\0/s\0S\0alice\0s\0\0"s;
  EXPECT_EQ(std::string(start, strings.size()), strings);

  // Copying zero records gives a block that is not null, so null is left to mean failure, as for a
  // null array with a count of 1.
  Block empty(tovelssh_endpoint_records_copy(nullptr, 0));
  EXPECT_TRUE(empty);
  EXPECT_EQ(tovelssh_endpoint_records_copy(nullptr, 1), nullptr);
}

TEST(EndpointRecords, FindComparesCaseOnlyForUnix) {
  Parsed p = parse(pair("alice", header +
                                     "tcp LocalHost 8080\nA\na\n"
                                     "unix /Run/a\nB\nb\n"
                                     "pipe \\\\.\\pipe\\App\nC\nc\n"));
  ASSERT_EQ(p.count, 3u);
  const TovelSSHEndpointRecord* r = p.records.get();
  // Hosts and pipe names match in any case and unix paths only exactly. The kind itself must match
  // exactly, so "TCP" finds nothing.
  EXPECT_EQ(tovelssh_endpoint_records_find(r, 3, "tcp", "localhost", 8080), &r[0]);
  EXPECT_EQ(tovelssh_endpoint_records_find(r, 3, "tcp", "localhost", 8081), nullptr);
  EXPECT_EQ(tovelssh_endpoint_records_find(r, 3, "TCP", "localhost", 8080), nullptr);
  EXPECT_EQ(tovelssh_endpoint_records_find(r, 3, "unix", "/Run/a", 0), &r[1]);
  EXPECT_EQ(tovelssh_endpoint_records_find(r, 3, "unix", "/run/a", 0), nullptr);
  EXPECT_EQ(tovelssh_endpoint_records_find(r, 3, "pipe", "\\\\.\\PIPE\\APP", 0), &r[2]);
  EXPECT_EQ(tovelssh_endpoint_records_find(r, 0, "tcp", "localhost", 8080), nullptr);
  EXPECT_EQ(tovelssh_endpoint_records_find(r, 3, nullptr, "localhost", 8080), nullptr);
}

TEST(EndpointRecords, RecordLines) {
  struct Case {
    const char* kind;
    std::string address;
    uint16_t port;
    const char* line;  // nullptr: refused
  };
  // The address is passed with its length, so the entry with a NUL inside reaches the function
  // whole. Hosts and pipe names come out in lower case; unix paths keep theirs.
  const std::vector<Case> cases = {
      {"tcp", "LocalHost", 8080, "tcp localhost 8080"},
      {"tcp", "::1", 1, "tcp ::1 1"},
      {"pipe", "\\\\.\\pipe\\App", 0, "pipe \\\\.\\pipe\\app"},
      {"unix", "/Run/App.sock", 0, "unix /Run/App.sock"},
      {"unix", "/with space", 0, "unix /with space"},
      {"tcp", "localhost", 0, nullptr},
      {"unix", "/run/a", 1, nullptr},
      {"pipe", "\\\\.\\pipe\\a", 1, nullptr},
      {"udp", "localhost", 53, nullptr},
      {"tcp", "a b", 80, nullptr},
      {"tcp", "[::1]", 80, nullptr},
      {"unix", "run/a", 0, nullptr},
      {"pipe", "\\\\.\\pipe\\", 0, nullptr},
      {"unix", "/a\nb", 0, nullptr},
      {"unix", "/a\0b"s, 0, nullptr},
      {"unix", "", 0, nullptr},
      {"unix", "/" + std::string(4095, 'a'), 0, nullptr},  // line of 4101 bytes
      {"unix", "/" + std::string(4090, 'a'), 0, "4096"},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a length that was never set would fail the comparison.
    size_t length = 12345;
    char* line = tovelsshpriv_endpoint_record_line(c.kind, c.address.data(), c.address.size(),
                                                   c.port, &length);
    // Takes the line at once, so it is freed even when an ASSERT below leaves the test.
    std::unique_ptr<char, FreeBlock> owned(line);
    if (c.line == nullptr) {
      EXPECT_EQ(line, nullptr) << c.kind << " " << c.address;
    } else if (std::string(c.line) == "4096") {
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(length, 4096u);
    } else {
      ASSERT_NE(line, nullptr) << c.address;
      EXPECT_STREQ(line, c.line);
      EXPECT_EQ(length, std::string(c.line).size());
    }
  }
}

TEST(EndpointRecords, ParseSplitsInPlace) {
  // An array and not a pointer to a literal, because the parser writes into the line.
  char tcp[] = "tcp Example.org 0443";
  char* kind = nullptr;
  char* address = nullptr;
  uint16_t port = 0;
  ASSERT_TRUE(tovelsshpriv_endpoint_record_parse(tcp, &kind, &address, &port));
  EXPECT_STREQ(kind, "tcp");
  EXPECT_STREQ(address, "Example.org");
  EXPECT_EQ(port, 443);
  // The kind begins where the line does, so it was cut out of the buffer and not copied.
  EXPECT_EQ(kind, tcp);

  char unix_line[] = "unix /a b/c";
  ASSERT_TRUE(tovelsshpriv_endpoint_record_parse(unix_line, &kind, &address, &port));
  EXPECT_STREQ(address, "/a b/c");
  EXPECT_EQ(port, 0);

  // Taken by value, since the parser needs a buffer it may change.
  for (std::string bad : {"tcp h 0", "unix", "unix /a\tb", "tcp [h] 1", "pipe \\\\.\\pipe\\"}) {
    EXPECT_FALSE(tovelsshpriv_endpoint_record_parse(bad.data(), &kind, &address, &port)) << bad;
  }
}

// Known answers computed once with a reference SHA-256 implementation.
TEST(EndpointIcons, FileNamesAreTheHashOfTheRecordLine) {
  struct Case {
    const char* kind;
    const char* address;
    uint16_t port;
    const char* name;
  };
  // The first two entries share a name because the record line has the host in lower case. The two
  // unix paths differ in one capital and get different names.
  const Case cases[] = {
      {"tcp", "LocalHost", 8080,
       "c8ab307033129d18fb8b6643fef0a650f8b233ddf5d510f3f4bec9dc7b4f33ef.png"},
      {"tcp", "localhost", 8080,
       "c8ab307033129d18fb8b6643fef0a650f8b233ddf5d510f3f4bec9dc7b4f33ef.png"},
      {"pipe", "\\\\.\\pipe\\App", 0,
       "0e048dafe7029437129246b760c5f01c0eb06a9a5cc4d88664e32f0ec0b9f8a4.png"},
      {"unix", "/run/app.sock", 0,
       "25334737539d436ebd0c0f4d27f464dec8deb386bd20095ff8afae4fcb2e39da.png"},
      {"unix", "/Run/app.sock", 0,
       "834cf86be0e25a264338e0689b00fcdd93556775027081e911b5e9974e7fd51b.png"},
  };
  for (const Case& c : cases) {
    char name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE];
    ASSERT_TRUE(tovelssh_endpoint_icon_file_name(c.kind, c.address, std::string(c.address).size(),
                                                 c.port, name));
    EXPECT_STREQ(name, c.name);
  }
  char name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE];
  // The length 9 is right for "localhost"; the call is refused because a tcp endpoint cannot have
  // port 0.
  EXPECT_FALSE(tovelssh_endpoint_icon_file_name("tcp", "localhost", 9, 0, name));
}

TEST(EndpointIcons, Sha256KnownAnswers) {
  auto hex = [](const std::string& data) {
    uint8_t digest[32];
    tovelsshpriv_endpoint_sha256(data.data(), data.size(), digest);
    std::string out;
    for (uint8_t b : digest) {
      out += "0123456789abcdef"[b >> 4];
      out += "0123456789abcdef"[b & 15];
    }
    return out;
  };
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Lengths around the padding boundaries of a 64-byte block.
  const std::pair<size_t, const char*> boundaries[] = {
      {55, "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {56, "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {63, "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
      {64, "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {119, "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
  };
  // Padding adds one byte and an 8-byte length: 55 + 9 = 64 just fills one block, 56 needs a
  // second, and 119 + 9 = 128 just fills two.
  for (const auto& [length, digest] : boundaries) EXPECT_EQ(hex(std::string(length, 'x')), digest);
  EXPECT_EQ(hex(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

// Builds PNG files chunk by chunk; the CRC here is the plain bitwise form.
uint32_t crc32_bitwise(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial is
    // applied only when the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// PNG stores its numbers with the high byte first.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The checksum covers the type and the data but not the length. A crc_flip other than 0 changes
// the stored value and so makes a chunk with a wrong checksum.
std::string chunk(const std::string& type, const std::string& data, uint32_t crc_flip = 0) {
  return be32(static_cast<uint32_t>(data.size())) + type + data +
         be32(crc32_bitwise(type + data) ^ crc_flip);
}

const std::string signature = "\x89PNG\r\n\x1A\n"s;

std::string ihdr(uint32_t width, uint32_t height) {
  // The data is 13 bytes: width, height, and five bytes that stand for 8 bits per sample, RGBA,
  // and the standard methods without interlacing.
  return chunk("IHDR", be32(width) + be32(height) + "\x08\x06\x00\x00\x00"s);
}

bool icon_ok(const std::string& png) {
  return tovelssh_endpoint_icon_is_valid(reinterpret_cast<const uint8_t*>(png.data()), png.size());
}

TEST(EndpointIcons, PngChecks) {
  // Checks the helper itself against the well-known checksum of an empty IEND chunk, so the cases
  // below can rely on it.
  EXPECT_EQ(crc32_bitwise("IEND"), 0xAE426082u);
  // "pixels" is not compressed image data, yet the file is expected to pass: the check looks at
  // the chunks and does not decode the picture.
  const std::string idat = chunk("IDAT", "pixels");
  const std::string iend = chunk("IEND", "");
  EXPECT_TRUE(icon_ok(signature + ihdr(1, 1) + idat + iend));
  // 512 by 512 is the largest size accepted here. Unknown chunks and a second IDAT are allowed
  // between IHDR and IEND.
  EXPECT_TRUE(icon_ok(signature + ihdr(512, 512) + chunk("tEXt", "Comment\0x"s) + idat +
                      chunk("zzZz", "") + idat + iend));

  // Each file breaks one rule. The truncated one is cut at byte 50: the signature and IHDR take 33
  // bytes and IDAT 18, so the last byte of its checksum is missing.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"513 wide", signature + ihdr(513, 1) + idat + iend},
      {"0 high", signature + ihdr(1, 0) + idat + iend},
      {"first chunk not IHDR", signature + idat + ihdr(1, 1) + idat + iend},
      {"second IHDR", signature + ihdr(1, 1) + ihdr(1, 1) + idat + iend},
      {"short IHDR", signature + chunk("IHDR", be32(1) + be32(1)) + idat + iend},
      {"no IDAT", signature + ihdr(1, 1) + chunk("tEXt", "a") + iend},
      {"bytes after IEND", signature + ihdr(1, 1) + idat + iend + "x"},
      {"IEND with data", signature + ihdr(1, 1) + idat + chunk("IEND", "x")},
      {"no IEND", signature + ihdr(1, 1) + idat + idat},
      {"wrong CRC in IHDR",
       signature + chunk("IHDR", be32(1) + be32(1) + "\x08\x06\x00\x00\x00"s, 1) + idat + iend},
      {"wrong CRC in IDAT", signature + ihdr(1, 1) + chunk("IDAT", "p", 0x80000000u) + iend},
      {"wrong CRC in IEND", signature + ihdr(1, 1) + idat + chunk("IEND", "", 4)},
      {"digit in type", signature + ihdr(1, 1) + chunk("tEX1", "") + idat + iend},
      {"bad signature", "\x89PNG\r\n\x1A\r"s + ihdr(1, 1) + idat + iend},
      {"truncated chunk", (signature + ihdr(1, 1) + idat + iend).substr(0, 50)},
      {"huge chunk length", signature + ihdr(1, 1) + be32(0xFFFFFFF0u) + "IDAT" + iend},
      {"19 bytes", signature + std::string(11, '\0')},
  };
  for (const auto& [why, png] : bad) EXPECT_FALSE(icon_ok(png)) << why;

  // Exactly 65,536 bytes is accepted, one more byte of chunk data is not.
  const std::string frame = signature + ihdr(1, 1) + iend;
  // The 12 bytes are the length, type and checksum of the IDAT chunk. The frame takes 8 + 25 + 12
  // = 45, so fill is 65536 - 45 - 12 = 65479.
  const size_t fill = 65536 - frame.size() - 12;
  EXPECT_TRUE(icon_ok(signature + ihdr(1, 1) + chunk("IDAT", std::string(fill, 'p')) + iend));
  EXPECT_FALSE(icon_ok(signature + ihdr(1, 1) + chunk("IDAT", std::string(fill + 1, 'p')) + iend));
  EXPECT_FALSE(tovelssh_endpoint_icon_is_valid(nullptr, 100));
}

}  // namespace
