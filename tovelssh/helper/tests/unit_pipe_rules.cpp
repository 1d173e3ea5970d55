// The Windows helper's named-pipe rules that need no Windows call: pipe
// names, the identity a name claims, the allowlist and activations.tsv texts,
// and the verdicts on security descriptors given as plain records (wine has
// no real security descriptors, so these run here with fixtures).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "pipe_rules.h"
}

namespace {

// These two texts repeat the messages in pipe_rules.c word for word. The tests compare whole
// strings, so a change of wording there has to be made here too.
constexpr char kNames[] = "Pipe names may contain letters, numbers, dots, hyphens, and underscores.";
constexpr char kPrefix[] = "Enter a local named pipe path beginning with \\\\.\\pipe\\.";
// Stands for the current user: file_verdict passes it as the user's SID, and many fixtures use it
// as the owner or the claimed identity.
constexpr char kUser[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

// ok tells which of the two out holds, so one string comparison checks both outcomes.
struct Normalized {
  bool ok;
  std::string out;  // canonical name or message
};

// Passes pointer and length instead of a C string, so a NUL inside the text reaches the rule and
// is refused there. out has one byte more than the longest path, for the terminator.
Normalized normalize(const std::string& text) {
  char out[PIPE_PATH_MAX + 1] = {};
  char message[PIPE_MESSAGE_SIZE] = {};
  const bool ok = normalize_pipe_path(text.data(), text.size(), out, message);
  return {ok, ok ? out : message};
}

// Accepted names come back in lower case. A wrong length or prefix gives the prefix message; a
// text that passes both is then checked for its characters.
TEST(HelperPipeNames, CanonicalFormAndRefusals) {
  // The prefix takes 9 bytes, so 101 letters reach the limit of 110 exactly, and the row with one
  // more letter must fail.
  const std::string longest = "\\\\.\\pipe\\" + std::string(101, 'a');  // 110 bytes
  // The row with a NUL states its length, 12, because a std::string built from the bare literal
  // would stop at the NUL: 9 bytes of prefix, then a, NUL and b. The row with the prefix alone
  // fails on length, since a name needs at least one character.
  const struct {
    std::string text;
    bool ok;
    std::string out;
  } cases[] = {
      {"\\\\.\\PIPE\\Tovel.App_1-x", true, "\\\\.\\pipe\\tovel.app_1-x"},
      {"\\\\.\\pipe\\a", true, "\\\\.\\pipe\\a"},
      {longest, true, longest},
      {longest + "a", false, kPrefix},
      {"\\\\.\\pipe\\", false, kPrefix},
      {"\\\\?\\pipe\\app", false, kPrefix},
      {"//./pipe/app", false, kPrefix},
      {"\\\\.\\pipe\\my app", false, kNames},
      {"\\\\.\\pipe\\a\\b", false, kNames},
      {std::string("\\\\.\\pipe\\a\0b", 12), false, kNames},
      {"\\\\.\\pipe\\caf\xc3\xa9", false, kNames},
  };
  for (const auto& c : cases) {
    // The rows share the same two checks, so the trace is what names the row that failed.
    SCOPED_TRACE(c.text);
    const auto got = normalize(c.text);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.out, c.out);
  }
}

// The names are in lower case already, because pipe_name_sid looks for a lower-case mark. The
// identity comes back with a capital S and is otherwise the text after the dot of the last mark.
TEST(HelperPipeNames, IdentityClaimedAfterTheLastSidMark) {
  const struct {
    const char* pipe;
    const char* identity;  // nullptr: no identity
  } cases[] = {
      {"\\\\.\\pipe\\app.s-1-5-18", "S-1-5-18"},
      {"\\\\.\\pipe\\org.toveldunes.tovedunes.s-1-5-21-1004336348-1177238915-682003330-1001",
       "S-1-5-21-1004336348-1177238915-682003330-1001"},
      // The last mark counts.
      {"\\\\.\\pipe\\a.s-1-5-18.s-1-5-32-544", "S-1-5-32-544"},
      // Nothing before the mark but the prefix.
      {"\\\\.\\pipe\\.s-1-5-18", nullptr},
      // Not the form Windows writes: leading zeros, a sub-authority past 32 bits, junk.
      {"\\\\.\\pipe\\app.s-1-5-018", nullptr},
      {"\\\\.\\pipe\\app.s-1-5-4294967296", nullptr},
      {"\\\\.\\pipe\\app.s-1-5-18-", nullptr},
      {"\\\\.\\pipe\\app.s-2-5-18", nullptr},
      {"\\\\.\\pipe\\app.s-1-5-x", nullptr},
      {"\\\\.\\pipe\\app.s-1", nullptr},
      {"\\\\.\\pipe\\app", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pipe);
    // Needs no initial value, because pipe_name_sid empties it before it looks for a mark.
    char identity[PIPE_SID_TEXT_SIZE];
    const bool has = pipe_name_sid(c.pipe, identity);
    EXPECT_EQ(has, c.identity != nullptr);
    // The text is compared when one is expected and one was found; a disagreement about that has
    // already been reported above.
    if (c.identity && has) {
      EXPECT_STREQ(identity, c.identity);
    }
  }
  // Sixteen sub-authorities are one too many.
  std::string many = "\\\\.\\pipe\\app.s-1-5";
  // Fifteen rounds give the authority 5 and fifteen sub-authorities, 16 parts together, which is
  // the limit in sid_text_is_canonical. The extra "-1" below makes 17.
  for (int i = 0; i < 15; ++i) many += "-1";
  char identity[PIPE_SID_TEXT_SIZE];
  EXPECT_TRUE(pipe_name_sid(many.c_str(), identity));
  EXPECT_FALSE(pipe_name_sid((many + "-1").c_str(), identity));
}

// A broken file gives ok false. A valid file that lacks the pipe gives ok true and listed false,
// so the two stay apart.
struct Listed {
  bool ok;
  bool listed;
  std::string message;
};

Listed lists(const std::string& allowlist, const std::string& pipe) {
  // Starts as true, so a rule that forgot to clear it would fail the rows that expect false.
  bool listed = true;
  char message[PIPE_MESSAGE_SIZE] = {};
  const bool ok = pipe_allowlist_text_lists(allowlist.data(), allowlist.size(), pipe.c_str(), &listed, message);
  return {ok, listed, message};
}

// The row with two NULs has 18 bytes of path and 2 of padding, which are trimmed like blanks. The
// tovel-app2 row shows that the whole name is compared, not just its beginning. In the row with a
// bad name the first line has already matched, and the failure has to take that match back.
TEST(HelperPipeAllowlist, LinesCommentsAndBrokenFiles) {
  const std::string pipe = "\\\\.\\pipe\\tovel-app";
  const struct {
    std::string allowlist;
    bool ok;
    bool listed;
    std::string message;
  } cases[] = {
      {"\\\\.\\PIPE\\TOVEL-APP\n", true, true, ""},
      {"# apps\r\n\n  \t\\\\.\\pipe\\other\r\n\\\\.\\pipe\\tovel-app \t\r\n", true, true, ""},
      {std::string("\\\\.\\pipe\\tovel-app\0\0", 20), true, true, ""},
      {"#\\\\.\\pipe\\tovel-app\n", true, false, ""},
      {"", true, false, ""},
      {"\\\\.\\pipe\\tovel-app2\n", true, false, ""},
      // One line that is not a pipe path breaks the whole file, listed or not.
      {"\\\\.\\pipe\\tovel-app\n\\\\.\\pipe\\bad name\n", false, false, kNames},
      {"tovel-app\n", false, false, kPrefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowlist);
    const auto got = lists(c.allowlist, pipe);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.listed, c.listed);
    EXPECT_EQ(got.message, c.message);
  }
}

