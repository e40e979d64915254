// Media library measurements with real processes on loopback (poc-relay, poc_peer):
//   MouthToEar/<loss %>/<jitter ms>  click onsets matched between the talker's capture file and
//                                    the listener's playback file through their frame times
//   ListenerCpu/<groups>             CPU of a listener process with that many talking groups
//   NoGapIn60s                       concealed frames in 60 s of loss-free speech
// Each run is one long iteration; results are counters. Run:
//   build-media/bench/poc_sdk/poc_sdk_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "loopback_support.h"
#include "poc_sdk/lib/wav_file.h"

namespace {

using poc_test::Child;
using poc_test::TempDir;

// At this rate 320 samples are 20 ms, 160 are 10 ms, 1600 are 100 ms and 4000 are 250 ms, the
// figures used below.
constexpr int kRate = 16000;

void write_wav(const std::string& path, const std::vector<int16_t>& s) {
  ptt::poc::WavWriter w;
  w.open(path, kRate);
  w.write(s.data(), s.size());
}

// The error text is not checked, so a failed read shows up later as fewer onsets.
std::vector<int16_t> read_wav(const std::string& path) {
  ptt::poc::WavData d;
  std::string error;
  ptt::poc::read_wav(path, &d, &error);
  return d.samples;
}

// Keeps only the microsecond column, so a time's index in the vector stands for its frame; reading
// stops at the first malformed pair.
std::vector<int64_t> read_times(const std::string& path) {
  std::vector<int64_t> t;
  std::ifstream in(path);
  unsigned long long frame;
  long long us;
  while (in >> frame >> us) t.push_back(us);
  return t;
}

// Onsets (sample index) of loud events after at least 100 ms of quiet.
std::vector<size_t> onsets(const std::vector<int16_t>& s) {
  std::vector<size_t> out;
  // Starting at 1600 lets a loud first sample count as an onset.
  size_t quiet = 1600;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::abs(s[i]) >= 3000) {
      if (quiet >= 1600) out.push_back(i);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return out;
}

// Microseconds of a sample, from the frame times of its end.
bool sample_time(const std::vector<int64_t>& times, size_t sample, int64_t* us) {
  // E.g. sample 16500 is in frame 51 at offset 180, giving times[51] + 11250 us.
  const size_t frame = sample / 320;
  if (frame >= times.size()) return false;
  *us = times[frame] + static_cast<int64_t>((sample % 320) * 1000000 / kRate);
  return true;
}

// Each benchmark iteration builds one, with a temp directory for wav, times and log files and a
// relay port picked at construction.
struct Run {
  TempDir dir;
  std::unique_ptr<Child> relay;
  uint16_t port = poc_test::free_udp_port();
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

  void start_relay(std::vector<uint16_t> more_ports, const std::vector<std::string>& extra) {
    std::vector<std::string> args{POC_RELAY_PATH, "--listen", addr()};
    for (uint16_t p : more_ports) {
      args.push_back("--listen");
      args.push_back("127.0.0.1:" + std::to_string(p));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    relay = std::make_unique<Child>(args, std::map<std::string, std::string>{}, dir.file("relay.out"),
                                    dir.file("relay.err"));
    // Bound once it logs its last address.
    const std::string ready = "relaying on 127.0.0.1:" + std::to_string(more_ports.empty() ? port : more_ports.back());
    Child::wait_for_text(dir.file("relay.err"), ready, 5000);
  }
  // With POC_AUDIO_TIMES set, the benchmarks read frame times from "<wav>.times" beside each wav
  // file.
  std::unique_ptr<Child> peer(const std::string& name, std::vector<std::string> args,
                              const std::string& in, const std::string& out) {
    args.insert(args.begin(), POC_PEER_PATH);
    return std::make_unique<Child>(
        args,
        std::map<std::string, std::string>{
            {"POC_AUDIO_IN", in}, {"POC_AUDIO_OUT", out}, {"POC_AUDIO_TIMES", "1"}},
        dir.file(name + ".out"), dir.file(name + ".err"));
  }
};

// "MediaEngine: played N frames, F rebuilt from FEC, C concealed (T of them at burst ends); ..."
// as {N, F, C, T}.
std::vector<uint64_t> play_stats(const std::string& err_path) {
  std::ifstream in(err_path);
  const std::regex re(
      "played (\\d+) frames, (\\d+) rebuilt from FEC, (\\d+) concealed \\((\\d+) of them");
  std::vector<uint64_t> v;
  // Keeps the last matching line; the result is empty if none matched, hence the size checks.
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, re)) v = {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])};
  }
  return v;
}

