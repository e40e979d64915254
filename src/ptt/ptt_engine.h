// PttEngine: the state of groups, listening, speaking and calls. It drives the signalling
// client and the media library and raises the events the web bridge turns into script calls.
//
// Thread: every public operation except is_speaking and download_dir runs its body on the
// api thread (the TaskThread given to the constructor) with post_and_wait, so callers block
// until it is done and operations never overlap. Slots for ApiClient signals run on "ptt-el"
// and only post their work to the api thread (copied arguments, signal order kept); the one
// exception answers the speaking query at once from the atomic talk flag. Media-library
// callbacks arrive on the library's threads: the speaker and pushing callbacks read the group
// listens under a lock and raise signal_speaker_status there; the heartbeat callback waits for
// the api thread.
//
// Events are raised on the api thread, except signal_speaker_status, which media-library
// threads raise too; its emissions are serialised by a lock, so its handlers must not call
// engine operations.
//
// Wait graph: caller -> api thread (post_and_wait); api thread -> "ptt-el" (api_client_connect
// up to ~3 s, exit_group up to 3 s); media thread -> api thread (heartbeat). "ptt-el" never
// waits for the api thread, so there is no cycle.
//
// Owns: the EventLoop and its "ptt-el" thread, the ApiClient, the HTTP downloader and the
// transcoder of voice messages, the media library session (poc_init_library .. poc_destory). The api thread and its speaking timer are not owned: the
// engine stops the timer and marks itself dead on the api thread in its destructor, so tasks
// still queued there for it do nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sigslot.h"
#include "base/socket.h"
#include "poc_sdk/poc_sdk.h"

namespace ptt {

class ApiClient;
class AudioTranscoding;
class Clock;
class HttpDownloader;
class EventLoop;
struct LambdaTimer;
class TaskThread;

// Signalling server and own uin of the latest init_ptt, shared by all engines of the process.
// Written on the api thread; g_uin is also read by media-library threads.
std::string engine_udp_ip();
uint32_t engine_uin();

class PttEngine : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  static constexpr int64_t kSpeakingLimitMs = 60000;

  struct GroupInfo {
    uint32_t group_id = 0;
    std::string group_name;
    SocketAddress media_addr;
    int32_t listen_id = 0;  // 0 = not listening; a group is active exactly when not 0
  };

  struct SpeakingInfo {
    uint32_t recv_id = 0;
    uint32_t recv_type = 0;
    uint32_t enable_bid = 0;
    SocketAddress media_addr;
  };

  static constexpr uint16_t kServerPort = 22346;

  // task_thread: the api thread, not owned, must outlive the engine. loop_clock: the clock of
  // the signalling loop (nullptr = system clock), must outlive the engine. server_port: the
  // signalling port of every server (tests and tools use a local one).
  explicit PttEngine(TaskThread* task_thread, Clock* loop_clock = nullptr,
                     uint16_t server_port = kServerPort);
  PttEngine(const PttEngine&) = delete;
  PttEngine& operator=(const PttEngine&) = delete;
  // Shuts the media library down, stops and joins "ptt-el". Must not run on "ptt-el".
  virtual ~PttEngine();

  // Resets everything, connects (blocks up to the connect time) and, unless group_id is 0,
  // asks to enter that group; the result arrives as signal_enter_group_result.
  void init_ptt(const std::string& udp_ip, uint32_t uin, uint32_t group_id);
  // Resets media and group state; the signalling link stays up.
  void logout();
  void group_in(uint32_t group_id);
  void group_out(uint32_t group_id);
  // group_id 0 speaks to the current target. True when the push stream opened.
  bool start_speaking(uint32_t group_id);
  void stop_speaking();
  // No thread hop: reads the talk flag.
  bool is_speaking() const;
  void single_call(uint32_t uin);
  void hangup();
  // ids: the page's ";"-separated user ids; the own uin is put in front.
  void temp_group_call(const std::string& ids);
  void temp_group_close();
  // Fetches every urls[i] into download_dir() + group_name and converts it to the MP3 file
  // names[i] there; blocks until the batch is done and raises signal_download_done once.
  void download_file_and_trans(const std::vector<std::string>& urls,
                               const std::vector<std::string>& names,
                               const std::string& group_name);
  // Fetches the voice message into download_dir() + "play.silk" and plays it once.
  void play_url_file(const std::string& url);
  // Stops whatever local file plays, the alarm sound included.
  void stop_local_file_play();
  // No thread hop.
  const std::string& download_dir() const { return download_dir_; }

  // The group table as _debug_print_group_info logs it (runs on the api thread).
  std::string group_info_text();

  sigslot::signal<PttEngine*> signal_multi_login;
  sigslot::signal<PttEngine*, const std::string&, uint32_t> signal_enter_group_result;
  sigslot::signal<PttEngine*, uint32_t, uint32_t, uint32_t> signal_speaker_status;
  sigslot::signal<PttEngine*, uint32_t, uint32_t, uint32_t> signal_user_status;
  sigslot::signal<PttEngine*, uint32_t> signal_user_called;
  sigslot::signal<PttEngine*, bool> signal_download_done;
  sigslot::signal<PttEngine*, uint32_t, uint32_t, uint32_t, uint32_t> signal_sos;

 private:
  // Tests call a body from the wrong thread to see its thread check fire.
  friend struct PttEngineTestAccess;

