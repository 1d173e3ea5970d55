// Service mode, driven by frames as the engine drives it: hello and snapshot,
// the accepted frames and their answers, socket watches, registration pushes,
// the icon cache, the home request, and the end of the mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "frame_harness.hpp"
#include "tovelssh/endpoint_records.h"
#include "tovelssh/trb1.h"

namespace helper_test {
namespace {

const std::string unsupported = "The TovelSSH helper does not support this request.";

class Service : public HelperTest {
 protected:
  std::unique_ptr<FrameChannel> start_service(const std::vector<std::string>& options = {}) {
    std::vector<std::string> words = options;
    words.push_back("service");
    auto service = start(words);
    const auto hello = service->next();
    EXPECT_TRUE(hello && hello->type == TOVELSSH_FRAME_HELLO && hello->id == 0 && hello->payload.empty());
    const auto snapshot = service->next();
    EXPECT_TRUE(snapshot && (snapshot->type == TOVELSSH_FRAME_SNAPSHOT ||
                             snapshot->type == TOVELSSH_FRAME_SNAPSHOT_UNAVAILABLE));
    if (snapshot) first_snapshot_ = *snapshot;
    return service;
  }
  // Sends one request and returns the answer with the same id.
  Frame ask(FrameChannel& service, uint8_t type, uint32_t id, const std::string& payload = {}) {
    service.send(type, id, payload);
    const auto answer = service.next_matching([&](const Frame& f) {
      const bool push = f.type == TOVELSSH_FRAME_WATCH_STATE ||
                        (f.id == 0 && (f.type == TOVELSSH_FRAME_SNAPSHOT ||
                                       f.type == TOVELSSH_FRAME_SNAPSHOT_UNAVAILABLE));
      return f.id == id && !push;
    });
    return answer ? *answer : Frame{};
  }
  // Waits for a watch state of this watch; 255 when none came.
  int next_state(FrameChannel& service, uint32_t id, std::chrono::milliseconds limit = 30s) {
    const auto f = service.next_of(TOVELSSH_FRAME_WATCH_STATE, id, limit);
    if (!f) return 255;
    EXPECT_EQ(f->payload.size(), 1u);
    return f->payload.empty() ? 255 : static_cast<unsigned char>(f->payload[0]);
  }
  // Waits for a pushed snapshot that passes the check (nothing: unavailable).
  bool pushed(FrameChannel& service, const std::function<bool(const std::optional<std::string>&)>& check) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = service.next(1s);
      if (!f || f->id != 0) continue;
      if (f->type == TOVELSSH_FRAME_SNAPSHOT_UNAVAILABLE && check(std::nullopt)) return true;
      if (f->type == TOVELSSH_FRAME_SNAPSHOT && check(f->payload)) return true;
    }
    return false;
  }
  bool pushed(FrameChannel& service, const std::optional<std::string>& snapshot) {
    return pushed(service, [&](const std::optional<std::string>& got) { return got == snapshot; });
  }
  // Writes a registration file atomically, as apps are expected to.
  void register_file(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const auto temporary = sandbox().user_endpoints() / (name + ".tmp");
    sandbox().write(temporary, content, mode, account().uid);
    std::filesystem::rename(temporary, sandbox().user_endpoints() / name);
  }

  Frame first_snapshot_;
};

const bool system_registrations = std::filesystem::exists("/etc/tovelssh/endpoints.d");

