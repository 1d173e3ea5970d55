// tovel-cove-local <read> <write> [<listening socket>]: the This PC worker, started by the broker.
#include "tc/local_worker.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The leak checker stops threads with ptrace, which the worker's sandbox forbids.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) { return tc::run_local_worker(argc, argv); }
