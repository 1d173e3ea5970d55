/*
 * Endpoint registrations and the endpoint icon cache on Windows servers.
 *
 * Registrations are files in "TovelSSH\endpoints.d" under the program data
 * folder (the system's) and under the user's local application data folder.
 * A file counts only when it, and its folder, can be changed by trusted
 * principals alone; otherwise another account could make the client show
 * its web app under someone else's name.
 */
#include "win_helper.h"

#include "tovelssh/endpoint_records.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* The count runs over the system's and the user's folder together. File number 65 makes the whole
   snapshot fail rather than being left out. */
#define SNAPSHOT_FILES_MAX 64
#define ICON_CACHE_MAX 512
#define ICON_NAME_LENGTH 68 /* 64 hexadecimal digits and ".png" */
#define ACCOUNT_NAME_MAX 256

/* The texts stand in the order of the struct's fields: owner, invalid list, unsupported list,
   writable. */
static const struct object_security_texts endpoint_texts = {
    "Unsafe endpoint registration owner.", "Invalid endpoint ACL.", "Unsupported endpoint ACL.",
    "Unsafe endpoint permissions."};

/* Builds the folder path into out, which must hold HELPER_WIDE_PATH_MAX characters. A path that
   does not fit makes _snwprintf return a negative number and so fails. An accepted path has at
   most 1022 characters, which leaves callers room to add a "\*" pattern in their slightly larger
   buffers. */
static bool endpoint_folder(bool system, const wchar_t *below, wchar_t *out)
{
    wchar_t base[HELPER_WIDE_PATH_MAX];
    return known_folder(system, base, HELPER_WIDE_PATH_MAX) &&
           _snwprintf(out, HELPER_WIDE_PATH_MAX, L"%ls\\TovelSSH\\%ls", base, below) > 0 &&
           wcslen(out) < HELPER_WIDE_PATH_MAX - 1;
}

/* ---- the object rule ---------------------------------------------------------------------- */

static HANDLE open_object(const wchar_t *path, bool directory, DWORD access)
{
    /* READ_CONTROL is what lets object_is_private read the owner and access list from this handle.
       FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, so that the link can
       be recognised and refused. Windows opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. */
    return CreateFileW(path, access | READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : 0),
                       NULL);
}

/* Kind, reparse flag, owner and access list of an open folder or file. The
 * current user is a trusted owner only where user_allowed. */
static bool object_is_private(HANDLE object, bool directory, bool user_allowed, char *message)
{
    /* All checks go through the open handle, not the path, so the object judged here is the one
       the caller goes on to read, even if the name is given to another object meanwhile. */
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(object, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != directory) {
        pipe_message(message, "Invalid endpoint registration object.");
        return false;
    }
    char owner[PIPE_SID_TEXT_SIZE];
    struct pipe_ace *aces = NULL;
    size_t count = 0;
    bool has_dacl = false;
    void *storage = NULL;
    char user[PIPE_SID_TEXT_SIZE];
    /* An object without a DACL grants everyone full access, so it is refused like one whose
       security cannot be read. The general message replaces whatever current_user_sid wrote. */
    if (!read_object_security(object, SE_FILE_OBJECT, owner, &aces, &count, &has_dacl, &storage) ||
        !has_dacl || !current_user_sid(user, message)) {
        free(storage);
        pipe_message(message, "Could not verify endpoint permissions.");
        return false;
    }
    /* The user must stay last: passing a count of 2 instead of 3 is what leaves the user out for
       the system's folder and files. */
    const char *const trusted[] = {PIPE_SID_SYSTEM, PIPE_SID_ADMINISTRATORS, user};
    const bool ok = object_security_is_private(owner[0] ? owner : NULL, aces, count, trusted,
                                               user_allowed ? 3 : 2, &endpoint_texts, message);
    /* The storage is released only after the verdict, because the entries judged above come from
       the same read. */
    free(storage);
    return ok;
}

/* A folder held to the object rule: 1 it is there and private, 0 it is
 * missing, -1 the message. */
static int check_folder(const wchar_t *folder, bool user_allowed, const char *open_failure,
                        char *message)
{
    HANDLE directory = open_object(folder, true, 0);
    if (directory == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        /* The first error means that the folder itself is missing, the second that a folder above
           it is. Both are the normal state before anything was registered or cached, so no message
           is written. */
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return 0;
        pipe_message(message, open_failure);
        return -1;
    }
    const bool ok = object_is_private(directory, true, user_allowed, message);
    CloseHandle(directory);
    return ok ? 1 : -1;
}