TEST_P(Service, AnswersEachFrameKind) {
  auto service = start_service();
  if (!system_registrations) {
    // No endpoints.d anywhere: an empty snapshot, not an unavailable one.
    EXPECT_EQ(first_snapshot_.type, TOVELSSH_FRAME_SNAPSHOT);
    EXPECT_EQ(first_snapshot_.payload, "");
  }
  const std::string long_path = "/" + [] {
    std::string s;
    for (int i = 0; i < 2046; ++i) s += "a/";
    return s;
  }() + "bc";
  ASSERT_EQ(long_path.size(), 4095u);

  struct Case {
    std::string name;
    uint8_t type;
    uint32_t id;
    std::string payload;
    uint32_t answer_type;
    std::string answer;
  } cases[] = {
      {"ping", TOVELSSH_FRAME_PING, 0, "abc", TOVELSSH_FRAME_PONG, "abc"},
      {"ping with id", TOVELSSH_FRAME_PING, 77, "", TOVELSSH_FRAME_PONG, ""},
      {"unknown type", 30, 5, "x", TOVELSSH_FRAME_RESULT, unsupported},
      {"hello from the client", TOVELSSH_FRAME_HELLO, 6, "", TOVELSSH_FRAME_RESULT, unsupported},
      {"bridge frame", TOVELSSH_FRAME_OPEN, 7, "", TOVELSSH_FRAME_RESULT, unsupported},
      {"snapshot request with payload", TOVELSSH_FRAME_SNAPSHOT_REQUEST, 8, "x", TOVELSSH_FRAME_RESULT, unsupported},
      {"authorize without path", TOVELSSH_FRAME_AUTHORIZE, 9, "", TOVELSSH_FRAME_RESULT, unsupported},
      {"authorize with NUL", TOVELSSH_FRAME_AUTHORIZE, 10, std::string("/a\0b", 4), TOVELSSH_FRAME_RESULT, unsupported},
      {"authorize 4096 bytes", TOVELSSH_FRAME_AUTHORIZE, 11, long_path + "d", TOVELSSH_FRAME_RESULT, unsupported},
      {"authorize 4095 bytes", TOVELSSH_FRAME_AUTHORIZE, 12, long_path, TOVELSSH_FRAME_RESULT,
       "socket is not on a safe allowlist"},
      {"authorize relative", TOVELSSH_FRAME_AUTHORIZE, 13, "a.sock", TOVELSSH_FRAME_RESULT,
       "socket path must be absolute"},
      {"watch 4096 bytes", TOVELSSH_FRAME_WATCH, 14, long_path + "d", TOVELSSH_FRAME_RESULT, unsupported},
      {"watch not listed", TOVELSSH_FRAME_WATCH, 15, long_path, TOVELSSH_FRAME_RESULT,
       "socket is not on a safe allowlist"},
      {"unwatch with payload", TOVELSSH_FRAME_UNWATCH, 16, "x", TOVELSSH_FRAME_RESULT, unsupported},
      {"icon store without NUL", TOVELSSH_FRAME_ICON_STORE, 17, "unix /a.sock", TOVELSSH_FRAME_RESULT,
       "Invalid endpoint."},
      {"icon store, empty line", TOVELSSH_FRAME_ICON_STORE, 18, std::string("\0png", 4), TOVELSSH_FRAME_RESULT,
       "Invalid endpoint."},
      {"icon store, bad line", TOVELSSH_FRAME_ICON_STORE, 19, std::string("tcp host\0png", 12),
       TOVELSSH_FRAME_RESULT, "Invalid endpoint."},
      {"icon store, not a PNG", TOVELSSH_FRAME_ICON_STORE, 20, std::string("unix /a.sock\0png", 16),
       TOVELSSH_FRAME_RESULT, "Endpoint icons must be PNG images of at most 64 KiB and 512x512 pixels."},
      {"icon read with NUL", TOVELSSH_FRAME_ICON_READ, 21, std::string("unix /a.sock\0", 13),
       TOVELSSH_FRAME_RESULT, "Invalid endpoint."},
      {"icon read before any store", TOVELSSH_FRAME_ICON_READ, 22, "unix /a.sock", TOVELSSH_FRAME_ICON_DATA, ""},
      {"icon read without payload", TOVELSSH_FRAME_ICON_READ, 23, "", TOVELSSH_FRAME_RESULT, unsupported},
      {"home, absent", TOVELSSH_FRAME_APP_REQUEST, 24, "tovel-dunes-home", TOVELSSH_FRAME_APP_REPLY, ""},
      {"home, short request", TOVELSSH_FRAME_APP_REQUEST, 25, "tovel-dunes-hom", TOVELSSH_FRAME_RESULT,
       "tovelcove-helper does not support this request."},
      {"empty app request", TOVELSSH_FRAME_APP_REQUEST, 26, "", TOVELSSH_FRAME_RESULT,
       "tovelcove-helper does not support this request."},
  };
  for (const auto& c : cases) {
    const auto answer = ask(*service, c.type, c.id, c.payload);
    EXPECT_EQ(answer.type, c.answer_type) << c.name << ": " << describe(answer);
    EXPECT_EQ(answer.payload, c.answer) << c.name;
  }

  // Frames with id 0 that need an id are ignored: the ping after them is answered first.
  service->send(TOVELSSH_FRAME_AUTHORIZE, 0, "/a.sock");
  service->send(30, 0, "x");
  service->send(TOVELSSH_FRAME_UNWATCH, 99);  // never answered
  const auto pong = ask(*service, TOVELSSH_FRAME_PING, 0, "after");
  EXPECT_EQ(pong.type, TOVELSSH_FRAME_PONG);
  EXPECT_EQ(pong.payload, "after");

  const auto snapshot = ask(*service, TOVELSSH_FRAME_SNAPSHOT_REQUEST, 40);
  EXPECT_EQ(snapshot.type, TOVELSSH_FRAME_SNAPSHOT);

  service->close_input();
  EXPECT_EQ(service->exit_code(), 0);
}

