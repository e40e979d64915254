// Logging: statements, records, the process logger, channels, the async writer and log files.
//
// Use:   LOG_ERROR << "ApiClient: send failed " << err;
// Line:  [2026-03-05 14:07:09.042][warn] [async log][example.cpp:42] text
//
// Threads: statements run on any thread; the record (time, thread name, source place) is built
// on the calling thread. Without a writer the channels are written on that thread; once
// init_logging has installed the AsyncLogWriter they are written on its "async log" thread only.
// Logging never throws; its own failures go to standard error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace toolkit {

enum class LogLevel : int32_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// "[trace]", "[debug]", "[info] ", "[warn] ", "[error]"; "" for Off or out of range.
const char* level_label(LogLevel level);

class noncopyable {
 protected:
  noncopyable() = default;
  ~noncopyable() = default;

 public:
  noncopyable(const noncopyable&) = delete;
  noncopyable& operator=(const noncopyable&) = delete;
};

// Names the calling thread: the OS name gets the first 15 bytes (a kernel limit), the log lines
// the full name (up to 255 bytes). Never fails visibly.
void set_thread_name(const char* name);
void set_thread_name(const std::string& name);
// The name given by set_thread_name on this thread, or its decimal kernel thread id.
std::string get_thread_name();

// One log record. Built on the logging thread, then shared (read-only) by the writer's queue
// and the channels.
class LogContext : noncopyable {
 public:
  // Takes the current wall-clock time and the calling thread's name. `file` and `function`
  // must outlive the record: the macros pass literals; only the part after the last '/'
  // (or '\\') of the file and after the last ':' of the function is kept.
  LogContext(LogLevel level, const char* file, const char* function, int line);

  LogLevel level() const { return _level; }
  int line() const { return _line; }
  const char* file() const { return _file; }
  const char* function() const { return _function; }
  const std::string& thread_name() const { return _thread_name; }
  int64_t seconds() const { return _seconds; }
  int32_t micros() const { return _micros; }
  // The streamed text.
  const std::string& str() const { return _text; }

  void set_text(std::string text) { _text = std::move(text); }
  // Replaces the time taken at construction (replay of dated records, tests).
  void set_time(int64_t seconds, int32_t micros) {
    _seconds = seconds;
    _micros = micros;
  }

 private:
  LogLevel _level;
  int _line;
  const char* _file;
  const char* _function;
  std::string _thread_name;
  int64_t _seconds = 0;
  int32_t _micros = 0;
  std::string _text;
};
using LogContextPtr = std::shared_ptr<LogContext>;

class Logger;

// Appends streamed text into a small inline buffer, spilling to the heap for long lines.
class LogStreamBuffer : public std::streambuf {
 public:
  LogStreamBuffer();
  // The text so far; empties the buffer for the next statement.
  std::string take();
  // Whether someone gave the stream its own locale (then it is not reused).
  bool imbued() const { return _imbued; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  void imbue(const std::locale& loc) override;

 private:
  void _spill();
  char _inline[240];
  std::string _heap;
  bool _spilled = false;
  bool _imbued = false;
};

namespace detail {
// A statement's stream. Building a std::ostream costs more than the rest of a statement, so
// each thread keeps finished ones for its next statements (reset to default formatting).
struct LogStream;
}  // namespace detail

// One statement, alive until the end of its full expression: a stream whose text becomes the
// record's; the destructor hands the record to the logger.
class LogStatement {
 public:
  LogStatement(Logger& logger, LogLevel level, const char* file, const char* function, int line);
  ~LogStatement();
  LogStatement(const LogStatement&) = delete;
  LogStatement& operator=(const LogStatement&) = delete;

  // The stream the macros write to (an lvalue, so every operator<< binds).
  std::ostream& stream();
  template <typename T>
  LogStatement& operator<<(const T& value) {
    stream() << value;
    return *this;
  }
  const LogContextPtr& record() const { return _record; }

 private:
  detail::LogStream* _stream;
  LogContextPtr _record;
  Logger& _logger;
};

// Collects the text of every error record made on the creating thread while it lives; the
// records are logged as usual. The innermost of nested captures collects. Lets a caller that
// only gets "done" from an operation learn why it failed (failures are one error line).
// Thread: the creating thread only; destroyed there, in reverse order of creation.
class ScopedErrorCapture : noncopyable {
 public:
  static constexpr size_t kMaxErrors = 16;  // a flood keeps only its first lines

  ScopedErrorCapture();
  ~ScopedErrorCapture();
  const std::vector<std::string>& errors() const { return _errors; }

