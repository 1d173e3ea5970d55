#include "crypto/key_private.h"
#include "crypto/method_tables.h"
#include "key_builder.hpp"
#include "tovelssh/ssh_errors.h"
#include "transport/session_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

constexpr const char *INVALID = "Invalid OpenSSH private key";
constexpr const char *INCONSISTENT = "Invalid or inconsistent RSA/ECDSA private key";
constexpr const char *ENCRYPTED =
    "Encrypted OpenSSH private key files are not supported; add the key to the SSH agent (ssh-add), or use an "
    "unencrypted ECDSA or RSA key file";
constexpr const char *KEY_TYPE =
    "Ed25519 and security-key private key files cannot be used directly; add the key to the SSH agent "
    "(ssh-add) and sign in through it, or use an ECDSA or RSA key file";

struct PkeyDeleter {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

class KeyReaders : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        p256_other = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        p521 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
        rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    }
    static void TearDownTestSuite() {
        for (EVP_PKEY *k : {p256, p256_other, p521, rsa})
            EVP_PKEY_free(k);
    }
    void SetUp() override { session = tovelsshpriv_session_new_for_keys(); }
    void TearDown() override { tovelsshpriv_session_free(session); }

    // Reads text; on success checks that the key signs and that the signature
    // verifies with the public key blob the reader returned.
    int read(const std::string &text, std::string *error = nullptr) {
        TovelSSHKey *key = nullptr;
        int kind = 99;
        unsigned char *blob = nullptr;
        size_t blob_length = 0;
        int rc = tovelsshpriv_openssh_key_read(session, text.data(), text.size(), &key, &kind, &blob, &blob_length);
        const char *message = "";
        tovelsshpriv_session_last_error(session, &message);
        if (error)
            *error = rc ? message : "";
        if (rc == 0) {
            TovelSSHKey *pub = nullptr;
            EXPECT_EQ(tovelsshpriv_key_from_blob(blob, blob_length, nullptr, &pub), 0);
            const unsigned char data[] = "data to sign";
            unsigned char *sig = nullptr;
            size_t sig_length = 0;
            EXPECT_EQ(tovelsshpriv_key_sign(session, key, TOVELSSH_HASH_SHA256, data, sizeof data, &sig, &sig_length), 0);
            EXPECT_EQ(tovelsshpriv_key_verify(pub, TOVELSSH_HASH_SHA256, sig, sig_length, data, sizeof data), 0);
            EXPECT_EQ(tovelsshpriv_key_verify(pub, TOVELSSH_HASH_SHA256, sig, sig_length, data, sizeof data - 1), -1);
            tovelsshpriv_session_release(session, sig);
            tovelsshpriv_key_free(pub);
        }
        tovelsshpriv_key_free(key);
        tovelsshpriv_session_release(session, blob);
        return rc;
    }

    static inline EVP_PKEY *p256, *p256_other, *p521, *rsa;
    TovelSSHSession *session = nullptr;
};

TEST_F(KeyReaders, OpensshFilesAreCheckedFieldByField) {
    struct Case {
        const char *what;
        std::function<void(OpensshKey &)> change;
        int expected;
        const char *text;
    };
    const Case cases[] = {
        {"unchanged", [](OpensshKey &) {}, 0, ""},
        {"no padding", [](OpensshKey &k) { k.default_padding = false; k.comment = "12345678"; }, 0, ""},
        {"padding of 8", [](OpensshKey &k) { k.default_padding = false; k.padding = {1, 2, 3, 4, 5, 6, 7, 8}; }, 0, ""},
        {"padding 1 2 4", [](OpensshKey &k) { k.default_padding = false; k.padding = {1, 2, 4}; }, LIBSSH2_ERROR_FILE, INCONSISTENT},
        {"padding of 9", [](OpensshKey &k) { k.default_padding = false; k.padding = {1, 2, 3, 4, 5, 6, 7, 8, 9}; }, LIBSSH2_ERROR_FILE, INCONSISTENT},
        {"cipher", [](OpensshKey &k) { k.cipher = "aes256-ctr"; k.kdf = "bcrypt"; }, LIBSSH2_ERROR_METHOD_NOT_SUPPORTED, ENCRYPTED},
        {"kdf only", [](OpensshKey &k) { k.kdf = "bcrypt"; }, LIBSSH2_ERROR_METHOD_NOT_SUPPORTED, ENCRYPTED},
        {"kdf options", [](OpensshKey &k) { k.kdf_options = "x"; }, LIBSSH2_ERROR_FILE, INCONSISTENT},
        {"two keys", [](OpensshKey &k) { k.count = 2; }, LIBSSH2_ERROR_FILE, INCONSISTENT},
        {"check words", [](OpensshKey &k) { k.check2 ^= 1; }, LIBSSH2_ERROR_FILE, INCONSISTENT},
        {"ed25519", [](OpensshKey &k) { k.type = "ssh-ed25519"; }, LIBSSH2_ERROR_METHOD_NOT_SUPPORTED, KEY_TYPE},
        {"security key", [](OpensshKey &k) { k.type = "sk-ecdsa-sha2-nistp256@openssh.com"; }, LIBSSH2_ERROR_METHOD_NOT_SUPPORTED, KEY_TYPE},
        {"unknown curve", [](OpensshKey &k) { k.type = "ecdsa-sha2-nistp999"; }, LIBSSH2_ERROR_FILE, INCONSISTENT},
        {"compressed point", [](OpensshKey &k) { k.key_fields[4 + 8 + 4] = 0x02; }, LIBSSH2_ERROR_FILE, INCONSISTENT},
        {"other public key", [](OpensshKey &k) { k.public_blob = ecdsa_key(0, p256_other).public_blob; }, LIBSSH2_ERROR_FILE, INCONSISTENT},
        {"zero padding", [](OpensshKey &k) { k.default_padding = false; k.comment.clear(); k.padding = {0, 0, 0}; }, LIBSSH2_ERROR_FILE, INCONSISTENT},
        {"trailing bytes", [](OpensshKey &k) { k.trailing = {0}; }, LIBSSH2_ERROR_FILE, INCONSISTENT},
    };
    for (const Case &c : cases) {
        OpensshKey key = ecdsa_key(0, p256);
        c.change(key);
        std::string error;
        EXPECT_EQ(read(key.text(), &error), c.expected) << c.what;
        EXPECT_EQ(error, c.text) << c.what;
    }
}

