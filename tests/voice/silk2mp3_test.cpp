// silk2mp3: exit status 0 for a conversion, 1 when there was none, 2 on wrong use.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "mp3_probe.h"
#include "temp_dir.h"

namespace ptt {
namespace {

// The binary comes from the build-time SILK2MP3_PATH, and its output is discarded. A child that
// ends by a signal returns -1, which matches none of the statuses the test expects.
int run(const std::string& args) {
  const std::string command = std::string(SILK2MP3_PATH) + " " + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Silk2Mp3, ExitStatusTellsWhetherTheFileWasConverted) {
  test::TempDir dir;
  const std::string data = PTT_SILK_TEST_DATA;
  EXPECT_EQ(run(data + "/pub03_wasm_wb_16k.silk " + dir.file("a.mp3")), 0);
  const auto probe = test::probe_mp3(dir.file("a.mp3"));
  EXPECT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.sample_rate, 16000);

  EXPECT_EQ(run(data + "/bad/wrong_header.silk " + dir.file("b.mp3")), 1);
  EXPECT_FALSE(test::file_exists(dir.file("b.mp3")));
  // With the output path left out the call is wrong use, status 2, as opposed to status 1 for a
  // failed conversion.
  EXPECT_EQ(run(data + "/pub03_wasm_wb_16k.silk"), 2);
}

}  // namespace
}  // namespace ptt
