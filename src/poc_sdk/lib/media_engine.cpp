// Media engine: listens, push stream, playout mix, capture, callbacks.
#include "poc_sdk/lib/media_engine.h"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>

#include "base/dcheck.h"
#include "base/log_inner/logger_inner.h"
#include "base/sigslot.h"
#include "base/socket.h"
#include "base/udp_socket.h"
#include "poc_sdk/lib/host_log.h"
#include "poc_sdk/lib/jitter_buffer.h"
#include "poc_sdk/lib/media_protocol.h"
#include "poc_sdk/lib/opus_codec.h"
#include "poc_sdk/lib/talker_stream.h"

namespace ptt {
namespace poc {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Steady-clock milliseconds are used for every timer, silence and retry comparison in this file,
// so changes to the wall clock do not fire or delay them.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

constexpr int64_t kHousekeepingMs = 100;
constexpr int64_t kDeviceRetryMs = 1000;
constexpr int kTalkEndRepeats = 3;
constexpr int64_t kRecentEndMs = 2000;  // packets of an ended burst arriving late are ignored
// Talkers one listen plays at once. A group rarely has more than two or three; a flood of
// talker ids must not cost the listener a decoder and a buffer each.
constexpr size_t kMaxTalkersPerListen = 16;
// Caps the remembered burst ends per listen; _remember_end evicts the entry ended longest ago once
// the map grows past this size.
constexpr size_t kMaxRecentEnds = 64;

// Audio threads ask for a modest real-time priority so that a busy machine does not starve
// the 20 ms cadence; without the privilege they run as they are.
void raise_audio_priority(const char* thread) {
  sched_param param{};
  param.sched_priority = 10;
  // pthread_setschedparam returns the error number rather than setting errno, hence strerror(err)
  // below.
  const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (err != 0) {
    LOG_DEBUG << "MediaEngine: " << thread << " keeps normal priority (" << std::strerror(err) << ")";
  }
}

// RTP wants unpredictable starting numbers (RFC 3550, section 5.1).
uint32_t random_u32() {
  // One generator is seeded once and shared by all callers; the mutex serialises them because
  // mt19937 has no locking of its own.
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint32_t>(generator());
}

// Opens an audio end; a failure is logged once per episode, not at every retry.
template <typename End>
bool open_end(End& end, const char* what, const AudioEndSpec& spec, bool* failing) {
  // *failing carries the episode across calls and is kept by the caller per audio end. Example:
  // three failed opens log one error; the next success logs "is back" and clears it.
  std::string error;
  if (end.open(&error)) {
    if (*failing) LOG_INFO << "MediaEngine: " << what << " " << describe(spec) << " is back";
    *failing = false;
    return true;
  }
  if (!*failing) {
    LOG_ERROR << "MediaEngine: " << what << " " << describe(spec) << " unavailable (" << error
              << "), retrying every " << kDeviceRetryMs << " ms";
  }
  *failing = true;
  return false;
}

int16_t clamp16(int32_t v) {
  // Sums of several talkers and the local sound can leave the 16-bit range; for example 30000 +
  // 10000 = 40000 becomes 32767 instead of wrapping to a negative sample.
  return static_cast<int16_t>(std::clamp(v, int32_t{-32768}, int32_t{32767}));
}

// A UDP socket towards one media server; connected, so only that server's packets arrive.
std::unique_ptr<UdpSocket> open_server_socket(EventLoop* loop, const SocketAddress& server) {
  // Only an IPv4 socket is bound first, to any address and an ephemeral port. Any failing step
  // closes the descriptor and returns null, so callers see either a ready socket or nothing.
  const bool v4 = server.family() == AF_INET;
  const int fd = create_udp_socket(v4);
  if (fd < 0) return nullptr;
  if ((v4 && bind_socket(fd, "0.0.0.0", 0) != 0) ||
      ::connect(fd, server.sockaddr(), server.sockaddr_len()) != 0 || set_nonblocking(fd, true) != 0) {
    close_socket(fd);
    return nullptr;
  }
  auto socket = std::make_unique<UdpSocket>(loop, fd);
  socket->set_recv_buffer_size(kMaxDatagram);
  return socket;
}

}  // namespace

// Codes not listed but zero or above read as "success", because start_media_listen returns a
// positive listen id on success.
const char* error_text(int code) {
  switch (code) {
    case 0: return "success";
    case kErrNotInitialized: return "library not initialised";
    case kErrInvalidArgument: return "invalid argument";
    case kErrInvalidAddress: return "invalid media server address";
    case kErrSocket: return "cannot open a socket";
    case kErrNoSuchListen: return "no such listen";
    case kErrRecordBusy: return "a recording is already running";
    case kErrRecordOpen: return "cannot create the recording file";
    case kErrNoRecord: return "no recording is running";
    case kErrFileUnreadable: return "cannot read the audio file";
    case kErrCodec: return "audio codec failure";
    case kErrAlreadyInitialized: return "library already initialised";
    default: return code >= 0 ? "success" : "unknown error";
  }
}

// One listen: announces itself, keeps alive, turns packets into talker bursts.
// Thread: "poc-net" only.
class ListenSession : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Starting a listen sends kListen at once with the listen id as token, and schedules the first
  // keep-alive one interval later. The heartbeat monitor starts counting from now, so a server
  // that never acknowledges times out after heartbeat_timeout.
  ListenSession(MediaEngine* engine, int id, uint32_t uid, SocketAddress server,
                std::unique_ptr<UdpSocket> socket, int64_t now)
      : _engine(engine),
        _id(id),
        _uid(uid),
        _server(std::move(server)),
        _socket(std::move(socket)),
        _heartbeat(engine->_timings.heartbeat_timeout, now) {
    _socket->signal_recv.connect(this, &ListenSession::_slot_recv);
    _send_control(ControlType::kListen, static_cast<uint32_t>(_id));
    _next_keepalive = now + _engine->_timings.keepalive_interval;
  }

