// Log statements, records, the logger, the console channel and the async writer.
#include "base/log_inner/logger_inner.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log_inner/log_io.h"
#include "base/log_inner/signal_stack.h"

namespace toolkit {

namespace {

struct LevelStyle {
  const char* label;
  const char* ansi;
};
// Indexed by the LogLevel value, so the order must follow the enum from Trace to Error; Off has no
// entry.
const LevelStyle kLevelStyles[] = {
    {"[trace]", "\x1b[94m"},  // bright blue
    {"[debug]", "\x1b[96m"},  // bright cyan
    {"[info] ", "\x1b[92m"},  // bright green
    {"[warn] ", "\x1b[93m"},  // bright yellow
    {"[error]", "\x1b[91m"},  // bright red
};
const char kAnsiReset[] = "\x1b[0m";

const LevelStyle* level_style(LogLevel level) {
  const auto i = static_cast<int32_t>(level);
  // Off (5) and any cast value outside 0..4 give nullptr, which callers turn into an empty label
  // or no label at all.
  if (i < 0 || i > static_cast<int32_t>(LogLevel::Error)) return nullptr;
  return &kLevelStyles[i];
}

// Thread names live in plain arrays: a thread_local std::string would be destroyed before
// the logger's last line at exit, which the main thread still writes.
constexpr size_t kMaxThreadName = 255;
constexpr size_t kMaxOsThreadName = 15;
// Fixed arrays with explicit lengths have no destructor, so they stay usable while the thread
// exits.
thread_local char t_thread_name[kMaxThreadName + 1];
thread_local size_t t_thread_name_len = 0;
thread_local pid_t t_tid = 0;
thread_local char t_tid_text[16];
thread_local size_t t_tid_len = 0;

// After fork, the child's only thread has a new kernel id, so the cached id and its text are
// cleared and fetched again on next use.
void reset_tid_after_fork() {
  t_tid = 0;
  t_tid_len = 0;
}

pid_t current_tid() {
  if (t_tid == 0) {
    // The static initialiser runs once per process, so the fork handler is registered once however
    // many threads get here.
    static const int registered = pthread_atfork(nullptr, nullptr, reset_tid_after_fork);
    (void)registered;
    // The kernel thread id comes from a raw syscall and is cached per thread, since it does not
    // change while the thread lives.
    t_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  }
  return t_tid;
}

// Largest length <= max that does not end inside a UTF-8 sequence.
size_t utf8_cut(const char* s, size_t len, size_t max) {
  if (len <= max) return len;
  // Backs off over continuation bytes (10xxxxxx), starting at s[max], the first byte that would be
  // dropped. For "ab\xC3\xA9" with max 3, s[3] is a continuation byte, so the cut moves to 2 and
  // the two-byte character is dropped whole.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

const char* after_last(const char* s, char separator) {
  if (s == nullptr) return "";
  const char* last = std::strrchr(s, separator);
  // When the separator is absent, the whole string is returned; a null pointer gives "".
  return last != nullptr ? last + 1 : s;
}

// After the last '/' or, when there is none, after the last '\\'.
const char* file_base_name(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  // '\\' is used only when no '/' exists, so a mixed path is split at its last '/'.
  return slash != nullptr ? slash + 1 : after_last(path, '\\');
}

// "YYYY-MM-DD hh:mm:ss" of the last second formatted on this thread: a calendar conversion
// per second instead of per line.
struct LocalSecondCache {
  // INT64_MIN is never a record's second, so the first call on a thread always formats.
  int64_t seconds = INT64_MIN;
  char text[48] = {};
  size_t len = 0;
};
thread_local LocalSecondCache t_second_cache;

void append_local_second(std::string& out, int64_t seconds) {
  LocalSecondCache& c = t_second_cache;
  if (c.seconds != seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // A failed conversion falls back to an all-zero tm, which prints as "1900-01-00 00:00:00",
    // instead of leaving stale text.
    if (::localtime_r(&t, &tm) == nullptr) std::memset(&tm, 0, sizeof tm);
    int n = std::snprintf(c.text, sizeof c.text, "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf returns the length it wanted, which can exceed the buffer; the clamp keeps len
    // within the bytes actually written.
    c.len = n > 0 ? std::min(static_cast<size_t>(n), sizeof c.text - 1) : 0;
    c.seconds = seconds;
  }
  out.append(c.text, c.len);
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  // Digits are produced least significant first, filling buf backwards from its end: 305 writes
  // '5', '0' and '3', then "305" is appended. 24 bytes hold the 20 digits of UINT64_MAX.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

void append_int(std::string& out, int64_t v) {
  if (v < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic also gives the right magnitude for INT64_MIN, whose signed
    // negation would overflow.
    append_uint(out, 0 - static_cast<uint64_t>(v));
  } else {
    append_uint(out, static_cast<uint64_t>(v));
  }
}

}  // namespace

const char* level_label(LogLevel level) {
  const LevelStyle* s = level_style(level);
  return s != nullptr ? s->label : "";
}

void set_thread_name(const char* name) {
  if (name == nullptr) name = "";
  // The name for log lines is cut at 255 bytes on a character boundary and stored together with
  // its length.
  const size_t len = utf8_cut(name, std::strlen(name), kMaxThreadName);
  std::memcpy(t_thread_name, name, len);
  t_thread_name[len] = '\0';
  t_thread_name_len = len;

  char os_name[kMaxOsThreadName + 1];
  // The OS name is a further cut of the already cut name, again on a character boundary. The
  // result of pthread_setname_np is ignored.
  const size_t os_len = utf8_cut(name, len, kMaxOsThreadName);
  std::memcpy(os_name, name, os_len);
  os_name[os_len] = '\0';
  (void)::pthread_setname_np(::pthread_self(), os_name);
}

void set_thread_name(const std::string& name) { set_thread_name(name.c_str()); }

std::string get_thread_name() {
  // A name given by set_thread_name wins; otherwise the decimal tid is formatted once per thread
  // and reused.
  if (t_thread_name_len > 0) return std::string(t_thread_name, t_thread_name_len);
  if (t_tid_len == 0) {
    const int n = std::snprintf(t_tid_text, sizeof t_tid_text, "%d", static_cast<int>(current_tid()));
    t_tid_len = n > 0 ? static_cast<size_t>(n) : 0;
  }
  return std::string(t_tid_text, t_tid_len);
}

// ---- LogContext ----

LogContext::LogContext(LogLevel level, const char* file, const char* function, int line)
    : _level(level),
      _line(line),
      _file(file_base_name(file)),
      _function(after_last(function, ':')),
      _thread_name(get_thread_name()) {
  // Wall-clock time is split into whole seconds and microseconds; format_line later shows
  // milliseconds.
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  _seconds = static_cast<int64_t>(ts.tv_sec);
  _micros = static_cast<int32_t>(ts.tv_nsec / 1000);
}

// ---- LogStreamBuffer / LogStatement ----

LogStreamBuffer::LogStreamBuffer() { setp(_inline, _inline + sizeof _inline); }

// Copies the inline text so far into _heap. The null put area then routes every later character
// through overflow or xsputn, which append to _heap. Reserving twice the inline size avoids
// regrowth for lines slightly over 240 bytes.
void LogStreamBuffer::_spill() {
  _heap.reserve(sizeof _inline * 2);
  _heap.assign(pbase(), static_cast<size_t>(pptr() - pbase()));
  setp(nullptr, nullptr);
  _spilled = true;
}

LogStreamBuffer::int_type LogStreamBuffer::overflow(int_type ch) {
  if (!_spilled) _spill();
  // eof is a flush request, not a character, so nothing is appended but success is still reported.
  if (!traits_type::eq_int_type(ch, traits_type::eof())) _heap.push_back(traits_type::to_char_type(ch));
  return traits_type::not_eof(ch);
}

std::streamsize LogStreamBuffer::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  if (!_spilled) {
    // A piece that fits in the remaining inline space is copied there. Otherwise the whole
    // statement moves to the heap once, and this piece and all later ones are appended there.
    if (n <= epptr() - pptr()) {
      std::memcpy(pptr(), s, static_cast<size_t>(n));
      pbump(static_cast<int>(n));
      return n;
    }
    _spill();
  }
  _heap.append(s, static_cast<size_t>(n));
  return n;
}

// The locale itself is not used; the stream is only marked, so that release_stream deletes it
// rather than pooling it.
void LogStreamBuffer::imbue(const std::locale&) { _imbued = true; }

// Afterwards the buffer writes into _inline again, so a pooled stream starts its next statement
// empty.
std::string LogStreamBuffer::take() {
  std::string text;
  if (_spilled) {
    text = std::move(_heap);
    // The moved-from string is reassigned so that it is definitely empty before reuse.
    _heap = std::string();
    _spilled = false;
  } else {
    text.assign(pbase(), static_cast<size_t>(pptr() - pbase()));
  }
  setp(_inline, _inline + sizeof _inline);
  return text;
}

namespace detail {

struct LogStream {
  LogStreamBuffer buffer;
  std::ostream stream{&buffer};
  LogStream* next = nullptr;

  // Back to what a new stream has: later statements must not inherit std::hex and the like.
  void reset() {
    // clear() drops failbit and badbit so that a failed insertion does not silence later
    // statements. The flag, width, precision and fill values match a new ostream's defaults.
    stream.clear();
    stream.flags(std::ios_base::skipws | std::ios_base::dec);
    stream.width(0);
    stream.precision(6);
    stream.fill(' ');
  }
};

}  // namespace detail

namespace {

// Finished streams of this thread. Plain pointers and a flag, so they stay readable after the
// thread's destructors ran; statements made after that get a stream of their own.
thread_local detail::LogStream* t_free_streams = nullptr;
thread_local bool t_stream_pool_closed = false;

struct StreamPoolCloser {
  ~StreamPoolCloser() {
    // Set first, so statements made on this thread during or after this destructor create and
    // delete their own streams and leave the freed list alone.
    t_stream_pool_closed = true;
    while (detail::LogStream* s = t_free_streams) {
      t_free_streams = s->next;
      delete s;
    }
  }
};
thread_local StreamPoolCloser t_stream_pool_closer;

// Pops the head of the thread's free list. An empty list or a closed pool yields a new stream.
detail::LogStream* acquire_stream() {
  if (!t_stream_pool_closed) {
    (void)&t_stream_pool_closer;  // registers the closer with this thread
    if (detail::LogStream* s = t_free_streams) {
      t_free_streams = s->next;
      return s;
    }
  }
  return new detail::LogStream();
}

void release_stream(detail::LogStream* s) {
  // Streams with their own locale are deleted rather than handed to a later statement.
  if (t_stream_pool_closed || s->buffer.imbued()) {
    delete s;
    return;
  }
  // Pushed at the head, so the most recently finished stream is the next one handed out.
  s->reset();
  s->next = t_free_streams;
  t_free_streams = s;
}

}  // namespace

LogStatement::LogStatement(Logger& logger, LogLevel level, const char* file,
                           const char* function, int line)
    : _stream(acquire_stream()),
      _record(std::make_shared<LogContext>(level, file, function, line)),
      _logger(logger) {}

namespace {
thread_local ScopedErrorCapture* t_error_capture = nullptr;
}  // namespace

// The text moves into the record before the stream is reset and pooled. The capture copies the
// text before the record is moved into the logger.
LogStatement::~LogStatement() {
  _record->set_text(_stream->buffer.take());
  release_stream(_stream);
  ScopedErrorCapture* capture = t_error_capture;
  // Only the innermost capture of this thread sees the record, and only while it holds fewer than
  // kMaxErrors texts.
  if (capture != nullptr && _record->level() == LogLevel::Error &&
      capture->_errors.size() < ScopedErrorCapture::kMaxErrors) {
    capture->_errors.push_back(_record->str());
  }
  _logger.write(std::move(_record));
}

// Remembers the thread's previous capture and becomes the current one. The destructor restores the
// previous capture, which is why captures must end in reverse order.
ScopedErrorCapture::ScopedErrorCapture() : _outer(t_error_capture) { t_error_capture = this; }

ScopedErrorCapture::~ScopedErrorCapture() { t_error_capture = _outer; }

std::ostream& LogStatement::stream() { return _stream->stream; }

// ---- channels ----

LogChannel::LogChannel(std::string name, LogLevel level) : _name(std::move(name)), _level(level) {}

LogChannel::~LogChannel() = default;

void LogChannel::format_line(std::string& out, const LogContext& record, bool colour) const {
  out.push_back('[');
  append_local_second(out, record.seconds());
  out.push_back('.');
  // Microseconds become milliseconds clamped to 0..999, so exactly three digits are written: 42999
  // µs gives 42, printed as "042".
  int32_t ms = record.micros() / 1000;
  if (ms < 0) ms = 0;
  if (ms > 999) ms = 999;
  out.push_back(static_cast<char>('0' + ms / 100));
  out.push_back(static_cast<char>('0' + ms / 10 % 10));
  out.push_back(static_cast<char>('0' + ms % 10));
  out.push_back(']');
  const LevelStyle* style = level_style(record.level());
  if (style != nullptr) {
    // The escape codes wrap only the label, so the rest of the line keeps the terminal's own
    // colour.
    if (colour) out.append(style->ansi);
    out.append(style->label);
    if (colour) out.append(kAnsiReset);
  }
  out.push_back('[');
  out.append(record.thread_name());
  out.append("][");
  out.append(record.file());
  out.push_back(':');
  append_int(out, record.line());
  out.append("] ");
  out.append(record.str());
  out.push_back('\n');
}

// Colour is decided once, at construction, from whether standard error is a terminal.
ConsoleChannel::ConsoleChannel(std::string name, LogLevel level)
    : ConsoleChannel(std::move(name), level, STDERR_FILENO, ::isatty(STDERR_FILENO) == 1) {}

ConsoleChannel::ConsoleChannel(std::string name, LogLevel level, int fd, bool colour)
    : LogChannel(std::move(name), level), _fd(fd), _colour(colour) {}

void ConsoleChannel::write(Logger&, const LogContextPtr& record) {
  // Null records and records below the channel's level are dropped.
  if (!record || !admits(record->level())) return;
  // A local buffer: several threads may write here at once without a writer, and a
  // thread_local one would already be gone for the logger's last line at exit.
  std::string line;
  line.reserve(256);
  format_line(line, *record, _colour);
  // Each formatted line goes out in one write_all call, and its result is not checked.
  detail::write_all(_fd, line.data(), line.size());
}

// ---- writers ----

LogWriter::~LogWriter() = default;

// The thread starts here and runs _run until the destructor sets _exit.
AsyncLogWriter::AsyncLogWriter() { _thread = std::thread([this] { _run(); }); }

AsyncLogWriter::~AsyncLogWriter() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // _exit is set under the mutex so that _run cannot miss it between its empty-queue check and
    // its wait.
    _exit = true;
  }
  _cv.notify_one();
  if (_thread.joinable()) _thread.join();
  // Records queued while the thread was ending.
  std::deque<Item> rest;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    rest.swap(_queue);
  }
  // Records queued after the thread took its last batch are written here, on the destroying
  // thread, so none are lost.
  _drain(rest);
}

