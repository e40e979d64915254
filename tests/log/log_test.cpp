// Logging: records, line layout, thread names, the logger, the console channel, the async writer.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <iomanip>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_inner/logger_inner.h"
#include "log/log_capture.h"
#include "log_test_util.h"

namespace {

using toolkit::LogLevel;
using ptt::test::LogLine;
using ptt::test::RecordingLogChannel;

// Like the LOG_* macros, but for a chosen logger. The statement hands its record over when the
// temporary object ends at the end of the full expression.
#define TEST_LOG(logger, level) \
  ::toolkit::LogStatement(logger, level, __FILE__, __FUNCTION__, __LINE__).stream()

// Fixed file, function and line, so the layout rows can compare whole lines. The file is reduced
// to "example.cpp".
toolkit::LogContextPtr dated_record(LogLevel level, int64_t seconds, int32_t micros,
                                    const std::string& text) {
  auto record = std::make_shared<toolkit::LogContext>(level, "/src/ptt/example.cpp",
                                                      "ptt::Example::run", 42);
  record->set_time(seconds, micros);
  record->set_text(text);
  return record;
}

// Descriptor -1: only format_line is used and nothing is written. The colour argument of the call
// decides the output.
std::string formatted(const toolkit::LogContext& record, bool colour) {
  toolkit::ConsoleChannel channel("c", LogLevel::Trace, -1, colour);
  std::string out;
  channel.format_line(out, record, colour);
  return out;
}

// A record's line in a thread named "async log" at a known local time.
struct LayoutRow {
  LogLevel level;
  // Cut to milliseconds, not rounded: 42999 gives ".042" and 999999 gives ".999".
  int32_t micros;
  const char* text;
  bool colour;
  const char* expected;
};

// Four-letter labels get a trailing space, so "[info] " and "[warn] " are as wide as "[trace]".
// Colour wraps the label only, and embedded newlines stay as they are.
TEST(LogLine, LayoutOfEveryLevelWithAndWithoutColour) {
  // The thread name is restored afterwards, so later tests on this thread see their own name.
  std::string name_before = toolkit::get_thread_name();
  toolkit::set_thread_name("async log");
  const int64_t t = logtest::local_time(2026, 3, 5, 14, 7, 9);
  const LayoutRow rows[] = {
      {LogLevel::Warn, 42999, "text", false,
       "[2026-03-05 14:07:09.042][warn] [async log][example.cpp:42] text\n"},
      {LogLevel::Trace, 0, "a", false, "[2026-03-05 14:07:09.000][trace][async log][example.cpp:42] a\n"},
      {LogLevel::Debug, 999999, "b", false,
       "[2026-03-05 14:07:09.999][debug][async log][example.cpp:42] b\n"},
      {LogLevel::Info, 5000, "", false, "[2026-03-05 14:07:09.005][info] [async log][example.cpp:42] \n"},
      {LogLevel::Error, 100000, "x\ny", false,
       "[2026-03-05 14:07:09.100][error][async log][example.cpp:42] x\ny\n"},
      {LogLevel::Info, 0, "c", true,
       "[2026-03-05 14:07:09.000]\x1b[92m[info] \x1b[0m[async log][example.cpp:42] c\n"},
      {LogLevel::Error, 0, "d", true,
       "[2026-03-05 14:07:09.000]\x1b[91m[error]\x1b[0m[async log][example.cpp:42] d\n"},
  };
  for (const LayoutRow& row : rows) {
    SCOPED_TRACE(row.expected);
    auto record = dated_record(row.level, t, row.micros, row.text);
    EXPECT_EQ(formatted(*record, row.colour), row.expected);
  }
  toolkit::set_thread_name(name_before);
}

struct CutRow {
  const char* file;
  const char* function;
  const char* base;
  const char* short_function;
};

// A base name starts after the last '/' if there is one, otherwise after the last backslash. So
// "dir\\odd/name\\x.cpp" keeps "name\\x.cpp". Functions start after the last ':', and a trailing
// separator leaves both empty.
TEST(LogContext, KeepsFileBaseNameAndFunctionAfterLastColon) {
  const CutRow rows[] = {
      {"/work/src/base/event_loop.cpp", "ptt::EventLoop::run", "event_loop.cpp", "run"},
      {"C:\\src\\ptt\\api_client.cpp", "ApiClient::_on_ping_cb", "api_client.cpp", "_on_ping_cb"},
      {"plain.cpp", "main", "plain.cpp", "main"},
      {"dir\\odd/name\\x.cpp", "toolkit::Logger::~Logger", "name\\x.cpp", "~Logger"},
      {"trailing/", "ns::", "", ""},
  };
  for (const CutRow& row : rows) {
    SCOPED_TRACE(row.file);
    toolkit::LogContext record(LogLevel::Info, row.file, row.function, 7);
    EXPECT_STREQ(record.file(), row.base);
    EXPECT_STREQ(record.function(), row.short_function);
    EXPECT_EQ(record.line(), 7);
  }
}

// A text of 1000 characters, an empty statement and stream manipulators are each checked to give
// exactly one record per statement.
TEST(LogStatement, StreamsValuesAndHandsOneRecordWhenTheStatementEnds) {
  toolkit::Logger logger;
  auto channel = std::make_shared<RecordingLogChannel>("rec");
  logger.add_channel(channel);

  const std::string long_text(1000, 'x');  // beyond the inline buffer
  TEST_LOG(logger, LogLevel::Warn) << "ApiClient: seq " << 17 << ' ' << 2.5 << " " << -3L;
  // The record arrives as soon as its statement ends, before the next statement starts.
  EXPECT_EQ(channel->lines().size(), 1u);
  TEST_LOG(logger, LogLevel::Error) << "head " << long_text << " tail";
  TEST_LOG(logger, LogLevel::Debug);
  // Formatting set by one statement does not carry over to the next.
  TEST_LOG(logger, LogLevel::Info) << std::hex << std::setfill('0') << std::setw(4) << 255
                                   << std::setprecision(2) << ' ' << 3.14159;
  TEST_LOG(logger, LogLevel::Info) << std::setw(0) << 255 << ' ' << 3.14159;

  const auto lines = channel->lines();
  ASSERT_EQ(lines.size(), 5u);
  // 255 in hex is "ff", padded to width 4 with '0' to "00ff". Precision 2 on 3.14159 gives "3.1".
  // The next statement is back to decimal and the default precision.
  EXPECT_EQ(lines[3].text, "00ff 3.1");
  EXPECT_EQ(lines[4].text, "255 3.14159");
  EXPECT_EQ(lines[0].level, LogLevel::Warn);
  EXPECT_EQ(lines[0].text, "ApiClient: seq 17 2.5 -3");
  EXPECT_EQ(lines[0].file, "log_test.cpp");
  EXPECT_EQ(lines[1].text, "head " + long_text + " tail");
  EXPECT_EQ(lines[2].level, LogLevel::Debug);
  EXPECT_EQ(lines[2].text, "");
}

// Time and thread name are both taken when the record is made, in the thread that makes it.
TEST(LogStatement, RecordTakesTheCallersTimeAndThreadName) {
  toolkit::Logger logger;
  auto channel = std::make_shared<RecordingLogChannel>("rec");
  logger.add_channel(channel);
  const auto before = std::chrono::system_clock::now();
  std::thread([&] {
    toolkit::set_thread_name("api thread");
    TEST_LOG(logger, LogLevel::Info) << "named";
  }).join();
  std::thread([&] { TEST_LOG(logger, LogLevel::Info) << "unnamed"; }).join();

  auto lines = channel->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].thread_name, "api thread");
  // A thread never named shows its kernel id: digits only, not the main thread's id.
  ASSERT_FALSE(lines[1].thread_name.empty());
  EXPECT_EQ(lines[1].thread_name.find_first_not_of("0123456789"), std::string::npos);
  // A worker's kernel id cannot equal that of the main thread, which is still running.
  EXPECT_NE(lines[1].thread_name, std::to_string(::syscall(SYS_gettid)));

  auto record = std::make_shared<toolkit::LogContext>(LogLevel::Info, "f.cpp", "f", 1);
  const int64_t before_s = std::chrono::duration_cast<std::chrono::seconds>(
                               before.time_since_epoch()).count();
  EXPECT_GE(record->seconds(), before_s);
  // A loose upper bound, so a slow machine does not fail the test.
  EXPECT_LE(record->seconds(), before_s + 5);
  EXPECT_GE(record->micros(), 0);
  EXPECT_LT(record->micros(), 1000000);
}

