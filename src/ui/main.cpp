// The console executable: process set-up and the crash report first, then the application and
// the selection window.
#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <string>

#include "base/app_paths.h"
#include "base/command_line.h"
#include "base/crash_report.h"
#include "base/ignore_sigpipe.h"
#include "ui/IPView.h"
#include "ui/app_start.h"
#include "ui/shell_resources.h"

namespace {

constexpr const char* kProgram = "ptt-console";

// The toolkit's own options (-platform, -style ...) pass through untouched.
const ptt::ProgramHelp kHelp = {
    kProgram, "[QT-OPTIONS]",
    "The dispatch console: choose a server, sign in, then talk, listen and manage groups.\n"
    "Needs a display (DISPLAY or WAYLAND_DISPLAY), or QT_QPA_PLATFORM=offscreen.",
    ""};

}  // namespace

int main(int argc, char** argv) {
  ptt::ignore_sigpipe();
  // Before the application object: --help and --version work without a display.
  if (const int rc = ptt::standard_options(argc, argv, kHelp); rc >= 0) return rc;
  // The handler reads the copied path only; the folder is created by app_paths() now.
  static const std::string crash_path = ptt::app_paths().runtime_file(ptt::kCrashReportName);
  ptt::install_crash_report(crash_path.c_str());
  std::string why;
  if (!ptt::display_available(argc, argv, &why)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return ptt::kNoDisplayExitCode;
  }
  // The web view shares its GL contexts with the widgets; wanted before the application exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  ptt::StartupMessageGuard guard(kProgram);
  QApplication app(argc, argv);
  guard.release();
  QCoreApplication::setApplicationName(QString::fromLatin1(kProgram));
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kProgram));
  ptt::init_shell_resources();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/left.png")));

  IpView view;
  view.show();
  return app.exec();
}
