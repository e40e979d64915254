// Small fixtures shared by the logging tests: temp directories, files, captured stderr.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log_inner/logger_inner.h"

namespace logtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/ptt_log_test.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const char* made = ::mkdtemp(buf.data());
    _path = made != nullptr ? std::string(made) + "/" : std::string();
  }
  ~TempDir() {
    if (!_path.empty()) remove_tree(_path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Ends with '/'.
  const std::string& path() const { return _path; }

 private:
  static void remove_tree(const std::string& dir) {
    std::vector<std::pair<std::string, bool>> entries;
    toolkit::list_dir(
        dir,
        [&](const std::string& p, bool is_dir) {
          entries.emplace_back(p, is_dir);
          return true;
        },
        false, true);
    for (const auto& e : entries) {
      if (e.second) {
        remove_tree(e.first);
      } else {
        ::unlink(e.first.c_str());
      }
    }
    ::rmdir(dir.c_str());
  }
  std::string _path;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Seconds since the epoch of a local date and time (mktime normalises out-of-range days).
// isdst -1 lets the zone decide; 0 reads the time as standard time.
inline int64_t local_time(int year, int month, int day, int hour = 0, int minute = 0,
                          int second = 0, int isdst = -1) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = isdst;
  return static_cast<int64_t>(std::mktime(&tm));
}

// Redirects descriptor 2 into a temp file until text() or destruction.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/ptt_log_stderr.XXXXXX";
    _fd = ::mkstemp(name);
    _path = name;
    _saved = ::dup(STDERR_FILENO);
    ::dup2(_fd, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(_fd);
    ::unlink(_path.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() {
    restore();
    return read_file(_path);
  }

 private:
  void restore() {
    if (_saved >= 0) {
      ::dup2(_saved, STDERR_FILENO);
      ::close(_saved);
      _saved = -1;
    }
  }
  int _fd = -1;
  int _saved = -1;
  std::string _path;
};

}  // namespace logtest
