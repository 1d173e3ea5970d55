// tovel-cove [--open <link>]: the program the user starts.
#include <cstdlib>

#include "tc/broker.hpp"

int main(int argc, char** argv) {
  const int code = tc::run_broker_program(argc, argv);
  // A refused start may be inside the sandbox, where the leak checker of
  // sanitizer builds cannot run at exit; such a start has nothing to clean up.
  if (code == 2) std::_Exit(code);
  return code;
}
