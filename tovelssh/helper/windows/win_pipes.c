/*
 * Accounts, known folders and security descriptors, and the named-pipe
 * checks that need them: the allowlist and activation files, and the
 * connection to an allowed pipe with the check of who serves it.
 */
#include "win_helper.h"

#include "tovelssh/labels.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* Time allowed for connecting, measured from the first attempt, as long as no registered task is
   found for the pipe. */
#define CONNECT_LIMIT_MS 5000u
/* Replaces the shorter limit once a registered task is found. It counts from the loop pass that
   found the task, not from the start: found 200 ms in, the deadline becomes 15200 ms after the
   start. */
#define ACTIVATED_CONNECT_LIMIT_MS 15000u
/* Least gap between two activation tries. With a 50 ms sleep after each failed open, several opens
   are tried between them. */
#define ACTIVATION_RETRY_MS 250u
#define PIPE_BUSY_WAIT_MS 100u
#define PIPE_MISSING_SLEEP_MS 50u
#define TASK_PATH_MAX 1024u

/* Converts counted UTF-8 text, which need not be terminated, to a terminated wide string. Returns
   false when the text is malformed or does not fit, and out must not be used then. */
bool utf8_to_wide(const char *text, size_t length, wchar_t *out, size_t size)
{
    /* MultiByteToWideChar treats a zero length as an error, so empty text gets its own branch and
       yields an empty string. */
    if (length == 0) {
        if (size == 0)
            return false;
        out[0] = L'\0';
        return true;
    }
    /* The Win32 call takes int lengths; without this check the casts below could turn a large size
       into a negative one, and -1 means "terminated" to the API. */
    if (length > INT_MAX || size > INT_MAX)
        return false;
    /* MB_ERR_INVALID_CHARS makes malformed bytes fail instead of turning into replacement
       characters, so two different bad inputs cannot end up as the same name. One slot is held
       back because a counted conversion writes no terminator: "abc" gives 3, and the zero goes
       into out[3]. */
    const int written =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, (int)length, out, (int)size - 1);
    if (written <= 0)
        return false;
    out[written] = L'\0';
    return true;
}

bool wide_to_utf8(const wchar_t *text, char *out, size_t size)
{
    if (size > INT_MAX)
        return false;
    /* The length -1 makes the call convert the terminator too, so the result needs none added.
       Unpaired surrogates fail because of WC_ERR_INVALID_CHARS. */
    const int written =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out, (int)size, NULL, NULL);
    return written > 0;
}

/* Looks up ProgramData, shared by the whole machine, or LocalAppData, which belongs to the user
   the process runs as. A path too long for out gives false and leaves out untouched. */
bool known_folder(bool program_data, wchar_t *out, size_t size)
{
    wchar_t *path = NULL;
    if (FAILED(SHGetKnownFolderPath(program_data ? &FOLDERID_ProgramData : &FOLDERID_LocalAppData,
                                    0, NULL, &path))) {
        /* The shell's contract asks for the pointer to be freed even when the call fails; a null
           pointer is accepted. */
        CoTaskMemFree(path);
        return false;
    }
    const bool ok = wcslen(path) < size;
    if (ok)
        wcscpy(out, path);
    CoTaskMemFree(path);
    return ok;
}

/* Fills out with the account of a process and returns a Windows error code, ERROR_SUCCESS when it
   worked. The SID pointer inside the result points into that same buffer, so the struct must stay
   in place while the SID is in use; a plain copy would still refer to the first one. */
DWORD process_token_user(HANDLE process, struct token_user *out)
{
    HANDLE token = NULL;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return GetLastError();
    DWORD size = 0;
    const BOOL got = GetTokenInformation(token, TokenUser, out, sizeof *out, &size);
    /* The error is taken before CloseHandle, which may overwrite the thread's last error. */
    const DWORD error = got ? ERROR_SUCCESS : GetLastError();
    CloseHandle(token);
    return error;
}

