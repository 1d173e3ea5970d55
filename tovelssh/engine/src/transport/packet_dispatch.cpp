// One received packet, read through the transport and handed by message
// number to the reactor's handlers. Every field is read with the wire reader;
// a message too short for its fields is ignored unless an error is named.
#include "packet.h"

#include "crypto/crypto_util.h"
#include "reactor_calls.h"
#include "tovelssh/ssh_errors.h"
#include "transport.h"
#include "wire_buffer.h"

#include <cstdlib>
#include <cstring>

namespace {

// Reads one packet from the transport, switches on its first byte and passes the parsed fields to
// the session's callbacks or the reactor's handlers. The helpers get the whole payload and start
// reading after the type byte. Refusals to the server are queued on the reactor or sent through
// the channel code, while malformed messages that count as errors are recorded on the session and
// returned. tovelsshpriv_packet_read owns the payload's lifetime: it releases the payload after
// dispatch, unless a key-exchange message has passed it on.
constexpr uint32_t EXT_INFO_MAX = 1023;
constexpr uint8_t MSG_REQUEST_FAILURE = 82;
constexpr uint8_t MSG_CHANNEL_OPEN_FAILURE = 92;
constexpr uint32_t OPEN_UNKNOWN_CHANNEL_TYPE = 3;

int error(TovelSSHSession *session, int code, const char *text) {
    return tovelsshpriv_session_error(session, code, text);
}

// Wire strings carry a length and no terminator. Comparing lengths first keeps memcmp within the
// data and rejects prefixes: "exit" (4 bytes) does not match "exit-status" (11).
bool equals(const unsigned char *data, size_t length, const char *text) {
    return length == std::strlen(text) && std::memcmp(data, text, length) == 0;
}

int disconnect(TovelSSHSession *session, const unsigned char *p, size_t n) {
    // Five bytes are the type and the 32-bit reason. A shorter message skips the callback but
    // still marks the socket disconnected and returns the error.
    if (n >= 5 && session->disconnect_callback) {
        TovelSSHWireReader r;
        tovelsshpriv_wire_reader_init(&r, p + 1, n - 1);
        uint32_t reason = 0;
        const unsigned char *description = nullptr, *language = nullptr;
        size_t description_length = 0, language_length = 0;
        tovelsshpriv_wire_get_u32(&r, &reason);
        // If the description can be read but the language cannot, the callback still gets the
        // description, with a null language of length 0.
        if (tovelsshpriv_wire_get_string(&r, &description, &description_length) != 0 ||
            tovelsshpriv_wire_get_string(&r, &language, &language_length) != 0) {
            language = nullptr;
            language_length = 0;
            if (!description)
                description_length = 0;
        }
        session->disconnect_callback(session, reason, reinterpret_cast<const char *>(description),
                                     description_length, reinterpret_cast<const char *>(language), language_length,
                                     &session->abstract);
    }
    session->socket_state = TOVELSSH_SOCKET_DISCONNECTED;
    return error(session, LIBSSH2_ERROR_SOCKET_DISCONNECT, "socket disconnect");
}

// The callback runs even when the text is missing or cut short, with null pointers and zero
// lengths for what could not be read. A message without the display flag is dropped.
void debug(TovelSSHSession *session, const unsigned char *p, size_t n) {
    if (n <= 1 || !session->debug_callback)
        return;
    const bool always = p[1] != 0;
    const unsigned char *message = nullptr, *language = nullptr;
    size_t message_length = 0, language_length = 0;
    // A string needs at least its 4-byte length after the type and flag, so the smallest message
    // with one has 1 + 1 + 4 = 6 bytes.
    if (n > 5) {
        TovelSSHWireReader r;
        tovelsshpriv_wire_reader_init(&r, p + 2, n - 2);
        if (tovelsshpriv_wire_get_string(&r, &message, &message_length) != 0) {
            message = nullptr;
            message_length = 0;
        } else if (tovelsshpriv_wire_get_string(&r, &language, &language_length) != 0) {
            language = nullptr;
            language_length = 0;
        }
    }
    session->debug_callback(session, always, reinterpret_cast<const char *>(message), message_length,
                            reinterpret_cast<const char *>(language), language_length, &session->abstract);
}

int ext_info(TovelSSHSession *session, const unsigned char *p, size_t n) {
    if (n < 5)
        return 0;
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, p + 1, n - 1);
    uint32_t count = 0;
    // An unreadable or excessive count is an error: 1023 entries pass, 1024 do not. A list that
    // ends before its count only stops the loop below, and what was read until then stays in
    // effect.
    if (tovelsshpriv_wire_get_u32(&r, &count) != 0 || count > EXT_INFO_MAX)
        return error(session, LIBSSH2_ERROR_PROTO, "Invalid extension info received");
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char *name, *value;
        size_t name_length, value_length;
        if (tovelsshpriv_wire_get_string(&r, &name, &name_length) != 0 ||
            tovelsshpriv_wire_get_string(&r, &value, &value_length) != 0)
            break;
        if (!equals(name, name_length, "server-sig-algs"))
            continue;
        // One extra byte for the terminator, since the session keeps the list as a C string: an
        // 11-byte value takes 12 bytes.
        char *copy = static_cast<char *>(std::malloc(value_length + 1));
        if (!copy)
            return error(session, LIBSSH2_ERROR_ALLOC, "memory for server sign algo");
        std::memcpy(copy, value, value_length);
        copy[value_length] = '\0';
        // The old list is freed only once its replacement is ready, so a failed allocation leaves
        // it in place. If the name appears twice, the last value wins.
        std::free(session->server_sig_algs);
        session->server_sig_algs = copy;
    }
    return 0;
}

