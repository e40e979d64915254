// The main window and the web bridge for real: the test page in the web view, the channel,
// the engine against the loopback signalling peer and the media library double.
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWebEngineView>

#include <atomic>
#include <filesystem>
#include <thread>

#include "console_harness.h"
#include "loopback_http_server.h"
#include "peer_messages.h"
#include "process_state.h"
#include "ptt/protocal_msg.pb.h"
#include "temp_dir.h"

using toolkit::LogLevel;

namespace ptt {
namespace test {
namespace {

// Folder of silk audio samples set at build time; the HTTP route below serves files from it by
// name.
const std::string kSilkData = PTT_SILK_TEST_DATA;

// The thread of the first line at or after `from` that starts with `prefix`; "" when none.
std::string thread_of_line(const std::string& prefix, size_t from) {
  // A snapshot of the whole process log; callers pass as `from` the line count they took before
  // the call under test, so only lines written since then are searched.
  const auto lines = console_log().lines();
  for (size_t i = from; i < lines.size(); ++i) {
    // compare(0, n, prefix) == 0 is a starts-with test; a line shorter than the prefix never
    // matches. Callers treat an empty result as not found, so a matching line with an empty thread
    // name also reads as missing.
    if (lines[i].text.compare(0, prefix.size(), prefix) == 0) return lines[i].thread_name;
  }
  return {};
}

// Answers the next modal question with `button`; records what it saw.
struct QuestionAnswerer {
  // The button to press. QMessageBox::Escape is not one of the box's standard buttons, so that
  // value is sent as an Escape key press instead of a click.
  QMessageBox::StandardButton button;
  QString text;
  QString title;
  QMessageBox::StandardButtons buttons;
  // Keeps NoButton when the box has no default button.
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
  bool seen = false;

  // Polls every 10 ms until a modal QMessageBox is active, re-arming itself while none is. It has
  // to be armed before the call that opens the box, because the box runs its own event loop and
  // the timer fires inside it.
  void arm() {
    QTimer::singleShot(10, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) {
        arm();
        return;
      }
      seen = true;
      text = box->text();
      title = box->windowTitle();
      buttons = box->standardButtons();
      // defaultButton() can be null; only a real default is mapped back to its standard-button
      // value.
      if (QAbstractButton* d = box->defaultButton()) default_button = box->standardButton(d);
      if (button == QMessageBox::Escape) {
        QTest::keyClick(box, Qt::Key_Escape);
      } else {
        box->button(button)->click();
      }
    });
  }
};

// True while any top-level QMenu is visible, whoever opened it.
bool menu_visible() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (qobject_cast<QMenu*>(w) != nullptr && w->isVisible()) return true;
  }
  return false;
}

}  // namespace

// Each test slot opens its own ConsoleHarness, so window, engine, peer and media double start
// fresh each time; exitQuestion_data supplies the rows for exitQuestion.
class MainWindowTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void sandboxIsOffOnlyForRoot();
  void slotsReachTheEngineOnTheApiThread();
  void talkStateScriptsFollowTheEdition();
  void pushedEventsBecomeScripts();
  void scriptsFromAnotherThreadKeepTheirOrder();
  void hostileGroupNamesArriveUnchanged();
  void eventDuringPageCallDoesNotDeadlock();
  void exitQuestion_data();
  void exitQuestion();
  void resizeKeepsThePageFillingTheWindow();
  void noContextMenuOrRemoteDebuggingOutsideDebugMode();
};

// The effective uid picks the branch: as root the sandbox variable must be "1" and the warning
// logged exactly once, otherwise the warning must not appear at all.
void MainWindowTest::sandboxIsOffOnlyForRoot() {
  ConsoleHarness console;
  QVERIFY(console.open());
  const std::string line = "mainwindown: running as root, the browser engine's sandbox is turned off";
  if (geteuid() == 0) {
    QCOMPARE(qgetenv("QTWEBENGINE_DISABLE_SANDBOX"), QByteArray("1"));
    QCOMPARE(console_log().count(LogLevel::Warn, line), size_t{1});
  } else {
    QVERIFY(!console_log().has(LogLevel::Warn, line));
  }
  // The window title, the view's zoom and the page's first look.
  QCOMPARE(console.window()->windowTitle(), QStringLiteral("QUORVEX"));
  QCOMPARE(console.window()->objectName(), QStringLiteral("mainwindown"));
  QVERIFY(!console.window()->windowIcon().isNull());
  // QCOMPARE on doubles is a fuzzy comparison, so 1.3 matches despite rounding.
  QCOMPARE(console.window()->view()->zoomFactor(), 1.3);
  // The start-up line names the test page as a file URL and the loopback UDP address.
  QVERIFY(console_log().has(
      LogLevel::Info, "mainwindown, strip:" + QUrl::fromLocalFile(PTT_UI_TEST_PAGE).toString().toStdString() +
                          ", udpIp:127.0.0.1"));
}