// get_thread_name returns the full name. The OS name holds at most 15 bytes, and a multi-byte
// character that would be split is left out.
TEST(ThreadName, FullNameInLinesAndAShortenedOsName) {
  struct Row {
    const char* name;
    const char* os_name;
  };
  const Row rows[] = {
      {"ptt-el", "ptt-el"},
      {"a-rather-long-thread-name", "a-rather-long-t"},
      // 14 ASCII bytes then a two-byte character: the OS name stops before it.
      {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string seen, seen_os;
    std::thread([&] {
      toolkit::set_thread_name(row.name);
      seen = toolkit::get_thread_name();
      char buf[32] = {};
      // The buffer is larger than the OS name can ever be, so nothing is cut off here.
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen_os = buf;
    }).join();
    EXPECT_EQ(seen, row.name);
    EXPECT_EQ(seen_os, row.os_name);
  }
}

// Appends its own name to a shared list when written: shows the order of channels.
class OrderChannel : public toolkit::LogChannel {
 public:
  // Stores the caller's vector by pointer, so the vector must outlive every write to this channel.
  OrderChannel(std::string name, std::vector<std::string>* order)
      : LogChannel(std::move(name), LogLevel::Trace), _order(order) {}
  void write(toolkit::Logger&, const toolkit::LogContextPtr&) override { _order->push_back(name()); }

 private:
  std::vector<std::string>* _order;
};

// Adding a channel under an existing name replaces the old one. Channels are written in name
// order, so "a" comes before "c", and the replacement "b" gets its record too.
TEST(Logger, ChannelsByNameReplacedAndWrittenInNameOrder) {
  std::vector<std::string> order;
  toolkit::Logger logger;
  logger.add_channel(std::make_shared<OrderChannel>("b", &order));
  logger.add_channel(std::make_shared<OrderChannel>("a", &order));
  auto replaced = std::make_shared<RecordingLogChannel>("b");
  logger.add_channel(replaced);
  logger.add_channel(std::make_shared<OrderChannel>("c", &order));
  TEST_LOG(logger, LogLevel::Info) << "x";
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(replaced->lines().size(), 1u);
  EXPECT_EQ(logger.get_channel("b"), replaced);

  logger.remove_channel("b");
  EXPECT_EQ(logger.get_channel("b"), nullptr);
}

// Each channel drops records below its own level, so "warn" keeps Warn and Error only.
// set_level(Off) stops everything, yet the default channel still reports Trace.
TEST(Logger, LevelsFilterPerChannelAndSetLevelLeavesTheDefaultChannel) {
  toolkit::Logger logger;
  auto warn = std::make_shared<RecordingLogChannel>("warn", LogLevel::Warn);
  logger.add_channel(warn);
  for (LogLevel level : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
                         LogLevel::Error}) {
    TEST_LOG(logger, level) << toolkit::level_label(level);
  }
  auto lines = warn->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogLevel::Warn);
  EXPECT_EQ(lines[1].level, LogLevel::Error);

  logger.set_level(LogLevel::Off);
  TEST_LOG(logger, LogLevel::Error) << "dropped";
  EXPECT_EQ(warn->lines().size(), 2u);
  // A default channel named "default" is there even though another channel was added.
  EXPECT_EQ(logger.default_channel()->level(), LogLevel::Trace);
  EXPECT_EQ(logger.default_channel()->name(), "default");
}

