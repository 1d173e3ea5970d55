// mlkem768x25519-sha256 against a small scripted server that plays the server
// side with the crypto core's own primitives: it encapsulates to the client's
// ML-KEM-768 key, runs X25519, computes the exchange hash on its own, signs it
// with an ECDSA host key, and then speaks AES-256-GCM with keys it derives
// itself. The client's session identifier must equal the server's hash.
#include "crypto/crypto_kex.h"
#include "crypto/crypto_util.h"
#include "crypto/key_private.h"
#include "crypto/mlkem.h"
#include "key_builder.hpp"
#include "transport_driver.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using tovelssh_test::TransportDriver;

// One packet the server seals with its keys; padding 0 is the least that
// fills whole cipher blocks, anything else is sent as it stands.
struct Sealed {
    // Begins with the message type; the tests compare payload[0] with the type the client reports.
    Bytes payload;
    size_t padding = 0;
};

// The defaults describe a server that behaves correctly, and a test changes only the fields it is
// about.
struct ServerScript {
    // 1088 bytes of ML-KEM ciphertext and 32 of X25519 public key make 1120.
    size_t reply_value_length = 1120; // anything else is a broken server
    bool strict = true;               // offers strict key exchange
    Bytes before_newkeys;             // a plain payload sent right before the server's NEWKEYS
    std::vector<Sealed> before_accept; // sent after the client's service request, before the answer
    std::vector<Sealed> after_accept;
};

// Filled in by the server's thread, so a test may read it only after joining that thread. The hash
// is set before the reply goes out and is there even if a later stage fails.
struct ServerResult {
    bool ok = false;
    std::string failure;
    Bytes exchange_hash;
    Bytes client_init; // C_INIT as received
    size_t init_message_length = 0;
};

// Serves one connection in a straight line with blocking reads and writes: banner, KEXINIT, hybrid
// reply, NEWKEYS, then one encrypted service request with the scripted extras around its answer.
// If the client stops answering, the run ends only once the client's socket is closed. The
// descriptor is borrowed; Pair closes it.
class ScriptedServer {
  public:
    ScriptedServer(int fd, const ServerScript &script) : fd_(fd), script_(script) {}

    ServerResult run() {
        ServerResult result;
        // The helpers return false without a reason when the socket ends, so an empty failure text
        // stands for a closed connection.
        if (!serve(result) && result.failure.empty())
            result.failure = "connection ended";
        return result;
    }

