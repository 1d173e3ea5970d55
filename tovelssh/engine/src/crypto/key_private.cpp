#include "key_private.h"

#include "crypto_internal.hpp"
#include "key_armor.hpp"
#include "tovelssh/ssh_errors.h"
#include "transport/wire_buffer.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace tovelssh::crypto;
using tovelssh::keys::armored_body;

namespace {

constexpr const char *TEXT_TOO_LARGE = "Private key is too large";
constexpr const char *TEXT_INVALID_OPENSSH = "Invalid OpenSSH private key";
constexpr const char *TEXT_ENCRYPTED =
    "Encrypted OpenSSH private key files are not supported; add the key to the SSH agent (ssh-add), or use an "
    "unencrypted ECDSA or RSA key file";
constexpr const char *TEXT_KEY_TYPE =
    "Ed25519 and security-key private key files cannot be used directly; add the key to the SSH agent "
    "(ssh-add) and sign in through it, or use an ECDSA or RSA key file";
constexpr const char *TEXT_INCONSISTENT = "Invalid or inconsistent RSA/ECDSA private key";
constexpr const char *TEXT_CANNOT_OPEN = "Cannot open private key";

constexpr std::string_view MAGIC("openssh-key-v1\0", 15);

struct CurveInfo {
    const char *key_type;   // "ecdsa-sha2-nistp256"
    const char *curve_name; // "nistp256"
    const char *group;      // "P-256"
    size_t field_bytes;
    int hash;
};

constexpr CurveInfo curves[3] = {
    {"ecdsa-sha2-nistp256", "nistp256", "P-256", 32, TOVELSSH_HASH_SHA256},
    {"ecdsa-sha2-nistp384", "nistp384", "P-384", 48, TOVELSSH_HASH_SHA384},
    {"ecdsa-sha2-nistp521", "nistp521", "P-521", 66, TOVELSSH_HASH_SHA512},
};

bool equals(const unsigned char *data, size_t length, std::string_view text) {
    return length == text.size() && std::memcmp(data, text.data(), length) == 0;
}

int curve_by_name(const unsigned char *name, size_t length) {
    for (int i = 0; i < 3; ++i)
        if (equals(name, length, curves[i].curve_name))
            return i;
    return -1;
}

int curve_by_key_type(const unsigned char *type, size_t length) {
    for (int i = 0; i < 3; ++i)
        if (equals(type, length, curves[i].key_type))
            return i;
    return -1;
}

// Decoded key-file bytes, wiped on every exit.
struct Decoded {
    unsigned char *data = nullptr;
    size_t length = 0;
    ~Decoded() { tovelsshpriv_wipe_free(data, length); }
};

BIGNUM *secure_bn(const unsigned char *data, size_t length) {
    BIGNUM *bn = BN_secure_new();
    if (bn && !BN_bin2bn(data, static_cast<int>(length), bn)) {
        BN_clear_free(bn);
        return nullptr;
    }
    return bn;
}

TovelSSHKey *wrap(EVP_PKEY *pkey, int kind, bool has_private) {
    auto *key = static_cast<TovelSSHKey *>(std::calloc(1, sizeof(TovelSSHKey)));
    if (!key) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    key->pkey = pkey;
    key->kind = kind;
    key->has_private = has_private;
    return key;
}

// RSA key from its numbers; the CRT exponents are derived from d, p and q.
EVP_PKEY *rsa_private(const unsigned char *n, size_t n_len, const unsigned char *e, size_t e_len,
                      const unsigned char *d, size_t d_len, const unsigned char *iqmp, size_t iqmp_len,
                      const unsigned char *p, size_t p_len, const unsigned char *q, size_t q_len) {
    Bn bn_n(BN_bin2bn(n, static_cast<int>(n_len), nullptr));
    Bn bn_e(BN_bin2bn(e, static_cast<int>(e_len), nullptr));
    Bn bn_d(secure_bn(d, d_len)), bn_p(secure_bn(p, p_len)), bn_q(secure_bn(q, q_len));
    Bn bn_iqmp(secure_bn(iqmp, iqmp_len));
    Bn dmp1(BN_secure_new()), dmq1(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new());
    BnCtx ctx(BN_CTX_secure_new());
    if (!bn_n || !bn_e || !bn_d || !bn_p || !bn_q || !bn_iqmp || !dmp1 || !dmq1 || !p1 || !q1 || !ctx)
        return nullptr;
    BN_set_flags(bn_d.get(), BN_FLG_CONSTTIME);
    if (!BN_copy(p1.get(), bn_p.get()) || BN_sub_word(p1.get(), 1) != 1 || !BN_copy(q1.get(), bn_q.get()) ||
        BN_sub_word(q1.get(), 1) != 1 || BN_is_zero(p1.get()) || BN_is_zero(q1.get()) ||
        BN_mod(dmp1.get(), bn_d.get(), p1.get(), ctx.get()) != 1 ||
        BN_mod(dmq1.get(), bn_d.get(), q1.get(), ctx.get()) != 1)
        return nullptr;
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bn_p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bn_q.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bn_iqmp.get()) != 1)
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *pkey = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    return pkey;
}

