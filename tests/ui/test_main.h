// main() of the window tests: the application, one log capture for the whole process, then
// the QtTest class. Runs on whatever platform the environment names; without one the
// application cannot start and the test fails.
#pragma once

#include <QApplication>
#include <QTest>

#include "log/log_capture.h"

namespace ptt {
namespace test {

// Set by the main below for the process's lifetime.
extern RecordingLogChannel* g_console_log;
inline RecordingLogChannel& console_log() { return *g_console_log; }

template <class TestClass>
int run_window_test(int argc, char** argv) {
  // The web view shares its GL contexts with the widgets; Qt wants this before the app exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  // Windows close and reopen between test functions; the process ends when the tests do.
  app.setQuitOnLastWindowClosed(false);
  ScopedLogCapture capture(std::getenv("PTT_TEST_LOG_ECHO") != nullptr);
  g_console_log = &capture.channel();
  TestClass tests;
  return QTest::qExec(&tests, argc, argv);
}

}  // namespace test
}  // namespace ptt

#define PTT_WINDOW_TEST_MAIN(TestClass)                                      \
  namespace ptt {                                                            \
  namespace test {                                                           \
  RecordingLogChannel* g_console_log = nullptr;                              \
  }                                                                          \
  }                                                                          \
  int main(int argc, char** argv) {                                          \
    return ptt::test::run_window_test<TestClass>(argc, argv);                \
  }