  uint32_t uid() const { return _uid; }
  const SocketAddress& server() const { return _server; }

  // Leaving sends kLeave and drops each talker's stream. The streams stay in the engine's list
  // until the playout thread sees done() and retires them there. No end notification goes to the
  // observer for talkers ended this way.
  ~ListenSession() {
    PTT_DCHECK(_engine->_loop.is_loop_thread());
    _send_control(ControlType::kLeave, 0);
    for (auto& kv : _talkers) kv.second.stream->drop();
  }

  // Runs every kHousekeepingMs from _housekeeping on the loop thread. Keep-alives carry an
  // increasing token; talkers silent for talker_silence are ended at their newest sequence number;
  // burst-end records older than kRecentEndMs are forgotten.
  void tick(int64_t now) {
    PTT_DCHECK(_engine->_loop.is_loop_thread());
    if (now >= _next_keepalive) {
      _send_control(ControlType::kKeepAlive, ++_keepalive_token);
      _next_keepalive = now + _engine->_timings.keepalive_interval;
    }
    if (_heartbeat.check(now)) {
      LOG_ERROR << "ListenSession: no answer from " << _server.to_string() << " for "
                << _engine->_timings.heartbeat_timeout << " ms, listen " << _id;
      _engine->_notify_heartbeat_timeout(_id);
    }
    for (auto it = _talkers.begin(); it != _talkers.end();) {
      // A silence time-out ends the burst as a kTalkEnd would, at the newest sequence number seen,
      // and also reports its end when its start was reported.
      if (now - it->second.last_packet >= _engine->_timings.talker_silence) {
        it = _end_talker(it, it->second.last_seq, now);
      } else {
        ++it;
      }
    }
    for (auto it = _recent_ends.begin(); it != _recent_ends.end();) {
      it = now - it->second.at >= kRecentEndMs ? _recent_ends.erase(it) : std::next(it);
    }
    // Once the table has room again, the next overflow is logged again.
    if (_talkers.size() < kMaxTalkersPerListen) _full_logged = false;
  }

 private:
  // last_seq is the newest sequence number seen in wrap-aware order. It only counts once have_seq
  // is set, and it is the end used when the talker falls silent or is evicted.
  struct Talker {
    std::shared_ptr<TalkerStream> stream;
    int64_t last_packet = 0;
    uint16_t last_seq = 0;
    bool have_seq = false;
    bool announced = false;  // its start went to the observer, so its end goes too
  };
  struct RecentEnd {
    uint16_t last_seq;
    int64_t at;
  };

  // write_control fills the reused _out buffer, so each send builds the packet anew in the same
  // storage.
  void _send_control(ControlType type, uint32_t token) {
    ControlPacket p;
    p.type = type;
    p.uid = _uid;
    p.token = token;
    write_control(p, _out);
    _socket->send(reinterpret_cast<const char*>(_out.data()), _out.size(), _server);
  }

  using TalkerIt = std::map<uint32_t, Talker>::iterator;

  // Ends a burst: playout stops after last_seq, its stragglers are ignored for a while.
  TalkerIt _end_talker(TalkerIt it, uint16_t last_seq, int64_t now) {
    // uid and announced are copied first because erase invalidates it. The speaker-status 0
    // notification goes out only after the talker has left the table.
    const uint32_t uid = it->first;
    const bool announced = it->second.announced;
    it->second.stream->end(last_seq);
    _remember_end(uid, last_seq, now);
    it = _talkers.erase(it);
    if (announced) _engine->_notify_speaker_status(_id, 0, uid);
    return it;
  }

  // A second end for the same uid overwrites its entry. When the map passes kMaxRecentEnds, a
  // linear scan removes the entry with the smallest time, so at most kMaxRecentEnds entries
  // remain.
  void _remember_end(uint32_t uid, uint16_t last_seq, int64_t now) {
    _recent_ends[uid] = {last_seq, now};
    if (_recent_ends.size() <= kMaxRecentEnds) return;
    auto oldest = _recent_ends.begin();
    for (auto it = _recent_ends.begin(); it != _recent_ends.end(); ++it) {
      if (it->second.at < oldest->second.at) oldest = it;
    }
    _recent_ends.erase(oldest);
  }

