// ByteRingBuffer: order across wrap-around and growth, the read rules, growth sizes.
#include "media/byte_ring_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ptt {
namespace {

// One step: write `write` (if any), then read `read_n` bytes expecting `expect` (or failure).
struct Step {
  // The bytes to write first; an empty string writes nothing, and that write is still expected to
  // succeed.
  const char* write;
  size_t read_n;
  bool read_ok;
  const char* expect;
  // Both values are checked after the step's write and read have run.
  size_t size_after;
  size_t capacity_after;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

// In the growth script, capacity 4 holds "cd" with "ef" wrapped to the front; writing "gh" needs 6
// bytes, and the reads must still come out as "cdefgh".
const Script kScripts[] = {
    {"reads come out in write order",
     {{"abc", 0, true, "", 3, 3}, {"de", 4, true, "abcd", 1, 5}, {"", 1, true, "e", 0, 5}}},
    {"a write and a read that cross the end keep their order",
     {{"abcd", 4, true, "abcd", 0, 4}, {"x", 1, true, "x", 0, 4}, {"wxyz", 4, true, "wxyz", 0, 4}}},
    {"growth while wrapped unwraps the stored bytes first",
     {{"abcd", 2, true, "ab", 2, 4}, {"ef", 0, true, "", 4, 4}, {"gh", 6, true, "cdefgh", 0, 6}}},
    {"growth adds exactly what is missing",
     {{"ab", 0, true, "", 2, 2}, {"cde", 0, true, "", 5, 5}, {"f", 0, true, "", 6, 6}}},
    {"reading more than stored fails and takes nothing",
     {{"abc", 4, false, "", 3, 3}, {"", 3, true, "abc", 0, 3}}},
    {"reading nothing succeeds, also when empty with no buffer",
     {{"", 0, true, "", 0, 0}, {"", 1, false, "", 0, 0}}},
    {"steady use stops allocating",
     {{"abcd", 4, true, "abcd", 0, 4}, {"efgh", 4, true, "efgh", 0, 4}, {"ijk", 3, true, "ijk", 0, 4}}},
};

TEST(ByteRingBuffer, ScriptsOfWritesAndReads) {
  for (const auto& script : kScripts) {
    SCOPED_TRACE(script.name);
    ByteRingBuffer ring;
    int index = 0;
    for (const auto& step : script.steps) {
      SCOPED_TRACE(index++);
      const std::string in = step.write;
      EXPECT_TRUE(ring.write(in.data(), in.size()));
      // Filled with '?' so bytes that a read did not write stay visible in the comparison.
      std::string out(step.read_n, '?');
      // A zero-length read is also done on an empty string, so the buffer must accept a read of
      // nothing.
      EXPECT_EQ(ring.read(&out[0], step.read_n), step.read_ok);
      if (step.read_ok) {
        EXPECT_EQ(out, step.expect);
      }
      EXPECT_EQ(ring.size(), step.size_after);
      EXPECT_EQ(ring.capacity(), step.capacity_after);
    }
  }
}

TEST(ByteRingBuffer, SkipDropsTheOldestBytesAcrossTheWrap) {
  ByteRingBuffer ring;
  ASSERT_TRUE(ring.write("abcd", 4));
  char two[2];
  ASSERT_TRUE(ring.read(two, 2));
  ASSERT_TRUE(ring.write("ef", 2));  // wraps
  // Only 4 bytes are stored (c, d, e, f), so skipping 5 must fail and drop nothing.
  EXPECT_FALSE(ring.skip(5));
  EXPECT_TRUE(ring.skip(3));  // c, d, e
  char last = 0;
  ASSERT_TRUE(ring.read(&last, 1));
  EXPECT_EQ(last, 'f');
  EXPECT_EQ(ring.size(), 0u);
}

}  // namespace
}  // namespace ptt
