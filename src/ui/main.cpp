// The console executable: crash report first, then the application and the selection window.
#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <string>

#include "base/crash_report.h"
#include "ui/IPView.h"
#include "ui/app_start.h"
#include "ui/shell_resources.h"

namespace {
constexpr const char* kProgram = "ptt-console";
}

int main(int argc, char** argv) {
  ptt::install_crash_report();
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