// Every slot from the page through the real channel: its result, its log line and, where it
// calls the engine, the engine's work on the api thread and its effect.
void MainWindowTest::slotsReachTheEngineOnTheApiThread() {
  // The pattern allows only letters, digits, underscore and dot, so a request cannot name a path
  // outside kSilkData; a missing or empty file gives 404.
  LoopbackHttpServer http;
  http.routes().Get(R"(/v/([A-Za-z0-9_.]+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::string bytes = read_file(kSilkData + "/" + req.matches[1].str());
    res.status = bytes.empty() ? 404 : 200;
    res.set_content(bytes, "application/octet-stream");
  });
  QVERIFY(http.start());
  // Both the m_broad_play row and the first m_download_file row fetch this file.
  const QString silk = QString::fromStdString(http.url("/v/pub01_wasm_nb_8k.silk"));

  ConsoleHarness console;
  QVERIFY(console.open());
  PocDouble& poc = console.poc();
  SignallingPeer& peer = console.peer();
  // The process id in the group name keeps concurrent runs apart; the folder it creates is removed
  // once the rows have run.
  const std::string group_dir = "bridge_test_" + std::to_string(::getpid());
  const QString group_q = QString::fromStdString(group_dir);

  // One page call with what it must return, log and cause; rows run in order and lean on earlier
  // ones, e.g. m_record_out after m_record_insome, m_hang after m_record_inone, m_temp_group_close
  // after m_temp_group_call.
  struct Row {
    const char* slot;
    QJsonArray args;
    QJsonValue result;           // what the page receives (null: no result)
    std::string log;             // the slot's own line
    std::string engine_prefix;   // a line the engine writes for it, "" when the slot only logs
    std::function<bool()> effect;  // waited for after the call; nullptr: none
  };
  // I_InitializeOcx logs in with group 5 first; later rows rely on that, which is why
  // m_record_insome_2 succeeds for group 5 and returns "0" for group 3.
  const std::vector<Row> rows = {
      {"I_InitializeOcx", {1001, 5}, QStringLiteral("default"),
       "PttServer::I_InitializeOcx(uin: 1001, groupid: 5) => version_name: default",
       "PttEngine: init ptt, udp_ip: 127.0.0.1, uin: 1001, group_id: 5",
       [&] { return console.wait_call(console.again_group(5)) >= 0; }},
      {"m_select_language", {QStringLiteral("zh-CN 中文")}, QJsonValue(),
       "PttServer::m_select_language(language: zh-CN 中文)", "", nullptr},
      {"m_CHeckVideoStatus", {-7}, QStringLiteral("1"), "PttServer::m_CHeckVideoStatus(-7)", "",
       nullptr},
      {"m_getOcxDirectory", {1001, 2}, QJsonValue(), "PttServer::m_getOcxDirectory(uin: 1001, type: 2)",
       "", nullptr},
      {"m_canSpeak", {3}, QStringLiteral("0"), "PttServer::m_canSpeak(a:3) => ret:0", "", nullptr},
      {"m_record_insome", {}, QStringLiteral("1"), "PttServer::m_record_insome",
       "PttEngine: create ptt push stream", nullptr},
      {"m_canSpeak", {4}, QStringLiteral("1"), "PttServer::m_canSpeak(a:4) => ret:1", "", nullptr},
      {"m_record_out", {}, QJsonValue(), "PttServer::m_record_out", "PttEngine: stop speaking",
       nullptr},
      {"m_record_insome_2", {5}, QStringLiteral("1"), "PttServer::m_record_insome_2(groupid: 5)",
       "PttEngine: create ptt push stream", nullptr},
      {"m_record_out_2", {5}, QJsonValue(), "PttServer::m_record_out_2(groupid: 5)",
       "PttEngine: stop speaking", nullptr},
      {"m_record_insome_2", {3}, QStringLiteral("0"), "PttServer::m_record_insome_2(groupid: 3)",
       "PttEngine: group 3 is not active", nullptr},
      {"m_group_in", {1001, 7}, QStringLiteral("1"), "PttServer::m_group_in(uin: 1001, groupid: 7)",
       "", [&] { return console.wait_call(console.again_group(7)) >= 0; }},
      // Unknown to the server: the entry fails, the page still gets "1".
      {"m_group_in", {1001, 99}, QStringLiteral("1"), "PttServer::m_group_in(uin: 1001, groupid: 99)",
       "", [&] {
         // Group 99 is not among the server's groups, so success is the engine's error line within
         // 4 s, not an againGroup script.
         return console_log().wait_for(LogLevel::Error, "PttEngine: enter group failed, group_name is empty", 4000);
       }},
      {"m_group_out", {1001, 7}, QJsonValue(), "PttServer::m_group_out(uin: 1001, groupid: 7)",
       "PttEngine: removed group info for group 7", nullptr},
      {"m_record_inone", {1001, 77}, QJsonValue(), "PttServer::m_record_inone(myUin: 1001, callUin: 77)",
       "", [&] {
         return console_log().wait_for(LogLevel::Info, "PttEngine: single call success, recv_id: 77, media_addr: 127.0.0.1:20077", 4000);
       }},
      {"m_hang", {-1, 2}, QJsonValue(), "PttServer::m_hang(-1, 2)",
       "PttEngine: hangup internal process, current_single_call_id: 77",
       [&] {
         // Counts, in the peer's packet record, the actions for user 77 of kind 2; exactly one
         // must have reached the peer within the time-out.
         return peer.wait_until([](const std::vector<PeerPacket>& r) {
           return ServerScript::called_user_actions(r, 77, 2) == 1;
         }, test_timeout(4000));
       }},
      {"m_temp_group_call", {1001, QStringLiteral("11;12")}, QJsonValue(),
       "PttServer::m_temp_group_call(uin:1001, ids:11;12)", "", [&] {
         // Starts-with test (rfind at position 0), since the success line carries more after the
         // group id.
         return console_log().wait_for([](const LogLine& l) {
           return l.text.rfind("PttEngine: temp group call success, t_gid: 900", 0) == 0;
         }, 4000);
       }},
      {"m_temp_group_close", {1001}, QJsonValue(), "PttServer::m_temp_group_close(uid: 1001)",
       "PttEngine: temp group close, gid: 900",
       [&] {
         return peer.wait_until([](const std::vector<PeerPacket>& r) {
           // Exactly one close must have reached the peer, for temp group 900 opened by the row
           // before.
           return ServerScript::temp_call_closes(r) == std::vector<uint32_t>{900};
         }, test_timeout(4000));
       }},
      {"m_broad_play", {silk, QStringLiteral("silk")}, QJsonValue(),
       "PttServer::m_broad_play(url:" + silk.toStdString() + ", type:silk)", "",
       [&] { return poc.count_of("poc_play_local_audio_file") == 1; }},
      {"m_StopPlayWarn", {}, QJsonValue(), "PttServer::m_StopPlayWarn",
       "PttEngine: ptt engine stop local file play", nullptr},
      {"m_broad_play_stop", {QStringLiteral("any")}, QJsonValue(), "PttServer::m_broad_play_stop(str:any)",
       "PttEngine: ptt engine stop local file play", nullptr},
      {"m_download_file", {silk, QStringLiteral("one.mp3"), group_q}, QJsonValue(),
       "PttServer::m_download_file, url:" + silk.toStdString() + ", save_name:one.mp3, group_name:" + group_dir,
       "PttEngine: download file and trans",
       [&] { return console.wait_call(QStringLiteral("js_download_file_done(1)")) >= 0; }},
      // Two urls, one name: passed as they are; the engine refuses the batch.
      {"m_download_file", {QStringLiteral("a;b"), QStringLiteral("n"), group_q}, QJsonValue(),
       "PttServer::m_download_file, url:a;b, save_name:n, group_name:" + group_dir,
       "PttEngine: download_file_and_trans, url size != name size",
       [&] { return console.wait_call(QStringLiteral("js_download_file_done(0)")) >= 0; }},
      {"logout", {}, QJsonValue(), "PttServer::logout", "PttEngine: restart poc", nullptr},
  };

  // For each row: call through the page, then check result, log line, thread and effect, with
  // `what` naming the row in every failure message.
  for (const Row& row : rows) {
    // Slot name plus its arguments as compact JSON, e.g. "m_canSpeak [3]".
    const QByteArray what = QByteArray(row.slot) + " " +
                            QJsonDocument(row.args).toJson(QJsonDocument::Compact);
    // Taken before the call so thread_of_line sees only this call's lines; repeated engine lines
    // such as "stop local file play" are thus matched to the right row.
    const size_t from = console_log().lines().size();
    // Blocks until the page has the slot's answer; a null QJsonValue means the slot returned
    // nothing.
    const QJsonValue result = console.call(QString::fromLatin1(row.slot), row.args);
    QVERIFY2(result == row.result, what + " returned " +
                                       QJsonDocument(QJsonArray{result}).toJson(QJsonDocument::Compact));
    // count() searches the whole log, so this only proves the line was written at some point; the
    // thread check below ties it to this call.
    QVERIFY2(console_log().count(LogLevel::Info, row.log) >= 1, what + ": no line " + row.log.c_str());
    QVERIFY2(thread_of_line(row.log, from).size() > 0, what);
    if (!row.engine_prefix.empty()) {
      // Every engine line a slot causes must be written on the api thread, not on the GUI thread
      // that made the call.
      QVERIFY2(thread_of_line(row.engine_prefix, from) == "api thread",
               what + ": engine line on " + thread_of_line(row.engine_prefix, from).c_str());
    }
    // Effects are checked after the call returns, since the engine finishes them asynchronously.
    if (row.effect) {
      QVERIFY2(row.effect(), what + ": no effect; media library calls: " +
                                 QByteArray::number(static_cast<qulonglong>(poc.calls().size())) + ", last " +
                                 poc.call_names().back().c_str());
    }
  }
  // The first m_download_file row saved one.mp3 under the executable's download folder, in the
  // per-process group folder.
  const std::string folder = toolkit::exe_dir() + "download/" + group_dir;
  QVERIFY(std::filesystem::exists(folder + "/one.mp3"));
  QVERIFY(std::filesystem::file_size(folder + "/one.mp3") > 0);
  // The error_code overload keeps a failed removal from throwing and failing the test.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  // The failing push stream: "0" from both speak slots.
  poc.set_push_result(-1);
  // The last row logged out and restarted the media library, so a fresh login is needed before the
  // speak slots.
  QVERIFY(console.login(1001, 5));
  // With the push result set to -1 both speak slots report "0", and m_canSpeak(0) reports "0" as
  // well.
  QCOMPARE(console.call(QStringLiteral("m_record_insome")), QJsonValue(QStringLiteral("0")));
  QCOMPARE(console.call(QStringLiteral("m_record_insome_2"), {5}), QJsonValue(QStringLiteral("0")));
  QCOMPARE(console.call(QStringLiteral("m_canSpeak"), {0}), QJsonValue(QStringLiteral("0")));
  // Restores the push result so the following call in this harness is unaffected.
  poc.set_push_result(0);

  // No desktop to open the folder with here: a warning or nothing, never a hang.
  QCOMPARE(console.call(QStringLiteral("m_open_file_manager")), QJsonValue());
}

