// AudioTranscoding::silk_to_mp3 over the reference SILK vectors and the damaged ones: a valid
// 16000 Hz mono MP3 holding the decoded audio, partial audio for damaged files, and result 0
// with its log lines for everything that is not a conversion.
#include "media/audio_transcoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "log/log_capture.h"
#include "media/mp3_file_writer.h"
#include "mp3_probe.h"
#include "temp_dir.h"

namespace ptt {
namespace {

using toolkit::LogLevel;

const std::string kSilkData = PTT_SILK_TEST_DATA;

struct EncoderFacts {
  uint64_t delay = 0;
  uint64_t frame = 0;
};

EncoderFacts encoder_facts() {
  test::TempDir dir;
  Mp3FileWriter writer;
  EXPECT_TRUE(writer.open_mp3_writer(8000, 1, dir.file("facts.mp3")));
  writer.close_mp3_writer();
  return {static_cast<uint64_t>(writer.encoder_delay()),
          static_cast<uint64_t>(writer.frame_samples())};
}

std::vector<int16_t> read_pcm(const std::string& path) {
  const std::string bytes = test::read_file(path);
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

// Loudness per 20 ms of the reference (8000 Hz) against the MP3 (16000 Hz, after the encoder's
// delay): the same speech in the same place correlates closely, anything else does not.
double envelope_correlation(const std::vector<int16_t>& reference, const std::vector<float>& mp3,
                            size_t delay) {
  std::vector<double> a;
  std::vector<double> b;
  for (size_t block = 0; (block + 1) * 160 <= reference.size(); ++block) {
    double sum = 0;
    for (size_t i = block * 160; i < (block + 1) * 160; ++i) sum += double(reference[i]) * reference[i];
    a.push_back(std::sqrt(sum / 160) / 32768.0);
    b.push_back(test::rms(mp3, delay + block * 320, delay + (block + 1) * 320));
  }
  const double n = static_cast<double>(a.size());
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i] / n;
    mb += b[i] / n;
  }
  double cov = 0, va = 0, vb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    cov += (a[i] - ma) * (b[i] - mb);
    va += (a[i] - ma) * (a[i] - ma);
    vb += (b[i] - mb) * (b[i] - mb);
  }
  return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0.0;
}

// Converts `silk` and checks the MP3 carries exactly the audio of `pcm` (reference decode).
void expect_mp3_of(const std::string& silk, const std::string& pcm_path, const EncoderFacts& enc) {
  test::TempDir dir;
  const std::string mp3 = dir.file("out.mp3");
  AudioTranscoding transcoding;
  ASSERT_EQ(transcoding.silk_to_mp3(silk, mp3), 1);
  ASSERT_TRUE(test::file_exists(silk));  // the caller deletes it, not the transcoding

  const std::vector<int16_t> reference = read_pcm(pcm_path);
  ASSERT_FALSE(reference.empty());
  const auto probe = test::probe_mp3(mp3);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.format, "mp3");
  EXPECT_EQ(probe.sample_rate, 16000);
  EXPECT_EQ(probe.channels, 1);
  // Same duration: nothing missing, and no more than one MP3 frame beyond what the audio and
  // the encoder's start delay need.
  const uint64_t audio = 2 * reference.size();
  EXPECT_GE(probe.samples.size(), enc.delay + audio);
  EXPECT_LE(static_cast<uint64_t>(probe.packets), (enc.delay + audio + enc.frame - 1) / enc.frame + 1);
  EXPECT_GT(envelope_correlation(reference, probe.samples, enc.delay), 0.9);
}

TEST(AudioTranscoding, ReferenceVectorsBecomeTheirAudioAsMp3) {
  const EncoderFacts enc = encoder_facts();
  const char* vectors[] = {
      "pub01_wasm_nb_8k",       "pub02_wasm_mb_12k",         "pub03_wasm_wb_16k",
      "pub04_wasm_swb_24k",     "pub05_sdk_24k_100ms_fec",   "pub06_sdk_16k_40ms_dtx",
      "pub07_sdk_12k_60ms_7kbps", "pub08_sdk_8k_80ms_fec",   "pub09_sdk_48k_80kbps",
      "pub10_wasm_sweep_quiet", "pub11_sdk_rate_switch",
  };
  for (const char* name : vectors) {
    SCOPED_TRACE(name);
    expect_mp3_of(kSilkData + "/" + name + ".silk", kSilkData + "/" + name + ".pcm", enc);
  }
}

