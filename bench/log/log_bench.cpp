// Async file logging throughput, peak memory and allocations per line: our logger against
// spdlog's async file logger (flushed after every line, and unflushed), 1 and 2 producers.
//
// Every run is a child process, so peak memory (ru_maxrss) belongs to that run alone. A run
// times from the producers' start until every line is in the file (writer drained, file
// closed), then checks the line count ("prod l/s": until the producers were done, i.e. what
// the logging threads see). Allocations are counted in one extra untimed run.
//
//   log_bench [--lines N] [--reps R] [--dir DIR] [--only ours|spdlog]
//   taskset -c 0 log_bench      # one core: the software's own cost
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log_inner/logger_inner.h"

#include "alloc_count.h"

namespace {

// Each kind runs in its own child process; only Ours goes through toolkit::Logger, while the two
// spdlog kinds share one branch of run_case and differ only in whether flush_on is set.
enum class Kind { Ours, SpdlogFlushed, SpdlogUnflushed };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Ours: return "ours (flush per line)";
    case Kind::SpdlogFlushed: return "spdlog async, flush per line";
    case Kind::SpdlogUnflushed: return "spdlog async, unflushed";
  }
  return "?";
}

// Sent from child to parent as raw bytes through a pipe, so it has to stay trivially copyable (no
// strings or containers). A default-constructed value, with ok false, is what run_in_child returns
// when a run fails.
struct RunResult {
  double seconds = 0;
  double producer_seconds = 0;  // until the last producer finished its statements
  uint64_t lines_in_file = 0;
  uint64_t allocs_total = 0;
  uint64_t allocs_producers = 0;
  long max_rss_kb = 0;
  bool ok = false;
};

// Counts '\n' bytes in 64 KiB chunks; the loop also takes the short final read (gcount > 0) and
// then breaks. A missing file counts 0, and a last line without '\n' is not counted.
uint64_t count_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint64_t n = 0;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    n += static_cast<uint64_t>(std::count(buf, buf + in.gcount(), '\n'));
    if (!in) break;
  }
  return n;
}

// Collects the plain files first and removes them only after list_dir has returned.
void remove_logs(const std::string& dir) {
  std::vector<std::string> files;
  toolkit::list_dir(dir, [&](const std::string& p, bool is_dir) {
    if (!is_dir) files.push_back(p);
    return true;
  }, false, true);
  for (const auto& f : files) toolkit::remove_file(f);
}

// Runs in the child. Lines per producer: `lines / producers`.
RunResult run_case(Kind kind, int producers, uint64_t lines, const std::string& dir, bool count) {
  RunResult r;
  // Integer division: 1000001 lines over 2 producers gives 500000 each, and ok is then checked
  // against 1000000.
  const uint64_t per = lines / static_cast<uint64_t>(producers);
  std::atomic<uint64_t> producer_allocs{0};
  std::string path;
  // Wraps a producer body so the thread's own t_allocs is reset before and added to
  // producer_allocs after; t_allocs only grows while g_counting is set, so uncounted runs add
  // zero.
  auto counted = [&](auto&& body) {
    return [&, body] {
      bench::t_allocs = 0;
      body();
      producer_allocs.fetch_add(bench::t_allocs);
    };
  };

  if (kind == Kind::Ours) {
    auto& logger = toolkit::Logger::instance();
    auto file = std::make_shared<toolkit::FileChannel>("bench", dir);
    logger.add_channel(file);
    logger.set_writer(std::make_shared<toolkit::AsyncLogWriter>());
    // From here g_allocs counts allocations in every thread, the writer and thread start-up
    // included, while t_allocs covers only each producer's body.
    bench::g_counting = count;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back(counted([p, per] {
        toolkit::set_thread_name("producer " + std::to_string(p));
        for (uint64_t i = 0; i < per; ++i) LOG_INFO << "bench line " << i;
      }));
    }
    for (auto& t : threads) t.join();
    r.producer_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger.set_writer(nullptr);  // drains: every line is in the file after this
    // Includes the drain, so seconds is never below producer_seconds.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench::g_counting = false;
    // Read before remove_channel, while the channel is still known.
    path = file->path();
    logger.remove_channel(file->name());
  } else {
    // main guarantees dir ends in '/', so this names a file inside dir.
    path = dir + "spdlog.log";
    // A queue of 8192 messages served by one worker thread.
    spdlog::init_thread_pool(8192, 1);
    auto lg = spdlog::basic_logger_mt<spdlog::async_factory>("bench", path, true);
    lg->set_pattern("[%Y-%m-%d %H:%M:%S.%e][%l][%t][%s:%#] %v");
    // flush_on(trace) flushes after every message at trace level or above, so after every line.
    if (kind == Kind::SpdlogFlushed) lg->flush_on(spdlog::level::trace);
    bench::g_counting = count;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back(counted([&lg, per] {
        for (uint64_t i = 0; i < per; ++i) {
          // The source_loc gives the %s:%# part of the pattern something to print.
          lg->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
                  "bench line {}", i);
        }
      }));
    }
    for (auto& t : threads) t.join();
    r.producer_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    spdlog::shutdown();  // the pool writes what is queued, then stops
    lg.reset();          // closes (and flushes) the file
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench::g_counting = false;
  }
  // The parent never enables counting, so each forked child starts with g_allocs at zero.
  r.allocs_total = bench::g_allocs.load();
  r.allocs_producers = producer_allocs.load();
  r.lines_in_file = count_lines(path);
  r.ok = r.lines_in_file == per * static_cast<uint64_t>(producers);
  // Leaves dir empty for the next child run.
  remove_logs(dir);
  return r;
}