/* Writes the SID text of the account this process runs as. out must have room for
   PIPE_SID_TEXT_SIZE characters; on false the message is set and out is not written. */
bool current_user_sid(char *out, char *message)
{
    struct token_user info;
    const DWORD error = process_token_user(GetCurrentProcess(), &info);
    if (error != ERROR_SUCCESS) {
        char text[PIPE_MESSAGE_SIZE];
        snprintf(text, sizeof text, "Could not inspect user (Windows error %lu).",
                 (unsigned long)error);
        pipe_message(message, text);
        return false;
    }
    char *sid = NULL;
    /* Reached with sid still null when the conversion fails, which LocalFree accepts. The length
       test keeps the strcpy below inside the caller's buffer. */
    if (!ConvertSidToStringSidA(info.user.User.Sid, &sid) || strlen(sid) >= PIPE_SID_TEXT_SIZE) {
        LocalFree(sid);
        pipe_message(message, "Could not read user SID.");
        return false;
    }
    strcpy(out, sid);
    LocalFree(sid);
    return true;
}

/* ---- security descriptors ------------------------------------------------------------------- */

bool read_object_security(HANDLE object, SE_OBJECT_TYPE type, char *owner, struct pipe_ace **aces,
                          size_t *count, bool *has_dacl, void **storage)
{
    *aces = NULL;
    *count = 0;
    *has_dacl = false;
    *storage = NULL;
    /* An empty owner is how callers learn that the owner was absent or could not be turned into
       text; that alone does not make the function return false. */
    owner[0] = '\0';
    PSID owner_sid = NULL;
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    /* owner_sid and dacl point into descriptor, so neither may be used after it is freed at the
       end. */
    if (GetSecurityInfo(object, type, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner_sid, NULL, &dacl, NULL, &descriptor) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    char *text = NULL;
    if (owner_sid != NULL && ConvertSidToStringSidA(owner_sid, &text) &&
        strlen(text) < PIPE_SID_TEXT_SIZE)
        strcpy(owner, text);
    LocalFree(text);
    /* A null DACL, which Windows treats as full access for everyone, differs from an empty one,
       which grants nobody anything. The first leaves has_dacl false and the function still returns
       true, so callers have to test has_dacl themselves. */
    if (dacl != NULL) {
        *has_dacl = true;
        /* Records and texts share one allocation, so freeing storage releases both. With 2
           entries, the text slots start after 2 records, and the second slot lies
           PIPE_SID_TEXT_SIZE bytes after the first. The extra byte keeps the request above zero
           for an empty DACL, so a null result can mean only that memory ran out. */
        const size_t n = dacl->AceCount;
        /* The records, then one SID text slot per entry. */
        uint8_t *block = calloc(1, n * (sizeof(struct pipe_ace) + PIPE_SID_TEXT_SIZE) + 1);
        if (block == NULL) {
            ok = false;
        } else {
            struct pipe_ace *list = (struct pipe_ace *)(void *)block;
            char *texts = (char *)(block + n * sizeof(struct pipe_ace));
            for (size_t i = 0; i < n; ++i) {
                ACE_HEADER *header = NULL;
                /* Set before anything can fail, so each early continue leaves an entry that is
                   marked unreadable instead of one that is missing. The count still matches the
                   DACL, and the policy check sees that something was there. */
                list[i].kind = PIPE_ACE_UNREADABLE;
                if (!GetAce(dacl, (DWORD)i, (void **)&header) || header == NULL)
                    continue;
                list[i].inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
                /* Other entry types, such as object or callback entries, may have a different
                   layout after the header, so their SID and mask are not read; sid stays null from
                   calloc. */
                if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
                    header->AceType != ACCESS_DENIED_ACE_TYPE) {
                    list[i].kind = PIPE_ACE_OTHER;
                    continue;
                }
                /* Allowed and denied entries share one layout. */
                const ACCESS_ALLOWED_ACE *entry = (const ACCESS_ALLOWED_ACE *)header;
                char *sid = NULL;
                if (!ConvertSidToStringSidA((PSID)(uintptr_t)&entry->SidStart, &sid) ||
                    strlen(sid) >= PIPE_SID_TEXT_SIZE) {
                    LocalFree(sid);
                    continue;
                }
                /* Slot i belongs to entry i even if earlier entries were skipped, so unused slots
                   simply stay zeroed. */
                char *slot = texts + i * PIPE_SID_TEXT_SIZE;
                strcpy(slot, sid);
                LocalFree(sid);
                list[i].sid = slot;
                list[i].mask = entry->Mask;
                list[i].kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? PIPE_ACE_ALLOWED
                                                                         : PIPE_ACE_DENIED;
            }
            *aces = list;
            *count = n;
            *storage = block;
        }
    }
    LocalFree(descriptor);
    return ok;
}

