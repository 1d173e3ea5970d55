// Output side of the SSH binary packet protocol: one packet at a time is
// framed, padded, protected and written to the socket once; what the socket
// does not take stays in the session's output buffer for the next flush.
#include "transport.h"

#include "crypto/crypto_util.h"
#include "tovelssh/ssh_errors.h"
#include "wire_buffer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Room after the 5 header bytes that a compressor may fill.
constexpr size_t COMPRESS_LIMIT = TOVELSSH_PACKET_BUFFER - 5 - 256;

bool would_block(ssize_t result) {
    return result == -EAGAIN || result == -EWOULDBLOCK || result == -EINTR;
}

// A TCP receiver that sends data soon after data came in is taken by the
// kernel for a request-and-reply peer: it then holds back its
// acknowledgments, to ride on the reply it expects to send. That suits
// requests, but while a server streams to us the only thing we send is a
// window adjustment every megabyte, and each would switch the socket to
// delayed acknowledgments for the rest of the stream; a server whose
// congestion control sizes its window by the shortest round trip it has seen
// (BBR on a fast link) then stalls waiting for them, with its own processor
// idle. So quick acknowledgments are turned back on after each window
// adjustment goes out, and after each one that comes in (see
// tovelsshpriv_transport_acknowledge), and only then: other packets keep the
// kernel's choice. Where the socket refuses, it is not asked again.
void rearm_quick_acknowledgments(TovelSSHSession *session) {
    if (!session->tcp_quickack)
        return;
    const int one = 1;
    if (::setsockopt(session->socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one) != 0)
        session->tcp_quickack = false;
}

// Writes the rest of the pending packet once. When the sender has another
// packet right behind it (several requests of a browser's connections read
// in one batch), the kernel is told so and holds a part-filled segment back
// for it: the packets then reach the server in one segment, which costs the
// delivery on the local machine and the server's wake-up and read once
// instead of once per packet. The last packet of such a run goes out
// without the hint, and tovelsshpriv_transport_push covers a run that ends
// otherwise.
int write_pending(TovelSSHSession *session) {
    size_t left = session->output_total - session->output_sent;
    const int flags = session->output_more && session->tcp_socket ? MSG_MORE : 0;
    ssize_t n = session->send(session->socket, session->output_buffer + session->output_sent, left, flags,
                              &session->abstract);
    if (n > 0)
        session->output_held = flags != 0;
    if (n < 0) {
        if (would_block(n))
            return LIBSSH2_ERROR_EAGAIN;
        return tovelsshpriv_session_errorf(session, LIBSSH2_ERROR_SOCKET_SEND, "Unable to send packet: %s",
                                           std::strerror(static_cast<int>(-n)));
    }
    session->output_sent += static_cast<uint64_t>(n);
    if (n > 0 && session->output_is_window_adjust)
        rearm_quick_acknowledgments(session);
    if (session->output_sent < session->output_total)
        return LIBSSH2_ERROR_EAGAIN;
    session->output_total = 0;
    session->output_sent = 0;
    return 0;
}

} // namespace