EVP_PKEY *ec_key(int curve, const unsigned char *point, size_t point_len, const unsigned char *d, size_t d_len) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    Bn priv(d ? secure_bn(d, d_len) : nullptr);
    if (!bld || (d && !priv) ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curves[curve].group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, point_len) != 1 ||
        (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1))
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *pkey = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &pkey, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return pkey;
}

EVP_PKEY *rsa_public(const unsigned char *n, size_t n_len, const unsigned char *e, size_t e_len) {
    Bn bn_n(BN_bin2bn(n, static_cast<int>(n_len), nullptr));
    Bn bn_e(BN_bin2bn(e, static_cast<int>(e_len), nullptr));
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *pkey = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return pkey;
}

// Public numbers of an RSA key as big-endian byte strings.
bool rsa_numbers(EVP_PKEY *pkey, TovelSSHWireWriter &w) {
    BIGNUM *n = nullptr;
    BIGNUM *e = nullptr;
    bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
              EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    if (ok) {
        size_t n_len = static_cast<size_t>(BN_num_bytes(n));
        size_t e_len = static_cast<size_t>(BN_num_bytes(e));
        unsigned char *buf = static_cast<unsigned char *>(std::malloc(n_len + e_len + 1));
        ok = buf != nullptr;
        if (ok) {
            BN_bn2bin(e, buf);
            BN_bn2bin(n, buf + e_len);
            ok = tovelsshpriv_wire_put_cstring(&w, "ssh-rsa") == 0 && tovelsshpriv_wire_put_mpint(&w, buf, e_len) == 0 &&
                 tovelsshpriv_wire_put_mpint(&w, buf + e_len, n_len) == 0;
            std::free(buf);
        }
    }
    BN_free(n);
    BN_free(e);
    return ok;
}

bool ec_point(EVP_PKEY *pkey, unsigned char *out, size_t capacity, size_t *length) {
    return EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out, capacity, length) == 1;
}

unsigned char *session_copy(TovelSSHSession *session, const unsigned char *data, size_t length) {
    auto *copy = static_cast<unsigned char *>(tovelsshpriv_session_alloc(session, length));
    if (copy && length)
        std::memcpy(copy, data, length);
    return copy;
}

