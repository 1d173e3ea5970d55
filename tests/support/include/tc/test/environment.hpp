// Environment variables changed for one test and put back afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tc::test {

// Each change first records the variable's prior state, and the destructor replays those records;
// the environment is process-wide, so overlapping objects that change the same name must be
// destroyed in reverse order.
class EnvironmentOverride {
 public:
  EnvironmentOverride() = default;
  EnvironmentOverride(const EnvironmentOverride&) = delete;
  EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;
  ~EnvironmentOverride() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    // Only the first call per name records: after set("A", "1") and set("A", "2"), the value from
    // before both is kept.
    if (saved_.count(name) != 0) return;
    const char* value = std::getenv(name.c_str());
    // Copied because a later setenv may invalidate getenv's pointer; nullopt marks a variable that
    // was absent, as distinct from one set to empty.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tc::test
