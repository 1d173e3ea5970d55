// tovel-cove-register: makes an installed copy this user's Tovel Cove. It
// records the folder of the installed programs (only that copy takes part in
// updates) and makes the installed desktop entry the handler of tovelcove://
// links.
//
// Run by the install script as the user who will use the program, never from
// the build tree: nothing registers itself at run time.
#include "tc/installation.hpp"
#include "tc/sandbox.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr char desktop_entry[] = "org.tovelcove.windows.desktop";
constexpr char scheme_type[] = "x-scheme-handler/tovelcove";

// Runs a program found on PATH and waits for it; false when it could not run
// or did not succeed.
bool run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The installed desktop entry: <prefix>/share/applications, found from the
// programs' folder by the layout the install uses.
std::filesystem::path installed_entry(const std::filesystem::path& programs) {
  return (programs / TC_DATA_FROM_PROGRAMS / "applications" / desktop_entry).lexically_normal();
}

int register_copy(const std::filesystem::path& programs) {
  const auto entry = installed_entry(programs);
  if (!std::filesystem::is_regular_file(entry)) {
    std::fprintf(stderr, "tovel-cove-register: %s is missing; run this from an installed copy.\n",
                 entry.c_str());
    return 1;
  }
  tc::record_install_location(programs);
  if (!run({"xdg-mime", "default", desktop_entry, scheme_type})) {
    std::fprintf(stderr, "tovel-cove-register: could not make Tovel Cove the handler of tovelcove:// links "
                         "(xdg-mime failed).\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char**) {
  try {
    if (argc != 1) {
      std::fprintf(stderr, "usage: tovel-cove-register\n");
      return 2;
    }
    return register_copy(tc::application_directory());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tovel-cove-register: %s\n", error.what());
    return 1;
  }
}
