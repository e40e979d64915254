// The selection window against a loopback HTTP server for the address list, the update check
// and the console page, on the offscreen platform with the real main window and web view.
// ptt_conf.json and servers.json are written beside this test executable, where the window
// reads them.
#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSignalSpy>
#include <QWebEngineView>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/config/ptt_config.h"
#include "base/log_inner/logger_inner.h"
#include "loopback_http_server.h"
#include "shell_harness.h"
#include "ui/IPView.h"
#include "ui/mainwindown.h"
#include "ui/update/UpdateView.h"

namespace {

using ptt::test::console_log;
using ptt::test::wait_until;
using toolkit::LogLevel;

// Opens with truncation, so a file from an earlier test is fully replaced. If the open fails,
// QVERIFY records the failure and returns from this helper only; the caller goes on.
void write_text(const std::string& path, const std::string& text) {
  QFile f(QString::fromStdString(path));
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text.data(), static_cast<qint64>(text.size()));
}

// Counts the message boxes shown right now among the top-level widgets. Warnings stacked over one
// another each count, so two open warnings give 2.
int visible_boxes() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (qobject_cast<QMessageBox*>(w) != nullptr && w->isVisible()) ++n;
  }
  return n;
}

// One loopback server serves the whole test case. It starts in initTestCase, and init resets the
// state each test changes. Route handlers run on the server's threads while the slots run on the
// GUI thread, which is why the shared fields below are atomic or guarded by mutex_.
class IpViewTest : public QObject {
  Q_OBJECT

 private:
  ptt::test::LoopbackHttpServer server_;
  // Guards update_body_ and update_query_, which the /api/getAppUpdate handler reads and writes on
  // a server thread.
  std::mutex mutex_;
  std::string update_body_ = "{\"data\":null}";
  std::string update_query_;
  // Held list routes answer once this is true; cleanup sets it so no handler keeps waiting into
  // the next test.
  std::atomic<bool> release_{false};
  // Counts requests over all three list routes.
  std::atomic<int> list_requests_{0};

  QString url(const char* path) { return QString::fromStdString(server_.url(path)); }

  // Writes ptt_conf.json where the window looks for it. Then it resets the edition caches, so a
  // window built next goes by this file rather than an earlier one.
  void write_config(const char* version_name, int debug_mode, int last_idx) {
    write_text(toolkit::exe_dir() + "ptt_conf.json",
               std::string("{\"debug_mode\":") + std::to_string(debug_mode) +
                   ",\"enable_log\":0,\"last_server_idx\":" + std::to_string(last_idx) +
                   ",\"version_code\":\"2.1\",\"version_name\":\"" + version_name + "\"}");
    ptt::reset_edition_caches();
  }
  // Takes the lock because the update route copies update_body_ on a server thread.
  void set_update_body(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_body_ = body;
  }

  // Builds one servers.json row, leaving the address out when it is null. A list_path that already
  // starts with "http" is used as it stands; otherwise it becomes a URL on this server. Only rows
  // with a list get a console_url, and it always points at /console.
  QJsonObject row(const char* name, const char* address, const std::string& list_path = std::string()) {
    QJsonObject r{{"name", name}};
    if (address != nullptr) r.insert("address", address);
    if (!list_path.empty()) {
      r.insert("list_url", QString::fromStdString(list_path.rfind("http", 0) == 0 ? list_path : server_.url(list_path)));
      r.insert("console_url", url("/console"));
    }
    return r;
  }
  // In the default edition each row exercises one answer. US gets its list at once, China never,
  // China2 only when released, and Singapore meets a closed port. Germany and Papua New Guinea
  // name no list of their own.
  std::string servers_json() {
    // Both editions share this update URL, so the update check reaches this server whichever
    // edition the config names.
    const QJsonValue update_url = url("/api/getAppUpdate");
    QJsonObject multi_ustest = row("ustest", nullptr);
    multi_ustest.insert("console_url", "http://127.0.0.1");
    QJsonObject multi_singapore = row("Singapore", "127.0.0.4");
    multi_singapore.insert("console_url", "http://127.0.0.1");
    const QJsonObject root{
        {"default", QJsonObject{{"update_url", update_url},
                                {"rows", QJsonArray{row("US", "127.0.0.1", "/list/one"),
                                                    row("China", "127.0.0.2", "/list/never"),
                                                    row("China2", "127.0.0.3", "/list/late"),
                                                    row("Singapore", "127.0.0.4", "http://127.0.0.1:1/closed"),
                                                    row("Germany", "127.0.0.5"), row("Papua New Guinea", nullptr)}}}},
        {"multi_group", QJsonObject{{"update_url", update_url}, {"rows", QJsonArray{multi_ustest, multi_singapore}}}},
        {"debug_rows", QJsonArray{row("local test", "127.0.0.6"), row("server test", "127.0.0.6")}}};
    return QJsonDocument(root).toJson().toStdString();
  }