  // Returns the existing talker, or creates one. At kMaxTalkersPerListen the talker with the
  // oldest last_packet is ended first; ties go to the lowest uid because of map order and the
  // strict comparison. This keeps the table at the cap.
  Talker* _talker_for(uint32_t uid, int64_t now) {
    auto it = _talkers.find(uid);
    if (it != _talkers.end()) return &it->second;
    if (_talkers.size() >= kMaxTalkersPerListen) {
      // Full: the talker silent for longest makes room.
      auto oldest = _talkers.begin();
      for (auto o = _talkers.begin(); o != _talkers.end(); ++o) {
        if (o->second.last_packet < oldest->second.last_packet) oldest = o;
      }
      // Once while the table stays full: a flood of ids would otherwise write a line each.
      if (!_full_logged) {
        LOG_WARN << "ListenSession: " << kMaxTalkersPerListen << " talkers on listen " << _id
                 << ", ending the burst of " << oldest->first << " for " << uid
                 << " (and so on while it stays full)";
      }
      _full_logged = true;
      _end_talker(oldest, oldest->second.last_seq, now);
    }
    Talker t;
    t.stream = std::make_shared<TalkerStream>(_id, uid);
    // A new talker counts as heard now, so a kTalkStart without audio is not timed out on the next
    // tick.
    t.last_packet = now;
    {
      // The stream joins the engine's list under _streams_mutex; the playout thread copies that
      // list each tick, so it starts pulling this stream on its next tick.
      std::lock_guard<std::mutex> lock(_engine->_streams_mutex);
      _engine->_streams.push_back(t.stream);
    }
    // announced is false when _notify refuses a droppable start (observer queue full or shut
    // down). The matching end is then not reported either.
    t.announced = _engine->_notify_speaker_start(_id, uid);
    return &_talkers.emplace(uid, std::move(t)).first->second;
  }

  // Datagrams that look like RTP carry audio; anything else is tried as a control packet, and
  // unparseable ones are ignored.
  void _slot_recv(UdpSocket*, const char* data, int len, const SocketAddress&) {
    PTT_DCHECK(_engine->_loop.is_loop_thread());
    const int64_t now = now_ms();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    const size_t n = static_cast<size_t>(len);
    _engine->_datagrams_received.fetch_add(1);
    if (looks_like_rtp(bytes, n)) {
      RtpHeader h;
      const uint8_t* payload = nullptr;
      size_t payload_len = 0;
      if (!parse_rtp(bytes, n, &h, &payload, &payload_len) || h.payload_type != kOpusPayloadType ||
          payload_len == 0 || h.ssrc == _uid) {
        return;
      }
      auto recent = _recent_ends.find(h.ssrc);
      if (recent != _recent_ends.end()) {
        // Example: a burst ended at last_seq 500. An unmarked packet 498 arriving within
        // kRecentEndMs is ignored. Packet 501, or any packet with the marker set, is accepted, the
        // end record is cleared, and a new burst begins.
        if (!h.marker && seq_diff(recent->second.last_seq, h.seq) <= 0) return;  // straggler
        _recent_ends.erase(recent);
      }
      Talker* t = _talker_for(h.ssrc, now);
      t->stream->insert(h.seq, h.timestamp, payload, payload_len, now);
      t->last_packet = now;
      // Only a wrap-aware newer sequence moves last_seq, so a reordered older packet does not pull
      // the burst end back.
      if (!t->have_seq || seq_diff(t->last_seq, h.seq) > 0) t->last_seq = h.seq;
      t->have_seq = true;
      return;
    }
    ControlPacket c;
    if (!parse_control(bytes, n, &c)) return;
    switch (c.type) {
      case ControlType::kListenAck:
      case ControlType::kKeepAliveAck:
        // Both kinds of acknowledgement count as an answer for the heartbeat.
        _heartbeat.on_answer(now);
        break;
      case ControlType::kTalkStart:
        // The talker repeats it while its burst lasts, also while its capture has nothing yet.
        if (c.uid != _uid && _recent_ends.count(c.uid) == 0) _talker_for(c.uid, now)->last_packet = now;
        break;
      case ControlType::kTalkEnd: {
        auto it = _talkers.find(c.uid);
        // An end for an unknown talker is ignored; a known one ends at the sequence number the
        // talker announced.
        if (it != _talkers.end()) _end_talker(it, c.last_seq, now);
        break;
      }
      default:
        break;
    }
  }

  MediaEngine* _engine;
  const int _id;
  const uint32_t _uid;
  const SocketAddress _server;
  std::unique_ptr<UdpSocket> _socket;
  HeartbeatMonitor _heartbeat;
  int64_t _next_keepalive = 0;
  uint32_t _keepalive_token = 0;
  std::map<uint32_t, Talker> _talkers;
  std::map<uint32_t, RecentEnd> _recent_ends;
  bool _full_logged = false;  // the talker table filled up and said so
  std::vector<uint8_t> _out;
};

