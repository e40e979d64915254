// The console executable without a display: one clear line and exit status 1, not an abort
// with a crash report; --help and --version answered without one.
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

struct ConsoleRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

ConsoleRun run_console(const ptt::test::TempDir& dir, const std::string& environment,
                       const std::string& arguments = std::string()) {
  const std::string command = "cd '" + dir.path() + "' && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                              environment + " '" + PTT_CONSOLE_PATH + "' " + arguments +
                              " 2>stderr.txt >stdout.txt";
  const int status = std::system(command.c_str());
  ConsoleRun run;
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  run.out = ptt::test::read_file(dir.file("stdout.txt"));
  run.err = ptt::test::read_file(dir.file("stderr.txt"));
  return run;
}

TEST(ConsoleStart, HelpAndVersionWithoutADisplay) {
  ptt::test::TempDir dir;
  ConsoleRun run = run_console(dir, "", "--help");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Usage: ptt-console ", 0), 0u) << run.out;
  EXPECT_EQ(run.err, "");
  run = run_console(dir, "", "--version");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("ptt-console ", 0), 0u) << run.out;
  // The toolkit's own options are not refused as unknown: the display check still decides.
  run = run_console(dir, "", "-platform xcb -style fusion");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err.rfind("ptt-console: no display to open", 0), 0u) << run.err;
}

TEST(ConsoleStart, WithoutADisplayOneLineAndStatusOne) {
  struct Row {
    const char* environment;
    const char* says;
  };
  const Row rows[] = {
      {"", "ptt-console: no display to open: DISPLAY is not set"},
      {"QT_QPA_PLATFORM=xcb", "ptt-console: no display to open: DISPLAY is not set"},
      // A display named but not there: the window system's own failure, in one line.
      {"DISPLAY=:97", "ptt-console: cannot start the window system: could not connect to display :97"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.environment);
    ptt::test::TempDir dir;
    const ConsoleRun run = run_console(dir, row.environment);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err.rfind(row.says, 0), 0u) << run.err;
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line: " << run.err;
    EXPECT_FALSE(ptt::test::file_exists(dir.file("crash.dmp")));
  }
}

}  // namespace