// The OpenSSH reader proper; *key and the blob are set only on success.
int read_openssh(TovelSSHSession *session, const char *text, size_t length, TovelSSHKey **key, int *kind,
                 unsigned char **public_blob, size_t *public_blob_length) {
    if (length > TOVELSSH_KEY_TEXT_MAX)
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_FILE, TEXT_TOO_LARGE);
    std::string_view body;
    Decoded decoded;
    if (!armored_body(std::string_view(text, length), "OPENSSH PRIVATE KEY", body))
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_FILE, TEXT_INVALID_OPENSSH);
    int rc = tovelsshpriv_base64_decode(body.data(), body.size(), &decoded.data, &decoded.length);
    if (rc == LIBSSH2_ERROR_ALLOC)
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the private key");
    if (rc != 0 || decoded.length < MAGIC.size() || std::memcmp(decoded.data, MAGIC.data(), MAGIC.size()) != 0)
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_FILE, TEXT_INVALID_OPENSSH);

    auto inconsistent = [&] { return tovelsshpriv_session_error(session, LIBSSH2_ERROR_FILE, TEXT_INCONSISTENT); };
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, decoded.data + MAGIC.size(), decoded.length - MAGIC.size());
    const unsigned char *cipher, *kdf, *kdf_options, *outer_blob, *private_section;
    size_t cipher_len, kdf_len, kdf_options_len, outer_blob_len, private_len;
    if (tovelsshpriv_wire_get_string(&r, &cipher, &cipher_len) || tovelsshpriv_wire_get_string(&r, &kdf, &kdf_len))
        return inconsistent();
    if (!equals(cipher, cipher_len, "none") || !equals(kdf, kdf_len, "none"))
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_METHOD_NOT_SUPPORTED, TEXT_ENCRYPTED);
    uint32_t count;
    if (tovelsshpriv_wire_get_string(&r, &kdf_options, &kdf_options_len) || kdf_options_len != 0 ||
        tovelsshpriv_wire_get_u32(&r, &count) || count != 1 ||
        tovelsshpriv_wire_get_string(&r, &outer_blob, &outer_blob_len) ||
        tovelsshpriv_wire_get_string(&r, &private_section, &private_len) || tovelsshpriv_wire_remaining(&r) != 0)
        return inconsistent();

    TovelSSHWireReader p;
    tovelsshpriv_wire_reader_init(&p, private_section, private_len);
    uint32_t check1, check2;
    const unsigned char *type;
    size_t type_len;
    if (tovelsshpriv_wire_get_u32(&p, &check1) || tovelsshpriv_wire_get_u32(&p, &check2) || check1 != check2)
        return inconsistent();
    const unsigned char *key_start = tovelsshpriv_wire_position(&p);
    if (tovelsshpriv_wire_get_string(&p, &type, &type_len))
        return inconsistent();
    bool is_rsa = equals(type, type_len, "ssh-rsa");
    bool is_ecdsa = type_len == 19 && std::memcmp(type, "ecdsa-sha2-nistp", 16) == 0;
    if (!is_rsa && !is_ecdsa)
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_METHOD_NOT_SUPPORTED, TEXT_KEY_TYPE);

    EVP_PKEY *pkey = nullptr;
    int key_kind = TOVELSSH_KEY_RSA;
    TovelSSHWireWriter rebuilt;
    tovelsshpriv_wire_writer_init(&rebuilt, 8192);
    if (is_rsa) {
        const unsigned char *n, *e, *d, *iqmp, *pp, *q;
        size_t n_len, e_len, d_len, iqmp_len, p_len, q_len;
        if (tovelsshpriv_wire_get_mpint(&p, &n, &n_len) || tovelsshpriv_wire_get_mpint(&p, &e, &e_len) ||
            tovelsshpriv_wire_get_mpint(&p, &d, &d_len) || tovelsshpriv_wire_get_mpint(&p, &iqmp, &iqmp_len) ||
            tovelsshpriv_wire_get_mpint(&p, &pp, &p_len) || tovelsshpriv_wire_get_mpint(&p, &q, &q_len))
            return inconsistent();
        auto in_range = [](size_t len, size_t max) { return len >= 1 && len <= max; };
        if (!in_range(n_len, 2048) || !in_range(d_len, 2048) || !in_range(p_len, 2048) || !in_range(q_len, 2048) ||
            !in_range(e_len, 16) || iqmp_len > 2048)
            return inconsistent();
        tovelsshpriv_wire_put_cstring(&rebuilt, "ssh-rsa");
        tovelsshpriv_wire_put_mpint(&rebuilt, e, e_len);
        tovelsshpriv_wire_put_mpint(&rebuilt, n, n_len);
        pkey = rsa_private(n, n_len, e, e_len, d, d_len, iqmp, iqmp_len, pp, p_len, q, q_len);
    } else {
        const unsigned char *curve_name, *point, *d;
        size_t curve_len, point_len, d_len;
        if (tovelsshpriv_wire_get_string(&p, &curve_name, &curve_len) || curve_len != 8 ||
            std::memcmp(curve_name, type + 11, 8) != 0)
            return inconsistent();
        int curve = curve_by_name(curve_name, curve_len);
        if (curve < 0 || tovelsshpriv_wire_get_string(&p, &point, &point_len))
            return inconsistent();
        const unsigned char *key_end = tovelsshpriv_wire_position(&p);
        size_t b = curves[curve].field_bytes;
        if (point_len != 2 * b + 1 || point[0] != 0x04 || tovelsshpriv_wire_get_mpint(&p, &d, &d_len) || d_len < 1 ||
            d_len > b)
            return inconsistent();
        tovelsshpriv_wire_put_bytes(&rebuilt, key_start, static_cast<size_t>(key_end - key_start));
        pkey = ec_key(curve, point, point_len, d, d_len);
        key_kind = curve;
    }
    Pkey owned(pkey);
    bool blob_matches = !rebuilt.error && rebuilt.length == outer_blob_len &&
                        std::memcmp(rebuilt.data, outer_blob, outer_blob_len) == 0;
    tovelsshpriv_wire_writer_free(&rebuilt);
    const unsigned char *comment;
    size_t comment_len;
    if (!owned || !blob_matches || tovelsshpriv_wire_get_string(&p, &comment, &comment_len))
        return inconsistent();
    size_t padding = tovelsshpriv_wire_remaining(&p);
    const unsigned char *pad = tovelsshpriv_wire_position(&p);
    if (padding > 8)
        return inconsistent();
    for (size_t i = 0; i < padding; ++i)
        if (pad[i] != i + 1)
            return inconsistent();

    unsigned char *blob_copy = session_copy(session, outer_blob, outer_blob_len);
    if (!blob_copy)
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the public key");
    TovelSSHKey *result = wrap(owned.release(), key_kind, true);
    if (!result) {
        tovelsshpriv_session_release(session, blob_copy);
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the private key");
    }
    *key = result;
    *kind = key_kind;
    *public_blob = blob_copy;
    *public_blob_length = outer_blob_len;
    return 0;
}

