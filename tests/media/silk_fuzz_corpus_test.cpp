// Replays the fuzzers' seed corpora (and any crash inputs added there) through the same entry
// functions, so every finding stays a regression test in the normal build.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "silk_fuzz_entries.h"

namespace ptt {
namespace {

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SilkFuzzCorpus, DecoderEntryRunsEveryInput) {
  const auto files = files_in(std::string(PTT_SILK_FUZZ_CORPUS) + "/decoder");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const auto data = read_file(f);
    fuzz::run_silk_decoder(data.data(), data.size());
  }
}

TEST(SilkFuzzCorpus, FileEntryRunsEveryInput) {
  const auto files = files_in(std::string(PTT_SILK_FUZZ_CORPUS) + "/file");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const auto data = read_file(f);
    fuzz::run_silk_file(data.data(), data.size());
  }
}

}  // namespace
}  // namespace ptt
