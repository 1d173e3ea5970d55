// A small SSH client for tests of the transport and the key exchange: it
// connects, swaps identification lines, runs key exchanges through the
// driver's steps on a non-blocking socket, and sends and reads packets. It
// stands where the reactor will: it only moves bytes when the steps ask.
#ifndef TOVELSSH_TRANSPORT_DRIVER_HPP
#define TOVELSSH_TRANSPORT_DRIVER_HPP

#include "crypto/key_private.h"
#include "transport/kex.h"
#include "transport/session_record.h"
#include "tovelssh/ssh_errors.h"
#include "transport/transport.h"
#include "transport/wire_buffer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tovelssh_test {

using Bytes = std::vector<unsigned char>;

// One packet as the reader handed it out.
struct Packet {
    int type = 0; // message number, or a negative error
    // Begins with the message number byte, so the fields start at index 1. Stays empty when type
    // is negative.
    Bytes payload;
};

// Owns the session, and through it the socket, until release(). The calls build on each other:
// connect_to() or adopt(), exchange_banners(), run_kex(), then request_userauth() and
// authenticate(), which signs the session identifier that the first key exchange establishes. The
// same kex_ serves one exchange after another.
class TransportDriver {
  public:
    TransportDriver() : session_(tovelsshpriv_session_new()) {}
    ~TransportDriver() {
        if (!session_)
            return;
        tovelsshpriv_kex_end(session_, &kex_);
        if (session_->socket >= 0)
            ::close(session_->socket);
        tovelsshpriv_session_free(session_);
    }
    // A copy would close the same socket and free the same session a second time.
    TransportDriver(const TransportDriver &) = delete;
    TransportDriver &operator=(const TransportDriver &) = delete;

    TovelSSHSession *session() { return session_; }
    // Hands the session (and its socket) to the caller, after an exchange.
    TovelSSHSession *release() {
        // Call this only after run_kex() has returned 0: with session_ null the destructor no
        // longer ends kex_, and the methods that use the session would dereference a null pointer.
        TovelSSHSession *session = session_;
        session_ = nullptr;
        return session;
    }
    TovelSSHKex &kex() { return kex_; }
    int exchanges() const { return exchanges_; }
    const std::string &error() const { return error_; }
    const std::vector<int> &others() const { return others_; }

