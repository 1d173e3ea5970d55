// Input side of the SSH binary packet protocol: assembles one packet at a
// time from the socket through the session's receive buffer, checks every
// length before it is used, authenticates and decrypts it, and makes the
// strict key-exchange checks of the first exchange. Once the session is
// authenticated, a packet that lies whole in the receive buffer under
// AES-GCM or an encrypt-then-MAC mode is checked and decrypted where it lies
// and its payload is lent out from there (no allocation, no copy); any other
// packet is collected in an allocation of its own, so the receive buffer only
// ever needs the first block, and a partial packet stays in the session
// between calls.
#include "transport.h"

#include "crypto/crypto_util.h"
#include "tovelssh/ssh_errors.h"
#include "wire_buffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum class Framing { Classic, EncryptThenMac, FullPacket };

constexpr char KEX_STRICT_S[] = "kex-strict-s-v00@openssh.com";
constexpr size_t MAX_BLOCK = 64;

struct Mode {
    bool encrypted;
    Framing framing;
    size_t block;
    size_t align; // the framed length must be a multiple of this (8 or the cipher block)
    size_t trailer; // MAC or tag bytes after the packet
    const TovelSSHCipherMethod *crypt;
    const TovelSSHMacMethod *mac;
};

Mode current_mode(const TovelSSHSession *session) {
    Mode m{};
    m.encrypted = (session->state & TOVELSSH_STATE_NEWKEYS) && session->remote.crypt;
    if (!m.encrypted) {
        m.framing = Framing::Classic;
        m.block = 5;
        m.align = 8;
        return m;
    }
    m.crypt = session->remote.crypt;
    m.mac = session->remote.mac;
    m.block = static_cast<size_t>(m.crypt->block_size);
    m.align = m.block > 8 ? m.block : 8;
    if (m.crypt->flags & TOVELSSH_CIPHER_FULL_PACKET) {
        m.framing = Framing::FullPacket;
        m.trailer = static_cast<size_t>(m.crypt->tag_length);
        m.mac = nullptr;
    } else {
        m.framing = m.mac && m.mac->encrypt_then_mac ? Framing::EncryptThenMac : Framing::Classic;
        m.trailer = m.mac ? static_cast<size_t>(m.mac->mac_length) : 0;
    }
    return m;
}

size_t unread(const TovelSSHSession *session) { return session->receive_write - session->receive_read; }
const unsigned char *read_position(const TovelSSHSession *session) {
    return session->receive_buffer + session->receive_read;
}

// One receive call into the free end of the buffer (unread bytes moved first,
// unless a payload lent out of the buffer would move with them).
int fill(TovelSSHSession *session) {
    size_t left = unread(session);
    if (session->receive_read > 0 && session->receive_lent == 0) {
        if (left)
            std::memmove(session->receive_buffer, session->receive_buffer + session->receive_read, left);
        session->receive_read = 0;
        session->receive_write = left;
    }
    if (session->receive_write >= TOVELSSH_RECEIVE_BUFFER)
        return 0;
    if (session->receive_pass && session->receive_drained)
        return LIBSSH2_ERROR_EAGAIN;
    const size_t room = TOVELSSH_RECEIVE_BUFFER - session->receive_write;
    ssize_t n = session->recv(session->socket, session->receive_buffer + session->receive_write, room, 0,
                              &session->abstract);
    if (n < 0) {
        if (n == -EAGAIN || n == -EWOULDBLOCK)
            session->receive_drained = session->receive_pass;
        if (n == -EAGAIN || n == -EWOULDBLOCK || n == -EINTR)
            return LIBSSH2_ERROR_EAGAIN;
        return tovelsshpriv_session_errorf(session, LIBSSH2_ERROR_SOCKET_RECV, "Error receiving data: %s",
                                           std::strerror(static_cast<int>(-n)));
    }
    if (n == 0)
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_SOCKET_RECV, "The server closed the connection");
    session->receive_write += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < room)
        session->receive_drained = session->receive_pass;
    return 0;
}

int discard(TovelSSHSession *session, int code, const char *text) {
    tovelsshpriv_packet_reset(session);
    return tovelsshpriv_session_error(session, code, text);
}