/* ---- the snapshot ------------------------------------------------------------------------- */

struct byte_buffer {
    /* NULL until the first append; whoever owns the buffer frees it, also after a failed append. */
    uint8_t *data;
    size_t length;
};

/* Adds bytes at the end, or fails and leaves the buffer as it was. Since length never exceeds the
   maximum, the subtraction cannot wrap, whereas adding the two lengths first could. The extra byte
   keeps the size given to realloc above zero. When realloc fails, the old block is still valid and
   stays in data. */
static bool buffer_append(struct byte_buffer *buffer, const void *bytes, size_t length)
{
    if (length > TOVELSSH_ENDPOINT_SNAPSHOT_MAX - buffer->length)
        return false;
    uint8_t *grown = realloc(buffer->data, buffer->length + length + 1);
    if (grown == NULL)
        return false;
    memcpy(grown + buffer->length, bytes, length);
    buffer->data = grown;
    buffer->length += length;
    return true;
}

/* Plain ASCII ranges, so that the answer does not depend on the locale as iswalnum would. */
static bool is_alphanumeric(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
}

/* A letter or digit first, then letters, digits, "_", "." and "-", not *.tmp. */
static bool is_registration_name(const wchar_t *name)
{
    /* This also drops the empty name and the "." and ".." entries that a folder listing contains. */
    if (!is_alphanumeric(name[0]))
        return false;
    size_t length = 0;
    for (const wchar_t *c = name; *c != L'\0'; ++c, ++length)
        if (!is_alphanumeric(*c) && *c != L'_' && *c != L'.' && *c != L'-')
            return false;
    /* The length test keeps the pointer inside the name. Case is ignored, so "app.TMP" is refused
       too, while "tmp" alone is accepted. */
    return !(length >= 4 && _wcsicmp(name + length - 4, L".tmp") == 0);
}

/* The account name as the snapshot shows it: "DOMAIN\name", or "name" for a
 * local account. */
static bool account_name(char *out, size_t size, char *message)
{
    struct token_user info;
    wchar_t name[ACCOUNT_NAME_MAX], domain[ACCOUNT_NAME_MAX];
    DWORD name_size = ACCOUNT_NAME_MAX, domain_size = ACCOUNT_NAME_MAX;
    SID_NAME_USE use;
    if (process_token_user(GetCurrentProcess(), &info) != ERROR_SUCCESS ||
        !LookupAccountSidW(NULL, info.user.User.Sid, name, &name_size, domain, &domain_size,
                           &use)) {
        pipe_message(message, "Could not resolve endpoint account.");
        return false;
    }
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD computer_size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(computer, &computer_size)) {
        pipe_message(message, "Could not resolve local account domain.");
        return false;
    }
    wchar_t full[2 * ACCOUNT_NAME_MAX + 2];
    if (domain[0] == L'\0' || _wcsicmp(domain, computer) == 0)
        _snwprintf(full, 2 * ACCOUNT_NAME_MAX + 2, L"%ls", name);
    else
        _snwprintf(full, 2 * ACCOUNT_NAME_MAX + 2, L"%ls\\%ls", domain, name);
    full[2 * ACCOUNT_NAME_MAX + 1] = L'\0';
    if (!wide_to_utf8(full, out, size)) {
        pipe_message(message, "Invalid Unicode text.");
        return false;
    }
    return true;
}

/* Reads one registration into content, which must hold TOVELSSH_ENDPOINT_FILE_MAX bytes. The
   object rule is applied before a byte is read, and each later step runs only while ok holds, so
   size is not looked at unless it was filled. */
static bool read_registration(const wchar_t *path, uint8_t *content, size_t *length,
                              bool user_allowed, char *message)
{
    HANDLE file = open_object(path, false, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
        pipe_message(message, "Could not open endpoint registrations.");
        return false;
    }
    bool ok = object_is_private(file, false, user_allowed, message);
    LARGE_INTEGER size;
    DWORD got = 0;
    if (ok && (!GetFileSizeEx(file, &size) || size.QuadPart < 0 ||
               size.QuadPart > (LONGLONG)TOVELSSH_ENDPOINT_FILE_MAX)) {
        pipe_message(message, "Invalid endpoint registration.");
        ok = false;
    }
    /* An empty file skips the read and leaves got at 0. A short read counts as a failure, so a
       file that shrank after its size was taken is not accepted in part. */
    if (ok && size.QuadPart > 0 &&
        (!ReadFile(file, content, (DWORD)size.QuadPart, &got, NULL) || got != size.QuadPart)) {
        pipe_message(message, "Could not read endpoint registration.");
        ok = false;
    }
    CloseHandle(file);
    /* NUL separates the fields of the snapshot. A file containing one could end its own field
       early and have the rest taken for another owner and registration. */
    if (ok && memchr(content, '\0', got) != NULL) {
        pipe_message(message, "Invalid endpoint registration.");
        ok = false;
    }
    *length = got;
    return ok;
}

