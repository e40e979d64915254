// ConsoleDriver: command dispatch, the exit-question answerer and the signal pipe.
#include "console_driver.h"

#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLocalSocket>
#include <QMainWindow>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>

namespace {

// Socket pair that carries signals to the GUI thread. The handler writes to [1], and a notifier on
// [0] wakes the event loop, where Qt calls can be made.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it only resets the disposition and writes one byte, the signal
// number. The result check only consumes write's return value.
void on_stop_signal(int sig) {
  const char byte = static_cast<char>(sig);
  // A second signal while the first is handled ends the process the default way.
  ::signal(sig, SIG_DFL);
  if (::write(g_signal_pipe[1], &byte, 1) < 0) return;
}

// CLOCK_MONOTONIC counts from the same point for every process on the machine, so the "t",
// "pressed" and "sent" values can be compared with the driving side's clock.
double monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Matches only the exact meta-object class name; a subclass with another name does not match.
bool has_class(const QObject* o, const char* name) {
  return qstrcmp(o->metaObject()->className(), name) == 0;
}

}  // namespace

ConsoleDriver::ConsoleDriver(const QString& socket_path) {
  // When the pair cannot be made, no handler is installed and signal_notifier_ stays null.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) == 0) {
    signal_notifier_ = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
    connect(signal_notifier_, &QSocketNotifier::activated, this, &ConsoleDriver::_on_signal);
    struct sigaction sa {};
    sa.sa_handler = &on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls that the signal interrupted resume instead of failing.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  // An empty path leaves socket_ null, so _reply drops every answer and only the signal handling
  // works.
  if (socket_path.isEmpty()) return;
  socket_ = new QLocalSocket(this);
  connect(socket_, &QLocalSocket::readyRead, this, &ConsoleDriver::_on_ready_read);
  socket_->connectToServer(socket_path);
  // Blocks up to 10 s. On failure the driver stays alive and only warns.
  if (!socket_->waitForConnected(10000)) {
    qWarning("pttdriver: cannot connect to %s", qPrintable(socket_path));
  }
}

ConsoleDriver::~ConsoleDriver() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

void ConsoleDriver::_on_signal() {
  char byte = 0;
  // The byte read is the signal number written by on_stop_signal.
  if (::read(g_signal_pipe[0], &byte, 1) != 1) return;
  qWarning("pttdriver: signal %d, closing the console", static_cast<int>(byte));
  if (_main_window() != nullptr) {
    // Answers the exit question Yes, as a dispatcher would. The question text is not needed, so
    // done ignores it.
    _close_main(QStringLiteral("yes"), [](const QString&) {});
    return;
  }
  // Before the main window: the selection window is the last one.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible()) w->close();
  }
  QCoreApplication::quit();
}

void ConsoleDriver::_on_ready_read() {
  // Commands are newline-framed. A partial line stays in pending_ until its rest arrives, e.g.
  // "a\nb" handles "a" and keeps "b".
  pending_ += socket_->readAll();
  int nl;
  while ((nl = pending_.indexOf('\n')) >= 0) {
    const QByteArray line = pending_.left(nl);
    pending_.remove(0, nl + 1);
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (doc.isObject()) {
      _handle(doc.object());
    } else {
      // A line that is not a JSON object gets an error with a null id, since no id could be read.
      _reply(QJsonValue(), {{QStringLiteral("error"), QStringLiteral("not a JSON object")}});
    }
  }
}

void ConsoleDriver::_reply(const QJsonValue& id, QJsonObject body) {
  // id and t are set last, so they replace keys of the same name in body.
  body[QStringLiteral("id")] = id;
  body[QStringLiteral("t")] = monotonic_ms();
  if (socket_ == nullptr) return;
  socket_->write(QJsonDocument(body).toJson(QJsonDocument::Compact) + '\n');
  socket_->flush();
}

QMainWindow* ConsoleDriver::_main_window() const {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (has_class(w, "mainwindown") && w->isVisible()) return qobject_cast<QMainWindow*>(w);
  }
  return nullptr;
}

QWidget* ConsoleDriver::_selection_window() const {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (has_class(w, "IpView") && w->isVisible()) return w;
  }
  return nullptr;
}

