// Mp3FileWriter: every sample reaches the encoder and the file decodes back; the last frame is
// silence after the audio; open, use and write failures with their log lines.
#include "media/mp3_file_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "log/log_capture.h"
#include "mp3_probe.h"
#include "temp_dir.h"

namespace ptt {
namespace {

using test::probe_mp3;
using toolkit::LogLevel;

std::vector<int16_t> tone(int samples, int channels, double amplitude) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples) * channels);
  for (int i = 0; i < samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      pcm[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440 * i / 8000.0));
    }
  }
  return pcm;
}

// Feeds the PCM in pieces of `piece` bytes, like SILK blocks arriving one by one.
void feed(Mp3FileWriter& writer, const std::vector<int16_t>& pcm, size_t piece) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = pcm.size() * 2;
  for (size_t done = 0; done < total; done += piece) {
    ASSERT_TRUE(writer.write_pcm(bytes + done, std::min(piece, total - done)));
  }
}

struct StreamRow {
  int samples;  // at 8000 Hz, per channel
  int channels;
  size_t piece;  // bytes per write_pcm
};

// One sample; exactly one frame's input; one more (a remainder of one sample); SILK-sized
// pieces with a remainder; a whole second; stereo input.
const StreamRow kStreamRows[] = {
    {1, 1, 2}, {288, 1, 576}, {289, 1, 320}, {2900, 1, 320}, {8000, 1, 1600}, {1000, 2, 640},
};

TEST(Mp3FileWriter, EverySampleIsEncodedAndTheFileDecodesBack) {
  test::TempDir dir;
  for (const auto& row : kStreamRows) {
    SCOPED_TRACE(::testing::Message() << row.samples << " samples x" << row.channels);
    const std::string path = dir.file("out.mp3");
    Mp3FileWriter writer;
    ASSERT_TRUE(writer.open_mp3_writer(8000, row.channels, path));
    feed(writer, tone(row.samples, row.channels, 8000), row.piece);
    ASSERT_TRUE(writer.close_mp3_writer());

    // n samples at 8000 Hz are 2n at 16000 Hz, the remainder included.
    const uint64_t audio = 2ull * static_cast<uint64_t>(row.samples);
    EXPECT_EQ(writer.samples_encoded(), audio);

    const auto probe = probe_mp3(path, /*detect=*/false);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.sample_rate, 16000);
    EXPECT_EQ(probe.channels, 1);
    // Nothing lost; at most one MP3 frame more than the audio and the encoder's start delay
    // need (the last frame's padding).
    const uint64_t delay = static_cast<uint64_t>(writer.encoder_delay());
    const uint64_t frame = static_cast<uint64_t>(writer.frame_samples());
    EXPECT_GE(probe.samples.size(), delay + audio);
    EXPECT_LE(static_cast<uint64_t>(probe.packets), (delay + audio + frame - 1) / frame + 1);
  }
}

TEST(Mp3FileWriter, RecordsTheEncoderItUses) {
  test::TempDir dir;
  Mp3FileWriter writer;
  ASSERT_TRUE(writer.open_mp3_writer(8000, 1, dir.file("out.mp3")));
  feed(writer, tone(8000, 1, 8000), 320);
  ASSERT_TRUE(writer.close_mp3_writer());
  const auto probe = probe_mp3(dir.file("out.mp3"));
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.format, "mp3");
  EXPECT_GT(writer.frame_samples(), 0);
  EXPECT_GT(probe.bit_rate, 0);
  // The bit rate is left to the encoder.
  EXPECT_EQ(writer.bit_rate(), 0);
  RecordProperty("encoder", writer.encoder_name());
  RecordProperty("bit_rate", std::to_string(probe.bit_rate));
  std::printf("encoder %s, frame %d samples, delay %d, default bit rate %lld bit/s\n",
              writer.encoder_name().c_str(), writer.frame_samples(), writer.encoder_delay(),
              static_cast<long long>(probe.bit_rate));
}