/* Appends the registrations of one folder to the snapshot, labelled with owner. For the system's
   folder the current user is not a trusted owner, so an ordinary user's file there is refused even
   if it is that user's own. One bad file fails the whole call. */
static bool names_directory(bool system, const char *owner, struct byte_buffer *snapshot,
                            int *file_count, char *message)
{
    wchar_t folder[HELPER_WIDE_PATH_MAX];
    if (!endpoint_folder(system, L"endpoints.d", folder)) {
        pipe_message(message, "Could not locate endpoint registrations.");
        return false;
    }
    const int folder_state =
        check_folder(folder, !system, "Could not open endpoint registrations.", message);
    /* A missing folder (0) is a success that adds nothing; -1 is a failure whose message
       check_folder has already set. */
    if (folder_state <= 0)
        return folder_state == 0;
    wchar_t pattern[HELPER_WIDE_PATH_MAX + 2];
    _snwprintf(pattern, HELPER_WIDE_PATH_MAX + 2, L"%ls\\*", folder);
    pattern[HELPER_WIDE_PATH_MAX + 1] = L'\0';
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileW(pattern, &found);
    if (listing == INVALID_HANDLE_VALUE) {
        pipe_message(message, "Could not list endpoint registrations.");
        return false;
    }
    /* One buffer serves every file in turn, as its content is copied into the snapshot before the
       next read. */
    uint8_t *content = malloc(TOVELSSH_ENDPOINT_FILE_MAX + 1);
    bool ok = content != NULL;
    if (!ok)
        pipe_message(message, "Out of memory.");
    /* In a do loop, continue jumps to the condition below. With ok false it therefore ends the
       loop, and with ok true it moves on to the next entry; either way the listing is closed and
       content freed after the loop. */
    do {
        if (!ok || !is_registration_name(found.cFileName))
            continue;
        /* Only acceptable names count, so temporary files do not use up the limit. The counter
           belongs to the caller and keeps its value from the first folder to the second. */
        if (++*file_count > SNAPSHOT_FILES_MAX) {
            pipe_message(message, "Endpoint registration limit exceeded.");
            ok = false;
            continue;
        }
        wchar_t path[HELPER_WIDE_PATH_MAX + MAX_PATH];
        _snwprintf(path, HELPER_WIDE_PATH_MAX + MAX_PATH, L"%ls\\%ls", folder, found.cFileName);
        path[HELPER_WIDE_PATH_MAX + MAX_PATH - 1] = L'\0';
        size_t length = 0;
        /* The listing's own attributes are not consulted. A subfolder with an acceptable name is
           opened as a file, which fails and ends the snapshot with an error. */
        ok = read_registration(path, content, &length, !system, message);
        const uint8_t nul = 0;
        /* Each registration becomes the owner, a NUL, the file's content and another NUL. An empty
           file still yields both separators, so the fields stay in pairs. */
        if (ok && !(buffer_append(snapshot, owner, strlen(owner)) &&
                    buffer_append(snapshot, &nul, 1) && buffer_append(snapshot, content, length) &&
                    buffer_append(snapshot, &nul, 1))) {
            pipe_message(message, "Endpoint snapshot limit exceeded.");
            ok = false;
        }
    } while (ok && FindNextFileW(listing, &found));
    FindClose(listing);
    free(content);
    return ok;
}

/* Gathers the system's registrations first and the user's after them, then runs the parser over
   the result. The caller gets the bytes only if all of that succeeds and must free them; on
   failure *bytes stays NULL and *length 0. */
