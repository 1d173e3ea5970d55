// The sentence an action throws, for tests that compare user-facing errors.
#pragma once

#include <exception>
#include <string>

namespace tc::test {

// The exception's text, or "" when the action returns normally.
std::string error_of(auto&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace tc::test
