// Where user authentication gets its public keys and signatures: the
// identities of an ssh-agent, or the configured key file (its public key from
// the given public-key line or derived from the private key). Also the choice
// of the public-key algorithm against the server's signature algorithms.
#include "userauth.h"

#include "crypto/crypto_util.h"
#include "crypto/key_private.h"
#include "crypto/method_tables.h"
#include "tovelssh/ssh_errors.h"
#include "transport/wire_buffer.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char CERT_SUFFIX[] = "-cert-v01@openssh.com";
// Without the terminator, 21 bytes.
constexpr size_t CERT_SUFFIX_LENGTH = sizeof CERT_SUFFIX - 1;
// Serves twice in tovelsshpriv_auth_key_algorithm: as the default order of preference, strongest
// first, and as the filter for names taken from the configured preferences.
constexpr char RSA_CANDIDATES[] = "rsa-sha2-512,rsa-sha2-256";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Frees what the key owns but leaves config alone. Since it reads the fields before clearing them,
// the record must have been initialized before its first use.
void release_state(TovelSSHAuthKey *key) {
    tovelsshpriv_agent_free(key->agent);
    key->agent = nullptr;
    key->identity = 0;
    // Cleared without being freed: it only refers to the agent's identity blob or to
    // parsed_public_key, and those are released by their owners.
    key->public_key = nullptr;
    key->public_key_length = 0;
    tovelsshpriv_wipe_free(key->parsed_public_key, key->parsed_public_key_length);
    key->parsed_public_key = nullptr;
    key->parsed_public_key_length = 0;
    tovelsshpriv_wipe_free(key->passphrase_copy, key->passphrase_copy_length + 1);
    key->passphrase_copy = nullptr;
    key->passphrase_copy_length = 0;
    tovelsshpriv_session_free(key->ssh);
    key->ssh = nullptr;
}

// Points the key at one of the agent's identities without copying the blob, so public_key is valid
// only while the agent's list is. An index past the end leaves the current selection unchanged.
int select_identity(TovelSSHAuthKey *key, size_t index) {
    const TovelSSHAgentIdentity *identity = tovelsshpriv_agent_identity(key->agent, index);
    if (!identity)
        return LIBSSH2_ERROR_AUTHENTICATION_FAILED;
    key->identity = index;
    key->public_key = identity->blob;
    key->public_key_length = identity->blob_length;
    return 0;
}

// The base64 token after the key type of an OpenSSH public-key line.
int decode_public_key_line(TovelSSHAuthKey *key, const char *text, size_t length) {
    // Line endings and trailing blanks would otherwise become part of the base64 text when the
    // line has no comment.
    while (length && is_space(text[length - 1]))
        --length;
    const char *space = static_cast<const char *>(std::memchr(text, ' ', length));
    if (!space)
        return tovelsshpriv_session_error(key->ssh, LIBSSH2_ERROR_FILE, "Invalid public key line");
    const char *start = space + 1;
    const char *end = text + length;
    // A further space ends the token, which cuts off the comment. In "ssh-ed25519 DATA me@host"
    // the token runs from the D to the space before me@host; without a comment it runs to the end
    // of the trimmed line.
    const char *next = static_cast<const char *>(std::memchr(start, ' ', static_cast<size_t>(end - start)));
    if (next)
        end = next;
    unsigned char *blob = nullptr;
    size_t blob_length = 0;
    int rc = tovelsshpriv_base64_decode(start, static_cast<size_t>(end - start), &blob, &blob_length);
    if (rc == LIBSSH2_ERROR_ALLOC)
        return tovelsshpriv_session_error(key->ssh, rc, "Unable to allocate memory for the public key");
    if (rc != 0 || blob_length == 0) {
        tovelsshpriv_wipe_free(blob, blob_length);
        return tovelsshpriv_session_error(key->ssh, LIBSSH2_ERROR_FILE, "Invalid public key data");
    }
    key->parsed_public_key = blob;
    key->parsed_public_key_length = blob_length;
    return 0;
}

// Gets the public key from the configured private key, for use when no public-key line was given.
int derive_public_key(TovelSSHAuthKey *key) {
    char *method = nullptr;
    size_t method_length = 0;
    unsigned char *blob = nullptr;
    size_t blob_length = 0;
    int rc = tovelsshpriv_public_key_from_private(key->ssh, &method, &method_length, &blob, &blob_length,
                                                  key->config.private_key, key->config.private_key_length);
    if (rc != 0)
        return rc;
    // The method name is not needed: tovelsshpriv_auth_key_algorithm reads the key type from the
    // blob itself.
    tovelsshpriv_session_release(key->ssh, method);
    // The blob comes from the session's allocator, so it is moved to malloc memory like the one
    // from a decoded line, and release_state can free both the same way. At least 1 byte is
    // requested because malloc(0) may return null, which would look like a lack of memory.
    auto *copy = static_cast<unsigned char *>(std::malloc(blob_length ? blob_length : 1));
    if (copy)
        std::memcpy(copy, blob, blob_length);
    tovelsshpriv_session_release(key->ssh, blob);
    if (!copy)
        return tovelsshpriv_session_error(key->ssh, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the public key");
    key->parsed_public_key = copy;
    key->parsed_public_key_length = blob_length;
    return 0;
}

bool ends_with_cert_suffix(const char *name, size_t length) {
    // The name must be longer than the suffix, so the suffix alone does not count, and the
    // subtraction below cannot go under zero.
    return length > CERT_SUFFIX_LENGTH &&
           std::memcmp(name + length - CERT_SUFFIX_LENGTH, CERT_SUFFIX, CERT_SUFFIX_LENGTH) == 0;
}

} // namespace