// One talk-state event and the exact scripts the page must receive for it in the given edition.
struct TalkRow {
  const char* edition;
  int listen;  // the media library's listen id of the talk
  uint32_t status;
  QStringList scripts;
};

void MainWindowTest::talkStateScriptsFollowTheEdition() {
  // Listen 42 has no group in multi_group, so only the user's status script follows, with group id
  // 0.
  const std::vector<TalkRow> rows = {
      {"multi_group", 1, 1, {"receive_vioce(5,1001)", "uschatStaus(1001,1,1)"}},
      {"multi_group", 1, 0, {"receive_vioce_stop(5)", "uschatStaus(1001,1,0)"}},
      {"multi_group", 42, 1, {"uschatStaus(1001,1,1)"}},  // no group for that listen: id 0
      {"default", 1, 1, {"uschatStaus(1001,1,1)"}},
      {"default", 1, 0, {"uschatStaus(1001,1,0)"}},
  };
  // Each edition gets its own harness; rows of the other edition are skipped.
  for (const char* edition : {"multi_group", "default"}) {
    ConsoleHarness console;
    QVERIFY(console.open(edition));
    QVERIFY(console.login(1001, 5));
    for (const TalkRow& row : rows) {
      if (std::string(row.edition) != edition) continue;
      const QByteArray what = QByteArray(edition) + " listen " + QByteArray::number(row.listen) +
                              " status " + QByteArray::number(row.status);
      // Index into the probe's recorded page calls; wait_call returns the index of a match at or
      // after it, or a negative value when none came.
      const int from = console.probe().calls.size();
      QVERIFY2(console.poc().fire_speaker_status(row.listen, row.status, 1001), what);
      QVERIFY2(console.wait_calls_in_order(row.scripts, from), what);
      // Exactly these, nothing in between: the next marker follows the last script directly.
      console.window()->_slot_view_runjs(nullptr, QStringLiteral("client2PC(4242)"));
      const int marker = console.wait_call(QStringLiteral("client2PC(4242)"), from);
      // Everything between `from` and the marker must equal the row's scripts, with nothing extra
      // in between.
      QVERIFY2(console.probe().calls.mid(from, marker - from) == row.scripts,
               what + ": " + console.probe().calls.mid(from).join(' ').toUtf8());
    }
  }
}

