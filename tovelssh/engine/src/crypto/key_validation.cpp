/*
 * Judges whether the text of a private key can be used by a receiving device and answers with
 * nullptr for yes or a fixed message for no. The text is first sorted into kind bits by its BEGIN
 * label, and an OpenSSH text is also decoded to find its key type and public key blob. Those bits
 * are compared with the mask of accepted kinds, and on request the key is then imported and used
 * to sign and verify a random challenge. One Work object carries the session and the buffers
 * through these steps and releases them on whichever return is taken.
 */
#include "tovelssh/key_validation.h"

#include "crypto_util.h"
#include "key_armor.hpp"
#include "key_private.h"
#include "method_tables.h"
#include "transport/session_record.h"
#include "transport/wire_buffer.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *INVALID_OR_TOO_LARGE = "The shared private-key file is invalid or too large.";
constexpr const char *CANNOT_INITIALIZE = "Could not initialize SSH key validation.";
constexpr const char *CANNOT_ALLOCATE = "Could not allocate SSH key validation.";
constexpr const char *ENCRYPTED =
    "This private key is encrypted. Unlock and export an unencrypted key before sharing; its passphrase is not "
    "transferred.";
constexpr const char *INVALID_OPENSSH = "Invalid OpenSSH private key.";
constexpr const char *ALGORITHM_NOT_SHAREABLE =
    "This private-key algorithm cannot be shared. Hardware-backed keys require authorizing a new key on the server.";
constexpr const char *FORMAT_NOT_SHAREABLE = "This private-key file format cannot be shared.";
constexpr const char *NO_ED25519 =
    "The receiving device cannot use Ed25519 private keys. Authorize a new compatible key on the server instead.";
constexpr const char *CANNOT_IMPORT_KIND =
    "The receiving device cannot import this private-key algorithm or file format. Authorize a new compatible key "
    "on the server instead.";
constexpr const char *IMPORT_FAILED =
    "The receiving device could not import this private key. The key may be invalid or unsupported.";
constexpr const char *IDENTITY_MISMATCH = "The private key does not match its public identity.";
constexpr const char *SIGN_VERIFY_FAILED = "The receiving device could not sign and verify with this private key.";

// Ed25519, PEM EC and PKCS#8 are left out although the validator can tell them apart, so a caller
// passing this mask as accepted_kinds gets a refusal message for them.
constexpr uint32_t SUPPORTED = TOVELSSH_KEY_KIND_RSA | TOVELSSH_KEY_KIND_ECDSA | TOVELSSH_KEY_KIND_OPENSSH |
                               TOVELSSH_KEY_KIND_PEM_RSA;

uint32_t kind_of_type(std::string_view type) {
    if (type == "ssh-rsa")
        return TOVELSSH_KEY_KIND_RSA;
    if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521")
        return TOVELSSH_KEY_KIND_ECDSA;
    if (type == "ssh-ed25519")
        return TOVELSSH_KEY_KIND_ED25519;
    return 0;
}

// Everything the check allocates, released (and wiped) on every exit.
struct Work {
    // Also the allocator behind method, derived_blob and signature.
    TovelSSHSession *session = nullptr;
    char *text = nullptr;
    size_t text_length = 0;
    unsigned char *decoded = nullptr;
    size_t decoded_length = 0;
    char *stripped = nullptr;
    size_t stripped_length = 0;
    unsigned char *file_blob = nullptr; // the OpenSSH file's public key blob
    size_t file_blob_length = 0;
    char *method = nullptr;
    unsigned char *derived_blob = nullptr;
    size_t derived_blob_length = 0;
    unsigned char *signature = nullptr;
    size_t signature_length = 0;

    ~Work() {
        // One more than text_length, to cover the terminating NUL. If an allocation failed before
        // the copy, text_length is still 0 and one byte is wiped.
        tovelsshpriv_wipe_free(text, text_length + 1);
        tovelsshpriv_wipe_free(decoded, decoded_length);
        tovelsshpriv_wipe_free(stripped, stripped_length);
        std::free(file_blob);
        // These three come from the session's allocator, so they must go back before the session
        // itself is freed. Without a session none of them was ever filled.
        if (session) {
            tovelsshpriv_session_release(session, method);
            tovelsshpriv_session_release(session, derived_blob);
            tovelsshpriv_session_release_secret(session, signature, signature_length);
        }
        tovelsshpriv_session_free(session);
    }
};