int decrypt_in_place(TovelSSHSession *session, unsigned char *data, size_t length, int marker) {
    return tovelsshpriv_packet_decrypt(session, data, data, length, marker);
}

int check_length(TovelSSHSession *session, const Mode &m, uint32_t length) {
    if (length == 0)
        return discard(session, LIBSSH2_ERROR_DECRYPT, "Invalid packet length 0");
    if (length > TOVELSSH_PACKET_MAX || length + m.trailer + 4 > TOVELSSH_PACKET_MAX)
        return discard(session, LIBSSH2_ERROR_OUT_OF_BOUNDARY, "Packet length out of bounds");
    return 0;
}

// What is encrypted (with the length field when it is) is a whole number of
// blocks, of 8 bytes at least, before the keys are in use too: a peer that
// frames otherwise is not one to go on talking to.
int check_alignment(TovelSSHSession *session, const Mode &m, uint32_t length) {
    if ((m.framing == Framing::Classic ? length + 4 : length) % m.align != 0)
        return discard(session, LIBSSH2_ERROR_DECRYPT, "Packet length is not a multiple of the cipher block size");
    return 0;
}

// Reads the packet length (and, in classic framing, decrypts the first block)
// and allocates the packet. Returns 0, LIBSSH2_ERROR_EAGAIN or an error.
int start_packet(TovelSSHSession *session, const Mode &m) {
    TovelSSHPacketProgress &p = session->packet;
    const size_t need = m.framing == Framing::Classic ? m.block : 4;
    if (unread(session) < need)
        return LIBSSH2_ERROR_EAGAIN;
    unsigned char first[MAX_BLOCK];
    uint32_t length = 0;
    size_t consumed = 0;
    switch (m.framing) {
    case Framing::Classic:
        if (m.block > MAX_BLOCK)
            return discard(session, LIBSSH2_ERROR_DECRYPT, "Unsupported cipher block size");
        std::memcpy(first, read_position(session), m.block);
        if (m.encrypted && m.crypt->crypt(session, session->remote.sequence, first, m.block,
                                          &session->remote.crypt_abstract, TOVELSSH_CRYPT_FIRST) != 0) {
            tovelsshpriv_wipe(first, sizeof first);
            return discard(session, LIBSSH2_ERROR_DECRYPT, "Unable to decrypt packet");
        }
        length = tovelsshpriv_load_u32(first);
        consumed = m.block;
        break;
    case Framing::EncryptThenMac:
        length = tovelsshpriv_load_u32(read_position(session));
        break;
    case Framing::FullPacket: {
        int rc = m.crypt->packet_length(session, session->remote.sequence, read_position(session), unread(session),
                                        &length, &session->remote.crypt_abstract);
        if (rc != 0)
            return discard(session, rc, "Unable to read the packet length");
        break;
    }
    }

    if (int rc = check_length(session, m, length); rc != 0) {
        tovelsshpriv_wipe(first, sizeof first);
        return rc;
    }
    if (m.framing == Framing::Classic) {
        const uint8_t padding = first[4];
        if (padding > length - 1) {
            tovelsshpriv_wipe(first, sizeof first);
            return discard(session, LIBSSH2_ERROR_DECRYPT, "Invalid padding length");
        }
        p.padding_length = padding;
    }
    if (int rc = check_alignment(session, m, length); rc != 0) {
        tovelsshpriv_wipe(first, sizeof first);
        return rc;
    }

    const size_t total = 4 + size_t(length) + m.trailer;
    p.payload = static_cast<unsigned char *>(std::malloc(total));
    if (!p.payload) {
        tovelsshpriv_wipe(first, sizeof first);
        return discard(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the packet");
    }
    p.packet_length = length;
    p.total = total;
    p.collected = 0;
    if (consumed) {
        std::memcpy(p.payload, first, consumed);
        std::memcpy(p.first, first, 5);
        p.collected = consumed;
        session->receive_read += consumed;
    }
    p.write = p.payload + p.collected;
    tovelsshpriv_wipe(first, sizeof first);
    return 0;
}

// Moves buffered bytes into the packet; classic framing decrypts whole blocks
// as they arrive. p.write marks the first byte not yet decrypted.
int collect(TovelSSHSession *session, const Mode &m) {
    TovelSSHPacketProgress &p = session->packet;
    size_t n = unread(session);
    if (n > p.total - p.collected)
        n = p.total - p.collected;
    if (n) {
        std::memcpy(p.payload + p.collected, read_position(session), n);
        p.collected += n;
        session->receive_read += n;
    }
    if (m.encrypted && m.framing == Framing::Classic) {
        const size_t end_of_cipher = 4 + size_t(p.packet_length);
        size_t ready = p.collected < end_of_cipher ? p.collected : end_of_cipher;
        ready -= ready % m.block;
        const size_t done = static_cast<size_t>(p.write - p.payload);
        if (ready > done) {
            int rc = decrypt_in_place(session, p.payload + done, ready - done,
                                      ready == end_of_cipher ? TOVELSSH_CRYPT_LAST : TOVELSSH_CRYPT_MIDDLE);
            if (rc != 0)
                return tovelsshpriv_session_error(session, rc, "Unable to decrypt packet");
            p.write = p.payload + ready;
        }
    }
    return 0;
}

// An EXT_INFO is in order only as the first packet after the server's first
// NEWKEYS or right before its USERAUTH_SUCCESS; anywhere else the session ends.
int check_ext_info_place(TovelSSHSession *session, uint8_t type) {
    uint8_t &place = session->ext_info_place;
    const uint8_t was = place;
    if (was == TOVELSSH_EXT_INFO_WANT_SUCCESS && type != SSH_MSG_USERAUTH_SUCCESS) {
        session->socket_state = TOVELSSH_SOCKET_DISCONNECTED;
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_PROTO, "EXT_INFO was not followed by USERAUTH_SUCCESS");
    }
    if (type == SSH_MSG_EXT_INFO) {
        if (was != TOVELSSH_EXT_INFO_NEXT && was != TOVELSSH_EXT_INFO_BEFORE_AUTH) {
            session->socket_state = TOVELSSH_SOCKET_DISCONNECTED;
            return tovelsshpriv_session_error(session, LIBSSH2_ERROR_PROTO, "EXT_INFO received out of place");
        }
        place = was == TOVELSSH_EXT_INFO_NEXT ? TOVELSSH_EXT_INFO_BEFORE_AUTH : TOVELSSH_EXT_INFO_WANT_SUCCESS;
        return 0;
    }
    if (type == SSH_MSG_USERAUTH_SUCCESS)
        place = TOVELSSH_EXT_INFO_CLOSED;
    else if (was == TOVELSSH_EXT_INFO_NOT_YET && type == SSH_MSG_NEWKEYS)
        place = TOVELSSH_EXT_INFO_NEXT;
    else if (was == TOVELSSH_EXT_INFO_NEXT)
        place = TOVELSSH_EXT_INFO_BEFORE_AUTH;
    return 0;
}

