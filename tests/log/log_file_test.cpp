// Log files: naming, day and size changes, purging, failures, the set-up and the helpers.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/log_inner/logger_inner.h"
#include "log/log_capture.h"
#include "log_test_util.h"

namespace {

using toolkit::LogLevel;

// Day 0 of the file tests; away from any daylight-saving change.
constexpr int kYear = 2026, kMonth = 2, kDay = 10;

// Builds the date text that the channel puts into file names. It takes noon of day 0 shifted by
// day_offset, so the hour sits well away from midnight. Offsets that go past the month, such as
// -10 from day 10, are passed to logtest::local_time unchanged as a day outside 1..31.
std::string date_of(int day_offset) {
  return toolkit::format_local_time("%Y-%m-%d",
                                    static_cast<std::time_t>(logtest::local_time(
                                        kYear, kMonth, kDay + day_offset, 12)));
}

// "app_<date of day_offset>_<index>.log"
std::string log_name(int day_offset, int index, const std::string& prefix = "app") {
  // Pads the index to two digits with "%02d". For example, log_name(0, 1) gives "app_<date of day
  // 0>_01.log" and index 12 stays "12". Sixteen bytes are enough for any int.
  char idx[16];
  std::snprintf(idx, sizeof idx, "%02d", index);
  return prefix + "_" + date_of(day_offset) + "_" + idx + ".log";
}

// The record carries t as its own time with zero micros. The channel's day and size decisions
// follow the record time, which the unblock test below shows by moving only the record time
// forward. __FILE__, __FUNCTION__ and __LINE__ name this helper as the source.
toolkit::LogContextPtr record_at(int64_t t, const std::string& text,
                                 LogLevel level = LogLevel::Info) {
  auto record = std::make_shared<toolkit::LogContext>(level, __FILE__, __FUNCTION__, __LINE__);
  record->set_time(t, 0);
  record->set_text(text);
  return record;
}

// Calls list_dir without recursion but with hidden entries, so dot files stay visible. Only the
// last path component is kept, and directories get a trailing '/' to match the PurgeRow notation.
// The names are sorted so the comparison does not depend on the listing order.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  toolkit::list_dir(
      dir,
      [&](const std::string& path, bool is_dir) {
        names.push_back(path.substr(path.rfind('/') + 1) + (is_dir ? "/" : ""));
        return true;
      },
      false, true);
  std::sort(names.begin(), names.end());
  return names;
}

// One record of a purge row: the time it is written at, and the file that channel.path() must name
// right after the write.
struct RecordAt {
  int day;     // offset from day 0
  int second;  // after 10:00:00 local time
  std::string file;  // where the record must land
  bool grow = false;  // first push the current file beyond 1 MB from outside
};

// One scenario, run in a fresh temporary directory. The expected list is compared as a whole, so
// it must also name foreign entries that are meant to stay.
struct PurgeRow {
  std::string what;
  std::vector<std::string> existing;  // before the channel starts; a trailing '/' makes a directory
  std::vector<std::string> big;       // existing files filled beyond 1 MB
  // With 3, a file dated 3 or more days before today goes. For example, files at -4 and -3 are
  // deleted while one at -2 stays.
  uint64_t max_days;
  // Counts the channel's own files, including the current one. With 2, the files at -2 and -1 plus
  // the new day-0 file make three, so the oldest, at -2, is deleted.
  uint64_t max_count;
  std::vector<RecordAt> records;
  std::vector<std::string> expected;  // every entry left afterwards
};

