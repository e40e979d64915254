// The main window against the test page, a scripted signalling peer on loopback and the media
// library double: the whole console in one test process, driven from the page's side.
// Thread: GUI thread. Waits process events until a condition holds, bounded and scaled by
// PTT_TEST_TIME_SCALE; none sleeps for a fixed time.
#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/config/ptt_config.h"
#include "log/log_capture.h"
#include "poc_double.h"
#include "server_script.h"
#include "signalling/signalling_peer.h"
#include "test_main.h"
#include "test_time.h"
#include "ui/mainwindown.h"

namespace ptt {
namespace test {

inline int scaled_ms(int ms) { return static_cast<int>(test_timeout(ms).count()); }

// Runs the event loop until pred holds or the deadline passes. Unlike QTest::qWaitFor it never
// sleeps between rounds, so the page's calls are served as soon as they arrive (latencies
// measured through it are the window's, not the wait's).
inline bool wait_until(const std::function<bool()>& pred, int ms = 8000) {
  if (pred()) return true;
  QElapsedTimer clock;
  clock.start();
  const qint64 limit = scaled_ms(ms);
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (pred() || clock.elapsed() > limit) loop.quit();
  });
  poll.start(1);
  loop.exec();
  return pred();
}

// Registered on the page's channel as "probe": the page reports to it.
class Probe : public QObject {
  Q_OBJECT

 public:
  // Every call of one of the page's global functions as "name(arg,...)" with JSON arguments,
  // e.g. againGroup("g5",5).
  QStringList calls;
  std::vector<QJsonArray> call_args;
  std::vector<double> call_at_ms;
  std::map<QString, QJsonValue> results;
  std::map<QString, double> result_ms;  // page-side round trip of each slot call
  bool is_ready = false;
  int pwned_count = 0;

  int index_of(const QString& call, int from = 0) const { return calls.indexOf(call, from); }

 public Q_SLOTS:
  void ready() {
    is_ready = true;
    Q_EMIT readied();
  }
  // at_ms: the page's wall clock when the function ran.
  void pageCalled(const QString& name, const QString& args_json, double at_ms) {
    call_at_ms.push_back(at_ms);
    const QJsonArray args = QJsonDocument::fromJson(args_json.toUtf8()).array();
    QString text = QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact));
    text = name + QLatin1Char('(') + text.mid(1, text.size() - 2) + QLatin1Char(')');
    calls << text;
    call_args.push_back(args);
    Q_EMIT called(text);
  }
  void slotReturned(const QString& tag, const QString& result_json, double ms) {
    // A bare JSON value: wrap it so Qt's parser takes it.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + result_json.toUtf8() + "]");
    results[tag] = doc.array().at(0);
    result_ms[tag] = ms;
    Q_EMIT returned(tag);
  }
  // Hostile texts try to reach this; nothing may.
  void pwned() { ++pwned_count; }

 Q_SIGNALS:
  void readied();
  void called(const QString& text);
  void returned(const QString& tag);
};

class ConsoleHarness {
 public:
  ConsoleHarness() { ServerScript::install(peer_, groups_); }
  ~ConsoleHarness() { close(); }
  ConsoleHarness(const ConsoleHarness&) = delete;
  ConsoleHarness& operator=(const ConsoleHarness&) = delete;

  // Extra groups the server knows (id -> name); call before open().
  void add_group(uint32_t id, const std::string& name) {
    groups_[id] = name;
    ServerScript::install(peer_, groups_);
  }

  // Opens the window on the test page in the given edition and waits until the page has its
  // channel objects.
  bool open(const std::string& edition = "default", bool debug = false,
            const QString& page_query = QString()) {
    PttConfig::instance().version_name = edition;
    reset_edition_caches();
    set_debug_flag(debug);
    PocDouble::instance().reset();
    QUrl url = QUrl::fromLocalFile(QStringLiteral(PTT_UI_TEST_PAGE));
    if (!page_query.isEmpty()) url.setQuery(page_query);
    window_ = new mainwindown(url.toString(), QString::fromStdString(peer_.ip()), peer_.port());
    auto* channel = window_->findChild<QWebChannel*>();
    if (channel == nullptr) return false;
    // Before the page's first script runs: the event loop has not turned yet.
    channel->registerObject(QStringLiteral("probe"), &probe_);
    window_->show();
    return wait_until([this] { return probe_.is_ready; }, 20000);
  }

  // Deletes the window without the exit question (the question has its own test).
  void close() {
    delete window_.data();
    PttConfig::instance().version_name = "default";
    reset_edition_caches();
    set_debug_flag(false);
  }

  // Calls a slot of "webobj" from the page and waits for its result (null for void slots).
  QJsonValue call(const QString& slot, const QJsonArray& args = QJsonArray(), int ms = 8000) {
    const QString tag = QStringLiteral("t%1").arg(++tags_);
    call_async(tag, slot, args);
    if (!wait_until([&] { return probe_.results.count(tag) != 0; }, ms)) {
      return QJsonValue(QStringLiteral("<no result>"));
    }
    return probe_.results[tag];
  }
  // Starts the call only; the result arrives under tag.
  void call_async(const QString& tag, const QString& slot, const QJsonArray& args) {
    const QString js = QStringLiteral("callSlot(%1,%2,%3)")
                           .arg(json(QJsonValue(tag)), json(QJsonValue(slot)),
                                QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)));
    window_->view()->page()->runJavaScript(js);
  }

  // Waits until the page has received `call` at or after index `from`; returns its index or -1.
  int wait_call(const QString& call, int from = 0, int ms = 8000) {
    int at = -1;
    wait_until([&] { return (at = probe_.index_of(call, from)) >= 0; }, ms);
    return at;
  }
  // Waits for the calls in this order (each after the previous one), starting at `from`.
  bool wait_calls_in_order(const QStringList& expected, int from = 0, int ms = 8000) {
    int at = from - 1;
    for (const QString& call : expected) {
      at = wait_call(call, at + 1, ms);
      if (at < 0) return false;
    }
    return true;
  }

  // Connects the engine (I_InitializeOcx) and waits until it listens to group_id.
  bool login(int uin, int group_id) {
    const int from = probe_.calls.size();
    if (call(QStringLiteral("I_InitializeOcx"), {uin, group_id}).isUndefined()) return false;
    // Entering ends with the listen's first talk state.
    return wait_calls_in_order({again_group(group_id), QStringLiteral("uschatStaus(0,1,0)")}, from);
  }
  QString again_group(uint32_t id) const {
    auto it = groups_.find(id);
    const std::string name = it == groups_.end() ? std::string() : it->second;
    return QStringLiteral("againGroup(%1,%2)")
        .arg(json(QJsonValue(QString::fromStdString(name))), QString::number(id));
  }

  static QString json(const QJsonValue& v) {
    const QString text =
        QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact));
    return text.mid(1, text.size() - 2);
  }

  mainwindown* window() const { return window_.data(); }
  Probe& probe() { return probe_; }
  SignallingPeer& peer() { return peer_; }
  PocDouble& poc() { return PocDouble::instance(); }

 private:
  std::map<uint32_t, std::string> groups_{{3, "g3"}, {5, "g5"}, {7, "g7"}};
  SignallingPeer peer_;
  Probe probe_;
  QPointer<mainwindown> window_;
  int tags_ = 0;
};

}  // namespace test
}  // namespace ptt