// Authenticates a whole packet (its length field, packet_length bytes and
// the trailer) and decrypts what is left of it where it lies; classic
// framing decrypted it while it was collected and set *padding then. Sets
// *body and *padding, or discards the packet.
int open_packet(TovelSSHSession *session, const Mode &m, unsigned char *packet, uint32_t packet_length,
                uint8_t *padding, unsigned char **body) {
    const size_t framed = 4 + size_t(packet_length);
    const uint32_t sequence = session->remote.sequence;
    if (m.framing == Framing::FullPacket) {
        int rc = m.crypt->crypt(session, sequence, packet, packet_length, &session->remote.crypt_abstract,
                                TOVELSSH_CRYPT_FIRST);
        if (rc != 0)
            return discard(session, rc < 0 && rc != -1 ? rc : LIBSSH2_ERROR_DECRYPT,
                           "Invalid authentication tag received");
        *padding = packet[4];
        if (*padding > packet_length - 1)
            return discard(session, LIBSSH2_ERROR_DECRYPT, "Invalid padding length");
        *body = packet + 5;
        return 0;
    }
    if (m.encrypted && m.mac) {
        // The MAC is checked before anything else looks at the packet; a
        // mismatch always drops it.
        unsigned char expected[TOVELSSH_MAC_MAX];
        if (m.mac->hash(session, expected, sequence, packet, framed, nullptr, 0, &session->remote.mac_abstract) != 0)
            return discard(session, LIBSSH2_ERROR_MAC_FAILURE, "Failed to calculate MAC");
        const bool match = tovelsshpriv_ct_equal(expected, packet + framed, m.trailer);
        tovelsshpriv_wipe(expected, sizeof expected);
        if (!match)
            return discard(session, LIBSSH2_ERROR_INVALID_MAC, "Invalid MAC received");
    }
    if (m.framing == Framing::EncryptThenMac) {
        int rc = decrypt_in_place(session, packet + 4, m.block, TOVELSSH_CRYPT_FIRST);
        if (rc == 0 && packet_length > m.block)
            rc = decrypt_in_place(session, packet + 4 + m.block, packet_length - m.block, TOVELSSH_CRYPT_LAST);
        if (rc != 0)
            return tovelsshpriv_session_error(session, rc, "Unable to decrypt packet");
        *padding = packet[4];
    }
    *body = packet + 5;
    return 0;
}