// The home app's socket is looked up as a bridge looks its socket up: through
// a link only where no other account could change the path.
TEST_P(Service, HomeRequestFindsTheSocketTheBridgeOpens) {
  auto env = sandbox().environment();
  env["XDG_RUNTIME_DIR"] = sandbox().runtime().string() + "//";  // trailing slashes are dropped
  FrameChannel service(argv({"service"}), env);
  ASSERT_TRUE(service.next_of(TOVELSSH_FRAME_HELLO, 0));
  const auto home = sandbox().runtime() / "org.toveldunes.TovelDunes";
  {
    ListeningSocket socket(home, account().uid);
    service.send(TOVELSSH_FRAME_APP_REQUEST, 1, "tovel-dunes-home");
    const auto reply = service.next_of(TOVELSSH_FRAME_APP_REPLY, 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, home.string());
  }
  // A link in the account's own runtime folder leads to the socket.
  ListeningSocket real(sandbox().runtime() / "real.sock", account().uid);
  std::filesystem::create_symlink(sandbox().runtime() / "real.sock", home);
  service.send(TOVELSSH_FRAME_APP_REQUEST, 2, "tovel-dunes-home");
  const auto reply = service.next_of(TOVELSSH_FRAME_APP_REPLY, 2);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, home.string());
  service.close_input();

  // The runtime folder reached through a link: in a folder of the account's
  // own, and in one that any account may change.
  const auto shared = sandbox().root() / "shared";
  sandbox().make_directory(shared, 0777);
  struct Case {
    std::filesystem::path link;
    bool found;
  } cases[] = {{sandbox().root() / "run-link", true}, {shared / "run-link", false}};
  uint32_t id = 3;
  for (const Case& c : cases) {
    std::filesystem::create_directory_symlink(sandbox().runtime(), c.link);
    env["XDG_RUNTIME_DIR"] = c.link.string();
    FrameChannel linked_service(argv({"service"}), env);
    linked_service.send(TOVELSSH_FRAME_APP_REQUEST, id, "tovel-dunes-home");
    const auto linked_reply = linked_service.next_of(TOVELSSH_FRAME_APP_REPLY, id++);
    ASSERT_TRUE(linked_reply);
    EXPECT_EQ(linked_reply->payload, c.found ? (c.link / "org.toveldunes.TovelDunes").string() : "") << c.link;
  }
}

TEST_P(Service, MalformedInputEndsTheServiceWithoutAnswer) {
  struct Case {
    std::string name;
    std::string bytes;
    int exit_code;
  } cases[] = {
      {"version 2", std::string("TRB1\x02\x00\x08\x00\x01\0\0\0\0\0\0\0", 16), 1},
      {"bad magic", std::string("TRB0\x01\x00\x08\x00\x01\0\0\0\0\0\0\0", 16), 1},
      {"oversized", std::string("TRB1\x01\x00\x08\x00\x01\0\0\0\x01\x00\x10\x00", 16), 1},
      {"cut short", encode_frame(TOVELSSH_FRAME_PING, 1, "abcdef").substr(0, 19), 0},
      {"cut in the header", encode_frame(TOVELSSH_FRAME_PING, 1).substr(0, 9), 0},
  };
  for (const auto& c : cases) {
    auto service = start_service();
    service->send_raw(c.bytes);
    service->close_input();
    std::optional<Frame> extra;
    while (auto f = service->next(5s))
      if (f->type != TOVELSSH_FRAME_SNAPSHOT && f->type != TOVELSSH_FRAME_WATCH_STATE) extra = f;
    EXPECT_FALSE(extra) << c.name << ": " << describe(*extra);
    EXPECT_EQ(service->exit_code(), c.exit_code) << c.name;
  }
}

