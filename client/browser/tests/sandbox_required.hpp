// A machine that cannot build the sandbox at all is the only reason for a
// test of the sandboxed window program to skip; a sandboxed program that
// fails to start or to show its window is a failure.
#pragma once

#include <unistd.h>

#include "tc/platform/process.hpp"

#define TC_REQUIRE_SANDBOX()                                                                     \
  do {                                                                                           \
    if (::access(tc::platform::namespace_sandbox_program, X_OK) != 0)                            \
      GTEST_SKIP() << "bubblewrap is not installed, so the window program cannot be sandboxed."; \
    if (!tc::platform::user_namespaces_available())                                              \
      GTEST_SKIP() << "This system does not allow user namespaces, which the sandbox needs.";    \
  } while (false)