void AsyncLogWriter::write(LogContextPtr record, Logger& logger) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _queue.emplace_back(std::move(record), &logger);
    // _sleeping is read and cleared under the same lock as the push, so only the first writer
    // after the thread sleeps sends a notify and later writers skip it.
    wake = _sleeping;
    _sleeping = false;
  }
  // Only a sleeping thread needs the notify; a busy one takes the queue on its next pass.
  if (wake) _cv.notify_one();
}

void AsyncLogWriter::_run() {
  ensure_signal_stack();
  set_thread_name("async log");
  std::deque<Item> batch;
  std::unique_lock<std::mutex> lock(_mutex);
  for (;;) {
    // The loop absorbs spurious wake-ups, and _sleeping is set again before each wait.
    while (_queue.empty() && !_exit) {
      _sleeping = true;
      _cv.wait(lock);
    }
    _sleeping = false;
    if (_queue.empty()) break;  // exit requested and nothing left
    // The swap takes the whole queue at once and leaves _queue empty, so writers keep queueing
    // while the batch is written without the lock.
    batch.swap(_queue);
    lock.unlock();
    _drain(batch);
    lock.lock();
  }
}

void AsyncLogWriter::_drain(std::deque<Item>& batch) {
  // Each record is released once written, so a long batch gives its memory back as it goes.
  while (!batch.empty()) {
    Item& item = batch.front();
    // An item whose logger pointer is null is dropped without being written.
    if (item.second != nullptr) item.second->write_channels(item.first);
    batch.pop_front();
  }
}

