// The silk2pcm program end to end: exit codes, the PCM file and the summary line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Joins a name onto the test-data directory that the build passes in as PTT_SILK_TEST_DATA.
std::string data_path(const std::string& name) { return std::string(PTT_SILK_TEST_DATA) + "/" + name; }

// A missing or unreadable file gives an empty vector, because the failed stream makes both
// iterators equal at once.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ToolRun {
  int exit_code;
  std::string out;
};

// Runs the tool through the shell and collects only its stdout, since stderr is sent to /dev/null.
// The exit code comes from the pclose status.
ToolRun run_tool(const std::string& args) {
  const std::string cmd = std::string(PTT_SILK2PCM) + " " + args + " 2>/dev/null";
  ToolRun r{-1, {}};
  // If popen fails, the result stays {-1, ""}, which every nonzero exit check still counts as a
  // failure.
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p)) r.out += buf;
    const int status = ::pclose(p);
    // A child killed by a signal has no exit status, so it is reported as -1 rather than 0.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

TEST(Silk2Pcm, WritesThePcmAndASummary) {
  // The process id in the name keeps runs of this test in parallel from writing the same file.
  const std::string out = "/tmp/silk2pcm_test_" + std::to_string(::getpid()) + ".pcm";
  const ToolRun r = run_tool(data_path("bad/garbage_error.silk") + " " + out);
  EXPECT_EQ(r.exit_code, 0);
  // The line must report 41 blocks, one of them skipped, and 40 frames. Failing to decode one
  // block drops it from the output without failing the run.
  EXPECT_NE(r.out.find("41 blocks (1 skipped), 40 frames, 0.80 s"), std::string::npos) << r.out;
  EXPECT_TRUE(read_file(out) == read_file(data_path("bad/garbage_error.pcm")));
  std::remove(out.c_str());
}

TEST(Silk2Pcm, FailsOnUnreadableInputAndBadArguments) {
  const std::string out = "/tmp/silk2pcm_test_bad_" + std::to_string(::getpid()) + ".pcm";
  // The cases are a bad header, a missing input, an output path whose directory does not exist,
  // and no arguments at all.
  EXPECT_NE(run_tool(data_path("bad/wrong_header.silk") + " " + out).exit_code, 0);
  EXPECT_NE(run_tool(data_path("no_such_file.silk") + " " + out).exit_code, 0);
  EXPECT_NE(run_tool(data_path("pub01_wasm_nb_8k.silk") + " /nonexistent_dir/x.pcm").exit_code, 0);
  EXPECT_NE(run_tool("").exit_code, 0);
  EXPECT_TRUE(read_file(out).empty());  // nothing written for an unreadable input
}

}  // namespace
