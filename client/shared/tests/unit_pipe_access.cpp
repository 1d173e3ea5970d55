// The named-pipe policy on real files: allowlists, their trust, activation
// registrations, owner classification and task principals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "tc/pipe_access.hpp"
#include "tc/runtime_folder.hpp"
#include "tc/test/process.hpp"
#include "tc/text.hpp"

namespace {

// look_up returns these two words or the text of a refusal, so one string comparison covers all
// three outcomes of a case.
constexpr char not_listed[] = "not listed";
constexpr char listed[] = "listed";

// Empty unless the tests run as root and the account exists, because only root can give a file to
// another user. The entry points at storage owned by the C library, so just the uid is copied out.
std::optional<uid_t> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* entry = ::getpwnam("tovelcove-t1");
  if (!entry) return std::nullopt;
  return entry->pw_uid;
}

// "listed", "not listed" or the refusal.
std::string look_up(const std::string& pipe, const std::filesystem::path& allowlist) {
  bool found = false;
  // Zeroed so that it is a terminated string whatever the call writes. A refusal without words
  // would come back as "" and match no expected result.
  char error[tc::pipe_error_capacity] = {};
  if (!tc::allowlist_contains_pipe(pipe.c_str(), allowlist.c_str(), &found, error)) return error;
  return found ? listed : not_listed;
}

TEST(PipeAllowlist, LinesAreTrimmedCaseFoldedAndCheckedUpToTheMatch) {
  const tc::test::TempDir temp;
  const auto allowlist = temp / "http-pipe.allow";
  const std::string pipe = "\\\\.\\pipe\\my.app";
  struct Case {
    std::string text;
    std::string expected;
  };
  // The order of the lines decides the outcome. A bad line ahead of the match refuses the whole
  // look-up, while the same bad line after the match is never reached and the pipe counts as
  // listed. A # opens a comment only at the start of a line; after a name it is a forbidden
  // character. The last text is given its length, 15 characters of name plus a NUL and a newline,
  // because a plain literal would end at the NUL.
  const Case cases[] = {
      {" \t\\\\.\\PIPE\\My.App \r\n", listed},
      {"# comment\n\n   \n\\\\.\\pipe\\my.app", listed},
      {"\\\\.\\pipe\\other\n", not_listed},
      {"", not_listed},
      {"not a pipe\n\\\\.\\pipe\\my.app\n", tc::pipe_path_message},
      {"\\\\.\\pipe\\my.app\nnot a pipe\n", listed},
      {"\\\\.\\pipe\\other # trailing comment\n\\\\.\\pipe\\my.app\n", tc::pipe_character_message},
      {std::string("\\\\.\\pipe\\my.app\0\n", 17), listed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before look_up reads it.
    std::ofstream(allowlist, std::ios::trunc) << c.text;
    EXPECT_EQ(look_up(pipe, allowlist), c.expected);
  }
  // A missing file or folder means an empty allowlist, not a refusal.
  EXPECT_EQ(look_up(pipe, temp / "missing.allow"), not_listed);
  EXPECT_EQ(look_up(pipe, temp / "missing-folder" / "http-pipe.allow"), not_listed);
  // The file left by the last case is valid, so this refusal comes from the name asked for, which
  // is a bare prefix with nothing after it.
  EXPECT_EQ(look_up("\\\\.\\pipe\\", allowlist), tc::pipe_path_message);
}

TEST(PipeAllowlist, SizeLimitIsSixtyFourKibibytes) {
  const tc::test::TempDir temp;
  const auto allowlist = temp / "http-pipe.allow";
  const std::string entry = "\\\\.\\pipe\\my.app\n";
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    // The entry is 16 bytes, so 65520 newlines fill the file to exactly 65536, which is still
    // accepted. One byte more is refused although the match stands on the first line, so the size
    // counts before any line does.
    std::ofstream(allowlist, std::ios::trunc) << entry << std::string(size - entry.size(), '\n');
    EXPECT_EQ(look_up("\\\\.\\pipe\\my.app", allowlist), size == 65536 ? listed : "Named pipe allowlist is too large.");
  }
}

