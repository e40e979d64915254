// The update dialog and its downloader against a loopback HTTP server, on the offscreen
// platform: progress steps, the ".dl" file and its rename, the installer start and the quit,
// failures and download again, closing at any time, the checksum.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/app_paths.h"
#include "loopback_http_server.h"
#include "shell_harness.h"
#include "ui/update/DownloadHttpHandle.h"
#include "ui/update/UpdateView.h"

namespace {

using ptt::test::quit_was_requested;
using ptt::test::console_log;
using ptt::test::wait_until;
using toolkit::LogLevel;

// Length in bytes of every served installer body; the content providers below split it into 400
// and 600 bytes, and the size checks compare against it.
constexpr int kSize = 1000;

// A harmless installer: a shell script that leaves a marker file, padded to kSize bytes.
std::string installer_script() {
  // The script writes its marker into its working directory; the padding after it is a shell
  // comment line made of '#' characters.
  std::string text = "#!/bin/sh\necho started > installer-ran.txt\n";
  while (text.size() < static_cast<size_t>(kSize)) text += "#";
  // The loop stops at exactly kSize characters, so this drops the last '#'; the newline then lands
  // at byte 999 and the length is 1000.
  text.resize(kSize - 1);
  return text + "\n";
}

// Blocks the calling thread, which is the server's worker inside the content providers, so that
// the pieces of a body arrive spaced out in time.
void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Qt Test object: each slot under private Q_SLOTS runs as a test, initTestCase and cleanupTestCase
// run once around the whole run, and init and cleanup run around each test.
class UpdateViewTest : public QObject {
  Q_OBJECT

 private:
  // Serves on its own threads; the route handlers touch only the mutex-guarded and atomic members,
  // never the widgets.
  ptt::test::LoopbackHttpServer server_;
  // Guards requests_, which server threads append to while the test thread reads it.
  std::mutex mutex_;
  std::vector<std::string> requests_;  // path and Range header of each request
  // Read once per /flaky.exe request: while true, that body breaks off after 400 bytes. The
  // sgError handler sets it false before downloading again.
  std::atomic<bool> flaky_fail_{true};
  // Ends the held second piece of /slow.exe early; cleanup sets it so that a held server thread
  // gives up at once instead of waiting out its 20 s bound.
  std::atomic<bool> release_slow_{false};
  // Kept for the whole run, because the working directory, and with it the runtime folder, must
  // stay in existence between tests.
  std::unique_ptr<QTemporaryDir> dir_;
  // Working directory from before the run, restored in cleanupTestCase before the temporary folder
  // goes.
  QString saved_cwd_;

  QString url(const char* path) { return QString::fromStdString(server_.url(path)); }
  // Returns a copy taken under the lock, so the caller can inspect it while the server keeps
  // appending.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Each entry is the path alone, or the path followed by " range" when the client sent a Range
  // header; the download-again test compares the last entry against the bare path.
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(req.path + (req.has_header("Range") ? " range" : ""));
  }
  // Gives an empty string when the file cannot be opened, so a missing marker fails the comparison
  // instead of failing some other way.
  static QString file_text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // Finds a child widget by object name and returns null when none matches; the tests dereference
  // the result directly.
  template <class W>
  static W* child(UpdateView& view, const char* name) {
    return view.findChild<W*>(QLatin1String(name));
  }
  // Matches on the shown text rather than the object name, so "download again" and the Chinese
  // install label can be found; the first match wins, and null comes back when nothing matches.
  static QPushButton* button(UpdateView& view, const char* text) {
    for (QPushButton* b : view.findChildren<QPushButton*>()) {
      if (b->text() == QString::fromUtf8(text)) return b;
    }
    return nullptr;
  }