// Each event is pushed by the signalling peer and checked as the scripts it produces on the page.
void MainWindowTest::pushedEventsBecomeScripts() {
  ConsoleHarness console;
  QVERIFY(console.open());
  QVERIFY(console.login(1001, 5));
  SignallingPeer& peer = console.peer();
  Probe& probe = console.probe();

  int from = probe.calls.size();
  // A group user status push for user 31; the page must see the usingroupStaus script after it.
  QVERIFY(peer.push(1862, 0, peer_msg::push_group_user_status(9, {{31, 1, 5, 1}})));
  QVERIFY(console.wait_call(QStringLiteral("usingroupStaus(31,3,1)"), from) >= 0);

  from = probe.calls.size();
  QVERIFY(peer.push(2082, 0, peer_msg::sos_recv(66, "n", 3, 4, 5)));
  QVERIFY(console.wait_calls_in_order({"sosrecv(0,5,66,3,4)", "Open_SOS(0,5,66,3,4)", "sosCall(66)"}, from));
  // The three SOS scripts must come back to back, with nothing between them.
  QCOMPARE(probe.calls.mid(from, 3),
           QStringList({"sosrecv(0,5,66,3,4)", "Open_SOS(0,5,66,3,4)", "sosCall(66)"}));

  from = probe.calls.size();
  // An incoming call notice for user 88 must end in client2PC(88).
  QVERIFY(peer.push(1026, 0, peer_msg::user_called_notify(88, "127.0.0.1", 20088)));
  QVERIFY(console.wait_call(QStringLiteral("client2PC(88)"), from) >= 0);

  // Logged in elsewhere: the next ping answer says so (pings run every 5 s).
  peer.set_ping_reply(-4, "peer-key");
  // Up to 15 s: the failing ping reply only arrives with the next ping, and pings run every 5 s.
  QVERIFY(console.wait_call(QStringLiteral("multiLogined()"), from, 15000) >= 0);
}

