// tovel-cove-updater --app-directory <folder> [--check]: checks for updates
// for the Tovel Cove installed in the folder, and installs them.
#include <cstdlib>

#include "updater.hpp"

int main(int argc, char** argv) {
  const int code = tc::updater::run_updater_program(argc, argv);
  // A refused start may be inside the sandbox, where the leak checker of
  // sanitizer builds cannot run at exit; such a start has nothing to clean up.
  if (code == 2) std::_Exit(code);
  return code;
}
