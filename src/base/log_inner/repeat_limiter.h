// Keeps a flood of one error line from filling the log: the first lines of a burst are
// written, the rest counted and summarised once per window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace toolkit {

// Per distinct text: up to `burst` lines within one window are written unchanged. The next one
// starts a flood: from then on the lines are only counted, and at the end of each window in
// which some were counted one summary "<text> ... repeated N times" is due. A window without
// any ends the flood, and the text is written again as before.
// Pure: times are milliseconds of any monotonic clock, passed in. Thread: one owner thread.
// At most `max_texts` texts are followed at once; lines of further texts are written unchanged.
class RepeatLimiter {
 public:
  static constexpr int kBurst = 20;
  static constexpr int64_t kWindowMs = 1000;
  static constexpr size_t kMaxTexts = 64;

  explicit RepeatLimiter(int burst = kBurst, int64_t window_ms = kWindowMs,
                         size_t max_texts = kMaxTexts);

  // True when the line is to be written now; false when it is only counted.
  bool admit(const std::string& text, int64_t now_ms);
  // The summary lines due at now_ms, in text order. Call it at least once per window so
  // that a flood that stops is still reported.
  std::vector<std::string> due(int64_t now_ms);
  // Texts followed at the moment.
  size_t size() const { return _entries.size(); }

  static std::string summary(const std::string& text, uint64_t repeated);

 private:
  struct Entry {
    int64_t window_start = 0;
    int count = 0;            // lines written in this window
    bool flooding = false;
    uint64_t suppressed = 0;  // lines counted since the last summary
  };

  const int _burst;
  const int64_t _window_ms;
  const size_t _max_texts;
  std::map<std::string, Entry> _entries;
};

}  // namespace toolkit