extern "C" {

bool tovelsshpriv_transport_output_pending(const TovelSSHSession *session) { return session->output_total != 0; }

void tovelsshpriv_transport_push(TovelSSHSession *session) {
    if (!session->output_held)
        return;
    session->output_held = false;
    // Turning delays off (again) sends what the socket holds back.
    const int one = 1;
    ::setsockopt(session->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void tovelsshpriv_transport_acknowledge(TovelSSHSession *session) { rearm_quick_acknowledgments(session); }

int tovelsshpriv_transport_send(TovelSSHSession *session, const unsigned char *payload, size_t length,
                                const unsigned char *second, size_t second_length) {
    if (session->output_total != 0)
        return LIBSSH2_ERROR_BAD_USE;
    if ((length && !payload) || (second_length && !second) || length > TOVELSSH_PAYLOAD_MAX ||
        second_length > TOVELSSH_PAYLOAD_MAX)
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_INVAL, "Packet payload too large");
    const bool encrypted = (session->state & TOVELSSH_STATE_NEWKEYS) != 0 && session->local.crypt;
    const TovelSSHCipherMethod *crypt = encrypted ? session->local.crypt : nullptr;
    const TovelSSHMacMethod *mac = encrypted ? session->local.mac : nullptr;
    const size_t block = crypt ? static_cast<size_t>(crypt->block_size) : 8;
    unsigned char *buffer = session->output_buffer;
    const unsigned char first_byte = length ? payload[0] : (second_length ? second[0] : 0);

    size_t payload_length = 0;
    const TovelSSHCompMethod *comp = encrypted ? session->local.comp : nullptr;
    if (comp && comp->compresses && comp->compress && session->local.comp_abstract &&
        ((session->state & TOVELSSH_STATE_AUTHENTICATED) || comp->during_authentication)) {
        // The compressor takes one source; join the parts first.
        size_t joined_length = length + second_length;
        auto *joined = static_cast<unsigned char *>(std::malloc(joined_length ? joined_length : 1));
        if (!joined)
            return tovelsshpriv_session_error(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory");
        if (length)
            std::memcpy(joined, payload, length);
        if (second_length)
            std::memcpy(joined + length, second, second_length);
        payload_length = COMPRESS_LIMIT;
        int rc = comp->compress(session, buffer + 5, &payload_length, joined, joined_length,
                                &session->local.comp_abstract);
        tovelsshpriv_wipe_free(joined, joined_length);
        if (rc != 0)
            return rc;
    } else {
        if (length + second_length > TOVELSSH_PAYLOAD_MAX)
            return tovelsshpriv_session_error(session, LIBSSH2_ERROR_INVAL, "Packet payload too large");
        if (length)
            std::memcpy(buffer + 5, payload, length);
        if (second_length)
            std::memcpy(buffer + 5 + length, second, second_length);
        payload_length = length + second_length;
    }

    // The length field stays out of the padded area when it travels in clear
    // (encrypt-then-MAC, or a cipher that authenticates it as extra data).
    const size_t offset =
        encrypted && ((mac && mac->encrypt_then_mac) || (crypt->flags & TOVELSSH_CIPHER_LENGTH_AAD)) ? 4 : 0;
    size_t padding = block - ((payload_length + 5 - offset) % block);
    if (padding < 4)
        padding += block;
    if (session->padding_left < padding) {
        if (tovelsshpriv_random(session->padding_reserve, sizeof session->padding_reserve) != 0)
            return tovelsshpriv_session_error(session, LIBSSH2_ERROR_RANDGEN,
                                              "Unable to get random bytes for packet padding");
        session->padding_left = sizeof session->padding_reserve;
    }
    session->padding_left -= padding;
    std::memcpy(buffer + 5 + payload_length, session->padding_reserve + session->padding_left, padding);
    const size_t packet_length = payload_length + padding + 1;
    tovelsshpriv_store_u32(buffer, static_cast<uint32_t>(packet_length));
    buffer[4] = static_cast<unsigned char>(padding);
    const size_t framed = 4 + packet_length;
    size_t trailer = 0;

    if (encrypted) {
        const uint32_t sequence = session->local.sequence;
        if (mac && !mac->encrypt_then_mac) {
            if (mac->hash(session, buffer + framed, sequence, buffer, framed, nullptr, 0,
                          &session->local.mac_abstract) != 0)
                return tovelsshpriv_session_error(session, LIBSSH2_ERROR_MAC_FAILURE, "Failed to calculate MAC");
        }
        int rc;
        if (crypt->flags & TOVELSSH_CIPHER_FULL_PACKET)
            rc = crypt->crypt(session, sequence, buffer, framed, &session->local.crypt_abstract,
                              TOVELSSH_CRYPT_FIRST);
        else
            rc = crypt->crypt(session, sequence, buffer + offset, framed - offset, &session->local.crypt_abstract,
                              TOVELSSH_CRYPT_FIRST);
        if (rc != 0)
            return tovelsshpriv_session_error(session, LIBSSH2_ERROR_ENCRYPT, "Unable to encrypt packet");
        if (mac && mac->encrypt_then_mac) {
            if (mac->hash(session, buffer + framed, sequence, buffer, framed, nullptr, 0,
                          &session->local.mac_abstract) != 0)
                return tovelsshpriv_session_error(session, LIBSSH2_ERROR_MAC_FAILURE, "Failed to calculate MAC");
        }
        trailer = (crypt->flags & TOVELSSH_CIPHER_INTEGRATED_MAC) ? static_cast<size_t>(crypt->tag_length)
                                                                   : (mac ? static_cast<size_t>(mac->mac_length) : 0);
    }

    session->local.sequence += 1;
    if (session->kex_strict && first_byte == SSH_MSG_NEWKEYS)
        session->local.sequence = 0;
    session->output_total = framed + trailer;
    session->output_is_window_adjust = first_byte == SSH_MSG_CHANNEL_WINDOW_ADJUST;
    session->output_sent = 0;
    return write_pending(session);
}

int tovelsshpriv_transport_flush(TovelSSHSession *session) {
    if (session->output_total == 0)
        return LIBSSH2_ERROR_BAD_USE;
    return write_pending(session);
}

} // extern "C"
