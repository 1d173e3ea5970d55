// Allowlist files and socket checks on real files: owner, mode, links, the
// line syntax, and which sockets need a helper running as root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "frame_harness.hpp"
#include "tovelssh/trb1.h"

namespace helper_test {
namespace {

class Allowlists : public HelperTest {
 protected:
  // Runs the helper as root with the sandbox's environment.
  RunResult run_as_root(const std::vector<std::string>& words) const {
    std::vector<std::string> all = command();
    all.insert(all.end(), words.begin(), words.end());
    return run(all, sandbox_->environment());
  }
  // The service's answer to one frame_authorize.
  Frame authorize_frame(FrameChannel& service, const std::string& path, uint32_t id) {
    service.send(TOVELSSH_FRAME_AUTHORIZE, id, path);
    const auto answer = service.next_matching([&](const Frame& f) {
      return f.id == id && (f.type == TOVELSSH_FRAME_AUTHORIZATION || f.type == TOVELSSH_FRAME_RESULT);
    });
    return answer ? *answer : Frame{};
  }
};

TEST_P(Allowlists, UserAllowlistFileRules) {
  const auto app = sandbox().runtime() / "app.sock";
  ListeningSocket socket(app, account().uid);
  const auto allowlist = sandbox().user_allowlist();
  const auto good = sandbox().root() / "good.allow";
  sandbox().write(good, app.string() + "\n", 0600, account().uid);
  const std::string long_comment_then_path = "#" + std::string(4094, 'x') + app.string() + "\n";

  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool allowed;
  } cases[] = {
      {"private file", [&] { sandbox().write_user_allowlist(app.string() + "\n", 0600); }, true},
      {"readable by all", [&] { sandbox().write_user_allowlist(app.string() + "\n", 0644); }, true},
      {"group-writable", [&] { sandbox().write_user_allowlist(app.string() + "\n", 0620); }, false},
      {"writable by others", [&] { sandbox().write_user_allowlist(app.string() + "\n", 0602); }, false},
      {"link to a good file",
       [&] {
         std::filesystem::remove(allowlist);
         std::filesystem::create_symlink(good, allowlist);
       },
       false},
      {"a folder",
       [&] {
         std::filesystem::remove(allowlist);
         sandbox().make_directory(allowlist);
       },
       false},
      {"expanded entry between spaces, with a comment",
       [&] {
         std::filesystem::remove_all(allowlist);
         sandbox().write_user_allowlist("# my apps\n\n  %t/app.sock  # the app\n");
       },
       true},
      {"CRLF lines", [&] { sandbox().write_user_allowlist("# apps\r\n" + app.string() + "\r\n"); }, true},
      {"commented out", [&] { sandbox().write_user_allowlist("#" + app.string() + "\n"); }, false},
      {"unknown % sequence", [&] { sandbox().write_user_allowlist("%q/app.sock\n%t/app.sock%x\n"); }, false},
      // Read in pieces, the tail of this comment would be the socket's path.
      {"over-long comment line", [&] { sandbox().write_user_allowlist(long_comment_then_path); }, false},
  };
  for (const auto& c : cases) {
    c.prepare();
    const auto result = run_helper({"authorize", "--socket", app.string()});
    EXPECT_EQ(result.exit_code, c.allowed ? 0 : 3) << c.name << ": " << result.err;
    if (!c.allowed) {
      EXPECT_EQ(result.err, "socket is not on a safe allowlist\n") << c.name;
    }
  }