// Destroying the logger first writes out all 1000 queued records in order. Each channel then gets
// one empty Info line from logger_inner.cpp.
TEST(Logger, DestructionDrainsTheWriterThenEndsEveryChannelWithAnEmptyInfoLine) {
  auto a = std::make_shared<RecordingLogChannel>("a");
  auto b = std::make_shared<RecordingLogChannel>("b");
  {
    toolkit::Logger logger;
    logger.add_channel(a);
    logger.add_channel(b);
    logger.set_writer(std::make_shared<toolkit::AsyncLogWriter>());
    for (int i = 0; i < 1000; ++i) TEST_LOG(logger, LogLevel::Debug) << i;
  }
  for (const auto& channel : {a, b}) {
    SCOPED_TRACE(channel->name());
    const auto lines = channel->lines();
    ASSERT_EQ(lines.size(), 1001u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(lines[static_cast<size_t>(i)].text, std::to_string(i));
    EXPECT_EQ(lines.back().level, LogLevel::Info);
    EXPECT_EQ(lines.back().text, "");
    EXPECT_EQ(lines.back().file, "logger_inner.cpp");
  }
}

// Remembers which thread wrote each record.
class WriterThreadChannel : public RecordingLogChannel {
 public:
  using RecordingLogChannel::RecordingLogChannel;
  // Notes the name of the thread doing the write, separate from the record's own thread name.
  void write(toolkit::Logger& logger, const toolkit::LogContextPtr& record) override {
    writers.push_back(toolkit::get_thread_name());  // one writing thread at a time
    RecordingLogChannel::write(logger, record);
  }
  std::vector<std::string> writers;
};

// With a writer, channels run on the "async log" thread. Without one, they run on the producer.
// Either way records keep the producer's name and their order.
TEST(AsyncLogWriter, WritesOnItsOwnThreadInOrderForEveryChannel) {
  for (bool with_writer : {false, true}) {
    SCOPED_TRACE(with_writer ? "with writer" : "without writer");
    toolkit::Logger logger;
    auto a = std::make_shared<WriterThreadChannel>("a");
    auto b = std::make_shared<WriterThreadChannel>("b");
    logger.add_channel(a);
    logger.add_channel(b);
    if (with_writer) logger.set_writer(std::make_shared<toolkit::AsyncLogWriter>());
    std::thread([&] {
      toolkit::set_thread_name("producer");
      for (int i = 0; i < 2000; ++i) TEST_LOG(logger, LogLevel::Info) << i;
    }).join();
    logger.set_writer(nullptr);  // drains

    for (const auto& channel : {a, b}) {
      const auto lines = channel->lines();
      ASSERT_EQ(lines.size(), 2000u);
      for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].text, std::to_string(i));
        ASSERT_EQ(lines[i].thread_name, "producer");
        ASSERT_EQ(channel->writers[i], with_writer ? "async log" : "producer");
      }
    }
  }
}