// The push stream of the own voice. Thread: "poc-net" only.
class PushSession : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Sequence number and timestamp start at random values. The constructor sends kTalkStart at
  // once, which also schedules the first refresh.
  PushSession(MediaEngine* engine, const PocPushStreamParams& p, SocketAddress server,
              std::unique_ptr<UdpSocket> socket, uint64_t gen, int64_t now)
      : gen(gen),
        _engine(engine),
        _send_id(p.send_id),
        _recv_type(p.recv_type),
        _recv_id(p.recv_id),
        _enable_bid(p.enable_bid),
        _server(std::move(server)),
        _socket(std::move(socket)),
        _seq(static_cast<uint16_t>(random_u32())),
        _timestamp(random_u32()) {
    _socket->signal_recv.connect(this, &PushSession::_slot_recv);
    _send_talk_start(now);
  }

  ~PushSession() {
    PTT_DCHECK(_engine->_loop.is_loop_thread());
    ControlPacket p;
    p.type = ControlType::kTalkEnd;
    p.uid = _send_id;
    // The end names the last sequence sent, _seq - 1 with 16-bit wrap (a session that started at 0
    // and sent nothing names 65535).
    p.last_seq = static_cast<uint16_t>(_seq - 1);
    write_control(p, _out);
    // Repeated: a lost end would leave listeners waiting for the silence time-out.
    for (int i = 0; i < kTalkEndRepeats; ++i) {
      _socket->send(reinterpret_cast<const char*>(_out.data()), _out.size(), _server);
    }
  }

  // Tags this session; _send_push_frame discards frames encoded for any other gen, so audio
  // captured before a stop or a replacement is never sent on the new session.
  const uint64_t gen;

  void send_frame(const std::vector<uint8_t>& payload) {
    PTT_DCHECK(_engine->_loop.is_loop_thread());
    RtpHeader h;
    // Only the first frame carries the marker, which lets listeners accept it even when they still
    // hold an end record for this uid.
    h.marker = !_sent_any;
    h.seq = _seq++;
    h.timestamp = _timestamp;
    // The timestamp advances one frame per frame sent, so it follows the sequence numbers.
    _timestamp += kRtpTicksPerFrame;
    h.ssrc = _send_id;
    write_rtp(h, payload.data(), payload.size(), _out);
    _socket->send(reinterpret_cast<const char*>(_out.data()), _out.size(), _server);
    // on_local_current_pushing is queued once per session, when the first frame goes out.
    if (!_sent_any) {
      _sent_any = true;
      _engine->_notify_pushing();
    }
  }

  void tick(int64_t now) {
    PTT_DCHECK(_engine->_loop.is_loop_thread());
    if (now >= _next_refresh) _send_talk_start(now);
  }

 private:
  void _send_talk_start(int64_t now) {
    ControlPacket p;
    p.type = ControlType::kTalkStart;
    p.uid = _send_id;
    p.token = static_cast<uint32_t>(gen);
    p.recv_type = _recv_type;
    p.enable_bid = _enable_bid;
    p.recv_id = _recv_id;
    write_control(p, _out);
    _socket->send(reinterpret_cast<const char*>(_out.data()), _out.size(), _server);
    // The start is repeated every talk_refresh, so listeners keep the burst open while capture has
    // nothing to send.
    _next_refresh = now + _engine->_timings.talk_refresh;
  }

  void _slot_recv(UdpSocket*, const char* data, int len, const SocketAddress&) {
    PTT_DCHECK(_engine->_loop.is_loop_thread());
    ControlPacket c;
    if (!parse_control(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len), &c)) return;
    // A deny is logged once; a later kTalkAck clears the flag, so a following deny is logged
    // again.
    if (c.type == ControlType::kTalkDeny && !_denied) {
      _denied = true;
      LOG_WARN << "PushSession: " << _server.to_string() << " gives the floor of " << _recv_id
               << " to another talker";
    } else if (c.type == ControlType::kTalkAck) {
      _denied = false;
    }
  }

  MediaEngine* _engine;
  const uint32_t _send_id;
  const uint8_t _recv_type;
  const uint32_t _recv_id;
  const uint8_t _enable_bid;
  const SocketAddress _server;
  std::unique_ptr<UdpSocket> _socket;
  uint16_t _seq;
  uint32_t _timestamp;
  bool _sent_any = false;
  bool _denied = false;
  int64_t _next_refresh = 0;
  std::vector<uint8_t> _out;
};

