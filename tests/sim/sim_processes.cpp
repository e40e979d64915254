// Child processes and audio comparisons for the simulator tests.
#include "sim_processes.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "poc_sdk/lib/resampler.h"
#include "poc_sdk/lib/wav_file.h"
#include "temp_dir.h"
#include "test_time.h"

namespace ptt {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

int64_t left_ms(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Copies by reading the whole source into memory, so an empty or unreadable source counts as
// failure. The mode is set after writing, so the copy's permissions do not depend on how
// write_file creates it.
bool copy_file(const std::string& from, const std::string& to, mode_t mode) {
  const std::string bytes = read_file(from);
  if (bytes.empty() || !write_file(to, bytes)) return false;
  return ::chmod(to.c_str(), mode) == 0;
}

// Builds an energy envelope: the audio is brought to 16 kHz and cut into 320-sample (20 ms)
// frames, and each frame becomes its RMS. A trailing partial frame is dropped, so 16,100 samples
// give 50 values.
std::vector<double> envelope(const poc::WavData& wav) {
  const std::vector<int16_t> s =
      wav.sample_rate == 16000 ? wav.samples : poc::resample(wav.samples, wav.sample_rate, 16000);
  std::vector<double> env;
  for (size_t at = 0; at + 320 <= s.size(); at += 320) {
    double sum = 0;
    for (size_t i = 0; i < 320; ++i) sum += static_cast<double>(s[at + i]) * s[at + i];
    env.push_back(std::sqrt(sum / 320));
  }
  return env;
}

// Best normalised correlation of `part` placed anywhere inside `whole`.
double best_placement(const std::vector<double>& part, const std::vector<double>& whole) {
  // Starts at zero, so flat or negatively correlated placements score 0. A part longer than whole
  // tries no placement and returns 0.
  double best = 0;
  // Tries every offset where part fits entirely, so the cost is about part.size() times
  // (whole.size() - part.size() + 1).
  for (size_t lag = 0; lag + part.size() <= whole.size(); ++lag) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < part.size(); ++i) {
      ma += part[i];
      mb += whole[lag + i];
    }
    ma /= static_cast<double>(part.size());
    mb /= static_cast<double>(part.size());
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < part.size(); ++i) {
      const double x = part[i] - ma;
      const double y = whole[lag + i] - mb;
      sab += x * y;
      saa += x * x;
      sbb += y * y;
    }
    // This is Pearson correlation for one placement. A constant stretch on either side has zero
    // variance and is skipped instead of dividing by zero.
    if (saa > 0 && sbb > 0) best = std::max(best, sab / std::sqrt(saa * sbb));
  }
  return best;
}

// A receiver under load may stretch or drop pieces of a burst, so the shorter envelope is
// matched one second at a time (half-second steps) and the median of those matches counts.
double correlate(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty()) return 0;
  const std::vector<double>& shorter = a.size() <= b.size() ? a : b;
  const std::vector<double>& longer = a.size() <= b.size() ? b : a;
  // Fifty 20 ms frames make the one-second window, and stepping by 25 frames gives the half-second
  // steps.
  constexpr size_t kWindow = 50;
  if (shorter.size() < kWindow) return best_placement(shorter, longer);
  std::vector<double> matches;
  // Example: a 120-frame envelope gives windows at 0, 25 and 50; the next start, 75, would need
  // 125 frames. That makes three matches, and frames 100 to 119 are never tested.
  for (size_t at = 0; at + kWindow <= shorter.size(); at += kWindow / 2) {
    const std::vector<double> part(shorter.begin() + static_cast<std::ptrdiff_t>(at),
                                   shorter.begin() + static_cast<std::ptrdiff_t>(at + kWindow));
    matches.push_back(best_placement(part, longer));
  }
  std::sort(matches.begin(), matches.end());
  // Takes the upper median, so with four matches the third-smallest wins. The list cannot be empty
  // because shorter holds at least kWindow frames here.
  return matches[matches.size() / 2];
}

// Blocks up to ms until the child has exited (it stays waitable), through a process descriptor;
// a plain pause where the kernel has none.
void wait_for_exit(pid_t pid, int64_t ms) {
  // If the kernel lacks pidfd_open, a sleep of at most 5 ms stands in, so callers keep looping
  // instead of blocking.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, 5)));
    return;
  }
  // The descriptor becomes readable when the process exits, and polling does not reap it. A
  // timeout or error just returns, and the caller rechecks with waitpid.
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, static_cast<int>(ms));
  ::close(fd);
}

}  // namespace