constexpr std::string_view RSA_PEM_BEGIN = "-----BEGIN RSA PRIVATE KEY-----";
constexpr std::string_view RSA_PEM_END = "-----END RSA PRIVATE KEY-----";

bool is_rsa_pem(const char *text, size_t length) {
    return length > 30 && std::string_view(text, length).substr(0, RSA_PEM_BEGIN.size()) == RSA_PEM_BEGIN;
}

// PEM PKCS#1 RSA: the block after the BEGIN line up to the END line. Header
// lines (RFC 1421 "Proc-Type: 4,ENCRYPTED" and the like) mean an encrypted key,
// which is refused: passphrases are never used.
int read_rsa_pem(TovelSSHSession *session, const char *text, size_t length, TovelSSHKey **key) {
    std::string_view all(text, length);
    size_t end = all.find(RSA_PEM_END, RSA_PEM_BEGIN.size());
    if (end == std::string_view::npos)
        return tovelsshpriv_session_error(session, -1, "Unable to read the PEM private key");
    std::string_view body = all.substr(RSA_PEM_BEGIN.size(), end - RSA_PEM_BEGIN.size());
    if (body.find(':') != std::string_view::npos)
        return tovelsshpriv_session_error(session, -1, "Encrypted PEM private keys are not supported");
    Decoded der;
    if (tovelsshpriv_base64_decode(body.data(), body.size(), &der.data, &der.length) != 0)
        return tovelsshpriv_session_error(session, -1, "Unable to read the PEM private key");
    EVP_PKEY *pkey = nullptr;
    OSSL_DECODER_CTX *dctx =
        OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
    const unsigned char *cursor = der.data;
    size_t remaining = der.length;
    bool ok = dctx && OSSL_DECODER_from_data(dctx, &cursor, &remaining) == 1 && pkey;
    OSSL_DECODER_CTX_free(dctx);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return tovelsshpriv_session_error(session, -1, "Unable to read the PEM private key");
    }
    if (EVP_PKEY_get_bits(pkey) > 16384) {
        EVP_PKEY_free(pkey);
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_FILE, TEXT_INCONSISTENT);
    }
    *key = wrap(pkey, TOVELSSH_KEY_RSA, true);
    return *key ? 0 : tovelsshpriv_session_error(session, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the private key");
}