// Capture and playback ends come from the POC_AUDIO_IN and POC_AUDIO_OUT environment variables.
// Startup order: callback thread, housekeeping timer posted to the loop, network thread running
// the loop. The constructor waits until that posted task has run, so the loop is running before
// the capture and playout threads start.
MediaEngine::MediaEngine(const MediaTimings& timings)
    : _timings(timings),
      _in_spec(parse_audio_end(std::getenv("POC_AUDIO_IN"))),
      _out_spec(parse_audio_end(std::getenv("POC_AUDIO_OUT"))) {
  LOG_INFO << "MediaEngine: capture " << describe(_in_spec) << ", playback " << describe(_out_spec);
  _callbacks = std::make_unique<TaskThread>();
  _callbacks->post([] { start_library_thread("poc-cb"); });
  // A posted task waits for the loop to run (post_and_wait would drop it until then); its
  // completion says the loop is up.
  std::promise<void> running;
  // running lives on this stack frame; capturing it by reference holds because the constructor
  // waits on its future below.
  _loop.post([this, &running] {
    _housekeeping_timer = _loop.new_timer_watcher(
        [this](EventLoop*, TimerWatcher*, void*) { _housekeeping(); }, nullptr, true);
    _loop.timer_start(_housekeeping_timer, kHousekeepingMs);
    running.set_value();
  });
  _net_thread = std::thread([this] {
    start_library_thread("poc-net");
    raise_audio_priority("poc-net");
    _loop.run();
  });
  running.get_future().wait();
  _capture_thread = std::thread([this] { _capture_main(); });
  _playout_thread = std::thread([this] { _playout_main(); });
}

// Teardown order: the audio threads stop and are joined first, so nothing posts frames anymore.
// The push session is then destroyed on the loop thread, sending its end, the listens send kLeave,
// and the loop stops. The callback thread is taken out under _observer_mutex, so any later _notify
// returns false.
MediaEngine::~MediaEngine() {
  {
    std::lock_guard<std::mutex> lock(_stop_mutex);
    _stopping = true;
  }
  _stop_cv.notify_all();
  _capture_thread.join();
  _playout_thread.join();
  _loop.post_and_wait([this] {
    _push.reset();
    _listens.clear();
    if (_housekeeping_timer != nullptr) _loop.delete_timer_watcher(_housekeeping_timer);
    _housekeeping_timer = nullptr;
  });
  _loop.stop();
  _net_thread.join();
  LOG_INFO << "MediaEngine: played " << _play_stats.decoded.load() << " frames, "
           << _play_stats.fec.load() << " rebuilt from FEC, " << _play_stats.concealed.load()
           << " concealed (" << _play_stats.tail.load() << " of them at burst ends); "
           << _play_stats.late.load() << " came too late, " << _play_stats.trimmed.load()
           << " trimmed; " << _play_stats.shortened.load() << " shortened, "
           << _play_stats.lengthened.load() << " lengthened";
  std::unique_ptr<TaskThread> callbacks;
  {
    std::lock_guard<std::mutex> lock(_observer_mutex);
    callbacks.swap(_callbacks);
  }
  callbacks.reset();  // joins; queued callbacks are dropped
}

void MediaEngine::set_observer(const PocObserver& observer) {
  std::lock_guard<std::mutex> lock(_observer_mutex);
  _observer = observer;
}

// Each notification copies the table when it runs, so a later set_observer applies to
// callbacks still queued.
bool MediaEngine::_notify(std::function<void(const PocObserver&)> call, bool droppable) {
  std::lock_guard<std::mutex> lock(_observer_mutex);
  if (!_callbacks) return false;
  if (droppable && _pending_callbacks.load() >= kMaxPendingCallbacks) {
    if (_dropped_callbacks++ == 0) {
      LOG_ERROR << "MediaEngine: " << kMaxPendingCallbacks
                << " callbacks wait for the observer, dropping new talker starts";
    }
    return false;
  }
  if (_dropped_callbacks != 0 && _pending_callbacks.load() < kMaxPendingCallbacks / 2) {
    LOG_WARN << "MediaEngine: observer caught up, " << _dropped_callbacks
             << " talker starts were dropped";
    _dropped_callbacks = 0;
  }
  _pending_callbacks.fetch_add(1);
  _callbacks->post([this, call = std::move(call)] {
    PocObserver o;
    {
      std::lock_guard<std::mutex> l(_observer_mutex);
      o = _observer;
    }
    call(o);
    // The pending count falls only after the observer returns, so a slow observer holds back
    // further talker starts.
    _pending_callbacks.fetch_sub(1);
  });
  return true;
}

bool MediaEngine::_notify_speaker_start(int listen_id, uint32_t uid) {
  return _notify(
      [listen_id, uid](const PocObserver& o) {
        if (o.on_listen_speaker_start != nullptr) o.on_listen_speaker_start(listen_id, uid, o.user_data);
      },
      true);
}

void MediaEngine::_notify_speaker_status(int listen_id, uint32_t status, uint32_t uid) {
  _notify([listen_id, status, uid](const PocObserver& o) {
    if (o.on_listen_speaker_status != nullptr) {
      o.on_listen_speaker_status(listen_id, status, uid, o.user_data);
    }
  });
}

