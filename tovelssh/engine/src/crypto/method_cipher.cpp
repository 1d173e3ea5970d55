// Cipher, MAC and compression methods of the SSH transport on OpenSSL EVP.
#include "crypto_internal.hpp"
#include "crypto_kex.h"
#include "method_tables.h"
#include "tovelssh/ssh_errors.h"
#include "transport/session_record.h"
#include "transport/wire_buffer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The lysator name is an older alias of AES-256-CBC. GCM names give nullptr, as those methods are
// set up by gcm_init.
const EVP_CIPHER *evp_cipher(std::string_view name) {
    if (name == "aes128-ctr") return EVP_aes_128_ctr();
    if (name == "aes192-ctr") return EVP_aes_192_ctr();
    if (name == "aes256-ctr") return EVP_aes_256_ctr();
    if (name == "aes128-cbc") return EVP_aes_128_cbc();
    if (name == "aes192-cbc") return EVP_aes_192_cbc();
    if (name == "aes256-cbc" || name == "rijndael-cbc@lysator.liu.se") return EVP_aes_256_cbc();
    return nullptr;
}

// Stores the context in the slot only when setup has succeeded, so after a failure the slot is
// null. EVP reads 16 bytes of IV and 16, 24 or 32 bytes of key, depending on the cipher the name
// selects.
int block_init(TovelSSHSession *, const TovelSSHCipherMethod *method, const unsigned char *iv,
               const unsigned char *key, bool encrypt, void **abstract) {
    *abstract = nullptr;
    const EVP_CIPHER *cipher = evp_cipher(method->name);
    EVP_CIPHER_CTX *ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
    if (!ctx)
        return -1;
    // With padding on, a CBC decryption would hold back its last block: 32 bytes in would give 16
    // out, and the length test in block_crypt would fail.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return -1;
    }
    *abstract = ctx;
    return 0;
}

// Works in place and never finalises the context, so the CBC chain or CTR counter runs on from one
// call to the next. Calls must therefore follow the order of the byte stream. The direction was
// fixed in block_init.
int block_crypt(TovelSSHSession *, uint32_t, unsigned char *buffer, size_t length, void **abstract, int) {
    auto *ctx = static_cast<EVP_CIPHER_CTX *>(*abstract);
    int written = 0;
    // Whole AES blocks only, for CTR too, whose EVP block size is 1.
    if (!ctx || length > INT_MAX || length % 16 != 0)
        return -1;
    // Zero passes the multiple-of-16 test above, whereas 24 is refused there.
    if (length == 0)
        return 0;
    // An EVP failure gives the decrypt code in both directions, since the direction is not known
    // here; refused arguments give -1 instead.
    return EVP_CipherUpdate(ctx, buffer, &written, buffer, static_cast<int>(length)) == 1 &&
                   static_cast<size_t>(written) == length
               ? 0
               : LIBSSH2_ERROR_DECRYPT;
}

// EVP_CIPHER_CTX_free accepts null, so this may follow a failed init or an earlier release.
void block_dtor(TovelSSHSession *, void **abstract) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(*abstract));
    *abstract = nullptr;
}

// One direction's GCM key; the direction is fixed when the key is made.
struct GcmDirection {
    TovelSSHGcmKey key;
    // Kept here because the crypt callback is not told the direction.
    bool encrypt;
};

// Serves both GCM methods, taking the key size from the method row. The slot is set last, so a
// failed setup leaves it null.
int gcm_init(TovelSSHSession *, const TovelSSHCipherMethod *method, const unsigned char *iv,
             const unsigned char *key, bool encrypt, void **abstract) {
    *abstract = nullptr;
    auto *gcm = static_cast<GcmDirection *>(std::calloc(1, sizeof(GcmDirection)));
    if (!gcm)
        return -1;
    if (tovelsshpriv_gcm_init(&gcm->key, iv, key, static_cast<size_t>(method->key_length)) != 0) {
        std::free(gcm);
        return -1;
    }
    gcm->encrypt = encrypt;
    *abstract = gcm;
    return 0;
}

int gcm_crypt(TovelSSHSession *, uint32_t, unsigned char *buffer, size_t length, void **abstract, int) {
    auto *gcm = static_cast<GcmDirection *>(*abstract);
    return gcm ? tovelsshpriv_gcm_crypt(&gcm->key, buffer, length, gcm->encrypt) : -1;
}

// GCM packets carry their length unencrypted, as additional authenticated data, so it can be read
// before the packet is decrypted and without the key. Fewer than 4 bytes is reported as a short
// buffer and leaves *length untouched.
int gcm_packet_length(TovelSSHSession *, uint32_t, const unsigned char *data, size_t available, uint32_t *length,
                      void **) {
    if (available < 4)
        return LIBSSH2_ERROR_BUFFER_TOO_SMALL;
    *length = tovelsshpriv_load_u32(data);
    return 0;
}

