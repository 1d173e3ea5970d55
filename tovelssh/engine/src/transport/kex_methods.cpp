// The method steps of the key exchange between KEXINIT and NEWKEYS:
// mlkem768x25519-sha256 and curve25519-sha256 (RFC 8731), ECDH on the NIST
// curves (RFC 5656), Diffie-Hellman group exchange (RFC 4419) and the fixed
// Diffie-Hellman groups (RFC 4253, RFC 8268). Each reply is parsed with the
// wire reader; every secret is wiped before it is released.
#include "kex.h"

#include "crypto/crypto_util.h"
#include "tovelssh/ssh_errors.h"
#include "wire_buffer.h"

#include <cstdlib>
#include <cstring>

namespace {

// Message numbers 30 and 31 carry different meanings depending on the negotiated method: 31 is the
// ECDH reply, the fixed-group DH reply or the group exchange's group packet. A packet's type alone
// therefore does not identify it; the waiting step decides how it is parsed.
constexpr uint8_t MSG_KEX_ECDH_INIT = 30;
constexpr uint8_t MSG_KEX_ECDH_REPLY = 31;
constexpr uint8_t MSG_KEXDH_INIT = 30;
constexpr uint8_t MSG_KEXDH_REPLY = 31;
constexpr uint8_t MSG_KEX_DH_GEX_GROUP = 31;
constexpr uint8_t MSG_KEX_DH_GEX_INIT = 32;
constexpr uint8_t MSG_KEX_DH_GEX_REPLY = 33;
constexpr uint8_t MSG_KEX_DH_GEX_REQUEST = 34;

// These three limits go out in the group request, and dh_reply writes them again into the exchange
// hash, so both places must use the same values. GEX_MIN and GEX_MAX also bound the size of p
// accepted from the server.
constexpr uint32_t GEX_MIN = 2048;
constexpr uint32_t GEX_PREFERRED = 4096;
constexpr uint32_t GEX_MAX = 4096;
// Upper bound on p checked in the shared DH step. Group exchange has already applied the tighter
// GEX_MAX by then.
constexpr size_t DH_MODULUS_MAX_BITS = 16384;

constexpr size_t X25519_BYTES = 32;
// In both directions the ML-KEM part comes first and the X25519 key takes the last 32 bytes: 1184
// + 32 for the client, 1088 + 32 for the server.
constexpr size_t HYBRID_INIT_VALUE = TOVELSSH_MLKEM768_EK_BYTES + X25519_BYTES;  // 1216
constexpr size_t HYBRID_REPLY_VALUE = TOVELSSH_MLKEM768_CT_BYTES + X25519_BYTES; // 1120

// The exchange hash input may hold two KEXINITs, a host key and a large group.
constexpr size_t HASH_INPUT_LIMIT = 1u << 20;

int fail(TovelSSHSession *session, int code, const char *text) {
    return tovelsshpriv_session_error(session, code, text);
}

// Both arguments are references, so the owner's pointer and length are reset together and no
// dangling pointer stays in the state.
void release(unsigned char *&data, size_t &length) {
    tovelsshpriv_wipe_free(data, length);
    data = nullptr;
    length = 0;
}

unsigned char *copy_bytes(const unsigned char *data, size_t length) {
    // Asking for at least one byte keeps a null result meaning allocation failure, even when the
    // input is empty.
    auto *out = static_cast<unsigned char *>(std::malloc(length ? length : 1));
    if (out && length)
        std::memcpy(out, data, length);
    return out;
}

// Keeps K_S in the session with its SHA-1 and SHA-256 digests.
int keep_host_key(TovelSSHSession *session, const unsigned char *key, size_t length) {
    // The copy is made before the old key is dropped, so a failed allocation leaves the session's
    // previous key and length intact.
    unsigned char *copy = copy_bytes(key, length);
    if (!copy)
        return -1;
    tovelsshpriv_wipe_free(session->server_hostkey, session->server_hostkey_length);
    session->server_hostkey = copy;
    session->server_hostkey_length = length;
    // A failed digest does not fail the step. It is recorded in the matching valid flag, which
    // readers of the digest have to check first.
    session->server_hostkey_sha1_valid = tovelsshpriv_hash(TOVELSSH_HASH_SHA1, copy, length,
                                                           session->server_hostkey_sha1) == 0;
    session->server_hostkey_sha256_valid = tovelsshpriv_hash(TOVELSSH_HASH_SHA256, copy, length,
                                                             session->server_hostkey_sha256) == 0;
    return 0;
}

// Must run after keep_host_key, because it imports the session's copy and not the packet bytes.
// Its null check also covers verify, which uses session->hostkey without testing it again.
int init_host_key(TovelSSHSession *session) {
    if (!session->hostkey || !session->hostkey->init)
        return -1;
    return session->hostkey->init(session, session->server_hostkey, session->server_hostkey_length,
                                  &session->server_hostkey_abstract);
}

// H = HASH(V_C, V_S, I_C, I_S, K_S, middle, K): middle is already encoded.
int exchange_hash(TovelSSHSession *session, TovelSSHKexWork *work, const TovelSSHWireWriter &middle) {
    TovelSSHKexMethodState &st = work->method_state;
    TovelSSHWireWriter w;
    tovelsshpriv_wire_writer_init(&w, HASH_INPUT_LIMIT);
    // The order of these fields is fixed by the protocol, and the server signs a hash over the
    // same sequence; swapping two of them makes verification fail. Each of the five session values
    // gets a length prefix here.
    tovelsshpriv_wire_put_string(&w, session->local_banner, session->local_banner_length);
    tovelsshpriv_wire_put_string(&w, session->remote_banner, session->remote_banner_length);
    tovelsshpriv_wire_put_string(&w, session->client_kexinit, session->client_kexinit_length);
    tovelsshpriv_wire_put_string(&w, session->server_kexinit, session->server_kexinit_length);
    tovelsshpriv_wire_put_string(&w, session->server_hostkey, session->server_hostkey_length);
    // The middle part and K already contain their own length prefixes, so they are appended raw.
    // Using put_string would add a second prefix and change the hash.
    tovelsshpriv_wire_put_bytes(&w, middle.data, middle.length);
    tovelsshpriv_wire_put_bytes(&w, st.k_encoded, st.k_encoded_length);
    // The individual writes are not checked; the writer's error field is examined once, before its
    // data is hashed.
    int rc = w.error;
    if (rc == 0) {
        // A digest size of zero counts as failure. The stored length is what verify later passes
        // along with the hash.
        st.exchange_hash_length = tovelsshpriv_hash_size(work->hash);
        rc = st.exchange_hash_length && tovelsshpriv_hash(work->hash, w.data, w.length, st.exchange_hash) == 0 ? 0 : -1;
    }
    tovelsshpriv_wire_writer_free(&w);
    return rc;
}

// Needs two earlier steps: init_host_key for the abstract key data, and exchange_hash for the
// digest and its length.
int verify(TovelSSHSession *session, TovelSSHKexWork *work, const unsigned char *signature, size_t length) {
    TovelSSHKexMethodState &st = work->method_state;
    return session->hostkey->sig_verify(session, signature, length, st.exchange_hash, st.exchange_hash_length,
                                        &session->server_hostkey_abstract);
}

// K as an mpint of a big-endian magnitude.
int encode_k_mpint(TovelSSHKexMethodState &st, const unsigned char *magnitude, size_t length) {
    TovelSSHWireWriter w;
    // Five extra bytes cover the 4-byte length and one possible leading zero, which an mpint needs
    // when the top bit is set so that it does not read as negative. The magnitude 80 01 becomes 00
    // 00 00 03 00 80 01, which is 2 + 5 bytes.
    tovelsshpriv_wire_writer_init(&w, length + 5);
    tovelsshpriv_wire_put_mpint(&w, magnitude, length);
    // Ownership of the encoded buffer moves to the method state, and
    // tovelsshpriv_kex_method_cleanup wipes and frees it.
    st.k_encoded = tovelsshpriv_wire_writer_take(&w, &st.k_encoded_length);
    return st.k_encoded ? 0 : -1;
}

// Converts the number to big-endian bytes in a temporary buffer and lets encode_k_mpint do the
// encoding. The buffer holds the shared secret, so it is wiped whether or not the encoding worked.
int encode_k_bignum(TovelSSHKexMethodState &st, const TovelSSHBignum *k) {
    size_t length = tovelsshpriv_bn_bytes(k);
    unsigned char *bytes = static_cast<unsigned char *>(std::malloc(length ? length : 1));
    if (!bytes)
        return -1;
    tovelsshpriv_bn_to_bin(k, bytes);
    int rc = encode_k_mpint(st, bytes, length);
    tovelsshpriv_wipe_free(bytes, length);
    return rc;
}

// ---------------------------------------------------------------- X25519 family

int x25519_reply(TovelSSHSession *session, TovelSSHKexWork *work);

// Passes on the expected message type, the state fields for the packet and x25519_reply as the
// step to continue with. tovelsshpriv_kex_x25519_start names this function as the follow-up to its
// output.
int x25519_await_reply(TovelSSHSession *, TovelSSHKexWork *work) {
    return tovelsshpriv_kex_expect(work, MSG_KEX_ECDH_REPLY, &work->method_state.reply,
                                   &work->method_state.reply_length, x25519_reply);
}

// Reads K_S, Q_S and the signature in wire order, derives K, hashes the exchange and checks the
// signature before NEWKEYS is sent. The parsed pointers are treated as views into st.reply and are
// not freed here.
int x25519_reply(TovelSSHSession *session, TovelSSHKexWork *work) {
    TovelSSHKexMethodState &st = work->method_state;
    const bool hybrid = work->method->hybrid;
    const size_t expected = hybrid ? HYBRID_REPLY_VALUE : X25519_BYTES;
    // The message type and the first string's length field already take 1 + 4 bytes, so anything
    // shorter than 5 cannot be parsed.
    if (st.reply_length <= 4)
        return fail(session, LIBSSH2_ERROR_PROTO, "Unexpected curve25519 key length 1");
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, st.reply, st.reply_length);
    tovelsshpriv_wire_skip(&r, 1);
    const unsigned char *host_key, *server_value, *signature;
    size_t host_key_length, server_value_length, signature_length;
    if (tovelsshpriv_wire_get_string(&r, &host_key, &host_key_length) != 0)
        return fail(session, LIBSSH2_ERROR_PROTO, "Unexpected curve25519 key length 2");
    // The session copy has to exist before the next steps: init_host_key and exchange_hash both
    // read session->server_hostkey.
    if (keep_host_key(session, host_key, host_key_length) != 0)
        return fail(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for a copy of the host curve25519 key");
    if (init_host_key(session) != 0)
        return fail(session, LIBSSH2_ERROR_HOSTKEY_INIT, "Unable to initialize hostkey importer curve25519");
    if (tovelsshpriv_wire_get_string(&r, &server_value, &server_value_length) != 0)
        return fail(session, LIBSSH2_ERROR_PROTO, "Unexpected curve25519 key length");
    // The length must be exactly 1120 for the hybrid or 32 for plain curve25519. The offset
    // arithmetic below depends on it: a shorter value would make the subtraction of 32 wrap
    // around, and the ML-KEM ciphertext is passed without a length.
    if (server_value_length != expected)
        return fail(session, LIBSSH2_ERROR_HOSTKEY_INIT, "Unexpected curve25519 server public key length");
    if (tovelsshpriv_wire_get_string(&r, &signature, &signature_length) != 0)
        return fail(session, LIBSSH2_ERROR_HOSTKEY_INIT, "Unexpected curve25519 server sig length");

    // K_PQ then K_CL, as the hybrid hashes them; curve25519 uses K_CL alone.
    unsigned char secrets[TOVELSSH_MLKEM_SS_BYTES + X25519_BYTES];
    // The X25519 secret sits directly behind the ML-KEM one so that the hybrid can hash the whole
    // array in one call. The plain method leaves the first part unused.
    unsigned char *classic = secrets + TOVELSSH_MLKEM_SS_BYTES;
    int rc = 0;
    // The server's X25519 key is the last 32 bytes of its value: offset 1120 - 32 = 1088 for the
    // hybrid, offset 0 for the plain method.
    if (tovelsshpriv_x25519_shared_bytes(classic, st.client_private, server_value + server_value_length - 32) != 0) {
        rc = fail(session, LIBSSH2_ERROR_KEX_FAILURE, "Unable to create curve25519 shared secret");
    } else if (!hybrid) {
        // Plain curve25519 encodes K as an mpint, so its encoded length varies with leading zeros
        // and the top bit.
        if (encode_k_mpint(st, classic, X25519_BYTES) != 0)
            rc = fail(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate buffer for K");
    } else {
        unsigned char k[32];
        // Decapsulation fills the first part of secrets from the ciphertext at the start of
        // server_value. K is then the SHA-256 of both secrets, and it must not be computed unless
        // decapsulation succeeded.
        if (tovelsshpriv_mlkem_decapsulate(st.mlkem_key, server_value, secrets) != 0 ||
            tovelsshpriv_hash(TOVELSSH_HASH_SHA256, secrets, sizeof secrets, k) != 0) {
            rc = fail(session, LIBSSH2_ERROR_KEX_FAILURE, "Unable to create mlkem768x25519 shared secret");
        } else {
            TovelSSHWireWriter w;
            tovelsshpriv_wire_writer_init(&w, 4 + sizeof k);
            // The hybrid's K is a string, not an mpint: it is always 4 + 32 = 36 bytes, with no
            // zero byte added or stripped. Encoding it through encode_k_mpint would give a
            // different hash for some values.
            tovelsshpriv_wire_put_string(&w, k, sizeof k);
            st.k_encoded = tovelsshpriv_wire_writer_take(&w, &st.k_encoded_length);
            if (!st.k_encoded)
                rc = fail(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate buffer for K");
        }
        tovelsshpriv_wipe(k, sizeof k);
    }
    // Errors above are collected in rc and not returned at once, so this wipe is reached on
    // failure as well as on success.
    tovelsshpriv_wipe(secrets, sizeof secrets);
    if (rc != 0)
        return rc;

    TovelSSHWireWriter middle;
    tovelsshpriv_wire_writer_init(&middle, HASH_INPUT_LIMIT);
    // Skips the type byte and the 4-byte length in the stored message, leaving exactly the public
    // value that was sent: 1221 - 5 = 1216 bytes for the hybrid, 37 - 5 = 32 otherwise.
    tovelsshpriv_wire_put_string(&middle, st.init_message + 5, st.init_message_length - 5); // Q_C
    tovelsshpriv_wire_put_string(&middle, server_value, server_value_length);              // Q_S
    rc = middle.error ? middle.error : exchange_hash(session, work, middle);
    tovelsshpriv_wire_writer_free(&middle);
    // A hashing failure and a rejected signature are reported with the same code here. NEWKEYS is
    // not sent in either case.
    if (rc != 0 || verify(session, work, signature, signature_length) != 0)
        return fail(session, LIBSSH2_ERROR_HOSTKEY_SIGN, "Unable to verify hostkey signature curve25519");
    return tovelsshpriv_kex_send_newkeys(session, work);
}

// ---------------------------------------------------------------- ECDH

int ecdh_reply(TovelSSHSession *session, TovelSSHKexWork *work);

// Waits for the same message number as the X25519 family but continues in ecdh_reply.
int ecdh_await_reply(TovelSSHSession *, TovelSSHKexWork *work) {
    return tovelsshpriv_kex_expect(work, MSG_KEX_ECDH_REPLY, &work->method_state.reply,
                                   &work->method_state.reply_length, ecdh_reply);
}

// Follows the same order as x25519_reply. The size of the server's point depends on the curve, so
// its length travels with it into the shared secret call instead of being compared with a
// constant.
int ecdh_reply(TovelSSHSession *session, TovelSSHKexWork *work) {
    TovelSSHKexMethodState &st = work->method_state;
    if (st.reply_length <= 4)
        return fail(session, LIBSSH2_ERROR_HOSTKEY_INIT, "Host key data is too short");
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, st.reply, st.reply_length);
    tovelsshpriv_wire_skip(&r, 1);
    const unsigned char *host_key, *server_point, *signature;
    size_t host_key_length, server_point_length, signature_length;
    if (tovelsshpriv_wire_get_string(&r, &host_key, &host_key_length) != 0)
        return fail(session, LIBSSH2_ERROR_HOSTKEY_INIT, "Host key data is too short");
    if (keep_host_key(session, host_key, host_key_length) != 0)
        return fail(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for a copy of the host ECDH key");
    if (init_host_key(session) != 0)
        return fail(session, LIBSSH2_ERROR_HOSTKEY_INIT, "Unable to initialize hostkey importer ECDH");
    if (tovelsshpriv_wire_get_string(&r, &server_point, &server_point_length) != 0)
        return fail(session, LIBSSH2_ERROR_PROTO, "Unexpected key length ECDH");
    if (tovelsshpriv_wire_get_string(&r, &signature, &signature_length) != 0)
        return fail(session, LIBSSH2_ERROR_HOSTKEY_INIT, "Unexpected ECDH server sig length");
    TovelSSHBignum *secret = tovelsshpriv_bn_new();
    // This branch is also entered when the bignum could not be allocated, so both cases are
    // reported as a key exchange failure.
    if (!secret || tovelsshpriv_ecdh_shared_secret(session, secret, st.ec_key, server_point, server_point_length) != 0) {
        tovelsshpriv_bn_free(secret);
        return fail(session, LIBSSH2_ERROR_KEX_FAILURE, "Unable to create ECDH shared secret");
    }
    // The bignum is released before rc is examined, so neither outcome leaks it.
    int rc = encode_k_bignum(st, secret);
    tovelsshpriv_bn_free(secret);
    if (rc != 0)
        return fail(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate buffer for ECDH K");
    TovelSSHWireWriter middle;
    tovelsshpriv_wire_writer_init(&middle, HASH_INPUT_LIMIT);
    // These are the same client_public bytes that tovelsshpriv_kex_ecdh_start placed in the init
    // message, as the server hashes what it received.
    tovelsshpriv_wire_put_string(&middle, st.client_public, st.client_public_length);
    tovelsshpriv_wire_put_string(&middle, server_point, server_point_length);
    rc = middle.error ? middle.error : exchange_hash(session, work, middle);
    tovelsshpriv_wire_writer_free(&middle);
    if (rc != 0 || verify(session, work, signature, signature_length) != 0)
        return fail(session, LIBSSH2_ERROR_HOSTKEY_SIGN, "Unable to verify hostkey signature ECDH");
    return tovelsshpriv_kex_send_newkeys(session, work);
}

// ---------------------------------------------------------------- Diffie-Hellman

int dh_reply(TovelSSHSession *session, TovelSSHKexWork *work);
int dh_group_received(TovelSSHSession *session, TovelSSHKexWork *work);

// Used for group exchange, where the server must supply p and g before the client can compute e.
int dh_await_group(TovelSSHSession *, TovelSSHKexWork *work) {
    return tovelsshpriv_kex_expect(work, MSG_KEX_DH_GEX_GROUP, &work->method_state.group_packet,
                                   &work->method_state.group_packet_length, dh_group_received);
}

// The expected type comes from the state because both DH variants share this step: 31 for a fixed
// group, 33 after a group exchange.
int dh_await_reply(TovelSSHSession *, TovelSSHKexWork *work) {
    return tovelsshpriv_kex_expect(work, work->method_state.reply_type, &work->method_state.reply,
                                   &work->method_state.reply_length, dh_reply);
}

// Turns the server's group packet into st.p and st.g, keeps their wire form for the hash, and then
// joins the path shared with the fixed groups.
int dh_group_received(TovelSSHSession *session, TovelSSHKexWork *work) {
    TovelSSHKexMethodState &st = work->method_state;
    // One type byte and two 4-byte mpint lengths make 9 bytes the least that can be parsed.
    if (st.group_packet_length <= 8)
        return fail(session, LIBSSH2_ERROR_PROTO, "Unexpected DH group packet length");
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, st.group_packet, st.group_packet_length);
    tovelsshpriv_wire_skip(&r, 1);
    // Marks where the encoded p begins, just after the type byte, so that both mpints can be
    // copied later with their length fields.
    const size_t start = r.offset;
    const unsigned char *p, *g;
    size_t p_length, g_length;
    if (tovelsshpriv_wire_get_mpint(&r, &p, &p_length) != 0)
        return fail(session, LIBSSH2_ERROR_PROTO, "Unexpected DH group value p");
    if (tovelsshpriv_wire_get_mpint(&r, &g, &g_length) != 0)
        return fail(session, LIBSSH2_ERROR_PROTO, "Unexpected DH group value g");
    if (tovelsshpriv_bn_from_bin(st.p, p, p_length) != 0)
        return fail(session, LIBSSH2_ERROR_PROTO, "Invalid DH group p");
    // The size is checked before any key is generated with this modulus. A 1024-bit p is refused,
    // while 2048 and 4096 bits are both accepted.
    const size_t bits = tovelsshpriv_bn_bits(st.p);
    if (bits < GEX_MIN || bits > GEX_MAX)
        return fail(session, LIBSSH2_ERROR_PROTO, "DH group p out of range");
    if (tovelsshpriv_bn_from_bin(st.g, g, g_length) != 0)
        return fail(session, LIBSSH2_ERROR_PROTO, "Invalid DH group g");
    // Covers p and g exactly as received. For a 2048-bit p and g = 2 this is (4 + 257) + (4 + 1) =
    // 266 bytes, the 257th byte of p being its leading zero.
    st.group_message_length = r.offset - start;
    // A non-null group_message also tells dh_reply that this was a group exchange, so it must not
    // be set for fixed groups.
    st.group_message = copy_bytes(st.group_packet + start, st.group_message_length);
    if (!st.group_message)
        return fail(session, LIBSSH2_ERROR_ALLOC, "Failed to allocate DH group parameters");
    // Both types must be set before the call below: it writes init_type into the message, and
    // dh_await_reply reads reply_type.
    st.init_type = MSG_KEX_DH_GEX_INIT;
    st.reply_type = MSG_KEX_DH_GEX_REPLY;
    return tovelsshpriv_kex_dh_exchange(session, work);
}

// Handles the server's reply for fixed groups and group exchange alike. It parses K_S, f and the
// signature, computes K from f, and hashes and verifies before NEWKEYS goes out.
int dh_reply(TovelSSHSession *session, TovelSSHKexWork *work) {
    TovelSSHKexMethodState &st = work->method_state;
    if (st.reply_length <= 4)
        return fail(session, LIBSSH2_ERROR_PROTO, "Unexpected packet length DH-SHA");
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, st.reply, st.reply_length);
    tovelsshpriv_wire_skip(&r, 1);
    const unsigned char *host_key, *signature;
    size_t host_key_length, signature_length;
    if (tovelsshpriv_wire_get_string(&r, &host_key, &host_key_length) != 0)
        return fail(session, LIBSSH2_ERROR_PROTO, "Unexpected packet length DH-SHA");
    if (keep_host_key(session, host_key, host_key_length) != 0)
        return fail(session, LIBSSH2_ERROR_ALLOC, "Could not copy host key");
    // Tested separately so that a missing host key method yields a protocol error; init_host_key
    // would report the same condition as an import failure.
    if (!session->hostkey)
        return fail(session, LIBSSH2_ERROR_PROTO, "hostkey is NULL");
    if (init_host_key(session) != 0)
        return fail(session, LIBSSH2_ERROR_HOSTKEY_INIT, "Unable to initialize hostkey importer DH-SHA");
    // Remembers where f starts, including its length field, because the hash takes the received
    // encoding and not a re-encoded number.
    const size_t f_start = r.offset;
    TovelSSHBignum *f = nullptr;
    // On success this function owns f, so each exit from here until it is freed below has to
    // release it.
    int rc = tovelsshpriv_wire_get_mpint_bn(&r, &f);
    if (rc != 0)
        return fail(session, LIBSSH2_ERROR_HOSTKEY_INIT,
                    rc == LIBSSH2_ERROR_ALLOC ? "Invalid DH-SHA f value" : "Unable to get DH-SHA f value");
    const unsigned char *f_encoded = st.reply + f_start;
    const size_t f_encoded_length = r.offset - f_start;
    if (tovelsshpriv_wire_get_string(&r, &signature, &signature_length) != 0) {
        tovelsshpriv_bn_free(f);
        return fail(session, LIBSSH2_ERROR_HOSTKEY_INIT, "Unable to get DH-SHA h sig");
    }
    TovelSSHBignum *k = tovelsshpriv_bn_new();
    // Combines the private exponent held in st.dh with the server's f modulo p. A failure here,
    // including a failed allocation of k, is reported as an invalid f.
    if (!k || tovelsshpriv_dh_secret(&st.dh, k, f, st.p) != 0) {
        tovelsshpriv_bn_free(k);
        tovelsshpriv_bn_free(f);
        return fail(session, LIBSSH2_ERROR_KEX_FAILURE, "Invalid DH-SHA f value");
    }
    tovelsshpriv_bn_free(f);
    rc = encode_k_bignum(st, k);
    tovelsshpriv_bn_free(k);
    if (rc != 0)
        return fail(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate buffer for DH-SHA K");

    TovelSSHWireWriter middle;
    tovelsshpriv_wire_writer_init(&middle, HASH_INPUT_LIMIT);
    // Group exchange hashes the three requested sizes, then p and g, ahead of e and f. Fixed
    // groups contribute e and f alone, since both sides already know the group.
    if (st.group_message) {
        tovelsshpriv_wire_put_u32(&middle, GEX_MIN);
        tovelsshpriv_wire_put_u32(&middle, GEX_PREFERRED);
        tovelsshpriv_wire_put_u32(&middle, GEX_MAX);
        tovelsshpriv_wire_put_bytes(&middle, st.group_message, st.group_message_length);
    }
    // Skipping one byte drops the message type but keeps the length field of e, so the bytes are
    // appended without another prefix.
    tovelsshpriv_wire_put_bytes(&middle, st.init_message + 1, st.init_message_length - 1); // e as sent
    tovelsshpriv_wire_put_bytes(&middle, f_encoded, f_encoded_length);                     // f as received
    rc = middle.error ? middle.error : exchange_hash(session, work, middle);
    tovelsshpriv_wire_writer_free(&middle);
    if (rc != 0)
        return fail(session, LIBSSH2_ERROR_HASH_CALC, "kex: failed to calculate hash");
    if (verify(session, work, signature, signature_length) != 0)
        return fail(session, LIBSSH2_ERROR_HOSTKEY_SIGN, "Unable to verify hostkey signature DH-SHA");
    return tovelsshpriv_kex_send_newkeys(session, work);
}

} // namespace

extern "C" {

int tovelsshpriv_kex_x25519_start(TovelSSHSession *session, TovelSSHKexWork *work) {
    TovelSSHKexMethodState &st = work->method_state;
    const TovelSSHKexMethod *method = work->method;
    // The name check accepts three methods. After it, method->hybrid alone selects the message
    // layout, here and again in x25519_reply.
    if (!method || (std::strcmp(method->name, "mlkem768x25519-sha256") != 0 &&
                    std::strcmp(method->name, "curve25519-sha256") != 0 &&
                    std::strcmp(method->name, "curve25519-sha256@libssh.org") != 0))
        return fail(session, LIBSSH2_ERROR_SOCKET_NONE, "Unknown KEX curve25519 curve type");
    // The keys go straight into the method state, so the error returns below leave them for
    // tovelsshpriv_kex_method_cleanup to release.
    if (tovelsshpriv_x25519_keypair(session, &st.client_public, &st.client_private) != 0)
        return fail(session, -1, "Unable to create private key");
    st.client_public_length = X25519_BYTES;
    const size_t value = method->hybrid ? HYBRID_INIT_VALUE : X25519_BYTES;
    // Type byte, 4-byte length and value: 5 + 32 = 37 bytes, or 5 + 1216 = 1221 for the hybrid.
    st.init_message_length = 5 + value;
    st.init_message = static_cast<unsigned char *>(std::calloc(1, st.init_message_length));
    if (!st.init_message) {
        // Keeps the length consistent with the null pointer, because cleanup passes both to
        // release.
        st.init_message_length = 0;
        return fail(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate hybrid key exchange request");
    }
    st.init_message[0] = MSG_KEX_ECDH_INIT;
    tovelsshpriv_store_u32(st.init_message + 1, static_cast<uint32_t>(value));
    // The ML-KEM public key is written directly into the message behind the 5-byte header. The
    // matching private key stays in st.mlkem_key until the reply is decapsulated.
    if (method->hybrid && tovelsshpriv_mlkem_keypair(&st.mlkem_key, st.init_message + 5) != 0)
        return fail(session, LIBSSH2_ERROR_KEX_FAILURE, "Unable to create ML-KEM-768 key");
    // Counting from the end works for both layouts: offset 5 in the plain message, 1221 - 32 =
    // 1189 in the hybrid one, right behind the ML-KEM key.
    std::memcpy(st.init_message + st.init_message_length - X25519_BYTES, st.client_public, X25519_BYTES);
    // The message stays in the state after it is sent, because x25519_reply takes Q_C from it for
    // the exchange hash.
    return tovelsshpriv_kex_set_output(work, st.init_message, st.init_message_length, x25519_await_reply);
}

int tovelsshpriv_kex_ecdh_start(TovelSSHSession *session, TovelSSHKexWork *work) {
    TovelSSHKexMethodState &st = work->method_state;
    // Without a method the value -1 falls outside the range check that follows. That check relies
    // on the curve constants being consecutive from P-256 to P-521.
    const int curve = work->method ? work->method->parameter : -1;
    if (curve < TOVELSSH_CURVE_P256 || curve > TOVELSSH_CURVE_P521)
        return fail(session, LIBSSH2_ERROR_SOCKET_NONE, "Unknown KEX nistp curve type");
    if (tovelsshpriv_ecdh_keypair(session, curve, &st.ec_key, &st.client_public, &st.client_public_length) != 0)
        return fail(session, -1, "Unable to create private key");
    TovelSSHWireWriter w;
    // The limit is the exact message size: type byte, 4-byte length and the point. A 65-byte point
    // gives 70 bytes.
    tovelsshpriv_wire_writer_init(&w, 5 + st.client_public_length);
    tovelsshpriv_wire_put_u8(&w, MSG_KEX_ECDH_INIT);
    tovelsshpriv_wire_put_string(&w, st.client_public, st.client_public_length);
    st.init_message = tovelsshpriv_wire_writer_take(&w, &st.init_message_length);
    if (!st.init_message)
        return fail(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory");
    return tovelsshpriv_kex_set_output(work, st.init_message, st.init_message_length, ecdh_await_reply);
}

int tovelsshpriv_kex_dh_gex_start(TovelSSHSession *session, TovelSSHKexWork *work) {
    TovelSSHKexMethodState &st = work->method_state;
    // Both numbers are created empty here and filled by dh_group_received once the server has
    // chosen a group.
    st.p = tovelsshpriv_bn_new();
    st.g = tovelsshpriv_bn_new();
    if (!st.p || !st.g)
        return fail(session, LIBSSH2_ERROR_ALLOC, "Failed to allocate DH group parameters");
    // The request is the type byte followed by three 32-bit sizes at offsets 1, 5 and 9, 13 bytes
    // in all. The whole array is sent, so its size must match this layout.
    st.group_request[0] = MSG_KEX_DH_GEX_REQUEST;
    tovelsshpriv_store_u32(st.group_request + 1, GEX_MIN);
    tovelsshpriv_store_u32(st.group_request + 5, GEX_PREFERRED);
    tovelsshpriv_store_u32(st.group_request + 9, GEX_MAX);
    return tovelsshpriv_kex_set_output(work, st.group_request, sizeof st.group_request, dh_await_group);
}

int tovelsshpriv_kex_dh_group_start(TovelSSHSession *session, TovelSSHKexWork *work) {
    TovelSSHKexMethodState &st = work->method_state;
    st.g = tovelsshpriv_bn_new();
    if (!st.g)
        return fail(session, LIBSSH2_ERROR_ALLOC, "Failed to allocate key state g.");
    st.p = tovelsshpriv_bn_new();
    // The method's parameter selects the built-in group. An unknown group, a missing method and a
    // failed allocation all end in the same error.
    if (!st.p || !work->method || tovelsshpriv_dh_group(work->method->parameter, st.p, st.g) != 0)
        return fail(session, LIBSSH2_ERROR_ALLOC, "Failed to allocate key state p.");
    // Fixed groups need no group packet, so the exchange starts at once with types 30 and 31.
    st.init_type = MSG_KEXDH_INIT;
    st.reply_type = MSG_KEXDH_REPLY;
    return tovelsshpriv_kex_dh_exchange(session, work);
}

// Common to both DH variants. The caller must have set st.p, st.g, init_type and reply_type; this
// step generates the key pair and queues e.
int tovelsshpriv_kex_dh_exchange(TovelSSHSession *session, TovelSSHKexWork *work) {
    TovelSSHKexMethodState &st = work->method_state;
    if (tovelsshpriv_bn_bits(st.p) > DH_MODULUS_MAX_BITS)
        return fail(session, LIBSSH2_ERROR_INVAL, "dh modulus value is too large");
    st.e = tovelsshpriv_bn_new();
    tovelsshpriv_dh_init(&st.dh);
    if (!st.e || tovelsshpriv_dh_key_pair(&st.dh, st.e, st.g, st.p) != 0)
        return fail(session, LIBSSH2_ERROR_KEX_FAILURE, "dh key pair generation failed");
    TovelSSHWireWriter w;
    // Type byte, 4-byte length and one possible leading zero come on top of the magnitude. A
    // 512-byte e therefore needs at most 518 bytes.
    tovelsshpriv_wire_writer_init(&w, 6 + tovelsshpriv_bn_bytes(st.e));
    tovelsshpriv_wire_put_u8(&w, st.init_type);
    tovelsshpriv_wire_put_mpint_bn(&w, st.e);
    if (w.error) {
        // The code is derived before the writer is freed. Errors other than a failed allocation
        // are reported as out of boundary.
        int code = w.error == LIBSSH2_ERROR_ALLOC ? LIBSSH2_ERROR_ALLOC : LIBSSH2_ERROR_OUT_OF_BOUNDARY;
        tovelsshpriv_wire_writer_free(&w);
        return fail(session, code, code == LIBSSH2_ERROR_ALLOC ? "Out of memory error" : "Can't write exchange_state->e");
    }
    st.init_message = tovelsshpriv_wire_writer_take(&w, &st.init_message_length);
    if (!st.init_message)
        return fail(session, LIBSSH2_ERROR_ALLOC, "Out of memory error");
    return tovelsshpriv_kex_set_output(work, st.init_message, st.init_message_length, dh_await_reply);
}

// Serves every method, each of which fills a different subset of the state. Pointers are cleared
// after release so that the state can be reused without referring to freed memory. Code that needs
// K or the exchange hash must take them before this runs, since both are wiped.
void tovelsshpriv_kex_method_cleanup(TovelSSHSession *session, TovelSSHKexWork *work) {
    TovelSSHKexMethodState &st = work->method_state;
    // Filled by the X25519 methods, which is why the size is fixed at 32. client_public is also
    // set by ECDH, so it is tested separately. Both go back through the session's release
    // functions, unlike the buffers below.
    if (st.client_private)
        tovelsshpriv_session_release_secret(session, st.client_private, X25519_BYTES);
    if (st.client_public)
        tovelsshpriv_session_release(session, st.client_public);
    st.client_private = nullptr;
    st.client_public = nullptr;
    st.client_public_length = 0;
    tovelsshpriv_mlkem_free(st.mlkem_key);
    st.mlkem_key = nullptr;
    tovelsshpriv_ecdh_free(st.ec_key);
    st.ec_key = nullptr;
    tovelsshpriv_bn_free(st.p);
    tovelsshpriv_bn_free(st.g);
    tovelsshpriv_bn_free(st.e);
    st.p = st.g = st.e = nullptr;
    tovelsshpriv_dh_dtor(&st.dh);
    release(st.group_message, st.group_message_length);
    release(st.group_packet, st.group_packet_length);
    release(st.init_message, st.init_message_length);
    release(st.reply, st.reply_length);
    release(st.k_encoded, st.k_encoded_length);
    release(st.server_newkeys, st.server_newkeys_length);
    // The hash is an array inside the state, so it is overwritten in place over its full capacity,
    // whatever digest length was used.
    tovelsshpriv_wipe(st.exchange_hash, sizeof st.exchange_hash);
}

} // extern "C"