  // Takes the second network manager under the view, the one the update tests wait on. value(1)
  // gives null when fewer than two exist.
  static QNetworkAccessManager* update_manager(IpView& view) {
    return view.findChildren<QNetworkAccessManager*>().value(1);
  }
  // Finds a child widget by its object name, or null when none has it.
  template <class W>
  static W* child(QWidget& view, const char* name) {
    return view.findChild<W*>(QLatin1String(name));
  }
  // Closes every message box still open, innermost first.
  static void close_boxes() {
    while (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
  }

 private Q_SLOTS:
  void initTestCase() {
    // The window sets logging up once per process; with logging off that silences every
    // channel, the capture included. Done here first, the capture is turned back on after.
    toolkit::init_logging(false, std::string());
    console_log().set_level(LogLevel::Trace);
    // Answers at once with a single address, the one the OK test expects the main window to use.
    server_.routes().Get("/list/one", [this](const httplib::Request&, httplib::Response& res) {
      ++list_requests_;
      res.set_content("127.0.0.7", "text/plain");
    });
    // Answers only once released (bounded: 20 s), or never for /list/never.
    auto held = [this](const char* body) {
      // body points at a string literal, so it outlives every request the server handles.
      return [this, body](const httplib::Request&, httplib::Response& res) {
        ++list_requests_;
        // The loop checks release_ every 50 ms. When cleanup releases it, a waiting handler
        // returns within one sleep instead of holding a server thread into the next test.
        for (int i = 0; i < 400 && !release_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        res.set_content(body, "text/plain");
      };
    };
    server_.routes().Get("/list/never", held("127.0.0.8"));
    server_.routes().Get("/list/late", held("127.0.0.9"));
    server_.routes().Get("/console", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><h1>console</h1></body></html>", "text/html");
    });
    // Records the three query values joined by '|', for example "2.1|quorvex|1", so updateAnswers
    // can check what the window sent.
    server_.routes().Get("/api/getAppUpdate", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      update_query_ = req.get_param_value("versionCode") + "|" + req.get_param_value("platformName") + "|" +
                      req.get_param_value("appType");
      res.set_content(update_body_, "application/json");
    });
    // Each connection serves one request and is then closed.
    server_.routes().set_keep_alive_max_count(1);
    QVERIFY(server_.start());
    // Written only once the server is up, because every URL in the file comes from server_.url.
    write_text(toolkit::exe_dir() + "servers.json", servers_json());
  }
  // Each test starts with the default edition, debug off and row 0 (US) selected, with nothing
  // released and no update offered.
  void init() {
    release_ = false;
    list_requests_ = 0;
    set_update_body("{\"data\":null}");
    write_config("default", 0, 0);
  }
  // Releases held handlers, closes boxes a test left open and empties the log capture, so the next
  // test's has() checks see only its own lines.
  void cleanup() {
    release_ = true;
    close_boxes();
    console_log().clear();
  }