QWebEngineView* ConsoleDriver::_view() const {
  QMainWindow* main = _main_window();
  return main == nullptr ? nullptr : main->findChild<QWebEngineView*>();
}

void ConsoleDriver::_close_main(const QString& button,
                                const std::function<void(const QString&)>& done) {
  QMainWindow* main = _main_window();
  if (main == nullptr) {
    done(QString());
    return;
  }
  // Anything but "no" or "cancel" picks Yes, an empty answer included.
  const QMessageBox::StandardButton which = button == QLatin1String("no")       ? QMessageBox::No
                                            : button == QLatin1String("cancel") ? QMessageBox::Cancel
                                                                                : QMessageBox::Yes;
  // The question is modal: it runs its own loop inside close(), where this timer still fires.
  auto* poll = new QTimer(this);
  auto* waited = new QElapsedTimer;
  waited->start();
  // Polls every 10 ms for a modal message box. When none appears within 30 s, done gets an empty
  // string. Otherwise the chosen button is clicked if the box has it, and done gets the question
  // text either way.
  connect(poll, &QTimer::timeout, this, [poll, waited, which, done] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr && waited->elapsed() < 30000) return;
    poll->stop();
    poll->deleteLater();
    delete waited;
    if (box == nullptr) {
      done(QString());
      return;
    }
    const QString text = box->text();
    if (QAbstractButton* b = box->button(which)) b->click();
    done(text);
  });
  poll->start(10);
  // Queued, so _close_main and the command that caused it return before close() enters the
  // question's own loop.
  QMetaObject::invokeMethod(main, "close", Qt::QueuedConnection);
}

