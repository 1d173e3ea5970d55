// tovel-cove-ssh <read> <write>: one server's SSH connection, started by the broker.
#include "tc/ssh_worker.hpp"

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer stops the process's threads with ptrace, which the worker's
// sandbox forbids; without this every sanitizer run of the worker ends in a
// leak checker failure instead of its own exit code.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) { return tc::run_ssh_worker(argc, argv); }
