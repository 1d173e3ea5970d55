// The server's home page setting: a file of the user's (or, when that is
// empty or missing, of the system's) that holds one URL. A command prints
// the file's path on a line of its own, then at most 8193 bytes of the file.
#include "command_homepage.h"

#include "crypto/crypto_util.h"
#include "helper_client/helper_commands.h"
#include "runtime/event.h"
#include "runtime/pool_record.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The scripts print at most 8193 bytes, one above this limit, so a file that is too large can be
// told from one of exactly 8192 bytes without sending all of it.
constexpr size_t kContentLimit = 8192;
constexpr char kHomepageSuffix[] = " (homepage file)";

// Every expansion is quoted: macOS keeps the file below "Application
// Support". Run through sh, whatever the account's login shell is.
constexpr char kUserScript[] =
    "if [ \"$(uname -s)\" = Darwin ]; then p=\"$HOME/Library/Application Support/org.tovelssh/homepage\"; "
    "else case \"${XDG_CONFIG_HOME-}\" in /*) p=\"$XDG_CONFIG_HOME/tovelssh/homepage\" ;; "
    "*) p=\"$HOME/.config/tovelssh/homepage\" ;; esac; fi; ";
// Like the user's script, this only sets p; kPrintScript follows in the same sh and does the rest.
constexpr char kSystemScript[] =
    "if [ \"$(uname -s)\" = Darwin ]; then p=\"/Library/Application Support/org.tovelssh/homepage\"; "
    "else p=/etc/tovelssh/homepage; fi; ";
// The path is printed before any test, so a missing file still yields its path, and with exit
// status 0 it later parses as empty. The -L test catches a dangling link, for which -e is false:
// it exits with 1 and counts as unreadable instead of missing, as does a directory.
constexpr char kPrintScript[] =
    "printf \"%s\\n\" \"$p\"; if [ -e \"$p\" ] || [ -L \"$p\" ]; then "
    "if [ -f \"$p\" ]; then exec head -c 8193 -- \"$p\"; fi; exit 1; fi";

// Head, base directory and tail join into one script, with "$p = Join-Path $env:ProgramData
// 'TovelSSH/homepage'" in the middle for the system's file. 'Stop' turns cmdlet errors into
// exceptions, which the catch at the end turns into exit status 1.
constexpr char kPowerShellHead[] = "$ErrorActionPreference = 'Stop'\ntry {\n$p = Join-Path ";
constexpr char kPowerShellUser[] = "$env:LOCALAPPDATA";
constexpr char kPowerShellSystem[] = "$env:ProgramData";
// Path and content go to the raw output stream as bytes, so the console's encoding cannot change
// them, and the UTF-8 encoder adds no byte order mark. Read may return fewer bytes than asked for,
// hence the loop up to 8193.
constexpr char kPowerShellTail[] =
    " 'TovelSSH/homepage'\n"
    "$o = [Console]::OpenStandardOutput()\n"
    "$line = (New-Object System.Text.UTF8Encoding $false).GetBytes($p + \"`n\")\n"
    "$o.Write($line, 0, $line.Length)\n"
    "if (Test-Path -LiteralPath $p) {\n"
    "$f = [System.IO.File]::OpenRead($p)\n"
    "try { $b = New-Object byte[] 8193; $n = 0\n"
    "while ($n -lt 8193) { $k = $f.Read($b, $n, 8193 - $n); if ($k -le 0) { break }; $n += $k }\n"
    "$o.Write($b, 0, $n) } finally { $f.Close() }\n"
    "}\n"
    "$o.Flush()\n"
    "exit 0\n"
    "} catch { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }\n";

// State of one read, through both files if need be. It is created in
// tovelsshpriv_session_pool_read_homepage, passed along as the user pointer of each callback, and
// deleted in finish.
struct HomepageRead {
    TovelSSHSessionWaiter waiter{};
    TovelSSHSessionPool *pool = nullptr;
    TovelSSHEventNode *event = nullptr;
    bool system = false; // the second file
    // Owned here. The command request only borrows the text, so it must stay until command_done is
    // called.
    char *command = nullptr;
    size_t command_length = 0;
};

// Each read that got its record ends here once, with a single event. The url and path may point
// into the command's output, which lives only until command_done returns, so the event is posted
// at once. The pool is released last, which gives back the hold taken at the start; read is gone
// afterwards.
void finish(HomepageRead *read, bool found, const char *url, size_t url_length, const char *path,
            size_t path_length, const TovelSSHError *error) {
    TovelSSHSessionPool *pool = read->pool;
    tovelsshpriv_event_post_homepage(read->event, found, url, url_length, path, path_length, error);
    std::free(read->command);
    delete read;
    tovelsshpriv_session_pool_release(pool);
}