TEST_P(Service, WatchReportsAppearanceReplacementAndLastingAbsence) {
  const auto path = sandbox().sockets() / "watched.sock";
  sandbox().write_user_allowlist(path.string() + "\n");
  auto service = start_service();
  // A listed socket that does not exist yet may be watched.
  const auto accepted = ask(*service, TOVELSSH_FRAME_WATCH, 3, path.string());
  EXPECT_EQ(accepted.type, TOVELSSH_FRAME_RESULT);
  EXPECT_EQ(accepted.payload, "");
  EXPECT_EQ(next_state(*service, 3), TOVELSSH_WATCH_ABSENT);

  auto socket = std::make_unique<ListeningSocket>(path, account().uid);
  EXPECT_EQ(next_state(*service, 3), TOVELSSH_WATCH_PRESENT);

  // An app that restarts deletes its socket and makes a new one: no absence
  // is reported, but present again. (The new socket is made before the old
  // one goes, so that it cannot get the old one's inode number.)
  auto replacement = std::make_unique<ListeningSocket>(sandbox().sockets() / "new.sock", account().uid);
  socket.reset();
  replacement->move_to(path);
  socket = std::move(replacement);
  EXPECT_EQ(next_state(*service, 3), TOVELSSH_WATCH_PRESENT);

  // Gone for good: reported only once the absence has lasted three seconds.
  const auto removed = std::chrono::steady_clock::now();
  socket.reset();
  EXPECT_EQ(next_state(*service, 3), TOVELSSH_WATCH_ABSENT);
  EXPECT_GE(std::chrono::steady_clock::now() - removed, 3000ms);

  // Taken off the allowlist: not allowed.
  sandbox().write_user_allowlist("# nothing\n");
  EXPECT_EQ(next_state(*service, 3), TOVELSSH_WATCH_NOT_ALLOWED);

  // After unwatch nothing more is reported for it (what was sent before the
  // pong of the next ping may still have been under way).
  sandbox().write_user_allowlist(path.string() + "\n");
  service->send(TOVELSSH_FRAME_UNWATCH, 3);
  ASSERT_EQ(ask(*service, TOVELSSH_FRAME_PING, 1).type, TOVELSSH_FRAME_PONG);
  service->discard_backlog();
  socket = std::make_unique<ListeningSocket>(path, account().uid);
  EXPECT_FALSE(service->next_of(TOVELSSH_FRAME_WATCH_STATE, 3, 2500ms));
}

TEST_P(Service, RegistrationChangesArePushed) {
  if (system_registrations) GTEST_SKIP() << "this machine has system registrations";
  auto service = start_service();
  const std::string owner = account().name;
  const std::string content = "tovelssh-endpoints-v2\nunix /srv/app.sock\nMy App\nServes the app\n";

  // The user's endpoints.d appears, then a file in it: each change is pushed.
  sandbox().make_directory(sandbox().user_endpoints());
  register_file("app.endpoints", content);
  const std::string expected = owner + '\0' + content + '\0';
  EXPECT_TRUE(pushed(*service, expected));

  // Names that are not registrations are passed over.
  sandbox().write(sandbox().user_endpoints() / ".hidden", "junk", 0600, account().uid);
  sandbox().write(sandbox().user_endpoints() / "-dash", "junk", 0600, account().uid);
  register_file("later", content);  // the same endpoint twice is merged by the client
  EXPECT_TRUE(pushed(*service, expected + expected));
  std::filesystem::remove(sandbox().user_endpoints() / "later");

  // One unsafe file makes the whole snapshot unavailable, until it is mended.
  ::chmod((sandbox().user_endpoints() / "app.endpoints").c_str(), 0620);
  EXPECT_TRUE(pushed(*service, std::nullopt));
  ::chmod((sandbox().user_endpoints() / "app.endpoints").c_str(), 0600);
  EXPECT_TRUE(pushed(*service, expected));

  // At most 64 files.
  for (int i = 0; i < 64; ++i) register_file("extra" + std::to_string(i), content);
  EXPECT_TRUE(pushed(*service, std::nullopt));
  std::filesystem::remove(sandbox().user_endpoints() / "extra0");
  service->send(TOVELSSH_FRAME_SNAPSHOT_REQUEST, 5);
  const auto answer = service->next_of(TOVELSSH_FRAME_SNAPSHOT, 5);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload.size(), 64 * (owner.size() + content.size() + 2));

  // A registration folder others can write to is not trusted either.
  ::chmod(sandbox().user_endpoints().c_str(), 0770);
  service->send(TOVELSSH_FRAME_SNAPSHOT_REQUEST, 6);
  const auto refused = service->next_of(TOVELSSH_FRAME_RESULT, 6);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload, "Could not read trusted endpoint registrations.");
}