extern "C" {

// Connects, fetches the list and selects the first identity; tovelsshpriv_auth_key_agent_next then
// steps through the rest.
int tovelsshpriv_auth_key_agent_open(TovelSSHAuthKey *key, const char *path, size_t length) {
    if (!key->ssh && !(key->ssh = tovelsshpriv_session_new_for_keys()))
        return LIBSSH2_ERROR_ALLOC;
    int rc = tovelsshpriv_agent_connect(key->ssh, path, length, &key->agent);
    if (rc == 0)
        rc = tovelsshpriv_agent_list_identities(key->ssh, key->agent);
    if (rc == 0 && tovelsshpriv_agent_identity_count(key->agent) == 0)
        rc = tovelsshpriv_session_error(key->ssh, LIBSSH2_ERROR_AUTHENTICATION_FAILED, "The SSH agent holds no keys");
    if (rc == 0)
        rc = select_identity(key, 0);
    // The agent is dropped on failure, but the session stays, as the error text is recorded on it.
    // With agent null again, a later signing call would take the key-file path.
    if (rc != 0) {
        tovelsshpriv_agent_free(key->agent);
        key->agent = nullptr;
    }
    return rc;
}

// Moves on by one identity. With two of them, the first call selects index 1 and the second fails,
// leaving index 1 selected.
int tovelsshpriv_auth_key_agent_next(TovelSSHAuthKey *key) {
    // Running out of identities is no error of the agent's: no text.
    if (!key->agent)
        return LIBSSH2_ERROR_AUTHENTICATION_FAILED;
    return select_identity(key, key->identity + 1);
}

int tovelsshpriv_auth_key_load(TovelSSHAuthKey *key, const TovelSSHAuthConfig *config) {
    // Lets one record be loaded repeatedly; an agent left from earlier use is closed too, so that
    // signing uses the key file.
    release_state(key);
    key->config = *config;
    key->ssh = tovelsshpriv_session_new_for_keys();
    if (!key->ssh)
        return LIBSSH2_ERROR_ALLOC;
    // The private-key parser is given the passphrase without a length, so it needs a terminated
    // copy. Having no passphrase gives an empty string, not null.
    key->passphrase_copy = static_cast<char *>(std::malloc(config->passphrase_length + 1));
    if (!key->passphrase_copy)
        return tovelsshpriv_session_error(key->ssh, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the passphrase");
    if (config->passphrase_length)
        std::memcpy(key->passphrase_copy, config->passphrase, config->passphrase_length);
    key->passphrase_copy[config->passphrase_length] = '\0';
    key->passphrase_copy_length = config->passphrase_length;
    // With a public-key line the private key is read only when signing.
    int rc = config->public_key_length ? decode_public_key_line(key, config->public_key, config->public_key_length)
                                       : derive_public_key(key);
    // The session and the passphrase copy stay in the record after a failure, and the next load or
    // clear releases them.
    if (rc != 0)
        return rc;
    key->public_key = key->parsed_public_key;
    key->public_key_length = key->parsed_public_key_length;
    return 0;
}

// Signs with the agent if one is open, otherwise with the configured private key. In both cases
// the signature comes from the key session's allocator.
int tovelsshpriv_auth_key_sign(TovelSSHAuthKey *key, const char *algorithm, const unsigned char *data, size_t length,
                               unsigned char **signature, size_t *signature_length) {
    *signature = nullptr;
    *signature_length = 0;
    if (key->agent) {
        size_t name_length = 0;
        const char *name = tovelsshpriv_signature_algorithm_base(algorithm, &name_length);
        // The base name can be a prefix of a longer string: for an RSA certificate the suffix
        // still follows it in memory. The copy adds the terminator that the agent client's string
        // comparisons need.
        std::string agent_name(name, name_length);
        return tovelsshpriv_agent_sign(key->ssh, key->agent, key->identity, agent_name.c_str(), data, length,
                                       signature, signature_length);
    }
    // Looked up under the full name, including a certificate suffix, unlike the agent path.
    const TovelSSHHostKeyMethod *method = tovelsshpriv_hostkey_method_find(algorithm, std::strlen(algorithm));
    if (!method || !method->init_private_memory || !method->sign)
        return tovelsshpriv_session_error(key->ssh, LIBSSH2_ERROR_METHOD_NONE,
                                          "No signer for the chosen public-key algorithm");
    void *abstract = nullptr;
    // The private key is parsed anew for each signature and its state is destroyed below, so it is
    // not kept between calls.
    int rc = method->init_private_memory(key->ssh, key->config.private_key, key->config.private_key_length,
                                         key->passphrase_copy, &abstract);
    if (rc == 0)
        rc = method->sign(key->ssh, signature, signature_length, data, length, &abstract);
    // Runs after a failed parse or signing as well, to release whatever abstract holds by then.
    if (method->dtor)
        method->dtor(key->ssh, &abstract);
    return rc;
}

// Goes further than release_state by also resetting config, leaving the record as if newly
// created.
void tovelsshpriv_auth_key_clear(TovelSSHAuthKey *key) {
    release_state(key);
    *key = TovelSSHAuthKey{};
}

// Reads the key type from the start of the blob and picks the algorithm name to use. The result is
// a terminated malloc'd string that the caller frees, and the returned length excludes the
// terminator.
int tovelsshpriv_auth_key_algorithm(const TovelSSHSession *session, const unsigned char *blob, size_t length,
                                    bool plain, char **algorithm, size_t *algorithm_length) {
    *algorithm = nullptr;
    *algorithm_length = 0;
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, blob, length);
    const unsigned char *type;
    size_t type_length;
    if (tovelsshpriv_wire_get_string(&r, &type, &type_length) != 0)
        return LIBSSH2_ERROR_PROTO;
    const std::string key_type(reinterpret_cast<const char *>(type), type_length);
    const bool certificate = key_type == "ssh-rsa-cert-v01@openssh.com";
    const bool rsa = key_type == "ssh-rsa" || certificate;
    std::string chosen = key_type;
    // Only RSA keys have a choice of hash. Other keys, plain requests and servers that sent no
    // algorithm list keep the key type as the name.
    if (!plain && rsa && session->server_sig_algs) {
        const char *server = session->server_sig_algs;
        const size_t server_length = std::strlen(server);
        const char *walk = session->method_prefs[LIBSSH2_METHOD_SIGN_ALGO] ? session->method_prefs[LIBSSH2_METHOD_SIGN_ALGO]
                                                                         : RSA_CANDIDATES;
        chosen.clear();
        // Takes the first preferred name that is both an RSA candidate and offered by the server.
        // With preferences "ssh-ed25519,rsa-sha2-256,rsa-sha2-512" and a server offering both RSA
        // names, the first entry is skipped as no candidate and rsa-sha2-256 is chosen. Empty
        // entries are skipped.
        for (const char *p = walk; *p && chosen.empty();) {
            const char *comma = std::strchr(p, ',');
            size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
            if (n && tovelsshpriv_name_list_find(RSA_CANDIDATES, sizeof RSA_CANDIDATES - 1, p, n) >= 0 &&
                tovelsshpriv_name_list_find(server, server_length, p, n) >= 0)
                chosen.assign(p, n);
            p = comma ? comma + 1 : p + n;
        }
        // No common algorithm is an error; there is no fallback to the key type's own name.
        if (chosen.empty())
            return LIBSSH2_ERROR_METHOD_NONE;
        if (certificate)
            chosen += CERT_SUFFIX;
    }
    auto *copy = static_cast<char *>(std::malloc(chosen.size() + 1));
    if (!copy)
        return LIBSSH2_ERROR_ALLOC;
    std::memcpy(copy, chosen.c_str(), chosen.size() + 1);
    *algorithm = copy;
    *algorithm_length = chosen.size();
    return 0;
}

// Gives the plain signature algorithm for a certificate algorithm and returns other names
// unchanged. The result points into name or to a static string, so it must be read by the returned
// length and not up to the terminator.
const char *tovelsshpriv_signature_algorithm_base(const char *name, size_t *length) {
    size_t n = std::strlen(name);
    *length = n;
    if (!ends_with_cert_suffix(name, n))
        return name;
    static const char SK_ED25519[] = "sk-ssh-ed25519@openssh.com";
    static const char SK_ECDSA[] = "sk-ecdsa-sha2-nistp256@openssh.com";
    // For security keys the base name itself ends in @openssh.com, so cutting off the suffix would
    // leave "sk-ssh-ed25519", which is not the algorithm's name. These two are mapped explicitly.
    if (std::strcmp(name, "sk-ssh-ed25519-cert-v01@openssh.com") == 0) {
        *length = sizeof SK_ED25519 - 1;
        return SK_ED25519;
    }
    if (std::strcmp(name, "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com") == 0) {
        *length = sizeof SK_ECDSA - 1;
        return SK_ECDSA;
    }
    *length = n - CERT_SUFFIX_LENGTH;
    return name;
}

} // extern "C"