// The OpenSSH file's kinds and public key blob, or a message.
const char *examine_openssh(Work &work, std::string_view text, uint32_t &kinds) {
    std::string_view body;
    if (!tovelssh::keys::armored_body(text, "OPENSSH PRIVATE KEY", body))
        return INVALID_OPENSSH;
    // The extra byte keeps the request above zero, so that a null result can only mean a failed
    // allocation.
    work.stripped = static_cast<char *>(std::malloc(body.size() + 1));
    if (!work.stripped)
        return CANNOT_ALLOCATE;
    // Records the whole allocation, not the n characters kept below, because the destructor wipes
    // by this length.
    work.stripped_length = body.size() + 1;
    size_t n = 0;
    for (char c : body)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            work.stripped[n++] = c;
    if (tovelsshpriv_base64_decode(work.stripped, n, &work.decoded, &work.decoded_length) != 0)
        return INVALID_OPENSSH;
    // The 14 characters of "openssh-key-v1" and their NUL, which belongs to the magic. The length
    // is tested before the compare so that short input is not read past its end.
    static const char magic[15] = {'o', 'p', 'e', 'n', 's', 's', 'h', '-', 'k', 'e', 'y', '-', 'v', '1', '\0'};
    if (work.decoded_length < 15 || std::memcmp(work.decoded, magic, 15) != 0)
        return INVALID_OPENSSH;
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, work.decoded + 15, work.decoded_length - 15);
    const unsigned char *cipher, *kdf, *kdf_options, *blob;
    size_t cipher_length, kdf_length, kdf_options_length, blob_length;
    uint32_t count;
    // The calls run from left to right and each moves the reader on, so their order is the field
    // order of the format: cipher, KDF, KDF options, key count, first public key blob. A file
    // holding two keys stops at count != 1.
    if (tovelsshpriv_wire_get_string(&r, &cipher, &cipher_length) || tovelsshpriv_wire_get_string(&r, &kdf, &kdf_length) ||
        tovelsshpriv_wire_get_string(&r, &kdf_options, &kdf_options_length) || tovelsshpriv_wire_get_u32(&r, &count) ||
        count != 1 || tovelsshpriv_wire_get_string(&r, &blob, &blob_length))
        return INVALID_OPENSSH;
    // Tested before the key type, so an encrypted Ed25519 file is reported as encrypted. The
    // public blob lies outside the encrypted part, hence no passphrase is needed to get this far.
    if (cipher_length != 4 || std::memcmp(cipher, "none", 4) != 0)
        return ENCRYPTED;
    TovelSSHWireReader b;
    // A public key blob begins with its own type name, so a second reader over the blob is enough
    // to learn the algorithm.
    tovelsshpriv_wire_reader_init(&b, blob, blob_length);
    const unsigned char *type;
    size_t type_length;
    if (tovelsshpriv_wire_get_string(&b, &type, &type_length))
        return INVALID_OPENSSH;
    uint32_t kind = kind_of_type(std::string_view(reinterpret_cast<const char *>(type), type_length));
    if (kind == 0)
        return ALGORITHM_NOT_SHAREABLE;
    // Two bits are set, the algorithm and the container, and the receiver must accept both.
    kinds = kind | TOVELSSH_KEY_KIND_OPENSSH;
    // A non-null file_blob is also what makes import_and_use compare identities.
    work.file_blob = static_cast<unsigned char *>(std::malloc(blob_length ? blob_length : 1));
    if (!work.file_blob)
        return CANNOT_ALLOCATE;
    std::memcpy(work.file_blob, blob, blob_length);
    work.file_blob_length = blob_length;
    return nullptr;
}

