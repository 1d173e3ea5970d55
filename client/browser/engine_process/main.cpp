// tovel-cove-engine-process: where the web engine cannot build its own
// sandbox (a browser started by root), its processes run in the browser's,
// and this program stands where the engine finds each program it starts
// (the web, network and GPU processes). It puts the process into a Landlock
// domain of its own, so that page code that takes the process over can
// neither trace, read nor signal the browser or the engine's other
// processes, and then becomes the engine's program of the name it was
// started by, which the sandbox shows at another place. Where the domain
// cannot be made it ends, and the engine takes the process for crashed;
// the browser shows no page unless it found this program in place and the
// kernel able to make the domain.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tc/platform/process.hpp"
#include "tc/sandbox.hpp"

int main(int argc, char** argv) {
  if (argc < 1 || !argv[0]) return 127;
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name = slash ? slash + 1 : argv[0];
  bool known = false;
  for (const char* engine_program : tc::web_engine_program_names) known = known || name == engine_program;
  if (!known) {
    std::fprintf(stderr, "Tovel Cove: \"%s\" is not a program of the web engine.\n", name.c_str());
    return 127;
  }
  try {
    tc::platform::keep_apart_from_other_processes();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Tovel Cove: the web engine's %s was not started: it could not be kept apart (%s).\n",
                 name.c_str(), e.what());
    return 127;
  }
  const std::string program = std::string(tc::engine_programs_at) + "/" + name;
  ::execv(program.c_str(), argv);
  std::fprintf(stderr, "Tovel Cove: the web engine's %s could not be started (%s).\n", name.c_str(),
               std::strerror(errno));
  return 127;
}