// The request's name is read only to get past it: any well-formed request that wants a reply is
// refused, and the others get no answer. The caller has checked that n is at least 5.
int global_request(SSHReactor *reactor, const unsigned char *p, size_t n) {
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, p + 1, n - 1);
    const unsigned char *name;
    size_t name_length;
    uint8_t want_reply = 0;
    if (tovelsshpriv_wire_get_string(&r, &name, &name_length) != 0 || tovelsshpriv_wire_get_u8(&r, &want_reply) != 0 ||
        want_reply == 0)
        return 0;
    const unsigned char failure[] = {MSG_REQUEST_FAILURE};
    return tovelsshpriv_reactor_queue_packet(reactor, failure, sizeof failure);
}

int channel_open(TovelSSHSession *session, SSHReactor *reactor, const unsigned char *p, size_t n) {
    // The smallest open message has 17 bytes: the type, an empty channel type (4), then sender,
    // window and packet size (4 each).
    if (n <= 16)
        return error(session, LIBSSH2_ERROR_PROTO, "Invalid server-initiated channel open");
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, p + 1, n - 1);
    const unsigned char *type;
    size_t type_length;
    uint32_t sender = 0;
    // The 12 bytes are sender, window and packet size. Only the sender is used, to address the
    // refusal.
    if (tovelsshpriv_wire_get_string(&r, &type, &type_length) != 0 || tovelsshpriv_wire_remaining(&r) < 12 ||
        tovelsshpriv_wire_get_u32(&r, &sender) != 0)
        return error(session, LIBSSH2_ERROR_PROTO, "Invalid server-initiated channel type");
    // The engine accepts no channels from the server.
    unsigned char failure[17] = {MSG_CHANNEL_OPEN_FAILURE};
    // The array's other bytes are zero, so the last 8 are the lengths of an empty description and
    // an empty language: 1 + 4 + 4 + 4 + 4 = 17.
    tovelsshpriv_store_u32(failure + 1, sender);
    tovelsshpriv_store_u32(failure + 5, OPEN_UNKNOWN_CHANNEL_TYPE);
    return tovelsshpriv_reactor_queue_packet(reactor, failure, sizeof failure);
}

