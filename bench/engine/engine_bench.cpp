// Engine benchmarks against the scripted signalling server on loopback:
//  - GroupEntry: group_in on a caller thread until signal_enter_group_result arrives (the
//    group info, group action round trips through "ptt-el" and the hand-over to the api
//    thread); p50/p99 in the counters, in microseconds.
//  - SpeakPair: start_speaking + stop_speaking through post_and_wait, per pair.
// Run: build-engine/bench/engine/engine_bench [--benchmark_repetitions=N]; pin with
// `taskset -c 0` to see the one-core figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/config/ptt_config.h"
#include "base/log_inner/logger_inner.h"
#include "base/task_thread.h"
#include "poc_double.h"
#include "ptt/ptt_engine.h"
#include "server_script.h"
#include "signalling/signalling_peer.h"

namespace ptt {
namespace {

constexpr uint32_t kUin = 1001;

// Counts enter-group results; the bench thread waits on it.
class EntryWaiter : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit EntryWaiter(PttEngine* engine) {
    engine->signal_enter_group_result.connect(this, &EntryWaiter::_on_result);
  }
  uint64_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  bool wait_beyond(uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return results_ > n; });
  }

 private:
  void _on_result(PttEngine*, const std::string&, uint32_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++results_;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t results_ = 0;
};

struct Setup {
  explicit Setup(const char* edition) {
    // Logging would dominate the figures: keep only errors.
    toolkit::Logger::instance().default_channel()->set_level(toolkit::LogLevel::Error);
    PttConfig::instance().version_name = edition;
    reset_edition_caches();
    test::PocDouble::instance().reset();
    test::ServerScript::install(peer, {{3, "g3"}, {5, "g5"}});
    engine.reset(new PttEngine(&task, nullptr, peer.port()));
    waiter.reset(new EntryWaiter(engine.get()));
    engine->init_ptt(peer.ip(), kUin, 0);
  }
  ~Setup() {
    engine.reset();  // first: its threads may still be raising events
    waiter.reset();
  }
  SignallingPeer peer;
  TaskThread task;
  std::unique_ptr<PttEngine> engine;
  std::unique_ptr<EntryWaiter> waiter;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void GroupEntry(benchmark::State& state) {
  Setup s("multi_group");
  std::vector<double> samples;
  for (auto _ : state) {
    const uint64_t before = s.waiter->count();
    const auto t0 = std::chrono::steady_clock::now();
    s.engine->group_in(5);
    if (!s.waiter->wait_beyond(before)) {
      state.SkipWithError("no enter-group result");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
    state.PauseTiming();
    // Wait until the result's handling (listen start) is done, then leave for the next round.
    s.engine->group_info_text();
    s.engine->group_out(5);
    state.ResumeTiming();
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
}
BENCHMARK(GroupEntry)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void SpeakPair(benchmark::State& state) {
  Setup s("default");
  const uint64_t before = s.waiter->count();
  s.engine->group_in(5);
  s.waiter->wait_beyond(before);
  s.engine->group_info_text();
  for (auto _ : state) {
    if (!s.engine->start_speaking(5)) {
      state.SkipWithError("start_speaking failed");
      break;
    }
    s.engine->stop_speaking();
  }
  state.SetItemsProcessed(state.iterations() * 2);  // operations
}
BENCHMARK(SpeakPair)->Unit(benchmark::kMicrosecond);

// The bare cost of one hand-over to the api thread, for comparison.
void EmptyOperation(benchmark::State& state) {
  TaskThread task;
  for (auto _ : state) task.post_and_wait([] {});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EmptyOperation)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ptt

BENCHMARK_MAIN();