void MediaEngine::_notify_pushing() {
  _notify([](const PocObserver& o) {
    if (o.on_local_current_pushing != nullptr) o.on_local_current_pushing(o.user_data);
  });
}

void MediaEngine::_notify_heartbeat_timeout(int listen_id) {
  _notify([listen_id](const PocObserver& o) {
    if (o.on_heartbeat_timeout != nullptr) o.on_heartbeat_timeout(listen_id, o.user_data);
  });
}

void MediaEngine::_notify_record_done(const std::string& file, uint32_t duration_ms,
                                      uint32_t speaker) {
  _notify([file, duration_ms, speaker](const PocObserver& o) {
    if (o.on_record_done != nullptr) o.on_record_done(file.c_str(), duration_ms, speaker);
  });
}

// Checks run on the caller's thread; socket and session work run on the loop thread through
// post_and_wait, which blocks the caller until it is done and result is set.
int MediaEngine::create_push_stream(const PocPushStreamParams& params) {
  if (params.media_ip == nullptr) return kErrInvalidArgument;
  SocketAddress server(params.media_ip, params.media_port);
  if (!server.is_valid()) {
    LOG_ERROR << "MediaEngine: invalid push address " << params.media_ip << ":" << params.media_port;
    return kErrInvalidAddress;
  }
  int result = 0;
  _loop.post_and_wait([&] {
    auto socket = open_server_socket(&_loop, server);
    if (!socket) {
      LOG_ERROR << "MediaEngine: cannot open a socket towards " << server.to_string();
      result = kErrSocket;
      return;
    }
    // A second create replaces the first: its burst ends before the new one starts.
    _push.reset();
    const uint64_t gen = _push_gen.load() + 1;
    _push = std::make_unique<PushSession>(this, params, server, std::move(socket), gen, now_ms());
    _push_uid.store(params.send_id);
    // _push_gen is published only after the session exists, so a nonzero gen seen by the capture
    // thread always has a session with that gen.
    _push_gen.store(gen);
  });
  if (result == 0) {
    LOG_INFO << "MediaEngine: push stream " << params.send_id << " -> " << params.recv_id
             << " (type " << int{params.recv_type} << ", bid " << int{params.enable_bid} << ") via "
             << server.to_string();
    // Wakes the capture thread if it waits for a push stream with its microphone closed.
    _stop_cv.notify_all();
  }
  return result;
}

int MediaEngine::stop_push_stream() {
  _loop.post_and_wait([&] {
    if (!_push) return;
    _push.reset();
    // gen 0 tells the capture thread to close the microphone; frames still queued with the old gen
    // are then discarded.
    _push_gen.store(0);
    LOG_INFO << "MediaEngine: push stream stopped";
  });
  return 0;
}

void MediaEngine::_send_push_frame(uint64_t gen, std::vector<uint8_t> payload) {
  _loop.post([this, gen, payload = std::move(payload)] {
    if (_push && _push->gen == gen) _push->send_frame(payload);
  });
}

int MediaEngine::start_media_listen(const PocMediaListenParams& params) {
  if (params.media_ip == nullptr) return kErrInvalidArgument;
  SocketAddress server(params.media_ip, params.media_port);
  if (!server.is_valid()) {
    LOG_ERROR << "MediaEngine: invalid listen address " << params.media_ip << ":"
              << params.media_port;
    return kErrInvalidAddress;
  }
  // The id is only taken on success: _next_listen_id advances only when result stays positive.
  const int id = _next_listen_id;
  int result = id;
  _loop.post_and_wait([&] {
    auto socket = open_server_socket(&_loop, server);
    if (!socket) {
      LOG_ERROR << "MediaEngine: cannot open a socket towards " << server.to_string();
      result = kErrSocket;
      return;
    }
    // One listen per uid and media address: the server sends every talker to each of them,
    // so a second one would double the audio. The newer replaces the older (the engine starts
    // a new listen when it rejoins a group after a heartbeat time-out, without stopping the old).
    for (auto it = _listens.begin(); it != _listens.end(); ++it) {
      if (it->second->uid() == params.uid && it->second->server() == server) {
        LOG_INFO << "MediaEngine: listen " << id << " replaces listen " << it->first << " at "
                 << server.to_string();
        // The replaced id is remembered, so stopping it later logs which listen took its place.
        // The stop still returns kErrNoSuchListen.
        _replaced[it->first] = id;
        _listens.erase(it);
        break;
      }
    }
    _listens[id] = std::make_unique<ListenSession>(this, id, params.uid, server, std::move(socket),
                                                   now_ms());
  });
  if (result > 0) {
    ++_next_listen_id;
    LOG_INFO << "MediaEngine: listen " << id << " for " << params.uid << " at " << server.to_string();
  }
  return result;
}