// The whole request is parsed before anything is sent, so a malformed one returns an error without
// a reply. Types other than the two exit messages are accepted and, if they ask for a reply,
// refused.
int channel_request(TovelSSHSession *session, SSHReactor *reactor, const unsigned char *p, size_t n) {
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, p + 1, n - 1);
    uint32_t recipient = 0;
    const unsigned char *type;
    size_t type_length;
    uint8_t want_reply = 0;
    if (tovelsshpriv_wire_get_u32(&r, &recipient) != 0 || tovelsshpriv_wire_get_string(&r, &type, &type_length) != 0 ||
        tovelsshpriv_wire_get_u8(&r, &want_reply) != 0)
        return error(session, LIBSSH2_ERROR_PROTO, "Invalid channel request");
    bool exit_status = false;
    uint32_t status = 0;
    if (equals(type, type_length, "exit-status")) {
        if (tovelsshpriv_wire_get_u32(&r, &status) != 0)
            return error(session, LIBSSH2_ERROR_PROTO, "Invalid exit-status channel request");
        exit_status = true;
    } else if (equals(type, type_length, "exit-signal")) {
        // The signal name, core flag, message and language are read only to check that they are
        // present; the values are dropped.
        const unsigned char *text;
        size_t text_length;
        uint8_t core = 0;
        if (tovelsshpriv_wire_get_string(&r, &text, &text_length) != 0 || tovelsshpriv_wire_get_u8(&r, &core) != 0 ||
            tovelsshpriv_wire_get_string(&r, &text, &text_length) != 0 ||
            tovelsshpriv_wire_get_string(&r, &text, &text_length) != 0)
            return error(session, LIBSSH2_ERROR_PROTO, "Invalid exit-signal channel request");
    }
    // Failure is the only reply given here, even to an exit-status that asks for one. The reply
    // goes first, and since sending it may close the reactor, the status is delivered only if the
    // reactor is still open.
    if (want_reply)
        tovelsshpriv_channel_send_failure(reactor, recipient);
    if (exit_status && tovelsshpriv_reactor_is_open(reactor))
        tovelsshpriv_channel_exit_status(reactor, recipient, status);
    return 0;
}

// Key-exchange messages: the exchange keeps their payload.
bool kept_by_kex(uint8_t type) { return type == SSH_MSG_KEXINIT || type == SSH_MSG_NEWKEYS || (type >= 30 && type <= 49); }

