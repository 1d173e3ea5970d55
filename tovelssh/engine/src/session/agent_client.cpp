// The ssh-agent protocol over the agent's Unix socket: every message is a
// 32-bit length and a body whose first byte is the message number. Replies
// are read whole (up to the protocol's usual size limit) and parsed with the
// wire reader.
#include "agent_client.h"

#include "crypto/crypto_util.h"
#include "tovelssh/ssh_errors.h"
#include "transport/wire_buffer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr uint8_t AGENT_FAILURE = 5;
constexpr uint8_t AGENTC_REQUEST_IDENTITIES = 11;
constexpr uint8_t AGENT_IDENTITIES_ANSWER = 12;
constexpr uint8_t AGENTC_SIGN_REQUEST = 13;
constexpr uint8_t AGENT_SIGN_RESPONSE = 14;
constexpr uint32_t AGENT_RSA_SHA2_256 = 2;
constexpr uint32_t AGENT_RSA_SHA2_512 = 4;
// More identities than any agent holds; the count is checked against the
// reply's size anyway.
constexpr uint32_t IDENTITIES_MAX = 2048;

// Records the text on the session and hands back the result, so that a failing path can be a
// single return statement.
int fail(TovelSSHSession *ssh, int code, const char *text) { return tovelsshpriv_session_error(ssh, code, text); }

