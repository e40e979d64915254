// Helpers for the loopback tests of the media library: child processes (relay, peers) with
// their output in files, a temporary directory, synthetic speech and signal comparison.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "test_time.h"

extern char** environ;

namespace poc_test {

using ptt::test::TempDir;

// A free UDP port on 127.0.0.1 (taken from the kernel, then released).
inline uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A child process with stdout and stderr in files; killed (SIGTERM) if still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& out_path, const std::string& err_path)
      : _out_path(out_path) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (env.count(kv.substr(0, kv.find('='))) == 0) envs.push_back(kv);
    }
    for (const auto& kv : env) envs.push_back(kv.first + "=" + kv.second);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&_pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (_pid > 0 && !_exited) {
      kill(_pid, SIGTERM);
      wait_exit(5000);
    }
  }
  bool started() const { return _pid > 0; }
  // SIGSTOP / SIGCONT: the process stalls as on a loaded machine.
  void pause(bool stop) {
    if (_pid > 0 && !_exited) kill(_pid, stop ? SIGSTOP : SIGCONT);
  }
  // Waits for the child to end by itself; false after the (scaled) deadline. Blocks on the
  // process's descriptor rather than polling its state.
  bool wait_exit(int deadline_ms) {
    const auto end = std::chrono::steady_clock::now() + ptt::test::test_timeout(deadline_ms);
    const int pidfd = _exited ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0));
    while (!_exited) {
      int status = 0;
      const pid_t r = wait4(_pid, &status, WNOHANG, &_usage);
      if (r == _pid) {
        _exited = true;
        _status = status;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Without a process descriptor (old kernel) the bounded wait is the fallback.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, pidfd >= 0 ? 1 : 0, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    }
    if (pidfd >= 0) ::close(pidfd);
    return _exited;
  }
  // Blocks until the child has written the whole line `line` to its standard output.
  bool wait_for_line(const std::string& line, int deadline_ms) const {
    return wait_for_text(_out_path, "\n" + line + "\n", deadline_ms, true);
  }
  // Blocks until `path` contains `text` or the (scaled) deadline passes, waking on each
  // change of the file. With line_start, the file's start counts as a line break.
  static bool wait_for_text(const std::string& path, const std::string& text, int deadline_ms,
                            bool line_start = false) {
    const auto end = std::chrono::steady_clock::now() + ptt::test::test_timeout(deadline_ms);
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd >= 0) inotify_add_watch(fd, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    bool found = false;
    for (;;) {
      std::ifstream in(path);
      std::stringstream ss;
      if (line_start) ss << '\n';
      ss << in.rdbuf();
      if (ss.str().find(text) != std::string::npos) {
        found = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Bounded as well: the file may not exist yet when the watch was set.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(std::min<int64_t>(left.count(), 200)));
      char drain[4096];
      while (fd >= 0 && ::read(fd, drain, sizeof(drain)) > 0) {
      }
    }
    if (fd >= 0) ::close(fd);
    return found;
  }
  // CPU seconds the child used (user + system), once it has exited.
  double cpu_seconds() const {
    return _usage.ru_utime.tv_sec + _usage.ru_utime.tv_usec / 1e6 + _usage.ru_stime.tv_sec +
           _usage.ru_stime.tv_usec / 1e6;
  }
  bool exited_cleanly() const { return _exited && WIFEXITED(_status) && WEXITSTATUS(_status) == 0; }
  void terminate() {
    if (_pid > 0 && !_exited) kill(_pid, SIGTERM);
  }
  std::vector<std::string> lines() const {
    std::ifstream in(_out_path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }

 private:
  std::string _out_path;
  pid_t _pid = -1;
  bool _exited = false;
  int _status = 0;
  struct rusage _usage {};
};