 private Q_SLOTS:
  void initTestCase() {
    // Built once and copied into each route closure, so every request serves the same bytes that
    // the download test hashes for its SHA-256.
    const std::string script = installer_script();
    // 400 bytes, then 600: each piece more than 100 ms after the previous, so the download
    // reports two separate progress steps.
    server_.routes().Get("/setup.exe", [this, script](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // The length is announced up front as kSize. The provider is called with the offset reached
      // so far: first 0, then 400, because the first write is 400 bytes and the second writes the
      // remaining 1000 - 400 = 600.
      res.set_content_provider(kSize, "application/octet-stream",
                               [script](size_t offset, size_t, httplib::DataSink& sink) {
                                 pause_ms(offset == 0 ? 200 : 400);
                                 const size_t n = offset == 0 ? 400 : kSize - offset;
                                 sink.write(script.data() + offset, n);
                                 return true;
                               });
    });
    // Breaks off after 400 bytes until the test has seen the failure, then delivers the whole
    // file. (Qt itself may retry a connection closed early; those retries fail as well.)
    server_.routes().Get("/flaky.exe", [this, script](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Copied per request, so every call of this request's provider sees one choice even if the
      // test clears the flag while the body is being sent.
      const bool fail = flaky_fail_;
      res.set_content_provider(kSize, "application/octet-stream",
                               [script, fail](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0 && fail) return false;  // connection closed half-way
                                 const size_t n = offset == 0 ? 400 : kSize - offset;
                                 sink.write(script.data() + offset, n);
                                 // Holds the connection open after the first 400 bytes, so the
                                 // client receives them before the close on the next call.
                                 if (offset == 0 && fail) pause_ms(150);
                                 return true;
                               });
    });
    // Sends 100 bytes, then holds the rest until released (bounded: 20 s).
    server_.routes().Get("/slow.exe", [this, script](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content_provider(kSize, "application/octet-stream",
                               [this, script](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends 100 bytes after 150 ms; the result of
                                 // sink.write tells the server whether to keep going.
                                 if (offset == 0) {
                                   pause_ms(150);
                                   return sink.write(script.data(), 100);
                                 }
                                 // Waits in 50 ms steps, at most 400 of them (20 s), then returns
                                 // false either way, so this body never completes.
                                 for (int i = 0; i < 400 && !release_slow_; ++i) pause_ms(50);
                                 return false;
                               });
    });
    // A successful answer with an empty body: the download announces 0 bytes.
    server_.routes().Get("/empty.exe", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("", "application/octet-stream");
    });
    // kSize bytes that the system cannot execute; its table row sets no SHA-256, so the only
    // failure left is at the start.
    server_.routes().Get("/garbage.exe", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(std::string(kSize, 'x'), "application/octet-stream");
    });
    QVERIFY(server_.start());
    saved_cwd_ = QDir::currentPath();
    // The installer goes to the process's runtime folder, decided once from the current
    // directory: one fresh folder for the whole run, emptied before each test.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // Must come before the first call to app_paths(), since the runtime folder is fixed from the
    // current directory; the comparison checks the folder, with its trailing slash.
    QVERIFY(QDir::setCurrent(dir_->path()));
    QCOMPARE(QString::fromStdString(ptt::app_paths().runtime_dir()), QDir::currentPath() + QLatin1Char('/'));
  }
  void cleanupTestCase() {
    // Restored before resetting dir_ removes the temporary folder.
    QDir::setCurrent(saved_cwd_);
    dir_.reset();
  }

  void init() {
    // Clears the previous test's files, so the existence checks see only what this test produced;
    // leftoverInstallerIsRemovedWhenOpened then writes its own stale installer on purpose.
    for (const char* name : {"NewSetup.exe", "NewSetup.exe.dl", "installer-ran.txt"}) QFile::remove(QLatin1String(name));
    // Flags go back to their starting values: flaky downloads break off and slow downloads hold.
    flaky_fail_ = true;
    release_slow_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }
  void cleanup() {
    // Releases any /slow.exe body still held by a server thread after a test that closed in the
    // middle of a download.
    release_slow_ = true;
    // Tests look for their own lines in console_log(); clearing it keeps one test's messages from
    // satisfying the next.
    console_log().clear();
  }

  void offerStateShowsNotesAndYesNo() {
    UpdateView view(QStringLiteral("Fixes and a new dispatch map."));
    // Compared as one raw mask, so adding or dropping any window flag fails here.
    QCOMPARE(view.windowFlags(), Qt::WindowFlags(0x4081B));
    QVERIFY(view.testAttribute(Qt::WA_TranslucentBackground));
    view.show();
    // The isVisible checks below need a shown window, because isVisible is false for every child
    // of a hidden widget.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(child<QLabel>(view, "TitleLabel")->text(), QStringLiteral("update"));
    QCOMPARE(child<QLabel>(view, "Description")->text(), QStringLiteral("Fixes and a new dispatch map."));
    QVERIFY(child<QLabel>(view, "Description")->isVisible());
    QVERIFY(!child<QLabel>(view, "ProgressBarLabel")->isVisible());
    QVERIFY(!child<QProgressBar>(view, "ProgressBar")->isVisible());
    QCOMPARE(child<QProgressBar>(view, "ProgressBar")->maximum(), 101);
    QVERIFY(button(view, "yes")->isVisible());
    QCOMPARE(button(view, "yes")->objectName(), QStringLiteral("UpdateBtn"));
    QVERIFY(button(view, "no")->isVisible());
    QCOMPARE(button(view, "no")->objectName(), QStringLiteral("CancelBtn"));
    // Before a download only yes and no are shown; "download again" and the install button stay
    // hidden.
    QVERIFY(!button(view, "download again")->isVisible());
    QVERIFY(!button(view, "安装")->isVisible());
    QCOMPARE(child<QWidget>(view, "OpaContentFrame")->width(), 402);  // 400 inside a 1-pixel border
    QCOMPARE(child<QWidget>(view, "TitleFrame")->height(), 33);
    ptt::test::save_shot(&view, "update_offer.png");
  }

  // 400 then 1000 of 1000: 40 %, then 100 %; the file is renamed, checked against its SHA-256,
  // started, and the program is told to quit.
  void downloadShowsProgressRenamesStartsInstallerAndQuits() {
    // The same bytes that /setup.exe serves, hashed here so the expected SHA-256 matches exactly.
    const QByteArray script = QByteArray::fromStdString(installer_script());
    UpdateView view(QStringLiteral("notes"));
    view.setAppUrl(url("/setup.exe"));
    view.set_expected_sha256(QString::fromLatin1(QCryptographicHash::hash(script, QCryptographicHash::Sha256).toHex()));
    QStringList labels;
    QVector<int> bar;
    QVector<qint64> part_sizes;
    // Samples the label, the bar and the partial file's size each time a progress signal arrives
    // on the GUI thread.
    connect(view.downloader(), &DownloadHttpHandle::sgDownloadProgress, &view, [&](float) {
      labels << child<QLabel>(view, "ProgressBarLabel")->text();
      bar << child<QProgressBar>(view, "ProgressBar")->value();
      // 400 bytes at the first step shows that data reaches the disk as it comes, under the ".dl"
      // name.
      part_sizes << QFileInfo(QStringLiteral("NewSetup.exe.dl")).size();
      if (labels.size() == 1) ptt::test::save_shot(&view, "update_progress.png");
    });
    // Clicked from the event loop that exec() starts, because exec() blocks until the dialog ends.
    QTimer::singleShot(0, &view, [&] { button(view, "yes")->click(); });
    QCOMPARE(view.exec(), 0);
    QVERIFY(quit_was_requested());
    // From 400 and 1000 of 1000: 400 * 100 / 1000 = 40 and 1000 * 100 / 1000 = 100. The double
    // space after the colon is part of the text.
    QCOMPARE(labels.first(), QStringLiteral("Download progress:  40%"));
    QCOMPARE(labels.last(), QStringLiteral("Download progress:  100%"));
    QCOMPARE(labels.size() - labels.count(labels.last()), 1);  // the final total may come twice
    QCOMPARE(bar.first(), 40);
    QCOMPARE(part_sizes.first(), qint64(400));
    QVERIFY(!QFile::exists(QStringLiteral("NewSetup.exe.dl")));
    QCOMPARE(QFile(QStringLiteral("NewSetup.exe")).size(), qint64(kSize));
    // The installer may run after exec() has returned, so wait_until polls for its marker.
    QVERIFY(wait_until([] { return QFile::exists(QStringLiteral("installer-ran.txt")); }));
    QCOMPARE(file_text(QStringLiteral("installer-ran.txt")), QStringLiteral("started\n"));
    QVERIFY(console_log().has(LogLevel::Info, "UpdateDialog::onInstallBtnClicked()...."));
  }

  // A connection lost half-way: no ".dl" left, "download again" shown; pressing it fetches the
  // whole file again from byte 0.
  void errorHalfWayThenDownloadAgainFromTheStart() {
    UpdateView view(QStringLiteral("notes"));
    view.setAppUrl(url("/flaky.exe"));
    bool checked_failure = false;
    size_t failed_requests = 0;
    // sgError is raised during the download; a zero timer defers the checks and the click until
    // the view has shown its failure state.
    connect(view.downloader(), &DownloadHttpHandle::sgError, &view, [&] {
      QTimer::singleShot(0, &view, [&] {
        QVERIFY(!QFile::exists(QStringLiteral("NewSetup.exe.dl")));
        QCOMPARE(child<QLabel>(view, "ProgressBarLabel")->text(), QStringLiteral("Network error, download failed!"));
        QVERIFY(!child<QProgressBar>(view, "ProgressBar")->isVisible());
        QVERIFY(button(view, "download again")->isVisible());
        QVERIFY(!button(view, "yes")->isVisible());
        checked_failure = true;
        // Counts every request so far, including any retries Qt made on its own; downloading again
        // must add exactly one more.
        failed_requests = requests().size();
        // Cleared before the click, so the next request serves the whole file.
        flaky_fail_ = false;
        ptt::test::save_shot(&view, "update_failed.png");
        button(view, "download again")->click();
      });
    });
    QTimer::singleShot(0, &view, [&] { button(view, "yes")->click(); });
    view.exec();
    QVERIFY(checked_failure);
    QVERIFY(quit_was_requested());
    const std::vector<std::string> seen = requests();
    QCOMPARE(seen.size(), failed_requests + 1);
    QCOMPARE(seen.back(), std::string("/flaky.exe"));  // no Range: from byte 0
    QCOMPARE(QFile(QStringLiteral("NewSetup.exe")).size(), qint64(kSize));
    QVERIFY(console_log().has(LogLevel::Error, "Download failed"));
  }

  void closingAtAnyTimeLeavesTheProgramRunning_data() {
    QTest::addColumn<QString>("when");
    QTest::addColumn<QString>("how");
    QTest::newRow("offer, no") << "offer" << "no";
    QTest::newRow("offer, close button") << "offer" << "close";
    QTest::newRow("downloading, no") << "downloading" << "no";
    QTest::newRow("downloading, close button") << "downloading" << "close";
    QTest::newRow("failed, no") << "failed" << "no";
  }
  void closingAtAnyTimeLeavesTheProgramRunning() {
    QFETCH(QString, when);
    QFETCH(QString, how);
    UpdateView view(QStringLiteral("notes"));
    // /nowhere.exe has no route on the server, so the download fails; the other states use
    // /slow.exe, which never finishes.
    view.setAppUrl(url(when == QLatin1String("failed") ? "/nowhere.exe" : "/slow.exe"));
    auto close_it = [&] {
      // The close button is found by object name rather than shown text.
      QPushButton* b = how == QLatin1String("no") ? button(view, "no") : child<QPushButton>(view, "CloseBtn");
      b->click();
    };
    if (when == QLatin1String("offer")) {
      // Closes straight from the offer, before any request is made.
      QTimer::singleShot(0, &view, close_it);
    } else {
      QTimer::singleShot(0, &view, [&] { button(view, "yes")->click(); });
      if (when == QLatin1String("downloading")) {
        // Closes inside the first progress signal, while the rest of /slow.exe is still held.
        connect(view.downloader(), &DownloadHttpHandle::sgDownloadProgress, &view, close_it);
      } else {
        // Deferred, so the error handler has finished before the close is clicked.
        connect(view.downloader(), &DownloadHttpHandle::sgError, &view,
                [&] { QTimer::singleShot(0, &view, close_it); });
      }
    }
    // Whenever the dialog is closed, it ends with 0, nothing is left on disk, no quit is requested
    // and the downloader has stopped.
    QCOMPARE(view.exec(), 0);
    QVERIFY(!quit_was_requested());
    QVERIFY(!QFile::exists(QStringLiteral("NewSetup.exe")));
    QVERIFY(!QFile::exists(QStringLiteral("NewSetup.exe.dl")));
    QVERIFY(!QFile::exists(QStringLiteral("installer-ran.txt")));
    QVERIFY(!view.downloader()->is_running());
  }

  void emptyOrNonHttpUrlFailsAtOnceWithoutARequest_data() {
    QTest::addColumn<QString>("app_url");
    // A null QString: no URL at all.
    QTest::newRow("empty") << QString();
    QTest::newRow("local file") << QStringLiteral("file:///bin/sh");
  }
  void emptyOrNonHttpUrlFailsAtOnceWithoutARequest() {
    QFETCH(QString, app_url);
    UpdateView view(QStringLiteral("notes"));
    view.setAppUrl(app_url);
    QString label;
    // yes, the label read and no all run in one timer callback, so the failure must already be
    // shown when click() returns.
    QTimer::singleShot(0, &view, [&] {
      button(view, "yes")->click();
      label = child<QLabel>(view, "ProgressBarLabel")->text();
      button(view, "no")->click();
    });
    view.exec();
    QCOMPARE(label, QStringLiteral("Network error, download failed!"));
    // No request reached the server, so the URL was refused before any network access.
    QVERIFY(requests().empty());
    QVERIFY(!QFile::exists(QStringLiteral("NewSetup.exe.dl")));
    QVERIFY(!quit_was_requested());
  }

  // A file that does not match the SHA-256 of the answer is removed and never started; so is a
  // download that announces 0 bytes; a file the system cannot run shows the failure, no quit.
  void badDownloadsAreNotStarted_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("sha256");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("installer_left");
    // Sixty-four zeros: well-formed hex of the right length, but not the served file's hash.
    QTest::newRow("sha256 mismatch") << "/setup.exe" << QString(64, QLatin1Char('0'))
                                     << "Network error, download failed!" << false;
    QTest::newRow("sha256 not hex") << "/setup.exe" << "xyz" << "Network error, download failed!" << false;
    QTest::newRow("zero bytes") << "/empty.exe" << QString() << "Network error, download failed!" << false;
    // Only this row keeps the downloaded file: it passed the checks and then failed to start.
    QTest::newRow("cannot run") << "/garbage.exe" << QString() << "The installer could not be started!" << true;
  }
  void badDownloadsAreNotStarted() {
    QFETCH(QString, path);
    QFETCH(QString, sha256);
    QFETCH(QString, label);
    QFETCH(bool, installer_left);
    UpdateView view(QStringLiteral("notes"));
    // The temporary byte array lives until the end of this statement, which is long enough for
    // url().
    view.setAppUrl(url(path.toLatin1().constData()));
    view.set_expected_sha256(sha256);
    QString shown;
    QTimer::singleShot(0, &view, [&] {
      button(view, "yes")->click();  // returns when the download has ended
      shown = child<QLabel>(view, "ProgressBarLabel")->text();
      QVERIFY(button(view, "download again")->isVisible());
      button(view, "no")->click();
    });
    view.exec();
    QCOMPARE(shown, label);
    QVERIFY(!quit_was_requested());
    // A mismatch, bad hex or zero bytes leaves no NewSetup.exe behind; the unrunnable file stays.
    QCOMPARE(QFile::exists(QStringLiteral("NewSetup.exe")), installer_left);
    QVERIFY(!QFile::exists(QStringLiteral("installer-ran.txt")));
  }

  void leftoverInstallerIsRemovedWhenOpened() {
    {
      // A stale installer written before the view is built; closing the scope closes the file, so
      // it can be removed.
      QFile old(QStringLiteral("NewSetup.exe"));
      QVERIFY(old.open(QIODevice::WriteOnly));
      old.write("old");
    }
    UpdateView view(QStringLiteral("notes"));
    // Only no is pressed, so the removal cannot depend on a download.
    QTimer::singleShot(0, &view, [&] { button(view, "no")->click(); });
    view.exec();
    QVERIFY(!QFile::exists(QStringLiteral("NewSetup.exe")));
    // The installer's place is the process's runtime folder: here the test's working directory.
    QVERIFY(console_log().has(LogLevel::Info, "file is exist, " + QDir::currentPath().toStdString() + "/NewSetup.exe"));
    QVERIFY(console_log().has(LogLevel::Info, "UpdateDialog::onCancelBtnClicked()"));
  }

  void draggingMovesTheFramelessDialog() {
    UpdateView view(QStringLiteral("notes"));
    view.move(100, 100);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QPoint start = view.pos();
    const QPoint inside(30, 15);
    const QPoint global = view.mapToGlobal(inside);
    QMouseEvent press(QEvent::MouseButtonPress, inside, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &press);
    const QPoint delta(50, 30);
    // A move with the left button held: the dialog follows the pointer by the same delta, 50 right
    // and 30 down.
    QMouseEvent move(QEvent::MouseMove, inside + delta, global + delta, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    QCOMPARE(view.pos(), start + delta);
    QMouseEvent release(QEvent::MouseButtonRelease, inside + delta, global + delta, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&view, &release);
    // After the release, a move whose button state still reports Left must not move the dialog;
    // the view's own dragging state decides, not the event's buttons.
    QMouseEvent after(QEvent::MouseMove, inside, global + delta * 2, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &after);
    QCOMPARE(view.pos(), start + delta);  // released: no longer dragging
  }
};

}  // namespace

// The .moc include after this line supplies the meta-object code for the Q_OBJECT class declared
// in this .cpp.
PTT_WINDOW_TEST_MAIN(UpdateViewTest)
#include "update_view_test.moc"