void ConsoleDriver::_handle(const QJsonObject& cmd) {
  const QJsonValue id = cmd.value(QStringLiteral("id"));
  const QString name = cmd.value(QStringLiteral("cmd")).toString();
  // Every failure echoes the command's id with an "error" text; "return fail(...)" ends the
  // branch.
  auto fail = [&](const QString& why) { _reply(id, {{QStringLiteral("error"), why}}); };

  if (name == QLatin1String("info")) {
    QJsonObject out;
    QWidget* selection = _selection_window();
    out[QStringLiteral("selection")] = selection != nullptr;
    out[QStringLiteral("main")] = _main_window() != nullptr;
    QJsonArray rows;
    if (selection != nullptr) {
      if (auto* combo = selection->findChild<QComboBox*>(QStringLiteral("comboBox"))) {
        for (int i = 0; i < combo->count(); ++i) rows.append(combo->itemText(i));
        out[QStringLiteral("row")] = combo->currentIndex();
      }
      if (auto* ok = selection->findChild<QPushButton*>(QStringLiteral("pushButton"))) {
        out[QStringLiteral("ok_enabled")] = ok->isEnabled();
      }
    }
    out[QStringLiteral("rows")] = rows;
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    out[QStringLiteral("modal")] = box == nullptr ? QJsonValue() : QJsonValue(box->text());
    if (QWebEngineView* view = _view()) {
      out[QStringLiteral("url")] = view->url().toString();
      out[QStringLiteral("zoom")] = view->zoomFactor();
    }
    _reply(id, out);
  } else if (name == QLatin1String("ok")) {
    QWidget* selection = _selection_window();
    auto* combo = selection == nullptr ? nullptr : selection->findChild<QComboBox*>(QStringLiteral("comboBox"));
    auto* ok = selection == nullptr ? nullptr : selection->findChild<QPushButton*>(QStringLiteral("pushButton"));
    if (combo == nullptr || ok == nullptr) return fail(QStringLiteral("no selection window"));
    // An absent or non-numeric row keeps the current one, e.g. no "row" with current index 2
    // presses OK on row 2.
    const int row = cmd.value(QStringLiteral("row")).toInt(combo->currentIndex());
    if (row < 0 || row >= combo->count()) return fail(QStringLiteral("no such row"));
    combo->setCurrentIndex(row);
    // Taken before click(), because the click can run slots synchronously and take time.
    const double pressed = monotonic_ms();
    ok->click();
    _reply(id, {{QStringLiteral("pressed"), pressed}, {QStringLiteral("server"), combo->currentText()}});
  } else if (name == QLatin1String("js")) {
    QWebEngineView* view = _view();
    if (view == nullptr) return fail(QStringLiteral("no main window"));
    QPointer<ConsoleDriver> self(this);
    // The script runs asynchronously. The QPointer drops the answer when the driver is gone before
    // the result arrives.
    view->page()->runJavaScript(cmd.value(QStringLiteral("code")).toString(), [self, id](const QVariant& v) {
      if (self) self->_reply(id, {{QStringLiteral("result"), QJsonValue::fromVariant(v)}});
    });
  } else if (name == QLatin1String("mouse") || name == QLatin1String("key")) {
    QWebEngineView* view = _view();
    QWidget* target = view == nullptr ? nullptr : view->focusProxy();
    if (target == nullptr) return fail(QStringLiteral("no web view"));
    // "click" and any other text send both press and release, "press" sends only the press, and
    // "release" sends only the release.
    const QString action = cmd.value(QStringLiteral("action")).toString(QStringLiteral("click"));
    const bool press = action != QLatin1String("release");
    const bool release = action != QLatin1String("press");
    const double at = monotonic_ms();
    if (name == QLatin1String("mouse")) {
      // Page coordinates are CSS pixels; the view draws them zoomed.
      const qreal zoom = view->zoomFactor();
      // E.g. x 100 at zoom 1.5 becomes widget pixel 150.
      const QPoint pos(qRound(cmd.value(QStringLiteral("x")).toDouble() * zoom),
                       qRound(cmd.value(QStringLiteral("y")).toDouble() * zoom));
      if (press) {
        QMouseEvent e(QEvent::MouseButtonPress, pos, target->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
        QApplication::sendEvent(target, &e);
      }
      if (release) {
        QMouseEvent e(QEvent::MouseButtonRelease, pos, target->mapToGlobal(pos), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
        QApplication::sendEvent(target, &e);
      }
    } else {
      const QString key = cmd.value(QStringLiteral("key")).toString();
      // Every key other than "enter" is sent as space.
      const int code = key == QLatin1String("enter") ? Qt::Key_Return : Qt::Key_Space;
      const QString text = key == QLatin1String("enter") ? QStringLiteral("\r") : QStringLiteral(" ");
      if (press) {
        QKeyEvent e(QEvent::KeyPress, code, Qt::NoModifier, text);
        QApplication::sendEvent(target, &e);
      }
      if (release) {
        QKeyEvent e(QEvent::KeyRelease, code, Qt::NoModifier, text);
        QApplication::sendEvent(target, &e);
      }
    }
    _reply(id, {{QStringLiteral("sent"), at}});
  } else if (name == QLatin1String("shot")) {
    // Picks the open question box first, then the main window, then the selection window.
    QWidget* what = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (what == nullptr) what = _main_window();
    if (what == nullptr) what = _selection_window();
    if (what == nullptr) return fail(QStringLiteral("no window"));
    const QString path = cmd.value(QStringLiteral("path")).toString();
    if (!what->grab().save(path, "PNG")) return fail(QStringLiteral("cannot write ") + path);
    _reply(id, {{QStringLiteral("window"), QString::fromLatin1(what->metaObject()->className())}});
  } else if (name == QLatin1String("resize")) {
    QMainWindow* main = _main_window();
    if (main == nullptr) return fail(QStringLiteral("no main window"));
    // Missing sizes default to 1600 by 900.
    main->resize(cmd.value(QStringLiteral("w")).toInt(1600), cmd.value(QStringLiteral("h")).toInt(900));
    _reply(id, {});
  } else if (name == QLatin1String("close")) {
    if (_main_window() == nullptr) return fail(QStringLiteral("no main window"));
    QPointer<ConsoleDriver> self(this);
    // The reply's "question" is the box's text, or empty when no box came within 30 s.
    _close_main(cmd.value(QStringLiteral("answer")).toString(QStringLiteral("yes")), [self, id](const QString& q) {
      if (self) self->_reply(id, {{QStringLiteral("question"), q}});
    });
  } else {
    fail(QStringLiteral("unknown command ") + name);
  }
}