int MediaEngine::stop_media_listen(int listen_id) {
  // Id 0 is accepted as a no-op and returns success.
  if (listen_id == 0) return 0;
  bool found = false;
  int replaced_by = 0;
  _loop.post_and_wait([&] {
    found = _listens.erase(listen_id) != 0;
    auto r = _replaced.find(listen_id);
    if (r != _replaced.end()) {
      replaced_by = r->second;
      _replaced.erase(r);
    }
  });
  if (!found) {
    if (replaced_by != 0) {
      LOG_INFO << "MediaEngine: listen " << listen_id << " was replaced by listen " << replaced_by;
    } else {
      LOG_ERROR << "MediaEngine: stop of unknown listen " << listen_id;
    }
    return kErrNoSuchListen;
  }
  LOG_INFO << "MediaEngine: listen " << listen_id << " stopped";
  return 0;
}

int MediaEngine::start_record(const PocRecordParams& params) {
  if (params.save_file == nullptr || params.save_file[0] == '\0') return kErrInvalidArgument;
  // A call that replaces another arrives without a hangup in between: its recording starts
  // while the old one runs. Finish and report the old file rather than lose the new call.
  if (_recorder.active()) {
    LOG_INFO << "MediaEngine: new recording " << params.save_file << " finishes the running one";
    stop_record();
  }
  return _recorder.start(params.save_file) ? 0 : kErrRecordOpen;
}

int MediaEngine::stop_record() {
  // A finished recording is reported through a notification that is never dropped.
  const bool stopped = _recorder.stop([this](const std::string& file, uint32_t ms, uint32_t who) {
    _notify_record_done(file, ms, who);
  });
  return stopped ? 0 : kErrNoRecord;
}

// The file is decoded and resampled on the caller's thread before the player lock is taken. The
// logged length is samples / kSampleRate; for example 48000 samples at 16 kHz give 3000 ms.
int MediaEngine::play_local_audio_file(const char* path, bool loop) {
  if (path == nullptr || path[0] == '\0') return kErrInvalidArgument;
  std::vector<int16_t> pcm;
  std::string error;
  if (!load_sound_file(path, &pcm, &error)) {
    LOG_ERROR << "MediaEngine: cannot play " << path << ": " << error;
    return kErrFileUnreadable;
  }
  LOG_INFO << "MediaEngine: playing " << path << (loop ? " in a loop" : "") << ", "
           << pcm.size() * 1000 / kSampleRate << " ms";
  _player.play(std::move(pcm), loop);
  return 0;
}

int MediaEngine::stop_local_audio_file() {
  _player.stop();
  return 0;
}

size_t MediaEngine::talker_streams() {
  std::lock_guard<std::mutex> lock(_streams_mutex);
  return _streams.size();
}

// Driven by the repeating timer set up in the constructor, every kHousekeepingMs.
void MediaEngine::_housekeeping() {
  PTT_DCHECK(_loop.is_loop_thread());
  const int64_t now = now_ms();
  for (auto& kv : _listens) kv.second->tick(now);
  if (_push) _push->tick(now);
}

// True when t came; false when a stop was requested first.
bool MediaEngine::_wait_until(SteadyClock::time_point t) {
  std::unique_lock<std::mutex> lock(_stop_mutex);
  return !_stop_cv.wait_until(lock, t, [this] { return _stopping; });
}

// Capture runs one frame per pass. With no push stream, the microphone is closed and the thread
// waits. A new gen brings a fresh encoder and reopens the source; open failures retry every
// kDeviceRetryMs. A source that paces itself sets the cadence through its blocking read; otherwise
// the thread sleeps to a 20 ms grid.
void MediaEngine::_capture_main() {
  start_library_thread("poc-capture");
  raise_audio_priority("poc-capture");
  std::unique_ptr<AudioSource> source = make_source(_in_spec);
  bool open = false;
  bool failing = false;
  uint64_t open_gen = 0;
  int64_t next_retry = 0;
  std::unique_ptr<OpusFrameEncoder> encoder;
  int16_t frame[kFrameSamples];
  uint8_t packet[kMaxOpusPacket];
  auto tick = SteadyClock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(_stop_mutex);
      if (_stopping) break;
    }
    // gen is read once per frame and travels with the encoded frame, so a frame captured just
    // before a stop or replacement is dropped on the loop thread.
    const uint64_t gen = _push_gen.load();
    if (gen == 0) {
      // The microphone is only open while speaking.
      if (open) source->close();
      open = false;
      open_gen = 0;
      std::unique_lock<std::mutex> lock(_stop_mutex);
      _stop_cv.wait_for(lock, std::chrono::milliseconds(kFrameMs),
                        [this] { return _stopping || _push_gen.load() != 0; });
      // The cadence restarts from now after idling, so speaking does not begin with a burst of
      // catch-up frames.
      tick = SteadyClock::now();
      continue;
    }
    if (gen != open_gen) {
      // A new push stream starts its capture afresh (a file end from its beginning).
      if (open) source->close();
      open = false;
      open_gen = gen;
      next_retry = 0;
      encoder = std::make_unique<OpusFrameEncoder>();
      tick = SteadyClock::now();
    }
    if (!open && now_ms() >= next_retry) {
      open = open_end(*source, "capture", _in_spec, &failing);
      if (!open) next_retry = now_ms() + kDeviceRetryMs;
      tick = SteadyClock::now();
    }
    if (!open || !source->paces_itself()) {
      tick += std::chrono::milliseconds(kFrameMs);
      if (!_wait_until(tick)) break;
    }
    if (!open) continue;
    // A failed read closes the source and retries after kDeviceRetryMs, while the same gen and
    // encoder stay in use.
    if (!source->read(frame)) {
      source->close();
      open = false;
      next_retry = now_ms() + kDeviceRetryMs;
      continue;
    }
    const int n = encoder->encode(frame, packet, sizeof(packet));
    if (n > 0) _send_push_frame(gen, std::vector<uint8_t>(packet, packet + n));
    // The own voice is queued for the recorder, at most 10 frames. The playout thread takes one
    // per tick; frames beyond that are not queued.
    if (_recorder.active()) {
      std::lock_guard<std::mutex> lock(_said_mutex);
      if (_said.size() < 10) _said.emplace_back(frame, frame + kFrameSamples);
    }
  }
  if (open) source->close();
}