class ThrowingChannel : public toolkit::LogChannel {
 public:
  // "a-throws" sorts before "b", so it runs first and could hide the later channel if its
  // exception escaped.
  ThrowingChannel() : LogChannel("a-throws", LogLevel::Trace) {}
  void write(toolkit::Logger&, const toolkit::LogContextPtr& record) override {
    if (record->str() == "boom") throw std::runtime_error("disk on fire");
  }
};

// The logger catches the channel's exception, prints one line about it, and carries on. Both
// records still reach "b", with or without the writer.
TEST(Logger, AThrowingChannelReachesNeitherTheStatementNorOtherChannels) {
  for (bool with_writer : {false, true}) {
    SCOPED_TRACE(with_writer ? "with writer" : "without writer");
    toolkit::Logger logger;
    auto later = std::make_shared<RecordingLogChannel>("b");
    logger.add_channel(std::make_shared<ThrowingChannel>());
    logger.add_channel(later);
    logtest::StderrCapture capture;
    // The capture starts before the writer exists, so reports from the writer thread land in it
    // too.
    if (with_writer) logger.set_writer(std::make_shared<toolkit::AsyncLogWriter>());
    EXPECT_NO_THROW(TEST_LOG(logger, LogLevel::Info) << "boom");
    TEST_LOG(logger, LogLevel::Info) << "after";
    // Drains the writer, so the report and both lines are in place before they are checked.
    logger.set_writer(nullptr);
    EXPECT_EQ(capture.text(), "Logger: channel a-throws failed: disk on fire\n");
    const auto lines = later->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "boom");
    EXPECT_EQ(lines[1].text, "after");
  }
}

