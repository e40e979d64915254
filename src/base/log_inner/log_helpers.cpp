// File-system, time and executable-path helpers of the logging module.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/log_inner/log_io.h"
#include "base/log_inner/logger_inner.h"

namespace toolkit {

namespace detail {

// Loops because write() may accept fewer bytes than asked. data and len advance by each accepted
// count, so after 100 of 300 bytes are written the next call sends the remaining 200 from offset
// 100.
bool write_all(int fd, const char* data, size_t len) {
  int interruptions = 0;
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      // EINTR is retried at most 99 times per call. Any other error, or the hundredth
      // interruption, makes the call give up and return false.
      if (errno == EINTR && ++interruptions < 100) continue;
      return false;
    }
    // A zero-byte write makes no progress, so it counts as failure instead of looping forever.
    if (n == 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The result is discarded because, once standard error itself fails, there is nowhere left to
// report it.
void write_stderr(const std::string& text) { (void)write_all(STDERR_FILENO, text.data(), text.size()); }

}  // namespace detail

namespace {

// tm_gmtoff holds the seconds east of UTC for the current local time, including any
// daylight-saving shift in effect now. A failed conversion yields 0, which means UTC.
int64_t compute_utc_offset() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) == nullptr) return 0;
  return static_cast<int64_t>(tm.tm_gmtoff);
}

// Taken at load time so that every later day number uses the same offset.
[[maybe_unused]] const int64_t g_utc_offset_at_start = utc_offset();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD" at s (10 characters available) with a real month and day.
bool parse_date(const char* s, int& year, int& month, int& day) {
  // Positions 4 and 7 must be '-' and the other eight must be digits. The caller guarantees that
  // 10 characters are readable.
  for (int i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : !is_digit(s[i])) return false;
  }
  year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  month = (s[5] - '0') * 10 + (s[6] - '0');
  day = (s[8] - '0') * 10 + (s[9] - '0');
  // Only the ranges are checked, not the length of the month, so "2024-02-31" passes here and
  // mktime in date_in_name then normalises it into March.
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

struct ErrnoText {
  int err;
  const char* text;
};
// Wording of libuv's error messages for the codes a directory or file operation can meet.
const ErrnoText kErrnoTexts[] = {
    {E2BIG, "argument list too long"},
    {EACCES, "permission denied"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "address not available"},
    {EAGAIN, "resource temporarily unavailable"},
    {EBADF, "bad file descriptor"},
    {EBUSY, "resource busy or locked"},
    {ECANCELED, "operation canceled"},
    {ECONNREFUSED, "connection refused"},
    {ECONNRESET, "connection reset by peer"},
    {EEXIST, "file already exists"},
    {EFAULT, "bad address in system call argument"},
    {EFBIG, "file too large"},
    {EINTR, "interrupted system call"},
    {EINVAL, "invalid argument"},
    {EIO, "i/o error"},
    {EISDIR, "illegal operation on a directory"},
    {ELOOP, "too many symbolic links encountered"},
    {EMFILE, "too many open files"},
    {EMLINK, "too many links"},
    {ENAMETOOLONG, "name too long"},
    {ENFILE, "file table overflow"},
    {ENODEV, "no such device"},
    {ENOENT, "no such file or directory"},
    {ENOMEM, "not enough memory"},
    {ENOSPC, "no space left on device"},
    {ENOSYS, "function not implemented"},
    {ENOTDIR, "not a directory"},
    {ENOTEMPTY, "directory not empty"},
    {ENOTSUP, "operation not supported on socket"},
    {ENXIO, "no such device or address"},
    {EPERM, "operation not permitted"},
    {EPIPE, "broken pipe"},
    {EROFS, "read-only file system"},
    {ESPIPE, "invalid seek"},
    {ETIMEDOUT, "connection timed out"},
    {ETXTBSY, "text file is busy"},
    {EXDEV, "cross-device link not permitted"},
};

}  // namespace

// C++ initialises the function-local static once, even when the first calls happen at the same
// time. Every later call returns that same value, even if the zone or daylight saving changes
// while the process runs.
int64_t utc_offset() {
  static const int64_t offset = compute_utc_offset();
  return offset;
}

// A linear search over the table; a code that is not listed, such as 200, gives "Unknown system
// error 200".
std::string system_error_text(int err) {
  for (const ErrnoText& e : kErrnoTexts) {
    if (e.err == err) return e.text;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "Unknown system error %d", err);
  return buf;
}