TEST_F(KeyReaders, RsaAndP521KeysLoadAndRsaLimitsHold) {
    EXPECT_EQ(read(rsa_key(rsa).text()), 0);
    EXPECT_EQ(read(ecdsa_key(2, p521).text()), 0);

    // A 17-byte public exponent is beyond what the reader accepts.
    OpensshKey big_e = rsa_key(rsa);
    Bytes n = bn_param(rsa, OSSL_PKEY_PARAM_RSA_N);
    Bytes e(17, 0);
    e[0] = 1;
    e[16] = 1;
    big_e.key_fields = Wire()
                           .mpint(n)
                           .mpint(e)
                           .mpint(bn_param(rsa, OSSL_PKEY_PARAM_RSA_D))
                           .mpint(bn_param(rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1))
                           .mpint(bn_param(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1))
                           .mpint(bn_param(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2))
                           .bytes();
    big_e.public_blob = Wire().str("ssh-rsa").mpint(e).mpint(n).bytes();
    std::string error;
    EXPECT_EQ(read(big_e.text(), &error), LIBSSH2_ERROR_FILE);
    EXPECT_EQ(error, INCONSISTENT);
}

TEST_F(KeyReaders, ArmourAndSizeFaults) {
    std::string good = ecdsa_key(0, p256).text();
    struct Case { std::string text; const char *error; };
    const Case cases[] = {
        {"no key here", INVALID},
        {good.substr(0, good.find("-----END")), INVALID},
        {armor(Wire().raw(std::string("openssh-key-v2\0", 15)).bytes()), INVALID},
        {armor(Bytes{'o', 'p', 'e', 'n'}), INVALID},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n", INVALID},
        {good + std::string(TOVELSSH_KEY_TEXT_MAX + 1 - good.size(), '\n'), "Private key is too large"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(read(c.text, &error), LIBSSH2_ERROR_FILE) << c.text.substr(0, 40);
        EXPECT_EQ(error, c.error) << c.text.substr(0, 40);
    }
    EXPECT_EQ(read(good + std::string(TOVELSSH_KEY_TEXT_MAX - good.size(), '\n')), 0) << "exactly 1 MiB";
}

TEST_F(KeyReaders, PemRsaKeysLoadAndTheKindsAreKeptApart) {
    std::string pem = pem_text(rsa, "type-specific");
    ASSERT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    TovelSSHKey *key = nullptr;
    ASSERT_EQ(tovelsshpriv_rsa_from_memory(&key, session, pem.data(), pem.size()), 0);
    tovelsshpriv_key_free(key);

    char *method = nullptr;
    size_t method_length = 0;
    unsigned char *blob = nullptr;
    size_t blob_length = 0;
    ASSERT_EQ(tovelsshpriv_public_key_from_private(session, &method, &method_length, &blob, &blob_length, pem.data(),
                                                   pem.size()),
              0);
    EXPECT_STREQ(method, "ssh-rsa");
    EXPECT_EQ(Bytes(blob, blob + blob_length), rsa_key(rsa).public_blob);
    tovelsshpriv_session_release(session, method);
    tovelsshpriv_session_release(session, blob);

    // Not at the very start: the OpenSSH reader gets it and refuses it.
    std::string shifted = "\n" + pem;
    EXPECT_EQ(tovelsshpriv_rsa_from_memory(&key, session, shifted.data(), shifted.size()), LIBSSH2_ERROR_FILE);
    const char *message;
    tovelsshpriv_session_last_error(session, &message);
    EXPECT_STREQ(message, INVALID);

    std::string encrypted = pem;
    encrypted.insert(32, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
    EXPECT_EQ(tovelsshpriv_rsa_from_memory(&key, session, encrypted.data(), encrypted.size()), -1);

    std::string ecdsa = ecdsa_key(0, p256).text();
    std::string rsa_openssh = rsa_key(rsa).text();
    EXPECT_EQ(tovelsshpriv_rsa_from_memory(&key, session, ecdsa.data(), ecdsa.size()), LIBSSH2_ERROR_FILE);
    EXPECT_EQ(tovelsshpriv_ecdsa_from_memory(&key, session, rsa_openssh.data(), rsa_openssh.size()), LIBSSH2_ERROR_FILE);
    EXPECT_EQ(tovelsshpriv_ecdsa_from_memory(&key, session, pem.data(), pem.size()), LIBSSH2_ERROR_FILE);
    EXPECT_EQ(key, nullptr);
}

TEST_F(KeyReaders, KeyFilesBelowOneMebibyteAreRead) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("tovelssh-keys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string good = ecdsa_key(0, p256).text();
    auto write = [&](const std::string &name, const std::string &content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    };
    std::string small = write("small", good);
    std::string limit = write("limit", good + std::string(TOVELSSH_KEY_TEXT_MAX - good.size(), '\n'));
    const TovelSSHHostKeyMethod *method = tovelsshpriv_hostkey_method_find("ecdsa-sha2-nistp256", 19);
    void *state = nullptr;
    EXPECT_EQ(method->init_private_file(session, small.c_str(), nullptr, &state), 0);
    method->dtor(session, &state);

    tovelsshpriv_session_clear_error(session);
    EXPECT_EQ(method->init_private_file(session, limit.c_str(), nullptr, &state), LIBSSH2_ERROR_FILE);
    const char *message;
    tovelsshpriv_session_last_error(session, &message);
    EXPECT_STREQ(message, "") << "a file of 1 MiB is refused without a text";
    EXPECT_EQ(method->init_private_file(session, (dir / "missing").c_str(), nullptr, &state), LIBSSH2_ERROR_FILE);
    tovelsshpriv_session_last_error(session, &message);
    EXPECT_STREQ(message, "Cannot open private key");
    // A P-256 key is not a P-521 key.
    const TovelSSHHostKeyMethod *p521_method = tovelsshpriv_hostkey_method_find("ecdsa-sha2-nistp521", 19);
    EXPECT_EQ(p521_method->init_private_file(session, small.c_str(), nullptr, &state), LIBSSH2_ERROR_FILE);
    std::filesystem::remove_all(dir);
}

TEST_F(KeyReaders, HostKeyMethodsVerifyOnlyTheirOwnSignatureNames) {
    OpensshKey k = rsa_key(rsa);
    std::string text = k.text();
    const TovelSSHHostKeyMethod *sha256 = tovelsshpriv_hostkey_method_find("rsa-sha2-256", 12);
    const TovelSSHHostKeyMethod *sha512 = tovelsshpriv_hostkey_method_find("rsa-sha2-512", 12);
    void *priv = nullptr, *pub256 = nullptr, *pub512 = nullptr;
    ASSERT_EQ(sha256->init_private_memory(session, text.data(), text.size(), nullptr, &priv), 0);
    ASSERT_EQ(sha256->init(session, k.public_blob.data(), k.public_blob.size(), &pub256), 0);
    ASSERT_EQ(sha512->init(session, k.public_blob.data(), k.public_blob.size(), &pub512), 0);
    const unsigned char data[] = "exchange hash";
    unsigned char *sig = nullptr;
    size_t sig_length = 0;
    ASSERT_EQ(sha256->sign(session, &sig, &sig_length, data, sizeof data, &priv), 0);
    EXPECT_EQ(sig_length, 256u);
    Bytes blob = Wire().str("rsa-sha2-256").str(Bytes(sig, sig + sig_length)).bytes();
    EXPECT_EQ(sha256->sig_verify(session, blob.data(), blob.size(), data, sizeof data, &pub256), 0);
    EXPECT_EQ(sha512->sig_verify(session, blob.data(), blob.size(), data, sizeof data, &pub512), -1);
    Bytes renamed = Wire().str("ssh-rsa").str(Bytes(sig, sig + sig_length)).bytes();
    EXPECT_EQ(sha256->sig_verify(session, renamed.data(), renamed.size(), data, sizeof data, &pub256), -1);
    blob.push_back(0);
    EXPECT_EQ(sha256->sig_verify(session, blob.data(), blob.size(), data, sizeof data, &pub256), -1) << "trailing byte";
    // An ECDSA blob is not an RSA host key.
    Bytes ec_blob = ecdsa_key(0, p256).public_blob;
    void *wrong = nullptr;
    EXPECT_EQ(sha256->init(session, ec_blob.data(), ec_blob.size(), &wrong), -1);
    tovelsshpriv_session_release(session, sig);
    for (void **state : {&priv, &pub256, &pub512})
        sha256->dtor(session, state);
}

} // namespace
