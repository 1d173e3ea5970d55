// Keys made by the real ssh-keygen: they load, sign and verify, and OpenSSH's
// own signature tool accepts our signatures and makes signatures we accept.
#include "crypto/crypto_util.h"
#include "crypto/key_private.h"
#include "crypto/method_tables.h"
#include "tc/test/process.hpp"
#include "tovelssh/key_validation.h"
#include "tovelssh/ssh_errors.h"
#include "transport/session_record.h"
#include "transport/wire_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

tc::test::CommandResult run(const std::vector<std::string> &argv, const std::string &input = {}) {
    return tc::test::run_command(argv, input);
}

constexpr const char *NAMESPACE = "file@tovel.test";
constexpr const char *SSH_KEYGEN = "/usr/bin/ssh-keygen";

struct KeyFile {
    const char *file;
    const char *method; // host-key method used to sign
    const char *key_type;
};

const KeyFile good_keys[] = {
    {"rsa2048", "rsa-sha2-512", "ssh-rsa"},
    {"rsa4096", "rsa-sha2-256", "ssh-rsa"},
    {"ecdsa256", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
    {"ecdsa384", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
    {"ecdsa521", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
    {"rsa2048.pem", "rsa-sha2-256", "ssh-rsa"},
    {"rsa4096.pem", "rsa-sha2-512", "ssh-rsa"},
};

class SshKeygenKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::filesystem::exists(SSH_KEYGEN))
            return;
        dir = new tc::test::TempDir();
        auto keygen = [](std::vector<std::string> args) {
            args.insert(args.begin(), {SSH_KEYGEN, "-q"});
            tc::test::CommandResult r = run(args);
            ASSERT_EQ(r.exit_code, 0) << r.err;
        };
        auto path = [](const std::string &name) { return (*dir / name).string(); };
        keygen({"-t", "rsa", "-b", "2048", "-N", "", "-C", "rsa2048", "-f", path("rsa2048")});
        keygen({"-t", "rsa", "-b", "4096", "-N", "", "-C", "rsa4096", "-f", path("rsa4096")});
        for (const char *bits : {"256", "384", "521"})
            keygen({"-t", "ecdsa", "-b", bits, "-N", "", "-f", path(std::string("ecdsa") + bits)});
        keygen({"-t", "ed25519", "-N", "", "-f", path("ed25519")});
        keygen({"-t", "ecdsa", "-N", "secret phrase", "-f", path("ecdsa-encrypted")});
        keygen({"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "secret phrase", "-f", path("rsa-encrypted.pem")});
        // PEM copies of existing keys: ssh-keygen rewrites a key in the format asked.
        for (const char *name : {"rsa2048", "rsa4096", "ecdsa256"}) {
            std::string pem = path(std::string(name) + ".pem");
            write_file(pem, read_file(path(name)));
            std::filesystem::permissions(pem, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            write_file(pem + ".pub", read_file(path(name) + ".pub"));
            keygen({"-p", "-m", "PEM", "-P", "", "-N", "", "-f", pem});
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!dir)
            GTEST_SKIP() << "ssh-keygen is not installed";
        session = tovelsshpriv_session_new_for_keys();
    }
    void TearDown() override { tovelsshpriv_session_free(session); }

    static std::string path(const std::string &name) { return (*dir / name).string(); }

    // The key blob of a .pub line ("type base64 comment").
    static Bytes public_blob(const std::string &name) {
        std::string line = read_file(path(name + ".pub"));
        size_t start = line.find(' ') + 1;
        size_t end = line.find(' ', start);
        std::string b64 = line.substr(start, end - start);
        unsigned char *data = nullptr;
        size_t length = 0;
        EXPECT_EQ(tovelsshpriv_base64_decode(b64.data(), b64.size(), &data, &length), 0);
        Bytes blob(data, data + length);
        std::free(data);
        return blob;
    }

    static Bytes ssh_string(const std::string &s) {
        Bytes out(4 + s.size());
        tovelsshpriv_store_u32(out.data(), static_cast<uint32_t>(s.size()));
        std::memcpy(out.data() + 4, s.data(), s.size());
        return out;
    }

    static void append(Bytes &to, const Bytes &part) { to.insert(to.end(), part.begin(), part.end()); }

    // What an SSHSIG signature signs: the preamble, namespace, reserved field,
    // hash name and the SHA-512 of the message.
    static Bytes sshsig_signed_data(const std::string &message) {
        unsigned char digest[64];
        tovelsshpriv_hash(TOVELSSH_HASH_SHA512, message.data(), message.size(), digest);
        Bytes data{'S', 'S', 'H', 'S', 'I', 'G'};
        append(data, ssh_string(NAMESPACE));
        append(data, ssh_string(""));
        append(data, ssh_string("sha512"));
        append(data, ssh_string(std::string(reinterpret_cast<char *>(digest), 64)));
        return data;
    }

    static std::string armor_signature(const Bytes &body) {
        std::string b64(body.size() * 4 / 3 + 8, '\0');
        b64.resize(tovelsshpriv_base64_encode(body.data(), body.size(), true, b64.data()));
        std::string text = "-----BEGIN SSH SIGNATURE-----\n";
        for (size_t i = 0; i < b64.size(); i += 70)
            text += b64.substr(i, 70) + "\n";
        return text + "-----END SSH SIGNATURE-----\n";
    }

    TovelSSHSession *session = nullptr;
    static inline tc::test::TempDir *dir = nullptr;
};

TEST_F(SshKeygenKeys, KeysLoadSignAndVerifyAgainstTheirPublicKeys) {
    const std::string message = "a message signed by the engine\n";
    for (const KeyFile &key_file : good_keys) {
        SCOPED_TRACE(key_file.file);
        const TovelSSHHostKeyMethod *method = tovelsshpriv_hostkey_method_find(key_file.method, std::strlen(key_file.method));
        ASSERT_NE(method, nullptr);
        Bytes pub = public_blob(key_file.file);

        // The public key derived from the private key is the one in the .pub file.
        std::string text = read_file(path(key_file.file));
        char *type = nullptr;
        size_t type_length = 0;
        unsigned char *derived = nullptr;
        size_t derived_length = 0;
        ASSERT_EQ(tovelsshpriv_public_key_from_private(session, &type, &type_length, &derived, &derived_length,
                                                       text.data(), text.size()),
                  0);
        EXPECT_STREQ(type, key_file.key_type);
        EXPECT_EQ(Bytes(derived, derived + derived_length), pub);
        tovelsshpriv_session_release(session, type);
        tovelsshpriv_session_release(session, derived);

        // Sign an SSHSIG request with the key file.
        void *priv = nullptr;
        ASSERT_EQ(method->init_private_file(session, path(key_file.file).c_str(), nullptr, &priv), 0);
        Bytes signed_data = sshsig_signed_data(message);
        unsigned char *raw = nullptr;
        size_t raw_length = 0;
        ASSERT_EQ(method->sign(session, &raw, &raw_length, signed_data.data(), signed_data.size(), &priv), 0);
        Bytes signature_blob = ssh_string(method->signature_name);
        append(signature_blob, ssh_string(std::string(reinterpret_cast<char *>(raw), raw_length)));
        tovelsshpriv_session_release(session, raw);
        method->dtor(session, &priv);

        // Our verifier accepts it against the .pub key ...
        void *verifier = nullptr;
        ASSERT_EQ(method->init(session, pub.data(), pub.size(), &verifier), 0);
        EXPECT_EQ(method->sig_verify(session, signature_blob.data(), signature_blob.size(), signed_data.data(),
                                     signed_data.size(), &verifier),
                  0);

        // ... and so does OpenSSH.
        Bytes sshsig{'S', 'S', 'H', 'S', 'I', 'G', 0, 0, 0, 1};
        append(sshsig, ssh_string(std::string(pub.begin(), pub.end())));
        append(sshsig, ssh_string(NAMESPACE));
        append(sshsig, ssh_string(""));
        append(sshsig, ssh_string("sha512"));
        append(sshsig, ssh_string(std::string(signature_blob.begin(), signature_blob.end())));
        std::string sig_path = path(std::string(key_file.file) + ".engine.sig");
        write_file(sig_path, armor_signature(sshsig));
        tc::test::CommandResult check =
            run({SSH_KEYGEN, "-Y", "check-novalidate", "-n", NAMESPACE, "-s", sig_path}, message);
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

        // OpenSSH signs the same request; our verifier accepts its signature.
        write_file(path("message"), message);
        tc::test::CommandResult sign = run({SSH_KEYGEN, "-Y", "sign", "-n", NAMESPACE, "-f", path(key_file.file),
                                        path("message")});
        ASSERT_EQ(sign.exit_code, 0) << sign.err;
        std::string armored = read_file(path("message.sig"));
        size_t begin = armored.find('\n') + 1;
        size_t end = armored.find("-----END");
        unsigned char *decoded = nullptr;
        size_t decoded_length = 0;
        ASSERT_EQ(tovelsshpriv_base64_decode(armored.data() + begin, end - begin, &decoded, &decoded_length), 0);
        TovelSSHWireReader r;
        tovelsshpriv_wire_reader_init(&r, decoded, decoded_length);
        const unsigned char *field = nullptr;
        size_t field_length = 0;
        ASSERT_EQ(tovelsshpriv_wire_skip(&r, 10), 0);
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(tovelsshpriv_wire_get_string(&r, &field, &field_length), 0);
        // OpenSSH signs RSA requests with SHA-512: verify with the method of the signature's name.
        TovelSSHWireReader name_reader;
        tovelsshpriv_wire_reader_init(&name_reader, field, field_length);
        const unsigned char *name = nullptr;
        size_t name_length = 0;
        ASSERT_EQ(tovelsshpriv_wire_get_string(&name_reader, &name, &name_length), 0);
        const TovelSSHHostKeyMethod *theirs =
            tovelsshpriv_hostkey_method_find(reinterpret_cast<const char *>(name), name_length);
        ASSERT_NE(theirs, nullptr);
        void *their_verifier = nullptr;
        ASSERT_EQ(theirs->init(session, pub.data(), pub.size(), &their_verifier), 0);
        EXPECT_EQ(theirs->sig_verify(session, field, field_length, signed_data.data(), signed_data.size(),
                                     &their_verifier),
                  0);
        signed_data.back() ^= 1;
        EXPECT_EQ(theirs->sig_verify(session, field, field_length, signed_data.data(), signed_data.size(),
                                     &their_verifier),
                  -1);
        theirs->dtor(session, &their_verifier);
        method->dtor(session, &verifier);
        std::free(decoded);
        std::remove(path("message.sig").c_str());
    }
}

TEST_F(SshKeygenKeys, RefusedKeysGiveTheirTexts) {
    struct Case { const char *file; bool rsa; int code; const char *text; };
    const Case cases[] = {
        {"ecdsa-encrypted", false, LIBSSH2_ERROR_METHOD_NOT_SUPPORTED,
         "Encrypted OpenSSH private key files are not supported; add the key to the SSH agent (ssh-add), or use an "
         "unencrypted ECDSA or RSA key file"},
        {"ed25519", false, LIBSSH2_ERROR_METHOD_NOT_SUPPORTED,
         "Ed25519 and security-key private key files cannot be used directly; add the key to the SSH agent "
         "(ssh-add) and sign in through it, or use an ECDSA or RSA key file"},
        {"ed25519", true, LIBSSH2_ERROR_METHOD_NOT_SUPPORTED,
         "Ed25519 and security-key private key files cannot be used directly; add the key to the SSH agent "
         "(ssh-add) and sign in through it, or use an ECDSA or RSA key file"},
        {"ecdsa256.pem", false, LIBSSH2_ERROR_FILE, "Invalid OpenSSH private key"},
        {"rsa-encrypted.pem", true, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        tovelsshpriv_session_clear_error(session);
        TovelSSHKey *key = nullptr;
        int rc = c.rsa ? tovelsshpriv_rsa_from_file(&key, session, path(c.file).c_str(), "secret phrase")
                       : tovelsshpriv_ecdsa_from_file(&key, session, path(c.file).c_str(), "secret phrase");
        EXPECT_EQ(rc, c.code);
        EXPECT_EQ(key, nullptr);
        const char *text = nullptr;
        EXPECT_EQ(tovelsshpriv_session_last_error(session, &text), c.code);
        if (c.text) {
            EXPECT_STREQ(text, c.text);
        }
    }
}

TEST_F(SshKeygenKeys, SharedKeyCheckAcceptsGoodKeysAndRefusesTheRest) {
    for (const KeyFile &key_file : good_keys) {
        std::string text = read_file(path(key_file.file));
        EXPECT_EQ(tovelssh_validate_shared_private_key(text.data(), text.size(), 27, true), nullptr) << key_file.file;
    }
    struct Case { const char *file; uint32_t accepted; const char *expected; };
    const Case cases[] = {
        {"ecdsa-encrypted", 27,
         "This private key is encrypted. Unlock and export an unencrypted key before sharing; its passphrase is not "
         "transferred."},
        {"rsa-encrypted.pem", 27,
         "This private key is encrypted. Unlock and export an unencrypted key before sharing; its passphrase is not "
         "transferred."},
        {"ed25519", 27,
         "The receiving device cannot use Ed25519 private keys. Authorize a new compatible key on the server instead."},
        {"ecdsa256.pem", 27,
         "The receiving device cannot import this private-key algorithm or file format. Authorize a new compatible "
         "key on the server instead."},
    };
    for (const Case &c : cases) {
        std::string text = read_file(path(c.file));
        const char *message = tovelssh_validate_shared_private_key(text.data(), text.size(), c.accepted, true);
        EXPECT_STREQ(message, c.expected) << c.file;
    }
}

} // namespace