int key_from_file(TovelSSHKey **key, TovelSSHSession *session, const char *path,
                  int (*reader)(TovelSSHKey **, TovelSSHSession *, const char *, size_t)) {
    char *buffer = nullptr;
    size_t length = 0;
    int rc = tovelsshpriv_key_file_read(session, path, &buffer, &length);
    if (rc != 0)
        return rc;
    rc = reader(key, session, buffer, length);
    tovelsshpriv_wipe_free(buffer, TOVELSSH_KEY_TEXT_MAX);
    return rc;
}

} // namespace

extern "C" {

void tovelsshpriv_key_free(TovelSSHKey *key) {
    if (!key)
        return;
    EVP_PKEY_free(static_cast<EVP_PKEY *>(key->pkey));
    std::free(key);
}

int tovelsshpriv_openssh_key_read(TovelSSHSession *session, const char *text, size_t length, TovelSSHKey **key,
                                  int *kind, unsigned char **public_blob, size_t *public_blob_length) {
    *key = nullptr;
    *public_blob = nullptr;
    *public_blob_length = 0;
    return read_openssh(session, text, length, key, kind, public_blob, public_blob_length);
}

int tovelsshpriv_rsa_from_memory(TovelSSHKey **key, TovelSSHSession *session, const char *text, size_t length) {
    *key = nullptr;
    if (is_rsa_pem(text, length))
        return read_rsa_pem(session, text, length, key);
    int kind;
    unsigned char *blob;
    size_t blob_length;
    int rc = tovelsshpriv_openssh_key_read(session, text, length, key, &kind, &blob, &blob_length);
    if (rc != 0)
        return rc;
    tovelsshpriv_session_release(session, blob);
    if (kind != TOVELSSH_KEY_RSA) {
        tovelsshpriv_key_free(*key);
        *key = nullptr;
        return LIBSSH2_ERROR_FILE;
    }
    return 0;
}

int tovelsshpriv_ecdsa_from_memory(TovelSSHKey **key, TovelSSHSession *session, const char *text, size_t length) {
    *key = nullptr;
    int kind;
    unsigned char *blob;
    size_t blob_length;
    int rc = tovelsshpriv_openssh_key_read(session, text, length, key, &kind, &blob, &blob_length);
    if (rc != 0)
        return rc;
    tovelsshpriv_session_release(session, blob);
    if (kind == TOVELSSH_KEY_RSA) {
        tovelsshpriv_key_free(*key);
        *key = nullptr;
        return LIBSSH2_ERROR_FILE;
    }
    return 0;
}

int tovelsshpriv_key_file_read(TovelSSHSession *session, const char *path, char **buffer, size_t *length) {
    *buffer = nullptr;
    *length = 0;
    FILE *file = path ? std::fopen(path, "rb") : nullptr;
    if (!file)
        return tovelsshpriv_session_error(session, LIBSSH2_ERROR_FILE, TEXT_CANNOT_OPEN);
    char *data = static_cast<char *>(std::malloc(TOVELSSH_KEY_TEXT_MAX));
    if (!data) {
        std::fclose(file);
        return LIBSSH2_ERROR_ALLOC;
    }
    size_t total = 0;
    while (total < TOVELSSH_KEY_TEXT_MAX) {
        size_t n = std::fread(data + total, 1, TOVELSSH_KEY_TEXT_MAX - total, file);
        if (n == 0)
            break;
        total += n;
    }
    bool failed = std::ferror(file) != 0 || total == TOVELSSH_KEY_TEXT_MAX;
    std::fclose(file);
    if (failed) {
        tovelsshpriv_wipe_free(data, TOVELSSH_KEY_TEXT_MAX);
        return LIBSSH2_ERROR_FILE;
    }
    *buffer = data;
    *length = total;
    return 0;
}

int tovelsshpriv_rsa_from_file(TovelSSHKey **key, TovelSSHSession *session, const char *path, const char *) {
    *key = nullptr;
    return key_from_file(key, session, path, tovelsshpriv_rsa_from_memory);
}

int tovelsshpriv_ecdsa_from_file(TovelSSHKey **key, TovelSSHSession *session, const char *path, const char *) {
    *key = nullptr;
    return key_from_file(key, session, path, tovelsshpriv_ecdsa_from_memory);
}

int tovelsshpriv_public_key_from_private(TovelSSHSession *session, char **method, size_t *method_length,
                                         unsigned char **public_blob, size_t *public_blob_length, const char *text,
                                         size_t length) {
    *method = nullptr;
    *method_length = 0;
    *public_blob = nullptr;
    *public_blob_length = 0;
    unsigned char *blob = nullptr;
    size_t blob_length = 0;
    if (is_rsa_pem(text, length)) {
        TovelSSHKey *key = nullptr;
        int rc = read_rsa_pem(session, text, length, &key);
        if (rc != 0)
            return rc;
        unsigned char *plain = nullptr;
        rc = tovelsshpriv_key_public_blob(key, &plain, &blob_length);
        tovelsshpriv_key_free(key);
        if (rc != 0)
            return -1;
        blob = session_copy(session, plain, blob_length);
        std::free(plain);
        if (!blob)
            return LIBSSH2_ERROR_ALLOC;
    } else {
        TovelSSHKey *key = nullptr;
        int kind;
        int rc = tovelsshpriv_openssh_key_read(session, text, length, &key, &kind, &blob, &blob_length);
        if (rc != 0)
            return rc;
        tovelsshpriv_key_free(key);
    }
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, blob, blob_length);
    const unsigned char *type;
    size_t type_length;
    char *name = nullptr;
    if (tovelsshpriv_wire_get_string(&r, &type, &type_length) == 0)
        name = static_cast<char *>(tovelsshpriv_session_alloc(session, type_length + 1));
    if (!name) {
        tovelsshpriv_session_release(session, blob);
        return LIBSSH2_ERROR_ALLOC;
    }
    std::memcpy(name, type, type_length);
    name[type_length] = '\0';
    *method = name;
    *method_length = type_length;
    *public_blob = blob;
    *public_blob_length = blob_length;
    return 0;
}