  if (::getuid() == 0) {
    // A user allowlist that the user does not own is not theirs to trust.
    sandbox().write(allowlist, app.string() + "\n", 0644, 0);
    EXPECT_EQ(run_helper({"authorize", "--socket", app.string()}).exit_code, 3);
    // Option files follow the same rules, and the first file listing the path wins.
    sandbox().write(sandbox().root() / "extra.allow", app.string() + "\n", 0600, account().uid);
    EXPECT_EQ(run_helper({"--user-allowlist", (sandbox().root() / "extra.allow").string(), "authorize", "--socket",
                          app.string()})
                  .exit_code,
              0);
  }
}

// A path through symbolic links (a folder, as /var/run is, or the socket's own
// name) reaches the socket where only the helper's account and root could have
// made the links and could change the folders on the way; anywhere else the
// link is refused in words the client shows. The helper runs as the plain
// account here; the sandbox sits in /tmp, which is sticky.
TEST_P(Allowlists, SymbolicLinksAreFollowedWhereNoOtherAccountCanChangeThePath) {
  const auto real = sandbox().sockets() / "real";
  sandbox().make_directory(real);
  const auto app = real / "app.sock";
  ListeningSocket socket(app, account().uid);
  const uid_t stranger = 54321;  // no account of this machine, which is the point

  struct Case {
    std::string name;
    mode_t mode;         // of the folder that holds the link
    uid_t folder_owner;  // 0: the account's own
    uid_t link_owner;    // 0: the account's own
    bool followed;
  } cases[] = {
      {"private folder", 0700, 0, 0, true},
      {"folder readable by all", 0755, 0, 0, true},
      {"sticky folder, the link the account's own", 01777, 0, 0, true},
      {"sticky folder, the link another account's", 01777, 0, stranger, false},
      {"folder writable by others", 0777, 0, 0, false},
      {"group-writable folder", 0770, 0, 0, false},
      {"another account's folder", 0755, stranger, 0, false},
  };
  std::string allowlist;
  std::vector<std::pair<std::string, bool>> paths;  // what each case looks up, and whether it is followed
  int n = 0;
  for (const Case& c : cases) {
    const auto holder = sandbox().root() / ("holder" + std::to_string(n++));
    sandbox().make_directory(holder, c.mode);
    // A folder link on the way, and a link in place of the socket's own name.
    const auto folder_link = holder / "apps";
    const auto socket_link = holder / "app.sock";
    std::filesystem::create_directory_symlink(real, folder_link);
    std::filesystem::create_symlink(app, socket_link);
    const uid_t link_owner = c.link_owner != 0 ? c.link_owner : account().uid;
    for (const auto& link : {folder_link, socket_link}) {
      ASSERT_EQ(::lchown(link.c_str(), link_owner, link_owner), 0);
    }
    if (c.folder_owner != 0) {
      ASSERT_EQ(::chown(holder.c_str(), c.folder_owner, c.folder_owner), 0);
    }
    for (const auto& path : {(folder_link / "app.sock").string(), socket_link.string()}) {
      allowlist += path + "\n";
      paths.emplace_back(path, c.followed);
    }
  }
  sandbox().write_user_allowlist(allowlist);

  const auto listed = run_helper({"list"});
  // A refusal names the path without links, to be listed and opened instead.
  const std::string refusal =
      std::string(TOVELSSH_REFUSAL_SYMBOLIC_LINK) + TOVELSSH_REFUSAL_REAL_PATH + std::filesystem::canonical(app).string();
  for (const auto& [path, followed] : paths) {
    const auto result = run_helper({"authorize", "--socket", path});
    EXPECT_EQ(result.exit_code, followed ? 0 : 3) << path << ": " << result.err;
    if (!followed) {
      EXPECT_EQ(result.err, refusal + "\n") << path;
    }
    const std::string line = "user\t" + path + (followed ? "\tavailable\n" : "\tmissing\n");
    EXPECT_NE(listed.out.find(line), std::string::npos) << line << listed.out;
  }

  // The service answers and watches the same way, and a bridge reaches the
  // socket through the folder link.
  auto service = start({"service"});
  const auto& [through_folder, followed] = paths.front();
  ASSERT_TRUE(followed);
  const auto answer = authorize_frame(*service, through_folder, 1);
  EXPECT_EQ(answer.type, TOVELSSH_FRAME_AUTHORIZATION) << describe(answer);
  EXPECT_EQ(answer.payload, std::string("\x40", 1) + std::to_string(account().uid));
  service->send(TOVELSSH_FRAME_WATCH, 2, through_folder);
  const auto state = service->next_of(TOVELSSH_FRAME_WATCH_STATE, 2);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->payload, std::string(1, static_cast<char>(TOVELSSH_WATCH_PRESENT)));
  const auto refused = authorize_frame(*service, paths.back().first, 3);
  EXPECT_EQ(refused.type, TOVELSSH_FRAME_RESULT);
  EXPECT_EQ(refused.payload, refusal);

  auto bridge = start({"bridge", "--socket", through_folder});
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_HELLO, 0)) << bridge->error_text();
  bridge->send(TOVELSSH_FRAME_OPEN, 1);
  const auto opened = bridge->next_for(1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, TOVELSSH_FRAME_OPENED) << describe(*opened);
  const auto started = run_helper({"bridge", "--socket", paths.back().first});
  EXPECT_EQ(started.exit_code, 2);
  EXPECT_EQ(started.err, refusal + "\n");
}

