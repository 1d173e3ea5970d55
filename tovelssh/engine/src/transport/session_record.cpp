/*
 * Creates and destroys the session record, and keeps the last error and the memory calls of the
 * engine's layers. Both constructors go through one helper that zero-fills the record, so
 * tovelsshpriv_session_free can also take a half-built session. On the way down, the two
 * directions' key states go first, through their methods' destructors, then the owned buffers and
 * last the record. The error functions return the code they were given, so a caller can record a
 * failure and return it in one statement.
 */
#include "session_record.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// MSG_NOSIGNAL makes a send to a closed peer come back as -EPIPE instead of raising SIGPIPE, which
// would end the process by default.
ssize_t default_send(int socket, const void *buffer, size_t length, int flags, void **) {
    ssize_t n = ::send(socket, buffer, length, flags | MSG_NOSIGNAL);
    return n < 0 ? -errno : n;
}

ssize_t default_recv(int socket, void *buffer, size_t length, int flags, void **) {
    ssize_t n = ::recv(socket, buffer, length, flags);
    return n < 0 ? -errno : n;
}

// The size to wipe is measured from the text, terminator included, so null has to be skipped
// before strlen. length may be null for strings whose length is not stored.
void free_string(char *&text, size_t *length) {
    if (text)
        tovelsshpriv_wipe_free(text, std::strlen(text) + 1);
    text = nullptr;
    if (length)
        *length = 0;
}

void free_bytes(unsigned char *&data, size_t &length) {
    tovelsshpriv_wipe_free(data, length);
    data = nullptr;
    length = 0;
}

TovelSSHSession *create(bool transport) {
    auto *session = static_cast<TovelSSHSession *>(std::calloc(1, sizeof(TovelSSHSession)));
    if (!session)
        return nullptr;
    // The zero fill would leave 0 here, which is a valid descriptor.
    session->socket = -1;
    session->socket_state = TOVELSSH_SOCKET_CONNECTED;
    session->send = default_send;
    session->recv = default_recv;
    session->state = TOVELSSH_STATE_EXCHANGING_KEYS;
    if (transport) {
        session->receive_buffer = static_cast<unsigned char *>(std::calloc(1, TOVELSSH_RECEIVE_BUFFER));
        session->output_buffer =
            static_cast<unsigned char *>(std::calloc(1, TOVELSSH_PACKET_BUFFER + TOVELSSH_MAC_MAX));
        if (!session->receive_buffer || !session->output_buffer) {
            tovelsshpriv_session_free(session);
            return nullptr;
        }
    }
    return session;
}

} // namespace

extern "C" {

TovelSSHSession *tovelsshpriv_session_new(void) { return create(true); }

TovelSSHSession *tovelsshpriv_session_new_for_keys(void) { return create(false); }

void tovelsshpriv_session_clear_direction(TovelSSHSession *session, TovelSSHTransportDirection *direction,
                                          bool local) {
    // The destructors run while the method pointers are still set, and the clearing below makes a
    // second call on the same direction do nothing.
    if (direction->crypt && direction->crypt->dtor)
        direction->crypt->dtor(session, &direction->crypt_abstract);
    if (direction->mac && direction->mac->dtor)
        direction->mac->dtor(session, &direction->mac_abstract);
    if (direction->comp && direction->comp->dtor)
        direction->comp->dtor(session, local, &direction->comp_abstract);
    direction->crypt = nullptr;
    direction->crypt_abstract = nullptr;
    direction->mac = nullptr;
    direction->mac_abstract = nullptr;
    direction->comp = nullptr;
    direction->comp_abstract = nullptr;
}

void tovelsshpriv_session_free(TovelSSHSession *session) {
    if (!session)
        return;
    tovelsshpriv_session_clear_direction(session, &session->local, true);
    tovelsshpriv_session_clear_direction(session, &session->remote, false);
    if (session->hostkey && session->hostkey->dtor && session->server_hostkey_abstract)
        session->hostkey->dtor(session, &session->server_hostkey_abstract);
    for (char *&pref : session->method_prefs)
        free_string(pref, nullptr);
    tovelsshpriv_wipe_free(session->receive_buffer, TOVELSSH_RECEIVE_BUFFER);
    tovelsshpriv_wipe_free(session->output_buffer, TOVELSSH_PACKET_BUFFER + TOVELSSH_MAC_MAX);
    // total doubles as the size of payload, so the two must change together while a packet is
    // being assembled.
    tovelsshpriv_wipe_free(session->packet.payload, session->packet.total);
    free_string(session->local_banner, &session->local_banner_length);
    free_string(session->remote_banner, &session->remote_banner_length);
    free_bytes(session->client_kexinit, session->client_kexinit_length);
    free_bytes(session->server_kexinit, session->server_kexinit_length);
    free_bytes(session->session_id, session->session_id_length);
    free_bytes(session->server_hostkey, session->server_hostkey_length);
    free_string(session->server_sig_algs, nullptr);
    tovelsshpriv_wipe(session, sizeof *session);
    std::free(session);
}

int tovelsshpriv_session_error(TovelSSHSession *session, int code, const char *text) {
    if (!session)
        return code;
    session->last_error_code = code;
    if (!text)
        text = "";
    // The text goes through "%s" so that a percent sign in it is not read as a format. Texts over
    // 255 characters are cut.
    std::snprintf(session->last_error, sizeof session->last_error, "%s", text);
    return code;
}

int tovelsshpriv_session_errorf(TovelSSHSession *session, int code, const char *format, ...) {
    if (!session)
        return code;
    session->last_error_code = code;
    va_list args;
    va_start(args, format);
    std::vsnprintf(session->last_error, sizeof session->last_error, format, args);
    va_end(args);
    return code;
}

// The text points into the session itself: the next recorded error overwrites it, and it ends with
// the session.
int tovelsshpriv_session_last_error(const TovelSSHSession *session, const char **text) {
    if (text)
        *text = session ? session->last_error : "";
    return session ? session->last_error_code : 0;
}

void tovelsshpriv_session_clear_error(TovelSSHSession *session) {
    session->last_error_code = 0;
    session->last_error[0] = '\0';
}

void *tovelsshpriv_session_alloc(TovelSSHSession *, size_t length) {
    // malloc(0) may return null, which a caller would take for lack of memory, so an empty request
    // gets one byte.
    return std::malloc(length ? length : 1);
}

void tovelsshpriv_session_release(TovelSSHSession *, void *memory) { std::free(memory); }

void tovelsshpriv_session_release_secret(TovelSSHSession *, void *memory, size_t length) {
    tovelsshpriv_wipe_free(memory, length);
}

} // extern "C"