// Scripts handed over from a non-GUI thread must run in the order given, each once.
void MainWindowTest::scriptsFromAnotherThreadKeepTheirOrder() {
  ConsoleHarness console;
  QVERIFY(console.open());
  mainwindown* window = console.window();
  const int from = console.probe().calls.size();
  constexpr int kScripts = 200;
  // Stands in for an engine thread: all 200 calls to _slot_view_runjs come from outside the GUI
  // thread.
  std::thread engine_side([window] {
    for (int i = 0; i < kScripts; ++i) {
      window->_slot_view_runjs(nullptr, QStringLiteral("uschatStaus(%1,1,0)").arg(10000 + i));
    }
  });
  // Joined first, so every script has been handed over before the wait starts.
  engine_side.join();
  // Since order is kept, the last script arriving means all earlier ones have run.
  QVERIFY(console.wait_call(QStringLiteral("uschatStaus(%1,1,0)").arg(10000 + kScripts - 1), from) >= 0);
  QStringList expected;
  for (int i = 0; i < kScripts; ++i) expected << QStringLiteral("uschatStaus(%1,1,0)").arg(10000 + i);
  QCOMPARE(console.probe().calls.mid(from), expected);
  // First, a middle and the last script are each logged exactly once as "Runjs:" plus the script.
  for (int i : {0, 77, kScripts - 1}) {
    QCOMPARE(console_log().count(LogLevel::Info, "Runjs:uschatStaus(" + std::to_string(10000 + i) + ",1,0)"),
             size_t{1});
  }
  // A whole burst of talk-state events from the media library's threads, in order as well.
  QVERIFY(console.login(1001, 5));
  const int burst = console.probe().calls.size();
  QStringList talk;
  for (uint32_t uid = 500; uid < 520; ++uid) {
    // Listen 1 with status alternating 0 and 1 by uid, fired one after another from the test
    // thread into the media double.
    QVERIFY(console.poc().fire_speaker_status(1, uid % 2, uid));
    talk << QStringLiteral("uschatStaus(%1,1,%2)").arg(uid).arg(uid % 2);
  }
  QVERIFY(console.wait_call(talk.last(), burst) >= 0);
  // The page must see all twenty in firing order with nothing in between.
  QCOMPARE(console.probe().calls.mid(burst), talk);
}