  void rowsFollowTheEditionAndDebugMode_data() {
    QTest::addColumn<QString>("version_name");
    QTest::addColumn<int>("debug_mode");
    QTest::addColumn<QStringList>("rows");
    const QStringList normal = {"US", "China", "China2", "Singapore", "Germany", "Papua New Guinea"};
    QTest::newRow("default") << "default" << 0 << normal;
    QTest::newRow("multi-group") << "multi_group" << 0 << QStringList{"ustest", "Singapore"};
    QTest::newRow("default, debug") << "default" << 1 << normal + QStringList{"local test", "server test"};
    QTest::newRow("multi-group, debug") << "multi_group" << 1
                                        << QStringList{"ustest", "Singapore", "local test", "server test"};
  }
  void rowsFollowTheEditionAndDebugMode() {
    QFETCH(QString, version_name);
    QFETCH(int, debug_mode);
    QFETCH(QStringList, rows);
    // write_config takes a C string, hence the Latin-1 conversion of the data column.
    write_config(version_name.toLatin1().constData(), debug_mode, 0);
    // Constructing the window reads both JSON files, so the combo box is filled before the first
    // check.
    IpView view;
    auto* combo = child<QComboBox>(view, "comboBox");
    QStringList shown;
    for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
    QCOMPARE(shown, rows);
    // last_server_idx is 0 in every row, so the first item is selected.
    QCOMPARE(combo->currentIndex(), 0);
    QCOMPARE(ptt::debug_flag(), debug_mode != 0);
    if (version_name == QLatin1String("multi_group")) {
      // In the multi-group edition the first row, ustest, gives the console URL and the address.
      QCOMPARE(view.console_url(), QStringLiteral("http://127.0.0.1"));
      QCOMPARE(view.server_address(), QStringLiteral("127.0.0.1"));  // ustest shares the US address
    }
  }

  // The default edition has six rows, so 0 to 5 are valid. Row 5 stays selected, while 6, 7 and -1
  // fall back to row 0.
  void lastServerIndexSelectsItsRowOrTheFirst_data() {
    QTest::addColumn<int>("last_idx");
    QTest::addColumn<int>("selected");
    QTest::newRow("5") << 5 << 5;
    QTest::newRow("6, one past the end") << 6 << 0;
    QTest::newRow("7") << 7 << 0;
    QTest::newRow("-1") << -1 << 0;
  }
  void lastServerIndexSelectsItsRowOrTheFirst() {
    QFETCH(int, last_idx);
    QFETCH(int, selected);
    write_config("default", 0, last_idx);
    IpView view;
    QCOMPARE(child<QComboBox>(view, "comboBox")->currentIndex(), selected);
  }

  void formLayoutTextsAndSelectionLog() {
    IpView view;
    view.show();
    // Geometry is compared only after the window is exposed on the offscreen platform.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(view.objectName(), QStringLiteral("Form"));
    QCOMPARE(view.size(), QSize(800, 500));
    QCOMPARE(view.windowTitle(), QStringLiteral("QUORVEX"));
    auto* ok = child<QPushButton>(view, "pushButton");
    QCOMPARE(ok->geometry(), QRect(330, 320, 130, 50));
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    QCOMPARE(child<QLabel>(view, "label_version")->geometry(), QRect(490, 405, 80, 40));
    QCOMPARE(child<QLabel>(view, "version_num")->geometry(), QRect(570, 405, 60, 40));
    QCOMPARE(child<QLabel>(view, "version_num")->text(), QStringLiteral("2.1"));
    QVERIFY(!child<QPushButton>(view, "update_btn")->isVisible());
    QVERIFY(!child<QLabel>(view, "label_version_new")->isVisible());
    auto* combo = child<QComboBox>(view, "comboBox");
    QCOMPARE(combo->geometry(), QRect(195, 220, 400, 50));
    QCOMPARE(combo->maxVisibleItems(), 4);
    QCOMPARE(combo->view()->minimumWidth(), 380);
    QCOMPARE(combo->itemData(2, Qt::TextAlignmentRole).toInt(), static_cast<int>(Qt::AlignCenter));
    QVERIFY(console_log().has(LogLevel::Info, "logger init"));
    QVERIFY(console_log().has(LogLevel::Info, "Version code from config: 2.1"));
    ptt::test::save_shot(&view, "ipview.png");
    combo->setCurrentIndex(4);
    QVERIFY(console_log().has(LogLevel::Info,
                            "IpView: select server ip_name=Germany, ip=127.0.0.5, url=http://127.0.0.5:9995/home/login/index"));
    QCOMPARE(view.server_address(), QStringLiteral("127.0.0.5"));
  }

