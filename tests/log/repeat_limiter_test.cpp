// RepeatLimiter as tables of (time, lines) steps: bursts, floods, summaries, quiet windows.
#include "base/log_inner/repeat_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace toolkit {
namespace {

// One step: n lines of `text` admitted at t, of which `written` must be let through; or, with
// text == nullptr, the summaries due at t.
struct Step {
  int64_t t;
  const char* text;
  int n;
  int written;
  std::vector<std::string> summaries;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

Step lines(int64_t t, const char* text, int n, int written) { return {t, text, n, written, {}}; }
Step due(int64_t t, std::vector<std::string> summaries = {}) {
  return {t, nullptr, 0, 0, std::move(summaries)};
}

const Scenario kScenarios[] = {
    {"twenty a second are never a flood",
     {lines(0, "a", 20, 20), due(999), lines(999, "a", 0, 0), lines(1000, "a", 20, 20),
      due(2000), lines(2500, "a", 20, 20), due(4000)}},
    {"the 21st line starts counting; its window ends with one summary",
     {lines(0, "a", 25, 20), due(100), due(999), due(1000, {"a ... repeated 5 times"}),
      due(1500)}},
    {"a flood goes on across windows with one summary each",
     {lines(0, "a", 21, 20), lines(400, "a", 9, 0), due(1000, {"a ... repeated 10 times"}),
      lines(1200, "a", 100, 0), lines(1900, "a", 3, 0),
      due(2000, {"a ... repeated 103 times"})}},
    {"a quiet window ends the flood",
     {lines(0, "a", 22, 20), due(1000, {"a ... repeated 2 times"}), due(2000),
      lines(2001, "a", 21, 20)}},
    {"summaries late when due is called late",
     {lines(0, "a", 30, 20), due(3500, {"a ... repeated 10 times"}), lines(3600, "a", 1, 0),
      due(4499), due(4500, {"a ... repeated 1 times"})}},
    {"texts are counted apart",
     {lines(0, "a", 20, 20), lines(0, "b", 20, 20), lines(10, "b", 2, 0), lines(10, "a", 1, 0),
      due(1010, {"a ... repeated 1 times", "b ... repeated 2 times"})}},
};

TEST(RepeatLimiter, Scenarios) {
  for (const auto& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    RepeatLimiter limiter;
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.text == nullptr) {
        EXPECT_EQ(limiter.due(step.t), step.summaries);
        continue;
      }
      int written = 0;
      for (int k = 0; k < step.n; ++k) written += limiter.admit(step.text, step.t) ? 1 : 0;
      EXPECT_EQ(written, step.written);
    }
  }
}

TEST(RepeatLimiter, FollowsABoundedNumberOfTexts) {
  RepeatLimiter limiter(2, 1000, 3);
  for (const char* text : {"a", "b", "c"}) {
    EXPECT_TRUE(limiter.admit(text, 0));
  }
  // A fourth text is not followed: always written, never summarised.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.admit("d", 0));
  EXPECT_EQ(limiter.size(), 3u);
  // Quiet texts are forgotten once their window is over, which makes room again.
  EXPECT_TRUE(limiter.due(1000).empty());
  EXPECT_EQ(limiter.size(), 0u);
  EXPECT_TRUE(limiter.admit("d", 1000));
  EXPECT_TRUE(limiter.admit("d", 1000));
  EXPECT_FALSE(limiter.admit("d", 1000));
}

}  // namespace
}  // namespace toolkit