void MainWindowTest::hostileGroupNamesArriveUnchanged() {
  // Names carrying quotes, backslashes, script-closing markup, line and paragraph separators, a
  // tab and placeholder-like text; any of them could end a string or a script if passed unescaped.
  const std::map<uint32_t, std::string> hostile = {
      {11, "it's \"quoted\" \\ back\\slash"},
      {12, "x');probe.pwned();('"},
      {13, "x\");probe.pwned();(\""},
      {14, "</script><script>probe.pwned()</script><!--"},
      {15, "line\nbreak\rcr\u2028ls\u2029ps\ttab"},
      {16, "%2 %1 ${probe.pwned()} 调度组"},
      {17, "\\');probe.pwned();//"},
  };
  ConsoleHarness console;
  // Groups are added before open so the loopback server knows them when the engine enters them.
  for (const auto& g : hostile) console.add_group(g.first, g.second);
  QVERIFY(console.open("multi_group"));
  QVERIFY(console.login(1001, 5));
  // Each group is entered through the page; its againGroup call must carry the name and id exactly
  // as the server has them.
  for (const auto& g : hostile) {
    const int from = console.probe().calls.size();
    QCOMPARE(console.call(QStringLiteral("m_group_in"), {1001, static_cast<int>(g.first)}),
             QJsonValue(QStringLiteral("1")));
    QVERIFY2(console.wait_call(console.again_group(g.first), from) >= 0, g.second.c_str());
    // wait_call finds the same call again, so call_args holds the arguments the page received for
    // it.
    const QJsonArray args = console.probe().call_args[static_cast<size_t>(console.wait_call(console.again_group(g.first), from))];
    QCOMPARE(args.at(0).toString().toStdString(), g.second);
    QCOMPARE(args.at(1).toInt(), static_cast<int>(g.first));
  }
  // Scripts run in order: everything a name could have started has run by now.
  console.window()->_slot_view_runjs(nullptr, QStringLiteral("client2PC(1)"));
  QVERIFY(console.wait_call(QStringLiteral("client2PC(1)")) >= 0);
  // Any name that escaped its string would have called probe.pwned() and raised this count.
  QCOMPARE(console.probe().pwned_count, 0);
}