// Closing stdin first lets a child that exits on EOF do so. A child still running is then killed
// and reaped, and stdout is closed last.
ChildProcess::~ChildProcess() {
  if (in_ >= 0) ::close(in_);
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool ChildProcess::start(const std::string& exe, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& err_path) {
  int in_pipe[2];
  int out_pipe[2];
  // The pipes are close-on-exec, so unused ends vanish at execv, while the dup2'd descriptors 0
  // and 1 lose the flag and survive.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    // Stderr goes to a truncated file at err_path. If that file cannot be opened, the child keeps
    // the parent's stderr.
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, 2);
    // Entries add to or override the inherited environment; nothing is removed.
    for (const auto& e : env) ::setenv(e.first.c_str(), e.second.c_str(), 1);
    std::vector<char*> argv;
    // execv needs non-const char*. These pointers stay valid because argv_text is not changed
    // afterwards.
    for (auto& a : argv_text) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The parent keeps the write end of the child's stdin and the read end of its stdout.
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  return pid_ > 0;
}

bool ChildProcess::write_line(const std::string& line) {
  const std::string text = line + "\n";
  // Makes a single write call; a short write reports failure and is not retried.
  return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Reads at most one 4096-byte chunk after waiting up to timeout_ms, and returns false on timeout,
// error or EOF. Complete lines move to lines_ with an unclaimed flag, and text after the last
// newline waits in partial_.
bool ChildProcess::_read_some(int timeout_ms) {
  pollfd p{out_, POLLIN, 0};
  if (out_ < 0 || ::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) return false;
  partial_.append(buf, static_cast<size_t>(n));
  size_t nl;
  // Example: partial_ holding "ab\ncd" yields the line "ab" and keeps "cd".
  while ((nl = partial_.find('\n')) != std::string::npos) {
    lines_.push_back(partial_.substr(0, nl));
    claimed_.push_back(false);
    partial_.erase(0, nl + 1);
  }
  return true;
}

// Matches whole lines, oldest first, and each line satisfies only one call. Waiting twice for the
// same text therefore needs two such lines, while non-matching lines stay available for later
// calls.
bool ChildProcess::expect(const std::string& want, int64_t ms) {
  const auto deadline = Clock::now() + test_timeout(ms);
  for (;;) {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (!claimed_[i] && lines_[i] == want) {
        claimed_[i] = true;
        return true;
      }
    }
    const int64_t left = left_ms(deadline);
    // A closed stdout ends the wait with false even if time remains.
    if (left <= 0 || !_read_some(static_cast<int>(left))) return false;
  }
}

// Uses the same claiming rules with a substring match and returns the full line, or an empty
// string on timeout or EOF.
std::string ChildProcess::expect_containing(const std::string& text, int64_t ms) {
  const auto deadline = Clock::now() + test_timeout(ms);
  for (;;) {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (!claimed_[i] && lines_[i].find(text) != std::string::npos) {
        claimed_[i] = true;
        return lines_[i];
      }
    }
    const int64_t left = left_ms(deadline);
    if (left <= 0 || !_read_some(static_cast<int>(left))) return "";
  }
}

// Returns the exit code only after a normal exit; a signal death, a timeout or an already stopped
// child gives -1. A sig of 0 sends nothing and relies on stdin closing.
int ChildProcess::stop(int sig, int64_t ms) {
  if (!running()) return -1;
  if (sig != 0) ::kill(pid_, sig);
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  const auto deadline = Clock::now() + test_timeout(ms);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    const int64_t left = left_ms(deadline);
    // Past the deadline the child is killed and reaped, so it never outlives the call.
    if (left <= 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      return -1;
    }
    // Reading stdout both keeps the child from blocking on a full pipe and paces this loop;
    // once it has closed, the wait is on the child's exit itself.
    if (!_read_some(static_cast<int>(std::min<int64_t>(left, 50)))) wait_for_exit(pid_, std::min<int64_t>(left, 50));
  }
  exited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SimProcess::SimProcess(const std::string& dir, const std::string& ip,
                       const std::vector<std::string>& extra)
    : dir_(dir), ip_(ip) {
  // With HTTP port 0 the simulator picks the port and reports it as a JSON line on stdout.
  std::vector<std::string> args{"--bind", ip, "--http-port", "0", "--run-for", "600"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!process_.start(POC_SIM_PATH, args, {}, dir + "/sim.log")) return;
  // Loading and encoding the members' speech takes a moment on a loaded machine.
  const std::string line = process_.expect_containing("\"http_port\"", 30000);
  Json::Value v;
  // Only a line that parses as JSON with an integral http_port is accepted; anything else leaves
  // the port as it was.
  if (!line.empty() && Json::Reader().parse(line, v) && v["http_port"].isIntegral()) {
    http_port_ = v["http_port"].asInt();
  }
}