/* A failed query counts as a reparse point, so a file whose attributes cannot be read is refused. */
static bool is_reparse_point(HANDLE object)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(object, &info))
        return true;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

/* Checks an open folder or file: its DACL must be readable, its owner and entries must pass
   pipe_file_acl_is_safe for the current user, and it must not be a link. read_checked_file runs
   this on the activation files as well as the allowlist. */
bool pipe_allowlist_file_is_safe(HANDLE object, char *message)
{
    char owner[PIPE_SID_TEXT_SIZE];
    struct pipe_ace *aces = NULL;
    size_t count = 0;
    bool has_dacl = false;
    void *storage = NULL;
    if (!read_object_security(object, SE_FILE_OBJECT, owner, &aces, &count, &has_dacl, &storage) ||
        !has_dacl) {
        free(storage);
        pipe_message(message, "Could not verify named pipe allowlist permissions.");
        return false;
    }
    char user[PIPE_SID_TEXT_SIZE];
    /* An owner that could not be read is passed as NULL, not as empty text. The entries point into
       storage, so it is freed after this call. */
    bool ok = current_user_sid(user, message) &&
              pipe_file_acl_is_safe(owner[0] ? owner : NULL, aces, count, user, message);
    free(storage);
    if (ok && is_reparse_point(object)) {
        pipe_message(message, "Named pipe allowlist must not be a reparse point.");
        ok = false;
    }
    return ok;
}

/* ---- checked files ---------------------------------------------------------------------------- */

struct checked_file_texts {
    /* Messages for one kind of file, which let the allowlist and the activation registrations
       share one reader. The tables are initialised by position, so the order of these fields
       matters. */
    const char *folder_open;
    const char *file_open;
    const char *too_large;
    const char *read_failed;
};

/* Opens the object itself, not what a link points to; otherwise the reparse-point check would see
   the target and pass. READ_CONTROL is needed to read the owner and DACL, and CreateFileW opens a
   directory only with FILE_FLAG_BACKUP_SEMANTICS. */
static HANDLE open_for_check(const wchar_t *path, bool directory)
{
    return CreateFileW(path, READ_CONTROL | FILE_READ_ATTRIBUTES | (directory ? 0 : GENERIC_READ),
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : 0),
                       NULL);
}

static bool is_missing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

/* Reads a file that only trusted principals may change, in a folder held to
 * the same rule: 1 read (*bytes to free), 0 folder or file missing, -1 the
 * message. */
