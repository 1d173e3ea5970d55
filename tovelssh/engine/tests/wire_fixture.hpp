// Sessions whose socket callbacks read from and write to memory, for tests of
// the transport layer.
#ifndef TOVELSSH_WIRE_FIXTURE_HPP
#define TOVELSSH_WIRE_FIXTURE_HPP

#include "crypto/crypto_util.h"
#include "transport/session_record.h"
#include "transport/wire_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tovelssh_test {

using Bytes = std::vector<unsigned char>;

struct MemoryWire {
    Bytes incoming;           // bytes the reader may receive
    size_t offset = 0;
    size_t chunk = 0;         // receive at most this many per call (0: all)
    size_t received = 0;
    Bytes outgoing;           // bytes the transport wrote
    size_t accept = SIZE_MAX; // the socket takes at most this many, then blocks
};

inline ssize_t memory_recv(int, void *buffer, size_t length, int, void **abstract) {
    auto *w = static_cast<MemoryWire *>(*abstract);
    size_t left = w->incoming.size() - w->offset;
    if (left == 0)
        return -EAGAIN;
    size_t n = std::min(length, left);
    if (w->chunk)
        n = std::min(n, w->chunk);
    std::memcpy(buffer, w->incoming.data() + w->offset, n);
    w->offset += n;
    w->received += n;
    return static_cast<ssize_t>(n);
}

inline ssize_t memory_send(int, const void *buffer, size_t length, int, void **abstract) {
    auto *w = static_cast<MemoryWire *>(*abstract);
    size_t n = std::min(length, w->accept);
    if (n == 0)
        return -EAGAIN;
    if (w->accept != SIZE_MAX)
        w->accept -= n;
    const auto *p = static_cast<const unsigned char *>(buffer);
    w->outgoing.insert(w->outgoing.end(), p, p + n);
    return static_cast<ssize_t>(n);
}

struct SessionFree {
    void operator()(TovelSSHSession *s) const { tovelsshpriv_session_free(s); }
};
using SessionPtr = std::unique_ptr<TovelSSHSession, SessionFree>;

inline SessionPtr memory_session(MemoryWire &wire) {
    SessionPtr s(tovelsshpriv_session_new());
    s->abstract = &wire;
    s->recv = memory_recv;
    s->send = memory_send;
    return s;
}

// An unencrypted packet with the given payload and padding length (by
// default the least that frames it in 8-byte blocks).
inline Bytes plain_packet(const Bytes &payload, size_t padding = SIZE_MAX) {
    if (padding == SIZE_MAX) {
        padding = 8 - (payload.size() + 5) % 8;
        if (padding < 4)
            padding += 8;
    }
    Bytes p(5);
    tovelsshpriv_store_u32(p.data(), static_cast<uint32_t>(payload.size() + padding + 1));
    p[4] = static_cast<unsigned char>(padding);
    p.insert(p.end(), payload.begin(), payload.end());
    p.insert(p.end(), padding, 0);
    return p;
}

// The payloads of the unencrypted packets in bytes (a well-formed stream).
inline std::vector<Bytes> plain_payloads(const Bytes &bytes) {
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 5 <= bytes.size()) {
        uint32_t length = tovelsshpriv_load_u32(bytes.data() + at);
        uint8_t padding = bytes[at + 4];
        out.emplace_back(bytes.begin() + long(at + 5), bytes.begin() + long(at + 4 + length - padding));
        at += 4 + length;
    }
    return out;
}

// Builds messages field by field.
class Message {
  public:
    explicit Message(uint8_t type) { bytes_.push_back(type); }
    Message &u8(uint8_t v) { bytes_.push_back(v); return *this; }
    Message &u32(uint32_t v) {
        unsigned char b[4];
        tovelsshpriv_store_u32(b, v);
        bytes_.insert(bytes_.end(), b, b + 4);
        return *this;
    }
    Message &str(const std::string &s) {
        u32(static_cast<uint32_t>(s.size()));
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    Message &raw(const Bytes &b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); return *this; }
    const Bytes &bytes() const { return bytes_; }
    operator const Bytes &() const { return bytes_; }

  private:
    Bytes bytes_;
};

} // namespace tovelssh_test

#endif
