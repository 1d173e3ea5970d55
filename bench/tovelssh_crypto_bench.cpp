// Throughput of the engine's AES-GCM packet protection on 32 KiB packets, with
// OpenSSL's own AES-128-GCM figure for 16 KiB blocks measured in the same run
// for comparison, and the times of ML-KEM-768 and X25519 operations.
#include "crypto/crypto_kex.h"
#include "crypto/mlkem.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Times in-place packet sealing and opening, key generation, encapsulation and key agreement, each
// as a registered benchmark. Each GCM case reuses one buffer and keeps key setup outside its timed
// loop. The public-key cases likewise prepare their inputs once, except key generation, where
// making and freeing the key is the work measured. Before they run, main gets a reference figure
// from the openssl command and attaches it to the report's context.
constexpr size_t PACKET_BODY = 32768;

// Lays out a 4-byte big-endian length, the body and 16 bytes of room for the tag. For 32768 the
// length bytes are 0, 0, 128, 0; the first two are fixed at zero, so the body must stay below
// 65536.
std::vector<unsigned char> packet_buffer() {
    std::vector<unsigned char> p(4 + PACKET_BODY + 16, 0x5A);
    p[0] = 0;
    p[1] = 0;
    p[2] = static_cast<unsigned char>(PACKET_BODY >> 8);
    p[3] = static_cast<unsigned char>(PACKET_BODY & 0xFF);
    return p;
}

void BM_GcmSeal32KiB(benchmark::State &state) {
    // The argument is the key length in bytes: 16 gives AES-128 and 32 gives AES-256.
    size_t key_length = static_cast<size_t>(state.range(0));
    unsigned char key[32] = {1}, iv[12] = {2};
    TovelSSHGcmKey gcm;
    tovelsshpriv_gcm_init(&gcm, iv, key, key_length);
    std::vector<unsigned char> buffer = packet_buffer();
    for (auto _ : state) {
        if (tovelsshpriv_gcm_crypt(&gcm, buffer.data(), 4 + PACKET_BODY, true) != 0)
            state.SkipWithError("encryption failed");
        buffer[0] = 0; // restore the clear length field for the next packet
        benchmark::DoNotOptimize(buffer.data());
    }
    // Only the body counts as throughput, not the length field or the tag.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET_BODY));
    tovelsshpriv_gcm_free(&gcm);
}
BENCHMARK(BM_GcmSeal32KiB)->Arg(16)->Arg(32);

// Seal and open each packet (two keys, as the two ends of a connection).
void BM_GcmSealOpen32KiB(benchmark::State &state) {
    size_t key_length = static_cast<size_t>(state.range(0));
    unsigned char key[32] = {1}, iv[12] = {2};
    TovelSSHGcmKey seal, open;
    // Both ends start from the same key and IV, and a pass that succeeds uses each once, so they
    // see the same packets in the same order.
    tovelsshpriv_gcm_init(&seal, iv, key, key_length);
    tovelsshpriv_gcm_init(&open, iv, key, key_length);
    std::vector<unsigned char> clean = packet_buffer();
    std::vector<unsigned char> buffer = clean;
    for (auto _ : state) {
        // Only the length field is copied back; the body stays as the previous pass left it.
        std::copy(clean.begin(), clean.begin() + 4, buffer.begin());
        // Sealing takes a length that includes the 4-byte length field, while opening takes the
        // body's alone. If sealing fails, opening is not tried.
        if (tovelsshpriv_gcm_crypt(&seal, buffer.data(), 4 + PACKET_BODY, true) != 0 ||
            tovelsshpriv_gcm_crypt(&open, buffer.data(), PACKET_BODY, false) != 0)
            state.SkipWithError("packet did not round-trip");
        benchmark::DoNotOptimize(buffer.data());
    }
    // Each packet counts once though it is processed twice: if sealing and opening each ran at 4
    // GB/s, this would show about 2 GB/s.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET_BODY));
    tovelsshpriv_gcm_free(&seal);
    tovelsshpriv_gcm_free(&open);
}
BENCHMARK(BM_GcmSealOpen32KiB)->Arg(16)->Arg(32);

void BM_MlKemKeyGen(benchmark::State &state) {
    unsigned char ek[TOVELSSH_MLKEM768_EK_BYTES];
    for (auto _ : state) {
        TovelSSHMlkemKey *key = nullptr;
        tovelsshpriv_mlkem_keypair(&key, ek);
        tovelsshpriv_mlkem_free(key);
    }
}
BENCHMARK(BM_MlKemKeyGen)->Unit(benchmark::kMicrosecond);