struct Activation {
  bool ok;
  bool found;
  std::string text;  // task path or message
};

Activation activation(const std::string& file, const std::string& pipe) {
  char task[1024] = {};
  char message[PIPE_MESSAGE_SIZE] = {};
  // The opposite of what a miss or a refusal must leave behind, as in lists.
  bool found = true;
  const bool ok = activation_task_for_pipe(file.data(), file.size(), pipe.c_str(), task, sizeof task, &found, message);
  return {ok, found, ok ? task : message};
}

// A row is checked in steps: its tab, then control characters, then the pipe, then the task path.
// UTF-8 is checked for the whole file before the first row, so a bad byte wins over other errors.
TEST(HelperPipeActivations, RowsOfActivationsTsv) {
  const std::string pipe = "\\\\.\\pipe\\tovel-app";
  // The literal with "\xa2" is split before "che" because a hexadecimal escape would swallow the c
  // as a further digit. The bytes ED A0 80 would encode the surrogate U+D800, which UTF-8 does not
  // allow.
  const struct {
    std::string file;
    bool ok;
    bool found;
    std::string text;
  } cases[] = {
      {"", true, false, ""},
      {"\\\\.\\pipe\\Tovel-App\t\\Tovel Cove\\Start app\r\n", true, true, "\\Tovel Cove\\Start app"},
      {"\n\\\\.\\pipe\\other\t\\Other\n\n\\\\.\\pipe\\tovel-app\t\\App\n", true, true, "\\App"},
      {"\\\\.\\pipe\\other\t\\Other\n", true, false, ""},
      {"\\\\.\\pipe\\tovel-app\t\\T\xc3\xa2" "che\n", true, true, "\\T\xc3\xa2" "che"},
      {"\\\\.\\pipe\\tovel-app \\App\n", false, false, "Invalid row in activations.tsv; expected pipe, tab, task path."},
      {"\\\\.\\pipe\\tovel-app\t\\App\t\n", false, false, "Invalid row in activations.tsv; expected pipe, tab, task path."},
      {"\t\\App\n", false, false, "Invalid row in activations.tsv; expected pipe, tab, task path."},
      {"\\\\.\\pipe\\tovel-app\t\\A\x01pp\n", false, false, "Invalid control character in activations.tsv."},
      {"\\\\.\\pipe\\tovel-app\tApp\n", false, false, "Task activation requires an absolute task path."},
      {"\\\\.\\pipe\\tovel-app\t\\App\\\n", false, false, "Task activation requires an absolute task path."},
      {"\\\\.\\pipe\\tovel app\t\\App\n", false, false, kNames},
      {"\\\\.\\pipe\\tovel-app\t\\App\xff\n", false, false, "Invalid UTF-8 text."},
      {"\\\\.\\pipe\\tovel-app\t\\App\xed\xa0\x80\n", false, false, "Invalid UTF-8 text."},
      // The same pipe twice, in another case, is refused whichever pipe is asked for.
      {"\\\\.\\pipe\\other\t\\A\n\\\\.\\pipe\\tovel-app\t\\App\n\\\\.\\PIPE\\OTHER\t\\B\n", false, false,
       "Duplicate named pipe in activations.tsv."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto got = activation(c.file, pipe);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.text, c.text);
  }
}

