// Host-key methods: ECDSA on the three NIST curves and RSA with SHA-2, each
// also in its OpenSSH certificate form (whose embedded key is used).
#include "key_private.h"
#include "method_tables.h"
#include "tovelssh/ssh_errors.h"
#include "transport/wire_buffer.h"

#include <cstring>

namespace {

struct HostKeyRow {
    const char *name;
    const char *signature_name;
    const char *key_type;
    int hash;
    int kind; // TOVELSSH_KEY_*
};

// The position of a row is the template argument of its functions, so a new row also needs a
// make<> entry and a pointer in table.
constexpr HostKeyRow rows[] = {
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", TOVELSSH_HASH_SHA256, TOVELSSH_KEY_ECDSA_P256},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", TOVELSSH_HASH_SHA384, TOVELSSH_KEY_ECDSA_P384},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", TOVELSSH_HASH_SHA512, TOVELSSH_KEY_ECDSA_P521},
    {"rsa-sha2-512", "rsa-sha2-512", "ssh-rsa", TOVELSSH_HASH_SHA512, TOVELSSH_KEY_RSA},
    {"rsa-sha2-256", "rsa-sha2-256", "ssh-rsa", TOVELSSH_HASH_SHA256, TOVELSSH_KEY_RSA},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
     TOVELSSH_HASH_SHA256, TOVELSSH_KEY_ECDSA_P256},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
     TOVELSSH_HASH_SHA384, TOVELSSH_KEY_ECDSA_P384},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com",
     TOVELSSH_HASH_SHA512, TOVELSSH_KEY_ECDSA_P521},
    {"rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-512", "ssh-rsa-cert-v01@openssh.com", TOVELSSH_HASH_SHA512,
     TOVELSSH_KEY_RSA},
    {"rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-256", "ssh-rsa-cert-v01@openssh.com", TOVELSSH_HASH_SHA256,
     TOVELSSH_KEY_RSA},
};
constexpr int ROW_COUNT = sizeof rows / sizeof rows[0];

// Clearing the slot prevents a second release of the same key. The init functions call this first,
// so the slot must hold null or a key, never an uninitialised value.
void release(void **abstract) {
    tovelsshpriv_key_free(static_cast<TovelSSHKey *>(*abstract));
    *abstract = nullptr;
}

// The callbacks are not told which method they serve, so each row gets its own instance with the
// index compiled in.
template <int I>
int init(TovelSSHSession *, const unsigned char *blob, size_t length, void **abstract) {
    release(abstract);
    TovelSSHKey *key = nullptr;
    if (tovelsshpriv_key_from_blob(blob, length, rows[I].key_type, &key) != 0)
        return -1;
    // The blob's type name was matched by the reader; this also ties the key that was loaded to
    // the row's curve.
    if (key->kind != rows[I].kind) {
        tovelsshpriv_key_free(key);
        return -1;
    }
    *abstract = key;
    return 0;
}

template <int I>
int init_private_memory(TovelSSHSession *session, const char *text, size_t length, const char *, void **abstract) {
    release(abstract);
    TovelSSHKey *key = nullptr;
    // The readers accept the whole family, so a P-384 key loads here even for the nistp256 method.
    // The kind test below then rejects it with LIBSSH2_ERROR_FILE.
    int rc = rows[I].kind == TOVELSSH_KEY_RSA ? tovelsshpriv_rsa_from_memory(&key, session, text, length)
                                               : tovelsshpriv_ecdsa_from_memory(&key, session, text, length);
    if (rc != 0)
        return rc;
    if (key->kind != rows[I].kind) {
        tovelsshpriv_key_free(key);
        return LIBSSH2_ERROR_FILE;
    }
    *abstract = key;
    return 0;
}

// Reads the file and continues as for text in memory, so the same kind test and error codes apply.
// The passphrase is passed on, but the memory variant ignores it.
template <int I>
int init_private_file(TovelSSHSession *session, const char *path, const char *passphrase, void **abstract) {
    char *text = nullptr;
    size_t length = 0;
    int rc = tovelsshpriv_key_file_read(session, path, &text, &length);
    if (rc != 0)
        return rc;
    rc = init_private_memory<I>(session, text, length, passphrase, abstract);
    tovelsshpriv_wipe_free(text, TOVELSSH_KEY_TEXT_MAX);
    return rc;
}

template <int I>
int sig_verify(TovelSSHSession *, const unsigned char *signature, size_t signature_length, const unsigned char *data,
               size_t data_length, void **abstract) {
    auto *key = static_cast<TovelSSHKey *>(*abstract);
    if (!key)
        return -1;
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, signature, signature_length);
    const unsigned char *raw;
    size_t raw_length;
    // The blob must be exactly the algorithm name and the raw signature, with nothing after them.
    // Certificate rows expect the plain name here, for example "ecdsa-sha2-nistp256".
    if (tovelsshpriv_wire_expect_string(&r, rows[I].signature_name) != 0 ||
        tovelsshpriv_wire_get_string(&r, &raw, &raw_length) != 0 || tovelsshpriv_wire_remaining(&r) != 0)
        return -1;
    return tovelsshpriv_key_verify(key, rows[I].hash, raw, raw_length, data, data_length);
}

// Returns the raw signature without the name that sig_verify expects in front, so a caller
// checking its own signature must wrap it first. The slot must hold a key loaded by one of the
// private init functions.
template <int I>
int sign(TovelSSHSession *session, unsigned char **signature, size_t *signature_length, const unsigned char *data,
         size_t data_length, void **abstract) {
    auto *key = static_cast<TovelSSHKey *>(*abstract);
    if (!key)
        return -1;
    return tovelsshpriv_key_sign(session, key, rows[I].hash, data, data_length, signature, signature_length);
}

void dtor(TovelSSHSession *, void **abstract) { release(abstract); }

template <int I>
constexpr TovelSSHHostKeyMethod make() {
    return {rows[I].name,       rows[I].signature_name,  rows[I].key_type, rows[I].hash, init<I>,
            init_private_memory<I>, init_private_file<I>, sig_verify<I>,     sign<I>,       dtor};
}

const TovelSSHHostKeyMethod methods[] = {make<0>(), make<1>(), make<2>(), make<3>(), make<4>(),
                                         make<5>(), make<6>(), make<7>(), make<8>(), make<9>()};
// Fails the build when a row is added without its make<> entry. It does not cover the pointer
// table below, which has to be extended by hand.
static_assert(sizeof methods / sizeof methods[0] == ROW_COUNT);

const TovelSSHHostKeyMethod *const table[] = {&methods[0], &methods[1], &methods[2], &methods[3], &methods[4],
                                              &methods[5], &methods[6], &methods[7], &methods[8], &methods[9],
                                              nullptr};

} // namespace

extern "C" {

const TovelSSHHostKeyMethod *const *tovelsshpriv_hostkey_methods(void) { return table; }

// Finds methods by their own name, not by key type: "rsa-sha2-256" is found, while "ssh-rsa" gives
// nullptr.
const TovelSSHHostKeyMethod *tovelsshpriv_hostkey_method_find(const char *name, size_t length) {
    if (!name)
        return nullptr;
    for (const TovelSSHHostKeyMethod *const *m = table; *m; ++m)
        if (std::strlen((*m)->name) == length && std::memcmp((*m)->name, name, length) == 0)
            return *m;
    return nullptr;
}

} // extern "C"
