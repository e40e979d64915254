// Quality numbers of the desktop shell, each run in fresh processes (cold start):
//   startup   the console executable, from exec to its selection window built and shown
//   ok->page  in a process of its own: OK in the selection window to the main window's page
//             loaded (address list and page from a loopback HTTP server)
//   memory    PSS of that process and its browser-engine children with the page loaded
// Usage: shell_bench [RUNS]   (offscreen platform; medians and ranges on standard output)
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log_inner/logger_inner.h"
#include "ui/IPView.h"
#include "ui/mainwindown.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// PSS in KiB of `pid` and every process descending from it.
long tree_pss_kib(pid_t root, int* processes) {
  // One pass over /proc takes a snapshot of every process and its parent; a process that starts or
  // exits after this scan is not counted.
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, ppid)
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name inside the parentheses may itself hold spaces or ')', so the last ')'
      // marks its end; state and parent pid follow after ") ", which the +2 skips.
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent_of.emplace_back(pid, ppid);
    }
    closedir(proc);
  }
  std::vector<pid_t> tree{root};
  // The list grows while it is walked, so an index is used rather than iterators that push_back
  // would invalidate; each pid has one parent, so no process is added twice.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& p : parent_of) {
      if (p.second == tree[i]) tree.push_back(p.first);
    }
  }
  long total = 0;
  for (pid_t pid : tree) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      // Matches only the line starting "Pss:" (not "Pss_Anon:" and the like); atol skips the
      // padding and stops at " kB". A process gone before this read adds 0.
      if (line.rfind("Pss:", 0) == 0) total += std::atol(line.c_str() + 4);
    }
  }
  *processes = static_cast<int>(tree.size());
  return total;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// One cold run of OK -> page loaded, printed as "ok_to_page_ms=<x> pss_kib=<y> processes=<n>".
int one_run(int argc, char** argv) {
  httplib::Server server;
  // Each connection serves one request and is then closed.
  server.set_keep_alive_max_count(1);
  server.Get("/list", [](const httplib::Request&, httplib::Response& res) { res.set_content("127.0.0.1", "text/plain"); });
  server.Get("/console", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><h1>dispatch console</h1><p>loaded</p></body></html>", "text/html");
  });
  server.Get("/api/getAppUpdate", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"data\":null}", "application/json");
  });
  // Binds a free port picked by the system; a result of 0 or less means binding failed.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::thread serve([&server] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  write_text(toolkit::exe_dir() + "ptt_conf.json",
             "{\"debug_mode\":0,\"enable_log\":0,\"last_server_idx\":0,\"version_code\":\"2.1\",\"version_name\":\"default\"}");
  std::string rows;
  // Each of the five rows ends in a comma, so the row without an address written next closes the
  // array validly.
  for (const char* name : {"US", "China", "China2", "Singapore", "Germany"}) {
    rows += std::string("{\"name\":\"") + name + "\",\"address\":\"127.0.0.1\",\"list_url\":\"" + base +
            "/list\",\"console_url\":\"" + base + "/console\"},";
  }
  write_text(toolkit::exe_dir() + "servers.json",
             "{\"default\":{\"update_url\":\"" + base + "/api/getAppUpdate\",\"rows\":[" + rows +
                 "{\"name\":\"Papua New Guinea\"}]},\"multi_group\":{\"update_host\":\"127.0.0.1\",\"rows\":["
                 "{\"name\":\"ustest\"},{\"name\":\"Singapore\",\"address\":\"127.0.0.1\"}]},"
                 "\"debug_rows\":[{\"name\":\"local test\",\"address\":\"127.0.0.1\"},"
                 "{\"name\":\"server test\",\"address\":\"127.0.0.1\"}]}");
  int rc = 1;
  {
    // Must be set before the QApplication is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Keeps the application alive while the selection window hands over to the main window.
    app.setQuitOnLastWindowClosed(false);
    IpView view;
    view.show();
    if (QTest::qWaitForWindowExposed(&view)) {
      // The clock starts only once the selection window is exposed, so its own build is not in
      // this number.
      const Clock::time_point t0 = Clock::now();
      view.findChild<QPushButton*>(QStringLiteral("pushButton"))->click();
      // Polls for up to 20 s until OK has produced the main window.
      if (QTest::qWaitFor([&] { return view.main_window() != nullptr; }, 20000)) {
        QSignalSpy loaded(view.main_window()->view(), &QWebEngineView::loadFinished);
        if (loaded.wait(30000)) {
          const double ok_ms = ms_since(t0);
          // The page time was already taken, so this wait only affects the memory figure.
          QTest::qWait(500);  // let the engine's processes settle before reading their memory
          int processes = 0;
          // Counts this process and all its descendants, which includes the browser engine's child
          // processes.
          const long pss = tree_pss_kib(getpid(), &processes);
          std::printf("ok_to_page_ms=%.1f pss_kib=%ld processes=%d\n", ok_ms, pss, processes);
          rc = 0;
        }
      }
      // Deleted inside the block, while the QApplication still exists.
      delete view.main_window();
    }
  }
  // Stops the listener so that the serving thread can be joined.
  server.stop();
  serve.join();
  return rc;
}

