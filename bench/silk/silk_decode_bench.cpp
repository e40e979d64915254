// Decode speed of our SILK decoder in seconds of audio per CPU second, on a 60-second
// wideband stream (the 16 kHz vector's packets looped), on the whole vector set and on each
// vector alone.
// run_silk_bench.py runs this and silk-wasm's decode of the same streams in one go.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "media/silk/silk_decoder.h"

namespace {

using Packet = std::vector<uint8_t>;

std::vector<Packet> packets_of(const std::string& name) {
  std::ifstream in(std::string(PTT_SILK_TEST_DATA) + "/" + name + ".silk", std::ios::binary);
  const std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Packet> out;
  size_t pos = 7;
  while (pos + 6 <= d.size()) {
    const size_t n = ((size_t{d[pos]} << 8) | d[pos + 1]) & 0x1FFF;
    if (n == 0 || pos + 6 + n > d.size()) break;
    out.emplace_back(d.begin() + static_cast<long>(pos + 6), d.begin() + static_cast<long>(pos + 6 + n));
    pos += 6 + n;
  }
  return out;
}

const char* const kVectors[] = {
    "pub01_wasm_nb_8k",        "pub02_wasm_mb_12k",        "pub03_wasm_wb_16k",
    "pub04_wasm_swb_24k",      "pub05_sdk_24k_100ms_fec",  "pub06_sdk_16k_40ms_dtx",
    "pub07_sdk_12k_60ms_7kbps", "pub08_sdk_8k_80ms_fec",   "pub09_sdk_48k_80kbps",
    "pub10_wasm_sweep_quiet",  "pub11_sdk_rate_switch",
};

// Decodes the streams with a fresh decoder each; returns the samples produced.
size_t decode_all(const std::vector<std::vector<Packet>>& streams, uint64_t* state, int16_t* out) {
  size_t samples = 0;
  for (const auto& stream : streams) {
    ptt::silk::init_decoder(state);
    ptt::silk::DecoderControl control{};
    control.api_sample_rate = 8000;
    for (const Packet& p : stream) {
      do {
        int16_t n = 0;
        if (ptt::silk::decode(state, &control, 0, p.data(), static_cast<int32_t>(p.size()), out, &n) != 0) break;
        samples += static_cast<size_t>(n);
      } while (control.more_internal_decoder_frames);
    }
  }
  return samples;
}

void run(benchmark::State& state, const std::vector<std::vector<Packet>>& streams) {
  int32_t size = 0;
  ptt::silk::get_decoder_size(&size);
  std::unique_ptr<uint64_t[]> dec(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
  int16_t out[480];
  size_t samples = 0;
  for (auto _ : state) {
    samples = decode_all(streams, dec.get(), out);
    benchmark::DoNotOptimize(out[0]);
  }
  const double audio_seconds = static_cast<double>(samples) / 8000.0;
  state.counters["audio_s"] = audio_seconds;
  state.counters["audio_s_per_s"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["state_bytes"] = size;
}

void BM_Decode_Wideband60s(benchmark::State& state) {
  const auto wb = packets_of("pub03_wasm_wb_16k");
  std::vector<Packet> looped;
  while (looped.size() < 3000) looped.push_back(wb[looped.size() % wb.size()]);  // 3000 x 20 ms
  run(state, {looped});
}
BENCHMARK(BM_Decode_Wideband60s)->Unit(benchmark::kMillisecond);

void BM_Decode_AllVectors(benchmark::State& state) {
  std::vector<std::vector<Packet>> streams;
  for (const char* v : kVectors) streams.push_back(packets_of(v));
  run(state, streams);
}
BENCHMARK(BM_Decode_AllVectors)->Unit(benchmark::kMillisecond);

// One benchmark per vector, named after it: the goal holds per stream, not only on the sum.
const bool kPerVectorRegistered = [] {
  for (const char* v : kVectors) {
    benchmark::RegisterBenchmark((std::string("BM_Decode_") + v).c_str(), [v](benchmark::State& state) {
      run(state, {packets_of(v)});
    })->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
