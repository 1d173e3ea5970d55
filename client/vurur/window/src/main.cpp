/*
 * Hands the arguments after the program's name to run_vurur_program and returns its exit code.
 */
#include <string>
#include <vector>

#include "tc/vurur_program.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return tc::vurur::run_vurur_program(arguments);
}