static int read_checked_file(const wchar_t *folder, const wchar_t *file, size_t limit,
                             const struct checked_file_texts *texts, char **bytes, size_t *length,
                             char *message)
{
    *bytes = NULL;
    *length = 0;
    HANDLE directory = open_for_check(folder, true);
    if (directory == INVALID_HANDLE_VALUE) {
        if (is_missing(GetLastError()))
            return 0;
        pipe_message(message, texts->folder_open);
        return -1;
    }
    /* The folder is judged before the file is opened, since whoever may change the folder could
       replace the file in it. */
    const bool folder_safe = pipe_allowlist_file_is_safe(directory, message);
    CloseHandle(directory);
    if (!folder_safe)
        return -1;
    HANDLE handle = open_for_check(file, false);
    if (handle == INVALID_HANDLE_VALUE) {
        if (is_missing(GetLastError()))
            return 0;
        pipe_message(message, texts->file_open);
        return -1;
    }
    int result = -1;
    LARGE_INTEGER size;
    /* Size and content are read through the very handle that was checked, so the permissions
       verified are those of the object that is read, even if the path is renamed meanwhile. */
    if (!pipe_allowlist_file_is_safe(handle, message)) {
        /* message set */
    } else if (!GetFileSizeEx(handle, &size) || size.QuadPart < 0) {
        pipe_message(message, texts->read_failed);
    } else if ((uint64_t)size.QuadPart > limit) {
        pipe_message(message, texts->too_large);
    } else {
        const DWORD wanted = (DWORD)size.QuadPart;
        /* The extra byte holds a terminator that length does not count. An empty file therefore
           gives a one-byte buffer, length 0 and result 1, unlike a missing file, which gives 0. */
        char *data = malloc(wanted + 1u);
        DWORD got = 0;
        if (data == NULL) {
            /* A short read, for instance when the file shrank after its size was taken, counts as
               a failure, so a truncated list is not parsed. */
            pipe_message(message, "Out of memory.");
        } else if ((wanted > 0 && !ReadFile(handle, data, wanted, &got, NULL)) || got != wanted) {
            free(data);
            pipe_message(message, texts->read_failed);
        } else {
            data[wanted] = '\0';
            *bytes = data;
            *length = wanted;
            result = 1;
        }
    }
    CloseHandle(handle);
    return result;
}

/* ---- the allowlist ---------------------------------------------------------------------------- */

static const struct checked_file_texts allowlist_texts = {
    "Could not open the named pipe allowlist directory.", "Could not open the named pipe allowlist.",
    "Named pipe allowlist is too large.", "Could not read named pipe allowlist."};

/* Separates "could not tell" from "not listed": false means an error with its message, while true
   leaves the answer in listed. A missing folder or file is an empty list, so it returns true with
   listed false. */
bool allowlist_contains_pipe(const char *canonical, const wchar_t *allowlist, bool *listed,
                             char *message)
{
    *listed = false;
    const size_t length = wcslen(allowlist);
    if (length >= HELPER_WIDE_PATH_MAX) {
        pipe_message(message, allowlist_texts.folder_open);
        return false;
    }
    wchar_t folder[HELPER_WIDE_PATH_MAX];
    /* cut ends just past the last separator. "C:\data\list.txt" gives cut 8 and the folder
       "C:\data"; "C:\list.txt" gives cut 3, and the root rule below keeps "C:\", because "C:"
       alone would mean the current directory on that drive. A bare file name gives cut 0 and the
       folder ".". */
    size_t cut = length;
    while (cut > 0 && allowlist[cut - 1] != L'\\' && allowlist[cut - 1] != L'/')
        --cut;
    if (cut == 0) {
        wcscpy(folder, L".");
    } else {
        size_t keep = cut - 1;
        /* A drive root keeps its backslash ("C:\"). */
        if (keep == 2 && allowlist[1] == L':')
            keep = 3;
        wmemcpy(folder, allowlist, keep);
        folder[keep] = L'\0';
    }
    char *text = NULL;
    size_t text_length = 0;
    const int got = read_checked_file(folder, allowlist, PIPE_ALLOWLIST_MAX, &allowlist_texts,
                                      &text, &text_length, message);
    /* Maps the reader's three results to two: 0, missing, is success with nothing listed, and -1
       is failure. Neither leaves a buffer to free. */
    if (got <= 0)
        return got == 0;
    const bool ok = pipe_allowlist_text_lists(text, text_length, canonical, listed, message);
    free(text);
    return ok;
}

/* Turns "not listed" into a failure with its own message, for callers that only need a yes or no. */
bool pipe_is_allowlisted(const char *canonical, const wchar_t *allowlist, char *message)
{
    bool listed = false;
    if (!allowlist_contains_pipe(canonical, allowlist, &listed, message))
        return false;
    if (!listed)
        pipe_message(message, "This named pipe is not in the HTTP allowlist.");
    return listed;
}

