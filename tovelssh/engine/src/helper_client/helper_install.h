/* Installation of the remote helper on the server of a session pool, on
 * demand and once per pool: the server's platform is probed, the application
 * is asked for the package that fits, and an install command uploads it. Two
 * installations are kept apart: the user's own (machine 0) and one owned by
 * root through sudo (machine 1). The pool's close removes what was
 * installed (tovelsshpriv_helper_remove_installed, services.h).
 *
 * Everything runs on the pool's control queue; waiters are called there, in
 * the order they came, all with the same outcome. */
#ifndef TOVELSSH_HELPER_INSTALL_H
#define TOVELSSH_HELPER_INSTALL_H

#include "runtime/event.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TovelSSHSessionPool TovelSSHSessionPool;

/* The callback gets an empty error (domain 0) on success; the requester then
 * reads the installed path. */
typedef void (*TovelSSHInstallCallback)(void *user, const TovelSSHError *error);
typedef struct TovelSSHInstallWaiter {
    struct TovelSSHInstallWaiter *next;
    TovelSSHInstallCallback callback;
    void *user;
} TovelSSHInstallWaiter;

/* Machine states. */
enum {
    TOVELSSH_INSTALL_IDLE = 0,
    TOVELSSH_INSTALL_SUDO_WANTED = 1,
    TOVELSSH_INSTALL_SUDO_CHECKING = 2,
    TOVELSSH_INSTALL_PLATFORM = 3,
    TOVELSSH_INSTALL_PACKAGE = 4,
    TOVELSSH_INSTALL_RUNNING = 5
};

/* The user's installation: success at once when its path is known. */
void tovelsshpriv_helper_install_user(TovelSSHSessionPool *pool, TovelSSHInstallWaiter *waiter,
                                      TovelSSHInstallCallback callback, void *user);
/* The sudo installation. The password (may be NULL: none) is borrowed until
 * the waiter is called; it is used only when sudo wants one, and it is
 * checked on its own before the installer runs. A wrong one fails with
 * engine code 11 (TOVELSSH_HELPER_SUDO_PASSWORD_REFUSED). When the
 * installation needed it, the pool keeps a copy (wiped when used or freed)
 * for removing that installation at its close. */
void tovelsshpriv_helper_install_sudo(TovelSSHSessionPool *pool, const char *password, size_t password_length,
                                      TovelSSHInstallWaiter *waiter, TovelSSHInstallCallback callback, void *user);

/* The installed helper's path (NUL-terminated, owned by the pool), or NULL. */
const char *tovelsshpriv_helper_installed_path(TovelSSHSessionPool *pool, bool sudo, size_t *length);
/* Forgets an installation so that the next request installs afresh (the
 * helper there stopped working). */
void tovelsshpriv_helper_forget_installed(TovelSSHSessionPool *pool, bool sudo);
/* The probe's answer ("<architecture> <system>"), or NULL before it came. */
const char *tovelsshpriv_helper_platform_text(TovelSSHSessionPool *pool, size_t *length);
/* The state of a machine (0 user, 1 sudo), for tests. */
int32_t tovelsshpriv_helper_install_state(TovelSSHSessionPool *pool, int machine);

/* Frees what the installation state holds when the pool is destroyed. */
void tovelsshpriv_helper_install_free(TovelSSHSessionPool *pool);

#ifdef __cplusplus
}
#endif

#endif