void BM_MouthToEar(benchmark::State& state) {
  const int loss = static_cast<int>(state.range(0));
  const int jitter = static_cast<int>(state.range(1));
  constexpr int kSeconds = 20;
  for (auto _ : state) {
    Run run;
    // A 10 ms click every 250 ms.
    std::vector<int16_t> clicks(kSeconds * kRate);
    // 320000 samples hold 80 clicks: click c starts at c*4000+1000, and c = 80 would end at
    // 321160, past the end. Each is a Hann-windowed 1 kHz sine peaking at 14000.
    for (size_t c = 0; c * 4000 + 1000 + 160 < clicks.size(); ++c) {
      for (size_t i = 0; i < 160; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / 160);
        clicks[c * 4000 + 1000 + i] = static_cast<int16_t>(14000 * w * std::sin(2 * M_PI * 1000 * i / kRate));
      }
    }
    write_wav(run.dir.file("clicks.wav"), clicks);
    run.start_relay({}, {"--loss", std::to_string(loss), "--jitter", std::to_string(jitter)});
    // The listener runs 22500 ms, outlasting the talker's 21000 ms run, whose push starts at 500
    // ms and lasts 20200 ms.
    const std::string total = std::to_string(kSeconds * 1000 + 2500);
    auto listener = run.peer("listener", {"--uid", "2", "--listen", run.addr(), "--run-ms", total},
                             "null", "file:" + run.dir.file("heard.wav"));
    auto talker = run.peer("talker", {"--uid", "1", "--push", run.addr(), "--push-at", "500",
                                      "--push-for", std::to_string(kSeconds * 1000 + 200),
                                      "--run-ms", std::to_string(kSeconds * 1000 + 1000)},
                           "file:" + run.dir.file("clicks.wav"), "null");
    talker->wait_exit(60000);
    listener->wait_exit(60000);

    const auto in_times = read_times(run.dir.file("clicks.wav.times"));
    const auto out_times = read_times(run.dir.file("heard.wav.times"));
    const auto heard = read_wav(run.dir.file("heard.wav"));
    const auto in_on = onsets(clicks);
    const auto out_on = onsets(heard);
    std::vector<double> lat_ms;
    size_t j = 0;
    // Heard onsets earlier than the click's capture time are skipped; the first one at or after it
    // gives the latency. j is not advanced on a match, so the next click restarts from that onset
    // and skips it as too early.
    for (size_t on : in_on) {
      int64_t mouth = 0;
      if (!sample_time(in_times, on, &mouth)) continue;
      while (j < out_on.size()) {
        int64_t ear = 0;
        if (!sample_time(out_times, out_on[j], &ear)) break;
        if (ear < mouth) {
          ++j;
          continue;
        }
        // Under 240 ms, below the 250 ms click spacing; e.g. mouth 1062500 us and ear 1180000 us
        // give 117.5 ms.
        if (ear - mouth < 240000) lat_ms.push_back((ear - mouth) / 1000.0);
        break;
      }
    }
    if (std::getenv("POC_BENCH_VERBOSE") != nullptr) {
      for (double l : lat_ms) std::fprintf(stderr, "%.1f ", l);
      std::fprintf(stderr, "\n");
    }
    std::sort(lat_ms.begin(), lat_ms.end());
    auto pct = [&](double p) {
      // Index floor(p*n), clamped: with 80 matches p99 is index 79; -1 when nothing matched.
      return lat_ms.empty() ? -1.0 : lat_ms[std::min(lat_ms.size() - 1, static_cast<size_t>(p * lat_ms.size()))];
    };
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["clicks"] = static_cast<double>(in_on.size());
    state.counters["matched"] = static_cast<double>(lat_ms.size());
    const auto stats = play_stats(run.dir.file("listener.err"));
    if (stats.size() == 4) {
      state.counters["fec"] = static_cast<double>(stats[1]);
      state.counters["concealed"] = static_cast<double>(stats[2]);
    }
  }
}
BENCHMARK(BM_MouthToEar)->Args({0, 0})->Args({5, 20})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ListenerCpu(benchmark::State& state) {
  // With 0 groups the listener listens on the relay's one port with no talkers, giving an idle
  // baseline.
  const int groups = static_cast<int>(state.range(0));
  constexpr int kRunMs = 12000;
  for (auto _ : state) {
    Run run;
    std::vector<uint16_t> ports{run.port};
    // Each further group gets its own relay listen port.
    for (int g = 1; g < groups; ++g) ports.push_back(poc_test::free_udp_port());
    run.start_relay(std::vector<uint16_t>(ports.begin() + 1, ports.end()), {});
    write_wav(run.dir.file("speech.wav"), poc_test::synth_speech(12.0, 140, 1));
    std::vector<std::string> args{"--uid", "2", "--run-ms", std::to_string(kRunMs)};
    for (uint16_t p : ports) {
      args.push_back("--listen");
      args.push_back("127.0.0.1:" + std::to_string(p));
    }
    auto listener = run.peer("listener", args, "null", "null");
    std::vector<std::unique_ptr<Child>> talkers;
    for (int g = 0; g < groups; ++g) {
      talkers.push_back(run.peer("talker" + std::to_string(g),
                                 {"--uid", std::to_string(100 + g), "--push",
                                  "127.0.0.1:" + std::to_string(ports[g]), "--push-at", "300",
                                  "--run-ms", std::to_string(kRunMs)},
                                 "file:" + run.dir.file("speech.wav"), "null"));
    }
    for (auto& t : talkers) t->wait_exit(60000);
    listener->wait_exit(60000);
    // Percent of one core over the nominal 12 s run, e.g. 0.6 s of CPU is 5%.
    const double cpu_percent = 100.0 * listener->cpu_seconds() / (kRunMs / 1000.0);
    state.counters["listener_cpu_pct"] = cpu_percent;
    // Left out for 0 groups, which would divide by zero.
    if (groups > 0) state.counters["per_group_pct"] = cpu_percent / groups;
  }
}
BENCHMARK(BM_ListenerCpu)->Arg(0)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_NoGapIn60s(benchmark::State& state) {
  for (auto _ : state) {
    Run run;
    run.start_relay({}, {});
    write_wav(run.dir.file("speech.wav"), poc_test::synth_speech(60.0, 130, 2));
    // The listener runs 62500 ms, covering the talker's 60 s push that starts at 500 ms.
    auto listener = run.peer("listener", {"--uid", "2", "--listen", run.addr(), "--run-ms", "62500"},
                             "null", "null");
    auto talker = run.peer("talker", {"--uid", "1", "--push", run.addr(), "--push-at", "500",
                                      "--push-for", "60000", "--run-ms", "61000"},
                           "file:" + run.dir.file("speech.wav"), "null");
    talker->wait_exit(120000);
    listener->wait_exit(120000);
    const auto stats = play_stats(run.dir.file("listener.err"));
    if (stats.size() == 4) {
      state.counters["decoded"] = static_cast<double>(stats[0]);
      state.counters["fec"] = static_cast<double>(stats[1]);
      state.counters["concealed"] = static_cast<double>(stats[2]);
      state.counters["tail"] = static_cast<double>(stats[3]);
    } else {
      // Without the listener's summary line there is nothing to report.
      state.SkipWithError("no play statistics from the listener");
    }
  }
}
BENCHMARK(BM_NoGapIn60s)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
