// Recording log channel for tests: keeps every line it admits so a test can assert exact log
// lines (level + text), and wait for a line written by another thread.
//
//   ptt::test::ScopedLogCapture log;              // installed into the process logger
//   obj.do_something();
//   EXPECT_TRUE(log->has(toolkit::LogLevel::Error, "ApiClient: send failed"));
//   EXPECT_TRUE(log->wait_for(toolkit::LogLevel::Info, "PttEngine: restart poc", 2000));
//
// Thread: every method is safe from any thread; write() is called by the logging threads (or
// the "async log" thread when a writer is installed).
// While a capture is installed the default console channel is silent (the logger writes only
// to registered channels); pass echo = true to see the lines on standard error as well.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_inner/logger_inner.h"

#include "test_time.h"

namespace ptt {
namespace test {

struct LogLine {
  toolkit::LogLevel level;
  std::string text;
  std::string thread_name;
  std::string file;  // base name, e.g. "api_client.cpp"
  int line;
};

class RecordingLogChannel : public toolkit::LogChannel {
 public:
  explicit RecordingLogChannel(std::string name = "RecordingLogChannel",
                               toolkit::LogLevel level = toolkit::LogLevel::Trace,
                               bool echo = false);
  void write(toolkit::Logger& logger, const toolkit::LogContextPtr& record) override;

  // A copy of the lines so far, in the order they were written.
  std::vector<LogLine> lines() const;
  // Exact match of level and whole text.
  bool has(toolkit::LogLevel level, const std::string& text) const;
  size_t count(toolkit::LogLevel level, const std::string& text) const;
  // Level matches and the text contains `part`.
  bool has_containing(toolkit::LogLevel level, const std::string& part) const;
  // Blocks until a matching line is recorded (true) or the deadline passes (false). The
  // timeout is multiplied by the PTT_TEST_TIME_SCALE environment variable (default 1).
  bool wait_for(toolkit::LogLevel level, const std::string& text, int timeout_ms) const;
  bool wait_for(const std::function<bool(const LogLine&)>& match, int timeout_ms) const;
  // Blocks until at least n lines of that level and text are recorded.
  bool wait_for_count(toolkit::LogLevel level, const std::string& text, size_t n,
                      int timeout_ms) const;
  void clear();

 private:
  bool _any_locked(const std::function<bool(const LogLine&)>& match) const;
  size_t _count_locked(toolkit::LogLevel level, const std::string& text) const;
  static std::chrono::steady_clock::time_point _deadline(int timeout_ms);

  const bool _echo;
  mutable std::mutex _mutex;
  mutable std::condition_variable _cv;
  std::vector<LogLine> _lines;
};

// Registers a RecordingLogChannel with a unique name in the process logger (or the given one)
// for its own lifetime.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(bool echo = false);
  explicit ScopedLogCapture(toolkit::Logger& logger, bool echo = false);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  RecordingLogChannel& channel() { return *_channel; }
  RecordingLogChannel* operator->() { return _channel.get(); }

 private:
  toolkit::Logger& _logger;
  std::shared_ptr<RecordingLogChannel> _channel;
};

}  // namespace test
}  // namespace ptt
