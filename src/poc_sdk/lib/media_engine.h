// The media library's engine behind the C functions: listens (one UDP socket each towards a
// media server, with keep-alives and a jitter buffer per talker), the push stream of the own
// voice, the playout mix, call recording and local sound playback.
//
// Threads:
//   "poc-net"     EventLoop: every socket, keep-alive and housekeeping timers, packet
//                 parsing, sending the push stream's packets.
//   "poc-capture" reads the capture end, encodes while a push stream runs, hands packets
//                 to "poc-net"; feeds the said audio to the recorder.
//   "poc-play"    every 20 ms pulls each talker's jitter buffer, decodes, mixes the listens
//                 and the local sound, writes the playback end and feeds the recorder.
//   "poc-cb"      runs every observer callback, so a callback that blocks (the engine's
//                 heartbeat handler waits for its task thread) never stalls the media.
//   "poc-rec"     the MP3 writer (CallRecorder).
// Public methods are called from one caller thread at a time (the engine's task thread).
// Capture runs only while a push stream does. One listen per uid and media address: a new one
// replaces the older. A new recording finishes (and reports) the running one.
//
// Wait graph: the caller waits on "poc-net" (post_and_wait) and on "poc-rec" (recording
// start); neither of those waits on anyone. "poc-cb" may wait on the caller's thread; only
// destruction waits on "poc-cb" (join), so the destructor must not run on a thread that a
// callback waits for.
// Destruction: stops capture and playout, leaves every listen and stops the push stream,
// joins all threads; queued callbacks are dropped, none runs after the destructor returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/task_thread.h"
#include "poc_sdk/lib/audio_io.h"
#include "poc_sdk/lib/call_recorder.h"
#include "poc_sdk/lib/local_player.h"
#include "poc_sdk/lib/talker_stream.h"
#include "poc_sdk/poc_sdk.h"

namespace ptt {
namespace poc {

// Results of the C functions besides 0 and listen ids.
enum PocError : int {
  kErrNotInitialized = -1,
  kErrInvalidArgument = -2,
  kErrInvalidAddress = -3,
  kErrSocket = -4,
  kErrNoSuchListen = -5,
  kErrRecordBusy = -6,
  kErrRecordOpen = -7,
  kErrNoRecord = -8,
  kErrFileUnreadable = -9,
  kErrCodec = -10,
  kErrAlreadyInitialized = -11,
};
const char* error_text(int code);

// Times of the protocol, in ms.
struct MediaTimings {
  int64_t keepalive_interval = 2000;
  int64_t heartbeat_timeout = 10000;
  int64_t talker_silence = 2500;  // a burst without packets or talk starts this long has ended
  int64_t talk_refresh = 1000;    // the push stream repeats its talk start
};

// Fires once per episode: when no answer has come for `timeout` ms; an answer ends the episode.
class HeartbeatMonitor {
 public:
  HeartbeatMonitor(int64_t timeout_ms, int64_t now_ms) : _timeout(timeout_ms), _last(now_ms) {}
  void on_answer(int64_t now_ms) {
    _last = now_ms;
    _fired = false;
  }
  // True exactly once per silent episode.
  bool check(int64_t now_ms) {
    if (_fired || now_ms - _last < _timeout) return false;
    _fired = true;
    return true;
  }

 private:
  int64_t _timeout;
  int64_t _last;
  bool _fired = false;
};

class ListenSession;
class PushSession;

class MediaEngine {
 public:
  // Reads POC_AUDIO_IN and POC_AUDIO_OUT; starts every thread.
  explicit MediaEngine(const MediaTimings& timings = MediaTimings());
  ~MediaEngine();
  MediaEngine(const MediaEngine&) = delete;
  MediaEngine& operator=(const MediaEngine&) = delete;

  void set_observer(const PocObserver& observer);
  int create_push_stream(const PocPushStreamParams& params);
  int stop_push_stream();
  int start_media_listen(const PocMediaListenParams& params);
  int stop_media_listen(int listen_id);
  int start_record(const PocRecordParams& params);
  int stop_record();
  int play_local_audio_file(const char* path, bool loop);
  int stop_local_audio_file();

  // Frames played, rebuilt, concealed and dropped over all talkers since start.
  const PlayStats& play_stats() const { return _play_stats; }
  // Talker bursts the playout still holds (playing, or waiting for their first frame).
  size_t talker_streams();
  // Observer callbacks queued and not yet run.
  int pending_callbacks() const { return _pending_callbacks.load(); }
  // Datagrams the listens have taken in since start, whatever they held.
  uint64_t datagrams_received() const { return _datagrams_received.load(); }

  // Callbacks may queue up while the observer is slow; beyond this many, new talker starts
  // are not announced (nor their ends), so a flood of talker ids cannot grow the queue.
  static constexpr int kMaxPendingCallbacks = 256;

 private:
  friend class ListenSession;
  friend class PushSession;

  // Callbacks, handed to "poc-cb".
  // Queues call(observer table as it is when the call runs) on the callback thread. A
  // droppable call is not queued while kMaxPendingCallbacks wait; false when not queued.
  bool _notify(std::function<void(const PocObserver&)> call, bool droppable = false);
  // False when the start was dropped: its end must not be reported either.
  bool _notify_speaker_start(int listen_id, uint32_t uid);
  void _notify_speaker_status(int listen_id, uint32_t status, uint32_t uid);
  void _notify_pushing();
  void _notify_heartbeat_timeout(int listen_id);
  void _notify_record_done(const std::string& file, uint32_t duration_ms, uint32_t speaker);

  void _capture_main();
  void _playout_main();
  void _housekeeping();  // "poc-net", every 100 ms
  // "poc-net": sends one encoded frame of push generation `gen`.
  void _send_push_frame(uint64_t gen, std::vector<uint8_t> payload);
  bool _wait_until(std::chrono::steady_clock::time_point t);  // false when stopping

  MediaTimings _timings;
  AudioEndSpec _in_spec;
  AudioEndSpec _out_spec;

  std::mutex _observer_mutex;
  PocObserver _observer{};  // under _observer_mutex
  std::atomic<int> _pending_callbacks{0};
  uint64_t _dropped_callbacks = 0;  // under _observer_mutex; starts dropped in this episode
  std::unique_ptr<TaskThread> _callbacks;

  EventLoop _loop;
  std::thread _net_thread;
  TimerWatcher* _housekeeping_timer = nullptr;

  // Listens and the push stream belong to "poc-net"; playout reads the talkers through
  // the snapshot list under _streams_mutex.
  std::map<int, std::unique_ptr<ListenSession>> _listens;  // "poc-net"
  std::map<int, int> _replaced;  // "poc-net": replaced listen id -> the id that replaced it
  std::atomic<int> _next_listen_id{1};
  std::atomic<uint64_t> _datagrams_received{0};
  std::unique_ptr<PushSession> _push;                      // "poc-net"

  std::mutex _streams_mutex;
  std::vector<std::shared_ptr<TalkerStream>> _streams;  // under _streams_mutex

  std::atomic<uint64_t> _push_gen{0};  // 0 = no push stream; changes with each create
  std::atomic<uint32_t> _push_uid{0};

  LocalPlayer _player;
  CallRecorder _recorder;
  std::mutex _said_mutex;
  std::vector<std::vector<int16_t>> _said;  // captured frames for the recorder, under _said_mutex

  PlayStats _play_stats;
  std::mutex _stop_mutex;
  std::condition_variable _stop_cv;
  bool _stopping = false;  // under _stop_mutex
  std::thread _capture_thread;
  std::thread _playout_thread;
};

}  // namespace poc
}  // namespace ptt
