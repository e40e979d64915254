// Black-box drivers for the simulator tests: a child process with piped stdin/stdout and its
// stderr in a file, poc-sim started on a loopback address of the test's own, and the headless
// console (pttcli) in a folder of its own with a configuration and audio ends chosen by the test.
// Thread: the test's thread. Every wait is bounded (test_timeout) and reads what arrives.
#pragma once

#include <sys/types.h>

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ptt {
namespace test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts exe with args and extra environment; stderr goes to err_path.
  bool start(const std::string& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& err_path);
  bool running() const { return pid_ > 0 && !exited_; }
  pid_t pid() const { return pid_; }

  bool write_line(const std::string& line);
  // Waits for an unclaimed stdout line equal to want and claims it.
  bool expect(const std::string& want, int64_t ms = 8000);
  // Waits for an unclaimed line containing the text and returns it (claimed), or "".
  std::string expect_containing(const std::string& text, int64_t ms = 8000);
  const std::vector<std::string>& lines() const { return lines_; }

  // Sends sig and waits for the exit; the exit code, or -1 (killed, or still running at the
  // deadline, then killed).
  int stop(int sig, int64_t ms = 10000);

 private:
  bool _read_some(int timeout_ms);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  std::vector<bool> claimed_;
};

// poc-sim on ip (its signalling on ip:22346, HTTP on a free port of ip).
class SimProcess {
 public:
  // extra: further command-line arguments (a scenario, a page folder...).
  SimProcess(const std::string& dir, const std::string& ip,
             const std::vector<std::string>& extra = {});
  bool ready() const { return http_port_ != 0; }
  const std::string& ip() const { return ip_; }
  int http_port() const { return http_port_; }
  std::string base_url() const { return "http://" + ip_ + ":" + std::to_string(http_port_); }

  // HTTP on the simulator: status code (0 when it could not connect) and body.
  int get(const std::string& path, std::string* body = nullptr);
  int post(const std::string& path, const std::string& json, std::string* body = nullptr);
  // POST to the control API; true for a 200 answer.
  bool control(const std::string& path, const std::string& json);
  Json::Value state();
  // Waits until pred holds for /sim/state.
  bool wait_state(const std::function<bool(const Json::Value&)>& pred, int64_t ms = 8000);

  // SIGTERM and the exit code; the log is then in log().
  int stop();
  std::string log() const;

 private:
  std::string dir_;
  std::string ip_;
  int http_port_ = 0;
  ChildProcess process_;
};

// pttcli copied into dir beside a ptt_conf.json and the alarm sound; audio ends from the env
// (POC_AUDIO_IN / POC_AUDIO_OUT, "null" unless given).
class CliProcess {
 public:
  CliProcess(const std::string& dir, const std::string& audio_in = "null",
             const std::string& audio_out = "null");
  ChildProcess& io() { return process_; }
  bool send(const std::string& line) { return process_.write_line(line); }
  bool expect(const std::string& want, int64_t ms = 8000) { return process_.expect(want, ms); }
  const std::string& dir() const { return dir_; }
  int quit();

 private:
  std::string dir_;
  ChildProcess process_;
};

// How well the energy envelopes (20 ms steps) of two WAV files match: the median over one-second
// windows of the shorter one of their best normalised correlation inside the longer one, in
// [-1, 1]; 0 when a file is unreadable or silent.
double envelope_correlation(const std::string& wav_a, const std::string& wav_b);
double envelope_correlation_bytes(const std::string& wav_a, const std::string& wav_b_bytes);
// RMS of the samples of a WAV file from `from_ms` on; -1 when unreadable.
double wav_rms(const std::string& path, int64_t from_ms = 0);

}  // namespace test
}  // namespace ptt