// Returns 0 when no response arrives, which no HTTP status can be. The body is filled only when a
// response arrives.
int SimProcess::get(const std::string& path, std::string* body) {
  httplib::Client client(ip_, http_port_);
  // The read timeout takes whole seconds, so a scaled 12.5 s budget becomes 12.
  client.set_read_timeout(test_timeout(10000).count() / 1000, 0);
  auto res = client.Get(path.c_str());
  if (!res) return 0;
  if (body != nullptr) *body = res->body;
  return res->status;
}

int SimProcess::post(const std::string& path, const std::string& json, std::string* body) {
  httplib::Client client(ip_, http_port_);
  client.set_read_timeout(test_timeout(10000).count() / 1000, 0);
  auto res = client.Post(path.c_str(), json, "application/json");
  if (!res) return 0;
  if (body != nullptr) *body = res->body;
  return res->status;
}

// Any status but 200, including 0 for no response, counts as failure.
bool SimProcess::control(const std::string& path, const std::string& json) {
  return post(path, json) == 200;
}

Json::Value SimProcess::state() {
  std::string body;
  Json::Value v;
  // On a failed request or a non-200 status the returned value stays null.
  if (get("/sim/state", &body) == 200) Json::Reader().parse(body, v);
  return v;
}

bool SimProcess::wait_state(const std::function<bool(const Json::Value&)>& pred, int64_t ms) {
  const auto deadline = Clock::now() + test_timeout(ms);
  while (Clock::now() < deadline) {
    // pred also receives the null value from failed requests, so it must tolerate missing fields.
    if (pred(state())) return true;
    // Polling the control API is the only way to watch the child's state.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int SimProcess::stop() { return process_.stop(SIGTERM); }

std::string SimProcess::log() const { return read_file(dir_ + "/sim.log"); }

CliProcess::CliProcess(const std::string& dir, const std::string& audio_in,
                       const std::string& audio_out)
    : dir_(dir) {
  const std::string exe = dir + "/pttcli";
  // If either copy into dir fails, no process is started.
  if (!copy_file(PTTCLI_PATH, exe, 0755) || !copy_file(SOS_WAV_PATH, dir + "/sos.wav", 0644)) return;
  write_file(dir + "/ptt_conf.json",
             "{\"version_code\":\"2.1\",\"version_name\":\"default\",\"last_server_idx\":0,"
             "\"debug_mode\":0,\"enable_log\":0}");
  // The audio devices are passed through environment variables.
  process_.start(exe, {}, {{"POC_AUDIO_IN", audio_in}, {"POC_AUDIO_OUT", audio_out}},
                 dir + "/stderr.txt");
}

// Asks the CLI to quit over stdin, then waits without a signal. The result is its exit code or -1.
int CliProcess::quit() {
  send("quit");
  return process_.stop(0);
}

double envelope_correlation(const std::string& wav_a, const std::string& wav_b) {
  return envelope_correlation_bytes(wav_a, read_file(wav_b));
}

double envelope_correlation_bytes(const std::string& wav_a, const std::string& wav_b_bytes) {
  poc::WavData a, b;
  std::string error;
  // A file that fails to load yields 0, the same score as no correlation.
  if (!poc::read_wav(wav_a, &a, &error)) return 0;
  if (!poc::parse_wav(reinterpret_cast<const uint8_t*>(wav_b_bytes.data()), wav_b_bytes.size(), &b,
                      &error)) {
    return 0;
  }
  return correlate(envelope(a), envelope(b));
}

// Returns -1 for an unreadable file and 0 when the offset is past the end. Example: at 8000 Hz, a
// from_ms of 250 skips 2000 samples.
double wav_rms(const std::string& path, int64_t from_ms) {
  poc::WavData w;
  std::string error;
  if (!poc::read_wav(path, &w, &error)) return -1;
  // Multiplying before dividing keeps the exact sample index, e.g. 1500 ms at 44100 Hz gives
  // 66150.
  const size_t from = static_cast<size_t>(from_ms) * w.sample_rate / 1000;
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < w.samples.size(); ++i, ++n) sum += static_cast<double>(w.samples[i]) * w.samples[i];
  return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
}

}  // namespace test
}  // namespace ptt
