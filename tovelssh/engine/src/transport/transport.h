/* The transport layer: the wire buffer (wire_buffer.h), the session record
 * with its negotiated methods (session_record.h), the binary packet protocol
 * (below), key exchange (kex.h, and the key-exchange operation that runs it
 * on a reactor), the dispatch of received packets (packet.h) and the queue of
 * outgoing connection messages (channel_action.h).
 *
 * It calls the crypto and runtime layers and works on the reactor's record
 * (session/reactor_record.h). Its calls up are the design: received packets
 * go to their handlers (user authentication, the handshake, keepalive, the
 * channels) and written messages are reported back to them; reactor_calls.h
 * lists every one.
 *
 * The SSH binary packet protocol of a session (RFC 4253 section 6): framing,
 * protection and non-blocking output of one packet at a time, and the reader
 * that assembles, checks and decrypts one received packet at a time. Both work
 * on the session record's transport state and never wait: output that the
 * socket does not take stays pending until tovelsshpriv_transport_flush, and
 * a packet that has only partly arrived stays in the session between reads. */
#ifndef TOVELSSH_TRANSPORT_H
#define TOVELSSH_TRANSPORT_H

#include "session_record.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* SSH message numbers the transport itself looks at. */
#define SSH_MSG_DISCONNECT 1
#define SSH_MSG_IGNORE 2
#define SSH_MSG_UNIMPLEMENTED 3
#define SSH_MSG_DEBUG 4
#define SSH_MSG_SERVICE_REQUEST 5
#define SSH_MSG_SERVICE_ACCEPT 6
#define SSH_MSG_EXT_INFO 7
#define SSH_MSG_KEXINIT 20
#define SSH_MSG_NEWKEYS 21
#define SSH_MSG_USERAUTH_SUCCESS 52
#define SSH_MSG_CHANNEL_WINDOW_ADJUST 93

/* Largest payload accepted after compression is undone. */
#define TOVELSSH_DECOMPRESS_LIMIT 40000u

/* Frames, protects and sends one packet whose payload is the two parts joined
 * (the second may be NULL with length 0). 0 sent; LIBSSH2_ERROR_EAGAIN some or
 * none went out and the rest is pending; LIBSSH2_ERROR_BAD_USE an earlier
 * packet is still pending; LIBSSH2_ERROR_INVAL payload too large;
 * LIBSSH2_ERROR_RANDGEN, LIBSSH2_ERROR_MAC_FAILURE, LIBSSH2_ERROR_ENCRYPT,
 * LIBSSH2_ERROR_SOCKET_SEND, or a compressor's error. */
int tovelsshpriv_transport_send(TovelSSHSession *session, const unsigned char *payload, size_t length,
                                const unsigned char *second, size_t second_length);

/* Continues the pending packet: 0 all sent, LIBSSH2_ERROR_EAGAIN still
 * pending, LIBSSH2_ERROR_BAD_USE nothing pending, LIBSSH2_ERROR_SOCKET_SEND. */
int tovelsshpriv_transport_flush(TovelSSHSession *session);

/* True while a packet is pending in the output buffer. */
bool tovelsshpriv_transport_output_pending(const TovelSSHSession *session);

/* With output_more set, a send tells the socket that another packet follows
 * at once, so that they may share a segment; this sends whatever the socket
 * still holds back for that reason. A sender that set output_more calls it
 * once its run of packets is over. */
void tovelsshpriv_transport_push(TovelSSHSession *session);

/* Acknowledges at once what the socket has received, where the kernel would
 * hold the acknowledgment back for data of ours to ride on. Called after a
 * server's packet that we answer with nothing (its window adjustment): a
 * server that leaves Nagle's algorithm on (OpenSSH's sshd outside
 * interactive sessions) holds its next small packet until that
 * acknowledgment comes, up to the kernel's delayed-acknowledgment time
 * (about 40 ms). */
void tovelsshpriv_transport_acknowledge(TovelSSHSession *session);

/* Reads one packet. Returns its message number (0..255) with *payload (the
 * payload, malloc'd; the caller wipes and frees *length bytes of it),
 * LIBSSH2_ERROR_EAGAIN when no complete packet is available yet (a partial one
 * stays in the session), or a negative error with the session's last error set:
 * LIBSSH2_ERROR_SOCKET_DISCONNECT, LIBSSH2_ERROR_SOCKET_RECV,
 * LIBSSH2_ERROR_DECRYPT, LIBSSH2_ERROR_OUT_OF_BOUNDARY, LIBSSH2_ERROR_ALLOC,
 * LIBSSH2_ERROR_INVALID_MAC, LIBSSH2_ERROR_PROTO,
 * LIBSSH2_ERROR_BUFFER_TOO_SMALL or a decompressor's error. An error discards
 * the partial packet. The strict key-exchange checks of the first exchange are
 * made here. */
int tovelsshpriv_transport_read(TovelSSHSession *session, unsigned char **payload, size_t *length);

/* The same, but the payload may be lent out of the session's receive buffer
 * (*lent set) instead of allocated. Either way it goes back through
 * tovelsshpriv_transport_release; a lent payload stays valid and unmoved
 * until then, also across further reads of the session (which return
 * LIBSSH2_ERROR_EAGAIN once the buffer is full behind it). wipe: a lent
 * payload is wiped at once (an allocated one always is); else its bytes stay
 * in the receive buffer until later input overwrites them or the session is
 * freed, which wipes the buffer. */
int tovelsshpriv_transport_read_packet(TovelSSHSession *session, unsigned char **payload, size_t *length,
                                       bool *lent);
void tovelsshpriv_transport_release(TovelSSHSession *session, unsigned char *payload, size_t length, bool lent,
                                    bool wipe);

/* Unread bytes remain in the receive buffer. */
bool tovelsshpriv_transport_has_input(const TovelSSHSession *session);

/* Decrypts length bytes (a multiple of the remote cipher's block size) from
 * source into destination with the given block marker (TOVELSSH_CRYPT_*).
 * 0, or LIBSSH2_ERROR_DECRYPT after freeing the packet in progress. */
int tovelsshpriv_packet_decrypt(TovelSSHSession *session, const unsigned char *source, unsigned char *destination,
                                size_t length, int marker);

/* Discards the packet in progress (wiped). */
void tovelsshpriv_packet_reset(TovelSSHSession *session);

#ifdef __cplusplus
}
#endif

#endif
