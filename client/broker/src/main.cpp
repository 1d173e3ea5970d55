// tovel-cove [--open <link>]: the program the user starts.
#include "tc/broker.hpp"

int main(int argc, char** argv) { return tc::run_broker_program(argc, argv); }
