// Remote commands through the engine against the real sshd: input, output
// and exit status, the output limit, the time limit, and the home page read
// from the user's file (in a folder whose name has a blank, as on macOS).
#include "channel_testing.hpp"
#include "channels/command.h"
#include "tovelssh/ssh_errors.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace {

using channel_testing::key_login;
using session_testing::Client;
using session_testing::Outcome;

// Every field keeps its default when the command could not be started or ended in an error. The
// default status of -2 differs from the -1 reported for a command ended by a signal, so a result
// that was never filled in cannot pass for either.
struct CommandOutcome {
    Outcome done;
    std::string output;
    std::string error_output;
    int32_t exit_status = -2;
};

// Starts the command through the public call and waits for the completion that carries the same
// tag. Output goes into strings inside the wait callback, so the returned value does not depend on
// the event's memory. The lengths are passed along, since output may hold zero bytes.
CommandOutcome run(Client &client, TovelSSHSessionPool *pool, const std::string &command, const std::string &input,
                   uint64_t tag) {
    CommandOutcome result;
    if (!tovelssh_run_command(pool, command.data(), command.size(), reinterpret_cast<const uint8_t *>(input.data()),
                              input.size(), tag))
        return result;
    result.done = client.wait(tag, [&](const TovelSSHEvent &event) {
        const TovelSSHCommandResult &r = event.data.completion.result.command;
        // After an error the result is not read: the strings stay empty and exit_status stays -2,
        // while the error itself reaches the caller through done.
        if (event.data.completion.error.domain != TOVELSSH_ERROR_DOMAIN_NONE)
            return;
        result.output.assign(reinterpret_cast<const char *>(r.output), r.output_length);
        result.error_output.assign(reinterpret_cast<const char *>(r.error_output), r.error_output_length);
        result.exit_status = r.exit_status;
    });
    return result;
}

// The internal form, with a time limit of its own.
CommandOutcome run_limited(TovelSSHSessionPool *pool, const char *command, uint64_t limit_ms) {
    struct Wait {
        std::promise<CommandOutcome> promise;
    } wait;
    TovelSSHCommandRequest request{};
    request.command = command;
    request.command_length = std::strlen(command);
    request.time_limit_ms = limit_ms;
    // The internal call is made on the pool's queue, not on the test's thread. The block refers to
    // request and wait by reference, so it has to run before this function goes on.
    engine_testing::run_on(pool->queue, [&] {
        // The callback captures nothing and finds its promise through the user pointer. No event
        // is involved on this path, so done.kind is never set, and error_output is not copied
        // either; tests that use this helper can check only the domain, code, message, output and
        // exit status.
        tovelsshpriv_session_pool_run_command(
            pool, &request,
            [](void *user, const TovelSSHCommandResult *result, const TovelSSHError *error) {
                CommandOutcome out;
                out.done.domain = error ? error->domain : 0;
                out.done.code = error ? error->code : 0;
                if (error && error->message)
                    out.done.message.assign(error->message, error->message_length);
                if (result) {
                    out.output.assign(reinterpret_cast<const char *>(result->output), result->output_length);
                    out.exit_status = result->exit_status;
                }
                static_cast<Wait *>(user)->promise.set_value(out);
            },
            &wait);
    });
    auto future = wait.promise.get_future();
    if (future.wait_for(engine_testing::kPatience) != std::future_status::ready)
        return CommandOutcome{};
    return future.get();
}

class Commands : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no server or client is made unless
    // agent_cleared holds.
    void SetUp() override {
        ASSERT_TRUE(session_testing::agent_cleared);
        TC_REQUIRE_SSHD();
    }
};

