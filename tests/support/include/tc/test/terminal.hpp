// A terminal of the user's, for tests of what sandboxed programs can reach
// of the terminal they were started from.
#pragma once

#include <string>
#include <vector>

namespace tc::test {

// A pseudo-terminal with a line typed into it that nobody has read yet.
class TypedTerminal {
 public:
  explicit TypedTerminal(const std::string& line);
  ~TypedTerminal();
  TypedTerminal(const TypedTerminal&) = delete;
  TypedTerminal& operator=(const TypedTerminal&) = delete;

  // The end programs use, as their standard descriptors would.
  int slave() const { return slave_; }
  // What is still waiting there to be read (empty when nothing is).
  std::string unread() const;

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Points some of this process's standard descriptors at `fd` for the life
// of the object (children started meanwhile inherit them).
class StandardDescriptorsAt {
 public:
  StandardDescriptorsAt(int fd, std::vector<int> which);
  ~StandardDescriptorsAt();
  StandardDescriptorsAt(const StandardDescriptorsAt&) = delete;
  StandardDescriptorsAt& operator=(const StandardDescriptorsAt&) = delete;

 private:
  std::vector<int> which_;
  std::vector<int> saved_;
};

// Whether the descriptor of the process, opened afresh for reading through
// /proc as the process itself could, is a terminal. False also where it
// cannot be opened.
bool reopens_as_terminal(int pid, int fd);

}  // namespace tc::test
