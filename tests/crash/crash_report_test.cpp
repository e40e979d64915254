// The crash report from a child process that fails on purpose: the process ends by the signal,
// and "crash.dmp" in its current directory names the signal, the thread and at least one frame.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

using ptt::test::TempDir;
using ptt::test::read_file;

struct ChildResult {
  int status = 0;
  std::string report;
  std::string err;
};

// Runs the crashing child in `dir` with core dumps off; waits for it to end.
ChildResult run_child(const char* mode, const TempDir& dir) {
  ChildResult result;
  const std::string err_path = dir.file("stderr.txt");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
    ::execl(CRASH_CHILD_PATH, CRASH_CHILD_PATH, mode, static_cast<char*>(nullptr));
    ::_exit(121);
  }
  EXPECT_GT(pid, 0);
  if (pid > 0) ::waitpid(pid, &result.status, 0);
  struct stat st {};
  if (::stat(dir.file("crash.dmp").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    result.report = read_file(dir.file("crash.dmp"));
  }
  result.err = read_file(err_path);
  return result;
}

// Runs a command and returns its standard output.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The line of `report` that starts with `prefix` (without its newline); empty when none does.
std::string line_starting(const std::string& report, const std::string& prefix) {
  const size_t at = report.rfind("\n" + prefix);
  if (at == std::string::npos) return std::string();
  const size_t begin = at + 1;
  return report.substr(begin, report.find('\n', begin) - begin);
}

// "  #0 0xADDR FILE +0xOFFSET" split into file and offset; false when the line is not so.
bool first_frame(const std::string& report, std::string* file, std::string* offset) {
  std::istringstream in(line_starting(report, "  #0 "));
  std::string index, address, plus_offset;
  if (!(in >> index >> address >> *file >> plus_offset)) return false;
  if (address.rfind("0x", 0) != 0 || plus_offset.rfind("+0x", 0) != 0) return false;
  *offset = plus_offset.substr(1);
  return true;
}

struct CrashRow {
  const char* mode;
  int signal;
  const char* signal_line;
  const char* other_line;  // the start of a further line the report must hold
  const char* other_end;   // and its end
};

const CrashRow kRows[] = {
    {"segv", SIGSEGV, "signal: 11 (SIGSEGV)", "code: ", "2 (SEGV_ACCERR)"},
    {"abort", SIGABRT, "signal: 6 (SIGABRT)", "code: ", "-6 (SI_TKILL)"},
    {"exception", SIGABRT, "signal: 6 (SIGABRT)", "reason: ",
     "uncaught exception of type std::runtime_error: deliberate failure"},
    {"thread", SIGSEGV, "signal: 11 (SIGSEGV)", "thread: ", " (crash-worker)"},
    {"overflow", SIGSEGV, "signal: 11 (SIGSEGV)", "thread: ", " (deep-worker)"},
};

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(CrashReport, ChildEndsByItsSignalAndLeavesAReport) {
  for (const CrashRow& row : kRows) {
    SCOPED_TRACE(row.mode);
    TempDir dir;
    const ChildResult child = run_child(row.mode, dir);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status << "\n" << child.err;
    EXPECT_EQ(WTERMSIG(child.status), row.signal);
    ASSERT_FALSE(child.report.empty()) << child.err;
    EXPECT_EQ(line_starting(child.report, "signal: "), row.signal_line);
    EXPECT_TRUE(ends_with(line_starting(child.report, row.other_line), row.other_end)) << child.report;
    std::string file, offset;
    EXPECT_TRUE(first_frame(child.report, &file, &offset)) << child.report;
    EXPECT_NE(child.report.find("memory map:\n"), std::string::npos);
    EXPECT_NE(child.report.find("end of report\n"), std::string::npos);
    EXPECT_NE(child.err.find("report written to crash.dmp"), std::string::npos) << child.err;
  }
}

// The faulting address is the one touched, and the first frame, looked up the way the README
// says, is the function that touched it.
TEST(CrashReport, SegfaultReportLeadsToTheFaultingFunction) {
  TempDir dir;
  const ChildResult child = run_child("segv", dir);
  ASSERT_TRUE(WIFSIGNALED(child.status));
  std::string touched = read_file(dir.file("address.txt"));
  ASSERT_FALSE(touched.empty());
  touched.pop_back();  // newline
  EXPECT_EQ(std::stoull(line_starting(child.report, "address: ").substr(9), nullptr, 16),
            std::stoull(touched, nullptr, 16));

  std::string file, offset;
  ASSERT_TRUE(first_frame(child.report, &file, &offset)) << child.report;
  EXPECT_EQ(file, CRASH_CHILD_PATH);
  const std::string where = command_output("addr2line -f -C -e '" + file + "' " + offset);
  EXPECT_NE(where.find("crash_by_segfault"), std::string::npos) << where;
}

// A report that cannot be written still ends the process by its signal, with a line saying so.
TEST(CrashReport, UnwritableDirectoryStillEndsBySignal) {
  TempDir dir;
  // A directory in the file's place stops root too, whom file modes do not.
  ASSERT_EQ(::mkdir(dir.file("crash.dmp").c_str(), 0700), 0);
  const ChildResult child = run_child("abort", dir);
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
  EXPECT_NE(child.err.find("cannot write crash.dmp"), std::string::npos) << child.err;
}

}  // namespace
