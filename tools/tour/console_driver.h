// ConsoleDriver: lives inside a running ptt-console (loaded as a Qt generic plugin) and lets a
// test or the headless tour work the real windows: press OK in the selection window, run
// scripts in the page, click and press keys in the web view, take screenshots and close the
// main window through its exit question. Commands and answers are JSON lines on a local socket;
// every answer carries the process-wide monotonic time in milliseconds ("t"), so the other side
// can time what it caused. Commands ({"id":N,"cmd":NAME,...}):
//   info                      which windows are up, the server rows, the open question's text
//   ok {row}                  picks a row in the selection window and presses OK
//   js {code}                 runs a script in the page; {"result":...}
//   mouse {x,y,action}        press/release/click at page (CSS) coordinates in the web view
//   key {key,action}          "space" or "enter" into the web view
//   shot {path}               PNG of the question, else the main window, else the selection window
//   resize {w,h}              the main window's size
//   close {answer}            closes the main window and answers its question yes/no/cancel
// Failures answer {"error":TEXT}.
//
// It also ends the console cleanly on SIGINT or SIGTERM: the main window is closed and its exit
// question answered Yes, as a dispatcher would; a second signal ends the process at once.
//
// Thread: GUI thread.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QLocalSocket;
class QMainWindow;
class QSocketNotifier;
class QWebEngineView;
class QWidget;

class ConsoleDriver : public QObject {
  Q_OBJECT

 public:
  // socket_path: where the driving side listens; empty for the signal handling only.
  explicit ConsoleDriver(const QString& socket_path);
  ~ConsoleDriver() override;

 private:
  void _on_ready_read();
  void _on_signal();
  void _handle(const QJsonObject& cmd);
  void _reply(const QJsonValue& id, QJsonObject body);
  // Closes the main window and answers its question with `button` ("yes", "no", "cancel");
  // done(question text) runs once the box was answered, or with "" when none came.
  void _close_main(const QString& button, const std::function<void(const QString&)>& done);

  QMainWindow* _main_window() const;
  QWidget* _selection_window() const;
  QWebEngineView* _view() const;

  QLocalSocket* socket_ = nullptr;
  QSocketNotifier* signal_notifier_ = nullptr;
  QByteArray pending_;
};
