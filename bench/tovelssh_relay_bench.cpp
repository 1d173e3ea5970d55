// Throughput of one relay: 1 GiB from a local socket through the engine's
// direct-tcpip relay to a sink on the server's side, and the same through
// OpenSSH's own `ssh -L` forwarding to the same sink, against one private
// sshd that offers only aes128-gcm@openssh.com. Prints both figures and
// their ratio. Needs root (the sshd fixture) and openssh-client.
#include "channel_testing.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr size_t kTotal = size_t(1) << 30;
constexpr char kCipher[] = "aes128-gcm@openssh.com";

double engine_rate = 0;
double openssh_rate = 0;
// Processor seconds of this process (all its threads) during each transfer,
// and of the ssh client during its own.
double engine_run_cpu = 0;
double openssh_run_cpu = 0;
double ssh_cpu = 0;

double cpu_seconds(pid_t pid) {
    const std::string stat = session_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    unsigned long user = 0, system = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                    &system) != 2)
        return 0;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

// Reads until EOF, then answers with the number of bytes it got.
void sink(int fd) {
    std::vector<char> buffer(1 << 20);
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

// Sends kTotal bytes, half-closes and waits for the sink's count: seconds,
// or a negative value when the count was wrong.
double transfer(int fd) {
    std::vector<char> chunk(1 << 20);
    uint64_t state = 0x2545F4914F6CDD1Dull;
    channel_testing::fill(chunk, state);
    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < kTotal; done += chunk.size())
        if (!channel_testing::send_all(fd, chunk.data(), chunk.size()))
            return -1;
    ::shutdown(fd, SHUT_WR);
    const std::string reply = channel_testing::read_exactly(fd, sizeof(uint64_t));
    const auto stop = std::chrono::steady_clock::now();
    uint64_t count = 0;
    if (reply.size() == sizeof count)
        std::memcpy(&count, reply.data(), sizeof count);
    return count == kTotal ? std::chrono::duration<double>(stop - start).count() : -1;
}

struct Fixture {
    Fixture() {
        tc::test::SshServerOptions options;
        options.config.push_back(std::string("Ciphers ") + kCipher);
        server = std::make_unique<tc::test::SshServer>(options);
        target = std::make_unique<channel_testing::Server>(sink);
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
        const double cpu = cpu_seconds(::getpid());
        const double seconds = fd >= 0 ? transfer(fd) : -1;
        engine_run_cpu = cpu_seconds(::getpid()) - cpu;
        if (fd >= 0)
            ::close(fd);
        if (seconds < 0) {
            state.SkipWithError("the relay lost data");
            return;
        }
        state.SetIterationTime(seconds);
        engine_rate = double(kTotal) / seconds;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void BM_OpenSshForwarding(benchmark::State &state) {
    if (!tc::test::SshServer::unavailable().empty()) {
        state.SkipWithError("sshd cannot run here");
        return;
    }
    Fixture &f = fixture();
    const int local_port = tc::test::free_port();
    tc::test::ChildOptions options;
    tc::test::Child ssh({"/usr/bin/ssh", "-F", "/dev/null", "-N", "-c", kCipher, "-i", f.server->client_key().string(),
                         "-p", std::to_string(f.server->port()), "-o", "BatchMode=yes", "-o",
                         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                         "-o", "ExitOnForwardFailure=yes", "-L",
                         std::to_string(local_port) + ":127.0.0.1:" + std::to_string(f.target->port()),
                         "root@127.0.0.1"},
                        options);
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
        const double cpu = cpu_seconds(::getpid());
        const double client_cpu = cpu_seconds(ssh.pid());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            seconds = transfer(fd);
        openssh_run_cpu = cpu_seconds(::getpid()) - cpu;
        ssh_cpu = cpu_seconds(ssh.pid()) - client_cpu;
        ::close(fd);
        if (seconds < 0) {
            state.SkipWithError("the forwarding lost data");
            return;
        }
        state.SetIterationTime(seconds);
        openssh_rate = double(kTotal) / seconds;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

BENCHMARK(BM_EngineRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshForwarding)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (engine_rate > 0 && openssh_rate > 0) {
        std::printf("1 GiB through one relay (%s): engine %.1f MiB/s, ssh -L %.1f MiB/s, ratio %.2f\n", kCipher,
                    engine_rate / 1048576, openssh_rate / 1048576, engine_rate / openssh_rate);
        // The sender and the sink run in this process in both runs; what is
        // left over is the engine's own share.
        std::printf("processor time: engine %.2f s, ssh client %.2f s\n", engine_run_cpu - openssh_run_cpu, ssh_cpu);
    }
    return 0;
}