TEST_F(Commands, InputOutputAndExitStatus) {
    // Declared before the client and therefore destroyed after it, so the daemon is still there
    // while the client is torn down. The other tests keep the same order.
    tc::test::SshServer server;
    Client client;
    TovelSSHSessionPool *pool = client.pool(key_login(server));
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(client.connect(pool).domain, TOVELSSH_ERROR_DOMAIN_NONE);

    std::string large(3 * 1024 * 1024 + 17, '\0');
    // With i * 7 alone the bytes would repeat every 256. The i / 251 term shifts the pattern by
    // one every 251 bytes, so it repeats only after 251 * 128 = 32128 bytes (7 * 32128 + 128 = 879
    // * 256), and a lost or swapped block is likelier to change the digest.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + i / 251);
    channel_testing::Digest digest;
    digest.add(large.data(), large.size());
    std::string hex;
    // Writes two lower-case digits for each byte, high half first, to match what sha256sum prints:
    // 0xAB becomes "ab". The loop variable must be unsigned, or bytes from 0x80 up could give a
    // negative index into kDigits.
    for (unsigned char c : digest.value()) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    struct Case {
        const char *what;
        std::string command, input, output, error_output;
        int32_t exit_status;
    };
    // cat and sha256sum finish only at the end of their input, so these cases also need the remote
    // side to be told that the input is over. In the last case the shell kills itself ($$ is its
    // own process), so there is no exit status to report and -1 stands in for it.
    const Case cases[] = {
        {"input, both outputs and a status", "cat; echo done >&2; exit 3", "hello", "hello", "done\n", 3},
        {"no input", "printf abc", "", "abc", "", 0},
        {"input larger than the window", "sha256sum | cut -d ' ' -f 1", large, hex + "\n", "", 0},
        {"ended by a signal: no exit status", "kill -9 $$", "", "", "", -1},
    };
    uint64_t tag = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CommandOutcome result = run(client, pool, c.command, c.input, ++tag);
        EXPECT_EQ(result.done.kind, TOVELSSH_EVENT_COMMAND_RESULT);
        ASSERT_EQ(result.done.domain, TOVELSSH_ERROR_DOMAIN_NONE) << result.done.message;
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.error_output, c.error_output);
        EXPECT_EQ(result.exit_status, c.exit_status);
    }
}

// The limit applies to both streams together: 8388608 + 8388608 = 16777216 bytes pass, and 8388608
// + 8388609 = 16777217 fail. The third case exceeds it on standard output alone. There is no
// connect first, so the first command also has to get the pool its session.
TEST_F(Commands, OutputAboveSixteenMebibytesFails) {
    tc::test::SshServer server;
    Client client;
    TovelSSHSessionPool *pool = client.pool(key_login(server));
    ASSERT_NE(pool, nullptr);
    struct Case {
        const char *what;
        std::string command;
        bool refused;
    };
    const Case cases[] = {
        {"16 MiB in all", "head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2", false},
        {"one byte more", "head -c 8388608 /dev/zero; head -c 8388609 /dev/zero >&2", true},
        {"one stream alone", "head -c 20000000 /dev/zero", true},
    };
    uint64_t tag = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CommandOutcome result = run(client, pool, c.command, "", ++tag);
        if (c.refused) {
            EXPECT_EQ(result.done.domain, TOVELSSH_ERROR_DOMAIN_SSH);
            EXPECT_EQ(result.done.code, 12);
            EXPECT_EQ(result.done.message, "The SSH command produced more output than the allowed limit.");
        } else {
            ASSERT_EQ(result.done.domain, TOVELSSH_ERROR_DOMAIN_NONE) << result.done.message;
            EXPECT_EQ(result.output.size(), 8388608u);
            EXPECT_EQ(result.error_output.size(), 8388608u);
        }
    }
    // The session that closed those channels still serves.
    CommandOutcome after = run(client, pool, "echo still", "", ++tag);
    EXPECT_EQ(after.output, "still\n");
}

TEST_F(Commands, ACommandPastItsTimeLimitFails) {
    tc::test::SshServer server;
    Client client;
    TovelSSHSessionPool *pool = client.pool(key_login(server));
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(client.connect(pool).domain, TOVELSSH_ERROR_DOMAIN_NONE);
    // Taken before the late command, so the comparison at the end shows that running out of time
    // cost only that command and not the session shared with others.
    const channel_testing::Live before = channel_testing::live_session(pool);

    CommandOutcome late = run_limited(pool, "sleep 60", 200);
    EXPECT_EQ(late.done.domain, TOVELSSH_ERROR_DOMAIN_SSH);
    EXPECT_EQ(late.done.code, 14);
    EXPECT_EQ(late.done.message, "The SSH command timed out.");

    CommandOutcome quick = run_limited(pool, "echo quick", 60000);
    EXPECT_EQ(quick.done.domain, TOVELSSH_ERROR_DOMAIN_NONE) << quick.done.message;
    EXPECT_EQ(quick.output, "quick\n");
    EXPECT_TRUE(channel_testing::same_session(before, channel_testing::live_session(pool)));
}

