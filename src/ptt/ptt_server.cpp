// PttServer: page calls to engine operations, engine events to page scripts.
#include "ptt/ptt_server.h"

#include <QDesktopServices>
#include <QThread>
#include <QUrl>

#include "base/config/ptt_config.h"
#include "base/dcheck.h"
#include "base/log_inner/logger_inner.h"
#include "base/task_thread.h"

namespace ptt {

namespace page_script {

// Works on UTF-16 units one at a time, so a character outside the BMP passes as its two surrogate
// halves in order and stays intact. For example, a'b followed by a newline becomes a\'b\n.
QString js_string_content(const QString& text) {
  QString out;
  out.reserve(text.size() + 8);
  for (const QChar c : text) {
    const ushort u = c.unicode();
    switch (u) {
      case '\\': out += QLatin1String("\\\\"); break;
      case '\'': out += QLatin1String("\\'"); break;
      case '"': out += QLatin1String("\\\""); break;
      case '\n': out += QLatin1String("\\n"); break;
      case '\r': out += QLatin1String("\\r"); break;
      // "<" keeps "</script>" and "<!--" out of any page that embeds the line.
      case '<': out += QLatin1String("\\x3C"); break;
      // Line terminators inside a string literal before ES2019 end the literal.
      case 0x2028: out += QLatin1String("\\u2028"); break;
      case 0x2029: out += QLatin1String("\\u2029"); break;
      default:
        // Any other control unit, tab included, becomes a two-digit lowercase hex escape: 0x09
        // gives \x09 and 0x7f gives \x7f.
        if (u < 0x20 || u == 0x7f) {
          out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        } else {
          out += c;
        }
    }
  }
  return out;
}

QString multi_logined() { return QStringLiteral("multiLogined()"); }

// For example, the name A'B with id 7 gives againGroup('A\'B',7).
QString again_group(const std::string& group_name_utf8, uint32_t group_id) {
  // One multi-argument arg() call: a "%2" inside the name is never substituted.
  return QStringLiteral("againGroup('%1',%2)")
      .arg(js_string_content(QString::fromStdString(group_name_utf8)), QString::number(group_id));
}

// id is printed as a signed 32-bit number, so 4294967295 appears as -1, while uid is printed
// unsigned. With multi_group, id 5, uid 9 and status 1, the result is receive_vioce(5,9) then
// uschatStaus(9,1,1). Status 0 gives receive_vioce_stop(5) then uschatStaus(9,1,0). When
// multi_group is false or id is 0, only the uschatStaus line is produced.
QStringList talk_state(bool multi_group, uint32_t id, uint32_t uid, uint32_t status) {
  QStringList out;
  const int32_t signed_id = static_cast<int32_t>(id);
  if (multi_group && id != 0) {
    if (status != 0) {
      out << QStringLiteral("receive_vioce(%1,%2)").arg(signed_id).arg(uid);
    } else {
      out << QStringLiteral("receive_vioce_stop(%1)").arg(signed_id);
    }
  }
  // The middle argument is always the constant 1.
  out << QStringLiteral("uschatStaus(%1,%2,%3)").arg(uid).arg(1).arg(static_cast<int32_t>(status));
  return out;
}

// id is printed unsigned, while kind and status are printed as signed 32-bit numbers.
QString user_status(uint32_t id, uint32_t kind, uint32_t status) {
  return QStringLiteral("usingroupStaus(%1,%2,%3)")
      .arg(id)
      .arg(static_cast<int32_t>(kind))
      .arg(static_cast<int32_t>(status));
}

QString client_to_pc(uint32_t uin) { return QStringLiteral("client2PC(%1)").arg(uin); }

QString download_done(bool ok) {
  return QStringLiteral("js_download_file_done(%1)").arg(ok ? QLatin1String("1") : QLatin1String("0"));
}

// The first value is always 0. time, lat and lon are printed signed and sender unsigned. For
// example, time 10, sender 42, lat 3 and lon 4 give sosrecv(0,10,42,3,4), Open_SOS(0,10,42,3,4)
// and sosCall(42).
QStringList sos(uint32_t time, uint32_t sender, uint32_t lat, uint32_t lon) {
  const QString values = QStringLiteral("%1,%2,%3,%4,%5")
                             .arg(0)
                             .arg(static_cast<int32_t>(time))
                             .arg(sender)
                             .arg(static_cast<int32_t>(lat))
                             .arg(static_cast<int32_t>(lon));
  return {QStringLiteral("sosrecv(") + values + QLatin1Char(')'),
          QStringLiteral("Open_SOS(") + values + QLatin1Char(')'),
          QStringLiteral("sosCall(%1)").arg(sender)};
}

}  // namespace page_script

// Each delimiter found closes one piece, and the rest after the last delimiter is appended once at
// the end. Tracing ";;": "" at 0, "" at 1, then substr(2) is "", giving three empty pieces.
std::vector<std::string> split_list(const std::string& text, char delimiter) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(delimiter, start);
    if (at == std::string::npos) break;
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// The result is in the locale's 8-bit encoding, so it is UTF-8 only when the locale is.
std::string group_folder_name(const QString& group_name) {
  const QByteArray utf8 = group_name.toUtf8();
  return QString::fromUtf8(utf8).toLocal8Bit().toStdString();
}

namespace {

QString bool_text(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }

}  // namespace

// The task thread is created in the initializer list so it exists before the engine, which only
// keeps a raw pointer to it.
PttServer::PttServer(const QString& udp_ip, uint16_t server_port)
    : QObject(nullptr), udp_ip_(udp_ip), task_thread_(new TaskThread()) {
  engine_.reset(new PttEngine(task_thread_.get(), nullptr, server_port));
  // post_and_wait returns only after the api thread has taken its name, so the name is set before
  // any page call reaches that thread.
  task_thread_->post_and_wait([] { toolkit::set_thread_name("api thread"); });

  // Handlers are connected only after the engine is built.
  engine_->signal_multi_login.connect(this, &PttServer::_slot_multi_login);
  engine_->signal_enter_group_result.connect(this, &PttServer::_slot_enter_group_result);
  engine_->signal_speaker_status.connect(this, &PttServer::_slot_speaker_status);
  engine_->signal_user_status.connect(this, &PttServer::_slot_user_status);
  engine_->signal_user_called.connect(this, &PttServer::_slot_user_called);
  engine_->signal_download_done.connect(this, &PttServer::_slot_download_done);
  engine_->signal_sos.connect(this, &PttServer::_slot_sos);
}

PttServer::~PttServer() {
  // The engine first: once it is gone no thread raises events into this object.
  engine_.reset();
  // The engine's destructor still runs work on the api thread, so that thread may be stopped only
  // after the engine is gone.
  task_thread_.reset();
}

// Compares the calling thread with this object's thread affinity; the page slots use it only in
// PTT_DCHECK.
bool PttServer::_on_own_thread() const { return QThread::currentThread() == thread(); }

// ---------------------------------------------------------------------------------------------
// Page calls (GUI thread)

QString PttServer::I_InitializeOcx(int uin, int groupid) {
  PTT_DCHECK(_on_own_thread());
  // The configuration no longer changes once the page runs, so the name is known up front.
  const QString name = QString::fromStdString(PttConfig::instance().version_name);
  LOG_INFO << "PttServer::I_InitializeOcx(uin: " << uin << ", groupid: " << groupid
           << ") => version_name: " << name.toStdString();
  // A negative int turns into a large unsigned value, for example -1 gives 4294967295. With
  // groupid 0 no group is entered. The call blocks the GUI thread for up to the connect time.
  engine_->init_ptt(udp_ip_.toStdString(), static_cast<uint32_t>(uin),
                    static_cast<uint32_t>(groupid));
  return name;
}

// Only logs the call; the language is not used.
void PttServer::m_select_language(QString language) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_select_language(language: " << language.toStdString() << ")";
}