  private:
    bool write_all(const unsigned char *data, size_t length) {
        while (length) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error; without it SIGPIPE could end the whole test process.
            ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    bool read_all(unsigned char *data, size_t length) {
        while (length) {
            ssize_t n = ::recv(fd_, data, length, 0);
            // 0 means that the client closed its end. Bytes are still missing at that point, so it
            // counts as a failure.
            if (n <= 0)
                return false;
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    bool send_plain(const Bytes &payload) {
        // The whole packet must be a multiple of 8 with at least 4 bytes of padding. For the
        // one-byte NEWKEYS this gives 8 - 6 = 2, too few, so it becomes 10: 4 + 1 + 1 + 10 = 16.
        size_t padding = 8 - (payload.size() + 5) % 8;
        if (padding < 4)
            padding += 8;
        // The length field counts the padding-length byte, the payload and the padding, but not
        // itself: 12 for NEWKEYS.
        Bytes packet = Wire().u32(static_cast<uint32_t>(payload.size() + padding + 1)).bytes();
        packet.push_back(static_cast<unsigned char>(padding));
        packet.insert(packet.end(), payload.begin(), payload.end());
        packet.insert(packet.end(), padding, 0);
        return write_all(packet.data(), packet.size());
    }
    bool read_plain(Bytes &payload) {
        unsigned char header[5];
        if (!read_all(header, 5))
            return false;
        uint32_t length = tovelsshpriv_load_u32(header);
        // Limits the size before memory is taken for it. Padding below the length also keeps the
        // end of the payload inside the bytes read; at its largest the payload is empty, which is
        // why callers check the size before the type.
        if (length < 2 || length > 40000 || header[4] >= length)
            return false;
        // One byte less than the length, because the padding-length byte already came with the
        // header.
        Bytes rest(length - 1);
        if (!read_all(rest.data(), rest.size()))
            return false;
        payload.assign(rest.begin(), rest.end() - header[4]);
        return true;
    }
    // RFC 4253 section 7.2, written out here on its own.
    Bytes derive(const Bytes &k, const Bytes &h, char letter, size_t length) {
        // k must already carry its length prefix, exactly as it went into the exchange hash, or
        // the keys would differ from the client's.
        Bytes input = k;
        input.insert(input.end(), h.begin(), h.end());
        input.push_back(static_cast<unsigned char>(letter));
        input.insert(input.end(), h.begin(), h.end()); // session id = H on the first exchange
        Bytes out(32);
        tovelsshpriv_hash(TOVELSSH_HASH_SHA256, input.data(), input.size(), out.data());
        // Each further block hashes K, H and the output so far. The 12 and 32 bytes asked for in
        // this file fit into the first block, so the loop is not entered for them.
        while (out.size() < length) {
            Bytes more = k;
            more.insert(more.end(), h.begin(), h.end());
            more.insert(more.end(), out.begin(), out.end());
            Bytes block(32);
            tovelsshpriv_hash(TOVELSSH_HASH_SHA256, more.data(), more.size(), block.data());
            out.insert(out.end(), block.begin(), block.end());
        }
        out.resize(length);
        return out;
    }

    bool serve(ServerResult &result) {
        const std::string server_banner = "SSH-2.0-Scripted_1.0";
        std::string line = server_banner + "\r\n";
        if (!write_all(reinterpret_cast<const unsigned char *>(line.data()), line.size()))
            return false;
        std::string client_banner;
        // Reads single bytes so that nothing of the binary packet behind the banner is swallowed.
        // CR and LF are left out because the exchange hash covers the banner without them.
        for (char c = 0; c != '\n';) {
            if (!read_all(reinterpret_cast<unsigned char *>(&c), 1))
                return false;
            if (c != '\n' && c != '\r')
                client_banner += c;
        }

        // Kept whole, type byte included, because the same bytes go into the exchange hash later.
        Bytes server_kexinit{20};
        server_kexinit.insert(server_kexinit.end(), 16, 0x42);
        Wire lists;
        lists.str(std::string(script_.strict ? "mlkem768x25519-sha256,kex-strict-s-v00@openssh.com"
                                             : "mlkem768x25519-sha256"))
            .str(std::string("ecdsa-sha2-nistp256"))
            .str(std::string("aes256-gcm@openssh.com"))
            .str(std::string("aes256-gcm@openssh.com"))
            .str(std::string("hmac-sha2-256"))
            .str(std::string("hmac-sha2-256"))
            .str(std::string("none"))
            .str(std::string("none"))
            .str(std::string())
            .str(std::string());
        Bytes lists_bytes = lists.bytes();
        server_kexinit.insert(server_kexinit.end(), lists_bytes.begin(), lists_bytes.end());
        // No guessed packet follows, and the reserved number is zero.
        server_kexinit.insert(server_kexinit.end(), {0, 0, 0, 0, 0});
        if (!send_plain(server_kexinit))
            return false;

        Bytes client_kexinit, init;
        // The comma expression stores the reason and then returns false, so a protocol error can
        // be told from a closed connection.
        if (!read_plain(client_kexinit) || client_kexinit.empty() || client_kexinit[0] != 20)
            return result.failure = "no client KEXINIT", false;
        if (!read_plain(init) || init.size() < 5 || init[0] != 30)
            return result.failure = "no hybrid init", false;
        result.init_message_length = init.size();
        TovelSSHWireReader r;
        tovelsshpriv_wire_reader_init(&r, init.data(), init.size());
        tovelsshpriv_wire_skip(&r, 1);
        const unsigned char *c_init;
        size_t c_init_length;
        // 1184 bytes of ML-KEM-768 public key followed by 32 of X25519 make 1216. With the type
        // and the length field the whole message has 1221.
        if (tovelsshpriv_wire_get_string(&r, &c_init, &c_init_length) != 0 || c_init_length != 1216)
            return result.failure = "bad C_INIT", false;
        result.client_init.assign(c_init, c_init + c_init_length);

        // K_PQ from encapsulation, K_CL from X25519.
        unsigned char secrets[64];
        Bytes ciphertext(TOVELSSH_MLKEM768_CT_BYTES);
        if (tovelsshpriv_mlkem_encapsulate(c_init, ciphertext.data(), secrets) != 0)
            return result.failure = "encapsulation failed", false;
        // The crypto calls below take this session as their context, so the keys, the blob and the
        // signature obtained through it are released before it is freed.
        TovelSSHSession *keys = tovelsshpriv_session_new_for_keys();
        unsigned char *server_public = nullptr, *server_private = nullptr;
        tovelsshpriv_x25519_keypair(keys, &server_public, &server_private);
        // The X25519 secret fills the second half, behind the one from ML-KEM. The client hashes
        // them in the same order, so swapping them would give another K.
        tovelsshpriv_x25519_shared_bytes(secrets + 32, server_private, c_init + 1184);
        Bytes q_s = ciphertext;
        q_s.insert(q_s.end(), server_public, server_public + 32);
        tovelsshpriv_session_release(keys, server_public);
        tovelsshpriv_session_release_secret(keys, server_private, 32);
        // Cuts the reply value or fills it up to the scripted length; at 1120 it stays as it is.
        // The hash and signature below cover the changed value, so a wrong length is the only
        // thing out of order.
        if (q_s.size() > script_.reply_value_length)
            q_s.resize(script_.reply_value_length);
        else
            q_s.resize(script_.reply_value_length, 0x33);
        Bytes k_raw(32);
        tovelsshpriv_hash(TOVELSSH_HASH_SHA256, secrets, 64, k_raw.data());
        tovelsshpriv_wipe(secrets, sizeof secrets);
        // K is encoded as a string of 32 bytes, not as an mpint. An mpint gets an extra zero byte
        // when the top bit is set, so the two forms would disagree in about half of the runs.
        Bytes k = Wire().str(k_raw).bytes();

        // Host key.
        EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        OpensshKey host = ecdsa_key(0, pkey);
        EVP_PKEY_free(pkey);
        // The key takes the detour over its text form so that one read gives both the signing key
        // and the public blob that is sent as K_S.
        std::string text = host.text();
        TovelSSHKey *host_key = nullptr;
        int kind = 0;
        unsigned char *blob = nullptr;
        size_t blob_length = 0;
        tovelsshpriv_openssh_key_read(keys, text.data(), text.size(), &host_key, &kind, &blob, &blob_length);
        Bytes k_s(blob, blob + blob_length);
        tovelsshpriv_session_release(keys, blob);

        // The order and the length prefixes are fixed by the protocol: one field swapped or left
        // out gives another hash, and the client would reject the signature. k goes in raw because
        // it already has its length.
        Bytes hash_input = Wire()
                               .str(client_banner)
                               .str(server_banner)
                               .str(client_kexinit)
                               .str(server_kexinit)
                               .str(k_s)
                               .str(result.client_init)
                               .str(q_s)
                               .raw(k)
                               .bytes();
        Bytes h(32);
        tovelsshpriv_hash(TOVELSSH_HASH_SHA256, hash_input.data(), hash_input.size(), h.data());
        result.exchange_hash = h;
        unsigned char *raw_signature = nullptr;
        size_t raw_signature_length = 0;
        tovelsshpriv_key_sign(keys, host_key, TOVELSSH_HASH_SHA256, h.data(), h.size(), &raw_signature,
                              &raw_signature_length);
        // The algorithm name stands in front of the raw signature, each with its own length.
        Bytes signature = Wire()
                              .str(std::string("ecdsa-sha2-nistp256"))
                              .str(Bytes(raw_signature, raw_signature + raw_signature_length))
                              .bytes();
        tovelsshpriv_session_release(keys, raw_signature);
        tovelsshpriv_key_free(host_key);
        tovelsshpriv_session_free(keys);

        Bytes reply{31};
        Bytes reply_fields = Wire().str(k_s).str(q_s).str(signature).bytes();
        reply.insert(reply.end(), reply_fields.begin(), reply_fields.end());
        // The conditions run from left to right, so the scripted packet goes out between the reply
        // and NEWKEYS, while the server still sends in plain text.
        if (!send_plain(reply) || (!script_.before_newkeys.empty() && !send_plain(script_.before_newkeys)) ||
            !send_plain(Bytes{21}))
            return false;
        Bytes newkeys;
        // NEWKEYS is a single byte; anything longer is refused as well.
        if (!read_plain(newkeys) || newkeys != Bytes{21})
            return result.failure = "no client NEWKEYS", false;

        // Both directions now run AES-256-GCM with the keys derived here.
        TovelSSHGcmKey in{}, out{};
        // A and C are the IV and key from client to server, B and D those for the way back. The
        // server therefore reads with the first pair and writes with the second.
        Bytes iv_in = derive(k, h, 'A', 12), key_in = derive(k, h, 'C', 32);
        Bytes iv_out = derive(k, h, 'B', 12), key_out = derive(k, h, 'D', 32);
        tovelsshpriv_gcm_init(&in, iv_in.data(), key_in.data(), 32);
        tovelsshpriv_gcm_init(&out, iv_out.data(), key_out.data(), 32);
        // The outcome is held back so that both cipher states are freed on failure too.
        bool ok = exchange_service(in, out, result);
        tovelsshpriv_gcm_free(&in);
        tovelsshpriv_gcm_free(&out);
        result.ok = ok;
        return ok;
    }

    // The cipher states are passed by reference because each direction goes on from one packet to
    // the next with the same state.
    bool exchange_service(TovelSSHGcmKey &in, TovelSSHGcmKey &out, ServerResult &result) {
        unsigned char length_bytes[4];
        if (!read_all(length_bytes, 4))
            return false;
        uint32_t length = tovelsshpriv_load_u32(length_bytes);
        // With AES-GCM the length field travels unencrypted and is not part of the blocks, so the
        // length alone must be a multiple of 16.
        if (length > 35000 || length % 16 != 0)
            return result.failure = "bad encrypted length", false;
        // Length field, encrypted part and a 16-byte tag. The service request has 17 bytes of
        // payload; with the padding byte and 14 bytes of padding the length is 32 and the packet
        // 52.
        Bytes packet(4 + length + 16);
        std::memcpy(packet.data(), length_bytes, 4);
        if (!read_all(packet.data() + 4, length + 16))
            return false;
        if (tovelsshpriv_gcm_crypt(&in, packet.data(), length, false) != 0)
            return result.failure = "client packet failed authentication", false;
        // Byte 4 holds the padding length and the payload starts at 5: 32 - 14 - 1 = 17 bytes.
        // This must wait for the decryption above, as the byte is encrypted too.
        Bytes payload(packet.begin() + 5, packet.begin() + 5 + (length - packet[4] - 1));
        Bytes expected = Wire().str(std::string("ssh-userauth")).bytes();
        expected.insert(expected.begin(), 5);
        if (payload != expected)
            return result.failure = "not a service request", false;

        for (const Sealed &extra : script_.before_accept)
            if (!send_sealed(out, extra))
                return false;
        // The answer names the same service as the request, so changing the type byte is enough.
        payload[0] = 6; // SSH_MSG_SERVICE_ACCEPT
        if (!send_sealed(out, Sealed{payload}))
            return false;
        for (const Sealed &extra : script_.after_accept)
            if (!send_sealed(out, extra))
                return false;
        return true;
    }

    bool send_sealed(TovelSSHGcmKey &out, const Sealed &packet) {
        size_t padding = packet.padding;
        // Only 0 asks for correct padding. A scripted value is used unchanged, which lets a test
        // send packets that break the framing rules.
        if (padding == 0) {
            // Padding-length byte, payload and padding must fill whole blocks: a one-byte payload
            // gets 16 - 2 = 14. With 13 bytes only 2 would be left, below the minimum of 4, so it
            // gets 18.
            padding = 16 - (packet.payload.size() + 1) % 16;
            if (padding < 4)
                padding += 16;
        }
        Bytes sealed = Wire().u32(static_cast<uint32_t>(packet.payload.size() + padding + 1)).bytes();
        sealed.push_back(static_cast<unsigned char>(padding));
        sealed.insert(sealed.end(), packet.payload.begin(), packet.payload.end());
        // The last 16 zero bytes are room for the tag.
        sealed.insert(sealed.end(), padding + 16, 0);
        tovelsshpriv_gcm_crypt(&out, sealed.data(), sealed.size() - 16, true);
        return write_all(sealed.data(), sealed.size());
    }

    int fd_;
    ServerScript script_;
};

// Both ends of a local socket connection, or -1 if none could be made. Only the server's end is
// closed here; the client's goes to the TransportDriver that adopts it.
struct Pair {
    int client = -1, server = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            client = fds[0];
            server = fds[1];
        }
    }
    ~Pair() {
        if (server >= 0)
            ::close(server);
    }
};

TEST(HybridKeyExchange, CompletesAgainstAScriptedServerAndMatchesItsHash) {
    ASSERT_TRUE(tovelsshpriv_kex_mlkem_available());
    Pair pair;
    ServerResult result;
    // Client and server both block on the socket, so the server needs a thread of its own. The
    // pair and the result are declared first because the thread uses them by reference.
    std::thread server([&] { result = ScriptedServer(pair.server, ServerScript{}).run(); });
    // -1 stays in place when an earlier stage failed and this one was never tried.
    int kex_rc = -1, service_rc = -1;
    std::string error;
    Bytes session_id;
    std::string kex_name;
    {
        TransportDriver driver;
        driver.adopt(pair.client);
        if (driver.exchange_banners()) {
            kex_rc = driver.run_kex();
            if (kex_rc == 0)
                service_rc = driver.request_userauth();
        }
        // The error text, session identifier and method name are copied out here because the
        // driver and its session end with this block.
        error = driver.error();
        TovelSSHSession *s = driver.session();
        if (s->session_id)
            session_id.assign(s->session_id, s->session_id + s->session_id_length);
        if (s->kex)
            kex_name = static_cast<const TovelSSHKexMethod *>(s->kex)->name;
        EXPECT_TRUE(s->kex_strict);
    } // closes the client socket, so a stuck server sees the end
    // Joined before the first ASSERT after the start of the thread: an ASSERT returns from the
    // test, and destroying a thread that is still joinable would terminate the program.
    server.join();
    ASSERT_EQ(kex_rc, 0) << error;
    EXPECT_EQ(service_rc, 0) << error << " / " << result.failure;
    EXPECT_TRUE(result.ok) << result.failure;
    EXPECT_EQ(kex_name, "mlkem768x25519-sha256");
    EXPECT_EQ(result.init_message_length, 1221u);
    ASSERT_EQ(result.exchange_hash.size(), 32u);
    // Both sides computed this value separately, so equality shows that they agree on each field
    // of the hash. On the first exchange the hash is the session identifier.
    EXPECT_EQ(session_id, result.exchange_hash);
}

TEST(HybridKeyExchange, ReplyValuesOfTheWrongLengthFail) {
    // 1088 is the ciphertext without the X25519 key, 1152 is 32 bytes too long, and 32 is the size
    // of a plain curve25519 reply.
    for (size_t length : {size_t(1088), size_t(1152), size_t(32)}) {
        SCOPED_TRACE(length);
        Pair pair;
        ServerScript script;
        script.reply_value_length = length;
        // The result is dropped: the client gives up at the reply, so this server cannot finish
        // its run.
        std::thread server([&] { ScriptedServer(pair.server, script).run(); });
        int rc = 0;
        std::string error;
        {
            TransportDriver driver;
            driver.adopt(pair.client);
            rc = driver.exchange_banners() ? driver.run_kex() : -1;
            error = driver.error();
        }
        server.join();
        EXPECT_EQ(rc, LIBSSH2_ERROR_HOSTKEY_INIT);
        EXPECT_EQ(error, "Unexpected curve25519 server public key length");
    }
}

// Where the server may send EXT_INFO, and how its packets must be framed: a
// packet out of place or badly framed ends the session at the packet reader.
TEST(HybridKeyExchange, ExtensionInfoOnlyWhereItBelongsAndPacketsFramedInWholeBlocks) {
    // Type 7, a count of 1, then one name with its value.
    const Bytes ext_info = Wire().raw(Bytes{7}).u32(1).str(std::string("server-sig-algs")).str(std::string("rsa-sha2-256")).bytes();
    // 52 is USERAUTH_SUCCESS. 51 is USERAUTH_FAILURE with the methods that may continue and a zero
    // byte for no partial success.
    const Bytes success{52}, failure = Wire().raw(Bytes{51}).str(std::string("publickey")).raw(Bytes{0}).bytes();
    const Bytes ignore = Wire().raw(Bytes{2}).str(std::string("abcdefghij")).bytes(); // 15 bytes
    struct Case {
        const char *what;
        ServerScript script;
        int kex_rc;          // the key exchange's result
        int failing_read;    // index of the packet after SERVICE_ACCEPT that fails, or -1
        const char *error;
    };
    // Starts from the default server and lets the row change it, so a row lists only what differs.
    auto script = [](auto &&edit) {
        ServerScript s;
        edit(s);
        return s;
    };
    // The two framing rows each break one rule. 12 bytes of payload + 1 + 3 of padding fill a
    // block of 16, so only the padding is too short; 15 + 1 + 4 = 20 has enough padding but does
    // not fill whole blocks.
    const Case cases[] = {
        {"right after NEWKEYS and right before USERAUTH_SUCCESS",
         script([&](ServerScript &s) {
             s.before_accept = {{ext_info}};
             s.after_accept = {{ext_info}, {success}};
         }),
         0, -1, nullptr},
        {"before NEWKEYS", script([&](ServerScript &s) {
             // Strict key exchange allows no extra packet before NEWKEYS at all. It is off here so
             // that the rule about the place of EXT_INFO is the one that decides.
             s.strict = false;
             s.before_newkeys = ext_info;
         }),
         LIBSSH2_ERROR_PROTO, -1, "EXT_INFO received out of place"},
        {"followed by something else than USERAUTH_SUCCESS",
         script([&](ServerScript &s) { s.after_accept = {{ext_info}, {failure}}; }), 0, 1,
         "EXT_INFO was not followed by USERAUTH_SUCCESS"},
        {"after USERAUTH_SUCCESS", script([&](ServerScript &s) { s.after_accept = {{success}, {ext_info}}; }), 0, 1,
         "EXT_INFO received out of place"},
        {"padding of 3 bytes", script([&](ServerScript &s) { s.after_accept = {{Bytes(12, 2), 3}}; }), 0, 0,
         "Invalid SSH packet padding"},
        {"length not a whole number of blocks", script([&](ServerScript &s) { s.after_accept = {{ignore, 4}}; }), 0,
         0, "Packet length is not a multiple of the cipher block size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair;
        ServerResult result;
        std::thread server([&] { result = ScriptedServer(pair.server, c.script).run(); });
        int kex_rc = -1;
        std::vector<int> reads;
        std::string error;
        {
            TransportDriver driver;
            driver.adopt(pair.client);
            if (driver.exchange_banners())
                kex_rc = driver.run_kex();
            if (kex_rc == 0 && driver.request_userauth() == 0) {
                // Reads one packet for each scripted one and stops at the first negative type, so
                // the last entry shows where the session ended.
                for (size_t i = 0; i < c.script.after_accept.size(); ++i) {
                    reads.push_back(driver.read().type);
                    if (reads.back() < 0)
                        break;
                }
            }
            error = driver.error();
        }
        server.join();
        EXPECT_EQ(kex_rc, c.kex_rc) << error;
        // With another key-exchange result than expected the reads say nothing, so the row ends
        // here.
        if (kex_rc != c.kex_rc)
            continue;
        // A row that fails during the key exchange takes neither branch; its error text is still
        // checked below.
        if (c.kex_rc == 0 && c.failing_read < 0) {
            EXPECT_TRUE(result.ok) << result.failure;
            EXPECT_EQ(reads.size(), c.script.after_accept.size());
            for (size_t i = 0; i < reads.size() && i < c.script.after_accept.size(); ++i)
                EXPECT_EQ(reads[i], c.script.after_accept[i].payload[0]);
        } else if (c.failing_read >= 0) {
            // A failure at index 1 means two reads, the last of them negative. The server's own
            // result is not checked here, since the client may hang up while it is still sending.
            EXPECT_EQ(reads.size(), size_t(c.failing_read) + 1);
            EXPECT_TRUE(!reads.empty() && reads.back() < 0);
        }
        if (c.error) {
            EXPECT_EQ(error, c.error);
        }
    }
}

} // namespace
