// console_bench: the console's own latencies with the real web view (offscreen), the test page,
// the engine against the loopback signalling peer and the media library double.
//   - slot round trip, timed in the page from the call to its result: m_canSpeak, m_group_in;
//   - engine event to script: a talk state raised on a media-library thread until the page's
//     function runs (both sides read the same wall clock);
//   - start-up: process start to the page's first slot call with a local page, and the memory
//     (PSS) of the program with its browser-engine processes at that moment (child runs).
// Prints p50/p99 per measurement. One run per call; it stops by itself. Runs headless (offscreen,
// software rendering) unless the environment names a platform, with a throw-away HOME.
//   console_bench [--rounds N] [--startups N]
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console_harness.h"
#include "temp_dir.h"

namespace ptt {
namespace test {
RecordingLogChannel* g_console_log = nullptr;
}  // namespace test
}  // namespace ptt

namespace {

using ptt::test::ConsoleHarness;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-44s n=%4zu  p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", what, ms.size(),
              percentile(ms, 0.5), percentile(ms, 0.99), ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()));
  std::fflush(stdout);
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<double> time_slot(ConsoleHarness& console, const QString& slot, const QJsonArray& args,
                              int rounds) {
  static int tag_no = 0;
  const QString tag = QStringLiteral("bench%1").arg(++tag_no);
  const QString js = QStringLiteral("timeSlot(%1,%2,%3,%4)")
                         .arg(ConsoleHarness::json(tag), ConsoleHarness::json(slot),
                              QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)))
                         .arg(rounds);
  console.window()->view()->page()->runJavaScript(js);
  std::vector<double> out;
  if (!ptt::test::wait_until([&] { return console.probe().results.count(tag) != 0; }, 120000)) {
    return out;
  }
  for (const QJsonValue& v : console.probe().results[tag].toArray()) out.push_back(v.toDouble());
  return out;
}

// Seconds since this process started, from the kernel's record (10 ms resolution).
double process_age_ms() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::stoull(field);
  }
  std::ifstream uptime("/proc/uptime");
  double up = 0;
  uptime >> up;
  return (up - static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK))) * 1000.0;
}

// PSS in KiB of pid and every process below it.
long long tree_pss_kib(pid_t root) {
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
      bool ok = false;
      const pid_t pid = entry.toInt(&ok);
      if (!ok || tree.count(pid) != 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      fields >> state >> ppid;
      if (tree.count(ppid) != 0) {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  long long total = 0;
  for (pid_t pid : tree) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.compare(0, 4, "Pss:") == 0) {
        total += std::stoll(line.substr(4));
        break;
      }
    }
  }
  return total;
}

int startup_child() {
  ConsoleHarness console;
  if (!console.open("default", false, QStringLiteral("firstcall"))) return 1;
  const double age = process_age_ms();
  std::printf("startup_ms %.1f pss_kib %lld\n", age, tree_pss_kib(::getpid()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The browser engine writes its profile under HOME; start-up children share this one.
  ptt::test::TempDir home;
  if (qEnvironmentVariableIsEmpty("PTT_BENCH_HOME")) {
    const std::string runtime = home.file("runtime");
    mkdir(runtime.c_str(), 0700);
    qputenv("PTT_BENCH_HOME", QByteArray::fromStdString(home.path()));
    qputenv("HOME", QByteArray::fromStdString(home.path()));
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime));
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  ptt::test::ScopedLogCapture capture(std::getenv("PTT_TEST_LOG_ECHO") != nullptr);
  ptt::test::g_console_log = &capture.channel();

  int rounds = 500;
  int startups = 5;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == QLatin1String("--rounds")) rounds = args[i + 1].toInt();
    if (args[i] == QLatin1String("--startups")) startups = args[i + 1].toInt();
  }
  if (args.contains(QStringLiteral("--startup-child"))) return startup_child();

  {
    ConsoleHarness console;
    // Multi-group edition: m_group_in on a group already listened to is the bridge and the api
    // thread hop alone (a single-group switch adds the server's exit answer, a network wait).
    if (!console.open("multi_group") || !console.login(1001, 5)) {
      std::fprintf(stderr, "console_bench: the console did not come up\n");
      return 1;
    }
    report("slot round trip m_canSpeak", time_slot(console, QStringLiteral("m_canSpeak"), {0}, rounds));
    report("slot round trip m_group_in (active group)",
           time_slot(console, QStringLiteral("m_group_in"), {1001, 5}, rounds));

    // One talk state at a time: raised on a library thread, timed until the page ran it.
    std::vector<double> event_ms;
    auto& probe = console.probe();
    for (int i = 0; i < rounds; ++i) {
      const QString expect = QStringLiteral("uschatStaus(%1,1,1)").arg(100000 + i);
      // In the multi-group edition receive_vioce comes first; the later script is timed.
      const int from = probe.calls.size();
      const double sent = wall_ms();
      console.poc().fire_speaker_status(1, 1, static_cast<uint32_t>(100000 + i));
      const int at = console.wait_call(expect, from, 10000);
      if (at < 0) break;
      event_ms.push_back(probe.call_at_ms[static_cast<size_t>(at)] - sent);
    }
    report("engine event to page script", event_ms);
  }

  std::vector<double> start_ms;
  std::vector<double> pss_mib;
  for (int i = 0; i < startups; ++i) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--startup-child")});
    if (!child.waitForFinished(120000)) {
      child.kill();
      child.waitForFinished();
      continue;
    }
    double ms = 0;
    long long kib = 0;
    const QByteArray out = child.readAllStandardOutput();
    if (std::sscanf(out.constData(), "startup_ms %lf pss_kib %lld", &ms, &kib) == 2) {
      start_ms.push_back(ms);
      pss_mib.push_back(static_cast<double>(kib) / 1024.0);
    }
  }
  report("start-up to first slot call", start_ms);
  std::printf("%-44s n=%4zu  p50 %8.1f MiB  max %8.1f MiB\n", "memory (PSS, program + engine processes)",
              pss_mib.size(), percentile(pss_mib, 0.5),
              pss_mib.empty() ? 0 : *std::max_element(pss_mib.begin(), pss_mib.end()));
  return 0;
}
