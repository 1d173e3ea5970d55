// A first instance without a browser: the lock and the hand-off socket, and
// the links a second start handed over.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tc/single_instance.hpp"

namespace tc::test {

class FirstInstance {
 public:
  FirstInstance() : lock_(tc::InstanceLock::acquire()) {
    EXPECT_TRUE(lock_.has_value());
    listener_.set_receiver([this](const std::string& link) {
      std::lock_guard guard(mutex_);
      links_.push_back(link);
      return true;
    });
  }
  std::vector<std::string> links() {
    std::lock_guard guard(mutex_);
    return links_;
  }

 private:
  std::optional<tc::InstanceLock> lock_;
  tc::HandOffListener listener_;
  std::mutex mutex_;
  std::vector<std::string> links_;
};

}  // namespace tc::test
