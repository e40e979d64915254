// create_directories and local_time_stamp on a real temporary directory.
#include "base/file_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace ptt {
namespace {

// True only for an existing directory; a failed stat, as for a missing path, gives false.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class FileUtil : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so tmpl afterwards holds the new directory's name.
  void SetUp() override {
    char tmpl[] = "/tmp/ptt_base_fs_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  // Removes the whole tree after each case; the (void)! discards the result of system.
  void TearDown() override { (void)!std::system(("rm -rf '" + root + "'").c_str()); }
  std::string root;
};

TEST_F(FileUtil, CreateDirectoriesCases) {
  // A plain file in the way of a later case.
  std::FILE* f = std::fopen((root + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct Row {
    std::string path;
    bool ok;
    std::string must_exist;
  };
  // Rows run in order against one tree. The second repeats the first to check that an existing
  // path succeeds, and "//d//e" checks that doubled slashes collapse. The two file rows fail
  // because a plain file blocks them, and the last path is longer than kMaxPathBytes.
  const Row rows[] = {
      {root + "/a/b/c", true, root + "/a/b/c"},
      {root + "/a/b/c", true, root + "/a/b/c"},  // already there
      {root + "/t/", true, root + "/t"},
      {root + "//d//e", true, root + "/d/e"},
      {root + "/file/x", false, ""},
      {root + "/file", false, ""},
      {"", false, ""},
      {root + "/" + std::string(kMaxPathBytes, 'l'), false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.substr(0, 80));
    EXPECT_EQ(create_directories(row.path), row.ok);
    if (!row.must_exist.empty()) {
      EXPECT_TRUE(is_dir(row.must_exist));
    }
  }
  // Exactly the byte limit is accepted.
  std::string at_limit = root + "/";
  // Builds a path of exactly kMaxPathBytes from components of at most 200 bytes, with a slash
  // after each component but the last.
  while (at_limit.size() < kMaxPathBytes) {
    size_t take = std::min<size_t>(200, kMaxPathBytes - at_limit.size());
    at_limit += std::string(take, 'm');
    if (at_limit.size() < kMaxPathBytes) at_limit += "/";
  }
  ASSERT_EQ(at_limit.size(), kMaxPathBytes);
  EXPECT_TRUE(create_directories(at_limit));
  EXPECT_TRUE(is_dir(at_limit));
}

TEST(LocalTimeStamp, FormatsTheCurrentLocalTime) {
  std::time_t before = std::time(nullptr);
  std::string stamp = local_time_stamp("%Y%m%d%H%M%S");
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(stamp.size(), 14u);
  std::tm lb{}, la{};
  localtime_r(&before, &lb);
  localtime_r(&after, &la);
  char b[32], a[32];
  std::strftime(b, sizeof(b), "%Y%m%d%H%M%S", &lb);
  std::strftime(a, sizeof(a), "%Y%m%d%H%M%S", &la);
  // The second may change between the two time calls, so a stamp matching either bracketing time
  // is accepted.
  EXPECT_TRUE(stamp == b || stamp == a) << stamp;
  EXPECT_EQ(local_time_stamp("rec_%Y"), "rec_" + std::string(b, 4));
}

}  // namespace
}  // namespace ptt
