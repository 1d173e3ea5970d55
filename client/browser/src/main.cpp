// tovel-cove-browser <read> <write>: the client windows, started by the broker.
#include <string>
#include <vector>

#include "tc/browser_program.hpp"

int main(int argc, char** argv) {
  return tc::run_browser(std::vector<std::string>(argv, argv + argc));
}