int tovelsshpriv_key_from_blob(const unsigned char *blob, size_t length, const char *expected_type, TovelSSHKey **key) {
    *key = nullptr;
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, blob, length);
    const unsigned char *type;
    size_t type_len;
    if (tovelsshpriv_wire_get_string(&r, &type, &type_len))
        return -1;
    if (expected_type && !equals(type, type_len, expected_type))
        return -1;
    constexpr std::string_view cert_suffix = "-cert-v01@openssh.com";
    bool cert = type_len > cert_suffix.size() &&
                std::string_view(reinterpret_cast<const char *>(type) + type_len - cert_suffix.size(),
                                 cert_suffix.size()) == cert_suffix;
    size_t base_len = cert ? type_len - cert_suffix.size() : type_len;
    const unsigned char *nonce;
    size_t nonce_len;
    // A certificate carries a nonce before the key; its other fields (and the
    // certificate authority's signature) are not used here.
    if (cert && tovelsshpriv_wire_get_string(&r, &nonce, &nonce_len))
        return -1;
    EVP_PKEY *pkey = nullptr;
    int kind;
    if (equals(type, base_len, "ssh-rsa")) {
        const unsigned char *e, *n;
        size_t e_len, n_len;
        if (tovelsshpriv_wire_get_mpint(&r, &e, &e_len) || tovelsshpriv_wire_get_mpint(&r, &n, &n_len) ||
            e_len < 1 || e_len > 16 || n_len < 1 || n_len > 2048 || (!cert && tovelsshpriv_wire_remaining(&r)))
            return -1;
        pkey = rsa_public(n, n_len, e, e_len);
        kind = TOVELSSH_KEY_RSA;
    } else {
        int curve = curve_by_key_type(type, base_len);
        const unsigned char *curve_name, *point;
        size_t curve_len, point_len;
        if (curve < 0 || tovelsshpriv_wire_get_string(&r, &curve_name, &curve_len) ||
            !equals(curve_name, curve_len, curves[curve].curve_name) ||
            tovelsshpriv_wire_get_string(&r, &point, &point_len) || point_len != 2 * curves[curve].field_bytes + 1 ||
            point[0] != 0x04 || (!cert && tovelsshpriv_wire_remaining(&r)))
            return -1;
        pkey = ec_key(curve, point, point_len, nullptr, 0);
        kind = curve;
    }
    if (!pkey)
        return -1;
    *key = wrap(pkey, kind, false);
    return *key ? 0 : -1;
}

