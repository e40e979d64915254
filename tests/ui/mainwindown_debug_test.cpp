// Debug mode in a process of its own: the remote-debugging port is taken once per process,
// when the browser engine starts.
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebEngineView>

#include "console_harness.h"
#include "process_state.h"

namespace ptt {
namespace test {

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
  QNetworkAccessManager http;
  QNetworkReply* reply = http.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:7777/json"))));
  QVERIFY(wait_until([reply] { return reply->isFinished(); }));
  QCOMPARE(reply->error(), QNetworkReply::NoError);
  const QByteArray list = reply->readAll();
  reply->deleteLater();
  QVERIFY2(list.contains(query.toUtf8()), list.left(400).constData());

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