void MediaEngine::_playout_main() {
  start_library_thread("poc-play");
  raise_audio_priority("poc-play");
  std::unique_ptr<AudioSink> sink = make_sink(_out_spec);
  bool open = false;
  bool failing = false;
  int64_t next_retry = 0;
  int32_t acc[kFrameSamples];
  int16_t pcm[kFrameSamples];
  int16_t out[kFrameSamples];
  // The stream list is copied under _streams_mutex, so pull runs without blocking the network
  // thread that adds new streams.
  std::vector<std::shared_ptr<TalkerStream>> streams;
  std::vector<uint32_t> heard;
  auto tick = SteadyClock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(_stop_mutex);
      if (_stopping) break;
    }
    if (!open && now_ms() >= next_retry) {
      open = open_end(*sink, "playback", _out_spec, &failing);
      if (!open) next_retry = now_ms() + kDeviceRetryMs;
    }
    if (!open || !sink->paces_itself()) {
      tick += std::chrono::milliseconds(kFrameMs);
      // After a stall, start a fresh cadence rather than rushing to catch up.
      if (SteadyClock::now() - tick > std::chrono::milliseconds(200)) tick = SteadyClock::now();
      if (!_wait_until(tick)) break;
    }
    const int64_t now = now_ms();
    {
      std::lock_guard<std::mutex> lock(_streams_mutex);
      // Finished streams leave the list here, and retire adds their counts into _play_stats for
      // the totals logged at shutdown.
      _streams.erase(std::remove_if(_streams.begin(), _streams.end(),
                                    [this](const std::shared_ptr<TalkerStream>& s) {
                                      if (!s->done()) return false;
                                      s->retire(&_play_stats);
                                      return true;
                                    }),
                     _streams.end());
      streams = _streams;
    }
    std::fill(acc, acc + kFrameSamples, 0);
    heard.clear();
    for (const auto& s : streams) {
      // A stream that produces nothing this tick adds nothing; heard lists only the uids that
      // added audio.
      if (!s->pull(now, pcm, &_play_stats)) continue;
      for (size_t i = 0; i < kFrameSamples; ++i) acc[i] += pcm[i];
      heard.push_back(s->uid);
    }
    // The recording gets the remote talkers plus one queued frame of the own voice, credited to
    // the push uid. The local sound file is mixed in after this copy, so it is heard but not
    // recorded.
    if (_recorder.active()) {
      int32_t call[kFrameSamples];
      std::copy(acc, acc + kFrameSamples, call);
      {
        std::lock_guard<std::mutex> lock(_said_mutex);
        if (!_said.empty()) {
          for (size_t i = 0; i < kFrameSamples; ++i) call[i] += _said.front()[i];
          _said.erase(_said.begin());
          heard.push_back(_push_uid.load());
        }
      }
      for (size_t i = 0; i < kFrameSamples; ++i) out[i] = clamp16(call[i]);
      _recorder.add_frame(out, heard.data(), heard.size());
    } else {
      std::lock_guard<std::mutex> lock(_said_mutex);
      // Without a recording, queued own-voice frames are dropped, so a later recording does not
      // begin with stale audio.
      _said.clear();
    }
    _player.mix_into(acc);
    for (size_t i = 0; i < kFrameSamples; ++i) out[i] = clamp16(acc[i]);
    // A failed write closes the sink and retries after kDeviceRetryMs. Until then the loop keeps
    // pulling streams on the 20 ms cadence, so buffers keep draining while nothing is heard.
    if (open && !sink->write(out)) {
      sink->close();
      open = false;
      next_retry = now_ms() + kDeviceRetryMs;
    }
  }
  if (open) sink->close();
}

}  // namespace poc
}  // namespace ptt