int tovelsshpriv_key_public_blob(const TovelSSHKey *key, unsigned char **blob, size_t *length) {
    *blob = nullptr;
    *length = 0;
    auto *pkey = static_cast<EVP_PKEY *>(key->pkey);
    TovelSSHWireWriter w;
    tovelsshpriv_wire_writer_init(&w, 8192);
    if (key->kind == TOVELSSH_KEY_RSA) {
        if (!rsa_numbers(pkey, w)) {
            tovelsshpriv_wire_writer_free(&w);
            return -1;
        }
    } else {
        if (key->kind < 0 || key->kind > 2)
            return -1;
        unsigned char point[133];
        size_t point_len = 0;
        if (!ec_point(pkey, point, sizeof point, &point_len))
            return -1;
        tovelsshpriv_wire_put_cstring(&w, curves[key->kind].key_type);
        tovelsshpriv_wire_put_cstring(&w, curves[key->kind].curve_name);
        tovelsshpriv_wire_put_string(&w, point, point_len);
    }
    *blob = tovelsshpriv_wire_writer_take(&w, length);
    return *blob ? 0 : -1;
}

int tovelsshpriv_key_sign(TovelSSHSession *session, const TovelSSHKey *key, int hash, const unsigned char *data,
                          size_t data_length, unsigned char **signature, size_t *signature_length) {
    *signature = nullptr;
    *signature_length = 0;
    auto *pkey = static_cast<EVP_PKEY *>(key ? key->pkey : nullptr);
    const char *md = digest_name(hash);
    if (!pkey || !key->has_private || !md)
        return -1;
    MdCtx ctx(EVP_MD_CTX_new());
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, md, nullptr, nullptr, pkey, nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data, data_length) != 1)
        return -1;
    auto *raw = static_cast<unsigned char *>(std::malloc(length));
    if (!raw)
        return -1;
    int rc = -1;
    if (EVP_DigestSign(ctx.get(), raw, &length, data, data_length) == 1) {
        if (key->kind == TOVELSSH_KEY_RSA) {
            *signature = session_copy(session, raw, length);
            *signature_length = length;
            rc = *signature ? 0 : -1;
        } else {
            // DER (r, s) becomes the two mpints that SSH signatures carry.
            const unsigned char *cursor = raw;
            ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length));
            if (sig) {
                const BIGNUM *r = nullptr;
                const BIGNUM *s = nullptr;
                ECDSA_SIG_get0(sig, &r, &s);
                TovelSSHWireWriter w;
                tovelsshpriv_wire_writer_init(&w, 512);
                unsigned char number[66];
                int r_len = BN_bn2bin(r, number);
                tovelsshpriv_wire_put_mpint(&w, number, r_len > 0 ? static_cast<size_t>(r_len) : 0);
                int s_len = BN_num_bytes(s) <= 66 ? BN_bn2bin(s, number) : -1;
                if (s_len < 0 || r_len < 0)
                    w.error = -1;
                tovelsshpriv_wire_put_mpint(&w, number, s_len > 0 ? static_cast<size_t>(s_len) : 0);
                if (!w.error) {
                    *signature = session_copy(session, w.data, w.length);
                    *signature_length = w.length;
                    rc = *signature ? 0 : -1;
                }
                tovelsshpriv_wire_writer_free(&w);
                ECDSA_SIG_free(sig);
            }
        }
    }
    tovelsshpriv_wipe_free(raw, length);
    return rc;
}

