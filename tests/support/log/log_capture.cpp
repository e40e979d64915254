// Recording log channel and its scoped installation.
#include "log/log_capture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace ptt {
namespace test {

RecordingLogChannel::RecordingLogChannel(std::string name, toolkit::LogLevel level, bool echo)
    : toolkit::LogChannel(std::move(name), level), _echo(echo) {}

// Lines the channel's level does not admit are dropped; the rest are stored under the lock.
void RecordingLogChannel::write(toolkit::Logger& logger, const toolkit::LogContextPtr& record) {
  if (!record || !admits(record->level())) return;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.push_back(LogLine{record->level(), record->str(), record->thread_name(),
                             record->file(), record->line()});
  }
  // Waiters are woken after the lock is released; echo also hands the record to the logger's
  // default channel so it stays visible.
  _cv.notify_all();
  if (_echo) logger.default_channel()->write(logger, record);
}

// Returns a copy taken under the lock, so the caller can iterate while other threads keep logging.
std::vector<LogLine> RecordingLogChannel::lines() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lines;
}

// The caller must already hold _mutex.
bool RecordingLogChannel::_any_locked(const std::function<bool(const LogLine&)>& match) const {
  for (const LogLine& line : _lines) {
    if (match(line)) return true;
  }
  return false;
}

bool RecordingLogChannel::has(toolkit::LogLevel level, const std::string& text) const {
  return count(level, text) > 0;
}

// The caller must already hold _mutex; the whole text must match exactly, not just a part of it.
size_t RecordingLogChannel::_count_locked(toolkit::LogLevel level, const std::string& text) const {
  size_t n = 0;
  for (const LogLine& line : _lines) {
    if (line.level == level && line.text == text) ++n;
  }
  return n;
}

size_t RecordingLogChannel::count(toolkit::LogLevel level, const std::string& text) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _count_locked(level, text);
}

bool RecordingLogChannel::has_containing(toolkit::LogLevel level, const std::string& part) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _any_locked([&](const LogLine& line) {
    return line.level == level && line.text.find(part) != std::string::npos;
  });
}

bool RecordingLogChannel::wait_for(toolkit::LogLevel level, const std::string& text,
                                   int timeout_ms) const {
  return wait_for([&](const LogLine& line) { return line.level == level && line.text == text; },
                  timeout_ms);
}

bool RecordingLogChannel::wait_for(const std::function<bool(const LogLine&)>& match,
                                   int timeout_ms) const {
  std::unique_lock<std::mutex> lock(_mutex);
  // The predicate runs before blocking, so a line logged before the call counts; at the deadline
  // the predicate's last value is returned.
  return _cv.wait_until(lock, _deadline(timeout_ms), [&] { return _any_locked(match); });
}

bool RecordingLogChannel::wait_for_count(toolkit::LogLevel level, const std::string& text,
                                         size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(_mutex);
  return _cv.wait_until(lock, _deadline(timeout_ms),
                        [&] { return _count_locked(level, text) >= n; });
}

std::chrono::steady_clock::time_point RecordingLogChannel::_deadline(int timeout_ms) {
  // The timeout is stretched by test_time_scale: 2000 ms with a scale of 3 waits 6 s from now.
  const auto timeout = std::chrono::duration<double, std::milli>(timeout_ms * test_time_scale());
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

void RecordingLogChannel::clear() {
  std::lock_guard<std::mutex> lock(_mutex);
  _lines.clear();
}

namespace {
// The atomic counter gives concurrent captures distinct names such as "~capture-0" and
// "~capture-1", so removal by name takes out only this capture's channel.
std::string unique_capture_name() {
  static std::atomic<unsigned> next{0};
  return "~capture-" + std::to_string(next.fetch_add(1));
}
}  // namespace

ScopedLogCapture::ScopedLogCapture(bool echo) : ScopedLogCapture(toolkit::Logger::instance(), echo) {}

ScopedLogCapture::ScopedLogCapture(toolkit::Logger& logger, bool echo)
    : _logger(logger),
      _channel(std::make_shared<RecordingLogChannel>(unique_capture_name(),
                                                     toolkit::LogLevel::Trace, echo)) {
  // Trace level lets the channel record lines of every level.
  _logger.add_channel(_channel);
}

ScopedLogCapture::~ScopedLogCapture() { _logger.remove_channel(_channel->name()); }

}  // namespace test
}  // namespace ptt
