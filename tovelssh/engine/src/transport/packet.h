/* The reactor's side of the transport: reading one packet and dispatching it
 * to the reactor's handlers, and the key-exchange operation that owns the
 * reactor's socket sources while an exchange (the first or a repeated one)
 * runs. All of it runs on the reactor's queue. */
#ifndef TOVELSSH_PACKET_H
#define TOVELSSH_PACKET_H

#include "session/reactor_record.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds a re-exchange may take. */
#define TOVELSSH_KEX_TIME_LIMIT_SECONDS 60

/* Reads one packet and dispatches it: the message number handled (0..255),
 * LIBSSH2_ERROR_EAGAIN when no complete packet is there yet, or an error
 * (the session's last error set; the caller fails the session). */
int tovelsshpriv_packet_read(TovelSSHSession *session, SSHReactor *reactor);

/* Begins a key exchange on the reactor (after the banners, or when the server
 * starts a re-exchange). 0 or an error. */
int tovelsshpriv_reactor_start_kex(SSHReactor *reactor);
/* Hands a received key-exchange packet (owned) to the exchange; a KEXINIT
 * while idle starts a re-exchange. Failures fail the session. */
void tovelsshpriv_reactor_kex_packet(SSHReactor *reactor, unsigned char *packet, size_t length);
/* Advances the exchange and sets the sources for the step reached: 0 or the
 * exchange's error. */
int tovelsshpriv_reactor_drive_kex(SSHReactor *reactor);
/* Ends the exchange and resumes the phase it interrupted. */
void tovelsshpriv_reactor_kex_complete(SSHReactor *reactor);
/* Installs the key-exchange source handlers (the running phase starts while
 * an exchange runs). */
void tovelsshpriv_reactor_install_kex(SSHReactor *reactor);
void tovelsshpriv_reactor_cancel_kex_timer(SSHReactor *reactor);
/* True while an exchange is in progress on the reactor. */
bool tovelsshpriv_reactor_kex_in_progress(const SSHReactor *reactor);

#ifdef __cplusplus
}
#endif

#endif