  void okOpensTheMainWindowOnTheListedAddress() {
    IpView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto* ok = child<QPushButton>(view, "pushButton");
    // The click requests the US list from /list/one, and the button stays disabled while the
    // request is pending.
    ok->click();
    QVERIFY(!ok->isEnabled());
    QVERIFY(console_log().has(LogLevel::Info, "IpView: click url: " + server_.url("/list/one")));
    // The main window appears once the list answers 127.0.0.7. The selection window is then
    // hidden.
    QVERIFY(wait_until([&] { return view.main_window() != nullptr; }));
    QVERIFY(!view.isVisible());
    QVERIFY(console_log().has(LogLevel::Info, "IpView: ip_list : 127.0.0.7"));
    QVERIFY(console_log().has(LogLevel::Info, "mainwindown, strip:" + server_.url("/console") + ", udpIp:127.0.0.7"));
    QSignalSpy loaded(view.main_window()->view(), &QWebEngineView::loadFinished);
    // Waits up to a scaled 15 s for the web view to finish loading the /console page.
    QVERIFY(loaded.count() > 0 || loaded.wait(ptt::test::scaled_ms(15000)));
    // The chosen row index is saved into the configuration.
    QCOMPARE(ptt::PttConfig::instance().last_server_idx, 0);
    // The test deletes the main window itself before the view goes out of scope.
    delete view.main_window();
  }

  // Unanswered: a warning every interval, stacked, until one is closed; that stops the timer.
  void timeoutWarningRepeatsUntilOneIsClosed() {
    write_config("default", 0, 1);  // China: never answers
    IpView view;
    // With 200 ms the timeout warnings come quickly; /list/never stays unanswered far longer than
    // that.
    view.set_request_timeout_ms(200);
    auto* ok = child<QPushButton>(view, "pushButton");
    int most_boxes = 0;
    bool checked = false;
    // Ticks every 10 ms on the GUI thread and keeps running while a message box's own event loop
    // is active.
    QTimer watch;
    watch.setInterval(10);
    int settle_ticks = -1;
    connect(&watch, &QTimer::timeout, &view, [&] {
      most_boxes = std::max(most_boxes, visible_boxes());
      // Once two warnings are stacked, the top one is checked and accepted.
      if (settle_ticks < 0 && visible_boxes() == 2) {
        auto* top = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QCOMPARE(top->windowTitle(), QStringLiteral("IP"));
        QCOMPARE(top->text(), QStringLiteral("Wrong ip or network error!!!!"));
        top->accept();  // timer stopped, OK enabled
        // 60 ticks of 10 ms make 600 ms, three intervals of 200 ms.
        settle_ticks = 60;  // then three intervals without a new box
      } else if (settle_ticks > 0 && --settle_ticks == 0) {
        // Passes only if the first warning alone is left and OK has been enabled again.
        checked = visible_boxes() == 1 && ok->isEnabled();
        watch.stop();
        close_boxes();
      }
    });
    watch.start();
    ok->click();
    QVERIFY(wait_until([&] { return !watch.isActive(); }, 20000));
    QVERIFY(checked);
    // A peak of 2 shows that no third warning came after the accept.
    QCOMPARE(most_boxes, 2);
    QVERIFY(view.main_window() == nullptr);
  }

