// poc-sim: a local stand-in for the whole service side of the console, on loopback (--help).
// Read-only data (scenario, page, voice messages, speech) come from the program's data folder
// when it has them, else from the source and build trees.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/command_line.h"
#include "base/log_inner/logger_inner.h"
#include "http_front.h"
#include "simulator.h"

namespace {

const ptt::ProgramHelp kHelp = {
    "poc-sim",
    "[--scenario FILE] [--bind IP] [--http-bind IP] [--http-port N]\n"
    "               [--signalling-port N] [--page-dir DIR] [--voice-dir DIR] [--speech-dir DIR]\n"
    "               [--installer FILE] [--extra-http-port N ...] [--ready-file FILE]\n"
    "               [--run-for SECONDS]",
    "The service side of the console on this machine: signalling, media relay, simulated\n"
    "members, the HTTP services the console asks and a control API, on loopback. Runs until\n"
    "SIGINT or SIGTERM (or --run-for); prints {\"http_port\":N,\"signalling\":\"IP:PORT\"} once\n"
    "serving.",
    "  --scenario FILE         JSON scenario (default: the shipped one)\n"
    "  --bind IP               signalling (port 22346), media and HTTP address (127.0.0.1)\n"
    "  --http-bind IP          HTTP address when it differs\n"
    "  --http-port N           HTTP port, 0 for any free one (default 9995)\n"
    "  --signalling-port N     signalling port (default 22346)\n"
    "  --page-dir DIR          the console page's folder\n"
    "  --voice-dir DIR         the voice messages' SILK files\n"
    "  --speech-dir DIR        the members' speech WAV files\n"
    "  --installer FILE        the installer the update answer offers\n"
    "  --extra-http-port N     serve the same HTTP on this port too where it binds (repeatable)\n"
    "  --ready-file FILE       write the serving line into FILE as well\n"
    "  --run-for SECONDS       stop after this long\n"};

// True only when stat succeeds and the path is a folder; a missing path, or one stat cannot read,
// counts as no folder.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program's read-only data folder (installed or beside the executable), else the build's.
std::string data_or(const std::string& name, const std::string& fallback, bool dir) {
  // The data-folder candidate wins only when it exists as the right kind (a folder when dir is
  // set, a regular file otherwise). Otherwise the fallback is returned without any check, so a
  // missing fallback shows up later, where it is opened.
  const std::string local = ptt::app_paths().data_file(name);
  return (dir ? is_dir(local) : is_file(local)) ? local : fallback;
}

int usage() { return ptt::usage_error(kHelp); }

// Accepts only a whole decimal string. Empty text, trailing characters, a strtol range error, or a
// value outside 1..65535 (0..65535 with zero_ok) all return false and leave *out unchanged.
// Example: "0" passes only with zero_ok, and "80x" fails on the x.
bool parse_port(const std::string& text, uint16_t* out, bool zero_ok) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < (zero_ok ? 0 : 1) || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Any non-negative result from standard_options ends the program with that code; only a negative
  // one lets the run go on.
  if (const int rc = ptt::standard_options(argc, argv, kHelp); rc >= 0) return rc;
  toolkit::set_thread_name("poc-sim");
  // The inner data_or runs first and becomes the outer one's fallback. So the lookup order is
  // scenario.json in the data folder, then default_scenario.json there, then the source tree's
  // default_scenario.json.
  std::string scenario_path = data_or(
      "scenario.json",
      data_or("default_scenario.json", POC_SIM_SOURCE_DIR "/default_scenario.json", false), false);
  std::string bind_ip, http_ip, ready_file, installer;
  std::string page_dir = data_or("page", POC_SIM_SOURCE_DIR "/page", true);
  std::string voice_dir = data_or("voice", POC_SIM_SOURCE_DIR "/voice", true);
  std::string speech_dir = data_or("speech", POC_SIM_SPEECH_DIR, true);
  // -1 marks an option that was not given, so an explicit --http-port 0 (any free port) still
  // overrides the scenario's port.
  int http_port = -1;
  std::vector<uint16_t> extra_ports;
  int signalling_port = -1;
  double run_for = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so an option in last place with nothing after it is a usage
    // error.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    uint16_t port = 0;
    if (arg == "--scenario") scenario_path = value;
    else if (arg == "--bind") bind_ip = value;
    else if (arg == "--http-bind") http_ip = value;
    else if (arg == "--http-port" && parse_port(value, &port, true)) http_port = port;
    else if (arg == "--signalling-port" && parse_port(value, &port, false)) signalling_port = port;
    else if (arg == "--extra-http-port" && parse_port(value, &port, false)) extra_ports.push_back(port);
    else if (arg == "--page-dir") page_dir = value;
    else if (arg == "--voice-dir") voice_dir = value;
    else if (arg == "--speech-dir") speech_dir = value;
    else if (arg == "--installer") installer = value;
    else if (arg == "--ready-file") ready_file = value;
    else if (arg == "--run-for") {
      char* end = nullptr;
      run_for = std::strtod(value.c_str(), &end);
      // Refuses trailing characters and any value outside (0, 1e7) seconds. The negated test also
      // refuses NaN, since every comparison with NaN is false.
      if (*end != '\0' || !(run_for > 0 && run_for < 1e7)) return usage();
    } else {
      return usage();
    }
  }

  ptt::sim::Scenario scenario;
  std::string error;
  if (!ptt::sim::load_scenario(scenario_path, &scenario, &error)) {
    LOG_ERROR << "PocSim: " << error;
    return 1;
  }
  // --bind moves the HTTP address along with it unless --http-bind was given; the check below
  // makes --http-bind win either way.
  if (!bind_ip.empty()) {
    scenario.bind_ip = bind_ip;
    if (http_ip.empty()) scenario.http_ip = bind_ip;
  }
  if (!http_ip.empty()) scenario.http_ip = http_ip;
  if (http_port >= 0) scenario.http_port = static_cast<uint16_t>(http_port);
  // parse_port refused 0 for this option, so the only values here are -1 (not given) or a real
  // port.
  if (signalling_port > 0) scenario.signalling_port = static_cast<uint16_t>(signalling_port);
  if (!installer.empty()) scenario.update.installer = installer;
  LOG_INFO << "PocSim: scenario " << scenario_path;

  // Signals are taken by this thread alone, so every thread started below blocks them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the signal mask, so blocking here, before the simulator and HTTP threads
  // exist, keeps SIGINT and SIGTERM for the sigwait below. Otherwise a worker could take the
  // signal's default action.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ptt::sim::SimOptions sim_options;
  sim_options.speech_dir = speech_dir;
  ptt::sim::Simulator sim(scenario, sim_options);
  if (!sim.start()) return 1;
  ptt::sim::HttpOptions http_options;
  http_options.ip = scenario.http_ip;
  http_options.port = scenario.http_port;
  http_options.page_dir = page_dir;
  http_options.voice_dir = voice_dir;
  http_options.installer = scenario.update.installer;
  http_options.extra_ports = extra_ports;
  ptt::sim::HttpFront http(&sim, http_options);
  // When HTTP cannot start, the simulator, which is already running, is stopped before exiting
  // with 1.
  if (!http.start()) {
    sim.stop();
    return 1;
  }
  // Whoever started the simulator learns where it serves: one line on stdout, and the file.
  const std::string ready = "{\"http_port\":" + std::to_string(http.port()) + ",\"signalling\":\"" +
                            scenario.bind_ip + ":" + std::to_string(scenario.signalling_port) + "\"}\n";
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);
  if (!ready_file.empty()) {
    // The line goes into a .tmp file that is then renamed. A watcher sees either no ready file or
    // the whole line, never part of it.
    const std::string tmp = ready_file + ".tmp";
    std::ofstream(tmp) << ready;
    std::rename(tmp.c_str(), ready_file.c_str());
  }
  LOG_INFO << "PocSim: serving" << (run_for > 0 ? " for " + std::to_string(run_for) + " s" : "");

  int sig = 0;
  if (run_for > 0) {
    timespec limit{};
    // Splits the seconds into whole and fractional parts; for example, --run-for 2.5 gives tv_sec
    // 2 and tv_nsec 500000000.
    limit.tv_sec = static_cast<time_t>(run_for);
    limit.tv_nsec = static_cast<long>((run_for - static_cast<double>(limit.tv_sec)) * 1e9);
    // sigtimedwait returns the signal number, or -1 when the time runs out. Only an interruption
    // (EINTR) waits again, so sig stays negative after a timeout.
    do {
      sig = sigtimedwait(&stop_signals, nullptr, &limit);
    } while (sig < 0 && errno == EINTR);
  } else {
    // sigwait reports failure through its return value rather than errno; the loop waits until it
    // delivers a signal.
    while (sigwait(&stop_signals, &sig) != 0) {
    }
  }
  // A positive sig means a signal arrived; anything else means the --run-for time ran out.
  LOG_INFO << "PocSim: stopping (" << (sig > 0 ? "signal " + std::to_string(sig) : "run time over") << ")";
  // HTTP stops first so that no control request reaches the simulator while it is stopping. The
  // totals are read after both have stopped.
  http.stop();
  sim.stop();
  const auto totals = sim.totals();
  LOG_INFO << "PocSim: stopped, sessions: " << totals.sessions << ", calls: " << totals.calls
           << ", bytes relayed: " << totals.bytes_relayed;
  return 0;
}