bool tovelsshpriv_endpoint_names_read_snapshot(uint8_t **bytes, size_t *length, char *message)
{
    *bytes = NULL;
    *length = 0;
    /* A UTF-16 unit takes at most 3 bytes in UTF-8. Two names of 255 units and the backslash make
       511 units, or 1533 bytes, which fit the 1536 here with the final NUL. */
    char owner[2 * ACCOUNT_NAME_MAX * 3];
    if (!account_name(owner, sizeof owner, message))
        return false;
    struct byte_buffer snapshot = {NULL, 0};
    int file_count = 0;
    bool ok = names_directory(true, "SYSTEM", &snapshot, &file_count, message) &&
              names_directory(false, owner, &snapshot, &file_count, message);
    if (ok) {
        TovelSSHEndpointRecord *records = NULL;
        size_t count = 0;
        /* The parse is only a check: the records are freed at once, and the caller receives the
           raw bytes. */
        ok = tovelsshpriv_endpoint_names_parse(snapshot.data, snapshot.length, &records, &count);
        free(records);
        if (!ok)
            pipe_message(message, "Invalid endpoint registrations.");
    }
    if (!ok) {
        free(snapshot.data);
        return false;
    }
    /* Without any registration nothing was ever appended. One unused byte gives the caller a block
       to free, with a length of 0. */
    if (snapshot.data == NULL)
        snapshot.data = malloc(1);
    *bytes = snapshot.data;
    *length = snapshot.length;
    return true;
}

/* ---- the change watch --------------------------------------------------------------------- */

static void watch_add(struct endpoint_names_watch *watch, const wchar_t *path, bool subtree)
{
    /* A folder past the limit is left out silently, as is one that cannot be watched, for example
       because it does not exist. endpoint_names_watch_open fails only if no handle at all was
       obtained. */
    if (watch->count >= ENDPOINT_WATCH_HANDLES_MAX)
        return;
    /* Security changes are watched as well, because a new owner or access list can decide whether
       a registration counts although no file content changed. */
    HANDLE handle = FindFirstChangeNotificationW(
        path, subtree,
        FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_LAST_WRITE |
            FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_FILE_NAME);
    if (handle != INVALID_HANDLE_VALUE)
        watch->handles[watch->count++] = handle;
}

/* The folder with its subtree, and each folder above it below the drive
 * root, so that a folder created or replaced later is noticed too. */
static void watch_folder(struct endpoint_names_watch *watch, const wchar_t *folder)
{
    /* This fails quietly while the folder is missing; the watches on the folders above it then
       report its creation. */
    watch_add(watch, folder, true);
    wchar_t path[HELPER_WIDE_PATH_MAX];
    wcscpy(path, folder);
    /* Walks back from the end and cuts the path at each backslash. "C:\A\B" is cut to "C:\A",
       which is watched without its subtree; the loop then stops before the backslash of "C:\", so
       the drive root is not watched. */
    for (size_t end = wcslen(path); end > 3; --end) {
        if (path[end - 1] != L'\\')
            continue;
        path[end - 1] = L'\0';
        if (wcslen(path) > 2)
            watch_add(watch, path, false);
    }
}

bool endpoint_names_watch_open(struct endpoint_names_watch *watch, char *message)
{
    /* Opening again replaces the earlier handles. The count must therefore be valid before the
       first call, zero for a new watch, or stray handles would be closed. */
    endpoint_names_watch_close(watch);
    wchar_t user[HELPER_WIDE_PATH_MAX], system[HELPER_WIDE_PATH_MAX];
    if (!endpoint_folder(false, L"endpoints.d", user) ||
        !endpoint_folder(true, L"endpoints.d", system)) {
        pipe_message(message, "Could not locate endpoint registration directory.");
        return false;
    }
    /* The user's folders come first and so have first claim on the limited handles. */
    watch_folder(watch, user);
    watch_folder(watch, system);
    if (watch->count == 0) {
        pipe_message(message, "Could not watch endpoint registration directories.");
        return false;
    }
    return true;
}

void endpoint_names_watch_close(struct endpoint_names_watch *watch)
{
    for (DWORD i = 0; i < watch->count; ++i)
        FindCloseChangeNotification(watch->handles[i]);
    /* With the count at zero, closing twice does nothing the second time. */
    watch->count = 0;
}

/* ---- the icon cache ----------------------------------------------------------------------- */