TEST_F(Commands, OnAWindowsServerACommandWithInputRunsAlone) {
    tc::test::SshServer server;
    Client client;
    TovelSSHSessionPool *pool = client.pool(key_login(server));
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(client.connect(pool).domain, TOVELSSH_ERROR_DOMAIN_NONE);
    // Set after the connect, when the real server's banner has already been read.
    pool->remote_platform.store(2); // what the banner of a Windows server sets
    tc::test::TempDir dir;
    const std::string log = (dir / "order").string();
    // For step("a", true) this gives "echo start a >> LOG; sleep 0.3; cat > /dev/null; echo end a
    // >> LOG". The pause holds the command open long enough for an overlapping one to write its
    // start line between the two.
    auto step = [&](const char *name, bool input) {
        return "echo start " + std::string(name) + " >> " + log + (input ? "; sleep 0.3; cat > /dev/null" : "") +
               "; echo end " + name + " >> " + log;
    };
    const std::string a = step("a", true), b = step("b", true), c = step("c", false);
    // All three are started without waiting in between, so they compete for the session. The third
    // has no input, yet it must also wait until both commands with input have ended.
    ASSERT_TRUE(tovelssh_run_command(pool, a.data(), a.size(), reinterpret_cast<const uint8_t *>("x"), 1, 41));
    ASSERT_TRUE(tovelssh_run_command(pool, b.data(), b.size(), reinterpret_cast<const uint8_t *>("y"), 1, 42));
    ASSERT_TRUE(tovelssh_run_command(pool, c.data(), c.size(), nullptr, 0, 43));
    for (uint64_t tag : {41, 42, 43})
        EXPECT_EQ(client.wait(tag).domain, TOVELSSH_ERROR_DOMAIN_NONE);
    EXPECT_EQ(session_testing::read_file(log), "start a\nend a\nstart b\nend b\nstart c\nend c\n");
}

TEST_F(Commands, ACommandWhoseChannelDoesNotOpenMovesToANewSession) {
    tc::test::SshServer server;
    Client client;
    TovelSSHSessionPool *pool = client.pool(key_login(server));
    ASSERT_NE(pool, nullptr);
    // Listed before the connect, so that the signals below reach only the processes of connections
    // made later.
    const std::vector<pid_t> before = channel_testing::children_of(server.pid());
    ASSERT_EQ(client.connect(pool).domain, TOVELSSH_ERROR_DOMAIN_NONE);
    const channel_testing::Live stalled = channel_testing::live_session(pool);
    // A stopped process keeps its connection open but answers nothing, so the command's channel
    // neither opens nor is refused.
    channel_testing::signal_new_connections(server.pid(), before, SIGSTOP);
    // Listed before the command runs, because the command brings a second connection whose
    // processes must not be among those killed at the end.
    const std::vector<pid_t> stopped = channel_testing::children_of(server.pid());
    CommandOutcome result = run(client, pool, "echo again", "", 50);
    EXPECT_EQ(result.done.domain, TOVELSSH_ERROR_DOMAIN_NONE) << result.done.message;
    EXPECT_EQ(result.output, "again\n");
    EXPECT_FALSE(channel_testing::same_session(stalled, channel_testing::live_session(pool)));
    channel_testing::signal_new_connections(server.pid(), before, SIGCONT);
    for (pid_t pid : stopped)
        for (pid_t p : channel_testing::tree_of(pid))
            ::kill(p, SIGKILL);
}

