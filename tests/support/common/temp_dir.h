// A fresh directory under /tmp for one test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ptt {
namespace test {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the pattern must be a writable array; if it fails the
    // path stays empty, the destructor removes nothing, and file() yields "/name".
    char pattern[] = "/tmp/ptt_voice_XXXXXX";
    const char* made = mkdtemp(pattern);
    _path = made != nullptr ? made : "";
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates any existing file; the result reflects the stream state after the write.
inline bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

inline bool file_exists(const std::string& path) {
  std::error_code ignored;
  // Any filesystem error counts as the file not existing.
  return std::filesystem::exists(path, ignored);
}

}  // namespace test
}  // namespace ptt
