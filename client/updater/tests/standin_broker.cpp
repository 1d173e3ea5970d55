// Stands in for an installed tovel-cove: records its start in "starts" beside
// itself, runs the broker's update watch, and ends when an updater asks it
// to close (with "--ignore-close" it stays until killed).
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "tc/sandbox.hpp"
#include "tc/update_watch.hpp"

namespace {

void note(const std::string& line) {
  std::ofstream(tc::application_directory() / "starts", std::ios::app) << line << ' ' << ::getpid() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const bool ignore_close = argc == 2 && std::strcmp(argv[1], "--ignore-close") == 0;
  std::promise<void> asked;
  auto closed = asked.get_future();
  {
    tc::UpdateWatch watch([&asked] { asked.set_value(); }, tc::application_directory());
    watch.started();
    note("running");
    // Never outlive a test that forgot us by long.
    if (closed.wait_for(std::chrono::minutes(5)) != std::future_status::ready) return 3;
  }
  if (ignore_close) {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 3;
  }
  note("closed");
  return 0;
}
