// PttEngine: groups, listening, speaking, calls and the media-library callbacks.
#include "ptt/ptt_engine.h"

#include <sstream>
#include <utility>

#include "base/app_paths.h"
#include "base/config/ptt_config.h"
#include "base/dcheck.h"
#include "base/event_loop.h"
#include "base/file_util.h"
#include "base/log_inner/logger_inner.h"
#include "base/task_thread.h"
#include "media/audio_transcoding.h"
#include "media/http_downloader.h"
#include "media/voice_downloads.h"
#include "ptt/api_client.h"

namespace ptt {
namespace {

// Guards g_udp_ip, which is written on the api thread and read from library callback threads
// through engine_udp_ip(); the uin gets an atomic instead, so the two values are published
// separately.
std::mutex g_udp_ip_mutex;
std::string g_udp_ip;
std::atomic<uint32_t> g_uin{0};

// Called by _init_ptt before api_client_connect, so the uin that callbacks and push parameters
// read is already the new one when the connection starts.
void set_engine_identity(const std::string& udp_ip, uint32_t uin) {
  {
    std::lock_guard<std::mutex> lock(g_udp_ip_mutex);
    g_udp_ip = udp_ip;
  }
  g_uin.store(uin);
}

}  // namespace

// Returns a copy taken under the lock, so the caller never holds a reference into the shared
// string.
std::string engine_udp_ip() {
  std::lock_guard<std::mutex> lock(g_udp_ip_mutex);
  return g_udp_ip;
}

uint32_t engine_uin() { return g_uin.load(); }

// ---------------------------------------------------------------------------------------------
// Construction and destruction

PttEngine::PttEngine(TaskThread* task_thread, Clock* loop_clock, uint16_t server_port)
    : task_thread_(task_thread), alive_(std::make_shared<bool>(true)) {
  PTT_DCHECK(task_thread_ != nullptr);
  // The event loop is created first because ApiClient keeps its raw pointer; the destructor frees
  // them in reverse order for the same reason.
  event_loop_.reset(new EventLoop(loop_clock));
  api_client_.reset(new ApiClient(event_loop_.get(), task_thread_, server_port));

  downloader_.reset(new HttpDownloader());
  transcoder_.reset(new AudioTranscoding());
  // The directory is created up front because downloads, played URLs and call recordings are all
  // written into download_dir_.
  download_dir_ = app_paths().download_dir();
  create_directories(download_dir_);

  // Every slot is connected before the "ptt-el" thread is started below, so the loop cannot emit a
  // signal before its slot is attached.
  api_client_->signal_long_time_no_active.connect(this, &PttEngine::_slot_long_time_no_active);
  api_client_->signal_multi_login.connect(this, &PttEngine::_slot_multi_login);
  api_client_->signal_enter_group_result.connect(this, &PttEngine::_slot_enter_group_result);
  api_client_->signal_query_speaking.connect(this, &PttEngine::_slot_query_speaking);
  api_client_->signal_single_call_result.connect(this, &PttEngine::_slot_single_call_result);
  api_client_->signal_user_called_notify.connect(this, &PttEngine::_slot_user_called_notify);
  api_client_->signal_pushed_user_status.connect(this, &PttEngine::_slot_pushed_user_status);
  api_client_->signal_temp_group_call_result.connect(this,
                                                     &PttEngine::_slot_temp_group_call_result);
  api_client_->signal_group_user_status.connect(this, &PttEngine::_slot_group_user_status);
  api_client_->signal_sosrecv.connect(this, &PttEngine::_slot_sosrecv);

  // The library is initialised before the observer is registered, and the observer before any
  // listen or push can start.
  poc_init_library(PttConfig::instance().enable_log != 0);

  // user_data carries this engine into the static callbacks, which cast it back; the observer's
  // function pointers cannot capture state.
  observer_.user_data = this;
  observer_.on_listen_speaker_status = &PttEngine::_on_listen_speaker_status_cb;
  observer_.on_local_current_pushing = &PttEngine::_on_local_current_pushing_cb;
  observer_.on_listen_speaker_start = &PttEngine::_on_listen_speaker_start_cb;
  observer_.reserved_callback = nullptr;
  observer_.on_heartbeat_timeout = &PttEngine::_on_heartbeat_timeout_cb;
  observer_.on_record_done = &PttEngine::on_record_done_cb;
  // A const copy of observer_ is handed to the library; observer_ itself stays a member of the
  // engine.
  const PocObserver observer = observer_;
  poc_set_observer(&observer);

  // The timer lambda holds only a weak_ptr, so a timer that fires after the destructor has dropped
  // alive_ does nothing instead of touching a dead engine.
  std::weak_ptr<bool> alive = alive_;
  speaking_timer_ = task_thread_->new_lambda_timer([this, alive] {
    if (alive.lock()) _stop_speaking();
  });

  EventLoop* loop = event_loop_.get();
  // The thread captures only the loop pointer; run() blocks until the destructor calls stop().
  loop_thread_ = std::thread([loop] {
    toolkit::set_thread_name("ptt-el");
    LOG_INFO << "event_loop thread start";
    loop->run();
  });
}

PttEngine::~PttEngine() {
  // No callback arrives after this, so nothing below races with the library's threads.
  poc_destory();
  if (loop_thread_.joinable()) {
    // Joining the loop thread from itself could never return, so the destructor must not run on
    // "ptt-el".
    PTT_DCHECK(loop_thread_.get_id() != std::this_thread::get_id());
    event_loop_->stop();
    loop_thread_.join();
  }
  // "ptt-el" is gone, so no slot posts any more. Tasks already queued for us and the speaking
  // timer check alive_, which is dropped on the api thread between two of its tasks.
  task_thread_->post_and_wait([this] {
    task_thread_->lambda_timer_stop(speaking_timer_);
    alive_.reset();
  });
  // api_client_ goes before event_loop_ because it holds a pointer to the loop.
  api_client_.reset();
  event_loop_.reset();
}

// Blocks the caller until fn has run on the api thread, which is why public wrappers may capture
// arguments and locals by reference.
void PttEngine::_run(const std::function<void()>& fn) { task_thread_->post_and_wait(fn); }

// Does not wait: fn is moved into the task, and it is skipped once alive_ has been reset, so slots
// may post during shutdown.
void PttEngine::_post(std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  task_thread_->post([alive, fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

// ---------------------------------------------------------------------------------------------
// Public operations: the body runs on the api thread, the caller waits.

void PttEngine::init_ptt(const std::string& udp_ip, uint32_t uin, uint32_t group_id) {
  // Capturing by reference is valid here because _run returns only after _init_ptt has finished
  // with udp_ip.
  _run([&] { _init_ptt(udp_ip, uin, group_id); });
}

void PttEngine::logout() {
  // Logout tears down calls, speaking, listening and the group tables, but leaves the identity
  // globals as they were.
  _run([this] { _restart_poc(); });
}

void PttEngine::group_in(uint32_t group_id) {
  _run([this, group_id] { _group_in(group_id); });
}

void PttEngine::group_out(uint32_t group_id) {
  _run([this, group_id] { _group_out(group_id); });
}

bool PttEngine::start_speaking(uint32_t group_id) {
  bool ok = false;
  // ok is written on the api thread and read only after _run returns, so no extra synchronisation
  // is needed.
  _run([this, group_id, &ok] { ok = _start_speaking(group_id); });
  return ok;
}

void PttEngine::stop_speaking() {
  _run([this] { _stop_speaking(); });
}

// Reads the atomic directly without hopping to the api thread, so any thread can call it.
bool PttEngine::is_speaking() const { return is_speaking_.load(); }

void PttEngine::single_call(uint32_t uin) {
  _run([this, uin] { _single_call(uin); });
}

void PttEngine::hangup() {
  _run([this] {
    // Group listening is restored only when a call was actually ended, because _hangup returns
    // false when there was none.
    if (_hangup()) {
      LOG_INFO << "PttEngine: hangup, reenter group";
      _restore_all_group_media_listen();
    }
  });
}

void PttEngine::temp_group_call(const std::string& ids) {
  _run([&] { _temp_group_call(ids); });
}

void PttEngine::temp_group_close() {
  _run([this] {
    if (_temp_group_close()) _restore_all_group_media_listen();
  });
}

void PttEngine::download_file_and_trans(const std::vector<std::string>& urls,
                                        const std::vector<std::string>& names,
                                        const std::string& group_name) {
  // The whole batch downloads and transcodes on the api thread, so both the caller and every other
  // engine operation wait until it ends; signal_download_done fires on that thread.
  _run([&] {
    const bool ok = download_and_convert_batch(*downloader_, *transcoder_, download_dir_, urls,
                                               names, group_name);
    signal_download_done(this, ok);
  });
}

void PttEngine::play_url_file(const std::string& url) {
  _run([&] {
    // An empty path is treated as a failed download, and nothing is played.
    const std::string path = download_for_play(*downloader_, download_dir_, url);
    if (!path.empty()) poc_play_local_audio_file(path.c_str(), false);
  });
}

void PttEngine::stop_local_file_play() {
  _run([] {
    LOG_INFO << "PttEngine: ptt engine stop local file play";
    poc_stop_local_audio_file();
  });
}

std::string PttEngine::group_info_text() {
  std::string text;
  _run([this, &text] { text = _group_info_text(); });
  return text;
}

// ---------------------------------------------------------------------------------------------
// Start, reset, reconnect, multi-login, SOS

void PttEngine::_init_ptt(const std::string& udp_ip, uint32_t uin, uint32_t group_id) {
  PTT_DCHECK(task_thread_->is_current());
  LOG_INFO << "PttEngine: init ptt, udp_ip: " << udp_ip << ", uin: " << uin
           << ", group_id: " << group_id;
  // Clearing the previous session first lets this run again on reconnect without leaving old
  // listens or calls behind.
  _restart_poc();
  set_engine_identity(udp_ip, uin);
  api_client_->api_client_connect(udp_ip, uin);
  // A group_id of 0 means connect without entering a group.
  if (group_id != 0) api_client_->enter_group(group_id);
}

void PttEngine::_restart_poc() {
  PTT_DCHECK(task_thread_->is_current());
  LOG_INFO << "PttEngine: restart poc";
  // _hangup and _temp_group_close each return early when there is nothing active, so both can be
  // called unconditionally.
  _hangup();
  _temp_group_close();
  poc_stop_push_stream();
  poc_stop_local_audio_file();
  // The push stream is gone: the talk flag and the time limit must not outlive it, or incoming
  // calls would keep being refused as "speaking".
  task_thread_->lambda_timer_stop(speaking_timer_);
  is_speaking_ = false;
  // current_recv_id_ may name a call or temp group that has no listening entry in group_info_map_,
  // so it is stopped on its own before the loop over active groups.
  const uint32_t recv_id = current_recv_id_.load();
  if (recv_id != 0) _stop_group_media_listen(recv_id);
  _stop_all_group_media_listen();
  current_group_id_ = 0;
  current_recv_id_ = 0;
  speaking_info_map_.clear();
  _clear_groups();
}

void PttEngine::_long_time_no_active() {
  PTT_DCHECK(task_thread_->is_current());
  LOG_ERROR << "PttEngine: long time no active, reconnect";
  // group_id is passed by value, so it survives _restart_poc zeroing current_group_id_; for
  // example, current group 7 is captured as 7, cleared, and then re-entered as 7.
  _init_ptt(engine_udp_ip(), engine_uin(), current_group_id_);
}

void PttEngine::_multi_login() {
  PTT_DCHECK(task_thread_->is_current());
  LOG_ERROR << "PttEngine: multi login";
  // Speaking is stopped first so the push stream is gone before the session is reset; listeners
  // are signalled only after the state is clear.
  _stop_speaking();
  if (current_single_call_id_ != 0) api_client_->send_hangup(current_single_call_id_);
  _restart_poc();
  signal_multi_login(this);
}

void PttEngine::_sosrecv(uint32_t time, uint32_t send_uin, uint32_t lat, uint32_t lon) {
  PTT_DCHECK(task_thread_->is_current());
  signal_sos(this, time, send_uin, lat, lon);
  // The SOS sound plays only when neither a single call nor a temp group call is active; otherwise
  // it is only logged.
  if (current_single_call_id_ == 0 && current_temp_group_id_ == 0) {
    const std::string sound = app_paths().data_file("sos.wav");
    poc_play_local_audio_file(sound.c_str(), true);
  } else {
    LOG_WARN << "PttEngine: sos recv, current single call id: " << current_single_call_id_
             << ", current tmp gid: " << current_temp_group_id_ << ", not play sos.wav";
  }
}

// ---------------------------------------------------------------------------------------------
// ApiClient slots: on "ptt-el"; they hand the work to the api thread without waiting, because
// the api thread itself may be waiting for "ptt-el" (connect, group exit).

void PttEngine::_slot_long_time_no_active(ApiClient*) {
  PTT_DCHECK(event_loop_->is_loop_thread());
  _post([this] { _long_time_no_active(); });
}

void PttEngine::_slot_multi_login(ApiClient*) {
  PTT_DCHECK(event_loop_->is_loop_thread());
  _post([this] { _multi_login(); });
}

void PttEngine::_slot_enter_group_result(ApiClient*, uint32_t group_id,
                                         const std::string& group_name,
                                         const SocketAddress& media_addr) {
  PTT_DCHECK(event_loop_->is_loop_thread());
  _post([this, group_id, group_name, media_addr] {
    _enter_group_result(group_id, group_name, media_addr);
  });
}

// This slot answers synchronously on "ptt-el" through the out-parameter, because a posted task
// would run too late to fill it; the atomic makes that read valid off the api thread.
void PttEngine::_slot_query_speaking(ApiClient*, bool& speaking) {
  PTT_DCHECK(event_loop_->is_loop_thread());
  speaking = is_speaking_.load();
}

void PttEngine::_slot_single_call_result(ApiClient*, bool ok, uint32_t uin,
                                         const SocketAddress& media_addr) {
  PTT_DCHECK(event_loop_->is_loop_thread());
  _post([this, ok, uin, media_addr] { _single_call_result(ok, uin, media_addr); });
}

void PttEngine::_slot_user_called_notify(ApiClient*, uint32_t uin,
                                         const SocketAddress& media_addr) {
  PTT_DCHECK(event_loop_->is_loop_thread());
  _post([this, uin, media_addr] { _user_called_notify(uin, media_addr); });
}

void PttEngine::_slot_pushed_user_status(ApiClient*, bool accepted) {
  PTT_DCHECK(event_loop_->is_loop_thread());
  _post([this, accepted] { _pushed_user_status(accepted); });
}

void PttEngine::_slot_temp_group_call_result(ApiClient*, bool ok, uint32_t group_id,
                                             const SocketAddress& media_addr) {
  PTT_DCHECK(event_loop_->is_loop_thread());
  _post([this, ok, group_id, media_addr] { _temp_group_call_result(ok, group_id, media_addr); });
}

void PttEngine::_slot_group_user_status(ApiClient*, uint32_t a, uint32_t b) {
  PTT_DCHECK(event_loop_->is_loop_thread());
  // The values are passed through unchanged; the status argument is a fixed 3.
  _post([this, a, b] { signal_user_status(this, a, 3, b); });
}

void PttEngine::_slot_sosrecv(ApiClient*, uint32_t time, uint32_t send_uin, uint32_t lat,
                              uint32_t lon) {
  PTT_DCHECK(event_loop_->is_loop_thread());
  _post([this, time, send_uin, lat, lon] { _sosrecv(time, send_uin, lat, lon); });
}

// ---------------------------------------------------------------------------------------------
// Media-library callbacks

void PttEngine::_on_listen_speaker_status_cb(int listen_id, uint32_t status, uint32_t uid,
                                             void* user_data) {
  // Runs on a library thread; _group_of_listen takes groups_mutex_ for this reason and yields 0
  // when the listen id belongs to no group.
  auto* self = static_cast<PttEngine*>(user_data);
  self->_raise_speaker_status(self->_group_of_listen(listen_id), uid, status);
}

void PttEngine::_on_listen_speaker_start_cb(int listen_id, uint32_t uid, void* user_data) {
  auto* self = static_cast<PttEngine*>(user_data);
  // A speaker start is raised as status 1, the value _start_speaking uses for the local talker.
  self->_raise_speaker_status(self->_group_of_listen(listen_id), uid, 1);
}

void PttEngine::_on_local_current_pushing_cb(void* user_data) {
  auto* self = static_cast<PttEngine*>(user_data);
  // Reads the atomics directly, since this callback does not run on the api thread.
  const uint32_t recv_id = self->current_recv_id_.load();
  const uint32_t uin = engine_uin();
  LOG_INFO << "PttEngine: local current pushing, recv_id: " << recv_id << ", uid: " << uin;
  self->_raise_speaker_status(recv_id, uin, 1);
}

void PttEngine::_on_heartbeat_timeout_cb(int listen_id, void* user_data) {
  auto* self = static_cast<PttEngine*>(user_data);
  LOG_ERROR << "PttEngine: heartbeat timeout, listen_id: " << listen_id;
  // The library thread is blocked until the rejoin has been requested on the api thread.
  self->_run([self, listen_id] { self->_heartbeat_timeout(listen_id); });
}

void PttEngine::on_record_done_cb(const char* save_file, uint32_t duration_ms, uint32_t speaker) {
  // A null save_file is logged as an empty string; the callback does nothing beyond logging.
  LOG_INFO << "PttEngine: record done, save_file: " << (save_file ? save_file : "")
           << ", duration_ms: " << duration_ms << ", speaker: " << speaker;
}

void PttEngine::_heartbeat_timeout(int listen_id) {
  PTT_DCHECK(task_thread_->is_current());
  const uint32_t group_id = _group_of_listen(listen_id);
  LOG_ERROR << "PttEngine: rejoining group " << group_id << " due to heartbeat timeout";
  // A listen id that maps to no group yields 0, and then no rejoin is attempted.
  if (group_id != 0) api_client_->enter_group(group_id);
}

// This does a linear scan under groups_mutex_ and returns the first group whose listen_id matches.
uint32_t PttEngine::_group_of_listen(int listen_id) const {
  std::lock_guard<std::mutex> lock(groups_mutex_);
  for (const auto& entry : group_info_map_) {
    if (entry.second.listen_id == listen_id) return entry.first;
  }
  return 0;
}

void PttEngine::_raise_speaker_status(uint32_t id, uint32_t uid, uint32_t status) {
  // Speaker status is raised from both the api thread and library threads; the mutex stops
  // handlers from running concurrently.
  std::lock_guard<std::mutex> lock(speaker_signal_mutex_);
  signal_speaker_status(this, id, uid, status);
}

// All writers of group_info_map_ run on the api thread and lock only to exclude _group_of_listen;
// this is why api-thread code can read the map without the lock.
void PttEngine::_set_group(const GroupInfo& info) {
  std::lock_guard<std::mutex> lock(groups_mutex_);
  // An existing entry with the same id is replaced whole, including its listen_id.
  group_info_map_[info.group_id] = info;
}

void PttEngine::_set_listen(uint32_t group_id, int32_t listen_id, const SocketAddress* addr) {
  std::lock_guard<std::mutex> lock(groups_mutex_);
  auto it = group_info_map_.find(group_id);
  // Ids missing from the map are ignored, so listens for single calls and temp groups are not
  // recorded here and are tracked only through last_listen_id_.
  if (it == group_info_map_.end()) return;
  it->second.listen_id = listen_id;
  // With a null addr, the stored media address is kept as it was.
  if (addr) it->second.media_addr = *addr;
}

void PttEngine::_erase_group(uint32_t group_id) {
  std::lock_guard<std::mutex> lock(groups_mutex_);
  group_info_map_.erase(group_id);
}

void PttEngine::_clear_groups() {
  std::lock_guard<std::mutex> lock(groups_mutex_);
  group_info_map_.clear();
}

// ---------------------------------------------------------------------------------------------
// Groups and listening

void PttEngine::_group_in(uint32_t group_id) {
  PTT_DCHECK(task_thread_->is_current());
  // In multi-group mode, a group is added without leaving the others, and nothing is done when it
  // is already being listened to.
  if (is_multi_group_edition()) {
    auto it = group_info_map_.find(group_id);
    if (it != group_info_map_.end() && it->second.listen_id != 0) {
      LOG_INFO << "PttEngine: group " << group_id << " is already active in multi-group mode";
      return;
    }
    api_client_->enter_group(group_id);
    return;
  }
  // In single-group mode, the old group is exited and its listen stopped before the new group is
  // requested; the listen restarts when _enter_group_result arrives.
  if (current_group_id_ != 0) api_client_->exit_group(current_group_id_);
  const uint32_t recv_id = current_recv_id_.load();
  if (recv_id != 0) _stop_group_media_listen(recv_id);
  api_client_->enter_group(group_id);
}

void PttEngine::_enter_group_result(uint32_t group_id, const std::string& group_name,
                                    const SocketAddress& media_addr) {
  PTT_DCHECK(task_thread_->is_current());
  // The signal is raised before the check, so listeners also see failures, which are reported with
  // an empty group name.
  signal_enter_group_result(this, group_name, group_id);
  if (group_name.empty()) {
    current_group_id_ = 0;
    LOG_ERROR << "PttEngine: enter group failed, group_name is empty";
    return;
  }
  // In multi-group mode, only the first group entered becomes current; later groups are listened
  // to but do not move the talk target.
  if (!is_multi_group_edition() || current_group_id_ == 0) {
    current_group_id_ = group_id;
    current_recv_id_ = group_id;
  }
  GroupInfo info;
  info.group_id = group_id;
  info.group_name = group_name;
  info.media_addr = media_addr;
  // listen_id remains 0, meaning inactive, until _start_group_media_listen records the id the
  // library returns.
  info.listen_id = 0;
  _set_group(info);
  speaking_info_map_[group_id] = SpeakingInfo{group_id, 1, 0, media_addr};
  _start_group_media_listen(group_id, media_addr);
  LOG_INFO << "PttEngine: enter group success, group_id: " << group_id
           << ", group_name: " << group_name << ", media_addr: " << media_addr.to_string()
           << ", recv_type: " << 1 << " start listen media server";
  _debug_print_group_info();
  // Entering a group clears the talk flag and raises status 0 with uid 0 for that group.
  is_speaking_ = false;
  _raise_speaker_status(group_id, 0, 0);
}

void PttEngine::_start_group_media_listen(uint32_t id, const SocketAddress& addr) {
  PTT_DCHECK(task_thread_->is_current());
  // Zero-initialised parameters; ip is a local that stays alive through the call, so media_ip
  // points at valid text.
  PocMediaListenParams params{};
  const std::string ip = addr.ip();
  params.uid = engine_uin();
  params.media_ip = ip.c_str();
  params.media_port = addr.port();
  const int result = poc_start_media_listen(&params);
  // A negative result is an error code; any other value is used as the listen id.
  if (result < 0) {
    LOG_ERROR << "PttEngine: start media listen failed for group " << id << ", " << result
              << ", " << poc_error_to_string(result);
    return;
  }
  _set_listen(id, result, &addr);
  // This is kept for ids that are not in group_info_map_; for example, a single call with uin 42
  // starts a listen that _set_listen ignores, and stopping 42 later falls back to this value.
  last_listen_id_ = result;
}

void PttEngine::_stop_group_media_listen(uint32_t id) {
  PTT_DCHECK(task_thread_->is_current());
  int32_t listen = 0;
  auto it = group_info_map_.find(id);
  // A listened group gives up its own id, which is cleared in the map, and the group is exited on
  // the server; any other id uses last_listen_id_ once, then resets it to 0.
  if (it != group_info_map_.end() && it->second.listen_id != 0) {
    listen = it->second.listen_id;
    LOG_INFO << "PttEngine: stop media listen for group " << id << ", listen_id: " << listen
             << ", media_addr: " << it->second.media_addr.to_string();
    _set_listen(id, 0, nullptr);
    api_client_->exit_group(id);
  } else {
    listen = last_listen_id_;
    last_listen_id_ = 0;
  }
  poc_stop_media_listen(listen);
  LOG_INFO << "PttEngine: stop group " << id << ", listen_id " << listen;
  _debug_print_group_info();
}

void PttEngine::_stop_all_group_media_listen() {
  PTT_DCHECK(task_thread_->is_current());
  LOG_INFO << "PttEngine: stopping all group media listen";
  // The active ids are collected first, and each is then stopped by id.
  const std::vector<uint32_t> active = _get_active_groups();
  for (uint32_t id : active) _stop_group_media_listen(id);
  LOG_INFO << "PttEngine: stopped " << active.size() << " active group media listen";
}

void PttEngine::_restore_all_group_media_listen() {
  PTT_DCHECK(task_thread_->is_current());
  LOG_INFO << "PttEngine: restoring all group media listen";
  // Multi-group mode re-enters every known group whose listen is stopped; single-group mode
  // re-enters only the current group. Listening resumes when each enter result arrives.
  if (is_multi_group_edition()) {
    std::vector<uint32_t> idle;
    for (const auto& entry : group_info_map_) {
      if (entry.second.listen_id == 0) idle.push_back(entry.first);
    }
    for (uint32_t id : idle) {
      LOG_INFO << "PttEngine: restoring listen for group " << id;
      api_client_->enter_group(id);
    }
  } else if (current_group_id_ != 0) {
    api_client_->enter_group(current_group_id_);
  }
  _debug_print_group_info();
}

std::vector<uint32_t> PttEngine::_get_active_groups() const {
  PTT_DCHECK(task_thread_->is_current());
  std::vector<uint32_t> active;
  for (const auto& entry : group_info_map_) {
    if (entry.second.listen_id != 0) active.push_back(entry.first);
  }
  return active;
}

void PttEngine::_group_out(uint32_t group_id) {
  PTT_DCHECK(task_thread_->is_current());
  if (is_multi_group_edition()) {
    auto it = group_info_map_.find(group_id);
    // A group that is not active in multi-group mode is left untouched, including its map and
    // speaking entries.
    if (it == group_info_map_.end() || it->second.listen_id == 0) {
      LOG_WARN << "PttEngine: group " << group_id << " is not active in multi-group mode";
      return;
    }
    _stop_group_media_listen(group_id);
    api_client_->exit_group(group_id);
    // When the current group leaves, the talk target moves to the first id returned by
    // _get_active_groups, or to 0 when none remain.
    if (current_group_id_ == group_id) {
      const std::vector<uint32_t> active = _get_active_groups();
      if (active.empty()) {
        current_group_id_ = 0;
        current_recv_id_ = 0;
        LOG_INFO << "PttEngine: no active groups left";
      } else {
        current_group_id_ = active.front();
        current_recv_id_ = active.front();
        LOG_INFO << "PttEngine: switched current speaking group to " << active.front();
      }
    }
  } else {
    // A group_id of 0 falls back to the current receive id, so the listen in use is still stopped.
    const uint32_t id = group_id != 0 ? group_id : current_recv_id_.load();
    if (id != 0) _stop_group_media_listen(id);
    api_client_->exit_group(group_id);
    if (current_group_id_ == group_id) {
      current_group_id_ = 0;
      current_recv_id_ = 0;
    }
  }
  // The count check limits the log line to an actual removal; _erase_group takes the lock itself.
  if (group_info_map_.count(group_id) != 0) {
    _erase_group(group_id);
    LOG_INFO << "PttEngine: removed group info for group " << group_id;
  }
  if (speaking_info_map_.erase(group_id) != 0) {
    LOG_INFO << "PttEngine: removed speaking info for group " << group_id;
  }
  _debug_print_group_info();
}

std::string PttEngine::_group_info_text() const {
  PTT_DCHECK(task_thread_->is_current());
  const std::vector<uint32_t> active = _get_active_groups();
  std::ostringstream out;
  // A group counts as active exactly when its listen_id is nonzero, the same rule
  // _get_active_groups uses.
  out << "PttEngine: group info map size: " << group_info_map_.size()
      << ", current_group_id: " << current_group_id_
      << ", active_groups_count: " << active.size() << "\nActive groups: [";
  for (size_t i = 0; i < active.size(); ++i) out << (i ? ", " : "") << active[i];
  out << "]";
  for (const auto& entry : group_info_map_) {
    const GroupInfo& g = entry.second;
    out << "\ngroup_id: " << entry.first << ", group_name: " << g.group_name
        << ", media_addr: " << g.media_addr.to_string() << ", listen_id: " << g.listen_id
        << ", active: " << (g.listen_id != 0 ? "true" : "false");
  }
  return out.str();
}

void PttEngine::_debug_print_group_info() { LOG_DEBUG << _group_info_text(); }

// ---------------------------------------------------------------------------------------------
// Speaking

bool PttEngine::_start_speaking(uint32_t group_id) {
  PTT_DCHECK(task_thread_->is_current());
  // A nonzero group_id must be a group being listened to; 0 targets current_recv_id_, which may be
  // a single call or temp group.
  uint32_t target = group_id;
  if (group_id != 0) {
    auto it = group_info_map_.find(group_id);
    if (it == group_info_map_.end() || it->second.listen_id == 0) {
      LOG_ERROR << "PttEngine: group " << group_id << " is not active";
      return false;
    }
  } else {
    target = current_recv_id_.load();
  }
  auto info = speaking_info_map_.find(target);
  if (info == speaking_info_map_.end()) {
    LOG_ERROR << "PttEngine: speaking info recv-id " << target << " not found";
    return false;
  }
  const std::string ip = info->second.media_addr.ip();
  PocPushStreamParams params{};
  params.send_id = engine_uin();
  // Both flags are masked to their low 8 bits to fit the byte fields.
  params.recv_type = static_cast<uint8_t>(info->second.recv_type & 0xff);
  params.recv_id = target;
  params.media_ip = ip.c_str();
  params.media_port = info->second.media_addr.port();
  params.enable_bid = static_cast<uint8_t>(info->second.enable_bid & 0xff);
  LOG_INFO << "PttEngine: create ptt push stream, send_id: " << params.send_id
           << ", recv_type: " << static_cast<unsigned>(params.recv_type)
           << ", recv_id: " << params.recv_id
           << ", enable_bid: " << static_cast<unsigned>(params.enable_bid)
           << ", media_ip: " << ip << ", media_port: " << params.media_port;
  const int result = poc_create_push_stream(&params);
  // Unlike the media listen, any nonzero result counts as failure here.
  if (result != 0) {
    LOG_ERROR << "PttEngine: create ptt push stream failed, ret: " << result << ", "
              << poc_error_to_string(result);
    return false;
  }
  // The target becomes current so that _stop_speaking and the local-pushing callback report the
  // same id.
  current_recv_id_ = target;
  is_speaking_ = true;
  // The speaking time limit applies only outside the vehicle edition; when it expires, the timer
  // calls _stop_speaking.
  if (!is_vehicle_edition()) {
    task_thread_->lambda_timer_start(speaking_timer_, kSpeakingLimitMs);
    LOG_INFO << "PttEngine: set speaking timer, max time: " << kSpeakingLimitMs;
  }
  LOG_INFO << "PttEngine: start speaking success";
  _raise_speaker_status(group_id, engine_uin(), 1);
  return true;
}

void PttEngine::_stop_speaking() {
  PTT_DCHECK(task_thread_->is_current());
  LOG_INFO << "PttEngine: stop speaking";
  // The timer is stopped first; this also runs from the timer itself, where stopping is harmless.
  task_thread_->lambda_timer_stop(speaking_timer_);
  is_speaking_ = false;
  poc_stop_push_stream();
  _raise_speaker_status(current_recv_id_.load(), engine_uin(), 0);
}

// ---------------------------------------------------------------------------------------------
// Single calls

void PttEngine::_start_record(const char* prefix) {
  PTT_DCHECK(task_thread_->is_current());
  // Named after the local time the call connected, to the second.
  const std::string file =
      download_dir_ + prefix + toolkit::format_local_time("%Y%m%d%H%M%S") + ".mp3";
  PocRecordParams params{};
  // file outlives the call, so save_file stays valid while poc_start_record reads it.
  params.save_file = file.c_str();
  params.reserved = 0;
  poc_start_record(&params);
}

void PttEngine::_single_call(uint32_t uin) {
  PTT_DCHECK(task_thread_->is_current());
  // An existing call is ended and reported to listeners before a new one is requested, so at most
  // one single call is tracked.
  if (current_single_call_id_ != 0) {
    const uint32_t old_id = current_single_call_id_;
    LOG_ERROR << "PttEngine: single call, cancel current recv, current single call id: "
              << old_id;
    _stop_speaking();
    api_client_->send_hangup(old_id);
    speaking_info_map_.erase(old_id);
    signal_user_status(this, old_id, 2, 1);
    current_single_call_id_ = 0;
  }
  // Group listening stops before the request is sent, and _single_call_result restores it if the
  // call fails.
  _stop_all_group_media_listen();
  api_client_->send_single_call(uin);
}

void PttEngine::_single_call_result(bool ok, uint32_t uin, const SocketAddress& media_addr) {
  PTT_DCHECK(task_thread_->is_current());
  if (ok) {
    _single_call_accept(uin, media_addr);
    return;
  }
  signal_user_status(this, uin, 2, 1);
  _restore_all_group_media_listen();
}

void PttEngine::_user_called_notify(uint32_t uin, const SocketAddress& media_addr) {
  PTT_DCHECK(task_thread_->is_current());
  LOG_INFO << "user called notify, call_req_uid: " << uin
           << ", media_addr: " << media_addr.to_string();
  // Incoming calls are accepted at once; the signal fires after the media listen has started.
  _single_call_accept(uin, media_addr);
  signal_user_called(this, uin);
}

void PttEngine::_single_call_accept(uint32_t uin, const SocketAddress& media_addr) {
  PTT_DCHECK(task_thread_->is_current());
  // Group listens are dropped, the peer becomes the receive target, and the call's own listen is
  // then started on the peer's media address.
  _stop_all_group_media_listen();
  speaking_info_map_[uin] = SpeakingInfo{uin, 0, 1, media_addr};
  current_recv_id_ = uin;
  current_single_call_id_ = uin;
  LOG_INFO << "PttEngine: single call success, recv_id: " << uin
           << ", media_addr: " << media_addr.to_string();
  LOG_INFO << "PttEngine: set current speaking info, recv_id: " << uin << ", recv_type: " << 0
           << ", media_addr: " << media_addr.to_string();
  _start_group_media_listen(uin, media_addr);
  if (is_vehicle_edition()) _start_record("single_call_");
  // The talk flag is set for the whole call, so _slot_query_speaking reports busy to further
  // incoming calls.
  is_speaking_ = true;
}

void PttEngine::_pushed_user_status(bool accepted) {
  PTT_DCHECK(task_thread_->is_current());
  const uint32_t recv_id = current_recv_id_.load();
  if (accepted) {
    LOG_INFO << "PttEngine: peer accept the invate calling";
    signal_user_status(this, recv_id, 2, 2);
    return;
  }
  // On refusal, the pending listen is stopped only when there is a receive target.
  if (recv_id != 0) {
    _stop_group_media_listen(recv_id);
    signal_user_status(this, recv_id, 2, 1);
  }
}

// Returns true only when a call was really ended; callers use this to decide whether to restore
// group listening.
bool PttEngine::_hangup() {
  PTT_DCHECK(task_thread_->is_current());
  if (current_single_call_id_ == 0) {
    LOG_INFO << "PttEngine: current no active single call, cannot hangup";
    return false;
  }
  const uint32_t id = current_single_call_id_;
  LOG_INFO << "PttEngine: hangup internal process, " << "current_single_call_id: " << id;
  _stop_speaking();
  api_client_->send_hangup(id);
  speaking_info_map_.erase(id);
  current_single_call_id_ = 0;
  const uint32_t recv_id = current_recv_id_.load();
  // Stops the call's listen, which is found through last_listen_id_ because the peer id is not in
  // group_info_map_.
  if (recv_id != 0) _stop_group_media_listen(recv_id);
  if (is_vehicle_edition()) poc_stop_record();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Temporary group calls

void PttEngine::_temp_group_call(const std::string& ids) {
  PTT_DCHECK(task_thread_->is_current());
  _stop_all_group_media_listen();
  // The request text is the local uin, a semicolon and ids; for example, uin 1001 and ids "2002"
  // give "1001;2002".
  api_client_->send_temp_group_call(std::to_string(engine_uin()) + ";" + ids);
}

void PttEngine::_temp_group_call_result(bool ok, uint32_t group_id,
                                        const SocketAddress& media_addr) {
  PTT_DCHECK(task_thread_->is_current());
  // On failure, both ids are cleared; nothing here restarts group listening.
  if (!ok) {
    LOG_ERROR << "temp group call failed, t_gid: " << group_id;
    current_temp_group_id_ = 0;
    current_recv_id_ = 0;
    return;
  }
  _stop_all_group_media_listen();
  speaking_info_map_[group_id] = SpeakingInfo{group_id, 1, 1, media_addr};
  current_recv_id_ = group_id;
  LOG_INFO << "PttEngine: temp group call success, t_gid: " << group_id
           << ",start listen, media_addr: " << media_addr.to_string();
  LOG_INFO << "PttEngine: set current speaking info, recv_id: " << group_id
           << ", recv_type: " << 1 << ", media_addr: " << media_addr.to_string();
  _start_group_media_listen(group_id, media_addr);
  // The temp group id is set only after its listen has started; _sosrecv and _temp_group_close
  // test it.
  current_temp_group_id_ = group_id;
  if (is_vehicle_edition()) _start_record("temp_call_");
  is_speaking_ = true;
}

bool PttEngine::_temp_group_close() {
  PTT_DCHECK(task_thread_->is_current());
  if (current_temp_group_id_ == 0) {
    LOG_INFO << "PttEngine: current no active temp group, cannot close";
    return false;
  }
  const uint32_t id = current_temp_group_id_;
  LOG_INFO << "PttEngine: temp group close, gid: " << id << " reenter group"
           << current_group_id_;
  api_client_->send_close_temp_group_call(id);
  speaking_info_map_.erase(id);
  current_temp_group_id_ = 0;
  const uint32_t recv_id = current_recv_id_.load();
  // The temp group's listen is stopped through the receive id, as in _hangup, and any recording is
  // ended in the vehicle edition.
  if (recv_id != 0) _stop_group_media_listen(recv_id);
  if (is_vehicle_edition()) poc_stop_record();
  return true;
}

}  // namespace ptt
