// Throughput of one relay: 1 GiB from a local socket through the engine's
// direct-tcpip relay to a sink on the server's side (and, the other way, 1
// GiB from a source there), and the same through OpenSSH's own `ssh -L`
// forwarding to the same peer, against one private sshd that offers only
// aes128-gcm@openssh.com. Each direction runs several times, the two sides
// taking turns at going first; prints medians and ranges, their ratios, and
// the processor time each side spent per GiB. Then round trips: 100 bytes
// out and 160 back, many times over one connection, as a keep-alive
// connection carries small requests and their answers; this is the relay's
// part of the HTTP proxy's keep-alive case without HTTP on either end. Needs
// root (the sshd fixture) and openssh-client. Arguments: [runs per side,
// default 5] ["round-trips", to run that case alone].
#include "channel_testing.hpp"
#include "process_cpu.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kTotal = size_t(1) << 30;
constexpr char kCipher[] = "aes128-gcm@openssh.com";
constexpr int kRoundTrips = 5000;
constexpr size_t kRequestBytes = 100;
constexpr size_t kAnswerBytes = 160;
enum Direction { kUpload = 0, kDownload = 1 };
const char *const kDirectionNames[] = {"to a sink", "from a source"};

// The peer on the server's side. 'u': reads until EOF, then answers with
// the number of bytes it got. 'd': sends kTotal bytes and closes. 'r':
// answers each request with kAnswerBytes until EOF.
void peer(int fd) {
    char mode = 0;
    if (::recv(fd, &mode, 1, MSG_WAITALL) != 1)
        return;
    if (mode == 'r') {
        char request[kRequestBytes], answer[kAnswerBytes] = {};
        while (::recv(fd, request, sizeof request, MSG_WAITALL) == ssize_t(sizeof request))
            if (!channel_testing::send_all(fd, answer, sizeof answer))
                return;
        return;
    }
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

// kRoundTrips round trips one after the other: round trips per second, or a
// negative value when an answer did not come back whole.
double round_trips(int fd) {
    if (!channel_testing::send_all(fd, "r", 1))
        return -1;
    char request[kRequestBytes] = {}, answer[kAnswerBytes];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        if (!channel_testing::send_all(fd, request, sizeof request) ||
            ::recv(fd, answer, sizeof answer, MSG_WAITALL) != ssize_t(sizeof answer))
            return -1;
    }
    return kRoundTrips / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One run: its rate (bytes per second) and the client's processor seconds
// (the engine's share of this process, or the ssh client's).
struct Run {
    double rate = 0;
    double client_cpu = 0;
};

enum Way { kEngine = 0, kOpenSsh = 1 };
const char *const kWayNames[] = {"engine", "ssh -L"};

struct Fixture {
    Fixture() {
        tc::test::SshServerOptions options;
        options.config.push_back(std::string("Ciphers ") + kCipher);
        server = std::make_unique<tc::test::SshServer>(options);
        target = std::make_unique<channel_testing::Server>(peer);
        pool = client.pool(channel_testing::key_login(*server));
        if (pool && client.connect(pool).domain == TOVELSSH_ERROR_DOMAIN_NONE)
            reactor = channel_testing::live_session(pool).reactor;
        local_port = tc::test::free_port();
        ssh = std::make_unique<tc::test::Child>(std::vector<std::string>{
            "/usr/bin/ssh", "-F", "/dev/null", "-N", "-c", kCipher, "-i", server->client_key().string(), "-p",
            std::to_string(server->port()), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes", "-L",
            std::to_string(local_port) + ":127.0.0.1:" + std::to_string(target->port()), "root@127.0.0.1"});
        forwarding = tc::test::wait_until([&] { return tc::test::port_accepts(local_port); });
    }
    bool ready() const { return reactor != nullptr && forwarding; }

    std::unique_ptr<tc::test::SshServer> server;
    std::unique_ptr<channel_testing::Server> target;
    session_testing::Client client;
    TovelSSHSessionPool *pool = nullptr;
    SSHReactor *reactor = nullptr;
    int local_port = 0;
    std::unique_ptr<tc::test::Child> ssh;
    bool forwarding = false;
};

int connect_forwarding(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// The side of run i: the sides take turns at going first, E S, S E, E S, ...
Way turn(int i) { return (i / 2 + i) % 2 == 0 ? kEngine : kOpenSsh; }

// A new connection to the peer through the relay or through ssh -L; -1 when
// it did not open.
int open_connection(Fixture &f, Way way) {
    return way == kEngine ? channel_testing::open_relay(f.reactor, TOVELSSH_RELAY_TCP, "127.0.0.1", f.target->port())
                          : connect_forwarding(f.local_port);
}

// One transfer one way; false when bytes were lost. The local peer runs in
// this process both ways, so an ssh -L run's share of this process is taken
// off the engine's figure afterwards.
bool measure(Fixture &f, Way way, Direction direction, Run &run, double &own_cpu) {
    const int fd = open_connection(f, way);
    const double cpu = bench::cpu_seconds(::getpid());
    const double ssh_cpu = bench::cpu_seconds(f.ssh->pid());
    const double seconds = fd >= 0 ? transfer(fd, direction) : -1;
    own_cpu = bench::cpu_seconds(::getpid()) - cpu;
    run.client_cpu = way == kEngine ? own_cpu : bench::cpu_seconds(f.ssh->pid()) - ssh_cpu;
    if (fd >= 0)
        ::close(fd);
    if (seconds <= 0)
        return false;
    run.rate = double(kTotal) / seconds;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const bool round_trips_only = argc > 2 && std::string(argv[2]) == "round-trips";
    if (argc > 2 && !round_trips_only) {
        std::fprintf(stderr, "the one case that runs alone is \"round-trips\"\n");
        return 2;
    }
    if (!tc::test::SshServer::unavailable().empty()) {
        std::printf("skipped: sshd cannot run here (%s)\n", tc::test::SshServer::unavailable().c_str());
        return 0;
    }
    Fixture f;
    if (!f.ready()) {
        std::fprintf(stderr, "the engine's session or ssh -L did not start\n");
        return 1;
    }
    for (Direction direction : {kUpload, kDownload}) {
        if (round_trips_only)
            continue;
        std::vector<double> rates[2], cpu[2], peer_cpu;
        for (int i = 0; i < runs * 2; ++i) {
            const Way way = turn(i);
            Run run;
            double own_cpu = 0;
            if (!measure(f, way, direction, run, own_cpu)) {
                std::fprintf(stderr, "1 GiB %s through %s: bytes were lost\n", kDirectionNames[direction],
                             kWayNames[way]);
                return 1;
            }
            rates[way].push_back(run.rate);
            cpu[way].push_back(run.client_cpu);
            if (way == kOpenSsh)
                peer_cpu.push_back(own_cpu);
        }
        // The engine's own processor time: this process less what the local
        // peer costs it, as measured in the ssh -L runs.
        const double engine_cpu = bench::median(cpu[kEngine]) - bench::median(peer_cpu);
        for (int way : {kEngine, kOpenSsh}) {
            const auto [low, high] = std::minmax_element(rates[way].begin(), rates[way].end());
            std::printf("1 GiB %-13s %-6s MiB/s median %7.1f, range %7.1f to %7.1f; client CPU %.2f s\n",
                        kDirectionNames[direction], kWayNames[way], bench::median(rates[way]) / 1048576, *low / 1048576,
                        *high / 1048576, way == kEngine ? engine_cpu : bench::median(cpu[way]));
        }
        std::printf("1 GiB %-13s ratio %.2f (%d runs per side, %s, TCP congestion control %s)\n",
                    kDirectionNames[direction], bench::median(rates[kEngine]) / bench::median(rates[kOpenSsh]), runs,
                    kCipher, bench::congestion_control().c_str());
        std::fflush(stdout);
    }
    std::vector<double> rates[2];
    for (int i = 0; i < runs * 2; ++i) {
        const Way way = turn(i);
        const int fd = open_connection(f, way);
        if (fd < 0) {
            std::fprintf(stderr, "round trips through %s: the connection did not open\n", kWayNames[way]);
            return 1;
        }
        const double rate = round_trips(fd);
        ::close(fd);
        if (rate <= 0) {
            std::fprintf(stderr, "round trips through %s: an answer did not come back whole\n", kWayNames[way]);
            return 1;
        }
        rates[way].push_back(rate);
    }
    for (int way : {kEngine, kOpenSsh}) {
        const auto [low, high] = std::minmax_element(rates[way].begin(), rates[way].end());
        std::printf("round trips         %-6s per s median %7.0f, range %7.0f to %7.0f\n", kWayNames[way],
                    bench::median(rates[way]), *low, *high);
    }
    std::printf("round trips         ratio %.2f (%d runs per side of %d, %zu bytes out and %zu back)\n",
                bench::median(rates[kEngine]) / bench::median(rates[kOpenSsh]), runs, kRoundTrips, kRequestBytes,
                kAnswerBytes);
    std::fflush(stdout);
    return 0;
}