/* ---- activation ------------------------------------------------------------------------------- */

static const struct checked_file_texts activation_texts = {
    "Could not open task activation directory.", "Could not open task activation registrations.",
    "Task activation registrations exceed the size limit.",
    "Could not read task activation registrations."};

/* One activation try: false with the message; *found when a task is registered. */
static bool try_activation(const char *canonical, bool *found, bool *started, char *message)
{
    *found = false;
    *started = false;
    /* Registrations are looked up per user, in activations.tsv in a folder under LocalAppData. */
    wchar_t base[HELPER_WIDE_PATH_MAX];
    wchar_t folder[HELPER_WIDE_PATH_MAX];
    wchar_t file[HELPER_WIDE_PATH_MAX];
    if (!known_folder(false, base, HELPER_WIDE_PATH_MAX) ||
        _snwprintf(folder, HELPER_WIDE_PATH_MAX, L"%ls\\%hs", base,
                   TOVELSSH_ENGINE_REVERSE_DOMAIN) < 0 ||
        _snwprintf(file, HELPER_WIDE_PATH_MAX, L"%ls\\activations.tsv", folder) < 0) {
        pipe_message(message, "Could not locate task activation registrations.");
        return false;
    }
    char *text = NULL;
    size_t length = 0;
    const int got = read_checked_file(folder, file, PIPE_ACTIVATIONS_MAX, &activation_texts, &text,
                                      &length, message);
    /* Having no registrations is not an error; the caller goes on waiting for the pipe with found
       false. */
    if (got <= 0)
        return got == 0;
    char task[TASK_PATH_MAX];
    const bool ok =
        activation_task_for_pipe(text, length, canonical, task, sizeof task, found, message);
    free(text);
    if (!ok || !*found)
        return ok;
    /* A UTF-8 byte never yields more than one UTF-16 unit, so a wide buffer of the same count
       holds any path that fitted in task. */
    wchar_t wide[TASK_PATH_MAX];
    if (!utf8_to_wide(task, strlen(task), wide, TASK_PATH_MAX)) {
        pipe_message(message, "Out of memory.");
        return false;
    }
    return activate_task(wide, started, message);
}

/* ---- connecting ------------------------------------------------------------------------------- */

