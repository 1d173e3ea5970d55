/*
 * Gives tests a pseudo-terminal with input already typed, and points standard descriptors
 * elsewhere for the lifetime of an object. Both classes undo their work in the destructor.
 */
#include "tc/test/terminal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace tc::test {

TypedTerminal::TypedTerminal(const std::string& line) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
    throw std::runtime_error("could not open a terminal");
  slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0 || ::write(master_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("could not type into the terminal");
}

TypedTerminal::~TypedTerminal() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

// Non-blocking for this one read, so that an empty terminal gives "" instead of hanging. What it
// returns is consumed.
std::string TypedTerminal::unread() const {
  const int flags = ::fcntl(slave_, F_GETFL);
  ::fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  const ssize_t n = ::read(slave_, buffer, sizeof buffer);
  ::fcntl(slave_, F_SETFL, flags);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

StandardDescriptorsAt::StandardDescriptorsAt(int fd, std::vector<int> which) : which_(std::move(which)) {
  // Flushing before the switch, here and in the destructor, sends buffered text to the place it
  // was written for.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  for (const int standard : which_) {
    // Copies start at 10, clear of the standard numbers. A descriptor that was closed saves as -1,
    // which the destructor skips.
    saved_.push_back(::fcntl(standard, F_DUPFD_CLOEXEC, 10));
    ::dup2(fd, standard);
  }
}

StandardDescriptorsAt::~StandardDescriptorsAt() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  for (std::size_t i = 0; i < which_.size(); ++i) {
    if (saved_[i] < 0) continue;
    ::dup2(saved_[i], which_[i]);
    ::close(saved_[i]);
  }
}

bool reopens_as_terminal(int pid, int fd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // O_NOCTTY keeps the opened terminal from becoming this process's controlling one.
  const int reopened = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (reopened < 0) return false;
  const bool terminal = ::isatty(reopened);
  ::close(reopened);
  return terminal;
}

}  // namespace tc::test
