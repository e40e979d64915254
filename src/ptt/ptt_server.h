// PttServer: the one native object the web dispatch page sees ("webobj" on its web channel).
// Page calls become engine operations; engine events become lines of script for the page.
//
// Thread: the slots run on the object's (GUI) thread and block it until their engine operation
// has finished on the api thread; m_canSpeak reads the talk flag without a hop. Event handlers
// run on the thread that raised the engine event (the api thread or a media-library thread);
// they only format text and emit sig_view_runjs there, under a lock, so emissions from
// different threads never overlap. Receivers of sig_view_runjs must not wait for the GUI
// thread: a page call may be blocking it while the event is raised.
//
// Wait graph: GUI thread -> api thread (every slot but m_canSpeak, m_open_file_manager and the
// log-only ones); the handlers wait for nothing but the emission lock.
//
// Owns: the api thread (TaskThread) and the engine. Destruction deletes the engine first (no
// event is raised afterwards), then stops and joins the api thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sigslot.h"
#include "ptt/ptt_engine.h"

namespace ptt {

class TaskThread;

// The script lines the page receives, built by pure functions. Text goes in as JavaScript string
// content, escaped so the page gets exactly the original text and no text can end the string.
namespace page_script {

// Escapes text for use between single or double quotes of a script.
QString js_string_content(const QString& text);

QString multi_logined();
QString again_group(const std::string& group_name_utf8, uint32_t group_id);
// Talk state of one member: receive_vioce/receive_vioce_stop (multi-group edition, id not 0)
// followed by uschatStaus.
QStringList talk_state(bool multi_group, uint32_t id, uint32_t uid, uint32_t status);
QString user_status(uint32_t id, uint32_t kind, uint32_t status);
QString client_to_pc(uint32_t uin);
QString download_done(bool ok);
// sosrecv, Open_SOS, sosCall, in that order.
QStringList sos(uint32_t time, uint32_t sender, uint32_t lat, uint32_t lon);

}  // namespace page_script

// Splits on `delimiter`, keeping empty pieces and always the piece after the last delimiter:
// "a;b" -> 2, "a;b;" -> 3 (last empty), "" -> 1 empty.
std::vector<std::string> split_list(const std::string& text, char delimiter);
// A group name from the page as the bytes of the local 8-bit encoding (the locale's), as the
// engine uses it in file paths.
std::string group_folder_name(const QString& group_name);

class PttServer : public QObject, public sigslot::has_slots<sigslot::single_threaded> {
  Q_OBJECT

 public:
  // udp_ip: the signalling server's address, handed to init_ptt. server_port: its signalling
  // port (tests use a local one). Creates and starts the api thread and the engine.
  explicit PttServer(const QString& udp_ip, uint16_t server_port = PttEngine::kServerPort);
  ~PttServer() override;
  PttServer(const PttServer&) = delete;
  PttServer& operator=(const PttServer&) = delete;

  // One line of script for the page, emitted on the thread that raised the engine event.
  sigslot::signal<PttServer*, const QString&> sig_view_runjs;

 public Q_SLOTS:
  QString I_InitializeOcx(int uin, int groupid);
  void m_select_language(QString language);
  QString m_group_in(int uin, int groupid);
  void m_group_out(int uin, int groupid);
  void m_record_inone(int myUin, int callUin);
  void m_hang(int a, int b);
  QString m_record_insome();
  void m_record_out();
  QString m_record_insome_2(int groupid);
  void m_record_out_2(int groupid);
  void m_temp_group_call(int uin, QString ids);
  void m_temp_group_close(int uin);
  QString m_CHeckVideoStatus(int a);
  QString m_canSpeak(int a);
  void m_broad_play(QString url, QString type);
  void m_StopPlayWarn();
  void m_broad_play_stop(QString str);
  void m_getOcxDirectory(int uin, int type);
  void logout();
  void m_download_file(QString silk_url_list, QString save_name_list, QString group_name);
  void m_open_file_manager();

 private:
  // Engine events, on the raising thread.
  void _slot_multi_login(PttEngine* engine);
  void _slot_enter_group_result(PttEngine* engine, const std::string& group_name,
                                uint32_t group_id);
  void _slot_speaker_status(PttEngine* engine, uint32_t id, uint32_t uid, uint32_t status);
  void _slot_user_status(PttEngine* engine, uint32_t id, uint32_t kind, uint32_t status);
  void _slot_user_called(PttEngine* engine, uint32_t uin);
  void _slot_download_done(PttEngine* engine, bool ok);
  void _slot_sos(PttEngine* engine, uint32_t time, uint32_t sender, uint32_t lat, uint32_t lon);

  void _emit_script(const QString& script);
  bool _on_own_thread() const;

  QString udp_ip_;
  std::unique_ptr<TaskThread> task_thread_;
  std::unique_ptr<PttEngine> engine_;
  std::mutex emit_mutex_;
};

}  // namespace ptt
