// One talk burst of one talker on one listen: its jitter buffer, its decoder and the decoded
// samples not yet played. Decoded frames pass through a short sample queue, so that the
// buffer's requests to shorten or lengthen a frame (its delay moving) change the samples
// played rather than skip or repeat whole frames; a frame of silence asked to be shorter is
// left out whole.
// Thread: insert and end on the network thread, pull and retire on the playout thread (each
// bound to the first thread that uses it, checked); drop and done from any thread. The buffer
// is under a mutex, the decoder belongs to the playout thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "poc_sdk/lib/audio_io.h"
#include "poc_sdk/lib/jitter_buffer.h"
#include "poc_sdk/lib/opus_codec.h"
#include "poc_sdk/lib/thread_binding.h"

namespace ptt {
namespace poc {

// Frames played over all talkers since start. `concealed` counts every concealment; `tail`
// counts those of them at a burst's end (waiting for more that never came). Frames received
// but not played: `late` (after their turn), `trimmed` (silent frames left out to shrink the
// delay); these two are added when a burst is over. `shortened` and `lengthened` count frames
// played a pitch period shorter or longer to move the delay.
struct PlayStats {
  std::atomic<uint64_t> decoded{0};
  std::atomic<uint64_t> fec{0};
  std::atomic<uint64_t> concealed{0};
  std::atomic<uint64_t> tail{0};
  std::atomic<uint64_t> late{0};
  std::atomic<uint64_t> trimmed{0};
  std::atomic<uint64_t> shortened{0};
  std::atomic<uint64_t> lengthened{0};
};

class TalkerStream {
 public:
  TalkerStream(int listen_id, uint32_t uid) : listen_id(listen_id), uid(uid) {}
  const int listen_id;
  const uint32_t uid;

  // rtp_ts in 48 kHz ticks.
  void insert(uint16_t seq, uint32_t rtp_ts, const uint8_t* data, size_t len, int64_t now);
  void end(uint16_t last_seq);
  void drop() { _dropped.store(true); }

  // Produces this talker's next 20 ms; false when it has nothing to play (yet, or any more).
  bool pull(int64_t now, int16_t* out, PlayStats* stats);
  // Below this level a decoded frame counts as silence.
  static constexpr double kSilenceRms = 150;
  // When the stream is removed: the concealments since the last frame were its tail.
  void retire(PlayStats* stats);
  // Playout thread: the burst is over and everything decoded has been played.
  bool done();

 private:
  std::mutex _mutex;
  JitterBuffer _jitter;           // under _mutex
  std::vector<uint8_t> _payload;  // playout thread
  OpusFrameDecoder _decoder;      // playout thread
  uint64_t _pending_conceal = 0;  // playout thread
  uint64_t _trimmed = 0;          // playout thread
  std::vector<int16_t> _pcm;      // playout thread: decoded, not yet played
  std::atomic<bool> _dropped{false};
  ThreadBinding _net;
  ThreadBinding _playout;
};

}  // namespace poc
}  // namespace ptt
