// tovel-cove-local <read> <write> [<listening socket>]: the This PC worker, started by the broker.
#include "tc/local_worker.hpp"

int main(int argc, char** argv) { return tc::run_local_worker(argc, argv); }
