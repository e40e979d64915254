// Adaptive jitter buffer of one talker burst: holds coded frames by sequence number and, once
// per 20 ms playout tick, says what the decoder should produce (a frame, its in-band FEC copy
// from the next packet, a concealment, or nothing yet). Decoding stays with the caller.
//
// Delay: each arrival's offset (arrival time less its place in the stream) is kept for the
// last two seconds; the target delay is a floor plus the 99th percentile of the offsets over
// the fastest one. How long a frame is held is measured from the fastest of the last half
// second, so that clocks running apart do not look like a surplus or a shortage. Playout starts when the first frame has waited the target. An empty buffer
// during playout conceals without moving on, so a frame that is only late still plays (the
// delay grows by one frame), while a frame overtaken by later ones counts as lost and is
// skipped. The delay moves back towards the target a little at a time: when frames are held
// longer than the target plus a frame for a few ticks, each decode asks for its frame to be
// shortened (a pitch period, or dropped whole when it is silence); when held shorter than the
// target (the path became less steady), lengthened. So the delay changes in silences or by a
// few milliseconds per frame, never by skipping a frame of speech. `now` of pull is when the
// produced frame will be heard (the caller adds what it still holds).
// Thread: none of its own; the owner serialises insert and pull. Times are milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace ptt {
namespace poc {

struct JitterStats {
  uint64_t decoded = 0;
  uint64_t fec = 0;
  uint64_t concealed = 0;
  uint64_t late = 0;     // arrived after their turn
  uint64_t shortened = 0;  // decodes asked to shorten their frame
  uint64_t lengthened = 0;
  uint64_t duplicate = 0;
};

class JitterBuffer {
 public:
  enum class Action { kNothing, kDecode, kFec, kConceal };
  struct Step {
    Action action = Action::kNothing;
    const std::vector<uint8_t>* payload = nullptr;  // kDecode, kFec; valid until the next call
    int scale = 0;  // kDecode: -1 shorten the frame, +1 lengthen it, 0 play it as it is
  };

  static constexpr int kFrameMs = 20;
  static constexpr int kMinDelayMs = 10;
  static constexpr int kMaxDelayMs = 200;
  static constexpr size_t kMaxFrames = 64;
  static constexpr int kScaleAfterTicks = 3;  // decodes off target before the delay moves
  static constexpr size_t kDelayWindow = 100;  // arrivals, two seconds
  static constexpr size_t kRecentWindow = 25;  // arrivals, half a second
  // An announced end may lie this many frames past the last one received (its last packets
  // lost); an end further on is not believed, and playout ends with what was received.
  static constexpr int kMaxEndFillFrames = 3;

  // rtp_ts is in 48 kHz ticks.
  void insert(uint16_t seq, uint32_t rtp_ts, const uint8_t* data, size_t len, int64_t now_ms);
  // The talker said its last frame is last_seq; playout ends after it, or after the last
  // frame received when last_seq lies more than kMaxEndFillFrames beyond that.
  void set_end(uint16_t last_seq);
  Step pull(int64_t now_ms);

  // Playout reached the announced end, or the end came with nothing ever received.
  bool finished() const;
  bool playing() const { return _playing; }
  size_t buffered() const { return _frames.size(); }
  int jitter_ms() const { return static_cast<int>(_jitter_ms); }
  int target_delay_ms() const;
  const JitterStats& stats() const { return _stats; }

 private:
  int64_t _extend(uint16_t seq) const;
  int64_t _fastest_offset() const;

  std::map<int64_t, std::vector<uint8_t>> _frames;  // extended seq -> coded frame
  std::vector<uint8_t> _current;
  bool _have_seq = false;
  uint16_t _last_seq = 0;
  int64_t _last_ext = 0;
  bool _playing = false;
  int64_t _next = 0;  // extended seq of the next frame to play
  bool _waiting = false;  // _next was concealed by the last tick but may still arrive
  int64_t _first_arrival_ms = 0;
  bool _have_transit = false;
  double _last_transit_ms = 0;
  double _jitter_ms = 0;
  bool _has_end = false;
  int64_t _end_ext = 0;
  int _excess_ticks = 0;
  int _short_ticks = 0;
  std::deque<int64_t> _offsets;
  std::set<int64_t> _decoded_recent;  // the last kMaxFrames decoded, to tell duplicates
  JitterStats _stats;
};

}  // namespace poc
}  // namespace ptt
