// create_directories and local_time_stamp.
#include "base/file_util.h"

#include <errno.h>
#include <sys/stat.h>

#include <ctime>

namespace ptt {

namespace {

bool make_one(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool create_directories(const std::string& path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  // Each prefix that ends before a "/" is a parent; the root "/" itself always exists.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (path[pos - 1] == '/') continue;
    if (!make_one(path.substr(0, pos))) return false;
  }
  if (path.back() == '/') return true;
  return make_one(path);
}

std::string local_time_stamp(const char* pattern) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return std::string();
  char buf[256];
  // The pattern is the caller's by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  size_t n = std::strftime(buf, sizeof(buf), pattern, &local);
#pragma GCC diagnostic pop
  return std::string(buf, n);
}

}  // namespace ptt