TEST(PipeAllowlist, OnlyFilesNobodyElseCanChangeAreRead) {
  const tc::test::TempDir temp;
  const auto folder = temp / "TovelSSH";
  const auto allowlist = folder / "http-pipe.allow";
  const auto elsewhere = temp / "elsewhere.allow";
  const std::string pipe = "\\\\.\\pipe\\my.app";
  // Puts back the one arrangement that is accepted, so each case differs from it in a single
  // respect. The modes are set with chmod because those given at creation depend on the umask.
  // When an earlier case left a link at the folder's name, remove_all takes away the link and not
  // what it points to.
  const auto reset = [&] {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    std::ofstream(allowlist) << pipe << "\n";
    ::chmod(allowlist.c_str(), 0600);
  };
  // Holds the wanted pipe, so following the link to it would give "listed" and the case would
  // fail.
  std::ofstream(elsewhere) << pipe << "\n";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string expected;
  };
  // The folder counts as much as the file, since whoever can write to a folder can replace the
  // files in it.
  const Case cases[] = {
      {"trusted", [] {}, listed},
      {"group-writable file", [&] { ::chmod(allowlist.c_str(), 0620); }, "Named pipe allowlist is writable by another principal."},
      {"world-writable folder", [&] { ::chmod(folder.c_str(), 0777); }, "Named pipe allowlist is writable by another principal."},
      {"file is a link",
       [&] {
         std::filesystem::remove(allowlist);
         std::filesystem::create_symlink(elsewhere, allowlist);
       },
       "Named pipe allowlist must be a real file in a real folder, not a symbolic link."},
      {"folder is a link",
       [&] {
         std::filesystem::remove_all(folder);
         // The target holds no http-pipe.allow of its own. The link therefore has to be noticed
         // before the file is found missing, or the answer would be "not listed".
         std::filesystem::create_directory_symlink(temp.path(), folder);
       },
       "Named pipe allowlist must be a real file in a real folder, not a symbolic link."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.change();
    EXPECT_EQ(look_up(pipe, allowlist), c.expected);
  }

  // Asked for only now, so the cases above have already run when the rest is skipped.
  const auto other = other_user();
  if (!other) GTEST_SKIP() << "owner checks need root and the test user tovelcove-t1 (scripts/test-users)";
  for (const bool file : {true, false}) {
    SCOPED_TRACE(file ? "file of another user" : "folder of another user");
    reset();
    // A group of -1 leaves the group as it is. The modes stay private too, so the owner is the
    // only thing wrong.
    ASSERT_EQ(::chown((file ? allowlist : folder).c_str(), *other, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(look_up(pipe, allowlist), "Named pipe allowlist has an untrusted owner.");
  }
}

TEST(ActivationRegistrations, RowsAreCheckedAsAWhole) {
  const std::string wanted = "\\\\.\\pipe\\app";
  struct Case {
    std::string text;
    bool ok;
    std::string result;  // the task path, or the refusal
  };
  // Unlike the allowlist, the rows after a match count as well: the duplicate of pipe x comes
  // after the row for app and still refuses the file. Duplicates are found without regard to case.
  // Blank rows and CRLF endings are allowed, byte 0x7f passes as part of a path while 0x01 does
  // not, and no row for the pipe is a success with an empty task.
  const Case cases[] = {
      {"", true, ""},
      {"\\\\.\\pipe\\app\t\\Folder\\Task\n", true, "\\Folder\\Task"},
      {"\\\\.\\PIPE\\APP\t\\Task\r\n\r\n\n\\\\.\\pipe\\other\t\\Other", true, "\\Task"},
      {"\\\\.\\pipe\\other\t\\Other\n", true, ""},
      {"\\\\.\\pipe\\app\t\\T\x7f\xc3\xa9\n", true, "\\T\x7f\xc3\xa9"},
      {"\\\\.\\pipe\\app \\Task\n", false, "Invalid row in activations.tsv; expected pipe, tab, task path."},
      {"\\\\.\\pipe\\app\t\\Task\tmore\n", false, "Invalid row in activations.tsv; expected pipe, tab, task path."},
      {"\t\\Task\n", false, "Invalid row in activations.tsv; expected pipe, tab, task path."},
      {"\\\\.\\pipe\\app\t\n", false, "Invalid row in activations.tsv; expected pipe, tab, task path."},
      {"\\\\.\\pipe\\app\t\\Ta\x01sk\n", false, "Invalid control character in activations.tsv."},
      {"\\\\.\\pipe\\app\tFolder\\Task\n", false, "Task activation requires an absolute task path."},
      {"\\\\.\\pipe\\app\t\\Folder\\\n", false, "Task activation requires an absolute task path."},
      {"\\\\.\\pipe\\a b\t\\Task\n", false, tc::pipe_character_message},
      {"\\\\.\\pipe\\x\t\\A\n\\\\.\\pipe\\app\t\\B\n\\\\.\\PIPE\\X\t\\C\n", false,
       "Duplicate named pipe in activations.tsv."},
      {"\\\\.\\pipe\\app\t\\T\xff\n", false, "Invalid UTF-8 text."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled beforehand to show that the call clears it, both when no row matches and when the
    // text is refused.
    std::string task = "left over";
    char error[tc::pipe_error_capacity] = {};
    const bool ok = tc::find_activation_task(c.text.data(), c.text.size(), wanted.c_str(), task, error);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(ok ? task : std::string(error), c.result);
    if (!ok) {
      EXPECT_TRUE(task.empty());
    }
  }
}

TEST(PipeOwner, TheSuffixOrTheUserOwnsThePipe) {
  const std::string user = tc::process_user_sid();
  struct Case {
    std::string pipe;
    std::string owner;
    bool by_user, by_admin;
  };
  // A suffix names the owner only when something stands before its dot, so "service.s-1-5-18"
  // belongs to S-1-5-18 but ".s-1-5-18" to the user. The owner comes back in capitals however the
  // pipe is written. In S-1-22-1-4242 the last number is the uid, which is why by_user there
  // depends on running as 4242.
  const Case cases[] = {
      {"\\\\.\\pipe\\plain", user, true, ::geteuid() == 0},
      {"\\\\.\\pipe\\service.s-1-5-18", "S-1-5-18", user == "S-1-5-18", true},
      {"\\\\.\\pipe\\service.s-1-5-32-544", "S-1-5-32-544", false, true},
      {"\\\\.\\pipe\\service.s-1-22-1-4242", "S-1-22-1-4242", ::geteuid() == 4242, false},
      {"\\\\.\\pipe\\.s-1-5-18", user, true, ::geteuid() == 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipe);
    char owner[tc::pipe_sid_capacity];
    bool by_user = false, by_admin = false;
    // An assertion, because the owner buffer is not initialised and must not be read after a
    // failure.
    ASSERT_TRUE(tc::classify_pipe_owner(c.pipe.c_str(), owner, &by_user, &by_admin, nullptr));
    EXPECT_EQ(owner, c.owner);
    EXPECT_EQ(by_user, c.by_user);
    EXPECT_EQ(by_admin, c.by_admin);
  }
}

TEST(ActivationPrincipal, OnlyInteractiveLeastPrivilegeTasksOfTheUserRun) {
  const std::string elevated = "Named pipe activation requires a non-elevated interactive task for the current user.";
  const std::string other = "Named pipe activation cannot run a task as another account.";
  std::string own_name;
  // The account running the tests needs a name here, since an empty user is one of the refused
  // cases below.
  if (const passwd* entry = ::getpwuid(::geteuid())) own_name = entry->pw_name;
  struct Case {
    std::string user, run_level, logon_type;
    std::string expected;  // empty: accepted
  };
  // The user may be given as a SID in either case or as an account name. An empty user gets the
  // same refusal as an elevated or password task, while a SID or name that is not the current
  // user's gets the one about another account.
  const Case cases[] = {
      {tc::process_user_sid(), "least", "interactive", ""},
      {"s" + tc::process_user_sid().substr(1), "least", "interactive", ""},
      {own_name, "least", "interactive", ""},
      {tc::process_user_sid(), "highest", "interactive", elevated},
      {tc::process_user_sid(), "least", "password", elevated},
      {"", "least", "interactive", elevated},
      {"S-1-22-1-4242424", "least", "interactive", other},
      {"no-such-account-here", "least", "interactive", other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.run_level + " " + c.logon_type);
    tc::platform::TaskDefinition task;
    task.path = "\\Task";
    task.user = c.user;
    task.run_level = c.run_level;
    task.logon_type = c.logon_type;
    char error[tc::pipe_error_capacity] = {};
    const bool ok = tc::check_activation_principal(task, error);
    EXPECT_EQ(ok, c.expected.empty());
    // On success the buffer must still be empty, which is what an accepted case expects.
    EXPECT_EQ(error, c.expected);
  }
}

TEST(TaskStore, TasksRoundTripAndUntrustedFilesAreRefused) {
  const tc::test::TempDir temp;
  const tc::platform::TaskStore store(temp / "tasks");
  tc::platform::TaskDefinition task;
  task.path = "\\Tovel Dunes\\Serve é";
  task.user = "S-1-22-1-0";
  task.run_level = "least";
  task.logon_type = "interactive";
  task.program = "/opt/app/serve";
  // The empty last argument must survive the round trip as an argument of its own.
  task.arguments = {"--pipe", "\\\\.\\pipe\\app", ""};
  task.directory = "/opt/app";
  store.register_task(task);
  const auto found = store.find(task.path);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, task.user);
  EXPECT_EQ(found->arguments, task.arguments);
  EXPECT_EQ(found->directory, task.directory);
  EXPECT_FALSE(store.find("\\Tovel Dunes\\Other"));
  EXPECT_EQ(store.state(task.path), tc::platform::TaskState::ready);

  tc::platform::TaskDefinition broken = task;
  // A line break inside an argument is refused when the task is registered, not when it is read
  // back.
  broken.arguments.push_back("two\nlines");
  EXPECT_THROW(store.register_task(broken), std::system_error);

  // A file someone else could have written is not a task.
  const auto file = *std::filesystem::directory_iterator(temp / "tasks");
  ::chmod(file.path().c_str(), 0666);
  EXPECT_THROW(store.find(task.path), std::system_error);
  // Deleting works on a file that find refuses to read, and afterwards the task is simply absent
  // instead of an error.
  store.delete_task(task.path);
  EXPECT_FALSE(store.find(task.path));
}

TEST(RuntimeFolder, IsPrivateToTheUser) {
  const tc::test::TempDir temp;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied before setenv runs, which may make the pointer from getenv invalid. Later the pointer
  // is only compared with null, to tell an unset variable from an empty one.
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  const auto folder = temp / "tovelcove";
  const auto made = tc::runtime_subdirectory("pipes");
  EXPECT_EQ(made, folder / "pipes");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // Opened to others to read, it is the user's still and is made private again;
  // opened to others to write, it is refused.
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(tc::runtime_directory(), folder);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ::chmod(folder.c_str(), 0777);
  EXPECT_THROW(tc::runtime_directory(), std::runtime_error);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory_symlink(temp / "elsewhere", folder);
  // The target is made after the link, so by the time of the call the link leads to a real folder
  // and is refused for being a link.
  std::filesystem::create_directories(temp / "elsewhere");
  EXPECT_THROW(tc::runtime_directory(), std::runtime_error);
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