// The generated names all differ, so the file is valid until the row for APP7 is added.
TEST(HelperPipeActivations, ManyRowsAreCheckedForDuplicates) {
  std::string file;
  for (int i = 0; i < 20000; ++i) file += "\\\\.\\pipe\\app" + std::to_string(i) + "\t\\Task" + std::to_string(i) + "\n";
  // The wanted row is the last one, so the search has to get through the whole file.
  EXPECT_EQ(activation(file, "\\\\.\\pipe\\app19999").text, "\\Task19999");
  // APP7 is folded to app7 and collides with the eighth row. The row for app1 matches early on,
  // yet the refusal must win, because duplicates are looked for after the last row.
  file += "\\\\.\\pipe\\APP7\t\\Again\n";
  EXPECT_EQ(activation(file, "\\\\.\\pipe\\app1").text, "Duplicate named pipe in activations.tsv.");
}

// ---- security descriptors as plain records -------------------------------------------------

constexpr uint32_t kWriteData = PIPE_ACCESS_FILE_WRITE_DATA;
constexpr uint32_t kRead = 0x00120089;  // FILE_GENERIC_READ
constexpr char kEveryone[] = "S-1-1-0";
// Differs from kUser in the last digit alone, so a comparison that stopped early would take one
// for the other.
constexpr char kOther[] = "S-1-5-21-1004336348-1177238915-682003330-1002";

// The record keeps the caller's pointer, so the SID text has to outlive it; the fixtures pass
// constants.
pipe_ace allowed(const char* sid, uint32_t mask, bool inherit_only = false) {
  return {PIPE_ACE_ALLOWED, inherit_only, mask, sid};
}
pipe_ace denied(const char* sid, uint32_t mask) { return {PIPE_ACE_DENIED, false, mask, sid}; }

// Folds result and reason into one string. A refusal without a message would give an empty string,
// which matches no expected verdict.
std::string file_verdict(const char* owner, const std::vector<pipe_ace>& aces) {
  char message[PIPE_MESSAGE_SIZE] = {};
  return pipe_file_acl_is_safe(owner, aces.data(), aces.size(), kUser, message) ? "safe" : message;
}