// Where a payload lives: lent out of the receive buffer, or an allocation of
// its own of `allocated` bytes.
struct Payload {
    unsigned char *bytes;
    size_t length;
    size_t allocated; // 0: lent
};

void drop(Payload &payload) {
    if (payload.allocated)
        tovelsshpriv_wipe_free(payload.bytes, payload.allocated);
    else
        tovelsshpriv_wipe(payload.bytes, payload.length);
}

bool compressed(const TovelSSHSession *session, const Mode &m) {
    const TovelSSHCompMethod *comp = m.encrypted ? session->remote.comp : nullptr;
    return comp && comp->compresses && comp->decompress &&
           ((session->state & TOVELSSH_STATE_AUTHENTICATED) || comp->during_authentication);
}

// An opened packet's last checks; hands the payload out. Returns the message
// number or an error.
int deliver(TovelSSHSession *session, const Mode &m, uint32_t sequence, Payload payload, unsigned char **payload_out,
            size_t *length_out, bool *lent) {
    if (compressed(session, m)) {
        unsigned char *plain = nullptr;
        size_t plain_length = 0;
        int rc = session->remote.comp->decompress(session, &plain, &plain_length, TOVELSSH_DECOMPRESS_LIMIT,
                                                  payload.bytes, payload.length, &session->remote.comp_abstract);
        drop(payload);
        if (rc != 0)
            return rc;
        payload = Payload{plain, plain_length, plain_length};
    }
    if (payload.length == 0) {
        drop(payload);
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_PROTO, "Empty SSH packet");
    }

    const uint8_t type = payload.bytes[0];
    const unsigned char *packet = payload.bytes;
    const size_t length = payload.length;
    if (session->kex_strict && type == SSH_MSG_NEWKEYS)
        session->remote.sequence = 0;
    if (int rc = check_ext_info_place(session, type); rc != 0) {
        drop(payload);
        return rc;
    }

    if (session->state & TOVELSSH_STATE_EXCHANGING_KEYS) {
        int rc = 0;
        if (type == SSH_MSG_KEXINIT && !session->kex_strict) {
            TovelSSHWireReader r;
            tovelsshpriv_wire_reader_init(&r, packet, length);
            const char *list = nullptr;
            size_t list_length = 0;
            if (length <= 17)
                rc = tovelsshpriv_session_error(session, LIBSSH2_ERROR_BUFFER_TOO_SMALL, "Data too short extracting kex");
            else if (tovelsshpriv_wire_skip(&r, 17) != 0 || tovelsshpriv_wire_get_name_list(&r, &list, &list_length) != 0)
                rc = tovelsshpriv_session_error(session, LIBSSH2_ERROR_BUFFER_TOO_SMALL, "Algs too short");
            else if (tovelsshpriv_name_list_find(list, list_length, KEX_STRICT_S, sizeof KEX_STRICT_S - 1) >= 0)
                session->kex_strict = true;
        }
        if (rc == 0 && session->kex_strict && type == SSH_MSG_KEXINIT && sequence != 0) {
            session->socket_state = TOVELSSH_SOCKET_DISCONNECTED;
            rc = tovelsshpriv_session_error(session, LIBSSH2_ERROR_SOCKET_DISCONNECT,
                                            "strict KEX violation: KEXINIT was not the first packet");
        }
        if (rc == 0 && session->kex_strict && session->reader_expected_type != 0 &&
            type != session->reader_expected_type) {
            session->socket_state = TOVELSSH_SOCKET_DISCONNECTED;
            rc = tovelsshpriv_session_error(session, LIBSSH2_ERROR_SOCKET_DISCONNECT,
                                            "strict KEX violation: unexpected packet type");
        }
        if (rc != 0) {
            drop(payload);
            return rc;
        }
    }
    *payload_out = payload.bytes;
    *length_out = payload.length;
    *lent = payload.allocated == 0;
    if (*lent)
        session->receive_lent += 1;
    return type;
}

