// In-process checks of the helper's pure rules: allowlist entry expansion,
// option values, launchd service addresses and the home request.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

extern "C" {
#include "helper.h"
}

namespace {

// Sets or clears environment variables for one test and restores them after.
class Environment {
 public:
  // Only the first call for a name records its old value, so a test may change the same variable
  // several times and still get back what was there before it began.
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name);
      // The value is copied because the pointer from getenv may not stay valid once the
      // environment changes. An unset variable is kept as nullopt, distinct from one set to an
      // empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) apply(name.c_str(), value);
  }

 private:
  // The last argument of setenv makes it overwrite; with 0, a variable that already exists would
  // keep its old value.
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A nonzero return becomes nullopt, so one table can hold both expansions and refusals; the buffer
// is read only after success.
std::optional<std::string> expand(const std::string& entry) {
  char out[HELPER_PATH_SIZE];
  if (expand_allowlist_path(entry.c_str(), out, sizeof out) != 0) return std::nullopt;
  return std::string(out);
}

TEST(AllowlistEntries, Expansion) {
  Environment env;
  env.set("XDG_RUNTIME_DIR", "/run/user/test");
  // The uid is taken at run time so that the expected paths hold for whichever account runs the
  // test.
  const std::string uid = std::to_string(::getuid());
  struct Case {
    std::string entry;
    std::optional<std::string> expanded;
  } cases[] = {
      {"/srv/app.sock", "/srv/app.sock"},
      {"%t/app.sock", "/run/user/test/app.sock"},
      {"%T/docker.sock", "/run/docker.sock"},
      {"/tmp/%u/a.sock", "/tmp/" + uid + "/a.sock"},
      {"/a/100%%", "/a/100%"},
      {"/a/ends-in%", "/a/ends-in%"},  // a last "%" stays
      {"%x/app.sock", std::nullopt},    // unknown sequence: the entry is skipped
      {"/a/%", "/a/%"},
      {"/" + std::string(4094, 'a'), "/" + std::string(4094, 'a')},
      {"/" + std::string(4095, 'a'), std::nullopt},  // 4096 bytes: too long
  };
  // The two long entries sit on either side of the limit: a slash and 4094 letters, 4095
  // characters, come back whole, while one letter more gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(expand(c.entry), c.expanded) << c.entry;

  // An empty variable counts as unset: both give the folder built from the uid, not "/app.sock".
  env.set("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(expand("%t/app.sock"), "/run/user/" + uid + "/app.sock");
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(expand("%t/app.sock"), "/run/user/" + uid + "/app.sock");
}

std::optional<std::string> option_value(const char* value, bool system) {
  char out[HELPER_PATH_SIZE];
  if (additional_allowlist_path(value, system, out, sizeof out) != 0) return std::nullopt;
  return std::string(out);
}

TEST(AllowlistOptions, ValuesExpandOnlyForUserOptions) {
  Environment env;
  env.set("HOME", "/home/alice");
  env.set("XDG_CONFIG_HOME", "/cfg");
  struct Case {
    const char* value;
    bool system;
    std::optional<std::string> expanded;
  } cases[] = {
      {"/etc/app.allow", true, "/etc/app.allow"},
      {"/etc/app.allow", false, "/etc/app.allow"},
      {"%h/app.allow", false, "/home/alice/app.allow"},
      {"%c/tovelssh/extra.allow", false, "/cfg/tovelssh/extra.allow"},
      {"%h/app.allow", true, std::nullopt},
      {"%c/app.allow", true, std::nullopt},
      {"relative.allow", false, std::nullopt},
      {"%x/app.allow", false, std::nullopt},
      {"%h", false, std::nullopt},
      {"", false, std::nullopt},
  };
  // The same "%h/app.allow" expands with system false and is refused with system true. "%h" alone
  // is refused even for a user option.
  for (const auto& c : cases) EXPECT_EQ(option_value(c.value, c.system), c.expanded) << c.value << " " << c.system;

  // HOME still holds the value set above, so the fallback is its .config folder.
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(option_value("%c/x.allow", false), "/home/alice/.config/x.allow");
}

TEST(LaunchdAddresses, Syntax) {
  struct Case {
    std::string text;
    bool valid;
    bool system;
  } cases[] = {
      {"/launchd/user/com.example.App-1_2", true, false},
      {"/launchd/system/org.example.web", true, true},
      {"/launchd/user/" + std::string(128, 'a'), true, false},
      {"/launchd/user/" + std::string(129, 'a'), false, false},
      {"/launchd/user/.", false, false},
      {"/launchd/user/..", false, false},
      {"/launchd/user/...", true, false},
      {"/launchd/user/", false, false},
      {"/launchd/user/a/b", false, false},
      {"/launchd/user/a b", false, false},
      {"/launchd/other/a", false, false},
      {"/run/user/1000/app.sock", false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a call that accepts the address but never
    // writes the flag fails the check below.
    bool system = !c.system;
    char label[LAUNCHD_LABEL_MAX + 1] = "";
    EXPECT_EQ(is_service_address(c.text.c_str(), &system, label), c.valid) << c.text;
    // For a refused address only the return value is checked; the flag and label carry no promise
    // here.
    if (c.valid) {
      EXPECT_EQ(system, c.system) << c.text;
      EXPECT_EQ(c.text.substr(c.text.rfind('/') + 1), label);
    }
  }
}

struct HomeAnswer {
  bool ok;
  std::string text;  // the reply, or the message
};

HomeAnswer ask_home(const std::string& request) {
  uint8_t* reply = nullptr;
  size_t length = 0;
  char message[HELPER_MESSAGE_SIZE] = "";
  const bool ok = handle_request(reinterpret_cast<const uint8_t*>(request.data()), request.size(), &reply, &length,
                                 message, sizeof message);
  // The reply is copied by its length, before it is freed. After a refusal the text comes from the
  // message buffer, and freeing a reply that is still null does nothing.
  HomeAnswer answer{ok, ok ? std::string(reinterpret_cast<char*>(reply), length) : std::string(message)};
  std::free(reply);
  return answer;
}

TEST(HomeRequest, OnlyTheExactRequestIsUnderstood) {
  const std::string unsupported = "tovelcove-helper does not support this request.";
  // The near misses are one letter short, and the full 16 characters plus a zero byte. The
  // explicit length 17 keeps that byte, which a plain C string would drop.
  for (const std::string& request :
       {std::string("tovel-dunes-hom"), std::string("tovel-dunes-home\0", 17), std::string(), std::string("x")}) {
    const auto answer = ask_home(request);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, unsupported);
  }
}

}  // namespace
