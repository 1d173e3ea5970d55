// The helper's command line: words, texts and exact exit codes, on both packages.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "frame_harness.hpp"
#include "tovelssh/trb1.h"

namespace helper_test {
namespace {

// Runs the helper as a command and compares its exit code, standard output and standard error with
// exact expected text, then inspects the packaged binary itself. Each test builds its own sockets
// and allowlist files in the fixture's sandbox before starting the helper, because the results
// depend on their state, owner and mode. The ELF check is a template, so one body serves 32-bit
// and 64-bit programs. The tests are parameterized by package and run once per value given at the
// end.
const std::string usage =
    "usage: tovelssh-helper [--user-allowlist PATH] [--system-allowlist PATH] "
    "list|service|authorize --socket PATH|bridge --socket PATH\n";

class CommandLine : public HelperTest {};

// Walks a table of argument lists, each with its full expected result. The same refusal ends
// differently by command: an unlisted socket gives exit code 3 from authorize but 2 from bridge
// and fd-bridge.
TEST_P(CommandLine, ExitCodesAndTexts) {
  // Pins the text's length, so an accidental edit to the constant above fails here even if the
  // helper was changed to match.
  ASSERT_EQ(usage.size(), 131u);
  const auto app = sandbox().sockets() / "app.sock";
  const auto other = sandbox().sockets() / "other.sock";
  const auto file = sandbox().sockets() / "file";
  ListeningSocket listening(app, account().uid);
  // Live but left out of the allowlist, so the allowlist is the only reason to refuse it.
  ListeningSocket unlisted(other, account().uid);
  sandbox().write(file, "", 0600, account().uid);
  // The plain file is listed on purpose: its refusal must come from the file type check, not from
  // the allowlist.
  sandbox().write_user_allowlist(app.string() + "\n" + file.string() + "\n");
  // Neither created nor listed, yet the expected text is the lstat error, so a missing path is
  // reported ahead of the allowlist.
  const std::string missing = (sandbox().sockets() / "missing.sock").string();
  const std::string hello = encode_frame(TOVELSSH_FRAME_HELLO, 0);

  struct Case {
    std::vector<std::string> words;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"--version"}, 0, "tovelssh-helper 1\n", ""},
      {{"--user-allowlist", "/x.allow", "--version"}, 0, "tovelssh-helper 1\n", ""},
      {{"frobnicate"}, 2, "", usage},
      {{"list", "extra"}, 2, "", usage},
      {{"bridge"}, 2, "", usage},
      {{"bridge", "--socket"}, 2, "", usage},
      {{"bridge", "--path", app.string()}, 2, "", usage},
      {{"authorize", app.string()}, 2, "", usage},
      {{"--user-allowlist"}, 2, "", "invalid additional allowlist path\n"},
      {{"--user-allowlist", "/x.allow", "--system-allowlist"}, 2, "", "invalid additional allowlist path\n"},
      {{"--system-allowlist", "%h/x.allow", "list"}, 2, "", "invalid additional allowlist path\n"},
      {{"--user-allowlist", "relative.allow", "list"}, 2, "", "invalid additional allowlist path\n"},
      {{"authorize", "--socket", app.string()}, 0, "allowed " + app.string() + "\n", ""},
      {{"authorize", "--socket", "relative.sock"}, 3, "", "socket path must be absolute\n"},
      {{"authorize", "--socket", ""}, 3, "", "socket path must be absolute\n"},
      {{"authorize", "--socket", missing}, 3, "", "lstat failed: No such file or directory\n"},
      {{"authorize", "--socket", file.string()}, 3, "", "target is not a Unix socket\n"},
      {{"authorize", "--socket", other.string()}, 3, "", "socket is not on a safe allowlist\n"},
      {{"bridge", "--socket", missing}, 2, "",
       "Nothing is listening at the socket.\nlstat failed: No such file or directory\n"},
      {{"bridge", "--socket", (sandbox().sockets() / "file" / "x").string()}, 2, "",
       "Nothing is listening at the socket.\nlstat failed: Not a directory\n"},
      {{"bridge", "--socket", other.string()}, 2, "", "socket is not on a safe allowlist\n"},
      {{"fd-bridge", "--socket", other.string()}, 2, "", "socket is not on a safe allowlist\n"},
      // Standard input ends at once: the hello, then a normal end.
      {{"bridge", "--socket", app.string()}, 0, hello, ""},
      {{"--socket", app.string()}, 0, hello, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream name;
    // Brackets keep an empty argument visible: the empty socket path prints as " [authorize]
    // [--socket] []".
    for (const auto& w : c.words) name << " [" << w << "]";
    const auto result = run_helper(c.words);
    EXPECT_EQ(result.exit_code, c.exit_code) << name.str() << "\n" << result.err;
    EXPECT_EQ(result.out, c.out) << name.str();
    EXPECT_EQ(result.err, c.err) << name.str();
  }
}

// Entries come out file by file, the default user allowlist first and then the additional ones in
// argument order. The app socket is named in two files and is expected twice, so duplicates are
// kept.
TEST_P(CommandLine, ListsAllowlistsInOrderWithTheirState) {
  const auto app = sandbox().sockets() / "app.sock";
  ListeningSocket listening(app, account().uid);
  const auto in_runtime = sandbox().runtime() / "web.sock";
  // Covers the line syntax: a comment line, leading blanks, a trailing comment, %t replaced by the
  // runtime folder, and the unknown %q, whose line yields no entry.
  sandbox().write_user_allowlist("# apps\n" + app.string() + "\n  %t/web.sock  # not running\n%q/skipped\n");
  sandbox().write(sandbox().home() / "extra.allow", "/srv/home-extra.sock\n", 0600, account().uid);
  sandbox().write(sandbox().root() / "abs.allow", app.string() + "\n", 0600, account().uid);
  // Group-writable: ignored whole.
  sandbox().write(sandbox().root() / "unsafe.allow", "/srv/unsafe.sock\n", 0620, account().uid);

  const auto result = run_helper({"--user-allowlist", "%h/extra.allow", "--user-allowlist",
                                  (sandbox().root() / "abs.allow").string(), "--user-allowlist",
                                  (sandbox().root() / "unsafe.allow").string(), "list"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("system\t", 0) != 0) lines.push_back(line);  // the machine's own system allowlist, if any
  const std::vector<std::string> expected = {
      "user\t" + app.string() + "\tavailable",
      "user\t" + in_runtime.string() + "\tmissing",
      "user\t/srv/home-extra.sock\tmissing",
      "user\t" + app.string() + "\tavailable",
  };
  // Comparing whole vectors checks order and count too, so an entry from the group-writable file
  // would fail here.
  EXPECT_EQ(lines, expected);
}

// The package is the gzip-compressed program for its server's machine, and
// the program needs no dynamic loader: it runs on servers whatever their
// libraries.
template <typename Header, typename ProgramHeader>
void expect_static_elf(const std::string& elf, uint16_t machine) {
  ASSERT_GE(elf.size(), sizeof(Header));
  Header header;
  // Copied out because the string's bytes need not be aligned for the header type.
  std::memcpy(&header, elf.data(), sizeof header);
  EXPECT_EQ(header.e_machine, machine);
  for (int i = 0; i < header.e_phnum; ++i) {
    ProgramHeader program;
    // The step between entries is the size the file declares. With e_phoff 64 and e_phentsize 56,
    // entry 2 starts at 64 + 2 * 56 = 176.
    const size_t at = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
    // Must come before the copy, which would otherwise read past the end of a truncated file.
    ASSERT_LE(at + sizeof program, elf.size());
    std::memcpy(&program, elf.data() + at, sizeof program);
    EXPECT_NE(program.p_type, static_cast<decltype(program.p_type)>(PT_INTERP)) << "the helper asks for a dynamic loader";
  }
}

TEST_P(CommandLine, PackageIsACompressedStaticExecutable) {
  if (GetParam() == "glibc" && !TOVELSSH_HELPER_GLIBC_STATIC)
    GTEST_SKIP() << "sanitizer builds link the glibc helper dynamically";
  std::ifstream package(package_path(GetParam()), std::ios::binary);
  // Zeroed so that a package that cannot be opened fails the comparison below instead of reading
  // indeterminate bytes.
  char magic[2] = {};
  package.read(magic, 2);
  EXPECT_EQ(std::string(magic, 2), "\x1f\x8b");

  const std::string elf = read_file(program_);
  // Guards the reads of the magic and of the class byte, both within the first EI_NIDENT bytes.
  ASSERT_GE(elf.size(), static_cast<size_t>(EI_NIDENT));
  ASSERT_EQ(std::memcmp(elf.data(), ELFMAG, SELFMAG), 0);
  const bool arm32 = GetParam().rfind("armv7-", 0) == 0;
  const bool arm64 = GetParam().rfind("aarch64-", 0) == 0;
  // The class is settled before a header layout is chosen, since 32-bit and 64-bit headers place
  // their fields at different offsets. A package name without an ARM prefix, "glibc" included, is
  // expected to be 64-bit x86-64.
  ASSERT_EQ(elf[EI_CLASS], arm32 ? ELFCLASS32 : ELFCLASS64);
  if (arm32)
    expect_static_elf<Elf32_Ehdr, Elf32_Phdr>(elf, EM_ARM);
  else
    expect_static_elf<Elf64_Ehdr, Elf64_Phdr>(elf, arm64 ? EM_AARCH64 : EM_X86_64);
  EXPECT_EQ(run_helper({"--version"}).out, "tovelssh-helper 1\n");
}

INSTANTIATE_TEST_SUITE_P(Packages, CommandLine, HELPER_PACKAGES, package_name);

}  // namespace
}  // namespace helper_test