static bool icon_path(const char *kind, const char *address, size_t address_length, uint16_t port,
                      wchar_t *folder, wchar_t *path, wchar_t *name, char *message)
{
    /* Fills folder and path, each HELPER_WIDE_PATH_MAX characters, and name,
       TOVELSSH_ENDPOINT_ICON_NAME_SIZE characters. The name is derived from the endpoint alone, so
       reading and storing arrive at the same file. */
    char file_name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE];
    if (!tovelssh_endpoint_icon_file_name(kind, address, address_length, port, file_name)) {
        pipe_message(message, "Invalid endpoint.");
        return false;
    }
    for (size_t i = 0; i < TOVELSSH_ENDPOINT_ICON_NAME_SIZE; ++i)
        name[i] = (wchar_t)(unsigned char)file_name[i];
    /* The sum catches the case where _snwprintf fills the buffer exactly and writes no terminator.
       With a name of 68 characters the folder may have up to 954: 954 + 1 + 68 = 1023, plus the
       terminator. */
    if (!endpoint_folder(false, L"endpoint-icons", folder) ||
        _snwprintf(path, HELPER_WIDE_PATH_MAX, L"%ls\\%ls", folder, name) < 0 ||
        wcslen(folder) + 1 + wcslen(name) >= HELPER_WIDE_PATH_MAX) {
        pipe_message(message, "The endpoint icon path is too long.");
        return false;
    }
    return true;
}

/* Returns true with *icon still NULL when nothing is cached, whether the folder or just the file
   is missing, so callers must look at *icon as well as the result. An icon that is returned is
   theirs to free. */
bool tovelssh_endpoint_icon_read_local(const char *kind, const char *address, size_t address_length,
                                       uint16_t port, uint8_t **icon, size_t *icon_length,
                                       char *message)
{
    *icon = NULL;
    *icon_length = 0;
    wchar_t folder[HELPER_WIDE_PATH_MAX], path[HELPER_WIDE_PATH_MAX];
    wchar_t name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE];
    if (!icon_path(kind, address, address_length, port, folder, path, name, message))
        return false;
    const int folder_state =
        check_folder(folder, true, "Could not open the endpoint icon cache.", message);
    if (folder_state <= 0)
        return folder_state == 0;
    HANDLE file = open_object(path, false, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return true;
        pipe_message(message, "Could not open the cached endpoint icon.");
        return false;
    }
    /* The cache lies in the user's own folder, so the user is a trusted owner here. */
    bool ok = object_is_private(file, false, true, message);
    LARGE_INTEGER size;
    uint8_t *data = NULL;
    DWORD got = 0;
    if (ok && (!GetFileSizeEx(file, &size) || size.QuadPart < 0)) {
        pipe_message(message, "Could not read the cached endpoint icon.");
        ok = false;
    } else if (ok && size.QuadPart > (LONGLONG)TOVELSSH_ENDPOINT_ICON_MAX) {
        pipe_message(message, "The cached endpoint icon is too large.");
        ok = false;
    }
    if (ok) {
        /* The extra byte keeps an empty file from asking for a block of zero bytes, for which
           malloc may return NULL. */
        data = malloc((size_t)size.QuadPart + 1);
        if (data == NULL || !ReadFile(file, data, (DWORD)size.QuadPart, &got, NULL) ||
            got != size.QuadPart) {
            pipe_message(message, "Could not read the cached endpoint icon.");
            ok = false;
        }
    }
    CloseHandle(file);
    /* The store function checks the icon too, but the file may have changed on disk since, so it
       is checked again before use. */
    if (ok && !tovelssh_endpoint_icon_is_valid(data, got)) {
        pipe_message(message, "The cached endpoint icon is not a valid PNG.");
        ok = false;
    }
    if (!ok) {
        free(data);
        return false;
    }
    *icon = data;
    *icon_length = got;
    return true;
}

/* Accepts just the names of finished icons, 64 lower-case hexadecimal digits and ".png". The
   temporary files of the store function begin with a dot, so eviction neither counts nor deletes
   them. The length is tested first, which keeps name + 64 within the text. */
static bool is_icon_name(const wchar_t *name)
{
    if (wcslen(name) != ICON_NAME_LENGTH || wcscmp(name + 64, L".png") != 0)
        return false;
    for (size_t i = 0; i < 64; ++i)
        if (!((name[i] >= L'0' && name[i] <= L'9') || (name[i] >= L'a' && name[i] <= L'f')))
            return false;
    return true;
}