// ---- Logger ----

namespace {

// Set when the process logger's holder is destroyed at exit, so that instance() stops returning
// the destroyed logger.
std::atomic<bool> g_process_logger_gone{false};

struct ProcessLogger {
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  ~ProcessLogger() {
    g_process_logger_gone.store(true);
    logger.reset();
  }
};

}  // namespace

Logger& Logger::instance() {
  static ProcessLogger process;
  // Once the process logger is gone, a second Logger is created on first need and never deleted.
  // It has no writer and no channels, so its default console channel writes.
  if (!g_process_logger_gone.load(std::memory_order_acquire)) return *process.logger;
  // Statements from static destructors that run after the process logger: plain console.
  static Logger* late = new Logger();
  return *late;
}

Logger::Logger()
    : _default_channel(std::make_shared<ConsoleChannel>("default", LogLevel::Trace)),
      _channels(std::make_shared<const ChannelMap>()) {}

Logger::~Logger() {
  // The raw pointer is cleared before the shared one is released, so a write() that reads the
  // pointer afterwards goes straight to the channels instead of the writer being drained.
  _writer_raw.store(nullptr);
  _writer.reset();
  // This last record has empty text. It goes straight to the channels because the writer is
  // already gone.
  auto last = std::make_shared<LogContext>(LogLevel::Info, __FILE__, "toolkit::Logger::~Logger",
                                           __LINE__);
  write_channels(last);
}

