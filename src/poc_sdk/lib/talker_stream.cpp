// Talker burst: buffer under a lock, decoding on the playout thread.
#include "poc_sdk/lib/talker_stream.h"

#include <algorithm>

#include "base/dcheck.h"
#include "poc_sdk/lib/time_scale.h"

namespace ptt {
namespace poc {

// Network thread. The lock is needed because pull reads the same jitter buffer from the playout
// thread.
void TalkerStream::insert(uint16_t seq, uint32_t rtp_ts, const uint8_t* data, size_t len,
                          int64_t now) {
  PTT_DCHECK(_net.on_bound_thread());
  std::lock_guard<std::mutex> lock(_mutex);
  _jitter.insert(seq, rtp_ts, data, len, now);
}

// Marks the burst's last sequence number in the jitter buffer; done reports the burst over once
// the buffer says it has finished and no decoded samples remain.
void TalkerStream::end(uint16_t last_seq) {
  PTT_DCHECK(_net.on_bound_thread());
  std::lock_guard<std::mutex> lock(_mutex);
  _jitter.set_end(last_seq);
}

// Takes one step at a time from the jitter buffer until at least one frame's samples are queued or
// the buffer has nothing, then hands out one frame; the lock is held only around each step, never
// while decoding.
bool TalkerStream::pull(int64_t now, int16_t* out, PlayStats* stats) {
  PTT_DCHECK(_playout.on_bound_thread());
  int16_t frame[kFrameSamples];
  while (_pcm.size() < kFrameSamples) {
    // The next frame is heard once the samples still queued have played.
    const int64_t heard_at = now + static_cast<int64_t>(_pcm.size() * 1000 / kSampleRate);
    JitterBuffer::Action action;
    int scale = 0;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      const JitterBuffer::Step step = _jitter.pull(heard_at);
      action = step.action;
      scale = step.scale;
      // The payload is copied while the lock is held, so decoding after the unlock reads only the
      // playout thread's own bytes.
      if (step.payload != nullptr) _payload = *step.payload;
    }
    if (action == JitterBuffer::Action::kNothing) break;
    switch (action) {
      case JitterBuffer::Action::kNothing: break;
      case JitterBuffer::Action::kDecode:
        _decoder.decode(_payload.data(), _payload.size(), frame);
        break;
      case JitterBuffer::Action::kFec:
        _decoder.decode_fec(_payload.data(), _payload.size(), frame);
        stats->fec.fetch_add(1);
        break;
      case JitterBuffer::Action::kConceal:
        _decoder.conceal(frame);
        stats->concealed.fetch_add(1);
        break;
    }
    // Audio went on after concealments: they were gaps, not the burst's tail.
    _pending_conceal = action == JitterBuffer::Action::kConceal ? _pending_conceal + 1 : 0;
    // A frame is trimmed only when the buffer asks for a shorter one and the frame is quiet; it is
    // then left out whole instead of being time-scaled.
    const bool silent_trim = scale < 0 && frame_rms(frame, kFrameSamples) < kSilenceRms;
    if (action == JitterBuffer::Action::kDecode && !silent_trim) stats->decoded.fetch_add(1);
    if (silent_trim) {
      ++_trimmed;  // silence: nobody hears it go
    } else if (scale != 0) {
      time_scale(frame, kFrameSamples, scale > 0, &_pcm);
      (scale > 0 ? stats->lengthened : stats->shortened).fetch_add(1);
    } else {
      _pcm.insert(_pcm.end(), frame, frame + kFrameSamples);
    }
  }
  if (_pcm.empty()) return false;
  // If the buffer ran dry with less than a frame queued, the rest of out is zeroed: e.g. 100
  // samples left give 100 copied and the remainder zero.
  const size_t n = std::min(_pcm.size(), kFrameSamples);
  std::copy(_pcm.begin(), _pcm.begin() + static_cast<long>(n), out);
  std::fill(out + n, out + kFrameSamples, int16_t{0});  // the burst's last samples
  _pcm.erase(_pcm.begin(), _pcm.begin() + static_cast<long>(n));
  return true;
}

void TalkerStream::retire(PlayStats* stats) {
  PTT_DCHECK(_playout.on_bound_thread());
  // Concealments still pending when the stream is removed had no audio after them, so they count
  // as the burst's tail.
  stats->tail.fetch_add(_pending_conceal);
  _pending_conceal = 0;
  std::lock_guard<std::mutex> lock(_mutex);
  stats->late.fetch_add(_jitter.stats().late);
  stats->trimmed.fetch_add(_trimmed);
  _trimmed = 0;
}

bool TalkerStream::done() {
  PTT_DCHECK(_playout.on_bound_thread());
  // A dropped stream is done at once, whatever is still buffered or queued.
  if (_dropped.load()) return true;
  if (!_pcm.empty()) return false;
  std::lock_guard<std::mutex> lock(_mutex);
  return _jitter.finished();
}

}  // namespace poc
}  // namespace ptt
