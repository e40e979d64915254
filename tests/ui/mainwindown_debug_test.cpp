// Debug mode in a process of its own: the remote-debugging port is taken once per process,
// when the browser engine starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QWebEngineView>

#include <atomic>
#include <string>
#include <thread>

#include "console_harness.h"
#include "process_state.h"

namespace ptt {
namespace test {

// Blocking HTTP GET on 127.0.0.1: reads until `until` has arrived, the server closes or the
// time-out passes; "" when the connection fails.
std::string http_get_loopback(uint16_t port, const std::string& path, const std::string& until) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{static_cast<time_t>(test_timeout(10000).count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; answer.find(until) == std::string::npos &&
                      (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
        answer.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

class MainWindowDebugTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void debugModeOffersContextMenuAndRemoteDebuggingOnLoopback();
};

void MainWindowDebugTest::debugModeOffersContextMenuAndRemoteDebuggingOnLoopback() {
  ConsoleHarness console;
  const QString query = QStringLiteral("debug=%1").arg(::getpid());
  QVERIFY(console.open("default", true, query));
  QWebEngineView* view = console.window()->view();
  QCOMPARE(view->contextMenuPolicy(), Qt::DefaultContextMenu);
  QCOMPARE(qgetenv("QTWEBENGINE_REMOTE_DEBUGGING"), QByteArray("7777"));

  // The port is this process's, on the loopback address only.
  QVERIFY(wait_until([] { return !own_listen_addresses(7777).empty(); }));
  QCOMPARE(own_listen_addresses(7777), std::vector<std::string>{"127.0.0.1"});
  // The browser engine answers on its own threads, some of them the GUI thread: the request
  // runs on a thread of its own while the GUI thread keeps serving.
  std::atomic<bool> done{false};
  std::string list;
  std::thread client([&] {
    list = http_get_loopback(7777, "/json", query.toStdString());
    done = true;
  });
  const bool answered = wait_until([&] { return done.load(); });
  client.join();
  QVERIFY(answered);
  QVERIFY2(list.find(query.toStdString()) != std::string::npos, list.substr(0, 400).c_str());

  // A right click opens the browser's menu.
  QWidget* target = view->focusProxy() != nullptr ? view->focusProxy() : view;
  QTest::mouseClick(target, Qt::RightButton, Qt::NoModifier, QPoint(200, 200));
  QMenu* menu = nullptr;
  QVERIFY(wait_until([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* m = qobject_cast<QMenu*>(w); m != nullptr && m->isVisible()) menu = m;
    }
    return menu != nullptr;
  }));
  QVERIFY(!menu->actions().isEmpty());
  menu->close();
}

}  // namespace test
}  // namespace ptt

PTT_WINDOW_TEST_MAIN(ptt::test::MainWindowDebugTest)
#include "mainwindown_debug_test.moc"