// The collected packet is whole: authenticate, decrypt what is left, and hand
// out the payload.
int finish_packet(TovelSSHSession *session, const Mode &m, unsigned char **payload_out, size_t *length_out,
                  bool *lent) {
    TovelSSHPacketProgress &p = session->packet;
    const uint32_t sequence = session->remote.sequence;
    unsigned char *body = nullptr;
    if (int rc = open_packet(session, m, p.payload, p.packet_length, &p.padding_length, &body); rc != 0)
        return rc;
    session->remote.sequence += 1;
    if (p.padding_length >= p.packet_length - 1 || p.padding_length < 4)
        return discard(session, LIBSSH2_ERROR_PROTO, "Invalid SSH packet padding");
    const size_t length = p.packet_length - p.padding_length - 1;

    // The payload moves to the front of its allocation; the rest is wiped.
    unsigned char *packet = p.payload;
    const size_t total = p.total;
    std::memmove(packet, body, length);
    tovelsshpriv_wipe(packet + length, total - length);
    p.payload = nullptr;
    tovelsshpriv_packet_reset(session);
    return deliver(session, m, sequence, Payload{packet, length, total}, payload_out, length_out, lent);
}

// Whether the next packet may be opened where it lies in the receive buffer:
// after authentication (where channel data flows), under a mode that takes
// the packet whole, with nothing to decompress.
bool in_place_mode(const TovelSSHSession *session, const Mode &m) {
    return m.encrypted && m.framing != Framing::Classic && (session->state & TOVELSSH_STATE_AUTHENTICATED) &&
           !compressed(session, m);
}

// Opens the next packet where it lies and lends its payload out. Returns the
// message number, LIBSSH2_ERROR_EAGAIN while the packet is not yet whole in
// the buffer (nothing consumed), or an error.
int read_in_place(TovelSSHSession *session, const Mode &m, unsigned char **payload_out, size_t *length_out,
                  bool *lent) {
    const size_t available = unread(session);
    if (available < 4)
        return LIBSSH2_ERROR_EAGAIN;
    unsigned char *packet = session->receive_buffer + session->receive_read;
    uint32_t length = 0;
    if (m.framing == Framing::EncryptThenMac) {
        length = tovelsshpriv_load_u32(packet);
    } else {
        int rc = m.crypt->packet_length(session, session->remote.sequence, packet, available, &length,
                                        &session->remote.crypt_abstract);
        if (rc != 0)
            return discard(session, rc, "Unable to read the packet length");
    }
    if (int rc = check_length(session, m, length); rc != 0)
        return rc;
    if (int rc = check_alignment(session, m, length); rc != 0)
        return rc;
    const size_t total = 4 + size_t(length) + m.trailer;
    if (available < total)
        return LIBSSH2_ERROR_EAGAIN;
    // The packet is consumed whatever comes of it: an error ends the session.
    session->receive_read += total;
    const uint32_t sequence = session->remote.sequence;
    uint8_t padding = 0;
    unsigned char *body = nullptr;
    if (int rc = open_packet(session, m, packet, length, &padding, &body); rc != 0) {
        tovelsshpriv_wipe(packet, total);
        return rc;
    }
    session->remote.sequence += 1;
    if (padding >= length - 1 || padding < 4) {
        tovelsshpriv_wipe(packet, total);
        return discard(session, LIBSSH2_ERROR_PROTO, "Invalid SSH packet padding");
    }
    return deliver(session, m, sequence, Payload{body, size_t(length) - padding - 1, 0}, payload_out, length_out,
                   lent);
}

} // namespace