/* Deletes the oldest cached icons while the cache holds ICON_CACHE_MAX or more. */
static bool evict_icons(const wchar_t *folder)
{
    /* Each pass lists the folder afresh and deletes one icon. With 513 icons, two are deleted and
       the third pass finds 511 and returns, leaving room for the one about to be added. */
    for (;;) {
        wchar_t pattern[HELPER_WIDE_PATH_MAX + 2];
        _snwprintf(pattern, HELPER_WIDE_PATH_MAX + 2, L"%ls\\*", folder);
        pattern[HELPER_WIDE_PATH_MAX + 1] = L'\0';
        WIN32_FIND_DATAW found;
        HANDLE listing = FindFirstFileW(pattern, &found);
        if (listing == INVALID_HANDLE_VALUE)
            return GetLastError() == ERROR_FILE_NOT_FOUND;
        size_t count = 0;
        wchar_t oldest[ICON_NAME_LENGTH + 1] = L"";
        FILETIME oldest_time = {0, 0};
        do {
            if (!is_icon_name(found.cFileName))
                continue;
            /* The first icon is taken whatever its time, since nothing would be older than the
               zero start value. Among equal times the one listed first stays chosen. */
            if (count++ == 0 || CompareFileTime(&found.ftLastWriteTime, &oldest_time) < 0) {
                wcscpy(oldest, found.cFileName);
                oldest_time = found.ftLastWriteTime;
            }
        } while (FindNextFileW(listing, &found));
        FindClose(listing);
        if (count < ICON_CACHE_MAX)
            return true;
        wchar_t path[HELPER_WIDE_PATH_MAX + ICON_NAME_LENGTH + 2];
        _snwprintf(path, HELPER_WIDE_PATH_MAX + ICON_NAME_LENGTH + 2, L"%ls\\%ls", folder, oldest);
        path[HELPER_WIDE_PATH_MAX + ICON_NAME_LENGTH + 1] = L'\0';
        /* Giving up here also keeps the loop from choosing the same undeletable file forever. */
        if (!DeleteFileW(path))
            return false;
    }
}

/* Writes the icon to a temporary file beside its final place and then renames it, so that a reader
   finds the old icon or the complete new one, not a half-written file. The icon is checked before
   any folder is created. */
bool tovelssh_endpoint_icon_store_local(const char *kind, const char *address,
                                        size_t address_length, uint16_t port, const uint8_t *icon,
                                        size_t icon_length, char *message)
{
    wchar_t folder[HELPER_WIDE_PATH_MAX], path[HELPER_WIDE_PATH_MAX];
    wchar_t name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE];
    if (!icon_path(kind, address, address_length, port, folder, path, name, message))
        return false;
    if (!tovelssh_endpoint_icon_is_valid(icon, icon_length)) {
        pipe_message(message,
                     "Endpoint icons must be PNG images of at most 64 KiB and 512x512 pixels.");
        return false;
    }
    wchar_t parent[HELPER_WIDE_PATH_MAX];
    /* CreateDirectoryW makes one level at a time, so the folder above the cache has to come first.
       A folder that already exists is no error. */
    wcscpy(parent, folder);
    *wcsrchr(parent, L'\\') = L'\0';
    if ((!CreateDirectoryW(parent, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) ||
        (!CreateDirectoryW(folder, NULL) && GetLastError() != ERROR_ALREADY_EXISTS)) {
        pipe_message(message, "Could not create the endpoint icon cache.");
        return false;
    }
    wchar_t temporary[HELPER_WIDE_PATH_MAX];
    /* The precision of 64 drops ".png" from the name. The process id keeps two helper processes
       that store the same icon from using one temporary file. */
    _snwprintf(temporary, HELPER_WIDE_PATH_MAX, L"%ls\\.%.64ls.%lu.tmp", folder, name,
               (unsigned long)GetCurrentProcessId());
    temporary[HELPER_WIDE_PATH_MAX - 1] = L'\0';
    /* A file left behind by an earlier process with the same id is overwritten. The zero share
       mode makes a second open fail while this one is writing. */
    HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        pipe_message(message, "Could not create the endpoint icon.");
        return false;
    }
    DWORD written = 0;
    /* The data is flushed before the rename, so that the final name does not come to stand for
       content not yet written to disk. */
    const bool wrote = WriteFile(file, icon, (DWORD)icon_length, &written, NULL) &&
                       written == icon_length && FlushFileBuffers(file);
    /* The handle shares nothing, so the move below would fail while it was open. */
    CloseHandle(file);
    const char *failure = wrote ? NULL : "Could not write the endpoint icon.";
    /* Replacing an icon does not enlarge the cache, so room is made only for a new name. */
    if (failure == NULL && GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES &&
        !evict_icons(folder))
        failure = "Could not evict old endpoint icons.";
    if (failure == NULL &&
        !MoveFileExW(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        failure = "Could not replace the endpoint icon.";
    if (failure != NULL) {
        /* After any failure the temporary file is removed, as eviction would not pick it up later. */
        DeleteFileW(temporary);
        pipe_message(message, failure);
        return false;
    }
    return true;
}
