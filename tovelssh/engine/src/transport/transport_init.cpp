// Once-per-process start of the SSH layer: the cryptographic library and the
// ML-KEM-768 probe that decides whether the hybrid key exchange is offered.
#include "crypto/crypto_util.h"
#include "kex.h"
#include "runtime/event.h"
#include "runtime/queue.h"
#include "runtime/session_hooks.h"

#include <cstdio>

namespace {

TovelSSHOnce once = TOVELSSH_ONCE_INIT;
bool failed = false;
char failure_text[64];
size_t failure_length = 0;

void initialise(void *) {
    if (!tovelsshpriv_crypto_init()) {
        failed = true;
        int n = std::snprintf(failure_text, sizeof failure_text, "Failed to initialize libssh2: %d", -1);
        failure_length = n > 0 ? static_cast<size_t>(n) : 0;
        return;
    }
    (void)tovelsshpriv_kex_mlkem_available();
}

} // namespace

extern "C" bool tovelsshpriv_library_init(TovelSSHError *error) {
    tovelsshpriv_run_once(&once, nullptr, initialise);
    if (!failed)
        return true;
    if (error)
        tovelsshpriv_error_ssh(error, 0, failure_text, failure_length);
    return false;
}