// Runs one case in a forked child so ru_maxrss from wait4 covers that run alone. A pipe failure or
// a child that dies before writing a full RunResult yields the default value with ok false.
RunResult run_in_child(Kind kind, int producers, uint64_t lines, const std::string& dir,
                       bool count) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // Flushes stdio so the child does not inherit buffered output that could be written out twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RunResult r = run_case(kind, producers, lines, dir, count);
    // The child ends with _exit, skipping atexit handlers and static destructors.
    ssize_t w = ::write(fds[1], &r, sizeof r);
    (void)w;
    ::_exit(0);
  }
  ::close(fds[1]);
  RunResult r;
  // The parent closed its write end, so this returns 0 rather than blocking if the child exits
  // without writing.
  const ssize_t n = ::read(fds[0], &r, sizeof r);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (n != static_cast<ssize_t>(sizeof r)) return {};
  r.max_rss_kb = usage.ru_maxrss;
  return r;
}

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t lines = 1000000;
  int reps = 5;
  std::string dir = "/tmp/ptt_log_bench/";
  std::string only;  // "ours" or "spdlog": run just those cases
  // Flags are read as name/value pairs; a final flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  if (dir.back() != '/') dir.push_back('/');
  toolkit::make_parent_dirs(dir);
  remove_logs(dir);

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // -1 when the affinity query fails.
  const int ncpu = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
  std::printf("log_bench: %llu lines per run, %d runs per case, %d cpu(s) allowed, dir %s\n",
              static_cast<unsigned long long>(lines), reps, ncpu, dir.c_str());
  std::printf("%-30s %4s %12s %12s %12s %12s %9s %10s %10s\n", "case", "prod", "median l/s",
              "min l/s", "max l/s", "prod l/s", "peak MB", "alloc/line", "(producer)");

  bool all_ok = true;
  for (int producers : {1, 2}) {
    double ours = 0, flushed = 0, unflushed = 0;
    for (Kind kind : {Kind::Ours, Kind::SpdlogFlushed, Kind::SpdlogUnflushed}) {
      // "ours" keeps only Ours; any other non-empty value keeps just the two spdlog kinds.
      if (!only.empty() && (only == "ours") != (kind == Kind::Ours)) continue;
      std::vector<double> rates, producer_rates;
      std::vector<long> rss;
      for (int rep = 0; rep < reps; ++rep) {
        // Timed runs have counting off; a failed run is reported, left out of the figures, and
        // makes main return 1.
        RunResult r = run_in_child(kind, producers, lines, dir, false);
        if (!r.ok) {
          std::printf("  %s: run failed or lines lost (%llu in file)\n", kind_name(kind),
                      static_cast<unsigned long long>(r.lines_in_file));
          all_ok = false;
          continue;
        }
        // Rates divide by the full lines count even when per * producers is smaller.
        rates.push_back(static_cast<double>(lines) / r.seconds);
        producer_rates.push_back(static_cast<double>(lines) / r.producer_seconds);
        rss.push_back(r.max_rss_kb);
      }
      if (rates.empty()) continue;
      // Only this run's allocation counts are used; its timing and ok flag are ignored.
      RunResult counted = run_in_child(kind, producers, lines, dir, true);
      const double med = median(rates);
      std::printf("%-30s %4d %12.0f %12.0f %12.0f %12.0f %9.1f %10.2f %10.2f\n",
                  kind_name(kind), producers, med, *std::min_element(rates.begin(), rates.end()),
                  *std::max_element(rates.begin(), rates.end()), median(producer_rates),
                  median(rss) / 1024.0,
                  static_cast<double>(counted.allocs_total) / static_cast<double>(lines),
                  static_cast<double>(counted.allocs_producers) / static_cast<double>(lines));
      if (kind == Kind::Ours) ours = med;
      if (kind == Kind::SpdlogFlushed) flushed = med;
      if (kind == Kind::SpdlogUnflushed) unflushed = med;
    }
    // Needs both spdlog medians, so no ratio is printed with --only ours.
    if (flushed > 0 && unflushed > 0) {
      std::printf("  ratio ours / spdlog flushed = %.2f, ours / spdlog unflushed = %.2f\n",
                  ours / flushed, ours / unflushed);
    }
  }
  return all_ok ? 0 : 1;
}
