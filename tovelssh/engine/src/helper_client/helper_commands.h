/* The commands and scripts the engine runs on a server over one SSH exec
 * request: the remote helper in bridge or service mode, its installation and
 * removal, and the probes for the server's platform and sudo rights.
 *
 * Every builder returns newly allocated NUL-terminated text (the caller frees
 * it) and, when out_length is not NULL, its length; NULL (and a zero length)
 * when an argument is refused or memory runs out. Arguments are quoted as
 * POSIX shell words or PowerShell strings, never inserted raw, except where
 * their rules leave only characters that need no quoting. */
#ifndef TOVELSSH_HELPER_COMMANDS_H
#define TOVELSSH_HELPER_COMMANDS_H

#include <stdbool.h>
#include <stddef.h>

#include <tovelssh/session_pool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The helper that a Windows server's own installation provides. */
#define TOVELSSH_HELPER_WINDOWS_INSTALLED "tovelssh:windows-installed"
/* The line with which the installers report the installed path. */
#define TOVELSSH_HELPER_REPORT_PREFIX "TOVELSSH_HELPER_EXECUTABLE="
/* Where the sudo installation lives: a folder only root may create. */
#define TOVELSSH_HELPER_SUDO_RUNTIME_DIR "/run/tovelssh-helper"

/* What the sudo bridge script says when the password on its input is wrong. */
#define TOVELSSH_HELPER_SUDO_PASSWORD_REFUSED "The sudo password was not accepted."

/* Probes: sudo without a password; the platform ("<arch> <system>\n"). */
extern const char tovelsshpriv_helper_sudo_probe[];
/* Checks the password line on standard input (input ends after it), so that
 * a wrong password fails at once and never eats input meant for a command;
 * leaves no credential behind. */
extern const char tovelsshpriv_helper_sudo_password_check[];
extern const char tovelsshpriv_helper_posix_platform_probe[];
extern const char tovelsshpriv_helper_windows_platform_probe[];

/* "'" + text with each "'" written "'\''" + "'"; refuses a NUL byte. */
char *tovelsshpriv_shell_quote(const char *text, size_t length, size_t *out_length);
/* "'" + text with each "'" doubled + "'"; refuses a NUL byte. */
char *tovelsshpriv_powershell_quote(const char *text, size_t length, size_t *out_length);
/* Windows PowerShell started with the script as -EncodedCommand (Base64 of
 * UTF-16LE); refuses text that is not well-formed UTF-8. */
char *tovelsshpriv_powershell_encoded_command(const char *script, size_t length,
                                              size_t *out_length);

/* " --user-allowlist <path>" / " --system-allowlist <path>" per path, paths
 * as shell words; "" for none. A path must begin with '/' (a user path may
 * also begin with "%h/" or "%c/"); any other path refuses the whole list. */
char *tovelsshpriv_helper_allowlist_arguments(const TovelSSHAllowlistPath *paths, size_t count);

/* "<helper> <allowlist> bridge --socket <socket>". A helper path in Windows
 * form (or the installed marker) gives the Windows command with socket as
 * the pipe path. allowlist may be NULL (none). */
char *tovelsshpriv_helper_bridge_command(const char *helper, size_t helper_length,
                                         const char *allowlist, const char *socket,
                                         size_t socket_length, size_t *out_length);
/* The bridge command run through sudo: with password_on_stdin the script
 * reads a password line first and discards it when sudo needs none; a
 * password sudo refuses ends the script with
 * TOVELSSH_HELPER_SUDO_PASSWORD_REFUSED on standard error. POSIX helpers
 * only. */
char *tovelsshpriv_helper_bridge_sudo_command(const char *helper, size_t helper_length,
                                              const char *allowlist, const char *socket,
                                              size_t socket_length, bool password_on_stdin,
                                              size_t *out_length);
/* "exec <helper> <allowlist> service", or the Windows service command. */
char *tovelsshpriv_helper_service_command(const char *helper, size_t helper_length,
                                          const char *allowlist, size_t *out_length);
/* The Windows bridge command for pipe, or the service command when pipe is
 * NULL. A pipe path is 10 to 110 bytes: "\\.\pipe\" and 'a'..'z', '0'..'9',
 * '-', '.' and '_'. */
char *tovelsshpriv_helper_windows_command(const char *helper, size_t helper_length,
                                          const char *pipe, size_t pipe_length, size_t *out_length);

/* Installation scripts. The upload (gzip of the helper; a gzip tar holding
 * tovelssh-helper.exe on Windows) arrives on standard input; with
 * password_on_stdin one password line precedes it. */
char *tovelsshpriv_helper_install_command(const char *install_id, size_t id_length,
                                          size_t *out_length);
char *tovelsshpriv_helper_install_sudo_command(const char *install_id, size_t id_length,
                                               bool password_on_stdin, size_t *out_length);
char *tovelsshpriv_helper_install_windows_command(const char *install_id, size_t id_length,
                                                  size_t *out_length);

/* Removal of an installation by its reported path: the unprivileged POSIX or
 * Windows form (by the path's form), and the sudo form. Both the builders and
 * the scripts take only paths of the exact shape their installer creates
 * (for POSIX with an id of 64 lower-case hexadecimal digits); NULL otherwise.
 * The sudo form runs only where sudo wants no password: elsewhere the sudo
 * installation removes itself when the last helper running from it ends, and
 * no password is kept for it. */
char *tovelsshpriv_helper_remove_command(const char *path, size_t length, size_t *out_length);
char *tovelsshpriv_helper_remove_sudo_command(const char *path, size_t length, size_t *out_length);

/* The installed path that an installer's output reports for install_id, as
 * new text, or NULL when it reports none of the expected shape. sudo: the
 * output of the sudo installer (only paths below the sudo runtime folder). */
char *tovelsshpriv_helper_reported_path(const char *output, size_t length, const char *install_id,
                                        size_t id_length, bool sudo, size_t *out_length);

/* The sudo forms with every system path below root ("" on servers), so that
 * tests can run them in a folder of their own. root holds only letters,
 * digits, '/', '.', '_' and '-'. */
char *tovelsshpriv_helper_install_sudo_command_in(const char *root, const char *install_id,
                                                  size_t id_length, bool password_on_stdin,
                                                  size_t *out_length);
char *tovelsshpriv_helper_remove_sudo_command_in(const char *root, const char *path, size_t length,
                                                 size_t *out_length);
char *tovelsshpriv_helper_reported_path_in(const char *root, const char *output, size_t length,
                                           const char *install_id, size_t id_length, bool sudo,
                                           size_t *out_length);

#ifdef __cplusplus
}
#endif

#endif