// Exec of the console executable to its constructor's last line (the window is shown next).
double console_startup_ms() {
  int err[2];
  if (pipe(err) != 0) return -1;
  // Taken before fork, so fork and exec are part of the start-up time.
  const Clock::time_point t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's stderr goes into the pipe, where the parent looks for the marker line.
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    execl(PTT_CONSOLE_PATH, PTT_CONSOLE_PATH, static_cast<char*>(nullptr));
    // Reached only when execl fails; the parent then sees end of file and returns -1.
    _exit(127);
  }
  close(err[1]);
  double ms = -1;
  std::string seen;
  char buf[4096];
  ssize_t n;
  // Output arrives in arbitrary chunks, so the marker is searched in everything read so far; end
  // of file without the marker leaves -1.
  while ((n = read(err[0], buf, sizeof(buf))) > 0) {
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find("Version code from config:") != std::string::npos) {
      ms = ms_since(t0);
      break;
    }
  }
  // The console is stopped as soon as the marker is seen and then reaped.
  kill(pid, SIGTERM);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ms;
}

std::string run_child(const char* self) {
  std::string out;
  // The path is quoted so that a path with spaces still runs.
  const std::string command = std::string("'") + self + "' --one-run";
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    pclose(p);
  }
  return out;
}

void report(const char* what, std::vector<double> v, const char* unit) {
  if (v.empty()) {
    std::printf("%-22s no result\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  // The median is the element at size/2, the upper middle for even counts: with 4 runs, the third
  // smallest.
  std::printf("%-22s p50 %8.1f %s  (min %.1f, max %.1f, %zu runs)\n", what, v[v.size() / 2], unit, v.front(),
              v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode: one measured run in a fresh process, its result line read back by run_child.
  if (argc > 1 && std::string(argv[1]) == "--one-run") return one_run(argc, argv);
  // A count that is not a number gives 0 from atoi and is raised to 1; with no argument, 5 runs.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Headless, a throw-away profile, and no log files: the numbers are the windows' own.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // These variables are inherited by every forked or popen'd child below.
  setenv("QT_QUICK_BACKEND", "software", 1);
  char home[] = "/tmp/ptt_shell_bench_XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  const std::string runtime = std::string(home) + "/runtime";
  mkdir(runtime.c_str(), 0700);
  setenv("HOME", home, 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::vector<double> startup, ok_to_page, pss_mib, processes;
  for (int i = 0; i < runs; ++i) {
    const double s = console_startup_ms();
    if (s >= 0) startup.push_back(s);
    const std::string line = run_child(argv[0]);
    double ok = 0;
    long pss = 0;
    int procs = 0;
    // A child that printed no complete result line is left out of all three series.
    if (std::sscanf(line.c_str(), "ok_to_page_ms=%lf pss_kib=%ld processes=%d", &ok, &pss, &procs) == 3) {
      ok_to_page.push_back(ok);
      pss_mib.push_back(static_cast<double>(pss) / 1024.0);
      processes.push_back(procs);
    }
  }
  report("console start-up", startup, "ms");
  report("OK -> page loaded", ok_to_page, "ms");
  report("process tree PSS", pss_mib, "MiB");
  report("processes in tree", processes, "");
  // A failed cleanup turns the exit status into 1 even after a successful measurement.
  const std::string cleanup = std::string("rm -rf '") + home + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