// Ends the read with an error. The path is not NUL-terminated, so it is printed by length, and it
// is left out when the output had no path line.
void refuse(HomepageRead *read, const char *message, const char *path, size_t path_length) {
    TovelSSHError base;
    TOVELSSH_ERROR_ENGINE(&base, TOVELSSH_ENGINE_PROXY, "", 0);
    TovelSSHError error{};
    void *storage = nullptr;
    if (path_length != 0)
        tovelsshpriv_error_format(&error, &storage, &base, "%s %.*s%s", message, static_cast<int>(path_length), path,
                                  kHomepageSuffix);
    else
        tovelsshpriv_error_format(&error, &storage, &base, "%s", message);
    finish(read, false, nullptr, 0, nullptr, 0, &error);
    // The formatted text backs the error, so it is freed only after finish has posted the event.
    std::free(storage);
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void run(HomepageRead *read);

// No result means that the command did not run to its end, and its error is passed on. A non-zero
// exit status still comes with a result and is judged by the parser.
void command_done(void *user, const TovelSSHCommandResult *result, const TovelSSHError *error) {
    auto *read = static_cast<HomepageRead *>(user);
    if (!result) {
        finish(read, false, nullptr, 0, nullptr, 0, error);
        return;
    }
    TovelSSHHomepageFile file{};
    const int outcome = tovelsshpriv_homepage_parse(result->output, result->output_length, result->exit_status, &file);
    switch (outcome) {
    case TOVELSSH_HOMEPAGE_NO_PATH:
        refuse(read, "Invalid response while reading the server homepage.", nullptr, 0);
        return;
    case TOVELSSH_HOMEPAGE_UNREADABLE:
        refuse(read, "Could not read the server homepage configuration.", file.path, file.path_length);
        return;
    case TOVELSSH_HOMEPAGE_TOO_LARGE:
        refuse(read, "The server homepage configuration exceeds 8192 bytes.", file.path, file.path_length);
        return;
    case TOVELSSH_HOMEPAGE_NOT_ONE_URL:
        refuse(read, "The server homepage must contain a single URL without whitespace or control characters.",
               file.path, file.path_length);
        return;
    case TOVELSSH_HOMEPAGE_EMPTY:
        // An empty or missing user's file leads to a second run for the system's file with the
        // same record. The flag ends it there: if that one is empty too, the event says not found,
        // without an error, and carries the system file's path.
        if (!read->system) {
            read->system = true;
            run(read);
            return;
        }
        finish(read, false, nullptr, 0, file.path, file.path_length, nullptr);
        return;
    default:
        finish(read, true, file.url, file.url_length, file.path, file.path_length, nullptr);
        return;
    }
}

// Runs once for each file tried. On the second run it frees the first command's text from within
// that command's completion, which is fine because the pool code no longer reads the text by then.
void run(HomepageRead *read) {
    TovelSSHSessionPool *pool = read->pool;
    std::free(read->command);
    read->command = tovelsshpriv_homepage_command(pool->remote_platform.load() == 2, read->system,
                                                  &read->command_length);
    if (!read->command) {
        TovelSSHError error;
        finish(read, false, nullptr, 0, nullptr, 0,
               TOVELSSH_ERROR_ENGINE(&error, TOVELSSH_ENGINE_ALLOCATION, "Failed to allocate an SSH command context.",
                                     12));
        return;
    }
    // No release callbacks are needed, as read owns the text. The time limit stays unset, which
    // means the default of 300000 ms.
    TovelSSHCommandRequest request{};
    request.command = read->command;
    request.command_length = read->command_length;
    tovelsshpriv_session_pool_run_command(pool, &request, command_done, read);
}

void session_ready(void *user, const TovelSSHError *error) {
    auto *read = static_cast<HomepageRead *>(user);
    TovelSSHError none{};
    if (error && error->domain != TOVELSSH_ERROR_DOMAIN_NONE) {
        finish(read, false, nullptr, 0, nullptr, 0, error);
        return;
    }
    // Only checks that a session is there; the command acquires one for itself.
    if (!tovelsshpriv_session_pool_live_session(read->pool, nullptr, &none)) {
        finish(read, false, nullptr, 0, nullptr, 0, &none);
        return;
    }
    run(read);
}

// Measures all parts first, then copies them into one allocation. The length given back leaves out
// the closing NUL; on failure it is not written.
char *join(size_t *out_length, std::initializer_list<const char *> parts) {
    size_t length = 0;
    for (const char *part : parts)
        length += std::strlen(part);
    auto *text = static_cast<char *>(std::malloc(length + 1));
    if (!text)
        return nullptr;
    size_t at = 0;
    for (const char *part : parts) {
        const size_t n = std::strlen(part);
        std::memcpy(text + at, part, n);
        at += n;
    }
    text[at] = '\0';
    *out_length = at;
    return text;
}

} // namespace

