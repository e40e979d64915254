// Jitter buffer decisions; see the header for the delay policy.
#include "poc_sdk/lib/jitter_buffer.h"

#include <algorithm>
#include <cmath>

#include "poc_sdk/lib/media_protocol.h"

namespace ptt {
namespace poc {

int64_t JitterBuffer::_extend(uint16_t seq) const {
  return _have_seq ? _last_ext + seq_diff(_last_seq, seq) : seq;
}

int JitterBuffer::target_delay_ms() const {
  if (_offsets.empty()) return kMinDelayMs;
  // Spread of the recent arrivals over the fastest one: the 99th percentile, so that a
  // single stall does not raise the delay but a repeated one does.
  std::vector<int64_t> v(_offsets.begin(), _offsets.end());
  const int64_t fastest = *std::min_element(v.begin(), v.end());
  // (n - 1) * 99 / 100: over a full window of 100 the second largest, so that one late frame
  // alone is not the spread.
  const size_t k = ((v.size() - 1) * 99) / 100;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(std::min(k, v.size() - 1)), v.end());
  const int64_t spread = v[std::min(k, v.size() - 1)] - fastest;
  return static_cast<int>(std::min<int64_t>(kMinDelayMs + spread, kMaxDelayMs));
}

int64_t JitterBuffer::_fastest_offset() const {
  // Over the recent arrivals only: when the talker's clock runs apart from ours the offsets
  // drift, and an old fastest one would say frames are held longer (or shorter) than they are.
  const size_t recent = std::min(_offsets.size(), kRecentWindow);
  return recent == 0 ? 0 : *std::min_element(_offsets.end() - static_cast<long>(recent), _offsets.end());
}

void JitterBuffer::insert(uint16_t seq, uint32_t rtp_ts, const uint8_t* data, size_t len,
                          int64_t now_ms) {
  const int64_t ext = _extend(seq);
  if (!_have_seq || ext > _last_ext) {
    _last_ext = ext;
    _last_seq = seq;
  }
  if (!_have_seq) _first_arrival_ms = now_ms;
  _have_seq = true;

  // RFC 3550 inter-arrival jitter in milliseconds.
  const double transit = static_cast<double>(now_ms) - rtp_ts / (kRtpClockRate / 1000.0);
  if (_have_transit) {
    double d = std::fabs(transit - _last_transit_ms);
    // A wrapped timestamp or a new clock base is not jitter.
    if (d > 1000) d = 0;
    _jitter_ms += (d - _jitter_ms) / 16.0;
  }
  _last_transit_ms = transit;
  _have_transit = true;

  // Arrival time less the frame's place in the stream: equal for every frame on a steady path.
  _offsets.push_back(now_ms - ext * kFrameMs);
  if (_offsets.size() > kDelayWindow) _offsets.pop_front();

  if (_playing && ext < _next) {
    // A second copy of a frame already played is a duplicate, not a frame lost by lateness.
    ++(_decoded_recent.count(ext) != 0 ? _stats.duplicate : _stats.late);
    return;
  }
  if (_playing && ext > _next + static_cast<int64_t>(kMaxFrames) * 2) {
    // The talker jumped far ahead (restart, long loss): resynchronise on it.
    _frames.clear();
    _next = ext;
  }
  if (_frames.count(ext) != 0) {
    ++_stats.duplicate;
    return;
  }
  _frames.emplace(ext, std::vector<uint8_t>(data, data + len));
  while (_frames.size() > kMaxFrames) _frames.erase(_frames.begin());
}

void JitterBuffer::set_end(uint16_t last_seq) {
  _has_end = true;
  _end_ext = _extend(last_seq);
  // Each frame between the last one received and the end is concealed at its turn: a far end
  // (a wrong or hostile talker) would hold playout for minutes.
  if (_have_seq && _end_ext > _last_ext + kMaxEndFillFrames) _end_ext = _last_ext;
}

bool JitterBuffer::finished() const {
  if (!_has_end) return false;
  if (!_have_seq) return true;
  return _playing ? _next > _end_ext : _frames.empty();
}

JitterBuffer::Step JitterBuffer::pull(int64_t now_ms) {
  Step step;
  if (finished()) return step;
  if (!_playing) {
    if (_frames.empty()) return step;
    // With the end announced nothing more is coming: play what there is at once.
    if (!_has_end && now_ms - _first_arrival_ms < target_delay_ms()) return step;
    _playing = true;
    _next = _frames.begin()->first;
  }

  // Frames buffered before playout started skipped the far-ahead check of insert: a packet
  // numbered far beyond the others would otherwise be reached by concealing every number in
  // between (up to eleven minutes). Resynchronise on it as insert does.
  if (!_frames.empty() && _frames.begin()->first > _next + static_cast<int64_t>(kMaxFrames) * 2) {
    _next = _frames.begin()->first;
    _waiting = false;
  }

  // The previous tick concealed this frame while waiting for it; if later frames came but not
  // this one, it is lost and its slot is already filled: move on without a second cover.
  if (_waiting && _frames.count(_next) == 0 && !_frames.empty()) ++_next;
  _waiting = false;

  auto it = _frames.find(_next);
  if (it != _frames.end()) {
    _current.swap(it->second);
    _frames.erase(it);
    step.action = Action::kDecode;
    step.payload = &_current;
    ++_stats.decoded;
    _decoded_recent.insert(_next);
    while (_decoded_recent.size() > kMaxFrames) _decoded_recent.erase(_decoded_recent.begin());
    ++_next;
  } else if ((it = _frames.find(_next + 1)) != _frames.end()) {
    // The next packet carries a redundant copy of the missing frame; it stays for its turn.
    _current = it->second;
    step.action = Action::kFec;
    step.payload = &_current;
    ++_stats.fec;
    ++_next;
  } else {
    step.action = Action::kConceal;
    ++_stats.concealed;
    // Frames further on exist, so this one is lost: move past it. An empty buffer means the
    // frame may only be late; waiting for it grows the delay by one frame.
    if (!_frames.empty() || (_has_end && _next <= _end_ext)) {
      ++_next;
    } else {
      _waiting = true;
    }
  }
  while (!_frames.empty() && _frames.begin()->first < _next) _frames.erase(_frames.begin());

  // How long this frame waited since the fastest path would have brought it: the target is
  // what the path needs. Below it for a few decodes, or more than a frame above it (playout
  // starts on a tick, so up to a frame above is where it begins), move towards it.
  if (step.action == Action::kDecode) {
    const int64_t held = now_ms - (_fastest_offset() + (_next - 1) * kFrameMs);
    const int target = target_delay_ms();
    _excess_ticks = held > target + kFrameMs ? _excess_ticks + 1 : 0;
    _short_ticks = held < target ? _short_ticks + 1 : 0;
    if (_excess_ticks >= kScaleAfterTicks) {
      step.scale = -1;
      ++_stats.shortened;
    } else if (_short_ticks >= kScaleAfterTicks) {
      step.scale = 1;
      ++_stats.lengthened;
    }
  }
  return step;
}

}  // namespace poc
}  // namespace ptt