  void failedListLogsAtOnceAndWarnsAfterThreeSeconds() {
    // Singapore's list URL points at port 1 on loopback, where the connection is refused.
    write_config("default", 0, 3);  // Singapore: connection refused
    IpView view;
    child<QPushButton>(view, "pushButton")->click();
    // Takes the first timer under the view as the request timer; its interval is checked against
    // the class default.
    auto* timer = view.findChild<QTimer*>();
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), IpView::kRequestTimeoutMs);
    // The refusal is logged as soon as it happens. The timer keeps running and OK stays disabled,
    // so the warning still waits for the timeout.
    QVERIFY(wait_until([] { return console_log().has(LogLevel::Error, " replyHttpFinished error"); }));
    QVERIFY(timer->isActive());
    QVERIFY(!child<QPushButton>(view, "pushButton")->isEnabled());
  }

  // The list arrives while the warning is open: the main window still opens.
  void lateListStillOpensTheMainWindow() {
    write_config("default", 0, 2);  // China2: held until released
    IpView view;
    view.set_request_timeout_ms(200);
    view.show();
    ptt::test::when_modal<QMessageBox>([this](QMessageBox*) { release_ = true; });
    QTimer watch;
    // Once the main window exists, any warnings still open are closed so the wait below can end.
    connect(&watch, &QTimer::timeout, &view, [&] {
      if (view.main_window() != nullptr) close_boxes();
    });
    watch.start(10);
    child<QPushButton>(view, "pushButton")->click();
    QVERIFY(wait_until([&] { return view.main_window() != nullptr && visible_boxes() == 0; }, 20000));
    QVERIFY(console_log().has(LogLevel::Info, "IpView: ip_list : 127.0.0.9"));
    QVERIFY(!view.isVisible());
    delete view.main_window();
  }

  // Each row gives an update answer body and says whether the update button shows, whether the
  // update dialog opens, and which log line must appear.
  void updateAnswers_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("button_shown");
    QTest::addColumn<bool>("dialog_opened");
    QTest::addColumn<QString>("log_line");
    QTest::newRow("data null") << "{\"data\":null}" << false << false << QString();
    QTest::newRow("data missing") << "{\"code\":0}" << false << false << "thr url is error!";
    // isForce given as text shows the button but opens no dialog.
    QTest::newRow("isForce as string") << "{\"data\":{\"appUrl\":\"http://127.0.0.1:1/x\",\"isForce\":\"1\"}}"
                                       << true << false << QString();
    QTest::newRow("isForce 1")
        << "{\"data\":{\"appUrl\":\"http://127.0.0.1:1/x\",\"updatePoint\":\"New map\",\"isForce\":1}}" << true
        << true << "app update";
  }
  void updateAnswers() {
    QFETCH(QString, body);
    QFETCH(bool, button_shown);
    QFETCH(bool, dialog_opened);
    QFETCH(QString, log_line);
    set_update_body(body.toStdString());
    QString notes;
    // Registered before the window exists, so the dialog is caught as soon as it opens. When no
    // dialog is expected, the watcher gives up after a scaled 100 ms.
    ptt::test::when_modal<UpdateView>([&notes](UpdateView* dialog) {
      notes = dialog->findChild<QLabel*>(QStringLiteral("Description"))->text();
      dialog->findChild<QPushButton*>(QStringLiteral("CancelBtn"))->click();
    }, dialog_opened ? 8000 : 100);
    IpView view;
    view.show();
    // The spy is connected right after show() and waits for the update check's reply.
    QSignalSpy answered(update_manager(view), &QNetworkAccessManager::finished);
    QVERIFY(answered.wait(ptt::test::scaled_ms(8000)));
    QCOMPARE(child<QPushButton>(view, "update_btn")->isVisible(), button_shown);
    QCOMPARE(child<QLabel>(view, "label_version_new")->isVisible(), button_shown);
    if (button_shown) {
      // When an update is offered, the version labels move up from y 405 to 365, and version_num
      // also shifts from x 570 to 580.
      QCOMPARE(child<QLabel>(view, "label_version")->geometry(), QRect(490, 365, 80, 40));
      QCOMPARE(child<QLabel>(view, "version_num")->geometry(), QRect(580, 365, 60, 40));
      ptt::test::save_shot(&view, "ipview_update.png");
    }
    QCOMPARE(!notes.isEmpty(), dialog_opened);
    if (dialog_opened) QCOMPARE(notes, QStringLiteral("New map"));
    // The quit line is logged only when the forced-update dialog was opened and cancelled.
    QCOMPARE(console_log().has(LogLevel::Info, "LoginDialog::updateCheck() quit"), dialog_opened);
    if (!log_line.isEmpty()) QVERIFY(console_log().has(LogLevel::Info, log_line.toStdString()));
    // Taken because update_query_ was written on a server thread.
    std::lock_guard<std::mutex> lock(mutex_);
    // versionCode comes from the config written in init; the other two values are fixed by the
    // window.
    QCOMPARE(update_query_, std::string("2.1|quorvex|1"));
  }
};

}  // namespace

// Runs the slots above as one QtTest case through the window tests' main.
PTT_WINDOW_TEST_MAIN(IpViewTest)
#include "ipview_test.moc"