// Voiced speech-like sound: harmonics of a gliding pitch shaped by two formants, in syllables.
inline std::vector<int16_t> synth_speech(double seconds, double pitch_hz, uint32_t seed) {
  const int rate = 16000;
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> out(n);
  constexpr double kPi = 3.14159265358979323846;
  double phase = 0;
  uint32_t r = seed;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = pitch_hz * (1.0 + 0.15 * std::sin(2 * kPi * 0.7 * t + seed));
    phase += 2 * kPi * f0 / rate;
    double v = 0;
    for (int h = 1; h * f0 < 3800; ++h) {
      const double f = h * f0;
      const double formant = std::exp(-std::pow((f - 700) / 300, 2)) +
                             0.6 * std::exp(-std::pow((f - (1200 + 400 * std::sin(t * 3 + seed))) / 400, 2)) +
                             0.05;
      v += formant * std::sin(h * phase) / std::sqrt(h);
    }
    r = r * 1664525u + 1013904223u;
    v += 0.02 * ((r >> 16) / 32768.0 - 1.0);
    const double syllable = 0.55 + 0.45 * std::sin(2 * kPi * 3.5 * t);
    out[i] = static_cast<int16_t>(std::lround(5000 * syllable * v));
  }
  return out;
}

struct Match {
  long lag = 0;  // samples of `ref`'s start into `signal`
  double correlation = 0;
};

// Normalised cross-correlation of ref against signal at the best lag in [0, max_lag]: a
// coarse search on every 4th sample, then every lag and sample around its best.
inline double correlation_at(const std::vector<int16_t>& signal, const std::vector<int16_t>& ref,
                             long lag, size_t stride) {
  if (lag < 0 || lag + static_cast<long>(ref.size()) > static_cast<long>(signal.size())) return 0;
  double dot = 0, se = 0, re = 0;
  for (size_t i = 0; i < ref.size(); i += stride) {
    const double s = signal[lag + i];
    const double r = ref[i];
    dot += s * r;
    se += s * s;
    re += r * r;
  }
  return se > 0 && re > 0 ? dot / std::sqrt(se * re) : 0;
}

inline Match best_match(const std::vector<int16_t>& signal, const std::vector<int16_t>& ref,
                        long max_lag) {
  Match coarse;
  for (long lag = 0; lag <= max_lag; lag += 4) {
    const double c = correlation_at(signal, ref, lag, 4);
    if (c > coarse.correlation) coarse = Match{lag, c};
  }
  Match best;
  for (long lag = coarse.lag - 8; lag <= coarse.lag + 8; ++lag) {
    const double c = correlation_at(signal, ref, lag, 1);
    if (c > best.correlation) best = Match{lag, c};
  }
  return best;
}

// The reference cut into segments of seg samples, each matched at its own lag: a stall on the
// way shifts what follows by a frame or more, which one whole-signal lag cannot follow. The
// whole reference's best lag places the first segment (a short piece alone may match elsewhere
// in a mix), within `drift` samples; each next one is searched within `drift` samples of where
// the previous one ends.
inline std::vector<Match> segment_matches(const std::vector<int16_t>& signal,
                                          const std::vector<int16_t>& ref, size_t seg,
                                          long drift) {
  std::vector<Match> out;
  long expected = best_match(signal, ref, static_cast<long>(signal.size())).lag;
  for (size_t from = 0; from + seg <= ref.size(); from += seg) {
    const std::vector<int16_t> part(ref.begin() + static_cast<long>(from),
                                    ref.begin() + static_cast<long>(from + seg));
    Match m;
    for (long lag = std::max(0L, expected - drift); lag <= expected + drift; ++lag) {
      const double c = correlation_at(signal, part, lag, 2);
      if (c > m.correlation) m = Match{lag, c};
    }
    m.correlation = correlation_at(signal, part, m.lag, 1);
    expected = m.lag + static_cast<long>(seg);
    out.push_back(m);
  }
  return out;
}

inline double rms(const std::vector<int16_t>& s, size_t from, size_t to) {
  double e = 0;
  to = std::min(to, s.size());
  if (from >= to) return 0;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(s[i]) * s[i];
  return std::sqrt(e / static_cast<double>(to - from));
}

}  // namespace poc_test
