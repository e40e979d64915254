#include "media/silk/silk_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "silk_test_util.h"

namespace ptt {
namespace {

using silk_test::data_path;
using silk_test::packets_of;
using silk_test::read_file;

class Decoder {
 public:
  Decoder() {
    int32_t size = 0;
    EXPECT_EQ(silk::get_decoder_size(&size), 0);
    _state.reset(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
    EXPECT_EQ(silk::init_decoder(_state.get()), 0);
    std::memset(&control, 0, sizeof(control));
    control.api_sample_rate = 8000;
  }

  // Decodes every frame of a packet the way the codec wrapper does; returns the first error.
  // keep_failed also keeps the frame a failed call concealed.
  int decode_packet(const std::vector<uint8_t>& p, std::vector<int16_t>* pcm, int* frames = nullptr,
                    bool keep_failed = false) {
    int n = 0;
    for (;;) {
      int16_t buf[480];
      int16_t produced = 0;
      const int ret = silk::decode(_state.get(), &control, 0, p.data(), static_cast<int32_t>(p.size()), buf, &produced);
      if (ret != 0) {
        if (keep_failed) pcm->insert(pcm->end(), buf, buf + produced);
        return ret;
      }
      pcm->insert(pcm->end(), buf, buf + produced);
      ++n;
      if (frames) *frames = n;
      if (control.more_internal_decoder_frames == 0 || n > 10) return 0;
    }
  }

  int conceal(std::vector<int16_t>* pcm) {
    int16_t buf[480];
    int16_t produced = 0;
    const int ret = silk::decode(_state.get(), &control, 1, nullptr, 0, buf, &produced);
    pcm->insert(pcm->end(), buf, buf + produced);
    return ret;
  }

  void* state() { return _state.get(); }

  silk::DecoderControl control;

 private:
  std::unique_ptr<uint64_t[]> _state;
};

std::vector<uint8_t> as_bytes(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> out;
  out.reserve(pcm.size() * 2);
  for (int16_t s : pcm) {
    out.push_back(static_cast<uint8_t>(s & 0xFF));
    out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
  }
  return out;
}

// Each vector covers a different path: internal rate, resampler, frames per packet, redundancy,
// DTX gaps, very low and very high rates, and rate switches inside one stream.
const char* const kVectors[] = {
    "pub01_wasm_nb_8k",        "pub02_wasm_mb_12k",        "pub03_wasm_wb_16k",
    "pub04_wasm_swb_24k",      "pub05_sdk_24k_100ms_fec",  "pub06_sdk_16k_40ms_dtx",
    "pub07_sdk_12k_60ms_7kbps", "pub08_sdk_8k_80ms_fec",   "pub09_sdk_48k_80kbps",
    "pub10_wasm_sweep_quiet",  "pub11_sdk_rate_switch",
};

class SilkVector : public ::testing::TestWithParam<const char*> {};

TEST_P(SilkVector, DecodesByteForByte) {
  const std::string name = GetParam();
  const auto file = read_file(data_path(name + ".silk"));
  const auto expected = read_file(data_path(name + ".pcm"));
  ASSERT_FALSE(file.empty());
  ASSERT_FALSE(expected.empty());
  Decoder dec;
  std::vector<int16_t> pcm;
  for (const auto& p : packets_of(file)) ASSERT_EQ(dec.decode_packet(p, &pcm), 0);
  const auto got = as_bytes(pcm);
  ASSERT_EQ(got.size(), expected.size());
  size_t first_diff = got.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != expected[i]) {
      first_diff = i;
      break;
    }
  }
  EXPECT_EQ(first_diff, got.size()) << "first differing sample " << first_diff / 2;
}

INSTANTIATE_TEST_SUITE_P(All, SilkVector, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Fixtures decoded by an independent build of the reference: a synthetic signal at two rates,
// and damaged streams whose concealed frames (kept here) must match too.
TEST(SilkDecoder, MatchesTheIndependentOracle) {
  struct Row { const char* name; bool damaged; };
  const Row rows[] = {{"synth_12k", false}, {"synth_48k", false},
                      {"corrupt_pub10_wasm_sweep_quiet", true}, {"corrupt_pub05_sdk_24k_100ms_fec", true},
                      {"corrupt_pub11_sdk_rate_switch", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto packets = packets_of(read_file(data_path(std::string("oracle/") + r.name + ".silk")));
    ASSERT_FALSE(packets.empty());
    Decoder dec;
    std::vector<int16_t> pcm;
    int failures = 0;
    for (const auto& p : packets) {
      const int ret = dec.decode_packet(p, &pcm, nullptr, true);
      if (ret != 0) ++failures;
      EXPECT_TRUE(ret == 0 || (r.damaged && ret == silk::kDecPayloadError)) << ret;
    }
    if (r.damaged) {
      EXPECT_GT(failures, 5);
    }
    EXPECT_TRUE(as_bytes(pcm) == read_file(data_path(std::string("oracle/") + r.name + ".pcm")));
  }
}

TEST(SilkDecoder, StateFitsIn16KiB) {
  int32_t size = 0;
  ASSERT_EQ(silk::get_decoder_size(&size), 0);
  EXPECT_GT(size, 0);
  EXPECT_LE(size, 16 * 1024);
}

TEST(SilkDecoder, ReportsFramesPerPacketAndMoreFrames) {
  // pub07: three frames per packet; pub05: five, with redundancy after the last frame.
  struct Row { const char* name; int frames; };
  const Row rows[] = {{"pub07_sdk_12k_60ms_7kbps", 3}, {"pub05_sdk_24k_100ms_fec", 5}, {"pub01_wasm_nb_8k", 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto packets = packets_of(read_file(data_path(std::string(row.name) + ".silk")));
    ASSERT_FALSE(packets.empty());
    Decoder dec;
    std::vector<int16_t> pcm;
    int frames = 0;
    ASSERT_EQ(dec.decode_packet(packets[0], &pcm, &frames), 0);
    EXPECT_EQ(frames, row.frames);
    EXPECT_EQ(pcm.size(), static_cast<size_t>(160 * row.frames));
    EXPECT_EQ(dec.control.frames_per_packet, row.frames);
    EXPECT_EQ(dec.control.more_internal_decoder_frames, 0);
    EXPECT_EQ(dec.control.frame_size, 160);
  }
}

TEST(SilkDecoder, ConcealsLostAndOversizeFramesWithAFullFrame) {
  const auto packets = packets_of(read_file(data_path("pub04_wasm_swb_24k.silk")));
  ASSERT_GT(packets.size(), 30u);
  Decoder dec;
  std::vector<int16_t> pcm;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(dec.decode_packet(packets[static_cast<size_t>(i)], &pcm), 0);
  pcm.clear();
  EXPECT_EQ(dec.conceal(&pcm), 0);
  EXPECT_EQ(pcm.size(), 160u);

  std::vector<uint8_t> oversize = packets[20];
  oversize.resize(1025, 0);
  pcm.clear();
  EXPECT_EQ(dec.decode_packet(oversize, &pcm), silk::kDecPayloadTooLarge);
  // Decoding goes on normally afterwards.
  for (int i = 21; i < 30; ++i) ASSERT_EQ(dec.decode_packet(packets[static_cast<size_t>(i)], &pcm), 0);
  EXPECT_EQ(pcm.size(), 9u * 160u);
}

// Frames lost (or undecodable) before the decoder has seen any pitch: the concealment must
// still use a lag its long-term filter can reach, for the lost frames themselves and for the
// unvoiced frame eased in after them (a fresh decoder counts the previous frame as voiced).
// Checking builds stop on the filter's reach check; a lag of 1 at 24 kHz read past the state.
TEST(SilkDecoder, ConcealsBeforeAnyPitchIsKnown) {
  const auto swb = packets_of(read_file(data_path("pub04_wasm_swb_24k.silk")));  // starts unvoiced
  ASSERT_GT(swb.size(), 2u);
  const std::vector<uint8_t> garbage(10, 0xFF);  // fails to decode, so it is concealed
  const std::vector<uint8_t> lost;
  struct Row {
    const char* name;
    std::vector<std::vector<uint8_t>> calls;
  };
  const Row rows[] = {
      // Long enough for the concealment's lag drift to run over many subframes.
      {"lost from the start", std::vector<std::vector<uint8_t>>(12, lost)},
      {"undecodable first payload", {garbage, swb[0]}},
      {"lost, then unvoiced", {lost, swb[0], swb[1], lost, swb[2]}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Decoder dec;
    for (const auto& call : r.calls) {
      std::vector<int16_t> pcm;
      if (call.empty()) {
        EXPECT_EQ(dec.conceal(&pcm), 0);
      } else {
        EXPECT_EQ(dec.decode_packet(call, &pcm, nullptr, true), call == garbage ? silk::kDecPayloadError : 0);
      }
      EXPECT_EQ(pcm.size(), 160u);
    }
  }
}

TEST(SilkDecoder, RejectsOutputRatesOtherThan8000) {
  const auto packets = packets_of(read_file(data_path("pub01_wasm_nb_8k.silk")));
  ASSERT_FALSE(packets.empty());
  for (int32_t rate : {0, 7999, 16000, 48000}) {
    Decoder dec;
    dec.control.api_sample_rate = rate;
    int16_t buf[480];
    int16_t produced = 77;
    EXPECT_EQ(silk::decode(dec.state(), &dec.control, 0, packets[0].data(),
                           static_cast<int32_t>(packets[0].size()), buf, &produced),
              silk::kDecInvalidSamplingFrequency);
    EXPECT_EQ(produced, 0);
  }
}

TEST(SilkDecoder, SurvivesRandomAndTruncatedPayloads) {
  // Any bytes decode or fail cleanly, always with at most one frame per call and a bounded loop.
  std::mt19937 rng(1234);
  Decoder dec;
  const auto packets = packets_of(read_file(data_path("pub05_sdk_24k_100ms_fec.silk")));
  ASSERT_GT(packets.size(), 10u);
  std::vector<int16_t> pcm;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> p;
    if (round % 2) {
      p.resize(rng() % 300);
      for (auto& b : p) b = static_cast<uint8_t>(rng());
    } else {
      p = packets[rng() % packets.size()];
      p.resize(rng() % (p.size() + 1));
    }
    pcm.clear();
    int frames = 0;
    const int ret = dec.decode_packet(p, &pcm, &frames);
    EXPECT_TRUE(ret == 0 || ret == silk::kDecPayloadError) << ret;
    EXPECT_LE(frames, 5);
    EXPECT_EQ(pcm.size(), static_cast<size_t>(160 * frames));
  }
}

}  // namespace
}  // namespace ptt
