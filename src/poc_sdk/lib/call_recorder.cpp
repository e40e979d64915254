// Recording sessions: frames are copied into tasks for the recorder thread.
#include "poc_sdk/lib/call_recorder.h"

#include <vector>

#include "base/log_inner/logger_inner.h"
#include "media/mp3_file_writer.h"
#include "poc_sdk/lib/audio_io.h"
#include "poc_sdk/lib/host_log.h"

namespace ptt {
namespace poc {

// Queued tasks hold the session by shared_ptr, so it outlives its removal from _session until the
// last task that uses it has run.
struct CallRecorder::Session {
  std::string path;
  Mp3FileWriter writer;        // recorder thread
  uint64_t frames = 0;         // recorder thread
  std::map<uint32_t, uint64_t> heard;  // recorder thread
};

CallRecorder::CallRecorder() {
  // Posted first, so the recorder thread is named before any recording task runs on it.
  _thread.post([] { start_library_thread("poc-rec"); });
}

CallRecorder::~CallRecorder() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    s.swap(_session);
  }
  // Waits so that the file is finished before the destructor returns.
  if (s) _thread.post_and_wait([s] { s->writer.close_mp3_writer(); });
}

bool CallRecorder::start(const std::string& path) {
  auto s = std::make_shared<Session>();
  s->path = path;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_session) {
      LOG_ERROR << "CallRecorder: a recording runs already, not starting " << path;
      return false;
    }
  }
  bool opened = false;
  // The writer is opened on the recorder thread, like every other use of it; the wait makes the
  // result known here.
  _thread.post_and_wait([&] { opened = s->writer.open_mp3_writer(kSampleRate, 1, path); });
  if (!opened) {
    LOG_ERROR << "CallRecorder: cannot open " << path;
    return false;
  }
  // The session is published only after its file opened, so add_frame never posts to an unopened
  // writer.
  std::lock_guard<std::mutex> lock(_mutex);
  _session = s;
  LOG_INFO << "CallRecorder: recording to " << path;
  return true;
}

bool CallRecorder::stop(DoneFn done) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    s.swap(_session);
  }
  if (!s) return false;
  _thread.post([s, done = std::move(done)] {
    s->writer.close_mp3_writer();
    uint32_t speaker = 0;
    uint64_t best = 0;
    // Strict > keeps the smallest uin on a tie (map order): {5:3, 7:3} gives 5; an empty map
    // leaves 0.
    for (const auto& kv : s->heard) {
      if (kv.second > best) {
        best = kv.second;
        speaker = kv.first;
      }
    }
    // Each frame is 20 ms: 150 frames give 3000 ms.
    const uint32_t duration_ms = static_cast<uint32_t>(s->frames * kFrameMs);
    LOG_INFO << "CallRecorder: finished " << s->path << ", " << duration_ms << " ms";
    if (done) done(s->path, duration_ms, speaker);
  });
  return true;
}

bool CallRecorder::active() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _session != nullptr;
}

void CallRecorder::add_frame(const int16_t* frame, const uint32_t* talkers, size_t talker_count) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    s = _session;
  }
  if (!s) return;
  // Copied because the caller's buffers may be reused before the task runs.
  std::vector<int16_t> pcm(frame, frame + kFrameSamples);
  std::vector<uint32_t> who(talkers, talkers + talker_count);
  _thread.post([s, pcm = std::move(pcm), who = std::move(who)] {
    // The byte count is twice the sample count: 320 samples give 640 bytes.
    s->writer.write_pcm(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2);
    ++s->frames;
    for (uint32_t uin : who) {
      if (uin != 0) ++s->heard[uin];
    }
  });
}

}  // namespace poc
}  // namespace ptt