// A page call blocks the GUI thread on the api thread; events raised meanwhile must get
// through without the GUI thread.
void MainWindowTest::eventDuringPageCallDoesNotDeadlock() {
  ConsoleHarness console;
  QVERIFY(console.open());
  QVERIFY(console.login(1001, 5));
  SignallingPeer& peer = console.peer();

  // 1. Raised on the api thread inside the very operation the page waits for.
  int from = console.probe().calls.size();
  // "a;b" with one name makes the engine refuse; its done(0) script is raised on the api thread
  // while the page call still waits.
  QCOMPARE(console.call(QStringLiteral("m_download_file"), {"a;b", "n", "g"}), QJsonValue());
  QVERIFY(console.wait_call(QStringLiteral("js_download_file_done(0)"), from) >= 0);

  // 2. Raised on a media-library thread while the api thread waits for the server's answer to
  // a group exit. The answer is sent only once the event has been delivered: had the event
  // waited for the GUI thread, the exit would run into its time-out instead.
  QCOMPARE(console.call(QStringLiteral("m_group_in"), {1001, 7}), QJsonValue(QStringLiteral("1")));
  QVERIFY(console.wait_call(console.again_group(7)) >= 0);
  // Command 20 gets no automatic answer from the peer; the thread below answers it by hand after
  // the event.
  peer.set_rule(20, PeerRule::silent());
  std::atomic<bool> delivered{false};
  // Waits for the exit request, fires a talk event from this thread, then sends the answer.
  std::thread media_side([&] {
    MmHeader exit_header;
    bool seen = peer.wait_until([&](const std::vector<PeerPacket>& record) {
      for (const auto& p : record) {
        GroupUserActionReq m;
        // The request with action 4 for group 7, which m_group_out sends; its header is kept to
        // answer it.
        if (p.header.cmd == 20 && p.parse(&m) && m.cmd() == 4 && m.groupid() == 7) {
          exit_header = p.header;
          return true;
        }
      }
      return false;
    }, test_timeout(8000));
    // Without the request no event and no answer are sent; delivered stays false and the test
    // fails.
    if (!seen) return;
    delivered = console.poc().fire_speaker_status(1, 1, 3003);
    // The answer reuses the request's sequence number so the waiting exit takes it as its reply.
    peer.push(20, exit_header.seq, peer_msg::group_action_rsp(4, 7, "127.0.0.1", 20007));
  });
  from = console.probe().calls.size();
  const size_t log_from = console_log().lines().size();
  // Blocks the GUI thread until the exit finishes, which happens only after the event has gone
  // through.
  QCOMPARE(console.call(QStringLiteral("m_group_out"), {1001, 7}), QJsonValue());
  // Joined after the call, since the call cannot end before this thread has answered.
  media_side.join();
  QVERIFY(delivered);
  QVERIFY(console.wait_call(QStringLiteral("uschatStaus(3003,1,1)"), from) >= 0);
  // The exit was answered, not timed out.
  QVERIFY(thread_of_line("ApiClient: exit group callback", log_from).size() > 0);
}

// Only Yes closes the window; No, Cancel and Escape keep it open.
void MainWindowTest::exitQuestion_data() {
  QTest::addColumn<int>("answer");
  QTest::addColumn<bool>("closes");
  // Stored as int because the column is int; exitQuestion casts it back to a button.
  QTest::newRow("yes") << static_cast<int>(QMessageBox::Yes) << true;
  QTest::newRow("no") << static_cast<int>(QMessageBox::No) << false;
  QTest::newRow("cancel") << static_cast<int>(QMessageBox::Cancel) << false;
  QTest::newRow("escape") << static_cast<int>(QMessageBox::Escape) << false;
}

