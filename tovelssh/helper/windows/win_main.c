/*
 * Command line and entry of the Windows helper, and the output lock that
 * keeps frames of different threads from interleaving.
 *
 *   tovelssh-helper [--user-allowlist PATH] service | bridge --socket PIPE | --version
 */
#include "win_helper.h"

#include "tovelssh/trb1.h"

#include <shellapi.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

/* Starts the helper and writes all its output. main splits the wide command line, run sets up the
   output mutex and the allowlist path and picks the command, and start_bridge checks the pipe
   argument before the bridge starts. Both modes send frames through write_frame_locked, so the
   mutex has to exist before either command is called. Error lines go to standard error without
   that lock. */
static HANDLE output_lock;
static wchar_t default_allowlist[HELPER_WIDE_PATH_MAX];
const wchar_t *helper_allowlist_path = default_allowlist;

/* The longest pipe argument in UTF-8 (a pipe path is much shorter; this only
 * bounds the conversion). */
#define PIPE_ARGUMENT_MAX 447

/* Goes on after short writes and passes at most 1 MiB per call, so 2.5 MiB takes at least three. A
   write of zero bytes counts as failure, as the loop might otherwise never end. */
static bool write_handle(HANDLE handle, const void *bytes, size_t length)
{
    const uint8_t *next = bytes;
    while (length > 0) {
        const DWORD chunk = length > 0x100000u ? 0x100000u : (DWORD)length;
        DWORD written = 0;
        if (!WriteFile(handle, next, chunk, &written, NULL) || written == 0)
            return false;
        next += written;
        length -= written;
    }
    return true;
}

bool write_frame_locked(uint32_t type, uint32_t id, const void *payload, size_t length,
                        HANDLE cancel)
{
    /* The Windows helper never answers with frame_open_refused (24). */
    if (type < TOVELSSH_FRAME_HELLO || type > TOVELSSH_FRAME_APP_REPLY ||
        length > TOVELSSH_FRAME_PAYLOAD_MAX || (payload == NULL && length != 0))
        return false;
    /* A mutex can be waited for together with the cancel event. It comes first and wins when both
       are signalled, hence the second look at cancel below. */
    HANDLE waits[2] = {output_lock, cancel};
    const DWORD status = WaitForMultipleObjects(cancel ? 2 : 1, waits, FALSE, INFINITE);
    /* An abandoned mutex still belongs to this thread after the wait, so it is used and released
       as usual. */
    if (status != WAIT_OBJECT_0 && status != WAIT_ABANDONED_0)
        return false;
    if (cancel != NULL && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0) {
        ReleaseMutex(output_lock);
        return false;
    }
    uint8_t header[TOVELSSH_FRAME_HEADER_SIZE];
    tovelsshpriv_frame_write_header((uint8_t)type, id, (uint32_t)length, header);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const bool ok = write_handle(out, header, sizeof header) &&
                    (length == 0 || write_handle(out, payload, length));
    ReleaseMutex(output_lock);
    return ok;
}

static void write_line(DWORD which, const char *text)
{
    HANDLE handle = GetStdHandle(which);
    if (handle == NULL || handle == INVALID_HANDLE_VALUE)
        return;
    write_handle(handle, text, strlen(text));
    write_handle(handle, "\r\n", 2);
}

void helper_error_line(const char *text)
{
    write_line(STD_ERROR_HANDLE, text);
}

static int fail(const char *text)
{
    helper_error_line(text);
    return 1;
}

static int usage(void)
{
    return fail("Usage: tovelssh-helper service | bridge --socket PIPE | --version");
}

static int start_bridge(const wchar_t *pipe)
{
    const char *failure = "Enter a local named pipe path beginning with \\\\.\\pipe\\.";
    char text[PIPE_ARGUMENT_MAX + 1];
    char canonical[PIPE_PATH_MAX + 1];
    char message[PIPE_MESSAGE_SIZE];
    /* Empty at first, so that fail gets a terminated string in any case. */
    memset(message, 0, sizeof message);
    if (!wide_to_utf8(pipe, text, sizeof text))
        return fail(failure);
    if (!normalize_pipe_path(text, strlen(text), canonical, message) ||
        !pipe_is_allowlisted(canonical, helper_allowlist_path, message))
        return fail(message);
    return bridge_command(canonical);
}

static int run(int argc, wchar_t **argv)
{
    output_lock = CreateMutexW(NULL, FALSE, NULL);
    if (output_lock == NULL)
        return fail("Could not create the output lock.");
    wchar_t folder[HELPER_WIDE_PATH_MAX];
    if (!known_folder(false, folder, HELPER_WIDE_PATH_MAX) ||
        _snwprintf(default_allowlist, HELPER_WIDE_PATH_MAX, L"%ls\\TovelSSH\\http-pipe.allow",
                   folder) < 0)
        return fail("Could not locate local application data.");
    /* _snwprintf writes no terminator when the text fills the buffer exactly. */
    default_allowlist[HELPER_WIDE_PATH_MAX - 1] = L'\0';

    int next = 1;
    if (argc >= 3 && wcscmp(argv[1], L"--user-allowlist") == 0) {
        if (wcslen(argv[2]) >= HELPER_WIDE_PATH_MAX)
            return fail("The allowlist path is too long.");
        /* Points into argv, which main frees only after run has returned. */
        helper_allowlist_path = argv[2];
        next = 3;
    }
    /* For "--user-allowlist X service" argc is 4 and next is 3, which leaves count 1 and "service"
       in words[0]. */
    const int count = argc - next;
    wchar_t **words = argv + next;
    if (count == 1 && wcscmp(words[0], L"--version") == 0) {
        write_line(STD_OUTPUT_HANDLE, HELPER_VERSION_TEXT);
        return 0;
    }
    if (count == 1 && wcscmp(words[0], L"service") == 0)
        return service_command();
    if (count == 3 && wcscmp(words[0], L"bridge") == 0 && wcscmp(words[1], L"--socket") == 0)
        return start_bridge(words[2]);
    return usage();
}

int main(void)
{
    int argc = 0;
    /* Parsed from the wide command line, so that paths outside the ANSI code page survive. */
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL)
        return 1;
    const int result = run(argc, argv);
    LocalFree(argv);
    return result;
}
