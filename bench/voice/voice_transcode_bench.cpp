// SILK-to-MP3 speed in seconds of audio per second, on a 60-second wideband voice message (the
// 16 kHz vector's packets looped to 3000 x 20 ms): the whole conversion (read, decode, resample,
// encode, write) and, apart, the MP3 writer alone on the already decoded PCM.
//
//   voice_transcode_bench                        the benchmarks
//   voice_transcode_bench --make-fixture DIR     writes DIR/voice60.silk and DIR/voice60.pcm
//                                                (8000 Hz s16le) for the command-line comparison
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log_inner/logger_inner.h"
#include "media/audio_transcoding.h"
#include "media/mp3_file_writer.h"
#include "media/silk_codec.h"
#include "media/silk_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The 16 kHz vector's blocks repeated to 3000 packets of 20 ms, in the file container.
Bytes voice60_silk() {
  const Bytes src = read_all(std::string(PTT_SILK_TEST_DATA) + "/pub03_wasm_wb_16k.silk");
  std::vector<Bytes> blocks;
  for (size_t pos = 7; pos + 6 <= src.size();) {
    const size_t n = ((size_t{src[pos]} << 8) | src[pos + 1]) & 0x1FFF;
    if (n == 0 || pos + 6 + n > src.size()) break;
    blocks.emplace_back(src.begin() + static_cast<long>(pos), src.begin() + static_cast<long>(pos + 6 + n));
    pos += 6 + n;
  }
  Bytes out = {'#', '!', 'S', 'I', 'L', 'K', '\n'};
  for (size_t i = 0; i < 3000 && !blocks.empty(); ++i) {
    const Bytes& b = blocks[i % blocks.size()];
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

Bytes decode_to_pcm(const std::string& silk_path) {
  ptt::SilkFile file(silk_path.c_str(), 0);
  ptt::SilkCodec codec(0);
  ptt::SilkBlock block;
  Bytes pcm;
  while (file.readBlock(block)) {
    int16_t* out = nullptr;
    const uint64_t n = codec.silk_decode(block.payload.get(), block.octets, &out);
    const auto* p = reinterpret_cast<const uint8_t*>(out);
    pcm.insert(pcm.end(), p, p + n);
  }
  return pcm;
}

class Fixture {
 public:
  Fixture() {
    char pattern[] = "/tmp/ptt_voice_bench_XXXXXX";
    const char* made = mkdtemp(pattern);
    _dir = made != nullptr ? made : "/tmp";
    write_all(silk(), voice60_silk());
    _pcm = decode_to_pcm(silk());
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
  }
  std::string silk() const { return _dir + "/voice60.silk"; }
  std::string mp3() const { return _dir + "/voice60.mp3"; }
  const Bytes& pcm() const { return _pcm; }

 private:
  std::string _dir;
  Bytes _pcm;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_SilkToMp3_Voice60s(benchmark::State& state) {
  const Fixture& f = fixture();
  ptt::AudioTranscoding transcoding;
  for (auto _ : state) {
    if (transcoding.silk_to_mp3(f.silk(), f.mp3()) != 1) state.SkipWithError("not converted");
  }
  const double audio_s = static_cast<double>(f.pcm().size()) / 2 / 8000;
  state.counters["audio_s_per_s"] =
      benchmark::Counter(audio_s, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SilkToMp3_Voice60s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Mp3WriterOnly_Voice60s(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    ptt::Mp3FileWriter writer;
    if (!writer.open_mp3_writer(8000, 1, f.mp3())) state.SkipWithError("open failed");
    // In pieces of one 20 ms frame, as the transcoding delivers them.
    for (size_t done = 0; done < f.pcm().size(); done += 320) {
      writer.write_pcm(f.pcm().data() + done, std::min<size_t>(320, f.pcm().size() - done));
    }
    writer.close_mp3_writer();
  }
  const double audio_s = static_cast<double>(f.pcm().size()) / 2 / 8000;
  state.counters["audio_s_per_s"] =
      benchmark::Counter(audio_s, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Mp3WriterOnly_Voice60s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Logging would otherwise print every conversion's lines.
  toolkit::Logger::instance().set_level(toolkit::LogLevel::Off);
  if (argc == 3 && std::strcmp(argv[1], "--make-fixture") == 0) {
    const std::string dir = argv[2];
    write_all(dir + "/voice60.silk", voice60_silk());
    write_all(dir + "/voice60.pcm", decode_to_pcm(dir + "/voice60.silk"));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
