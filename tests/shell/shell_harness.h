// Helpers of the selection-window and update-dialog tests (the QtTest main and the log capture
// come from the window tests' test_main.h): bounded waits, answering modal windows, and telling
// whether the application was asked to quit.
// Thread: GUI thread. Waits process events until a condition holds, bounded and scaled by
// PTT_TEST_TIME_SCALE; none sleeps for a fixed time.
#pragma once

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <functional>

#include "test_main.h"
#include "test_time.h"

namespace ptt {
namespace test {

inline int scaled_ms(int ms) { return static_cast<int>(test_timeout(ms).count()); }

inline bool wait_until(const std::function<bool()>& pred, int ms = 8000) {
  return QTest::qWaitFor(pred, scaled_ms(ms));
}

// Calls `act` with the first active modal widget of type W, looking every 10 ms for up to
// `ms`. Returns at once; the timer belongs to the application.
template <class W>
void when_modal(const std::function<void(W*)>& act, int ms = 8000) {
  auto* timer = new QTimer(qApp);
  auto deadline = std::make_shared<int>(scaled_ms(ms) / 10);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, act, deadline] {
    if (W* w = qobject_cast<W*>(QApplication::activeModalWidget())) {
      timer->deleteLater();
      act(w);
    } else if (--*deadline <= 0) {
      timer->deleteLater();
    }
  });
  timer->start(10);
}

// Whether QCoreApplication::quit() was called since the last check. A requested quit makes
// every new event loop return at once; the check then lets one application loop run and end,
// which clears the request, so later tests run normally.
inline bool quit_was_requested() {
  QEventLoop probe;
  QTimer::singleShot(0, &probe, [&probe] { probe.exit(1); });
  const bool requested = probe.exec() == -1;
  if (requested) {
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
  }
  return requested;
}

// With PTT_SHOT_DIR set, saves a picture of the widget there (for looking at the windows).
inline void save_shot(QWidget* widget, const char* name) {
  const QByteArray dir = qgetenv("PTT_SHOT_DIR");
  if (dir.isEmpty()) return;
  widget->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(QLatin1String(name)));
}

}  // namespace test
}  // namespace ptt