extern "C" {

void tovelsshpriv_packet_reset(TovelSSHSession *session) {
    TovelSSHPacketProgress &p = session->packet;
    tovelsshpriv_wipe_free(p.payload, p.total);
    std::memset(&p, 0, sizeof p);
}

int tovelsshpriv_packet_decrypt(TovelSSHSession *session, const unsigned char *source, unsigned char *destination,
                                size_t length, int marker) {
    const TovelSSHCipherMethod *crypt = session->remote.crypt;
    const size_t block = crypt ? static_cast<size_t>(crypt->block_size) : 0;
    if (!crypt || block == 0 || length % block != 0) {
        tovelsshpriv_packet_reset(session);
        return LIBSSH2_ERROR_DECRYPT;
    }
    if (source != destination)
        std::memmove(destination, source, length);
    // Runs of middle blocks go to the cipher in one call; the marker of a
    // first or last block is kept for that block.
    size_t offset = 0;
    int rc = 0;
    if (marker == TOVELSSH_CRYPT_FIRST) {
        rc = crypt->crypt(session, session->remote.sequence, destination, length, &session->remote.crypt_abstract,
                          TOVELSSH_CRYPT_FIRST);
        offset = length;
    } else if (marker == TOVELSSH_CRYPT_LAST && length > block) {
        rc = crypt->crypt(session, session->remote.sequence, destination, length - block,
                          &session->remote.crypt_abstract, TOVELSSH_CRYPT_MIDDLE);
        offset = length - block;
    }
    if (rc == 0 && offset < length)
        rc = crypt->crypt(session, session->remote.sequence, destination + offset, length - offset,
                          &session->remote.crypt_abstract, marker);
    if (rc != 0) {
        tovelsshpriv_packet_reset(session);
        return LIBSSH2_ERROR_DECRYPT;
    }
    return 0;
}

bool tovelsshpriv_transport_has_input(const TovelSSHSession *session) { return unread(session) > 0; }

int tovelsshpriv_transport_read_packet(TovelSSHSession *session, unsigned char **payload, size_t *length,
                                       bool *lent) {
    *payload = nullptr;
    *length = 0;
    *lent = false;
    if (session->socket_state == TOVELSSH_SOCKET_DISCONNECTED)
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_SOCKET_DISCONNECT, "socket disconnect");
    const Mode m = current_mode(session);
    bool received = false;
    for (;;) {
        TovelSSHPacketProgress &p = session->packet;
        // While a payload is lent the buffer cannot be compacted, so a packet
        // that is not yet whole in it is collected the usual way.
        const bool in_place = !p.payload && in_place_mode(session, m);
        if (in_place) {
            int rc = read_in_place(session, m, payload, length, lent);
            if (rc != LIBSSH2_ERROR_EAGAIN)
                return rc;
        }
        if (!p.payload && !(in_place && session->receive_lent == 0)) {
            int rc = start_packet(session, m);
            if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN)
                return rc;
        }
        if (p.payload) {
            int rc = collect(session, m);
            if (rc != 0) {
                tovelsshpriv_packet_reset(session);
                return rc;
            }
            if (p.collected == p.total)
                return finish_packet(session, m, payload, length, lent);
        }
        if (received)
            return LIBSSH2_ERROR_EAGAIN;
        int rc = fill(session);
        if (rc != 0) {
            if (rc != LIBSSH2_ERROR_EAGAIN)
                tovelsshpriv_packet_reset(session);
            return rc;
        }
        received = true;
    }
}

int tovelsshpriv_transport_read(TovelSSHSession *session, unsigned char **payload, size_t *length) {
    bool lent = false;
    int type = tovelsshpriv_transport_read_packet(session, payload, length, &lent);
    if (type < 0 || !lent)
        return type;
    unsigned char *copy = static_cast<unsigned char *>(std::malloc(*length));
    if (copy)
        std::memcpy(copy, *payload, *length);
    tovelsshpriv_transport_release(session, *payload, *length, true, true);
    *payload = copy;
    if (!copy) {
        *length = 0;
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the packet");
    }
    return type;
}

void tovelsshpriv_transport_release(TovelSSHSession *session, unsigned char *payload, size_t length, bool lent,
                                    bool wipe) {
    if (!lent) {
        tovelsshpriv_wipe_free(payload, length);
        return;
    }
    if (wipe)
        tovelsshpriv_wipe(payload, length);
    session->receive_lent -= 1;
}

} // extern "C"