std::shared_ptr<const Logger::ChannelMap> Logger::_load_channels() const {
  return std::atomic_load(&_channels);
}

void Logger::add_channel(const std::shared_ptr<LogChannel>& channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> lock(_channels_mutex);
  // Copy-on-write: readers keep the map they loaded while a changed copy is built and published
  // atomically. The mutex keeps two concurrent updates from losing each other's change.
  auto next = std::make_shared<ChannelMap>(*_load_channels());
  (*next)[channel->name()] = channel;
  std::atomic_store(&_channels, std::shared_ptr<const ChannelMap>(std::move(next)));
}

void Logger::remove_channel(const std::string& name) {
  std::lock_guard<std::mutex> lock(_channels_mutex);
  auto next = std::make_shared<ChannelMap>(*_load_channels());
  // When nothing is erased, the current map stays published as it is.
  if (next->erase(name) == 0) return;
  std::atomic_store(&_channels, std::shared_ptr<const ChannelMap>(std::move(next)));
}

std::shared_ptr<LogChannel> Logger::get_channel(const std::string& name) const {
  auto channels = _load_channels();
  auto it = channels->find(name);
  return it == channels->end() ? nullptr : it->second;
}

void Logger::set_writer(const std::shared_ptr<LogWriter>& writer) {
  // The new writer is stored and published before the old one is released, so the old writer's
  // drain in its destructor runs with the new writer already in place.
  std::shared_ptr<LogWriter> old = std::move(_writer);
  _writer = writer;
  _writer_raw.store(writer.get(), std::memory_order_release);
  old.reset();  // an AsyncLogWriter drains here
}