 private:
  friend class LogStatement;
  ScopedErrorCapture* _outer;
  std::vector<std::string> _errors;
};

// A destination of log lines. Channels admit records at or above their level.
class LogChannel : noncopyable {
 public:
  LogChannel(std::string name, LogLevel level);
  virtual ~LogChannel();
  virtual void write(Logger& logger, const LogContextPtr& record) = 0;
  // Appends one full line (ending in '\n') to `out`; `colour` wraps the label in ANSI colour.
  virtual void format_line(std::string& out, const LogContext& record, bool colour) const;

  const std::string& name() const { return _name; }
  LogLevel level() const { return _level.load(std::memory_order_relaxed); }
  void set_level(LogLevel level) { _level.store(level, std::memory_order_relaxed); }
  bool admits(LogLevel record_level) const { return level() <= record_level; }

 private:
  std::string _name;
  std::atomic<LogLevel> _level;
};

// Writes each line with one write() to standard error (or the given descriptor). Colour when
// the descriptor is a terminal. Safe from several threads: a line is never split by another.
class ConsoleChannel : public LogChannel {
 public:
  explicit ConsoleChannel(std::string name = "ConsoleChannel", LogLevel level = LogLevel::Trace);
  // `fd` is not owned.
  ConsoleChannel(std::string name, LogLevel level, int fd, bool colour);
  void write(Logger& logger, const LogContextPtr& record) override;
  bool colour() const { return _colour; }

 private:
  int _fd;
  bool _colour;
};

// Hands records to the logger's channels, possibly later and elsewhere.
class LogWriter : noncopyable {
 public:
  virtual ~LogWriter();
  virtual void write(LogContextPtr record, Logger& logger) = 0;
};

// Queues records and writes them on its own "async log" thread, in the order they were queued.
// The queue has no limit, so no record is ever dropped. Destruction stops and joins the thread,
// then writes whatever was queued meanwhile on the destroying thread. The loggers named by the
// queued records must outlive the writer's last write (Logger releases its writer first).
class AsyncLogWriter : public LogWriter {
 public:
  AsyncLogWriter();
  ~AsyncLogWriter() override;
  void write(LogContextPtr record, Logger& logger) override;

 private:
  using Item = std::pair<LogContextPtr, Logger*>;
  void _run();
  static void _drain(std::deque<Item>& batch);

  std::mutex _mutex;
  std::condition_variable _cv;
  bool _exit = false;      // guarded by _mutex
  bool _sleeping = false;  // guarded by _mutex: the thread waits and needs a notify
  std::deque<Item> _queue;  // guarded by _mutex
  std::thread _thread;
};

// The process logger (instance()) or a private one (tests). Channels are kept by name and
// written in name order; with none registered the "default" console channel writes.
// Threads: write/write_channels from any thread; add/remove_channel are safe at any time;
// set_writer only while no other thread logs (at start-up), as it releases the old writer.
// At destruction: the writer is released (drained), then an empty Info line goes to every
// channel, then the channels are released.
class Logger : public std::enable_shared_from_this<Logger>, noncopyable {
 public:
  // Created on first use; destroyed at process exit. Statements made after that write
  // straight to standard error.
  static Logger& instance();

  Logger();
  ~Logger();

  // Replaces a channel of the same name.
  void add_channel(const std::shared_ptr<LogChannel>& channel);
  void remove_channel(const std::string& name);
  std::shared_ptr<LogChannel> get_channel(const std::string& name) const;
  void set_writer(const std::shared_ptr<LogWriter>& writer);
  std::shared_ptr<LogWriter> writer() const { return _writer; }
  // Sets every registered channel's level; the default channel keeps its own.
  void set_level(LogLevel level);

  void write(LogContextPtr record);
  void write_channels(const LogContextPtr& record);
  const std::shared_ptr<LogChannel>& default_channel() const { return _default_channel; }

 private:
  using ChannelMap = std::map<std::string, std::shared_ptr<LogChannel>>;
  std::shared_ptr<const ChannelMap> _load_channels() const;

  std::shared_ptr<LogWriter> _writer;
  std::atomic<LogWriter*> _writer_raw{nullptr};
  std::shared_ptr<LogChannel> _default_channel;
  std::mutex _channels_mutex;                     // serialises updates of _channels
  std::shared_ptr<const ChannelMap> _channels;  // read and replaced with atomic_load/store
};

// A channel that writes to one file, opened for appending on first use.
// Thread: normally only the "async log" thread; writes are serialised by a mutex so that a
// set-up without a writer stays safe.
class FileChannelBase : public LogChannel {
 public:
  FileChannelBase(std::string name, std::string path = std::string(),
                  LogLevel level = LogLevel::Trace);
  ~FileChannelBase() override;
  void write(Logger& logger, const LogContextPtr& record) override;
  // Closes the current file, creates missing parent directories and opens the path for
  // appending. Throws std::runtime_error("Log file path must be set") when the path is empty.
  virtual bool open();
  virtual void close();
  // Size in bytes of the open file; 0 when none is open.
  virtual uint64_t size();

