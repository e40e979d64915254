// Replays the receive-path fuzzer's seed corpus (and every crash input added to it) through
// the same entry function, so each stays a regression test in the normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "media_receive_entry.h"

namespace {

TEST(MediaReceiveFuzzCorpus, EverySeedRunsThrough) {
  const std::filesystem::path dir(POC_FUZZ_CORPUS_DIR);
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ptt::fuzz::run_media_receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++seeds;
  }
  EXPECT_GT(seeds, 0u) << dir;
}

}  // namespace