TEST(HelperPipeSecurity, AllowlistFilesOnlyTrustedPrincipalsCanChange) {
  // Everyone may read here but not write, so this list passes and the owner rows can vary the
  // owner alone.
  const std::vector<pipe_ace> usual = {allowed(PIPE_SID_SYSTEM, 0x1F01FF), allowed(PIPE_SID_ADMINISTRATORS, 0x1F01FF),
                                       allowed(kUser, 0x1F01FF), allowed(kEveryone, kRead)};
  // Each refused access row grants a single kind of change to one outsider, so dropping a right
  // from the rule's mask shows up under that row's name. The unreadable entry is marked
  // inherit-only as well and must still be refused, whereas an entry of another type is skipped
  // when it is inherit-only.
  const struct {
    const char* name;
    const char* owner;
    std::vector<pipe_ace> aces;
    const char* verdict;
  } cases[] = {
      {"usual", kUser, usual, "safe"},
      {"owned by Administrators", PIPE_SID_ADMINISTRATORS, usual, "safe"},
      {"owner in another case", "s-1-5-18", usual, "safe"},
      {"owned by another user", kOther, usual, "Named pipe allowlist has an untrusted owner."},
      {"no owner", nullptr, usual, "Named pipe allowlist has an untrusted owner."},
      {"Everyone may write", kUser, {allowed(kUser, 0x1F01FF), allowed(kEveryone, kRead | kWriteData)},
       "Named pipe allowlist is writable by another principal."},
      {"another user may append", kUser, {allowed(kOther, PIPE_ACCESS_FILE_APPEND_DATA)},
       "Named pipe allowlist is writable by another principal."},
      {"another user may change the owner", kUser, {allowed(kOther, PIPE_ACCESS_WRITE_OWNER)},
       "Named pipe allowlist is writable by another principal."},
      {"another user may delete", kUser, {allowed(kOther, PIPE_ACCESS_DELETE)},
       "Named pipe allowlist is writable by another principal."},
      {"generic all", kUser, {allowed(kEveryone, PIPE_ACCESS_GENERIC_ALL)},
       "Named pipe allowlist is writable by another principal."},
      {"a denial for Everyone changes nothing", kUser, {denied(kEveryone, 0x1F01FF), allowed(kUser, 0x1F01FF)}, "safe"},
      {"inherit-only entries pass down only", kUser, {allowed(kEveryone, PIPE_ACCESS_GENERIC_ALL, true)}, "safe"},
      {"an audit or object entry", kUser, {{PIPE_ACE_OTHER, false, 0, kUser}}, "Unsupported named pipe allowlist ACL."},
      {"an inherit-only entry of another type", kUser, {{PIPE_ACE_OTHER, true, 0, kUser}}, "safe"},
      {"an unreadable entry", kUser, {{PIPE_ACE_UNREADABLE, true, 0, nullptr}}, "Invalid named pipe allowlist ACL."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_verdict(c.owner, c.aces), c.verdict);
  }
}

// Unlike file_verdict it takes the identity as a parameter, because the rule measures the pipe
// against the SID in its name and not against the current user.
std::string identity_verdict(const char* owner, const std::vector<pipe_ace>& aces, const char* identity) {
  char message[PIPE_MESSAGE_SIZE] = {};
  return pipe_acl_matches_identity(owner, aces.data(), aces.size(), identity, message) ? "verified" : message;
}

TEST(HelperPipeSecurity, APipeIsServedByTheAccountItsNameClaims) {
  constexpr uint32_t kFull = 0x1F01FF;
  // Everyone gets read access, which is not among the rights that let a principal take over the
  // pipe.
  const std::vector<pipe_ace> system_pipe = {allowed(PIPE_SID_SYSTEM, kFull), allowed(PIPE_SID_ADMINISTRATORS, kFull),
                                             allowed(kEveryone, kRead)};
  // In the second row the entries would suit the user, but the owner is not SYSTEM, so the claim
  // fails before they are looked at. The owner rights entry passes because it speaks of the owner,
  // who has been matched by then.
  const struct {
    const char* name;
    const char* owner;
    std::vector<pipe_ace> aces;
    const char* identity;
    const char* verdict;
  } cases[] = {
      {"SYSTEM pipe by SYSTEM", PIPE_SID_SYSTEM, system_pipe, PIPE_SID_SYSTEM, "verified"},
      {"SYSTEM name, served by the user", kUser, {allowed(kUser, kFull)}, PIPE_SID_SYSTEM,
       "The named pipe owner does not match the SID in its name."},
      {"user pipe with owner rights", kUser, {allowed(kUser, kFull), allowed(PIPE_SID_OWNER_RIGHTS, kFull)}, kUser,
       "verified"},
      {"Everyone may create instances", kUser, {allowed(kEveryone, kRead | PIPE_ACCESS_CREATE_PIPE_INSTANCE)}, kUser,
       "The named pipe allows another principal to create servers or change its identity."},
      {"another user may change the DACL", kUser, {allowed(kOther, PIPE_ACCESS_WRITE_DAC)}, kUser,
       "The named pipe allows another principal to create servers or change its identity."},
      // Writing data to the pipe is what clients do; it gives no way to serve it.
      {"Everyone may write data", kUser, {allowed(kEveryone, kRead | PIPE_ACCESS_FILE_WRITE_DATA)}, kUser, "verified"},
      {"a denial changes nothing", kUser, {denied(kEveryone, kFull)}, kUser, "verified"},
      {"an object entry", kUser, {{PIPE_ACE_OTHER, false, 0, kUser}}, kUser,
       "Unsupported named pipe ACL; its identity cannot be verified."},
      {"an unreadable entry", kUser, {{PIPE_ACE_UNREADABLE, false, 0, nullptr}}, kUser, "Invalid named pipe ACL."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identity_verdict(c.owner, c.aces, c.identity), c.verdict);
  }
}

}  // namespace