  void set_path(std::string path) { _path = std::move(path); }
  const std::string& path() const { return _path; }
  bool is_open() const { return _fd >= 0; }

 protected:
  void _write_line(const LogContext& record);
  std::mutex _write_mutex;  // held by write() for the whole record

 private:
  std::string _path;
  int _fd = -1;
  std::string _line;  // reused line buffer
};

// Daily log files "<dir><prefix>_YYYY-MM-DD_NN.log": a new file when the record's local day
// changes (index back to 00) or, checked at most once per 60 s of record time, when the file
// outgrows the size limit (next index). Old files with the prefix are deleted by age and count.
// Day and size decisions use the record's own time; the purge's "today" comes from `now`
// (seconds since the epoch; the system clock when empty).
class FileChannel : public FileChannelBase {
 public:
  FileChannel(std::string prefix, std::string directory, LogLevel level = LogLevel::Trace,
              std::function<int64_t()> now = nullptr);
  void write(Logger& logger, const LogContextPtr& record) override;
  // Each stores n, or 1 when n is 0.
  void set_max_days(uint64_t n);
  void set_max_file_size(uint64_t megabytes);
  void set_max_file_count(uint64_t n);

  // The path for local date of `t` and `index`.
  std::string file_path(int64_t t, uint64_t index) const;
  uint64_t index() const { return _index; }
  bool can_write() const { return _can_write; }
  const std::set<std::string>& known_files() const { return _known_files; }

 private:
  void _switch_file(int64_t t);
  void _purge_files();

  std::string _prefix;
  bool _can_write = false;
  uint64_t _max_days = 30;
  uint64_t _max_file_size_mb = 128;
  uint64_t _max_file_count = 30;
  uint64_t _index = 0;
  int64_t _last_day = -1;
  int64_t _last_size_check = 0;
  std::string _directory;
  std::set<std::string> _known_files;
  std::function<int64_t()> _now;
};

// The files among `known` to delete: every file whose name's date is `max_days` or more days
// before `today` (undated names count as the epoch), then the first ones in path order while
// more than `max_count` would remain. `current` is never chosen.
std::vector<std::string> files_to_purge(const std::set<std::string>& known,
                                        const std::string& current, int64_t today,
                                        uint64_t max_days, uint64_t max_count);

// One-time set-up of the process logger; later calls do nothing and return false.
// enable: console channel "ConsoleChannel", file channel under `directory` (default
// exe_dir() + "log/") with `prefix` (default exe_name()), then the async writer.
// Disabled: records keep going synchronously to the default console channel.
bool init_logging(bool enable, const std::string& prefix,
                  const std::string& directory = std::string());

// The executable's full path ("./" when unknown), its directory with a trailing '/', and its
// file name without the last extension.
std::string exe_path();
std::string exe_dir();
std::string exe_name();

// Local time `t` (now when 0) formatted by strftime; the format itself when that yields nothing.
std::string format_local_time(const std::string& format, std::time_t t = 0);
// Seconds east of UTC, taken once at program start.
int64_t utc_offset();
// Local day number of `t`, by arithmetic on utc_offset().
inline int64_t day_number(int64_t t) { return (t + utc_offset()) / 86400; }
// Local midnight of the first "YYYY-MM-DD" in the file name of `path`; 0 when there is none.
int64_t date_in_name(const std::string& path);

// Short error wording for errno values ("permission denied"); "Unknown system error N" else.
std::string system_error_text(int err);
// Creates every missing directory of `path` up to its last '/'. On failure writes
// "mkdir <dir> failed: <reason>" to standard error and returns false.
bool make_parent_dirs(const std::string& path);
// Deletes a file; a missing file counts as deleted.
bool remove_file(const std::string& path);
// Reports (directory + "/" + name, is directory) for each entry; a false return stops the
// listing. Returns false when the directory cannot be opened.
bool list_dir(const std::string& directory,
              const std::function<bool(const std::string& path, bool is_dir)>& callback,
              bool recurse, bool show_hidden);

}  // namespace toolkit

#define PTT_LOG_STATEMENT(level)                                                             \
  ::toolkit::LogStatement(::toolkit::Logger::instance(), level, __FILE__, __FUNCTION__, \
                          __LINE__)                                                          \
      .stream()
#define LOG_TRACE PTT_LOG_STATEMENT(::toolkit::LogLevel::Trace)
#define LOG_DEBUG PTT_LOG_STATEMENT(::toolkit::LogLevel::Debug)
#define LOG_INFO PTT_LOG_STATEMENT(::toolkit::LogLevel::Info)
#define LOG_WARN PTT_LOG_STATEMENT(::toolkit::LogLevel::Warn)
#define LOG_ERROR PTT_LOG_STATEMENT(::toolkit::LogLevel::Error)