TEST_F(Commands, HomePageComesFromTheUsersFile) {
    tc::test::TempDir dir;
    const std::filesystem::path config = dir / "Application Support";
    std::filesystem::create_directories(config / "tovelssh");
    ::chmod(dir.path().c_str(), 0755);
    tc::test::SshServerOptions options;
    // The quotes enclose the whole assignment because the path has a blank; without them sshd
    // would split the value at "Application Support".
    options.config.push_back("SetEnv \"XDG_CONFIG_HOME=" + config.string() + "\"");
    tc::test::SshServer server(options);
    Client client;
    TovelSSHSessionPool *pool = client.pool(key_login(server));
    ASSERT_NE(pool, nullptr);
    const std::filesystem::path file = config / "tovelssh" / "homepage";
    const std::string suffix = " " + file.string() + " (homepage file)";

    struct Case {
        const char *what;
        std::function<void()> make;
        bool found;
        std::string url;
        std::string message; // empty: no error
    };
    auto write = [&](const std::string &text) {
        // Clears a folder as well as a file, since a folder left at this path would keep the
        // stream from opening. The unnamed stream closes at the end of the next statement, so the
        // text is complete before it is requested.
        std::filesystem::remove_all(file);
        std::ofstream(file, std::ios::binary) << text;
    };
    // The test's sshd runs on this machine and sees its real /etc, so the check for "neither file"
    // makes sense only where that file does not exist.
    const bool no_system_file = !std::filesystem::exists("/etc/tovelssh/homepage");
    const Case cases[] = {
        {"one URL and a newline", [&] { write("https://apps.example.test/start\n"); }, true,
         "https://apps.example.test/start", ""},
        {"blanks around it", [&] { write(" \t\r\nhttp://127.0.0.1:8080/ \r\n"); }, true, "http://127.0.0.1:8080/", ""},
        {"two words", [&] { write("https://a.test/ https://b.test/\n"); }, false, "",
         "The server homepage must contain a single URL without whitespace or control characters." + suffix},
        {"8193 bytes", [&] { write("https://a.test/" + std::string(8193 - 15, 'x')); }, false, "",
         "The server homepage configuration exceeds 8192 bytes." + suffix},
        {"a folder in its place",
         [&] {
             std::filesystem::remove_all(file);
             std::filesystem::create_directory(file);
         },
         false, "", "Could not read the server homepage configuration." + suffix},
    };
    uint64_t tag = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        TovelSSHHomepageResult seen{};
        std::string url, path;
        ASSERT_TRUE(tovelssh_read_homepage(pool, ++tag));
        Outcome done = client.wait(tag, [&](const TovelSSHEvent &event) {
            seen = event.data.completion.result.homepage;
            // A null pointer is replaced by "", as a string must not be built from null. The text
            // is copied here, and after the wait only seen.found is still used from the result.
            url.assign(seen.url ? seen.url : "", seen.url_length);
            path.assign(seen.source_path ? seen.source_path : "", seen.source_path_length);
        });
        EXPECT_EQ(done.kind, TOVELSSH_EVENT_HOMEPAGE);
        if (c.message.empty()) {
            ASSERT_EQ(done.domain, TOVELSSH_ERROR_DOMAIN_NONE) << done.message;
            EXPECT_EQ(seen.found, c.found);
            EXPECT_EQ(url, c.url);
            EXPECT_EQ(path, file.string());
        } else {
            EXPECT_EQ(done.domain, TOVELSSH_ERROR_DOMAIN_ENGINE);
            // The output limit test also expects 12, but under the SSH domain: a code has meaning
            // only together with its domain.
            EXPECT_EQ(done.code, 12);
            EXPECT_EQ(done.message, c.message);
        }
    }
    if (no_system_file) {
        // Neither file: not found, with the system file's path.
        std::filesystem::remove_all(file);
        ASSERT_TRUE(tovelssh_read_homepage(pool, ++tag));
        // Starts as true, so the check below passes only if the callback really ran and stored
        // false.
        bool found = true;
        std::string path;
        Outcome done = client.wait(tag, [&](const TovelSSHEvent &event) {
            const TovelSSHHomepageResult &r = event.data.completion.result.homepage;
            found = r.found;
            path.assign(r.source_path ? r.source_path : "", r.source_path_length);
        });
        EXPECT_EQ(done.domain, TOVELSSH_ERROR_DOMAIN_NONE) << done.message;
        EXPECT_FALSE(found);
        EXPECT_EQ(path, "/etc/tovelssh/homepage");
    }
}

} // namespace
