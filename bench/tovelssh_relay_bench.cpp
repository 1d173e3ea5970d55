// Throughput of one relay: 1 GiB from a local socket through the engine's
// direct-tcpip relay to a sink on the server's side (and, the other way, 1
// GiB from a source there), and the same through OpenSSH's own `ssh -L`
// forwarding to the same peer, against one private sshd that offers only
// aes128-gcm@openssh.com. Prints the figures, their ratios, and the
// processor time each side spent. Needs root (the sshd fixture) and
// openssh-client.
#include "channel_testing.hpp"
#include "process_cpu.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr size_t kTotal = size_t(1) << 30;
constexpr char kCipher[] = "aes128-gcm@openssh.com";
enum Direction { kUpload = 0, kDownload = 1 };
const char *const kDirectionNames[] = {"to a sink", "from a source"};

struct Figures {
    double rate = 0;
    double process_cpu = 0; // this process, all its threads
    double ssh_cpu = 0;     // the ssh client (OpenSSH runs only)
};
Figures engine[2];
Figures openssh[2];

// The peer on the server's side. 'u': reads until EOF, then answers with
// the number of bytes it got. 'd': sends kTotal bytes and closes.
void peer(int fd) {
    char mode = 0;
    if (::recv(fd, &mode, 1, MSG_WAITALL) != 1)
        return;
    std::vector<char> buffer(1 << 20);
    if (mode == 'd') {
        uint64_t state = 0x2545F4914F6CDD1Dull;
        channel_testing::fill(buffer, state);
        for (size_t done = 0; done < kTotal; done += buffer.size())
            if (!channel_testing::send_all(fd, buffer.data(), buffer.size()))
                return;
        return;
    }
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<uint64_t>(n);
    }
    channel_testing::send_all(fd, &total, sizeof total);
}

// Moves kTotal bytes one way: seconds, or a negative value when bytes were
// lost.
double transfer(int fd, Direction direction) {
    std::vector<char> chunk(1 << 20);
    uint64_t state = 0x2545F4914F6CDD1Dull;
    channel_testing::fill(chunk, state);
    const auto start = std::chrono::steady_clock::now();
    uint64_t count = 0;
    if (direction == kUpload) {
        if (!channel_testing::send_all(fd, "u", 1))
            return -1;
        for (size_t done = 0; done < kTotal; done += chunk.size())
            if (!channel_testing::send_all(fd, chunk.data(), chunk.size()))
                return -1;
        ::shutdown(fd, SHUT_WR);
        const std::string reply = channel_testing::read_exactly(fd, sizeof count);
        if (reply.size() == sizeof count)
            std::memcpy(&count, reply.data(), sizeof count);
    } else {
        if (!channel_testing::send_all(fd, "d", 1))
            return -1;
        for (;;) {
            ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            count += static_cast<uint64_t>(n);
        }
    }
    const auto stop = std::chrono::steady_clock::now();
    return count == kTotal ? std::chrono::duration<double>(stop - start).count() : -1;
}

struct Fixture {
    Fixture() {
        tc::test::SshServerOptions options;
        options.config.push_back(std::string("Ciphers ") + kCipher);
        server = std::make_unique<tc::test::SshServer>(options);
        target = std::make_unique<channel_testing::Server>(peer);
    }
    std::unique_ptr<tc::test::SshServer> server;
    std::unique_ptr<channel_testing::Server> target;
};

Fixture &fixture() {
    static Fixture instance;
    return instance;
}

void BM_EngineRelay(benchmark::State &state) {
    if (!tc::test::SshServer::unavailable().empty()) {
        state.SkipWithError("sshd cannot run here");
        return;
    }
    const auto direction = static_cast<Direction>(state.range(0));
    Fixture &f = fixture();
    session_testing::Client client;
    TovelSSHSessionPool *pool = client.pool(channel_testing::key_login(*f.server));
    if (!pool || client.connect(pool).domain != TOVELSSH_ERROR_DOMAIN_NONE) {
        state.SkipWithError("no session");
        return;
    }
    SSHReactor *reactor = channel_testing::live_session(pool).reactor;
    for (auto _ : state) {
        int fd = channel_testing::open_relay(reactor, TOVELSSH_RELAY_TCP, "127.0.0.1", f.target->port());
        const double cpu = bench::cpu_seconds(::getpid());
        const double seconds = fd >= 0 ? transfer(fd, direction) : -1;
        engine[direction].process_cpu = bench::cpu_seconds(::getpid()) - cpu;
        if (fd >= 0)
            ::close(fd);
        if (seconds < 0) {
            state.SkipWithError("the relay lost data");
            return;
        }
        state.SetIterationTime(seconds);
        engine[direction].rate = double(kTotal) / seconds;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void BM_OpenSshForwarding(benchmark::State &state) {
    if (!tc::test::SshServer::unavailable().empty()) {
        state.SkipWithError("sshd cannot run here");
        return;
    }
    const auto direction = static_cast<Direction>(state.range(0));
    Fixture &f = fixture();
    const int local_port = tc::test::free_port();
    tc::test::Child ssh({"/usr/bin/ssh", "-F", "/dev/null", "-N", "-c", kCipher, "-i", f.server->client_key().string(),
                         "-p", std::to_string(f.server->port()), "-o", "BatchMode=yes", "-o",
                         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                         "-o", "ExitOnForwardFailure=yes", "-L",
                         std::to_string(local_port) + ":127.0.0.1:" + std::to_string(f.target->port()),
                         "root@127.0.0.1"});
    if (!tc::test::wait_until([&] { return tc::test::port_accepts(local_port); })) {
        state.SkipWithError("ssh -L did not start");
        return;
    }
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(local_port));
        double seconds = -1;
        const double cpu = bench::cpu_seconds(::getpid());
        const double client_cpu = bench::cpu_seconds(ssh.pid());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            seconds = transfer(fd, direction);
        openssh[direction].process_cpu = bench::cpu_seconds(::getpid()) - cpu;
        openssh[direction].ssh_cpu = bench::cpu_seconds(ssh.pid()) - client_cpu;
        ::close(fd);
        if (seconds < 0) {
            state.SkipWithError("the forwarding lost data");
            return;
        }
        state.SetIterationTime(seconds);
        openssh[direction].rate = double(kTotal) / seconds;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

BENCHMARK(BM_EngineRelay)->Arg(kUpload)->Arg(kDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshForwarding)
    ->Arg(kUpload)
    ->Arg(kDownload)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int d : {kUpload, kDownload}) {
        if (engine[d].rate <= 0 || openssh[d].rate <= 0)
            continue;
        // The local peer runs in this process in both runs; what is left
        // over of the engine run is the engine's own share.
        std::printf("1 GiB through one relay %s (%s): engine %.1f MiB/s, ssh -L %.1f MiB/s, ratio %.2f; "
                    "processor time: engine %.2f s, ssh client %.2f s\n",
                    kDirectionNames[d], kCipher, engine[d].rate / 1048576, openssh[d].rate / 1048576,
                    engine[d].rate / openssh[d].rate, engine[d].process_cpu - openssh[d].process_cpu,
                    openssh[d].ssh_cpu);
    }
    return 0;
}
