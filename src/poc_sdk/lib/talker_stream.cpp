// Talker burst: buffer under a lock, decoding on the playout thread.
#include "poc_sdk/lib/talker_stream.h"

#include "base/dcheck.h"

namespace ptt {
namespace poc {

void TalkerStream::insert(uint16_t seq, uint32_t rtp_ts, const uint8_t* data, size_t len,
                          int64_t now) {
  PTT_DCHECK(_net.on_bound_thread());
  std::lock_guard<std::mutex> lock(_mutex);
  _jitter.insert(seq, rtp_ts, data, len, now);
}

void TalkerStream::end(uint16_t last_seq) {
  PTT_DCHECK(_net.on_bound_thread());
  std::lock_guard<std::mutex> lock(_mutex);
  _jitter.set_end(last_seq);
}

bool TalkerStream::pull(int64_t now, int16_t* out, PlayStats* stats) {
  PTT_DCHECK(_playout.on_bound_thread());
  JitterBuffer::Action action;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    const JitterBuffer::Step step = _jitter.pull(now);
    action = step.action;
    if (step.payload != nullptr) _payload = *step.payload;
  }
  switch (action) {
    case JitterBuffer::Action::kNothing: return false;
    case JitterBuffer::Action::kDecode:
      _decoder.decode(_payload.data(), _payload.size(), out);
      stats->decoded.fetch_add(1);
      break;
    case JitterBuffer::Action::kFec:
      _decoder.decode_fec(_payload.data(), _payload.size(), out);
      stats->fec.fetch_add(1);
      break;
    case JitterBuffer::Action::kConceal:
      _decoder.conceal(out);
      stats->concealed.fetch_add(1);
      ++_pending_conceal;
      return true;
  }
  // Audio went on after the concealments: they were gaps, not the burst's tail.
  _pending_conceal = 0;
  return true;
}

void TalkerStream::retire(PlayStats* stats) {
  PTT_DCHECK(_playout.on_bound_thread());
  stats->tail.fetch_add(_pending_conceal);
  _pending_conceal = 0;
  std::lock_guard<std::mutex> lock(_mutex);
  stats->late.fetch_add(_jitter.stats().late);
  stats->trimmed.fetch_add(_jitter.stats().trimmed);
}

bool TalkerStream::done() {
  if (_dropped.load()) return true;
  std::lock_guard<std::mutex> lock(_mutex);
  return _jitter.finished();
}

}  // namespace poc
}  // namespace ptt