// A socket's class goes by where it is, not by the link that names it: the
// account's socket in its own folder of /run, reached through a link (its
// own, or /var/run), is a system socket still, which the account's allowlist
// alone cannot open. The refusal says so and names the path without links,
// which the system allowlists can list; that path on the account's allowlist
// is refused in words that say only a system allowlist opens it.
TEST_P(Allowlists, ALinkDoesNotMakeASystemSocketTheUsers) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a folder in /run";
  const tc::test::RunFolder run_folder(account().uid, account().gid);
  ASSERT_FALSE(run_folder.path().empty());
  const auto socket_path = run_folder.path() / "app.sock";
  ListeningSocket socket(socket_path, account().uid);
  const auto holder = sandbox().root() / "links";
  sandbox().make_directory(holder, 0700);
  const auto link = holder / "run";
  std::filesystem::create_directory_symlink(run_folder.path(), link);
  ASSERT_EQ(::lchown(link.c_str(), account().uid, account().uid), 0);
  std::vector<std::filesystem::path> linked = {link / "app.sock"};
  if (!run_folder.through_var_run().empty()) linked.push_back(run_folder.through_var_run() / "app.sock");
  std::string listed = socket_path.string() + "\n";
  for (const auto& path : linked) listed += path.string() + "\n";
  sandbox().write_user_allowlist(listed);

  auto r = run_helper({"authorize", "--socket", socket_path.string()});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, std::string(TOVELSSH_REFUSAL_SYSTEM_SOCKET) + "\n");
  const std::string refusal = std::string(TOVELSSH_REFUSAL_SYSTEM_FOLDER_LINK) + TOVELSSH_REFUSAL_REAL_PATH +
                              socket_path.string();
  auto service = start({"service"});
  uint32_t id = 0;
  for (const auto& path : linked) {
    r = run_helper({"authorize", "--socket", path.string()});
    EXPECT_EQ(r.exit_code, 3) << path;
    EXPECT_EQ(r.err, refusal + "\n") << path;
    const auto answer = authorize_frame(*service, path.string(), ++id);
    EXPECT_EQ(answer.type, TOVELSSH_FRAME_RESULT) << path;
    EXPECT_EQ(answer.payload, refusal) << path;
    r = run_helper({"bridge", "--socket", path.string()});
    EXPECT_EQ(r.exit_code, 2) << path;
    EXPECT_EQ(r.err, refusal + "\n") << path;
  }
}