void MainWindowTest::exitQuestion() {
  QFETCH(int, answer);
  QFETCH(bool, closes);
  ConsoleHarness console;
  QVERIFY(console.open());
  QVERIFY(console.login(1001, 5));
  // Checked before closing so the later absence of the api thread means something.
  QVERIFY(has_thread("api thread"));
  // A QPointer turns null when the window is deleted, which the Yes row waits for.
  QPointer<mainwindown> window = console.window();
  // The log is shared by the process, so earlier tests' closeEvent lines are counted and
  // subtracted.
  const int closed_before = static_cast<int>(console_log().count(LogLevel::Info, "mainwindown::closeEvent"));

  // Armed before close(), which returns only after the question has been answered.
  QuestionAnswerer answerer{static_cast<QMessageBox::StandardButton>(answer), {}, {}, {}};
  answerer.arm();
  window->close();
  QVERIFY(answerer.seen);
  QCOMPARE(answerer.text, QStringLiteral("Do you want to exit?\n"));
  QCOMPARE(answerer.title, QStringLiteral("QUORVEX"));
  // The question offers exactly Yes, No and Cancel, with Yes as the default.
  QCOMPARE(answerer.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  QCOMPARE(answerer.default_button, QMessageBox::Yes);

  if (closes) {
    // Closing deletes the window; the wait ends when the pointer turns null.
    QVERIFY(wait_until([&] { return window.isNull(); }));
    QCOMPARE(static_cast<int>(console_log().count(LogLevel::Info, "mainwindown::closeEvent")),
             closed_before + 1);
    // The engine shut the media library down; its threads and the api thread are gone.
    QVERIFY(console.poc().count_of("poc_destory") == 1);
    QVERIFY(!has_thread("api thread"));
    QVERIFY(!has_thread("ptt-el"));
  } else {
    QVERIFY(!window.isNull());
    // The window stays shown and the engine still answers page calls.
    QVERIFY(window->isVisible());
    QCOMPARE(static_cast<int>(console_log().count(LogLevel::Info, "mainwindown::closeEvent")),
             closed_before);
    // Still working end to end.
    QCOMPARE(console.call(QStringLiteral("m_canSpeak"), {0}), QJsonValue(QStringLiteral("0")));
    QCOMPARE(console.poc().count_of("poc_destory"), size_t{0});
  }
}

void MainWindowTest::resizeKeepsThePageFillingTheWindow() {
  ConsoleHarness console;
  QVERIFY(console.open());
  mainwindown* window = console.window();
  // The window opens at 1600x900 and the view must cover its whole rectangle.
  QCOMPARE(window->size(), QSize(1600, 900));
  QVERIFY(wait_until([&] { return window->view()->geometry() == window->rect(); }));
  // Sizes up, down to 320x200 and back to the start; each time the view must fill the window
  // exactly.
  for (const QSize size : {QSize(800, 600), QSize(1920, 1080), QSize(320, 200), QSize(1600, 900)}) {
    window->resize(size);
    QVERIFY2(wait_until([&] { return window->view()->geometry() == QRect(QPoint(0, 0), size); }),
             QByteArray::number(size.width()) + "x" + QByteArray::number(size.height()));
  }
  // When the variable is set it names the file for a screenshot of the page after an SOS call.
  const QByteArray shot = qgetenv("PTT_UI_SCREENSHOT");
  if (!shot.isEmpty()) {
    QVERIFY(console.login(1001, 5));
    console.window()->_slot_view_runjs(nullptr, QStringLiteral("sosCall(66)"));
    QVERIFY(console.wait_call(QStringLiteral("sosCall(66)")) >= 0);
    // Two frames later the page shows what it received.
    window->view()->page()->runJavaScript(QStringLiteral(
        "requestAnimationFrame(function(){requestAnimationFrame(function(){"
        "probe.pageCalled('painted','[]',now());});});"));
    // The page records "painted" two animation frames later, so the grab shows what it drew.
    QVERIFY(console.wait_call(QStringLiteral("painted()")) >= 0);
    QVERIFY(window->grab().save(QString::fromLocal8Bit(shot)));
  }
}

void MainWindowTest::noContextMenuOrRemoteDebuggingOutsideDebugMode() {
  ConsoleHarness console;
  // The second argument turns debug mode off: no context menu and no remote-debugging port.
  QVERIFY(console.open("default", false));
  QWebEngineView* view = console.window()->view();
  QCOMPARE(view->contextMenuPolicy(), Qt::NoContextMenu);
  QVERIFY(qgetenv("QTWEBENGINE_REMOTE_DEBUGGING").isEmpty());
  // No listener on port 7777 belongs to this process.
  QVERIFY(own_listen_addresses(7777).empty());

  const int from = console.probe().calls.size();
  QWidget* target = view->focusProxy() != nullptr ? view->focusProxy() : view;
  QTest::mouseClick(target, Qt::RightButton, Qt::NoModifier, QPoint(200, 200));
  // The page still sees the right click as its own contextmenu event.
  QVERIFY(console.wait_call(QStringLiteral("contextmenu()"), from) >= 0);
  // A round trip through the page after the click: a menu would have been asked for by now.
  QCOMPARE(console.call(QStringLiteral("m_CHeckVideoStatus"), {0}), QJsonValue(QStringLiteral("1")));
  QVERIFY(!menu_visible());
}

}  // namespace test
}  // namespace ptt

PTT_WINDOW_TEST_MAIN(ptt::test::MainWindowTest)
#include "mainwindown_test.moc"