void BM_MlKemEncaps(benchmark::State &state) {
    unsigned char ek[TOVELSSH_MLKEM768_EK_BYTES], ct[TOVELSSH_MLKEM768_CT_BYTES], ss[32];
    TovelSSHMlkemKey *key = nullptr;
    tovelsshpriv_mlkem_keypair(&key, ek);
    for (auto _ : state)
        benchmark::DoNotOptimize(tovelsshpriv_mlkem_encapsulate(ek, ct, ss));
    tovelsshpriv_mlkem_free(key);
}
BENCHMARK(BM_MlKemEncaps)->Unit(benchmark::kMicrosecond);

void BM_MlKemDecaps(benchmark::State &state) {
    unsigned char ek[TOVELSSH_MLKEM768_EK_BYTES], ct[TOVELSSH_MLKEM768_CT_BYTES], ss[32];
    TovelSSHMlkemKey *key = nullptr;
    tovelsshpriv_mlkem_keypair(&key, ek);
    // One ciphertext made for this key serves every pass, so encapsulation stays out of the
    // timing.
    tovelsshpriv_mlkem_encapsulate(ek, ct, ss);
    for (auto _ : state)
        benchmark::DoNotOptimize(tovelsshpriv_mlkem_decapsulate(key, ct, ss));
    tovelsshpriv_mlkem_free(key);
}
BENCHMARK(BM_MlKemDecaps)->Unit(benchmark::kMicrosecond);

void BM_X25519Agreement(benchmark::State &state) {
    TovelSSHSession *session = tovelsshpriv_session_new_for_keys();
    unsigned char *pub_a, *priv_a, *pub_b, *priv_b;
    tovelsshpriv_x25519_keypair(session, &pub_a, &priv_a);
    tovelsshpriv_x25519_keypair(session, &pub_b, &priv_b);
    unsigned char shared[32];
    // Times one side's agreement only, from a's private key and b's public key.
    for (auto _ : state)
        benchmark::DoNotOptimize(tovelsshpriv_x25519_shared_bytes(shared, priv_a, pub_b));
    // The key buffers are released through the session, so this has to come before the session is
    // freed.
    tovelsshpriv_session_release(session, pub_a);
    tovelsshpriv_session_release(session, pub_b);
    tovelsshpriv_session_release_secret(session, priv_a, 32);
    tovelsshpriv_session_release_secret(session, priv_b, 32);
    tovelsshpriv_session_free(session);
}
BENCHMARK(BM_X25519Agreement)->Unit(benchmark::kMicrosecond);

// OpenSSL's own figure: "openssl speed -evp aes-128-gcm" on 16 KiB blocks, in MB/s.
std::string openssl_speed_figure() {
    FILE *pipe = popen("openssl speed -evp aes-128-gcm -bytes 16384 -seconds 2 2>/dev/null", "r");
    // This covers a failure to start the pipe or shell. If openssl itself is missing, the output
    // has no matching row and the last return answers.
    if (!pipe)
        return "unavailable";
    std::string output;
    char line[512];
    while (fgets(line, sizeof line, pipe))
        output += line;
    pclose(pipe);
    std::istringstream lines(output);
    std::string text;
    while (std::getline(lines, text)) {
        // The row's name is accepted in either case, and only at the start of the line.
        if (text.rfind("AES-128-GCM", 0) != 0 && text.rfind("aes-128-gcm", 0) != 0)
            continue;
        std::istringstream words(text);
        std::string word, last;
        while (words >> word)
            last = word;
        // One block size was requested, so the row's last word is its figure, in thousands of
        // bytes per second: 5000000.00k becomes 5000 MB/s.
        if (!last.empty() && last.back() == 'k') {
            double kilobytes = std::stod(last.substr(0, last.size() - 1));
            char figure[64];
            std::snprintf(figure, sizeof figure, "%.0f MB/s", kilobytes * 1000.0 / 1e6);
            return figure;
        }
    }
    return "unavailable";
}

} // namespace

int main(int argc, char **argv) {
    // The openssl run finishes before any benchmark starts, so the two do not compete for the
    // processor.
    benchmark::AddCustomContext("openssl speed -evp aes-128-gcm, 16 KiB blocks", openssl_speed_figure());
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so anything left is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
