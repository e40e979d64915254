// The burst and summary decisions of RepeatLimiter.
#include "base/log_inner/repeat_limiter.h"

namespace toolkit {

RepeatLimiter::RepeatLimiter(int burst, int64_t window_ms, size_t max_texts)
    : _burst(burst), _window_ms(window_ms), _max_texts(max_texts) {}

bool RepeatLimiter::admit(const std::string& text, int64_t now_ms) {
  auto it = _entries.find(text);
  if (it == _entries.end()) {
    if (_entries.size() >= _max_texts) return true;
    it = _entries.emplace(text, Entry{now_ms, 0, false, 0}).first;
  }
  Entry& e = it->second;
  if (e.flooding) {
    ++e.suppressed;
    return false;
  }
  if (now_ms - e.window_start >= _window_ms) {
    e.window_start = now_ms;
    e.count = 0;
  }
  if (e.count < _burst) {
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
  for (auto it = _entries.begin(); it != _entries.end();) {
    Entry& e = it->second;
    if (now_ms - e.window_start < _window_ms) {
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
    it = _entries.erase(it);
  }
  return out;
}

std::string RepeatLimiter::summary(const std::string& text, uint64_t repeated) {
  return text + " ... repeated " + std::to_string(repeated) + " times";
}

}  // namespace toolkit