// Always answers "1". Whether the group was entered arrives later as an againGroup line, and uin
// is only logged.
QString PttServer::m_group_in(int uin, int groupid) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_group_in(uin: " << uin << ", groupid: " << groupid << ")";
  engine_->group_in(static_cast<uint32_t>(groupid));
  return QStringLiteral("1");
}

void PttServer::m_group_out(int uin, int groupid) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_group_out(uin: " << uin << ", groupid: " << groupid << ")";
  engine_->group_out(static_cast<uint32_t>(groupid));
}

// myUin is only logged; the engine calls callUin.
void PttServer::m_record_inone(int myUin, int callUin) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_record_inone(myUin: " << myUin << ", callUin: " << callUin << ")";
  engine_->single_call(static_cast<uint32_t>(callUin));
}

// Both arguments are only logged.
void PttServer::m_hang(int a, int b) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_hang(" << a << ", " << b << ")";
  engine_->hangup();
}

// Group 0 means the current target. The answer is "1" only when the push stream opened.
QString PttServer::m_record_insome() {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_record_insome";
  return bool_text(engine_->start_speaking(0));
}

void PttServer::m_record_out() {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_record_out";
  engine_->stop_speaking();
}

QString PttServer::m_record_insome_2(int groupid) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_record_insome_2(groupid: " << groupid << ")";
  return bool_text(engine_->start_speaking(static_cast<uint32_t>(groupid)));
}

// groupid is only logged; whatever stream is being pushed is stopped.
void PttServer::m_record_out_2(int groupid) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_record_out_2(groupid: " << groupid << ")";
  engine_->stop_speaking();
}

