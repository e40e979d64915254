// The burst and summary decisions of RepeatLimiter.
#include "base/log_inner/repeat_limiter.h"

namespace toolkit {

RepeatLimiter::RepeatLimiter(int burst, int64_t window_ms, size_t max_texts)
    : burst_(burst), window_ms_(window_ms), max_texts_(max_texts) {}

bool RepeatLimiter::admit(const std::string& text, int64_t now_ms) {
  auto it = entries_.find(text);
  if (it == entries_.end()) {
    if (entries_.size() >= max_texts_) return true;
    it = entries_.emplace(text, Entry{now_ms, 0, false, 0}).first;
  }
  Entry& e = it->second;
  if (e.flooding) {
    ++e.suppressed;
    return false;
  }
  if (now_ms - e.window_start >= window_ms_) {
    e.window_start = now_ms;
    e.count = 0;
  }
  if (e.count < burst_) {
    ++e.count;
    return true;
  }
  // The first counted line opens the first summary window.
  e.flooding = true;
  e.window_start = now_ms;
  e.suppressed = 1;
  return false;
}

std::vector<std::string> RepeatLimiter::due(int64_t now_ms) {
  std::vector<std::string> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (now_ms - e.window_start < window_ms_) {
      ++it;
      continue;
    }
    if (e.flooding && e.suppressed > 0) {
      out.push_back(summary(it->first, e.suppressed));
      e.suppressed = 0;
      e.window_start = now_ms;
      ++it;
      continue;
    }
    // A quiet window: the text is written normally again, and forgotten until it recurs.
    it = entries_.erase(it);
  }
  return out;
}

std::string RepeatLimiter::summary(const std::string& text, uint64_t repeated) {
  return text + " ... repeated " + std::to_string(repeated) + " times";
}

}  // namespace toolkit