TEST_P(Allowlists, SystemSocketsNeedRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to own the system socket and allowlist";
  const auto system_socket = sandbox().sockets() / "system.sock";
  const auto user_socket = sandbox().sockets() / "user.sock";
  ListeningSocket root_owned(system_socket);  // owned by root
  ListeningSocket user_owned(user_socket, account().uid);
  const auto system_allowlist = sandbox().write_system_allowlist(system_socket.string() + "\n" +
                                                                 user_socket.string() + "\n");
  sandbox().write_user_allowlist(system_socket.string() + "\n" + user_socket.string() + "\n");
  const std::vector<std::string> with_system = {"--system-allowlist", system_allowlist.string()};
  auto words = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = with_system;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };

  // As a plain user: a root-owned socket is a system socket; it is found in the
  // system allowlist and then needs the root bridge.
  auto r = run_helper(words({"authorize", "--socket", system_socket.string()}));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "root/system socket requires socket bridge\n");
  r = run_helper(words({"bridge", "--socket", system_socket.string()}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "root/system socket requires socket bridge\n");
  // Listed only in the user's allowlist it is not allowed at all, in words
  // that say which allowlist it needs.
  const std::string needs_system = std::string(TOVELSSH_REFUSAL_SYSTEM_SOCKET) + "\n";
  r = run_helper({"authorize", "--socket", system_socket.string()});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, needs_system);
  // A system allowlist the user could have written does not count.
  const auto own = sandbox().root() / "own-system.allow";
  sandbox().write(own, system_socket.string() + "\n", 0600, account().uid);
  r = run_helper({"--system-allowlist", own.string(), "authorize", "--socket", system_socket.string()});
  EXPECT_EQ(r.err, needs_system);
  sandbox().write_user_allowlist(user_socket.string() + "\n");
  r = run_helper({"authorize", "--socket", system_socket.string()});
  EXPECT_EQ(r.err, "socket is not on a safe allowlist\n");
  sandbox().write_user_allowlist(system_socket.string() + "\n" + user_socket.string() + "\n");

  // As root: every socket outside root's own runtime folder is a system socket.
  r = run_as_root(words({"authorize", "--socket", system_socket.string()}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run_as_root(words({"authorize", "--socket", user_socket.string()}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run_as_root({"authorize", "--socket", user_socket.string()});  // user allowlist only: not enough
  EXPECT_EQ(r.exit_code, 3);

  // What the service reports: access class, owner flags and owner.
  {
    auto service = start(words({"service"}));
    const auto plain_system = authorize_frame(*service, system_socket.string(), 1);
    EXPECT_EQ(plain_system.type, TOVELSSH_FRAME_AUTHORIZATION) << describe(plain_system);
    EXPECT_EQ(plain_system.payload, std::string("\x82", 1) + "0");  // class 2, owner is root
    const auto plain_user = authorize_frame(*service, user_socket.string(), 2);
    EXPECT_EQ(plain_user.payload, std::string("\x40", 1) + std::to_string(account().uid));
    // A listed path that does not exist yet is allowed; it has no owner to report.
    sandbox().write_user_allowlist((sandbox().sockets() / "later.sock").string() + "\n");
    const auto later = authorize_frame(*service, (sandbox().sockets() / "later.sock").string(), 3);
    EXPECT_EQ(later.type, TOVELSSH_FRAME_AUTHORIZATION);
    EXPECT_EQ(later.payload, std::string("\x00", 1));
    const auto refused = authorize_frame(*service, (sandbox().sockets() / "other.sock").string(), 4);
    EXPECT_EQ(refused.type, TOVELSSH_FRAME_RESULT);
    EXPECT_EQ(refused.payload, "socket is not on a safe allowlist");
  }
  {
    std::vector<std::string> all = command();
    auto rest = words({"service"});
    all.insert(all.end(), rest.begin(), rest.end());
    FrameChannel root_service(all, sandbox().environment());
    const auto root_system = authorize_frame(root_service, system_socket.string(), 5);
    EXPECT_EQ(root_system.payload, std::string("\x80", 1) + "0");  // class 0 as root
    const auto root_user = authorize_frame(root_service, user_socket.string(), 6);
    EXPECT_EQ(root_user.payload, std::string("\x00", 1) + std::to_string(account().uid));
  }
}

// Root's socket in a folder of /run that only root may search: the account
// cannot look it up, so it is refused only where no system allowlist lists
// it; listed there, it goes to the helper that root runs, which reaches it.
TEST_P(Allowlists, ASocketInAFolderTheAccountCannotSearchNeedsRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a root-only folder in /run";
  const tc::test::RunFolder root_only(0, 0, 0700);
  ASSERT_FALSE(root_only.path().empty());
  const auto socket_path = root_only.path() / "app.sock";
  ListeningSocket socket(socket_path);  // owned by root
  const auto missing_path = root_only.path() / "later.sock";
  const auto system_allowlist =
      sandbox().write_system_allowlist(socket_path.string() + "\n" + missing_path.string() + "\n");
  const std::vector<std::string> with_system = {"--system-allowlist", system_allowlist.string()};
  auto words = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = with_system;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };

  // Listed on the system allowlist: the root bridge, whether the socket is
  // there or not (the account cannot tell); its owner is not reported.
  auto service = start(words({"service"}));
  uint32_t id = 0;
  for (const auto& path : {socket_path, missing_path}) {
    const auto answer = authorize_frame(*service, path.string(), ++id);
    EXPECT_EQ(answer.type, TOVELSSH_FRAME_AUTHORIZATION) << path << " " << describe(answer);
    EXPECT_EQ(answer.payload, std::string("\x02", 1)) << path;
  }
  auto r = run_helper(words({"authorize", "--socket", socket_path.string()}));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "root/system socket requires socket bridge\n");
  r = run_as_root(words({"authorize", "--socket", socket_path.string()}));
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // On the account's allowlist alone: refused in words that name the
  // allowlist it needs; on none, as any socket on none.
  sandbox().write_user_allowlist(socket_path.string() + "\n");
  const auto user_service = start({"service"});
  EXPECT_EQ(authorize_frame(*user_service, socket_path.string(), ++id).payload, TOVELSSH_REFUSAL_SYSTEM_SOCKET);
  EXPECT_EQ(authorize_frame(*user_service, missing_path.string(), ++id).payload, "socket is not on a safe allowlist");
  r = run_helper({"authorize", "--socket", socket_path.string()});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "lstat failed: Permission denied\n");
}

INSTANTIATE_TEST_SUITE_P(Packages, Allowlists, HELPER_PACKAGES, package_name);

}  // namespace
}  // namespace helper_test