// ids go to the engine unsplit, and the engine puts the own uin in front. The uin argument is only
// logged.
void PttServer::m_temp_group_call(int uin, QString ids) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_temp_group_call(uin:" << uin << ", ids:" << ids.toStdString() << ")";
  engine_->temp_group_call(ids.toStdString());
}

void PttServer::m_temp_group_close(int uin) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_temp_group_close(uid: " << uin << ")";
  engine_->temp_group_close();
}

// Always answers "1" without asking the engine.
QString PttServer::m_CHeckVideoStatus(int a) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_CHeckVideoStatus(" << a << ")";
  return QStringLiteral("1");
}

// Makes no thread hop: it answers "1" while the atomic talk flag is set, even when the api thread
// is busy.
QString PttServer::m_canSpeak(int a) {
  PTT_DCHECK(_on_own_thread());
  const QString result = bool_text(engine_->is_speaking());
  LOG_INFO << "PttServer::m_canSpeak(a:" << a << ") => ret:" << result.toStdString();
  return result;
}

// type is only logged.
void PttServer::m_broad_play(QString url, QString type) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_broad_play(url:" << url.toStdString() << ", type:" << type.toStdString()
           << ")";
  engine_->play_url_file(url.toStdString());
}

void PttServer::m_StopPlayWarn() {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_StopPlayWarn";
  engine_->stop_local_file_play();
}

// str is only logged; this does the same as m_StopPlayWarn.
void PttServer::m_broad_play_stop(QString str) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_broad_play_stop(str:" << str.toStdString() << ")";
  engine_->stop_local_file_play();
}

// Only logs the call.
void PttServer::m_getOcxDirectory(int uin, int type) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_getOcxDirectory(uin: " << uin << ", type: " << type << ")";
}

void PttServer::logout() {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::logout";
  engine_->logout();
}

// Blocks the GUI thread until the whole batch is fetched and converted. For example, "u1;u2" and
// "n1;n2" become two urls and two names, and a trailing ";" adds an empty piece to its list.
void PttServer::m_download_file(QString silk_url_list, QString save_name_list,
                                QString group_name) {
  PTT_DCHECK(_on_own_thread());
  LOG_INFO << "PttServer::m_download_file, url:" << silk_url_list.toStdString()
           << ", save_name:" << save_name_list.toStdString()
           << ", group_name:" << group_name.toStdString();
  // Whether both lists are equally long is the engine's test.
  engine_->download_file_and_trans(split_list(silk_url_list.toStdString(), ';'),
                                   split_list(save_name_list.toStdString(), ';'),
                                   group_folder_name(group_name));
}

// Makes no thread hop: download_dir() returns a reference to the engine's string.
void PttServer::m_open_file_manager() {
  PTT_DCHECK(_on_own_thread());
  const QString dir = QString::fromStdString(engine_->download_dir());
  // Without a desktop session there may be nothing to open it with; the page carries on.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(dir))) {
    LOG_WARN << "PttServer: no file manager opened the download folder " << dir.toStdString();
  }
}

// ---------------------------------------------------------------------------------------------
// Engine events (raising thread)

void PttServer::_emit_script(const QString& script) {
  // Serialises emissions from the api thread and media-library threads, because sigslot emissions
  // must not overlap.
  std::lock_guard<std::mutex> lock(emit_mutex_);
  sig_view_runjs(this, script);
}

void PttServer::_slot_multi_login(PttEngine*) { _emit_script(page_script::multi_logined()); }

void PttServer::_slot_enter_group_result(PttEngine*, const std::string& group_name,
                                         uint32_t group_id) {
  _emit_script(page_script::again_group(group_name, group_id));
}

// May run on a media-library thread. Each line takes the emission lock separately, so a line from
// another event may fall between receive_vioce and uschatStaus.
void PttServer::_slot_speaker_status(PttEngine*, uint32_t id, uint32_t uid, uint32_t status) {
  for (const QString& script : page_script::talk_state(is_multi_group_edition(), id, uid, status)) {
    _emit_script(script);
  }
}

void PttServer::_slot_user_status(PttEngine*, uint32_t id, uint32_t kind, uint32_t status) {
  _emit_script(page_script::user_status(id, kind, status));
}

void PttServer::_slot_user_called(PttEngine*, uint32_t uin) {
  _emit_script(page_script::client_to_pc(uin));
}

void PttServer::_slot_download_done(PttEngine*, bool ok) {
  _emit_script(page_script::download_done(ok));
}

// The three lines are emitted in the order page_script::sos builds them.
void PttServer::_slot_sos(PttEngine*, uint32_t time, uint32_t sender, uint32_t lat,
                          uint32_t lon) {
  for (const QString& script : page_script::sos(time, sender, lat, lon)) _emit_script(script);
}

}  // namespace ptt