extern "C" {

char *tovelsshpriv_homepage_command(bool windows, bool system, size_t *out_length) {
    size_t length = 0;
    if (windows) {
        char *script = join(&length, {kPowerShellHead, system ? kPowerShellSystem : kPowerShellUser, kPowerShellTail});
        char *command = script ? tovelsshpriv_powershell_encoded_command(script, length, out_length) : nullptr;
        std::free(script);
        return command;
    }
    // The whole script is quoted into one argument of sh -c, so the login shell passes it on
    // without expanding anything in it.
    char *script = join(&length, {system ? kSystemScript : kUserScript, kPrintScript});
    if (!script)
        return nullptr;
    size_t quoted_length = 0;
    char *quoted = tovelsshpriv_shell_quote(script, length, &quoted_length);
    std::free(script);
    char *command = quoted ? join(out_length, {"sh -c ", quoted}) : nullptr;
    std::free(quoted);
    return command;
}

// The path is taken before the exit status is looked at, so that a failed read can still name its
// file. An exit status of -1, which stands for none received, counts as a failure too.
int tovelsshpriv_homepage_parse(const uint8_t *output, size_t length, int32_t exit_status,
                                TovelSSHHomepageFile *file) {
    *file = TovelSSHHomepageFile{};
    const auto *text = reinterpret_cast<const char *>(output);
    // The output pointer may be null when nothing was printed, so memchr is kept from an empty
    // range.
    const char *newline = length ? static_cast<const char *>(std::memchr(text, '\n', length)) : nullptr;
    if (!newline)
        return TOVELSSH_HOMEPAGE_NO_PATH;
    file->path = text;
    file->path_length = static_cast<size_t>(newline - text);
    if (file->path_length && text[file->path_length - 1] == '\r')
        file->path_length -= 1;
    if (exit_status != 0)
        return TOVELSSH_HOMEPAGE_UNREADABLE;
    const char *content = newline + 1;
    size_t content_length = length - static_cast<size_t>(content - text);
    // Tested before trimming: 8193 blanks are too large, not empty.
    if (content_length > kContentLimit)
        return TOVELSSH_HOMEPAGE_TOO_LARGE;
    while (content_length && is_space(static_cast<unsigned char>(content[0]))) {
        ++content;
        --content_length;
    }
    while (content_length && is_space(static_cast<unsigned char>(content[content_length - 1])))
        --content_length;
    if (content_length == 0)
        return TOVELSSH_HOMEPAGE_EMPTY;
    for (size_t i = 0; i < content_length; ++i) {
        const auto c = static_cast<unsigned char>(content[i]);
        // Rejects the space, the control characters and DEL. Bytes from 128 up pass, and the form
        // of the URL is not checked further.
        if (c < 33 || c == 127)
            return TOVELSSH_HOMEPAGE_NOT_ONE_URL;
    }
    file->url = content;
    file->url_length = content_length;
    return TOVELSSH_HOMEPAGE_FOUND;
}

// The hold on the pool lasts for the whole read. The two early exits below release it themselves;
// otherwise finish does.
void tovelsshpriv_session_pool_read_homepage(TovelSSHSessionPool *pool, TovelSSHEventNode *event) {
    tovelsshpriv_session_pool_hold(pool);
    TovelSSHError error;
    if (pool->close_begun) {
        tovelsshpriv_event_post_homepage(event, false, nullptr, 0, nullptr, 0, tovelsshpriv_error_closing(&error));
        tovelsshpriv_session_pool_release(pool);
        return;
    }
    auto *read = new (std::nothrow) HomepageRead;
    if (!read) {
        tovelsshpriv_event_post_homepage(
            event, false, nullptr, 0, nullptr, 0,
            TOVELSSH_ERROR_ENGINE(&error, TOVELSSH_ENGINE_ALLOCATION, "Failed to allocate an SSH command context.", 12));
        tovelsshpriv_session_pool_release(pool);
        return;
    }
    read->pool = pool;
    read->event = event;
    // From here on the callbacks own read and may delete it, so it is not touched after this call.
    tovelsshpriv_session_pool_acquire(pool, &read->waiter, session_ready, read);
}

} // extern "C"