int tovelsshpriv_key_verify(const TovelSSHKey *key, int hash, const unsigned char *signature,
                            size_t signature_length, const unsigned char *data, size_t data_length) {
    auto *pkey = static_cast<EVP_PKEY *>(key ? key->pkey : nullptr);
    const char *md = digest_name(hash);
    if (!pkey || !md)
        return -1;
    unsigned char *der = nullptr;
    int der_length = 0;
    unsigned char *padded = nullptr;
    const unsigned char *to_verify = signature;
    size_t to_verify_length = signature_length;
    if (key->kind == TOVELSSH_KEY_RSA) {
        // Peers may drop leading zero bytes of the signature: pad it back to the
        // modulus length.
        size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(pkey));
        if (signature_length == 0 || signature_length > modulus)
            return -1;
        if (signature_length < modulus) {
            padded = static_cast<unsigned char *>(std::calloc(1, modulus));
            if (!padded)
                return -1;
            std::memcpy(padded + (modulus - signature_length), signature, signature_length);
            to_verify = padded;
            to_verify_length = modulus;
        }
    } else {
        TovelSSHWireReader r;
        tovelsshpriv_wire_reader_init(&r, signature, signature_length);
        const unsigned char *rb, *sb;
        size_t r_len, s_len;
        if (tovelsshpriv_wire_get_mpint(&r, &rb, &r_len) || tovelsshpriv_wire_get_mpint(&r, &sb, &s_len) ||
            tovelsshpriv_wire_remaining(&r) != 0 || r_len > 66 || s_len > 66)
            return -1;
        ECDSA_SIG *sig = ECDSA_SIG_new();
        BIGNUM *bn_r = BN_bin2bn(rb, static_cast<int>(r_len), nullptr);
        BIGNUM *bn_s = BN_bin2bn(sb, static_cast<int>(s_len), nullptr);
        if (!sig || !bn_r || !bn_s || ECDSA_SIG_set0(sig, bn_r, bn_s) != 1) {
            BN_free(bn_r);
            BN_free(bn_s);
            ECDSA_SIG_free(sig);
            return -1;
        }
        der_length = i2d_ECDSA_SIG(sig, &der);
        ECDSA_SIG_free(sig);
        if (der_length <= 0)
            return -1;
        to_verify = der;
        to_verify_length = static_cast<size_t>(der_length);
    }
    MdCtx ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, md, nullptr, nullptr, pkey, nullptr) == 1 &&
              EVP_DigestVerify(ctx.get(), to_verify, to_verify_length, data, data_length) == 1;
    std::free(padded);
    OPENSSL_free(der);
    return ok ? 0 : -1;
}

} // extern "C"