// Dispatches one payload; returns 0 or an error. *kept is set when the
// payload now belongs to someone else.
int dispatch(TovelSSHSession *session, SSHReactor *reactor, unsigned char *p, size_t n, bool *kept) {
    // Needs at least the type byte: with n at 0, the n - 1 below would wrap around.
    const uint8_t type = p[0];
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, p + 1, n - 1);
    uint32_t a = 0, b = 0, c = 0, d = 0;
    switch (type) {
    case SSH_MSG_DISCONNECT:
        return disconnect(session, p, n);
    case SSH_MSG_IGNORE:
        if (session->ignore_callback)
            session->ignore_callback(session, reinterpret_cast<const char *>(p + 1), n - 1, &session->abstract);
        return 0;
    case SSH_MSG_DEBUG:
        debug(session, p, n);
        return 0;
    case SSH_MSG_SERVICE_ACCEPT:
        tovelsshpriv_handshake_service_accept(reactor, p, n);
        return 0;
    case SSH_MSG_EXT_INFO:
        return ext_info(session, p, n);
    // The type is passed along because one handler serves all four numbers.
    case 51: case 52: case 53: case 60:
        tovelsshpriv_userauth_receive(reactor, type, p, n);
        return 0;
    case 80:
        return n >= 5 ? global_request(reactor, p, n) : 0;
    // Success and failure both count as an answer to a keepalive; the flag only says which one
    // came.
    case 81: case 82:
        tovelsshpriv_keepalive_reply(reactor, type == 81);
        return 0;
    case 90:
        return channel_open(session, reactor, p, n);
    case 91:
        // The type and four 32-bit fields make 17 bytes, so past this check the four reads have
        // enough input and their results are not tested.
        if (n <= 16)
            return error(session, LIBSSH2_ERROR_PROTO, "Invalid channel-open confirmation");
        tovelsshpriv_wire_get_u32(&r, &a);
        tovelsshpriv_wire_get_u32(&r, &b);
        tovelsshpriv_wire_get_u32(&r, &c);
        tovelsshpriv_wire_get_u32(&r, &d);
        tovelsshpriv_channel_open_confirmed(reactor, a, b, c, d);
        return 0;
    case 92:
        if (tovelsshpriv_wire_get_u32(&r, &a) == 0 && tovelsshpriv_wire_get_u32(&r, &b) == 0)
            tovelsshpriv_channel_open_failed(reactor, a, b);
        return 0;
    case 93:
        if (tovelsshpriv_wire_get_u32(&r, &a) == 0 && tovelsshpriv_wire_get_u32(&r, &b) == 0)
            tovelsshpriv_channel_window_adjusted(reactor, a, b);
        // Called even when the message was too short to adjust a window.
        tovelsshpriv_transport_acknowledge(session);
        return 0;
    case 94:
    case 95: {
        const unsigned char *data;
        size_t length;
        // Type 95 has an extra 32-bit code between the channel and the data. Ordinary data passes
        // 0 in its place, so one handler takes both.
        if (tovelsshpriv_wire_get_u32(&r, &a) != 0 || (type == 95 && tovelsshpriv_wire_get_u32(&r, &b) != 0) ||
            tovelsshpriv_wire_get_string(&r, &data, &length) != 0)
            return error(session, LIBSSH2_ERROR_PROTO, "Invalid channel data length");
        tovelsshpriv_channel_receive_data(reactor, a, type == 95 ? b : 0, data, length);
        return 0;
    }
    case 96:
        if (tovelsshpriv_wire_get_u32(&r, &a) == 0)
            tovelsshpriv_channel_received_eof(reactor, a);
        return 0;
    case 97:
        if (tovelsshpriv_wire_get_u32(&r, &a) == 0)
            tovelsshpriv_channel_received_close(reactor, a);
        return 0;
    case 98:
        // Nine bytes are the type, the channel and the length of the request's name. Anything
        // shorter is ignored, while a longer message with bad fields is an error in
        // channel_request.
        return n >= 9 ? channel_request(session, reactor, p, n) : 0;
    case 99:
        if (tovelsshpriv_wire_get_u32(&r, &a) == 0)
            tovelsshpriv_channel_request_succeeded(reactor, a);
        return 0;
    case 100:
        if (tovelsshpriv_wire_get_u32(&r, &a) == 0)
            tovelsshpriv_channel_request_failed(reactor, a);
        return 0;
    default:
        // Unknown numbers are ignored and their payload is released as usual. For exchange
        // messages, *kept is set whatever the outcome, because the payload goes with the call. A
        // failure there fails the reactor directly, so 0 is returned here too.
        if (kept_by_kex(type)) {
            *kept = true;
            tovelsshpriv_reactor_kex_packet(reactor, p, n);
        }
        return 0;
    }
}

} // namespace

extern "C" int tovelsshpriv_packet_read(TovelSSHSession *session, SSHReactor *reactor) {
    unsigned char *payload = nullptr;
    size_t length = 0;
    bool lent = false;
    int type = tovelsshpriv_transport_read_packet(session, &payload, &length, &lent);
    // Nothing has been handed over to release at this point; this covers EAGAIN as well as real
    // errors.
    if (type < 0)
        return type;
    // A lent payload lies in the transport's receive buffer, which later input overwrites, but the
    // exchange keeps its messages beyond this call. It therefore gets a heap copy of its own.
    if (lent && kept_by_kex(static_cast<uint8_t>(type))) {
        auto *copy = static_cast<unsigned char *>(std::malloc(length));
        if (copy)
            std::memcpy(copy, payload, length);
        // Released before the allocation is checked, so the transport gets its buffer back on the
        // error path too.
        tovelsshpriv_transport_release(session, payload, length, true, true);
        if (!copy)
            return error(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the packet");
        payload = copy;
        // From here on the payload is the heap copy, no longer the transport's memory.
        lent = false;
    }
    bool kept = false;
    int rc = dispatch(session, reactor, payload, length, &kept);
    // Channel data was copied or sent on by its handler; its bytes in the
    // receive buffer are overwritten by later input and wiped with the
    // buffer, which costs far less than wiping every packet of a stream.
    const bool data = type == 94 || type == 95;
    // Once kept, the payload may already have been freed by its new owner, so it must not be
    // touched here. Otherwise it is released even when dispatch returned an error.
    if (!kept)
        tovelsshpriv_transport_release(session, payload, length, lent, !data);
    return rc != 0 ? rc : type;
}
