// Configuration file: defaults, all-or-nothing load, the exact saved form, edition tests.
#include "base/config/ptt_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace ptt {
namespace {

using test::TempDir;

// Truncates and writes the raw bytes. A failure is not reported; later reads show it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A configuration whose every field differs from the defaults and from the good file below,
// so any partial change is visible.
PttConfig sentinel() {
  // Every field differs from the defaults and from the good input in LoadReplacesAllFiveFields.
  PttConfig c;
  c.version_code = "9.9";
  c.version_name = "sentinel";
  c.last_server_idx = 7;
  c.debug_mode = 5;
  c.enable_log = 6;
  return c;
}

// Compares the five fields one at a time, so a failure names the field that differs.
void expect_same(const PttConfig& a, const PttConfig& b) {
  EXPECT_EQ(a.version_code, b.version_code);
  EXPECT_EQ(a.version_name, b.version_name);
  EXPECT_EQ(a.last_server_idx, b.last_server_idx);
  EXPECT_EQ(a.debug_mode, b.debug_mode);
  EXPECT_EQ(a.enable_log, b.enable_log);
}

// Exact output of to_text for defaults: keys in alphabetical order, tab indentation, " : " between
// key and value, and no trailing newline.
const char kDefaultText[] =
    "{\n"
    "\t\"debug_mode\" : 0,\n"
    "\t\"enable_log\" : 0,\n"
    "\t\"last_server_idx\" : 0,\n"
    "\t\"version_code\" : \"2.1\",\n"
    "\t\"version_name\" : \"default\"\n"
    "}";

TEST(Config, DefaultsAndTheirExactWrittenForm) {
  const PttConfig c;
  EXPECT_EQ(c.version_code, "2.1");
  EXPECT_EQ(c.version_name, "default");
  EXPECT_EQ(c.last_server_idx, 0);
  EXPECT_EQ(c.debug_mode, 0);
  EXPECT_EQ(c.enable_log, 0);
  EXPECT_EQ(c.to_text(), kDefaultText);
}

// Extra keys such as "unknown" are ignored, and a negative server index is accepted.
TEST(Config, LoadReplacesAllFiveFields) {
  PttConfig c = sentinel();
  ASSERT_TRUE(c.load_text(R"({"version_code":"3.0","version_name":"multi_group",
      "last_server_idx":-2,"debug_mode":1,"enable_log":1,"unknown":true})"));
  EXPECT_EQ(c.version_code, "3.0");
  EXPECT_EQ(c.version_name, "multi_group");
  EXPECT_EQ(c.last_server_idx, -2);
  EXPECT_EQ(c.debug_mode, 1);
  EXPECT_EQ(c.enable_log, 1);
}

struct BadTextRow {
  const char* what;
  const char* text;
};
// Each row is either not a JSON object or lacks or mistypes exactly one of the five fields.
// 4294967296 is 2^32, one past the largest unsigned 32-bit value.
const BadTextRow kBadTexts[] = {
    {"empty", ""},
    {"not json", "version_name=multi_group"},
    {"truncated", R"({"version_code":"3.0","version_name":"x",)"},
    {"top level array", R"([1,2,3])"},
    {"lacks enable_log",
     R"({"version_code":"3.0","version_name":"x","last_server_idx":1,"debug_mode":1})"},
    {"lacks version_code",
     R"({"version_name":"x","last_server_idx":1,"debug_mode":1,"enable_log":1})"},
    {"number for text",
     R"({"version_code":3,"version_name":"x","last_server_idx":1,"debug_mode":1,"enable_log":1})"},
    {"text for number",
     R"({"version_code":"3","version_name":"x","last_server_idx":"1","debug_mode":1,"enable_log":1})"},
    {"object for number",
     R"({"version_code":"3","version_name":"x","last_server_idx":1,"debug_mode":{},"enable_log":1})"},
    {"fraction for number",
     R"({"version_code":"3","version_name":"x","last_server_idx":1,"debug_mode":1,"enable_log":1.5})"},
    {"out of 32-bit range",
     R"({"version_code":"3","version_name":"x","last_server_idx":4294967296,"debug_mode":1,"enable_log":1})"},
};

// A fresh sentinel per row makes any field assigned before the failure visible. A failed load must
// leave all five unchanged.
TEST(Config, BadContentChangesNothing) {
  for (const auto& row : kBadTexts) {
    SCOPED_TRACE(row.what);
    PttConfig c = sentinel();
    EXPECT_FALSE(c.load_text(row.text));
    expect_same(c, sentinel());
  }
}

// The reader gives up on deep nesting by throwing, not by failing: a file like this once ended
// the program at start.
TEST(Config, DeeplyNestedFileIsIgnored) {
  TempDir dir;
  for (const size_t depth : {size_t{1001}, size_t{20000}}) {
    SCOPED_TRACE(depth);
    // Opening brackets followed by as many closing ones form valid JSON nested depth levels deep;
    // depth 1001 gives 2002 characters.
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    PttConfig c = sentinel();
    // Both the text path and the file path must return false and leave the fields alone, not end
    // the process.
    EXPECT_FALSE(c.load_text(text));
    expect_same(c, sentinel());
    write_file(dir.file("ptt_conf.json"), text);
    EXPECT_FALSE(c.load_from(dir.file("ptt_conf.json")));
    expect_same(c, sentinel());
  }
}

// A missing file makes load_from return false and keeps the defaults. Saving then writes the
// default text with only last_server_idx changed.
TEST(Config, MissingFileKeepsValuesAndOkWritesDefaultsWithChosenServer) {
  TempDir dir;
  PttConfig c;
  EXPECT_FALSE(c.load_from(dir.file("ptt_conf.json")));
  expect_same(c, PttConfig());

  c.last_server_idx = 1;  // the second server picked, then OK
  ASSERT_TRUE(c.save_to(dir.file("ptt_conf.json")));
  EXPECT_EQ(read_file(dir.file("ptt_conf.json")),
            "{\n\t\"debug_mode\" : 0,\n\t\"enable_log\" : 0,\n\t\"last_server_idx\" : 1,\n"
            "\t\"version_code\" : \"2.1\",\n\t\"version_name\" : \"default\"\n}");
}

TEST(Config, SaveReplacesContentAndRoundTrips) {
  TempDir dir;
  const std::string path = dir.file("ptt_conf.json");
  // The old file is over 4000 bytes, longer than the new text, so any leftover tail would break
  // the load.
  write_file(path, std::string(4000, ' ') + "{\"old\": \"much longer content\"}");
  PttConfig written = sentinel();
  // A quote, a backslash and a tab must survive escaping on save and unescaping on load.
  written.version_name = "va\"ro\\zi\t";
  ASSERT_TRUE(written.save_to(path));
  PttConfig read;
  ASSERT_TRUE(read.load_from(path));
  expect_same(read, written);
}

TEST(Config, UnwritableFileReportsFailureAndKeepsOldContent) {
  TempDir dir;
  // Three failing targets: a path under missing directories, an existing directory, and a
  // read-only file.
  EXPECT_FALSE(PttConfig().save_to(dir.file("no/such/dir/ptt_conf.json")));
  ASSERT_EQ(0, ::mkdir(dir.file("a_directory").c_str(), 0755));
  EXPECT_FALSE(PttConfig().save_to(dir.file("a_directory")));  // not even root writes here
  const std::string path = dir.file("ptt_conf.json");
  write_file(path, "keep");
  ASSERT_EQ(0, ::chmod(path.c_str(), 0444));
  // When the file is still writable after chmod, mode bits are ignored, so that case is skipped.
  if (::access(path.c_str(), W_OK) == 0) GTEST_SKIP() << "running as root: mode bits ignored";
  EXPECT_FALSE(PttConfig().save_to(path));
  // The failed save left the old content untouched.
  EXPECT_EQ(read_file(path), "keep");
}

// A write that fails half-way (a full disk, here a file-size limit) keeps the old file whole
// and leaves no temporary file behind.
TEST(Config, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("ptt_conf.json");
  PttConfig old_config = sentinel();
  ASSERT_TRUE(old_config.save_to(path));
  const std::string old_text = read_file(path);
  ::chmod(path.c_str(), 0640);

  // The old limit and SIGXFSZ action are saved so both can be restored right after the failing
  // save.
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
  struct sigaction ignore {};
  struct sigaction saved_action {};
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
  // process.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, ::sigaction(SIGXFSZ, &ignore, &saved_action));
  rlimit small = saved;
  small.rlim_cur = 20;  // the text is about 120 bytes
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
  PttConfig next;
  next.last_server_idx = 3;
  const bool saved_ok = next.save_to(path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &saved_action, nullptr);

  // The save reports failure, and the old file is still whole and loads as the sentinel.
  EXPECT_FALSE(saved_ok);
  EXPECT_EQ(read_file(path), old_text);
  PttConfig read;
  EXPECT_TRUE(read.load_from(path));
  expect_same(read, sentinel());

  // Once it succeeds, the file is replaced with its mode kept, and nothing else is left.
  ASSERT_TRUE(next.save_to(path));
  ASSERT_TRUE(read.load_from(path));
  expect_same(read, next);
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // The replacement kept the 0640 set before the failed save.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Only the configuration file remains, so neither save left a temporary file behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"ptt_conf.json"});
}

TEST(Config, FilePathIsBesideTheExecutable) {
  const std::string path = PttConfig::file_path();
  char exe[4096] = {};
  // readlink does not add a terminating zero, hence the zeroed buffer and one byte held back.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string dir(exe);
  // Cuts after the last slash, keeping the slash itself.
  dir.erase(dir.rfind('/') + 1);
  EXPECT_EQ(path, dir + "ptt_conf.json");
}

struct EditionRow {
  const char* version_name;
  bool multi_group;
  bool vehicle;
};
// Only exact "multi_group" and "varozi" match. A changed case, a trailing space or a prefix does
// not.
const EditionRow kEditionRows[] = {
    {"multi_group", true, false}, {"Multi_group", false, false}, {"multi_group ", false, false},
    {"multi_grou", false, false}, {"varozi", false, true},       {"Varozi", false, false},
    {"default", false, false},    {"", false, false},
};

TEST(Config, EditionNamesAreExactAndCaseSensitive) {
  for (const auto& row : kEditionRows) {
    SCOPED_TRACE(row.version_name);
    EXPECT_EQ(is_multi_group_name(row.version_name), row.multi_group);
    EXPECT_EQ(is_vehicle_name(row.version_name), row.vehicle);
  }
}

// Each edition test keeps its own copy of version_name, taken the first time it sees a non-empty
// name. An empty name is read again at the next call.
TEST(Config, EditionTestsCacheTheNameOnceItIsNotEmpty) {
  PttConfig& config = PttConfig::instance();
  const std::string saved = config.version_name;
  // Empty caches first, so copies taken by earlier tests cannot affect this one.
  reset_edition_caches();

  config.version_name = "";  // an empty copy is taken again at the next test
  EXPECT_FALSE(is_multi_group_edition());
  config.version_name = "multi_group";
  EXPECT_TRUE(is_multi_group_edition());
  // The vehicle cache was still empty, so this call takes "multi_group" and returns false.
  EXPECT_FALSE(is_vehicle_edition());  // its own copy, now "multi_group"

  config.version_name = "varozi";  // both copies are set: nothing changes until a reset
  EXPECT_TRUE(is_multi_group_edition());
  EXPECT_FALSE(is_vehicle_edition());
  reset_edition_caches();
  // After the reset both caches read "varozi" again.
  EXPECT_FALSE(is_multi_group_edition());
  EXPECT_TRUE(is_vehicle_edition());

  // Restores the name and clears the caches for later tests.
  config.version_name = saved;
  reset_edition_caches();
}

// instance returns the same object every call. The debug flag starts off and is switched back off
// at the end.
TEST(Config, InstanceIsOneObjectAndDebugFlagStartsOff) {
  EXPECT_EQ(&PttConfig::instance(), &PttConfig::instance());
  EXPECT_FALSE(debug_flag());
  set_debug_flag(true);
  EXPECT_TRUE(debug_flag());
  set_debug_flag(false);
}

}  // namespace
}  // namespace ptt