TEST_P(Service, IconCacheStoresReadsAndEvicts) {
  auto service = start_service();
  const std::string png = make_png(16, 16);
  const std::string line = "unix /srv/app.sock";
  auto store = [&](uint32_t id, const std::string& record, const std::string& image) {
    return ask(*service, TOVELSSH_FRAME_ICON_STORE, id, record + std::string(1, '\0') + image);
  };

  auto stored = store(1, line, png);
  EXPECT_EQ(stored.type, TOVELSSH_FRAME_RESULT);
  EXPECT_EQ(stored.payload, "");
  auto read = ask(*service, TOVELSSH_FRAME_ICON_READ, 2, line);
  EXPECT_EQ(read.type, TOVELSSH_FRAME_ICON_DATA);
  EXPECT_EQ(read.payload, png);
  // The same endpoint in another spelling of its record is the same icon.
  EXPECT_EQ(ask(*service, TOVELSSH_FRAME_ICON_READ, 3, "tcp LocalHost 8080").payload, "");
  EXPECT_EQ(store(4, "tcp LocalHost 8080", png).payload, "");
  EXPECT_EQ(ask(*service, TOVELSSH_FRAME_ICON_READ, 5, "tcp localhost 8080").payload, png);

  struct stat st {};
  ASSERT_EQ(::stat(sandbox().icon_cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, account().uid);

  EXPECT_EQ(store(6, line, make_png(513, 1)).payload,
            "Endpoint icons must be PNG images of at most 64 KiB and 512x512 pixels.");

  // Fill the cache to 512 icons; the older ones get old times, the first the oldest.
  std::vector<std::filesystem::path> old;
  for (int i = 0; i < 510; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "%064x.png", i);
    old.push_back(sandbox().icon_cache() / name);
    sandbox().write(old.back(), png, 0600, account().uid);
    const timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ::utimensat(AT_FDCWD, old.back().c_str(), times, 0);
  }
  // Replacing an icon that is there evicts nothing.
  EXPECT_EQ(store(7, line, make_png(8, 8)).payload, "");
  EXPECT_TRUE(std::filesystem::exists(old[0]));
  // The 513th distinct icon first removes the least recently modified one.
  EXPECT_EQ(store(8, "unix /srv/new.sock", png).payload, "");
  EXPECT_FALSE(std::filesystem::exists(old[0]));
  EXPECT_TRUE(std::filesystem::exists(old[1]));
  EXPECT_EQ(ask(*service, TOVELSSH_FRAME_ICON_READ, 9, "unix /srv/new.sock").payload, png);
  EXPECT_EQ(ask(*service, TOVELSSH_FRAME_ICON_READ, 10, line).payload, make_png(8, 8));

  // A cache others could write to is refused.
  ::chmod(sandbox().icon_cache().c_str(), 0770);
  EXPECT_EQ(store(11, line, png).payload, "Unsafe endpoint icon cache permissions.");
  EXPECT_EQ(ask(*service, TOVELSSH_FRAME_ICON_READ, 12, line).payload, "Unsafe endpoint icon cache permissions.");
  ::chmod(sandbox().icon_cache().c_str(), 0700);

  // What is in the cache is checked again when it is read.
  char name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE];
  ASSERT_TRUE(tovelssh_endpoint_icon_file_name("unix", "/srv/bad.sock", 13, 0, name));
  sandbox().write(sandbox().icon_cache() / name, "not a PNG, but long enough", 0600, account().uid);
  EXPECT_EQ(ask(*service, TOVELSSH_FRAME_ICON_READ, 13, "unix /srv/bad.sock").payload,
            "The cached endpoint icon is not a valid PNG.");
  sandbox().write(sandbox().icon_cache() / name, png, 0620, account().uid);
  EXPECT_EQ(ask(*service, TOVELSSH_FRAME_ICON_READ, 14, "unix /srv/bad.sock").payload, "Unsafe cached endpoint icon.");
  std::filesystem::remove(sandbox().icon_cache() / name);
  std::filesystem::create_symlink(old[2], sandbox().icon_cache() / name);
  EXPECT_EQ(ask(*service, TOVELSSH_FRAME_ICON_READ, 15, "unix /srv/bad.sock").payload,
            "Could not open the cached endpoint icon.");
}

INSTANTIATE_TEST_SUITE_P(Packages, Service, HELPER_PACKAGES, package_name);

}  // namespace
}  // namespace helper_test