TEST(Mp3FileWriter, LastPartialFrameIsSilenceAfterTheAudio) {
  test::TempDir dir;
  // A loud tone whose last frame holds only a few dozen samples: anything but silence after
  // them (say, the previous frame's samples) would decode loud.
  const int samples = 288 * 10 + 20;
  Mp3FileWriter writer;
  ASSERT_TRUE(writer.open_mp3_writer(8000, 1, dir.file("out.mp3")));
  feed(writer, tone(samples, 1, 16000), 320);
  ASSERT_TRUE(writer.close_mp3_writer());
  const auto probe = probe_mp3(dir.file("out.mp3"), false);
  ASSERT_TRUE(probe.ok) << probe.error;
  const size_t start = static_cast<size_t>(writer.encoder_delay());
  const size_t end = start + 2 * samples;
  const double loud = test::rms(probe.samples, start + 576, end - 64);
  const double after = test::rms(probe.samples, end + 64, probe.samples.size());
  EXPECT_GT(loud, 0.3);
  EXPECT_GT(probe.samples.size(), end + 256);  // there is a stretch after the audio to look at
  EXPECT_LT(after, loud / 20);
}

TEST(Mp3FileWriter, OpenFailuresLogAndLeaveNoFile) {
  test::TempDir dir;
  struct Row {
    int rate;
    int channels;
    std::string path;
    std::string line;
  };
  const std::string missing = dir.path() + "/no/such/dir/out.mp3";
  const Row rows[] = {
      {8000, 1, missing, "cannot open mp3 file ," + missing},
      {44100, 1, dir.file("a.mp3"), "Mp3FileWriter: unsupported input, sampleRate:44100, channels:1"},
      {0, 1, dir.file("b.mp3"), "Mp3FileWriter: unsupported input, sampleRate:0, channels:1"},
      {8000, 3, dir.file("c.mp3"), "Mp3FileWriter: unsupported input, sampleRate:8000, channels:3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    test::ScopedLogCapture log;
    Mp3FileWriter writer;
    EXPECT_FALSE(writer.open_mp3_writer(row.rate, row.channels, row.path));
    EXPECT_TRUE(log->has(LogLevel::Error, row.line));
    EXPECT_FALSE(log->has_containing(LogLevel::Info, "mp3 codec opened"));
    EXPECT_FALSE(test::file_exists(row.path));
    // A writer that did not open refuses work instead of encoding into nothing.
    const uint8_t pcm[4] = {0};
    EXPECT_FALSE(writer.write_pcm(pcm, sizeof(pcm)));
    EXPECT_FALSE(writer.close_mp3_writer());
    EXPECT_EQ(log->count(LogLevel::Error, "mp3 encode failed,  codec not opened"), 2u);
  }
}

TEST(Mp3FileWriter, OpenLogsTheInputAndCloseEndsTheWriter) {
  test::TempDir dir;
  test::ScopedLogCapture log;
  Mp3FileWriter writer;
  ASSERT_TRUE(writer.open_mp3_writer(8000, 1, dir.file("out.mp3")));
  EXPECT_TRUE(log->has(LogLevel::Info, "mp3 codec opened, sampleRate:8000, channels:1"));
  ASSERT_TRUE(writer.close_mp3_writer());
  const uint8_t pcm[4] = {0};
  EXPECT_FALSE(writer.write_pcm(pcm, sizeof(pcm)));
  EXPECT_TRUE(log->has(LogLevel::Error, "mp3 encode failed,  codec not opened"));
}

TEST(Mp3FileWriter, AFailedDiskWriteFailsTheClose) {
  test::ScopedLogCapture log;
  Mp3FileWriter writer;
  ASSERT_TRUE(writer.open_mp3_writer(8000, 1, "/dev/full"));
  feed(writer, tone(16000, 1, 8000), 320);
  EXPECT_FALSE(writer.close_mp3_writer());
  EXPECT_EQ(log->count(LogLevel::Error, "Mp3FileWriter: write mp3 file failed, /dev/full"), 1u);
}

}  // namespace
}  // namespace ptt