    // Connects to 127.0.0.1:port (blocking, then non-blocking).
    bool connect_to(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            if (fd >= 0)
                ::close(fd);
            return note("connect failed");
        }
        adopt(fd);
        return true;
    }

    // Uses an already connected socket (a socketpair end, for scripted servers).
    void adopt(int fd) {
        // Sends small packets without Nagle's delay. The option does not apply to a socketpair
        // end, so its result is ignored and adopting goes on.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        session_->socket = fd;
    }

    // Sends our identification line and reads the server's (lines before it
    // are skipped); both are kept without CR LF for the exchange hash.
    bool exchange_banners(const std::string &ours = "SSH-2.0-TovelSSH_test") {
        std::string line = ours + "\r\n";
        if (::send(session_->socket, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return note("banner send failed");
        set_banner(session_->local_banner, session_->local_banner_length, ours);
        // Gives up after 64 lines without the SSH- prefix. A line that reaches 255 characters is
        // cut there, and its rest counts as the next line.
        for (int lines = 0; lines < 64; ++lines) {
            std::string got;
            char c = 0;
            while (got.size() < 255) {
                // Reads one byte at a time, because the server may send its first packet right
                // behind the newline, and those bytes must stay in the socket for the transport.
                // Each byte gets its own 30 s wait.
                if (!wait(POLLIN) || ::recv(session_->socket, &c, 1, 0) != 1)
                    return note("banner receive failed");
                if (c == '\n')
                    break;
                got += c;
            }
            if (!got.empty() && got.back() == '\r')
                got.pop_back();
            if (got.rfind("SSH-", 0) == 0) {
                set_banner(session_->remote_banner, session_->remote_banner_length, got);
                // From here on the transport has to return EAGAIN instead of blocking, so that
                // wait() can limit the time.
                int flags = ::fcntl(session_->socket, F_GETFL);
                ::fcntl(session_->socket, F_SETFL, flags | O_NONBLOCK);
                return true;
            }
        }
        return note("no identification line");
    }

    // Runs the exchange until it completes; packets that are not the
    // exchange's are recorded in others(). 0 or the failure code.
    int run_kex() {
        for (;;) {
            // Each round asks the exchange what it needs: nothing more, a flush or, for the
            // remaining step value, a packet from the peer.
            int step = tovelsshpriv_kex_step(session_, &kex_);
            if (step == TOVELSSH_KEX_DONE) {
                tovelsshpriv_kex_end(session_, &kex_);
                ++exchanges_;
                return 0;
            }
            if (step == TOVELSSH_KEX_FAILED) {
                int code = kex_.error;
                remember_session_error();
                tovelsshpriv_kex_end(session_, &kex_);
                // A failure recorded without a code becomes -1, as 0 would read as success.
                return code ? code : -1;
            }
            if (step == TOVELSSH_KEX_WRITE) {
                int rc = tovelsshpriv_kex_flush(session_, &kex_);
                // The socket takes no more for now. Once it is writable, the loop goes back
                // through the step function instead of flushing directly.
                if (rc == LIBSSH2_ERROR_EAGAIN) {
                    if (!wait(POLLOUT))
                        return LIBSSH2_ERROR_TIMEOUT;
                    continue;
                }
                if (rc != 0) {
                    remember_session_error();
                    return rc;
                }
                continue;
            }
            unsigned char *payload = nullptr;
            size_t length = 0;
            int type = read_raw(&payload, &length);
            if (type < 0)
                return type;
            // Numbers 30 to 49 are reserved for messages of the key-exchange method, so type 31
            // goes to the exchange while 7 (SSH_MSG_EXT_INFO) lands in others_.
            if (type == SSH_MSG_KEXINIT || type == SSH_MSG_NEWKEYS || (type >= 30 && type <= 49)) {
                // Takes over payload, so only the other branch frees it.
                tovelsshpriv_kex_receive(session_, &kex_, payload, length);
            } else {
                others_.push_back(type);
                tovelsshpriv_wipe_free(payload, length);
            }
        }
    }

    // Sends one packet, waiting for the socket as needed. 0 or an error.
    int send(const Bytes &payload) {
        int rc = tovelsshpriv_transport_send(session_, payload.data(), payload.size(), nullptr, 0);
        // EAGAIN leaves the packet pending in the transport, so the loop only flushes. Calling
        // send again would submit the payload twice.
        while (rc == LIBSSH2_ERROR_EAGAIN) {
            if (!wait(POLLOUT))
                return LIBSSH2_ERROR_TIMEOUT;
            rc = tovelsshpriv_transport_flush(session_);
        }
        if (rc != 0)
            remember_session_error();
        return rc;
    }

    // Reads the next packet, waiting up to 30 s for it.
    Packet read() {
        unsigned char *payload = nullptr;
        size_t length = 0;
        Packet packet;
        packet.type = read_raw(&payload, &length);
        if (packet.type >= 0) {
            packet.payload.assign(payload, payload + length);
            tovelsshpriv_wipe_free(payload, length);
        }
        return packet;
    }

    // A packet if one is complete now, else type LIBSSH2_ERROR_EAGAIN.
    Packet poll_packet() {
        unsigned char *payload = nullptr;
        size_t length = 0;
        Packet packet;
        // Makes one attempt without polling, so a partly received packet yields EAGAIN. That is an
        // ordinary answer here and leaves error_ as it was.
        packet.type = tovelsshpriv_transport_read(session_, &payload, &length);
        if (packet.type >= 0) {
            packet.payload.assign(payload, payload + length);
            tovelsshpriv_wipe_free(payload, length);
        } else if (packet.type != LIBSSH2_ERROR_EAGAIN) {
            remember_session_error();
        }
        return packet;
    }

    // Hands a received KEXINIT to the exchange and runs it (a server-started re-exchange).
    int rekey_from(const Packet &kexinit) {
        // The exchange takes ownership of a heap buffer, which the packet's vector cannot give up,
        // hence the copy.
        auto *copy = static_cast<unsigned char *>(std::malloc(kexinit.payload.size()));
        std::memcpy(copy, kexinit.payload.data(), kexinit.payload.size());
        int rc = tovelsshpriv_kex_receive(session_, &kex_, copy, kexinit.payload.size());
        return rc != 0 ? rc : run_kex();
    }

    // SSH_MSG_SERVICE_REQUEST "ssh-userauth" until SSH_MSG_SERVICE_ACCEPT.
    int request_userauth() {
        Bytes request{SSH_MSG_SERVICE_REQUEST, 0, 0, 0, 12};
        const char name[] = "ssh-userauth";
        request.insert(request.end(), name, name + 12);
        int rc = send(request);
        if (rc != 0)
            return rc;
        for (;;) {
            Packet reply = read();
            if (reply.type < 0)
                return reply.type;
            // The accept has the request's layout, so the 16 bytes after the message number must
            // be equal: the four-byte length and the 12 characters of the name.
            if (reply.type == SSH_MSG_SERVICE_ACCEPT)
                return reply.payload.size() == request.size() &&
                               std::memcmp(reply.payload.data() + 1, request.data() + 1, request.size() - 1) == 0
                           ? 0
                           : LIBSSH2_ERROR_PROTO;
            if (reply.type == SSH_MSG_DISCONNECT)
                return LIBSSH2_ERROR_SOCKET_DISCONNECT;
            others_.push_back(reply.type);
        }
    }

    // Public-key user authentication with an ECDSA P-256 key file (the
    // server must accept it at once). 0, or an error.
    int authenticate(const std::string &user, const std::string &key_text) {
        TovelSSHKey *key = nullptr;
        int kind = 0;
        unsigned char *blob = nullptr;
        size_t blob_length = 0;
        if (tovelsshpriv_openssh_key_read(session_, key_text.data(), key_text.size(), &key, &kind, &blob,
                                          &blob_length) != 0)
            return note("key unreadable"), LIBSSH2_ERROR_FILE;
        const char *algorithm = "ecdsa-sha2-nistp256";
        // The signature covers the session identifier followed by the request, which ties it to
        // this connection.
        TovelSSHWireWriter signed_data;
        tovelsshpriv_wire_writer_init(&signed_data, 1u << 16);
        tovelsshpriv_wire_put_string(&signed_data, session_->session_id, session_->session_id_length);
        // The identifier is signed but not sent, so the request is later cut out from this offset.
        // With a 32-byte identifier it is 4 + 32 = 36.
        const size_t request_start = signed_data.length;
        tovelsshpriv_wire_put_u8(&signed_data, 50);
        tovelsshpriv_wire_put_cstring(&signed_data, user.c_str());
        tovelsshpriv_wire_put_cstring(&signed_data, "ssh-connection");
        tovelsshpriv_wire_put_cstring(&signed_data, "publickey");
        // True announces that a signature follows; false would only ask whether the key is
        // acceptable.
        tovelsshpriv_wire_put_bool(&signed_data, true);
        tovelsshpriv_wire_put_cstring(&signed_data, algorithm);
        tovelsshpriv_wire_put_string(&signed_data, blob, blob_length);
        unsigned char *raw = nullptr;
        size_t raw_length = 0;
        int rc = tovelsshpriv_key_sign(session_, key, TOVELSSH_HASH_SHA256, signed_data.data, signed_data.length, &raw,
                                       &raw_length);
        Bytes request(signed_data.data + request_start, signed_data.data + signed_data.length);
        tovelsshpriv_wire_writer_free(&signed_data);
        tovelsshpriv_key_free(key);
        tovelsshpriv_session_release(session_, blob);
        // Checked only after the key, blob and writer are released, so a failed signing leaks none
        // of them.
        if (rc != 0)
            return note("signing failed"), LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED;
        // The signature field is a string that itself holds two strings, the algorithm name and
        // the raw signature. Its outer length is stored by hand below, because request is a plain
        // vector.
        TovelSSHWireWriter signature;
        tovelsshpriv_wire_writer_init(&signature, 1u << 16);
        tovelsshpriv_wire_put_cstring(&signature, algorithm);
        tovelsshpriv_wire_put_string(&signature, raw, raw_length);
        tovelsshpriv_session_release_secret(session_, raw, raw_length);
        unsigned char length_bytes[4];
        tovelsshpriv_store_u32(length_bytes, static_cast<uint32_t>(signature.length));
        request.insert(request.end(), length_bytes, length_bytes + 4);
        request.insert(request.end(), signature.data, signature.data + signature.length);
        tovelsshpriv_wire_writer_free(&signature);
        if ((rc = send(request)) != 0)
            return rc;
        for (;;) {
            Packet reply = read();
            if (reply.type < 0)
                return reply.type;
            if (reply.type == 52) // SSH_MSG_USERAUTH_SUCCESS
                return 0;
            if (reply.type == 51)
                return note("authentication refused"), LIBSSH2_ERROR_AUTHENTICATION_FAILED;
            others_.push_back(reply.type);
        }
    }

    bool wait(short events, int timeout_ms = 30000) {
        pollfd p{session_->socket, events, 0};
        // POLLERR and POLLHUP also count as ready, so the next read or write reports the failure.
        // False means a timeout or a failed poll, including one interrupted by a signal.
        return ::poll(&p, 1, timeout_ms) == 1;
    }

  private:
    int read_raw(unsigned char **payload, size_t *length) {
        for (;;) {
            // One packet may take several socket reads. The 30 s limit applies to each wait, not
            // to the whole packet. When the type is not negative, the caller must free the payload
            // or hand it on.
            int type = tovelsshpriv_transport_read(session_, payload, length);
            if (type != LIBSSH2_ERROR_EAGAIN) {
                if (type < 0)
                    remember_session_error();
                return type;
            }
            if (!wait(POLLIN))
                return LIBSSH2_ERROR_TIMEOUT;
        }
    }

    static void set_banner(char *&slot, size_t &length, const std::string &text) {
        std::free(slot);
        slot = static_cast<char *>(std::malloc(text.size() + 1));
        std::memcpy(slot, text.c_str(), text.size() + 1);
        length = text.size();
    }

    void remember_session_error() {
        const char *text = nullptr;
        tovelsshpriv_session_last_error(session_, &text);
        error_ = text ? text : "";
    }

    // Returns false so that bool methods can fail in one statement. The int methods discard it
    // with the comma operator and return their own code.
    bool note(const char *text) {
        error_ = text;
        return false;
    }

    TovelSSHSession *session_;
    TovelSSHKex kex_{};
    int exchanges_ = 0;
    std::string error_;
    std::vector<int> others_;
};

} // namespace tovelssh_test

#endif