static bool pipe_server_is_current_user(HANDLE pipe, char *message)
{
    ULONG process_id = 0;
    if (!GetNamedPipeServerProcessId(pipe, &process_id)) {
        pipe_message(message, "Could not identify the pipe server.");
        return false;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    struct token_user info;
    /* info is filled only when read is true, and the test below relies on that order. The limited
       query right is enough to open the token for reading. */
    const bool read = process != NULL && process_token_user(process, &info) == ERROR_SUCCESS;
    if (process != NULL)
        CloseHandle(process);
    char *server = NULL;
    if (!read || !ConvertSidToStringSidA(info.user.User.Sid, &server)) {
        pipe_message(message, "Could not verify the pipe server account.");
        return false;
    }
    char user[PIPE_SID_TEXT_SIZE];
    bool ok = current_user_sid(user, message);
    if (ok && !sid_text_equal(server, user)) {
        pipe_message(message, "Named pipes without a canonical identity must run as the current user.");
        ok = false;
    }
    LocalFree(server);
    return ok;
}

/* Compares the pipe's owner and DACL with the SID taken from its name. Unlike the file check, an
   unreadable owner is refused at once here. */
static bool verify_pipe_identity(HANDLE pipe, const char *identity, char *message)
{
    char owner[PIPE_SID_TEXT_SIZE];
    struct pipe_ace *aces = NULL;
    size_t count = 0;
    bool has_dacl = false;
    void *storage = NULL;
    if (!read_object_security(pipe, SE_KERNEL_OBJECT, owner, &aces, &count, &has_dacl, &storage) ||
        owner[0] == '\0' || !has_dacl) {
        free(storage);
        pipe_message(message, "Could not verify named pipe ownership and permissions.");
        return false;
    }
    const bool ok = pipe_acl_matches_identity(owner, aces, count, identity, message);
    free(storage);
    return ok;
}

/* Returns a connected handle that the caller must close, or INVALID_HANDLE_VALUE with the message
   set. The handle is opened for overlapped I/O, so reads and writes on it need an OVERLAPPED
   structure. The allowlist is consulted first, so an unlisted pipe is neither opened nor has its
   task started. */
HANDLE connect_allowed_pipe(const char *canonical, const wchar_t *allowlist, char *message)
{
    if (!pipe_is_allowlisted(canonical, allowlist, message))
        return INVALID_HANDLE_VALUE;
    wchar_t name[PIPE_PATH_MAX + 1];
    if (!utf8_to_wide(canonical, strlen(canonical), name, PIPE_PATH_MAX + 1)) {
        pipe_message(message, "Enter a local named pipe path beginning with \\\\.\\pipe\\.");
        return INVALID_HANDLE_VALUE;
    }
    const ULONGLONG start = GetTickCount64();
    ULONGLONG deadline = start + CONNECT_LIMIT_MS;
    ULONGLONG last_try = 0;
    bool tried = false, try_again = false, extended = false;
    HANDLE pipe;
    for (;;) {
        /* The server may identify the helper but not act as it. */
        pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE | READ_CONTROL | SYNCHRONIZE, 0, NULL,
                           OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           NULL);
        if (pipe != INVALID_HANDLE_VALUE)
            break;
        const DWORD error = GetLastError();
        const ULONGLONG now = GetTickCount64();
        /* Only "busy" and "not there yet" are worth waiting for; any other error, such as access
           denied, ends the loop at once. */
        if ((error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) || now >= deadline) {
            char text[PIPE_MESSAGE_SIZE];
            snprintf(text, sizeof text, "The named pipe app is unavailable (Windows error %lu).",
                     (unsigned long)error);
            pipe_message(message, text);
            return INVALID_HANDLE_VALUE;
        }
        if (error == ERROR_PIPE_BUSY) {
            /* The result is ignored because the next CreateFileW decides: another client may take
               the free instance first, or the pipe may have vanished, which then shows up as not
               found. */
            WaitNamedPipeW(name, PIPE_BUSY_WAIT_MS);
            continue;
        }
        /* Nobody serves the pipe yet: start its registered task, and again
         * later while that task was started by someone else and still has
         * not created the pipe. */
        if ((!tried || try_again) && (!tried || now - last_try >= ACTIVATION_RETRY_MS)) {
            bool found = false, started = false;
            const bool first = !tried;
            tried = true;
            last_try = now;
            if (!try_activation(canonical, &found, &started, message))
                return INVALID_HANDLE_VALUE;
            /* The deadline moves only on the first try, so repeated tries for a task that is
               already running cannot prolong the wait forever. */
            if (first && found && !extended) {
                deadline = now + ACTIVATED_CONNECT_LIMIT_MS;
                extended = true;
            }
            /* A task this call started is not run again, and a pipe with no registration is not
               looked up again. A task already running or queued is retried, in case it ends
               without creating the pipe. */
            try_again = found && !started;
        }
        Sleep(PIPE_MISSING_SLEEP_MS);
    }
    /* The server is verified before the handle is handed out, so no caller sends data to an
       unverified one. A name that yields a SID is checked by the pipe's owner and DACL, which
       READ_CONTROL in the open makes readable; any other name is checked by the server process's
       account. */
    char identity[PIPE_SID_TEXT_SIZE];
    const bool ok = pipe_name_sid(canonical, identity)
                        ? verify_pipe_identity(pipe, identity, message)
                        : pipe_server_is_current_user(pipe, message);
    if (!ok) {
        CloseHandle(pipe);
        return INVALID_HANDLE_VALUE;
    }
    return pipe;
}
