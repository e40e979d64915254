// File channels, the choice of log files to delete, and the one-time logging set-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "base/log_inner/log_io.h"
#include "base/log_inner/logger_inner.h"

namespace toolkit {

// ---- FileChannelBase ----

FileChannelBase::FileChannelBase(std::string name, std::string path, LogLevel level)
    : LogChannel(std::move(name), level), _path(std::move(path)) {}

// The qualified call closes the base descriptor directly rather than through virtual dispatch.
FileChannelBase::~FileChannelBase() { FileChannelBase::close(); }

bool FileChannelBase::open() {
  // An empty path throws rather than returning false; the base `write` catches this and reports it
  // on stderr.
  if (_path.empty()) throw std::runtime_error("Log file path must be set");
  // Closing first means that reopening after `set_path` releases the previous file's descriptor.
  close();
  (void)make_parent_dirs(_path);
  // O_APPEND places every write at the current end, so a file reopened on the same day continues
  // where it stopped.
  _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return _fd >= 0;
}

void FileChannelBase::close() {
  if (_fd >= 0) ::close(_fd);
  // Resetting to -1 makes `is_open` false and makes a second close a no-op.
  _fd = -1;
}

uint64_t FileChannelBase::size() {
  // A closed channel or a failed fstat reports 0, so a size check never rotates on an error.
  if (_fd < 0) return 0;
  struct stat st {};
  if (::fstat(_fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void FileChannelBase::write(Logger&, const LogContextPtr& record) {
  if (!record || !admits(record->level())) return;
  // The lock covers the lazy open and the shared `_line` buffer.
  std::lock_guard<std::mutex> lock(_write_mutex);
  if (!is_open()) {
    try {
      if (!open()) return;
    } catch (const std::exception& e) {
      detail::write_stderr(std::string(e.what()) + "\n");
      return;
    }
  }
  _write_line(*record);
}

void FileChannelBase::_write_line(const LogContext& record) {
  // `_line` is reused across records and is guarded by `_write_mutex`.
  _line.clear();
  format_line(_line, record, false);
  // One write per line: the line is in the file (flushed) when write returns.
  (void)detail::write_all(_fd, _line.data(), _line.size());
}

// ---- the files to delete ----

std::vector<std::string> files_to_purge(const std::set<std::string>& known,
                                        const std::string& current, int64_t today,
                                        uint64_t max_days, uint64_t max_count) {
  std::vector<std::string> purge;
  std::vector<const std::string*> kept;
  // Every file is visited: undated names can sort after recent ones and are still old.
  for (const std::string& path : known) {
    const int64_t age = today - day_number(date_in_name(path));
    // A negative age (a date later than `today`) never counts as old. A file reaches `max_days`
    // when it is at least that many days old.
    const bool old = age >= 0 && static_cast<uint64_t>(age) >= max_days;
    if (old && path != current) {
      purge.push_back(path);
    } else {
      kept.push_back(&path);
    }
  }
  // Kept files are dropped in set order until at most `max_count` remain, stopping at `current`.
  // For example, kept {a, b, cur} with max_count 2 drops only a.
  for (size_t i = 0; kept.size() - i > max_count; ++i) {
    if (*kept[i] == current) break;
    purge.push_back(*kept[i]);
  }
  return purge;
}

// ---- FileChannel ----

namespace {

int64_t system_now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The index of "<date>_<digits>.log" after the prefix and '_', when the date is `today`.
bool index_of_today(const std::string& name, const std::string& prefix, const std::string& today,
                    uint64_t& index) {
  // The name must read prefix, '_', `today` (which ends in '_'), then digits, then ".log". For
  // example, "<prefix>_<today>07.log" yields 7.
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  size_t pos = prefix.size();
  if (pos >= name.size() || name[pos] != '_') return false;
  ++pos;
  if (name.compare(pos, today.size(), today) != 0) return false;
  pos += today.size();
  const size_t end = name.size() - 4;  // ".log"
  if (pos >= end) return false;
  uint64_t value = 0;
  for (size_t i = pos; i < end; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return false;
    // Rejects any digit run whose next step could exceed UINT64_MAX.
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  index = value;
  return true;
}

}  // namespace

FileChannel::FileChannel(std::string prefix, std::string directory, LogLevel level,
                         std::function<int64_t()> now)
    : FileChannelBase("FileChannel", std::string(), level),
      _prefix(std::move(prefix)),
      _directory(std::move(directory)),
      _now(now ? std::move(now) : std::function<int64_t()>(system_now)) {
  // Guarantees a trailing '/' so that `file_path` can concatenate; an empty directory becomes "/".
  if (_directory.empty() || _directory.back() != '/') _directory.push_back('/');
  list_dir(
      _directory,
      [this](const std::string& path, bool is_dir) {
        // Only ".log" files whose base name starts with the prefix are remembered, so only they
        // can be purged.
        if (is_dir || !ends_with(path, ".log")) return true;
        const std::string name = base_name(path);
        if (name.compare(0, _prefix.size(), _prefix) == 0) _known_files.insert(path);
        return true;
      },
      false, false);
  // The first file of this run continues today's highest-numbered file.
  const std::string today = format_local_time("%Y-%m-%d_", static_cast<std::time_t>(_now()));
  for (const std::string& path : _known_files) {
    uint64_t index = 0;
    // `_index` becomes today's highest index, so the first `_switch_file` reopens that file in
    // append mode.
    if (index_of_today(base_name(path), _prefix, today, index) && index > _index) _index = index;
  }
}

// Zero is clamped to 1 for each limit.
void FileChannel::set_max_days(uint64_t n) { _max_days = n == 0 ? 1 : n; }
void FileChannel::set_max_file_size(uint64_t megabytes) {
  _max_file_size_mb = megabytes == 0 ? 1 : megabytes;
}
void FileChannel::set_max_file_count(uint64_t n) { _max_file_count = n == 0 ? 1 : n; }

std::string FileChannel::file_path(int64_t t, uint64_t index) const {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // If localtime fails, a zeroed tm is used.
  if (::localtime_r(&tt, &tm) == nullptr) tm = std::tm{};
  char name[64];
  // The index is padded to at least two digits, so 3 becomes "_03.log".
  std::snprintf(name, sizeof name, "%d-%02d-%02d_%02" PRIu64 ".log", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, index);
  return _directory + _prefix + "_" + name;
}

void FileChannel::write(Logger&, const LogContextPtr& record) {
  if (!record) return;
  std::lock_guard<std::mutex> lock(_write_mutex);
  // Rotation follows the record's own timestamp, not `_now`.
  const int64_t t = record->seconds();
  const int64_t day = day_number(t);
  if (day != _last_day) {
    // `_index` is kept on the first write (`_last_day` == -1), so the index found by the
    // constructor is reused.
    if (_last_day != -1) _index = 0;
    _last_day = day;
    _switch_file(t);
  } else if (t - _last_size_check > 60) {
    // The size check flushes and asks the file system, so it runs once a minute at most.
    const uint64_t limit =
        _max_file_size_mb > (UINT64_MAX >> 20) ? UINT64_MAX : _max_file_size_mb << 20;
    // The shift saturates. With 33554432 MB (2^25) the limit is 2^45 bytes.
    if (!_can_write) {
      // A failed open is retried here rather than losing the file for the rest of the day.
      _can_write = open();
    } else if (size() > limit) {
      _switch_file(t);
    }
    _last_size_check = t;
  }
  // While `_can_write` is false, records are dropped until the next minute's retry.
  if (_can_write && admits(record->level())) {
    if (!is_open() && !open()) return;
    _write_line(*record);
  }
}

void FileChannel::_switch_file(int64_t t) {
  const std::string path = file_path(t, _index);
  ++_index;
  // The path is recorded before purging, so it counts toward `max_count` and is protected as
  // `current`.
  _known_files.insert(path);
  set_path(path);
  _can_write = open();
  if (!_can_write) detail::write_stderr("Failed to open log file: " + path);
  _purge_files();
}

void FileChannel::_purge_files() {
  // Ages are measured from `_now`, not from the record time.
  const int64_t today = day_number(_now());
  for (const std::string& path :
       files_to_purge(_known_files, this->path(), today, _max_days, _max_file_count)) {
    (void)remove_file(path);
    // The path leaves the set even when the removal fails.
    _known_files.erase(path);
  }
}

// ---- set-up ----

bool init_logging(bool enable, const std::string& prefix, const std::string& directory) {
  static std::atomic<bool> done{false};
  // Only the first call has any effect; every later call returns false.
  if (done.exchange(true)) return false;
  Logger& logger = Logger::instance();
  if (!enable) {
    logger.set_level(LogLevel::Off);
    return true;
  }
  logger.add_channel(std::make_shared<ConsoleChannel>("ConsoleChannel", LogLevel::Trace));
  const std::string file_prefix = prefix.empty() ? exe_name() : prefix;
  // With no directory given, logs go to "log/" next to the executable.
  const std::string dir = directory.empty() ? exe_dir() + "log/" : directory;
  auto file = std::make_shared<FileChannel>(file_prefix, dir, LogLevel::Trace);
  // Purging applies once a file is at least 3 days old, or when more than 2 files are kept.
  file->set_max_days(3);
  file->set_max_file_count(2);
  // Megabytes: the size limit is far beyond any real file, so files change with the day.
  file->set_max_file_size(33554432);
  logger.add_channel(file);
  // Records pass through the asynchronous writer before they reach the channels.
  logger.set_writer(std::make_shared<AsyncLogWriter>());
  return true;
}

}  // namespace toolkit