TEST(FileChannel, ChangesAndPurgesFilesByRecordTime) {
  // A dot in front of an otherwise matching name. The "foreign files" row expects it to survive
  // max count 1 and a 10-day age.
  const std::string hidden = "." + log_name(-10, 0);
  const std::vector<PurgeRow> rows = {
      {"index continuation appends to today's highest index",
       {log_name(0, 0), log_name(0, 1)}, {}, 30, 30,
       {{0, 0, log_name(0, 1)}, {0, 5, log_name(0, 1)}},
       {log_name(0, 0), log_name(0, 1)}},
      {"size limit opens the next index, the next day opens index 00",
       {log_name(0, 0), log_name(0, 1)}, {log_name(0, 1)}, 30, 30,
       {{0, 0, log_name(0, 1)}, {0, 1, log_name(0, 2)}, {0, 2, log_name(0, 2)},
        {1, 0, log_name(1, 0)}},
       {log_name(0, 0), log_name(0, 1), log_name(0, 2), log_name(1, 0)}},
      {"size is checked only when more than 60 s of record time passed",
       {}, {}, 30, 30,
       {{0, 0, log_name(0, 0)}, {0, 1, log_name(0, 0)}, {0, 30, log_name(0, 0), true},
        {0, 61, log_name(0, 0)}, {0, 62, log_name(0, 1)}},
       {log_name(0, 0), log_name(0, 1)}},
      {"day change opens index 00 and keeps the old day",
       {}, {}, 30, 30,
       {{0, 0, log_name(0, 0)}, {1, 0, log_name(1, 0)}, {1, 1, log_name(1, 0)}},
       {log_name(0, 0), log_name(1, 0)}},
      {"max count deletes the oldest path",
       {log_name(-2, 0), log_name(-1, 0)}, {}, 30, 2,
       {{0, 0, log_name(0, 0)}},
       {log_name(-1, 0), log_name(0, 0)}},
      {"max count never deletes the current file",
       {log_name(1, 0)}, {}, 30, 1,
       {{0, 0, log_name(0, 0)}},
       {log_name(0, 0), log_name(1, 0)}},
      {"max count 1 over a day change",
       {log_name(-1, 0)}, {}, 30, 1,
       {{0, 0, log_name(0, 0)}, {1, 0, log_name(1, 0)}},
       {log_name(1, 0)}},
      {"max days deletes files dated max days or more before today",
       {log_name(-4, 0), log_name(-3, 0), log_name(-3, 1), log_name(-2, 0)}, {}, 3, 30,
       {{0, 0, log_name(0, 0)}},
       {log_name(-2, 0), log_name(0, 0)}},
      {"undated names count as the epoch, wherever they sort",
       {"app.log", "app_nodate.log", "app_zz.log", "app_old_" + date_of(-1) + ".log"}, {}, 3, 30,
       {{0, 0, log_name(0, 0)}},
       {"app_old_" + date_of(-1) + ".log", log_name(0, 0)}},
      {"foreign files are never touched",
       {"other_" + date_of(-10) + "_00.log", "app_" + date_of(-10) + "_00.txt", hidden,
        log_name(-10, 0) + "/", "app_" + date_of(-10) + "_00.log.bak"},
       {}, 3, 1,
       {{0, 0, log_name(0, 0)}},
       {hidden, "app_" + date_of(-10) + "_00.log.bak", "app_" + date_of(-10) + "_00.txt",
        log_name(-10, 0) + "/", log_name(0, 0), "other_" + date_of(-10) + "_00.log"}},
  };

  // Each row gets its own directory, clock and channel, so no state carries between rows.
  for (const PurgeRow& row : rows) {
    SCOPED_TRACE(row.what);
    logtest::TempDir dir;
    for (const std::string& name : row.existing) {
      if (name.back() == '/') {
        ASSERT_EQ(::mkdir((dir.path() + name).c_str(), 0755), 0);
      } else {
        logtest::write_file(dir.path() + name, "old\n");
      }
    }
    // "old\n" plus 1 MB of 'b' puts the file over the limit. In row 2 the big index 01 still takes
    // the first record, and the record one second later already moves on to 02.
    for (const std::string& name : row.big) {
      logtest::write_file(dir.path() + name, "old\n" + std::string(1024 * 1024, 'b') + "\n");
    }

    // The clock starts at 10:00 of the first record's day before the channel is built, so the
    // channel never sees any other day before its first record.
    int64_t now = logtest::local_time(kYear, kMonth, kDay + row.records.front().day, 10);
    // Without the trailing '/': the channel adds it.
    toolkit::FileChannel channel("app", dir.path().substr(0, dir.path().size() - 1),
                                 LogLevel::Trace, [&now] { return now; });
    channel.set_max_days(row.max_days);
    channel.set_max_file_count(row.max_count);
    // Limit 1, which the big files and the grow step exceed with their extra megabyte.
    channel.set_max_file_size(1);
    toolkit::Logger logger;  // only passed along; its last line goes to a silent channel
    logger.add_channel(std::make_shared<ptt::test::RecordingLogChannel>("quiet"));
    for (size_t i = 0; i < row.records.size(); ++i) {
      const RecordAt& r = row.records[i];
      // Clock and record time move together, so any decision the channel takes from either one
      // points to the same day and second.
      now = logtest::local_time(kYear, kMonth, kDay + r.day, 10, 0, r.second);
      // The extra data is appended through a separate stream, so only the channel's own size check
      // can notice it. Row 3 shows the timing: the file grows at 30 s, the record at 61 s still
      // stays in index 00, and the one at 62 s opens 01.
      if (r.grow) {
        std::ofstream(channel.path(), std::ios::app) << std::string(1024 * 1024 + 1, 'g') << "\n";
      }
      channel.write(logger, record_at(now, "r" + std::to_string(i)));
      EXPECT_EQ(channel.path(), dir.path() + r.file) << "record " << i;
    }

    // Sorted because names_in returns sorted names.
    std::vector<std::string> expected = row.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    // Each record's text "r<i>" must sit after the "] " that ends the line prefix in the file it
    // was sent to. A later purge can remove that file, as in "max count 1 over a day change",
    // where day 0's file goes once day 1 opens.
    for (size_t i = 0; i < row.records.size(); ++i) {
      if (std::find(expected.begin(), expected.end(), row.records[i].file) == expected.end()) {
        continue;  // purged since
      }
      const std::string content = logtest::read_file(dir.path() + row.records[i].file);
      EXPECT_NE(content.find("] r" + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    // Files that were there before keep their content: opening appends.
    for (const std::string& name : row.expected) {
      // Only entries that existed before and survive are checked, and directories are skipped. Big
      // files also start with "old\n", so they pass too.
      if (std::find(row.existing.begin(), row.existing.end(), name) == row.existing.end()) continue;
      if (name.back() == '/') continue;
      EXPECT_EQ(logtest::read_file(dir.path() + name).substr(0, 4), "old\n") << name;
    }
  }
}

// The parent of the log directory is a regular file, so making the directory fails. The console
// channel on its own descriptor must keep getting every record while the file channel reports and
// retries.
TEST(FileChannel, UnopenableFileReportsAndConsoleGoesOnThenRetries) {
  logtest::TempDir dir;
  const std::string blocker = dir.path() + "blocker";
  logtest::write_file(blocker, "a file where the log directory should be");
  const std::string log_dir = blocker + "/log/";
  const std::string console_path = dir.path() + "console.txt";
  // A plain file serves as the console, so the console output can be read back. Colour is switched
  // off for it.
  const int console_fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(console_fd, 0);

  int64_t now = logtest::local_time(kYear, kMonth, kDay, 10);
  std::shared_ptr<toolkit::FileChannel> file;
  std::string err;
  {
    toolkit::Logger logger;
    logger.add_channel(
        std::make_shared<toolkit::ConsoleChannel>("ConsoleChannel", LogLevel::Trace, console_fd, false));
    file = std::make_shared<toolkit::FileChannel>("app", log_dir, LogLevel::Trace,
                                                  [&now] { return now; });
    logger.add_channel(file);
    // Captures standard error only around the two failing writes, so err holds just their reports.
    logtest::StderrCapture capture;
    logger.write(record_at(now, "first"));
    logger.write(record_at(now + 1, "second"));
    err = capture.text();
    // Both the mkdir and the open failed, so the channel still has no file.
    EXPECT_FALSE(file->can_write());

    // Once the directory can be made, the next size check (a minute later) opens the file.
    ::unlink(blocker.c_str());
    // The clock stays fixed and only the record time moves 62 s ahead. This is enough for the
    // retry that finds the blocker gone and opens the file.
    logger.write(record_at(now + 62, "third"));
    EXPECT_TRUE(file->can_write());
  }
  ::close(console_fd);

  // log_dir keeps its trailing '/', so the name joins it directly.
  const std::string path = log_dir + log_name(0, 0);
  EXPECT_NE(err.find("mkdir " + log_dir + " failed: not a directory"), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to open log file: " + path), std::string::npos) << err;
  const std::string console = logtest::read_file(console_path);
  EXPECT_NE(console.find("] first\n"), std::string::npos);
  EXPECT_NE(console.find("] second\n"), std::string::npos);
  EXPECT_NE(console.find("] third\n"), std::string::npos);
  const std::string content = logtest::read_file(path);
  // Records written while the file could not be opened are not replayed into it later.
  EXPECT_EQ(content.find("] first"), std::string::npos);
  EXPECT_NE(content.find("] third\n"), std::string::npos);
}

// A base channel without a path throws from open(). write() catches the same failure and prints
// its message instead of throwing.
TEST(FileChannelBase, EmptyPathThrowsFromOpenButNotFromWrite) {
  toolkit::FileChannelBase channel("base");
  try {
    channel.open();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Log file path must be set");
  }
  toolkit::Logger logger;
  logger.add_channel(std::make_shared<ptt::test::RecordingLogChannel>("quiet"));
  logtest::StderrCapture capture;
  EXPECT_NO_THROW(channel.write(logger, record_at(0, "x")));
  EXPECT_NE(capture.text().find("Log file path must be set"), std::string::npos);
}

// EXPECT_EXIT runs the block in a child process and matches the regex against the child's standard
// error. "calls 100" is the three bools printed as 1/0: only the first call sets up logging, and
// the later ones return false whatever their arguments.
TEST(InitLogging, SetsUpOnceConsoleFileAndWriterAndEndsTheFileWithAnEmptyLine) {
  logtest::TempDir dir;
  const std::string log_dir = dir.path() + "log/";
  EXPECT_EXIT(
      {
        const bool first = toolkit::init_logging(true, "", log_dir);  // prefix: exe_name()
        const bool second = toolkit::init_logging(true, "other", dir.path() + "other/");
        const bool third = toolkit::init_logging(false, "", "");
        LOG_INFO << "calls " << first << second << third;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[log_file_test.cpp:[0-9]+\\] calls 100");

  // The second call's directory was never created, so its arguments were ignored.
  EXPECT_FALSE(logtest::file_exists(dir.path() + "other"));
  const auto names = names_in(log_dir);
  ASSERT_EQ(names.size(), 1u);
  // The empty prefix became exe_name(), which is "log_test". The date is the real current date,
  // since init_logging runs on the system clock.
  EXPECT_EQ(names[0], "log_test_" + toolkit::format_local_time("%Y-%m-%d") + "_00.log");
  const auto lines = logtest::split_lines(logtest::read_file(log_dir + names[0]));
  // Exactly the statement's line plus the empty line written at exit.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("][info] ["), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("calls 100"), std::string::npos) << lines[0];
  // Written at exit by the main thread, after the writer is gone.
  EXPECT_NE(lines[1].find("][info] ["), std::string::npos) << lines[1];
  // The line ends right after the closing bracket of the source location, so its text is empty.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 2), "] ");
}

// The regex shows the console line still coming out, with the unnamed main thread shown as digits.
// The file check afterwards shows that disabling skips making the directory.
TEST(InitLogging, DisabledKeepsTheConsoleAndMakesNoDirectory) {
  logtest::TempDir dir;
  const std::string log_dir = dir.path() + "log/";
  EXPECT_EXIT(
      {
        toolkit::init_logging(false, "app", log_dir);
        LOG_INFO << "still on the console";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\]\\[info\\] \\[[0-9]+\\]\\[log_file_test.cpp:[0-9]+\\] still on the console");
  EXPECT_FALSE(logtest::file_exists(log_dir));
}

struct DateRow {
  const char* path;
  int year, month, day;  // 0: no date
};

// Looks only at the last path component, after a '/' or a backslash. Earlier directory dates are
// ignored, as in rows 2 and 7. A date must be whole "yyyy-mm-dd": "2026-3-05" and a month of 13
// are skipped for a later valid one, and a cut-off date gives 0.
TEST(DateInName, FindsTheFirstWholeDateInTheFileName) {
  const DateRow rows[] = {
      {"app_2026-03-05_00.log", 2026, 3, 5},
      {"/var/log/2020-01-01/app_2026-03-05_01.log", 2026, 3, 5},
      {"C:\\logs\\x_1999-12-31.log", 1999, 12, 31},
      {"2026-03-05", 2026, 3, 5},
      {"a2026-3-05_2026-04-06.log", 2026, 4, 6},
      {"app_2026-13-05_2026-02-01.log", 2026, 2, 1},
      {"/var/log/2020-01-01/app.log", 0, 0, 0},
      {"app_nodate.log", 0, 0, 0},
      {"2026-03-0", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const DateRow& row : rows) {
    SCOPED_TRACE(row.path);
    const int64_t expected =
        row.year == 0 ? 0 : logtest::local_time(row.year, row.month, row.day, 0, 0, 0, 0);
    EXPECT_EQ(toolkit::date_in_name(row.path), expected);
  }
}

// Midnight is tested in three different parts of the year, so a zone with seasonal offsets is
// checked under each offset it uses.
TEST(DayNumber, ChangesExactlyAtLocalMidnight) {
  for (int month : {1, 6, 11}) {
    SCOPED_TRACE(month);
    const int64_t midnight = logtest::local_time(2026, month, 15);
    const int64_t day = toolkit::day_number(midnight);
    EXPECT_EQ(toolkit::day_number(midnight - 1), day - 1);
    // 86399 is one second short of 24 h, the last second of the same day.
    EXPECT_EQ(toolkit::day_number(midnight + 86399), day);
    EXPECT_EQ(toolkit::day_number(logtest::local_time(2026, month, 16)), day + 1);
    // A date written into a name at noon and read back maps to the same day number as its
    // midnight.
    EXPECT_EQ(toolkit::day_number(toolkit::date_in_name("x_" + toolkit::format_local_time(
                                                            "%Y-%m-%d", midnight + 43200))),
              day);
  }
}

// An empty pattern gives an empty string. When the output does not fit, the pattern comes back
// unchanged. With no time given, the current time is used.
TEST(FormatLocalTime, FormatsOrReturnsThePatternWhenNothingFits) {
  const std::time_t t = static_cast<std::time_t>(logtest::local_time(2026, 3, 5, 14, 7, 9));
  EXPECT_EQ(toolkit::format_local_time("%Y%m%d%H%M%S", t), "20260305140709");
  EXPECT_EQ(toolkit::format_local_time("%Y-%m-%d_", t), "2026-03-05_");
  EXPECT_EQ(toolkit::format_local_time("", t), "");
  // Ten %c, each a full date-and-time text, give more than the function has room for.
  const std::string too_long = "%c%c%c%c%c%c%c%c%c%c";  // expands beyond its room
  EXPECT_EQ(toolkit::format_local_time(too_long, t), too_long);
  EXPECT_EQ(toolkit::format_local_time("%Y"), toolkit::format_local_time("%Y", std::time(nullptr)));
}

// Both test files build into one program named log_test. exe_dir() always ends with '/' so that
// appending the name gives exe_path().
TEST(ExePath, NamesThisTestProgram) {
  const std::string path = toolkit::exe_path();
  ASSERT_EQ(path.front(), '/');
  EXPECT_EQ(toolkit::exe_dir() + "log_test", path);
  EXPECT_EQ(toolkit::exe_dir().back(), '/');
  EXPECT_EQ(toolkit::exe_name(), "log_test");
}

// Only the directories up to the last '/' are made, never the file itself, and a repeated call
// still succeeds. On failure it prints one line, "mkdir <dir>/ failed: <text>".
TEST(FileHelpers, MakeParentDirsCreatesMissingLevelsAndReportsFailures) {
  logtest::TempDir dir;
  EXPECT_TRUE(toolkit::make_parent_dirs(dir.path() + "a/b/c/file.log"));
  EXPECT_TRUE(logtest::file_exists(dir.path() + "a/b/c"));
  EXPECT_FALSE(logtest::file_exists(dir.path() + "a/b/c/file.log"));
  EXPECT_TRUE(toolkit::make_parent_dirs(dir.path() + "a/b/c/file.log"));  // already there

  logtest::write_file(dir.path() + "f", "");
  logtest::StderrCapture capture;
  // "f" is a file, so "f/sub/" cannot be made, and exactly one report line appears.
  EXPECT_FALSE(toolkit::make_parent_dirs(dir.path() + "f/sub/x.log"));
  EXPECT_EQ(capture.text(), "mkdir " + dir.path() + "f/sub/ failed: not a directory\n");

  struct Row {
    int err;
    const char* text;
  };
  const Row rows[] = {{EACCES, "permission denied"},
                      {ENOENT, "no such file or directory"},
                      {ENOSPC, "no space left on device"},
                      {EROFS, "read-only file system"},
                      {9999, "Unknown system error 9999"},
                      {-4, "Unknown system error -4"}};
  // Known errno values give lower-case texts. Any other value, negative ones included, gives
  // "Unknown system error N".
  for (const Row& row : rows) EXPECT_EQ(toolkit::system_error_text(row.err), row.text);
}

// Checks the recursion and hidden flags, the early stop through a false return from the callback,
// a missing directory, and removal.
TEST(FileHelpers, ListDirSkipsHiddenRecursesAndStops) {
  logtest::TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "sub").c_str(), 0755), 0);
  logtest::write_file(dir.path() + "a.log", "");
  logtest::write_file(dir.path() + ".hidden", "");
  logtest::write_file(dir.path() + "sub/b.log", "");

  auto listing = [&](bool recurse, bool hidden) {
    std::vector<std::string> seen;
    EXPECT_TRUE(toolkit::list_dir(
        dir.path(),  // trailing '/' is dropped
        [&](const std::string& path, bool is_dir) {
          // Keeps the '/' that list_dir puts between the directory without its trailing slash and
          // the entry. For example, it yields "/a.log".
          seen.push_back(path.substr(dir.path().size() - 1) + (is_dir ? " dir" : ""));
          return true;
        },
        recurse, hidden));
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  // Without recursion "sub" is reported as a directory but its content is not. Without hidden
  // entries ".hidden" is skipped.
  EXPECT_EQ(listing(false, false), (std::vector<std::string>{"/a.log", "/sub dir"}));
  EXPECT_EQ(listing(true, true),
            (std::vector<std::string>{"/.hidden", "/a.log", "/sub dir", "/sub/b.log"}));

  int calls = 0;
  // The first call returns 1 < 1, which is false. The walk stops there even though recursion is
  // on, so calls stays 1.
  toolkit::list_dir(dir.path(), [&](const std::string&, bool) { return ++calls < 1; }, true, true);
  EXPECT_EQ(calls, 1);
  // A directory that cannot be opened makes list_dir return false.
  EXPECT_FALSE(toolkit::list_dir(dir.path() + "missing", [](const std::string&, bool) { return true; },
                                 false, false));

  EXPECT_TRUE(toolkit::remove_file(dir.path() + "a.log"));
  EXPECT_FALSE(logtest::file_exists(dir.path() + "a.log"));
  // Removing a path that is already gone still counts as success.
  EXPECT_TRUE(toolkit::remove_file(dir.path() + "a.log"));  // already gone
}

}  // namespace