void gcm_dtor(TovelSSHSession *, void **abstract) {
    auto *gcm = static_cast<GcmDirection *>(*abstract);
    if (gcm) {
        // The key state lives inside the structure, so it is released before the structure is.
        tovelsshpriv_gcm_free(&gcm->key);
        std::free(gcm);
    }
    *abstract = nullptr;
}

constexpr int GCM_FLAGS = TOVELSSH_CIPHER_INTEGRATED_MAC | TOVELSSH_CIPHER_FULL_PACKET | TOVELSSH_CIPHER_LENGTH_AAD;

const TovelSSHCipherMethod aes256_gcm = {"aes256-gcm@openssh.com", 16, 12, 32, GCM_FLAGS, 16,
                                         gcm_init, gcm_crypt, gcm_packet_length, gcm_dtor};
// Differs from the AES-256 row only in its name and its key length of 16, which gcm_init passes
// on.
const TovelSSHCipherMethod aes128_gcm = {"aes128-gcm@openssh.com", 16, 12, 16, GCM_FLAGS, 16,
                                         gcm_init, gcm_crypt, gcm_packet_length, gcm_dtor};
// In the CTR and CBC rows the key length must agree with the cipher evp_cipher picks for the name.
// They have no length reader, because these modes encrypt the packet length along with the rest.
const TovelSSHCipherMethod aes256_ctr = {"aes256-ctr", 16, 16, 32, 0, 0, block_init, block_crypt, nullptr, block_dtor};
const TovelSSHCipherMethod aes192_ctr = {"aes192-ctr", 16, 16, 24, 0, 0, block_init, block_crypt, nullptr, block_dtor};
const TovelSSHCipherMethod aes128_ctr = {"aes128-ctr", 16, 16, 16, 0, 0, block_init, block_crypt, nullptr, block_dtor};
const TovelSSHCipherMethod aes256_cbc = {"aes256-cbc", 16, 16, 32, 0, 0, block_init, block_crypt, nullptr, block_dtor};
const TovelSSHCipherMethod rijndael_cbc = {"rijndael-cbc@lysator.liu.se", 16, 16, 32, 0, 0,
                                           block_init, block_crypt, nullptr, block_dtor};
const TovelSSHCipherMethod aes192_cbc = {"aes192-cbc", 16, 16, 24, 0, 0, block_init, block_crypt, nullptr, block_dtor};
const TovelSSHCipherMethod aes128_cbc = {"aes128-cbc", 16, 16, 16, 0, 0, block_init, block_crypt, nullptr, block_dtor};

// The closing nullptr is what ends the loop in find, so new rows go before it.
const TovelSSHCipherMethod *const cipher_table[] = {&aes256_gcm, &aes128_gcm, &aes256_ctr, &aes192_ctr, &aes128_ctr,
                                                    &aes256_cbc, &rijndael_cbc, &aes192_cbc, &aes128_cbc, nullptr};

// HMAC with the key kept in an EVP_MAC context; each packet re-initialises it
// with the same key.
struct MacState {
    EVP_MAC_CTX *ctx;
    int output; // full HMAC length
};

// Hash selects both the digest and the key length, as the SSH HMAC methods use a key as long as
// the hash output: 32 bytes for SHA-256, 20 for SHA-1.
template <int Hash>
int mac_init(TovelSSHSession *, const unsigned char *key, void **abstract) {
    *abstract = nullptr;
    const char *name = tovelssh::crypto::digest_name(Hash);
    EVP_MAC *mac = tovelssh::crypto::hmac();
    if (!name || !mac)
        return -1;
    auto *state = static_cast<MacState *>(std::calloc(1, sizeof(MacState)));
    // Stays null when the state could not be allocated, so the single test of ctx below covers
    // both allocations.
    EVP_MAC_CTX *ctx = state ? EVP_MAC_CTX_new(mac) : nullptr;
    // A size of 0 makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(name), 0),
                           OSSL_PARAM_construct_end()};
    size_t key_length = tovelsshpriv_hash_size(Hash);
    if (!ctx || EVP_MAC_init(ctx, key, key_length, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        std::free(state);
        return -1;
    }
    state->ctx = ctx;
    // An HMAC is as long as its hash, so the key length doubles as the output length that mac_hash
    // expects.
    state->output = static_cast<int>(key_length);
    *abstract = state;
    return 0;
}

