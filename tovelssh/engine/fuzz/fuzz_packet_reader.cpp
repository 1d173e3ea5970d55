// libFuzzer target for the packet reader and the key exchange that consumes
// its packets: the input is what a server sends, delivered in pieces of
// input-chosen sizes. The first byte picks the protection (none, or fixed keys
// of one cipher and MAC), whether the first exchange is running and strict,
// and which message the strict check expects. Key-exchange packets go to a
// running exchange whose own output is discarded.
#include "crypto/method_tables.h"
#include "tovelssh/ssh_errors.h"
#include "transport/kex.h"
#include "transport/session_record.h"
#include "transport/transport.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
    size_t offset;
};

ssize_t feed(int, void *buffer, size_t length, int, void **abstract) {
    auto *in = static_cast<Input *>(*abstract);
    if (in->offset >= in->size)
        return -EAGAIN;
    // The next byte says how much arrives in this call (1..256).
    size_t n = static_cast<size_t>(in->data[in->offset++]) + 1;
    size_t left = in->size - in->offset;
    if (n > left)
        n = left;
    if (n > length)
        n = length;
    if (n == 0)
        return 0; // the peer closed
    std::memcpy(buffer, in->data + in->offset, n);
    in->offset += n;
    return static_cast<ssize_t>(n);
}

ssize_t sink(int, const void *, size_t length, int, void **) { return static_cast<ssize_t>(length); }

struct Protection {
    const char *cipher;
    const char *mac;
};
const Protection protections[] = {
    {nullptr, nullptr},
    {"aes128-gcm@openssh.com", nullptr},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes128-cbc", "hmac-sha1-96"},
};

void install(TovelSSHSession *s, const Protection &p) {
    if (!p.cipher)
        return;
    static const unsigned char key[64] = {0};
    static const unsigned char iv[16] = {0};
    s->remote.crypt = tovelsshpriv_cipher_method_find(p.cipher, std::strlen(p.cipher));
    s->remote.crypt->init(s, s->remote.crypt, iv, key, false, &s->remote.crypt_abstract);
    if (p.mac) {
        s->remote.mac = tovelsshpriv_mac_method_find(p.mac, std::strlen(p.mac));
        s->remote.mac->init(s, key, &s->remote.mac_abstract);
    }
    s->remote.comp = tovelsshpriv_comp_method_find("none", 4);
    s->state |= TOVELSSH_STATE_NEWKEYS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t control = data[0];
    const uint8_t expected = data[1];
    Input in{data + 2, size - 2, 0};
    TovelSSHSession *s = tovelsshpriv_session_new();
    if (!s)
        return 0;
    s->abstract = &in;
    s->recv = feed;
    s->send = sink;
    install(s, protections[(control & 0x7) % (sizeof protections / sizeof protections[0])]);
    if (!(control & 0x08))
        s->state &= ~TOVELSSH_STATE_EXCHANGING_KEYS;
    s->kex_strict = (control & 0x10) != 0;
    const bool with_kex = (control & 0x20) != 0;
    TovelSSHKex kex{};
    if (with_kex && tovelsshpriv_kex_step(s, &kex) == TOVELSSH_KEX_WRITE)
        tovelsshpriv_kex_flush(s, &kex);

    for (int packets = 0; packets < 64; ++packets) {
        if (!with_kex)
            s->reader_expected_type = expected;
        unsigned char *payload = nullptr;
        size_t length = 0;
        int type = tovelsshpriv_transport_read(s, &payload, &length);
        if (type == LIBSSH2_ERROR_EAGAIN && in.offset < in.size)
            continue;
        if (type < 0)
            break;
        if (length == 0 || payload[0] != type)
            abort();
        if (with_kex && (type == 20 || type == 21 || (type >= 30 && type <= 49))) {
            tovelsshpriv_kex_receive(s, &kex, payload, length);
            int step;
            while ((step = tovelsshpriv_kex_step(s, &kex)) == TOVELSSH_KEX_WRITE)
                if (tovelsshpriv_kex_flush(s, &kex) != 0)
                    break;
            if (step == TOVELSSH_KEX_DONE || step == TOVELSSH_KEX_FAILED)
                tovelsshpriv_kex_end(s, &kex);
        } else {
            tovelsshpriv_wipe_free(payload, length);
        }
    }
    tovelsshpriv_kex_end(s, &kex);
    tovelsshpriv_session_free(s);
    return 0;
}