// Lines of the two threads may interleave, but each thread's numbers must appear once and in
// order.
TEST(AsyncLogWriter, NoRecordLostFromTwoThreadsIntoOneFile) {
  logtest::TempDir dir;
  const int kPerThread = 500000;
  std::string path;
  {
    toolkit::Logger logger;
    auto file = std::make_shared<toolkit::FileChannel>("noloss", dir.path());
    logger.add_channel(file);
    logger.set_writer(std::make_shared<toolkit::AsyncLogWriter>());
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t) {
      producers.emplace_back([&logger, t] {
        toolkit::set_thread_name("p" + std::to_string(t));
        for (int i = 0; i < kPerThread; ++i) TEST_LOG(logger, LogLevel::Info) << i;
      });
    }
    for (auto& p : producers) p.join();
    logger.set_writer(nullptr);  // what is still queued is written here
    path = file->path();
    const auto lines = logtest::split_lines(logtest::read_file(path));
    ASSERT_EQ(lines.size(), 2u * kPerThread);
    // next[t] is the number expected from thread t. The digit after "[p" picks the thread, and the
    // text after the last "] " must equal it.
    int next[2] = {0, 0};
    for (const std::string& line : lines) {
      const size_t thread_at = line.find("[p");
      ASSERT_NE(thread_at, std::string::npos) << line;
      const int t = line[thread_at + 2] - '0';
      ASSERT_TRUE(t == 0 || t == 1) << line;
      const size_t text_at = line.rfind("] ");
      ASSERT_EQ(line.substr(text_at + 2), std::to_string(next[t])) << line;
      ++next[t];
    }
    EXPECT_EQ(next[0], kPerThread);
    EXPECT_EQ(next[1], kPerThread);
  }
  // The logger's end adds exactly one more, empty, line.
  const auto lines = logtest::split_lines(logtest::read_file(path));
  ASSERT_EQ(lines.size(), 2u * kPerThread + 1);
  EXPECT_EQ(lines.back().substr(lines.back().size() - 2), "] ");
}