  // ApiClient slots ("ptt-el"; checked).
  void _slot_long_time_no_active(ApiClient* client);
  void _slot_multi_login(ApiClient* client);
  void _slot_enter_group_result(ApiClient* client, uint32_t group_id,
                                const std::string& group_name, const SocketAddress& media_addr);
  void _slot_query_speaking(ApiClient* client, bool& speaking);
  void _slot_single_call_result(ApiClient* client, bool ok, uint32_t uin,
                                const SocketAddress& media_addr);
  void _slot_user_called_notify(ApiClient* client, uint32_t uin, const SocketAddress& media_addr);
  void _slot_pushed_user_status(ApiClient* client, bool accepted);
  void _slot_temp_group_call_result(ApiClient* client, bool ok, uint32_t group_id,
                                    const SocketAddress& media_addr);
  void _slot_group_user_status(ApiClient* client, uint32_t a, uint32_t b);
  void _slot_sosrecv(ApiClient* client, uint32_t time, uint32_t send_uin, uint32_t lat,
                     uint32_t lon);

  // Media-library callbacks (library threads).
  static void _on_listen_speaker_status_cb(int listen_id, uint32_t status, uint32_t uid,
                                           void* user_data);
  static void _on_local_current_pushing_cb(void* user_data);
  static void _on_listen_speaker_start_cb(int listen_id, uint32_t uid, void* user_data);
  static void _on_heartbeat_timeout_cb(int listen_id, void* user_data);
  static void on_record_done_cb(const char* save_file, uint32_t duration_ms, uint32_t speaker);

  // Bodies, api thread only (checked at the top of each in debug builds).
  void _init_ptt(const std::string& udp_ip, uint32_t uin, uint32_t group_id);
  void _restart_poc();
  void _group_in(uint32_t group_id);
  void _group_out(uint32_t group_id);
  void _enter_group_result(uint32_t group_id, const std::string& group_name,
                           const SocketAddress& media_addr);
  void _start_group_media_listen(uint32_t id, const SocketAddress& addr);
  void _stop_group_media_listen(uint32_t id);
  void _stop_all_group_media_listen();
  void _restore_all_group_media_listen();
  std::vector<uint32_t> _get_active_groups() const;
  void _debug_print_group_info();
  std::string _group_info_text() const;
  bool _start_speaking(uint32_t group_id);
  void _stop_speaking();
  void _single_call(uint32_t uin);
  void _single_call_result(bool ok, uint32_t uin, const SocketAddress& media_addr);
  void _user_called_notify(uint32_t uin, const SocketAddress& media_addr);
  void _single_call_accept(uint32_t uin, const SocketAddress& media_addr);
  void _pushed_user_status(bool accepted);
  bool _hangup();
  void _temp_group_call(const std::string& ids);
  void _temp_group_call_result(bool ok, uint32_t group_id, const SocketAddress& media_addr);
  bool _temp_group_close();
  void _multi_login();
  void _long_time_no_active();
  void _sosrecv(uint32_t time, uint32_t send_uin, uint32_t lat, uint32_t lon);
  void _heartbeat_timeout(int listen_id);

  // Runs fn on the api thread and waits (inline there).
  void _run(const std::function<void()>& fn);
  // Queues fn on the api thread; it does nothing once the engine is being destroyed.
  void _post(std::function<void()> fn);
  // Group whose listen is listen_id (first in key order), 0 when none. Any thread.
  uint32_t _group_of_listen(int listen_id) const;
  // Every change of group_info_map_ goes through these, under groups_mutex_.
  void _set_group(const GroupInfo& info);
  void _set_listen(uint32_t group_id, int32_t listen_id, const SocketAddress* addr);
  void _erase_group(uint32_t group_id);
  void _clear_groups();
  void _raise_speaker_status(uint32_t id, uint32_t uid, uint32_t status);
  // Starts recording the connected call into download_dir_ (vehicle edition).
  void _start_record(const char* prefix);

  TaskThread* task_thread_;
  PocObserver observer_{};
  std::thread loop_thread_;
  std::unique_ptr<EventLoop> event_loop_;
  std::unique_ptr<ApiClient> api_client_;
  std::unique_ptr<HttpDownloader> downloader_;
  std::unique_ptr<AudioTranscoding> transcoder_;
  uint32_t current_group_id_ = 0;
  uint32_t current_single_call_id_ = 0;
  std::atomic<uint32_t> current_recv_id_{0};  // read by the pushing callback
  std::atomic<bool> is_speaking_{false};
  LambdaTimer* speaking_timer_ = nullptr;  // belongs to the api thread
  std::map<uint32_t, SpeakingInfo> speaking_info_map_;
  std::map<uint32_t, GroupInfo> group_info_map_;  // written under groups_mutex_
  int32_t last_listen_id_ = 0;
  uint32_t current_temp_group_id_ = 0;
  std::string download_dir_;

  // Guards writes of group_info_map_ (api thread) against reads from library threads.
  mutable std::mutex groups_mutex_;
  // signal_speaker_status is raised from several threads; sigslot emissions must not overlap.
  std::mutex speaker_signal_mutex_;
  // Held by tasks and timer callbacks weakly; released on the api thread at destruction.
  std::shared_ptr<bool> alive_;
};

}  // namespace ptt
