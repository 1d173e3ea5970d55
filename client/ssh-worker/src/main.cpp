// tovel-cove-ssh <read> <write>: one server's SSH connection, started by the broker.
#include "tc/ssh_worker.hpp"

int main(int argc, char** argv) { return tc::run_ssh_worker(argc, argv); }