// Reads what arrives on `fd` until `needle` shows or the deadline passes.
std::string read_until(int fd, const std::string& needle, int timeout_ms) {
  // The deadline is scaled by test_time_scale(). Each poll waits at most 50 ms, so the deadline is
  // checked often.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(
                            static_cast<int>(timeout_ms * ptt::test::test_time_scale()));
  while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or interrupted poll only goes round the loop again to recheck the deadline.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file or a read error stops the loop, and whatever was read is returned.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(ConsoleChannel, DefaultChannelColoursTheLabelOnlyOnATerminal) {
  // Standard error as a terminal: the label is coloured.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // The real standard error is saved so it can be restored before the output is read.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(slave, STDERR_FILENO);
  {
    toolkit::Logger logger;  // no channel registered: the default console channel writes
    TEST_LOG(logger, LogLevel::Info) << "on a terminal";
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  const std::string tty = read_until(master, "on a terminal", 2000);
  ::close(slave);
  ::close(master);
  // Colour codes wrap the padded label, then reset before the thread part.
  EXPECT_NE(tty.find("\x1b[92m[info] \x1b[0m["), std::string::npos) << tty;
  EXPECT_NE(tty.find("] on a terminal"), std::string::npos) << tty;

  // Standard error into a file: plain label.
  logtest::StderrCapture capture;
  {
    toolkit::Logger logger;
    TEST_LOG(logger, LogLevel::Info) << "into a file";
  }
  const std::string plain = capture.text();
  EXPECT_NE(plain.find("][info] ["), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_NE(plain.find("] into a file\n"), std::string::npos) << plain;
}

// Registered with atexit before the process logger exists, so it runs after that logger is gone.
void log_from_an_exit_handler() { LOG_ERROR << "logged after the logger"; }

TEST(Logger, StatementsAfterTheProcessLoggerEndedStillReachStandardError) {
  // A fresh process, so the exit handler is registered before the process logger exists
  // and therefore runs after it was destroyed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The regex expects "[error]" with no space, followed by the unnamed main thread shown as
  // digits.
  EXPECT_EXIT(
      {
        std::atexit(log_from_an_exit_handler);
        LOG_INFO << "logger in use";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      R"(\]\[error\]\[[0-9]+\]\[log_test\.cpp:[0-9]+\] logged after the logger)");
}

// wait_for blocks until a matching line arrives from any thread or the timeout in ms passes. has
// needs the exact text at that level, while has_containing accepts a part of it.
TEST(LogCapture, WaitsForALineFromAnotherThread) {
  ptt::test::ScopedLogCapture capture;
  std::thread writer([] {
    for (int i = 0; i < 50; ++i) LOG_DEBUG << "filler " << i;
    LOG_WARN << "PttEngine: restart poc";
  });
  EXPECT_TRUE(capture->wait_for(LogLevel::Warn, "PttEngine: restart poc", 5000));
  writer.join();
  EXPECT_EQ(capture->count(LogLevel::Debug, "filler 49"), 1u);
  EXPECT_FALSE(capture->has(LogLevel::Info, "PttEngine: restart poc"));
  EXPECT_TRUE(capture->has_containing(LogLevel::Warn, "restart"));
  // Returns false once the 20 ms pass without a match.
  EXPECT_FALSE(capture->wait_for(LogLevel::Error, "never", 20));
}

}  // namespace

namespace {

// A capture collects only Error texts of its own thread while it exists. A nested capture takes
// its errors away from the outer one, and every error is still logged as usual.
TEST(ScopedErrorCapture, CollectsTheErrorsOfItsThreadWhichAreStillLogged) {
  ptt::test::ScopedLogCapture log;
  std::vector<std::string> inner_errors;
  std::vector<std::string> outer_errors;
  {
    toolkit::ScopedErrorCapture outer;
    LOG_ERROR << "outer " << 1;
    LOG_WARN << "a warning";
    std::thread([] { LOG_ERROR << "another thread"; }).join();
    {
      toolkit::ScopedErrorCapture inner;
      LOG_ERROR << "inner";
      inner_errors = inner.errors();
    }
    for (int i = 0; i < 40; ++i) LOG_ERROR << "flood";
    outer_errors = outer.errors();
  }
  LOG_ERROR << "after";
  EXPECT_EQ(inner_errors, std::vector<std::string>{"inner"});
  // The outer capture saw 41 errors but keeps only kMaxErrors, the earliest ones, so "outer 1"
  // comes first and then the floods.
  ASSERT_EQ(outer_errors.size(), toolkit::ScopedErrorCapture::kMaxErrors);
  EXPECT_EQ(outer_errors[0], "outer 1");
  EXPECT_EQ(outer_errors[1], "flood");
  EXPECT_TRUE(log->has(LogLevel::Error, "inner"));
  EXPECT_TRUE(log->has(LogLevel::Error, "another thread"));
  // All 40 floods reach the log, including those the capture no longer kept.
  EXPECT_EQ(log->count(LogLevel::Error, "flood"), 40u);
}

}  // namespace
