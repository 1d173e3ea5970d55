// Making a key through a worker program: the answers a worker can give and
// what each leaves behind, and a worker that never answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "tc/generated_key.hpp"
#include "tc/test/process.hpp"

namespace {

// Runs key generation against a scripted worker and compares the exact error sentence for each way
// it can go wrong. The behaviour is chosen by writing a word to the "script" file in a fresh
// settings folder, which the worker reads from there. After each failure the Keys folder must
// still exist but hold nothing.
std::string failure_of(const std::filesystem::path& settings, const tc::KeyWorker& worker) {
  try {
    auto key = tc::generate_key(settings, worker);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(made)";
}

TEST(GenerateKey, WorkerFailuresLeaveNoKeyFolder) {
  struct Case {
    const char* script;
    const char* sentence;
  };
  // The worker has no branch for "silent": it exits without sending a packet, which the caller
  // sees as a disconnect.
  const Case cases[] = {
      {"fail", "Could not save the new SSH key."},
      {"no-file", "The key helper returned an invalid identity."},
      {"bad-line", "The key helper returned an invalid public key."},
      {"silent", "The isolated session disconnected."},
  };
  for (const Case& c : cases) {
    tc::test::TempDir settings;
    std::ofstream(settings / "script") << c.script << "\n";
    EXPECT_EQ(failure_of(settings.path(), {TC_SCRIPTED_KEY_WORKER}), c.sentence) << c.script;
    EXPECT_TRUE(std::filesystem::is_empty(settings / "Keys")) << c.script;
  }
}

TEST(GenerateKey, WorkerPastItsTimeIsEnded) {
  tc::test::TempDir settings;
  std::ofstream(settings / "script") << "hang\n";
  // The worker would pause forever, so only the 500 ms limit can end this call.
  EXPECT_EQ(failure_of(settings.path(), {TC_SCRIPTED_KEY_WORKER, std::chrono::milliseconds(500)}),
            "Key generation timed out. Please try again.");
  EXPECT_TRUE(std::filesystem::is_empty(settings / "Keys"));
  // Polled, since the ended process may take a moment to disappear.
  EXPECT_TRUE(tc::test::wait_until([] { return tc::test::descendants_of(::getpid()).empty(); }));
}

}  // namespace