// Sends the whole buffer or reports failure. A stream socket may take less than it was offered: if
// send takes 4 of 10 bytes, the next pass offers the remaining 6.
bool write_all(int fd, const unsigned char *data, size_t length) {
    while (length) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it the
        // SIGPIPE signal would by default end the process.
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Fills the whole buffer or fails. A recv result of 0 means the agent closed its end, so a message
// that stops halfway counts as a failure and not as a short read.
bool read_all(int fd, unsigned char *data, size_t length) {
    while (length) {
        ssize_t n = ::recv(fd, data, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

struct TovelSSHAgent {
    // Stays -1 for a shared agent, whose descriptor lives in SharedAgent. tovelsshpriv_agent_free
    // relies on this to leave the shared connection open.
    int fd = -1;
    bool shared = false; // speaks over the process's one handed-over connection
    TovelSSHAgentIdentity *identities = nullptr;
    // Number of entries whose blob and comment pointers have been set. While a list is being
    // parsed it can be smaller than the allocated array.
    size_t count = 0;
};

namespace {

// The agent connection a sandboxed process was handed (it may not open one
// itself). The agent answers requests in order, so every user of the
// engine's agent client can share it, one whole request and reply at a time.
struct SharedAgent {
    // Guards fd and is held for a whole request and reply, so that two threads cannot mix their
    // messages on the stream.
    std::mutex lock;
    // Negative while no connection has been handed over, or after a failed exchange has closed it.
    int fd = -1;
};

// Creation is thread-safe, as for any function-local static. The object is never deleted, so no
// destructor can run at exit while another thread still holds the lock.
SharedAgent &shared_agent() {
    static SharedAgent *agent = new SharedAgent; // used until the process ends
    return *agent;
}

// Frees only the first count entries, and either pointer in an entry may be null after a failed
// allocation. Resetting both fields makes a second call harmless.
void free_identities(TovelSSHAgent *agent) {
    for (size_t i = 0; i < agent->count; ++i) {
        std::free(agent->identities[i].blob);
        std::free(agent->identities[i].comment);
    }
    std::free(agent->identities);
    agent->identities = nullptr;
    agent->count = 0;
}

// Sends one request and reads its reply (malloc'd; the caller wipes and
// frees it, since sign replies and requests are sensitive).
int exchange(TovelSSHSession *ssh, int fd, const unsigned char *request, size_t length, unsigned char **reply,
             size_t *reply_length) {
    unsigned char header[4];
    // The length covers the body only, not these four bytes. The identities request, for example,
    // is sent as the length 1 followed by the single byte 11.
    tovelsshpriv_store_u32(header, static_cast<uint32_t>(length));
    if (!write_all(fd, header, 4) || !write_all(fd, request, length))
        return fail(ssh, LIBSSH2_ERROR_AGENT_PROTOCOL, "Could not send a request to the SSH agent");
    if (!read_all(fd, header, 4))
        return fail(ssh, LIBSSH2_ERROR_AGENT_PROTOCOL, "The SSH agent closed the connection");
    uint32_t size = tovelsshpriv_load_u32(header);
    // The size comes from the agent and is checked before it is used for an allocation. A body of
    // 0 bytes would lack even the message number; 262,144 is the largest size accepted.
    if (size == 0 || size > TOVELSSH_AGENT_MESSAGE_MAX)
        return fail(ssh, LIBSSH2_ERROR_AGENT_PROTOCOL, "The SSH agent sent a reply of invalid size");
    auto *body = static_cast<unsigned char *>(std::malloc(size));
    if (!body)
        return fail(ssh, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the SSH agent reply");
    // The output parameters are set only after the full body has arrived, so on failure the caller
    // has nothing to free.
    if (!read_all(fd, body, size)) {
        tovelsshpriv_wipe_free(body, size);
        return fail(ssh, LIBSSH2_ERROR_AGENT_PROTOCOL, "The SSH agent closed the connection");
    }
    *reply = body;
    *reply_length = size;
    return 0;
}

// Picks the connection for one exchange: the agent's own descriptor, used without locking, or the
// shared one under its lock.
int round_trip(TovelSSHSession *ssh, TovelSSHAgent *agent, const unsigned char *request, size_t length,
               unsigned char **reply, size_t *reply_length) {
    if (!agent->shared)
        return exchange(ssh, agent->fd, request, length, reply, reply_length);
    // Other users of the shared connection wait here until the current request has its complete
    // reply.
    SharedAgent &shared = shared_agent();
    std::lock_guard<std::mutex> hold(shared.lock);
    // The connection may have been closed by another user's failure since this agent was
    // connected. It is not reopened from here.
    if (shared.fd < 0)
        return fail(ssh, LIBSSH2_ERROR_AGENT_PROTOCOL, "The SSH agent closed the connection");
    int rc = exchange(ssh, shared.fd, request, length, reply, reply_length);
    if (rc != 0 && rc != LIBSSH2_ERROR_ALLOC) {
        // Part of a request or reply may be left on the connection: the next
        // user would read the wrong answer. It ends here, for everybody.
        ::close(shared.fd);
        // With -1 here, later round trips of shared agents fail at once, and a new connect without
        // a path falls through to SSH_AUTH_SOCK.
        shared.fd = -1;
    }
    return rc;
}

} // namespace

extern "C" {

// An explicit path is used as given. Without one, a handed-over connection comes first, then
// SSH_AUTH_SOCK.
int tovelsshpriv_agent_connect(TovelSSHSession *ssh, const char *path, size_t path_length, TovelSSHAgent **out) {
    *out = nullptr;
    if (!path || path_length == 0) {
        SharedAgent &shared = shared_agent();
        std::lock_guard<std::mutex> hold(shared.lock);
        if (shared.fd >= 0) {
            auto *agent = new (std::nothrow) TovelSSHAgent;
            if (!agent)
                return fail(ssh, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the SSH agent connection");
            // Only a mark: the descriptor is not copied, so each round trip looks up the
            // connection that is current at that moment.
            agent->shared = true;
            *out = agent;
            return 0;
        }
    }
    if (!path || path_length == 0) {
        path = std::getenv("SSH_AUTH_SOCK");
        path_length = path ? std::strlen(path) : 0;
    }
    if (!path || path_length == 0)
        return fail(ssh, LIBSSH2_ERROR_BAD_USE, "No SSH agent socket is configured (SSH_AUTH_SOCK is not set)");
    // Zeroed so that the copied path, which is shorter than sun_path, is followed by a null byte.
    sockaddr_un address{};
    // The path must leave room for the terminator: where sun_path has 108 bytes, as on Linux, 107
    // is the longest accepted. An embedded null byte would cut the path short and name a different
    // socket.
    if (path_length >= sizeof address.sun_path || std::memchr(path, '\0', path_length))
        return fail(ssh, LIBSSH2_ERROR_AGENT_PROTOCOL, "The SSH agent socket path is not usable");
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, path_length);
    auto *agent = new (std::nothrow) TovelSSHAgent;
    if (!agent)
        return fail(ssh, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the SSH agent connection");
    // SOCK_CLOEXEC keeps programs started by this process from inheriting the agent connection.
    agent->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    do {
        rc = agent->fd < 0 ? -1 : ::connect(agent->fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Also closes the descriptor if the socket was created but could not be connected.
        tovelsshpriv_agent_free(agent);
        return fail(ssh, LIBSSH2_ERROR_AGENT_PROTOCOL, "Could not connect to the SSH agent");
    }
    *out = agent;
    return 0;
}

// A reply with zero identities is a success with an empty list; tovelsshpriv_auth_key_agent_open
// is what turns that into an error.
int tovelsshpriv_agent_list_identities(TovelSSHSession *ssh, TovelSSHAgent *agent) {
    // The old list goes before the new one is requested, so a failure leaves an empty list.
    // Pointers obtained from tovelsshpriv_agent_identity are invalid from here on.
    free_identities(agent);
    const unsigned char request[] = {AGENTC_REQUEST_IDENTITIES};
    unsigned char *reply = nullptr;
    size_t length = 0;
    int rc = round_trip(ssh, agent, request, sizeof request, &reply, &length);
    if (rc != 0)
        return rc;
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, reply, length);
    uint8_t type = 0;
    uint32_t count = 0;
    rc = 0;
    // Each identity takes at least 8 bytes, the length fields of its two strings. With 20 bytes
    // left, a count of 3 is refused because 20 / 8 is 2. This keeps a false count from causing a
    // large allocation.
    if (tovelsshpriv_wire_get_u8(&r, &type) != 0 || type != AGENT_IDENTITIES_ANSWER ||
        tovelsshpriv_wire_get_u32(&r, &count) != 0 || count > IDENTITIES_MAX ||
        count > tovelsshpriv_wire_remaining(&r) / 8) {
        rc = fail(ssh, LIBSSH2_ERROR_AGENT_PROTOCOL, "The SSH agent sent an invalid list of identities");
    } else if (count != 0) {
        agent->identities = static_cast<TovelSSHAgentIdentity *>(std::calloc(count, sizeof(TovelSSHAgentIdentity)));
        if (!agent->identities)
            rc = fail(ssh, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the SSH agent identities");
    }
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
        const unsigned char *blob, *comment;
        size_t blob_length, comment_length;
        // An identity without a key blob is invalid, while an empty comment is accepted. Both
        // strings are copied below because the reply is freed before the return.
        if (tovelsshpriv_wire_get_string(&r, &blob, &blob_length) != 0 ||
            tovelsshpriv_wire_get_string(&r, &comment, &comment_length) != 0 || blob_length == 0) {
            rc = fail(ssh, LIBSSH2_ERROR_AGENT_PROTOCOL, "The SSH agent sent an invalid identity");
            break;
        }
        TovelSSHAgentIdentity &identity = agent->identities[i];
        identity.blob = static_cast<unsigned char *>(std::malloc(blob_length));
        // One extra byte for the terminator, which comment_length does not count.
        identity.comment = static_cast<char *>(std::malloc(comment_length + 1));
        agent->count = i + 1; // freed with the rest from here on
        if (!identity.blob || !identity.comment) {
            rc = fail(ssh, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the SSH agent identities");
            break;
        }
        std::memcpy(identity.blob, blob, blob_length);
        identity.blob_length = blob_length;
        std::memcpy(identity.comment, comment, comment_length);
        identity.comment[comment_length] = '\0';
        identity.comment_length = comment_length;
    }
    // A list is kept whole or not at all: one bad entry also drops the identities parsed before
    // it.
    if (rc != 0)
        free_identities(agent);
    tovelsshpriv_wipe_free(reply, length);
    return rc;
}

size_t tovelsshpriv_agent_identity_count(const TovelSSHAgent *agent) { return agent ? agent->count : 0; }

// Returns a pointer into the agent's own list, valid until the next listing or
// tovelsshpriv_agent_free; a null agent or an index past the end gives null.
const TovelSSHAgentIdentity *tovelsshpriv_agent_identity(const TovelSSHAgent *agent, size_t index) {
    return agent && index < agent->count ? &agent->identities[index] : nullptr;
}

int tovelsshpriv_agent_sign(TovelSSHSession *ssh, TovelSSHAgent *agent, size_t index, const char *algorithm,
                            const unsigned char *data, size_t length, unsigned char **signature,
                            size_t *signature_length) {
    *signature = nullptr;
    *signature_length = 0;
    const TovelSSHAgentIdentity *identity = tovelsshpriv_agent_identity(agent, index);
    if (!identity)
        return fail(ssh, LIBSSH2_ERROR_BAD_USE, "No such SSH agent identity");
    // Flags stay 0 for every other algorithm. The names must match exactly, so a certificate
    // algorithm has to be reduced to its base name first, as tovelsshpriv_auth_key_sign does.
    uint32_t flags = 0;
    if (std::strcmp(algorithm, "rsa-sha2-256") == 0)
        flags = AGENT_RSA_SHA2_256;
    else if (std::strcmp(algorithm, "rsa-sha2-512") == 0)
        flags = AGENT_RSA_SHA2_512;
    TovelSSHWireWriter w;
    tovelsshpriv_wire_writer_init(&w, TOVELSSH_AGENT_MESSAGE_MAX);
    tovelsshpriv_wire_put_u8(&w, AGENTC_SIGN_REQUEST);
    tovelsshpriv_wire_put_string(&w, identity->blob, identity->blob_length);
    tovelsshpriv_wire_put_string(&w, data, length);
    tovelsshpriv_wire_put_u32(&w, flags);
    // The writes above are not checked one by one; a failure in them, such as exceeding the size
    // limit, is looked for here once, before anything is sent.
    if (w.error) {
        int code = w.error;
        tovelsshpriv_wire_writer_free(&w);
        return fail(ssh, code, "The data to sign does not fit an SSH agent request");
    }
    unsigned char *reply = nullptr;
    size_t reply_length = 0;
    int rc = round_trip(ssh, agent, w.data, w.length, &reply, &reply_length);
    tovelsshpriv_wire_writer_free(&w);
    if (rc != 0)
        return rc;
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, reply, reply_length);
    uint8_t type = 0;
    const unsigned char *blob = nullptr;
    size_t blob_length = 0;
    // The result needs no check: type starts as 0, which matches neither expected number, so an
    // unreadable byte ends up as an invalid signature.
    tovelsshpriv_wire_get_u8(&r, &type);
    if (type == AGENT_FAILURE) {
        rc = fail(ssh, LIBSSH2_ERROR_AGENT_PROTOCOL, "The SSH agent refused to sign");
    } else if (type != AGENT_SIGN_RESPONSE || tovelsshpriv_wire_get_string(&r, &blob, &blob_length) != 0) {
        rc = fail(ssh, LIBSSH2_ERROR_AGENT_PROTOCOL, "The SSH agent sent an invalid signature");
    } else {
        // The signature blob has framing of its own inside the reply: a string naming the
        // algorithm, then a string with the raw signature.
        TovelSSHWireReader b;
        tovelsshpriv_wire_reader_init(&b, blob, blob_length);
        const unsigned char *name, *raw;
        size_t name_length, raw_length;
        if (tovelsshpriv_wire_get_string(&b, &name, &name_length) != 0 ||
            tovelsshpriv_wire_get_string(&b, &raw, &raw_length) != 0 || raw_length == 0) {
            rc = fail(ssh, LIBSSH2_ERROR_AGENT_PROTOCOL, "The SSH agent sent an invalid signature");
        } else if (name_length != std::strlen(algorithm) || std::memcmp(name, algorithm, name_length) != 0) {
            // An agent that does not know the rsa-sha2 flags signs with SHA-1.
            rc = fail(ssh, LIBSSH2_ERROR_ALGO_UNSUPPORTED, "The SSH agent signed with another algorithm");
        } else {
            // A security-key signature carries flags and a counter after the
            // signature itself: it is handed on whole, framing included.
            if (std::strncmp(algorithm, "sk-", 3) == 0) {
                raw = blob;
                raw_length = blob_length;
            }
            // Copied before the reply is wiped, using the session's allocator, so the caller must
            // release it through the same session.
            auto *copy = static_cast<unsigned char *>(tovelsshpriv_session_alloc(ssh, raw_length));
            if (!copy) {
                rc = fail(ssh, LIBSSH2_ERROR_ALLOC, "Unable to allocate memory for the signature");
            } else {
                std::memcpy(copy, raw, raw_length);
                *signature = copy;
                *signature_length = raw_length;
            }
        }
    }
    tovelsshpriv_wipe_free(reply, reply_length);
    return rc;
}

// For a shared agent only the record and its identity list go; the shared connection stays open
// for the others.
void tovelsshpriv_agent_free(TovelSSHAgent *agent) {
    if (!agent)
        return;
    if (agent->fd >= 0)
        ::close(agent->fd);
    free_identities(agent);
    delete agent;
}

// Takes over the descriptor and closes the one it replaces. The lock makes this wait for an
// exchange in progress, and existing shared agents use the new connection from their next request
// on. A negative value leaves no shared connection.
void tovelssh_use_agent_connection(int fd) {
    SharedAgent &shared = shared_agent();
    std::lock_guard<std::mutex> hold(shared.lock);
    if (shared.fd >= 0)
        ::close(shared.fd);
    shared.fd = fd;
}

} // extern "C"