// Imports the key, matches it with its public identity and signs and verifies once.
const char *import_and_use(Work &work) {
    size_t method_length = 0;
    // Derives the public half from the private key text itself, giving a blob that is independent
    // of the one stored in the OpenSSH header.
    if (tovelsshpriv_public_key_from_private(work.session, &work.method, &method_length, &work.derived_blob,
                                             &work.derived_blob_length, work.text, work.text_length) != 0)
        return IMPORT_FAILED;
    // PEM texts have no file_blob and skip this test. Comparing the lengths first keeps memcmp
    // within both buffers.
    if (work.file_blob && (work.file_blob_length != work.derived_blob_length ||
                           std::memcmp(work.file_blob, work.derived_blob, work.file_blob_length) != 0))
        return IDENTITY_MISMATCH;

    // RSA keys are exercised with SHA-256 signatures, never SHA-1.
    std::string_view derived(work.method, method_length);
    // "ssh-rsa" names a key type, not a row of the host-key method table, and looking it up would
    // find nothing. The ECDSA type names are method names as well, so "ecdsa-sha2-nistp384" is
    // used unchanged.
    std::string_view name = derived == "ssh-rsa" ? std::string_view("rsa-sha2-256") : derived;
    const TovelSSHHostKeyMethod *method = tovelsshpriv_hostkey_method_find(name.data(), name.size());
    if (!method)
        return SIGN_VERIFY_FAILED;
    void *private_key = nullptr;
    void *public_key = nullptr;
    unsigned char challenge[32];
    // sign yields the bare signature while sig_verify expects the algorithm name and the signature
    // as two wire strings, so the wrapping is done here.
    TovelSSHWireWriter wrapped;
    tovelsshpriv_wire_writer_init(&wrapped, 8192);
    // The chain stops at the first failure, and each step needs the results of those before it.
    // The public key is loaded from derived_blob rather than taken from the private key object, so
    // the check also shows that the two halves belong together.
    bool ok = method->init_private_memory(work.session, work.text, work.text_length, nullptr, &private_key) == 0 &&
              method->init(work.session, work.derived_blob, work.derived_blob_length, &public_key) == 0 &&
              tovelsshpriv_random(challenge, sizeof challenge) == 0 &&
              method->sign(work.session, &work.signature, &work.signature_length, challenge, sizeof challenge,
                           &private_key) == 0 &&
              tovelsshpriv_wire_put_string(&wrapped, name.data(), name.size()) == 0 &&
              tovelsshpriv_wire_put_string(&wrapped, work.signature, work.signature_length) == 0 &&
              method->sig_verify(work.session, wrapped.data, wrapped.length, challenge, sizeof challenge,
                                 &public_key) == 0;
    tovelsshpriv_wire_writer_free(&wrapped);
    // Both slots start as null and are released whichever step failed. The signature stays with
    // Work.
    method->dtor(work.session, &private_key);
    method->dtor(work.session, &public_key);
    return ok ? nullptr : SIGN_VERIFY_FAILED;
}

} // namespace

extern "C" {

uint32_t tovelssh_supported_key_kinds(void) { return SUPPORTED; }

// The returned messages are constants, so the caller does not free them. accepted_kinds is a mask
// of TOVELSSH_KEY_KIND_* bits.
const char *tovelssh_validate_shared_private_key(const char *text, size_t length, uint32_t accepted_kinds,
                                                 bool import_check) {
    // A text of 32768 bytes passes and one of 32769 does not. An embedded NUL is refused because
    // the copy below is NUL-terminated and its string length would then differ from text_length.
    if (!text || length == 0 || length > 32768 || std::memchr(text, '\0', length))
        return INVALID_OR_TOO_LARGE;
    if (!tovelsshpriv_crypto_init())
        return CANNOT_INITIALIZE;
    Work work;
    work.text = static_cast<char *>(std::malloc(length + 1));
    work.session = tovelsshpriv_session_new_for_keys();
    if (!work.text || !work.session)
        return CANNOT_ALLOCATE;
    std::memcpy(work.text, text, length);
    work.text[length] = '\0';
    work.text_length = length;

    std::string_view view(work.text, length);
    // Catches the PEM header "Proc-Type: 4,ENCRYPTED" and the label "ENCRYPTED PRIVATE KEY". An
    // OpenSSH file names its cipher inside the base64 data, so examine_openssh looks there.
    if (view.find("ENCRYPTED") != std::string_view::npos)
        return ENCRYPTED;
    uint32_t kinds = 0;
    if (tovelssh::keys::has_begin(view, "OPENSSH PRIVATE KEY")) {
        if (const char *message = examine_openssh(work, view, kinds))
            return message;
    } else if (tovelssh::keys::has_begin(view, "RSA PRIVATE KEY")) {
        // PEM texts are classed by label alone; their contents are first parsed by the import
        // check.
        kinds = TOVELSSH_KEY_KIND_RSA | TOVELSSH_KEY_KIND_PEM_RSA;
    } else if (tovelssh::keys::has_begin(view, "EC PRIVATE KEY")) {
        kinds = TOVELSSH_KEY_KIND_ECDSA | TOVELSSH_KEY_KIND_PEM_EC;
    } else if (tovelssh::keys::has_begin(view, "PRIVATE KEY")) {
        kinds = TOVELSSH_KEY_KIND_PKCS8;
    } else {
        return FORMAT_NOT_SHAREABLE;
    }
    // Keeps the bits the receiver lacks. An OpenSSH RSA key against a mask of RSA and PEM_RSA
    // leaves the OPENSSH bit and is refused. When the Ed25519 bit is among several missing ones,
    // its message wins.
    uint32_t missing = kinds & ~accepted_kinds;
    if (missing)
        return (missing & TOVELSSH_KEY_KIND_ED25519) ? NO_ED25519 : CANNOT_IMPORT_KIND;
    // Without the import check, nullptr means only that the kind is accepted, not that the key
    // works.
    if (!import_check)
        return nullptr;
    return import_and_use(work);
}

} // extern "C"