void Logger::set_level(LogLevel level) {
  auto channels = _load_channels();
  // Only registered channels are changed; the default channel is not in the map.
  for (const auto& entry : *channels) entry.second->set_level(level);
}

void Logger::write(LogContextPtr record) {
  if (!record) return;
  // The raw pointer lets write() reach the writer without copying the shared_ptr, which set_writer
  // replaces without a lock.
  LogWriter* writer = _writer_raw.load(std::memory_order_acquire);
  if (writer != nullptr) {
    writer->write(std::move(record), *this);
  } else {
    // Without a writer, the channels run on the calling thread.
    write_channels(record);
  }
}

void Logger::write_channels(const LogContextPtr& record) {
  if (!record) return;
  auto channels = _load_channels();
  // The default channel writes only while no channel is registered; registering any channel
  // silences it.
  if (channels->empty()) {
    _default_channel->write(*this, record);
    return;
  }
  // Iterating the std::map writes the channels in name order.
  for (const auto& entry : *channels) {
    // A failing channel neither reaches the statement nor the writer's thread, nor keeps the
    // record from the channels after it.
    try {
      entry.second->write(*this, record);
    } catch (const std::exception& e) {
      detail::write_stderr("Logger: channel " + entry.first + " failed: " + e.what() + "\n");
    } catch (...) {
      detail::write_stderr("Logger: channel " + entry.first + " failed\n");
    }
  }
}

}  // namespace toolkit