// Computes the HMAC over sequence number, packet and extra, in that order. Truncated is the number
// of bytes to hand out, and 0 stands for the full length; out must have room for that many.
template <int Truncated>
int mac_hash(TovelSSHSession *, unsigned char *out, uint32_t sequence, const unsigned char *packet,
             size_t packet_length, const unsigned char *extra, size_t extra_length, void **abstract) {
    auto *state = static_cast<MacState *>(*abstract);
    if (!state)
        return -1;
    unsigned char sequence_bytes[4];
    tovelsshpriv_store_u32(sequence_bytes, sequence);
    unsigned char full[TOVELSSH_HASH_MAX_SIZE];
    size_t written = 0;
    // A null key restarts the context with the key and digest set by mac_init. Without the
    // restart, the context would still be in the finished state left by the previous packet. Empty
    // parts are skipped, so their pointers are not used.
    bool ok = EVP_MAC_init(state->ctx, nullptr, 0, nullptr) == 1 &&
              EVP_MAC_update(state->ctx, sequence_bytes, 4) == 1 &&
              (packet_length == 0 || EVP_MAC_update(state->ctx, packet, packet_length) == 1) &&
              (extra_length == 0 || EVP_MAC_update(state->ctx, extra, extra_length) == 1) &&
              EVP_MAC_final(state->ctx, full, &written, sizeof full) == 1 &&
              written == static_cast<size_t>(state->output);
    // The output is written only on success. For hmac-sha1-96, 20 bytes are computed and checked
    // against state->output, and then 12 are copied.
    if (ok)
        std::memcpy(out, full, Truncated ? static_cast<size_t>(Truncated) : written);
    tovelsshpriv_wipe(full, sizeof full);
    return ok ? 0 : -1;
}

void mac_dtor(TovelSSHSession *, void **abstract) {
    auto *state = static_cast<MacState *>(*abstract);
    if (state) {
        EVP_MAC_CTX_free(state->ctx);
        std::free(state);
    }
    *abstract = nullptr;
}

const TovelSSHMacMethod hmac_sha256 = {"hmac-sha2-256", 32, 32, false, mac_init<TOVELSSH_HASH_SHA256>, mac_hash<0>, mac_dtor};
// An etm row shares its functions with the plain row and differs in its name and the flag. The
// choice between MACing ciphertext and plaintext thus lies with the caller, who supplies the
// packet bytes.
const TovelSSHMacMethod hmac_sha256_etm = {"hmac-sha2-256-etm@openssh.com", 32, 32, true,
                                           mac_init<TOVELSSH_HASH_SHA256>, mac_hash<0>, mac_dtor};
const TovelSSHMacMethod hmac_sha512 = {"hmac-sha2-512", 64, 64, false, mac_init<TOVELSSH_HASH_SHA512>, mac_hash<0>, mac_dtor};
const TovelSSHMacMethod hmac_sha512_etm = {"hmac-sha2-512-etm@openssh.com", 64, 64, true,
                                           mac_init<TOVELSSH_HASH_SHA512>, mac_hash<0>, mac_dtor};
const TovelSSHMacMethod hmac_sha1 = {"hmac-sha1", 20, 20, false, mac_init<TOVELSSH_HASH_SHA1>, mac_hash<0>, mac_dtor};
const TovelSSHMacMethod hmac_sha1_etm = {"hmac-sha1-etm@openssh.com", 20, 20, true, mac_init<TOVELSSH_HASH_SHA1>,
                                         mac_hash<0>, mac_dtor};
// Sends 12 bytes but still takes the full 20-byte SHA-1 key.
const TovelSSHMacMethod hmac_sha1_96 = {"hmac-sha1-96", 12, 20, false, mac_init<TOVELSSH_HASH_SHA1>, mac_hash<12>, mac_dtor};

const TovelSSHMacMethod *const mac_table[] = {&hmac_sha256, &hmac_sha256_etm, &hmac_sha512, &hmac_sha512_etm,
                                              &hmac_sha1,   &hmac_sha1_etm,   &hmac_sha1_96, nullptr};

// There is no state to keep, so the slot is simply cleared; the remaining callbacks of this method
// are null and must not be called.
int comp_none_init(TovelSSHSession *, bool, void **abstract) {
    *abstract = nullptr;
    return 0;
}

const TovelSSHCompMethod comp_none = {"none", false, false, comp_none_init, nullptr, nullptr, nullptr};
const TovelSSHCompMethod *const comp_table[] = {&comp_none, nullptr};

// The name is given by length and need not be NUL-terminated. Comparing lengths first keeps memcmp
// in bounds and rules out prefixes: "hmac-sha1" does not match "hmac-sha1-96".
template <typename T>
const T *find(const T *const *table, const char *name, size_t length) {
    if (!name)
        return nullptr;
    for (; *table; ++table)
        if (std::strlen((*table)->name) == length && std::memcmp((*table)->name, name, length) == 0)
            return *table;
    return nullptr;
}

} // namespace

extern "C" {

// The tables and their rows are static, so callers neither free nor change them.
const TovelSSHCipherMethod *const *tovelsshpriv_cipher_methods(void) { return cipher_table; }
const TovelSSHMacMethod *const *tovelsshpriv_mac_methods(void) { return mac_table; }
const TovelSSHCompMethod *const *tovelsshpriv_comp_methods(void) { return comp_table; }

const TovelSSHCipherMethod *tovelsshpriv_cipher_method_find(const char *name, size_t length) {
    return find(cipher_table, name, length);
}
const TovelSSHMacMethod *tovelsshpriv_mac_method_find(const char *name, size_t length) {
    return find(mac_table, name, length);
}
const TovelSSHCompMethod *tovelsshpriv_comp_method_find(const char *name, size_t length) {
    return find(comp_table, name, length);
}

} // extern "C"