TEST(AudioTranscoding, DamagedFilesKeepTheAudioBeforeTheDamage) {
  const EncoderFacts enc = encoder_facts();
  struct Row {
    const char* name;
    const char* line;  // error line expected, "" for none
  };
  // Reading stops at a damaged block (the audio before it is kept); a block that does not
  // decode is skipped; a short tail is a normal end.
  const Row rows[] = {
      {"truncated_payload", " read block, read payload failed"},
      {"mode_invalid", " read block mode invalid"},
      {"zero_length", " read block octets = 0"},
      {"partial_header", ""},
      {"garbage_error", "silk decode error"},
      {"oversize_block", "silk decode error"},
      {"cut_multiframe", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScopedLogCapture log;
    const std::string base = kSilkData + "/bad/" + row.name;
    expect_mp3_of(base + ".silk", base + ".pcm", enc);
    if (*row.line != '\0') {
      EXPECT_TRUE(log->has(LogLevel::Error, row.line));
    }
    EXPECT_FALSE(log->has(LogLevel::Error, "open mp3 file writer failed."));
  }
}

TEST(AudioTranscoding, HeaderOnlyFileGivesOnlyTheEncoderFlush) {
  test::TempDir dir;
  test::ScopedLogCapture log;
  AudioTranscoding transcoding;
  EXPECT_EQ(transcoding.silk_to_mp3(kSilkData + "/bad/header_only.silk", dir.file("out.mp3")), 1);
  EXPECT_TRUE(log->has(LogLevel::Info, " read block ending"));
  // No audio in, no MP3 frame out: the encoder's flush has nothing to emit.
  EXPECT_TRUE(test::file_exists(dir.file("out.mp3")));
  EXPECT_EQ(test::read_file(dir.file("out.mp3")).size(), 0u);
}

TEST(AudioTranscoding, NotAConversionIsResultZero) {
  test::TempDir dir;
  test::write_file(dir.file("page.silk"),
                   "<html><head><title>404 Not Found</title></head><body>Not Found</body></html>");
  struct Row {
    const char* name;
    std::string silk;
    std::string mp3;
    std::vector<std::string> lines;
    bool mp3_left;  // whether an MP3 file may exist afterwards
  };
  const std::string missing_dir = dir.path() + "/no/such/dir/out.mp3";
  const Row rows[] = {
      {"error page saved as a voice message", dir.file("page.silk"), dir.file("a.mp3"),
       {"silk file readable failed"}, false},
      {"wrong header", kSilkData + "/bad/wrong_header.silk", dir.file("b.mp3"),
       {"silk file readable failed"}, false},
      {"other container", kSilkData + "/bad/v3_stream.silk", dir.file("c.mp3"),
       {"silk file readable failed"}, false},
      {"no such file", dir.file("absent.silk"), dir.file("d.mp3"), {"silk file readable failed"},
       false},
      {"target folder missing", kSilkData + "/pub01_wasm_nb_8k.silk", missing_dir,
       {"cannot open mp3 file ," + missing_dir, "open mp3 file writer failed."}, false},
      {"disk full", kSilkData + "/pub01_wasm_nb_8k.silk", "/dev/full",
       {"Mp3FileWriter: write mp3 file failed, /dev/full",
        "AudioTranscoding: mp3 file incomplete, /dev/full"},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScopedLogCapture log;
    AudioTranscoding transcoding;
    EXPECT_EQ(transcoding.silk_to_mp3(row.silk, row.mp3), 0);
    for (const auto& line : row.lines) EXPECT_TRUE(log->has(LogLevel::Error, line)) << line;
    if (!row.mp3_left) {
      EXPECT_FALSE(test::file_exists(row.mp3));
    }
  }
}

}  // namespace
}  // namespace ptt
