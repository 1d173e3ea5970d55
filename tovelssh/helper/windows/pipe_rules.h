/*
 * The named-pipe access rules of the Windows helper that need no Windows
 * call: pipe names, the identity a name claims, the allowlist and
 * activations.tsv texts, and the verdicts on security descriptors once they
 * are read into plain records. Portable C11, so that the same rules are
 * checked on any build machine; win_pipes.c feeds them what Windows reports.
 *
 * Failures are one English sentence in the caller's message buffer
 * (PIPE_MESSAGE_SIZE bytes).
 */
#ifndef TOVELSSH_HELPER_PIPE_RULES_H
#define TOVELSSH_HELPER_PIPE_RULES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define PIPE_MESSAGE_SIZE 256
#define PIPE_PREFIX "\\\\.\\pipe\\"
#define PIPE_PREFIX_LENGTH 9u
#define PIPE_PATH_MIN 10u
#define PIPE_PATH_MAX 110u
/* SID texts are refused from 192 characters on. */
#define PIPE_SID_TEXT_SIZE 192u

#define PIPE_ALLOWLIST_MAX 65536u
#define PIPE_ACTIVATIONS_MAX 1048576u

/* Well-known principals. */
#define PIPE_SID_SYSTEM "S-1-5-18"
#define PIPE_SID_ADMINISTRATORS "S-1-5-32-544"
#define PIPE_SID_OWNER_RIGHTS "S-1-3-4"

/* Access bits as Windows numbers them. */
#define PIPE_ACCESS_GENERIC_ALL 0x10000000u
#define PIPE_ACCESS_GENERIC_WRITE 0x40000000u
#define PIPE_ACCESS_WRITE_OWNER 0x00080000u
#define PIPE_ACCESS_WRITE_DAC 0x00040000u
#define PIPE_ACCESS_DELETE 0x00010000u
#define PIPE_ACCESS_FILE_DELETE_CHILD 0x00000040u
#define PIPE_ACCESS_FILE_APPEND_DATA 0x00000004u
#define PIPE_ACCESS_FILE_WRITE_DATA 0x00000002u
#define PIPE_ACCESS_CREATE_PIPE_INSTANCE 0x00000004u

/* One access-control entry as read from a security descriptor. */
enum pipe_ace_kind {
    PIPE_ACE_ALLOWED,
    PIPE_ACE_DENIED,
    PIPE_ACE_OTHER,     /* any other type (audit, object, callback...) */
    PIPE_ACE_UNREADABLE /* the entry could not be read */
};

struct pipe_ace {
    enum pipe_ace_kind kind;
    bool inherit_only;
    uint32_t mask;
    const char *sid; /* SID text; NULL when it could not be formed */
};

/* The canonical name ("\\.\pipe\" and the name in lower case) of a pipe path
 * given as bytes; out holds PIPE_PATH_MAX + 1 bytes. */
bool normalize_pipe_path(const char *text, size_t length, char *out, char *message);

/* The SID a canonical pipe name claims after its last ".s-", in its own text
 * form ("S-1-..."), or false when the name claims none. out holds
 * PIPE_SID_TEXT_SIZE bytes. */
bool pipe_name_sid(const char *canonical, char *out);

/* True when the text is a SID in the form Windows itself writes. */
bool sid_text_is_canonical(const char *text, size_t length);
/* SID texts compare without regard to case. */
bool sid_text_equal(const char *a, const char *b);

/* Looks a canonical pipe up in an allowlist text; false (message) when a line
 * is not a pipe path. */
bool pipe_allowlist_text_lists(const char *text, size_t length, const char *canonical,
                               bool *listed, char *message);

/* The task registered for a canonical pipe in activations.tsv: true with
 * *found and the task path (UTF-8, task_size bytes at most), or false with
 * the message. */
bool activation_task_for_pipe(const char *bytes, size_t length, const char *canonical,
                              char *task, size_t task_size, bool *found, char *message);

/* The messages of one use of the owner and access-list rule. */
struct object_security_texts {
    const char *untrusted_owner;
    const char *invalid_acl;
    const char *unsupported_acl;
    const char *writable;
};

/* An object only trusted principals own and may change: the owner is one of
 * them and no entry grants write, delete, owner or access-list rights to
 * anyone else. */
bool object_security_is_private(const char *owner, const struct pipe_ace *aces, size_t count,
                                const char *const *trusted, size_t trusted_count,
                                const struct object_security_texts *texts, char *message);

/* The verdict on an allowlist or activation folder or file: owner and
 * entries (the caller has checked that there is a DACL). */
bool pipe_file_acl_is_safe(const char *owner, const struct pipe_ace *aces, size_t count,
                           const char *user_sid, char *message);

/* The verdict on a connected pipe whose name claims an identity. */
bool pipe_acl_matches_identity(const char *owner, const struct pipe_ace *aces, size_t count,
                               const char *identity, char *message);

/* Writes a message into a PIPE_MESSAGE_SIZE buffer. */
void pipe_message(char *message, const char *text);

#endif /* TOVELSSH_HELPER_PIPE_RULES_H */