std::string exe_path() {
  char buf[2049];
  // One byte is held back, and the returned length is used directly because readlink does not add
  // a terminator.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // A full buffer may be a cut path: treat it as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1) return "./";
  return std::string(buf, static_cast<size_t>(n));
}

std::string exe_dir() {
  std::string path = exe_path();
  const size_t slash = path.rfind('/');
  // The trailing '/' is kept, so "/opt/app/bin/server" gives "/opt/app/bin/". The fallback "./"
  // gives "./".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string exe_name() {
  std::string path = exe_path();
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // Only the last extension is stripped: "/bin/tool.v2.exe" gives "tool.v2", and a name such as
  // ".hidden" gives an empty string.
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string format_local_time(const std::string& format, std::time_t t) {
  // Because 0 means now, the epoch itself cannot be formatted.
  if (t == 0) t = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return format;
  // The output has room for the pattern length plus 64 bytes. strftime returns 0 when the result
  // does not fit or is empty, and then the raw pattern is returned.
  std::string out(format.size() + 64, '\0');
  // The caller's pattern is the point of this helper.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const size_t n = std::strftime(&out[0], out.size(), format.c_str(), &tm);
#pragma GCC diagnostic pop
  if (n == 0) return format;
  out.resize(n);
  return out;
}

int64_t date_in_name(const std::string& path) {
  // Both separators are accepted so that the date search only sees the file name and never digits
  // in directory names.
  const size_t cut = path.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.size() < 10) return 0;
  int year = 0, month = 0, day = 0;
  // Scans each 10-character window from left to right and uses the first one that parses. For
  // example, "app_2024-03-05_01.log" matches at offset 4.
  for (size_t pos = 0; pos + 10 <= name.size(); ++pos) {
    if (!parse_date(name.c_str() + pos, year, month, day)) continue;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = 0;
    // The fields are read as local time. mktime returns -1 on failure, which is mapped to 0, the
    // same result as a name without a date.
    const std::time_t t = std::mktime(&tm);
    return t == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(t);
  }
  return 0;
}

bool make_parent_dirs(const std::string& path) {
  // Starting at index 1 skips the leading '/' of an absolute path. Each prefix that ends in '/' is
  // one level, so "/var/log/app/x.log" tries "/var/", "/var/log/" and "/var/log/app/", but never
  // the file itself.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash + 1);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) continue;
    // EEXIST covers a directory created by someone else between the stat and the mkdir.
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) continue;
    detail::write_stderr("mkdir " + dir + " failed: " + system_error_text(errno) + "\n");
    return false;
  }
  return true;
}

bool remove_file(const std::string& path) {
  // ENOENT counts as success, so deleting a file that is already gone is not an error.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

namespace {

// false when the callback asked to stop.
bool list_dir_into(const std::string& dir,
                   const std::function<bool(const std::string&, bool)>& callback, bool recurse,
                   bool show_hidden, bool& opened) {
  // An empty directory string lists the root.
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  opened = d != nullptr;
  if (d == nullptr) return true;
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  while (struct dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!show_hidden && name[0] == '.') continue;
    // For the root, "/" is dropped before the separator is added, so paths read "/etc" and not
    // "//etc".
    const std::string path = (dir == "/" ? std::string() : dir) + "/" + name;
    bool is_dir = e->d_type == DT_DIR;
    // When d_type is unknown, lstat decides instead. lstat does not follow links, so a link to a
    // directory is reported as not a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!callback(path, is_dir)) return false;
    // Symbolic links are reported, not entered, so a link loop cannot recurse forever.
    bool sub_opened = false;
    if (is_dir && recurse && !list_dir_into(path, callback, recurse, show_hidden, sub_opened)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool list_dir(const std::string& directory,
              const std::function<bool(const std::string& path, bool is_dir)>& callback,
              bool recurse, bool show_hidden) {
  std::string dir = directory;
  // One trailing '/' is removed so that built paths get a single separator; "/" itself is kept.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  bool opened = false;
  list_dir_into(dir, callback, recurse, show_hidden, opened);
  // Only whether the top directory opened is reported. Subdirectories that cannot be opened are
  // skipped silently, and a callback that stops the listing still yields true.
  return opened;
}

}  // namespace toolkit
