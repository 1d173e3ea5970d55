// The engine log: line form, marker reduction, the environment switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"

namespace {

// Runs the body with TOVELSSH_LOG set or unset and returns what it wrote to
// standard error.
template <typename Body>
std::string logged(bool detail, Body body) {
  const char* previous = std::getenv("TOVELSSH_LOG");
  // The text is copied before the variable changes, because setenv and unsetenv may invalidate the
  // pointer that getenv returned.
  std::string saved = previous != nullptr ? previous : "";
  if (detail) {
    setenv("TOVELSSH_LOG", "", 1);  // any value, even empty, switches detail on
  } else {
    unsetenv("TOVELSSH_LOG");
  }
  // Called after each change to the variable, here and again once it is restored, so that later
  // lines go by the setting then in force.
  tovelsshpriv_log_switch_changed();
  testing::internal::CaptureStderr();
  body();
  std::string text = testing::internal::GetCapturedStderr();
  if (previous != nullptr) {
    setenv("TOVELSSH_LOG", saved.c_str(), 1);
  } else {
    unsetenv("TOVELSSH_LOG");
  }
  tovelsshpriv_log_switch_changed();
  return text;
}

TEST(EngineLog, WritesOneLineWithTheCategoryAndReducedMarkers) {
  std::string text = logged(false, [] {
    tovelsshpriv_log(0, 3, "Failing SSH session operation=%{public}d error=%{public}d reason=%{public}s",
                     4, -9, "none");
    // The precision argument 4 cuts "abcdef" to "abcd", so the marker must go without shifting the
    // arguments that ".*" and "zu" take.
    tovelsshpriv_log(4, 2, "host %{public}.*s port %{public}zu", 4, "abcdef", static_cast<size_t>(22));
  });
  EXPECT_EQ(text,
            "TovelSSH[0]: Failing SSH session operation=4 error=-9 reason=none\n"
            "TovelSSH[4]: host abcd port 22\n");
}

TEST(EngineLog, AMarkerWithoutItsClosingBraceIsPrintedAsWritten) {
  // The "%%" prints as one percent sign, and the "{public" after it is plain text with no brace to
  // end it.
  std::string text = logged(false, [] { tovelsshpriv_log(2, 3, "half %%{public"); });
  EXPECT_EQ(text, "TovelSSH[2]: half %{public\n");
}

TEST(EngineLog, DetailAndProgressNeedTheEnvironmentSwitch) {
  struct Case {
    uint32_t level;
    bool detail;
    bool written;
  };
  const Case cases[] = {
      {0, false, false}, {1, false, false}, {2, false, true}, {3, false, true},
      {0, true, true},   {1, true, true},   {2, true, true},  {3, true, true},
  };
  // Levels 0 and 1 are written only with the variable set, levels 2 and 3 either way.
  for (const auto& c : cases) {
    std::string text = logged(c.detail, [&] { tovelsshpriv_log(1, c.level, "level %u", c.level); });
    EXPECT_EQ(text, c.written ? "TovelSSH[1]: level " + std::to_string(c.level) + "\n" : "")
        << "level " << c.level << (c.detail ? " with" : " without") << " TOVELSSH_LOG";
  }
}

TEST(EngineLog, LinesFromThreadsNeverInterleave) {
  const std::string long_text(300, 'a');
  std::string text = logged(false, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          tovelsshpriv_log(3, 2, "thread %{public}d %{public}s end", t, long_text.c_str());
        }
      });
    }
    // Joined inside the body, so that all 4 x 200 = 800 lines are written before the capture ends.
    for (auto& thread : threads) thread.join();
  });
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind("TovelSSH[3]: thread ", 0), 0u) << line;
    // Thread numbers have one digit, so each whole line has 22 + 300 + 4 = 326 characters; a torn
    // or merged line breaks the sum.
    ASSERT_EQ(line.size(), std::string("TovelSSH[3]: thread 0 ").size() + long_text.size() + 4) << line;
    ASSERT_EQ(line.substr(line.size() - 4), " end");
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
