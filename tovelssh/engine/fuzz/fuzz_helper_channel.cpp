// libFuzzer target for the client's side of the helper protocol: the input is
// what a helper writes on its standard output, delivered to a helper channel
// in pieces of input-chosen sizes, on a reactor that writes to memory. The
// first byte picks the mode (service or bridge), how many bridge streams are
// opened once the hello has come, and the piece size; the second byte, when
// set, lets the owner refuse service frames. Everything the channel does in
// answer (pongs, close frames, window adjustments) goes to memory.
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_helper_channel
//   build/fuzz/bin/fuzz_helper_channel -max_total_time=60 -max_len=70000 <corpus> \
//     tovelssh/engine/fuzz/helper_channel_seeds
#include "../tests/helper_reactor.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const bool service = (data[0] & 1) != 0;
    const int streams = (data[0] >> 1) & 3;
    const size_t piece = (static_cast<size_t>(data[0] >> 3) + 1) * (static_cast<size_t>(data[1] & 0x7F) + 1);
    const bool refuse = (data[1] & 0x80) != 0;
    data += 2;
    size -= 2;

    helper_reactor::Owner owner;
    owner.refuse_frames = refuse;
    helper_reactor::Opens opens;
    {
        helper_reactor::MemoryReactor m;
        m.on([&] {
            SSHReactor *r = m.reactor();
            const TovelSSHHandle channel = m.start(owner, service);
            check(channel.generation != 0);
            int opened = 0;
            for (size_t at = 0; at < size && !owner.ended() && r->state == TOVELSSH_REACTOR_OPEN;) {
                const size_t n = size - at < piece ? size - at : piece;
                m.deliver(data + at, n);
                at += n;
                TovelSSHHelperChannelInfo info{};
                if (!tovelsshpriv_helper_channel_info(r, channel, &info))
                    continue;
                check(info.buffered + info.reader_length <= TOVELSSH_HELPER_BUFFER_MAX);
                while (!service && info.hello_received && opened < streams) {
                    auto &entry = opens.entries[opened++];
                    entry.owner = &opens;
                    entry.request = TovelSSHHelperOpenRequest{helper_reactor::Opens::done, &entry};
                    TovelSSHHandle stream{};
                    check(tovelsshpriv_helper_stream_open(r, channel, &stream, &entry.request, 30000) == 0);
                }
            }
            // Every open hears how it ended once the channel ends.
            tovelsshpriv_helper_channel_stop(r, channel, false);
            for (int i = 0; i < opened; ++i)
                check(opens.entries[i].outcome >= 0);
        });
    }
    // Exactly one end, after at most one hello.
    check(owner.ended());
    size_t ready = 0;
    for (uint32_t outcome : owner.outcomes)
        ready += outcome == TOVELSSH_HELPER_READY;
    check(ready <= 1 && owner.outcomes.size() == ready + 1);
    return 0;
}
