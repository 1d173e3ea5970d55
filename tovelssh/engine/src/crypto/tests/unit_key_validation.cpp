#include "key_builder.hpp"
#include "tovelssh/key_validation.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char *TOO_LARGE = "The shared private-key file is invalid or too large.";
constexpr const char *ENCRYPTED =
    "This private key is encrypted. Unlock and export an unencrypted key before sharing; its passphrase is not "
    "transferred.";
constexpr const char *INVALID_OPENSSH = "Invalid OpenSSH private key.";
constexpr const char *NOT_SHAREABLE =
    "This private-key algorithm cannot be shared. Hardware-backed keys require authorizing a new key on the server.";
constexpr const char *FORMAT = "This private-key file format cannot be shared.";
constexpr const char *NO_ED25519 =
    "The receiving device cannot use Ed25519 private keys. Authorize a new compatible key on the server instead.";
constexpr const char *KIND =
    "The receiving device cannot import this private-key algorithm or file format. Authorize a new compatible key "
    "on the server instead.";
constexpr const char *IMPORT =
    "The receiving device could not import this private key. The key may be invalid or unsupported.";
constexpr const char *SIGN_VERIFY = "The receiving device could not sign and verify with this private key.";

class SharedKeyCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        p256_other = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    }
    static void TearDownTestSuite() {
        for (EVP_PKEY *k : {p256, p256_other, rsa})
            EVP_PKEY_free(k);
    }
    static inline EVP_PKEY *p256, *p256_other, *rsa;
};

std::string check(const std::string &text, uint32_t accepted, bool import) {
    const char *message = tovelssh_validate_shared_private_key(text.data(), text.size(), accepted, import);
    return message ? message : "";
}

TEST_F(SharedKeyCheck, SupportedKindsAre27) { EXPECT_EQ(tovelssh_supported_key_kinds(), 27u); }

TEST_F(SharedKeyCheck, FilesAreJudgedByFormatKindAndAcceptedKinds) {
    std::string ecdsa = ecdsa_key(0, p256).text();
    std::string rsa_openssh = rsa_key(rsa).text();
    std::string rsa_pem = pem_text(rsa, "type-specific");
    std::string ec_pem = pem_text(p256, "type-specific");
    std::string pkcs8 = pem_text(rsa, "PrivateKeyInfo");
    OpensshKey ed = ecdsa_key(0, p256);
    ed.public_blob = Wire().str("ssh-ed25519").str(Bytes(32, 7)).bytes();
    OpensshKey sk = ecdsa_key(0, p256);
    sk.public_blob = Wire().str("sk-ecdsa-sha2-nistp256@openssh.com").bytes();
    OpensshKey ciphered = ecdsa_key(0, p256);
    ciphered.cipher = "aes256-ctr";
    OpensshKey two = ecdsa_key(0, p256);
    two.count = 2;

    struct Case { const char *what; std::string text; uint32_t accepted; bool import; const char *expected; };
    const Case cases[] = {
        {"ecdsa, sender", ecdsa, 27, false, ""},
        {"ecdsa, receiver", ecdsa, 27, true, ""},
        {"rsa openssh, receiver", rsa_openssh, 27, true, ""},
        {"rsa pem, receiver", rsa_pem, 27, true, ""},
        {"rsa pem, receiver without pem", rsa_pem, 11, false, KIND},
        {"encrypted word", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n", 127, false, ENCRYPTED},
        {"cipher without the word", ciphered.text(), 27, false, ENCRYPTED},
        {"two keys", two.text(), 27, false, INVALID_OPENSSH},
        {"no end line", ecdsa.substr(0, ecdsa.find("-----END")), 27, false, INVALID_OPENSSH},
        {"ed25519 to 27", ed.text(), 27, false, NO_ED25519},
        {"ed25519 to 31", ed.text(), 31, false, ""},
        {"security key", sk.text(), 127, false, NOT_SHAREABLE},
        {"pem ec", ec_pem, 27, false, KIND},
        {"pkcs8 holding rsa", pkcs8, 27, false, KIND},
        {"pkcs8 accepted, not importable", pkcs8, 127, true, IMPORT},
        {"unknown format", "ssh-rsa AAAAB3NzaC1yc2E= user@host\n", 127, false, FORMAT},
        {"empty", "", 27, false, TOO_LARGE},
        {"nul inside", std::string("-----BEGIN OPENSSH PRIVATE KEY-----\0", 36), 27, false, TOO_LARGE},
        {"exactly 32768 bytes", ecdsa + std::string(32768 - ecdsa.size(), '\n'), 27, true, ""},
        {"32769 bytes", ecdsa + std::string(32769 - ecdsa.size(), '\n'), 27, false, TOO_LARGE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check(c.text, c.accepted, c.import), c.expected) << c.what;
    EXPECT_STREQ(tovelssh_validate_shared_private_key(nullptr, 10, 27, false), TOO_LARGE);
}

// A file whose public identity is not its private key's: with the outer public
// key of another key the reader refuses the file; with a private scalar that
// does not belong to the point, the test signature does not verify.
TEST_F(SharedKeyCheck, MismatchedPublicKeysAreRefused) {
    OpensshKey outer = ecdsa_key(0, p256);
    outer.public_blob = ecdsa_key(0, p256_other).public_blob;
    EXPECT_EQ(check(outer.text(), 27, false), "") << "the sending side only looks at the file";
    EXPECT_EQ(check(outer.text(), 27, true), IMPORT);

    OpensshKey scalar = ecdsa_key(0, p256, p256_other); // d of one key, Q of the other
    EXPECT_EQ(check(scalar.text(), 27, true), SIGN_VERIFY);
}

} // namespace
