/*
 * Checks SilkCodec::silk_decode on real packets that SilkFile reads from the test vectors. It
 * checks the byte count returned for packets of one to several frames, and that decoding still
 * works after a large packet. It also checks the byte count and log line when the first frame
 * fails, and that a codec made with mode 1 decodes nothing. Each test collects log lines in a
 * ScopedLogCapture so it can assert on exact messages.
 */
#include "media/silk_codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log/log_capture.h"
#include "media/silk_file.h"

namespace ptt {
namespace {

using toolkit::LogLevel;

// Opens the file with mode 0, the read mode, and keeps up to count blocks. Reading stops early at
// the end of the file or at a bad block, so callers assert the size they got.
std::vector<SilkBlock> blocks_of(const std::string& name, size_t count) {
  SilkFile f((std::string(PTT_SILK_TEST_DATA) + "/" + name).c_str(), 0);
  std::vector<SilkBlock> out;
  SilkBlock b;
  while (out.size() < count && f.readBlock(b)) out.push_back(std::move(b));
  return out;
}

TEST(SilkCodec, DecodesEveryFrameOfAPacketInOneCall) {
  struct Row {
    const char* file;
    // The values step by 320 bytes, which is 160 16-bit samples, from row to row. For example,
    // 1600 is five times the single-frame 320, so every frame of a packet must come back from one
    // call.
    uint64_t bytes;  // per packet
  };
  const Row rows[] = {{"pub01_wasm_nb_8k.silk", 320},
                      {"pub06_sdk_16k_40ms_dtx.silk", 640},
                      {"pub07_sdk_12k_60ms_7kbps.silk", 960},
                      {"pub08_sdk_8k_80ms_fec.silk", 1280},
                      {"pub05_sdk_24k_100ms_fec.silk", 1600}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    test::ScopedLogCapture log;  // keeps the console quiet
    const auto blocks = blocks_of(r.file, 3);
    ASSERT_EQ(blocks.size(), 3u);
    SilkCodec codec(0);
    for (const SilkBlock& b : blocks) {
      int16_t* out = nullptr;
      // The return value is the number of bytes written, and out is set to point at the codec's
      // output.
      EXPECT_EQ(codec.silk_decode(b.payload.get(), b.octets, &out), r.bytes);
      EXPECT_NE(out, nullptr);
    }
  }
}

TEST(SilkCodec, BufferGrowsForLargePacketsAndKeepsWorking) {
  // 500 octets ask for 10000 samples, above the initial 8000.
  test::ScopedLogCapture log;
  auto blocks = blocks_of("pub05_sdk_24k_100ms_fec.silk", 2);
  ASSERT_EQ(blocks.size(), 2u);
  std::vector<uint8_t> padded(blocks[0].payload.get(), blocks[0].payload.get() + blocks[0].octets);
  padded.resize(500, 0);  // trailing bytes after the packet's frames are not read
  SilkCodec codec(0);
  int16_t* out = nullptr;
  // The first call has to enlarge the buffer and still return the full 1600 bytes. The second
  // call, with an ordinary packet, shows the decoder still works after the growth.
  EXPECT_EQ(codec.silk_decode(padded.data(), 500, &out), 1600u);
  EXPECT_EQ(codec.silk_decode(blocks[1].payload.get(), blocks[1].octets, &out), 1600u);
}

TEST(SilkCodec, FailedFirstFrameGivesNoBytesAndLogsTheCode) {
  test::ScopedLogCapture log;
  SilkCodec codec(0);
  // A packet of 1100 zero bytes fails on its first frame, so the call returns 0 bytes and logs the
  // decoder's code -11.
  std::vector<uint8_t> big(1100, 0);
  int16_t* out = nullptr;
  EXPECT_EQ(codec.silk_decode(big.data(), 1100, &out), 0u);
  EXPECT_TRUE(log->has(LogLevel::Error, "SilkDecoder decode failed, errno = -11"));
}

TEST(SilkCodec, OtherModesBuildNoDecoderAndDecodeNothing) {
  test::ScopedLogCapture log;
  // With mode 1 no decoder state is built, which state_size() reports as 0, and any payload
  // decodes to 0 bytes.
  SilkCodec codec(1);
  EXPECT_EQ(codec.state_size(), 0);
  const uint8_t payload[4] = {1, 2, 3, 4};
  int16_t* out = nullptr;
  EXPECT_EQ(codec.silk_decode(payload, 4, &out), 0u);
}

}  // namespace
}  // namespace ptt
