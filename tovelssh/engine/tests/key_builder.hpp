// Builds OpenSSH and PEM private-key texts from keys made with OpenSSL, with
// every field open to change, for the key-reader tests.
#ifndef TOVELSSH_TEST_KEY_BUILDER_HPP
#define TOVELSSH_TEST_KEY_BUILDER_HPP

#include "crypto/crypto_util.h"
#include "transport/wire_buffer.h"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline Bytes bn_param(EVP_PKEY *pkey, const char *name) {
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

class Wire {
public:
    Wire() { tovelsshpriv_wire_writer_init(&w_, 1 << 20); }
    ~Wire() { tovelsshpriv_wire_writer_free(&w_); }
    Wire &u32(uint32_t v) { tovelsshpriv_wire_put_u32(&w_, v); return *this; }
    Wire &str(const std::string &s) { tovelsshpriv_wire_put_string(&w_, s.data(), s.size()); return *this; }
    Wire &str(const Bytes &b) { tovelsshpriv_wire_put_string(&w_, b.data(), b.size()); return *this; }
    Wire &mpint(const Bytes &b) { tovelsshpriv_wire_put_mpint(&w_, b.data(), b.size()); return *this; }
    Wire &raw(const Bytes &b) { tovelsshpriv_wire_put_bytes(&w_, b.data(), b.size()); return *this; }
    Wire &raw(const std::string &s) { tovelsshpriv_wire_put_bytes(&w_, s.data(), s.size()); return *this; }
    Bytes bytes() const { return Bytes(w_.data, w_.data + w_.length); }

private:
    TovelSSHWireWriter w_;
};

inline std::string armor(const Bytes &body, const std::string &label = "OPENSSH PRIVATE KEY") {
    std::string b64(body.size() * 4 / 3 + 8, '\0');
    b64.resize(tovelsshpriv_base64_encode(body.data(), body.size(), true, b64.data()));
    std::string text = "-----BEGIN " + label + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 70)
        text += b64.substr(i, 70) + "\n";
    return text + "-----END " + label + "-----\n";
}

// The parts of an "openssh-key-v1" file; public_blob and key_fields are built
// from a real key and may then be changed.
struct OpensshKey {
    std::string cipher = "none";
    std::string kdf = "none";
    std::string kdf_options;
    uint32_t count = 1;
    Bytes public_blob;
    uint32_t check1 = 0x11223344, check2 = 0x11223344;
    std::string type;
    Bytes key_fields;   // everything after the type string up to the comment
    std::string comment = "test@tovel";
    Bytes padding;      // default: 1, 2, 3, ... up to a multiple of 8
    bool default_padding = true;
    Bytes trailing;     // after the private section

    std::string text() const {
        Bytes private_section = Wire().u32(check1).u32(check2).str(type).raw(key_fields).str(comment).bytes();
        Bytes pad = padding;
        if (default_padding)
            for (unsigned char i = 1; (private_section.size() + pad.size()) % 8; ++i)
                pad.push_back(i);
        private_section.insert(private_section.end(), pad.begin(), pad.end());
        Wire body;
        body.raw(std::string("openssh-key-v1\0", 15)).str(cipher).str(kdf).str(kdf_options).u32(count);
        body.str(public_blob).str(private_section).raw(trailing);
        return armor(body.bytes());
    }
};

inline const char *group_of(int curve) { return curve == 0 ? "P-256" : curve == 1 ? "P-384" : "P-521"; }
inline std::string curve_name(int curve) { return curve == 0 ? "nistp256" : curve == 1 ? "nistp384" : "nistp521"; }

inline Bytes ec_point(EVP_PKEY *pkey) {
    unsigned char point[133];
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length);
    return Bytes(point, point + length);
}

inline OpensshKey ecdsa_key(int curve, EVP_PKEY *pkey, EVP_PKEY *public_from = nullptr) {
    OpensshKey k;
    k.type = "ecdsa-sha2-" + curve_name(curve);
    Bytes q = ec_point(public_from ? public_from : pkey);
    k.key_fields = Wire().str(curve_name(curve)).str(q).mpint(bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY)).bytes();
    k.public_blob = Wire().str(k.type).str(curve_name(curve)).str(q).bytes();
    return k;
}

inline OpensshKey rsa_key(EVP_PKEY *pkey) {
    OpensshKey k;
    k.type = "ssh-rsa";
    Bytes n = bn_param(pkey, OSSL_PKEY_PARAM_RSA_N), e = bn_param(pkey, OSSL_PKEY_PARAM_RSA_E);
    k.key_fields = Wire()
                       .mpint(n)
                       .mpint(e)
                       .mpint(bn_param(pkey, OSSL_PKEY_PARAM_RSA_D))
                       .mpint(bn_param(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1))
                       .mpint(bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1))
                       .mpint(bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2))
                       .bytes();
    k.public_blob = Wire().str("ssh-rsa").mpint(e).mpint(n).bytes();
    return k;
}

// An OpenSSL-encoded PEM text ("type-specific" gives the traditional PKCS#1 and
// SEC 1 forms, "PrivateKeyInfo" gives PKCS#8).
inline std::string pem_text(EVP_PKEY *pkey, const char *structure) {
    OSSL_ENCODER_CTX *ctx = OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "PEM", structure, nullptr);
    unsigned char *data = nullptr;
    size_t length = 0;
    std::string text;
    if (ctx && OSSL_ENCODER_to_data(ctx, &data, &length) == 1)
        text.assign(reinterpret_cast<char *>(data), length);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(ctx);
    return text;
}

#endif
