// The listen's receive path over fuzzed datagrams; see the header for the input format.
#include "media_receive_entry.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "poc_sdk/lib/audio_io.h"
#include "poc_sdk/lib/jitter_buffer.h"
#include "poc_sdk/lib/media_protocol.h"
#include "poc_sdk/lib/opus_codec.h"

namespace ptt {
namespace fuzz {
namespace {

using poc::JitterBuffer;

constexpr size_t kMaxRecords = 64;
constexpr size_t kMaxTalkers = 8;
// After its end, a burst plays at most what its buffer can reach plus the few frames an end
// may fill in.
constexpr int kMaxTicksAfterEnd =
    2 * static_cast<int>(JitterBuffer::kMaxFrames) + JitterBuffer::kMaxEndFillFrames + 2;

// Aborts so that the fuzzer records a broken invariant as a crash; unlike assert, the check still
// runs when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

// Receive state kept per RTP ssrc, which a talk-end control packet looks up by its uid.
// last_packet picks the eviction victim, and ticks_after_end counts the playout ticks since a talk
// end was accepted.
struct Talker {
  JitterBuffer jitter;
  poc::OpusFrameDecoder decoder;
  int64_t last_packet = 0;
  int ticks_after_end = -1;  // -1 while no end is announced
};

// Drives a virtual clock that starts with _now equal to _next_tick. Datagrams are stamped with
// _now, and playout ticks run only inside advance, so arrival order and tick timing come entirely
// from the input records.
class Listen {
 public:
  void datagram(const uint8_t* data, size_t len) {
    if (poc::looks_like_rtp(data, len)) {
      _rtp(data, len);
    } else {
      _control(data, len);
    }
  }

  // Runs one tick at each kFrameMs boundary up to now plus ms, stamping each tick with its
  // boundary time. Example: with _now and _next_tick both 1000, advance(45) ticks at 1000, 1020
  // and 1040, then leaves _now at 1045 and _next_tick at 1060. advance(0) at 1000 still ticks
  // once.
  void advance(int64_t ms) {
    const int64_t until = _now + ms;
    while (_next_tick <= until) {
      _now = _next_tick;
      _tick();
      _next_tick += poc::kFrameMs;
    }
    _now = until;
  }

  // Advances one frame at a time while some talker has an announced end, at most kMaxTicksAfterEnd
  // + 1 times. A finished talker is erased in _tick, so any talker still marked after the loop
  // means a burst outlived the bound.
  void drain() {
    for (int i = 0; i <= kMaxTicksAfterEnd && _any_ended(); ++i) advance(poc::kFrameMs);
    check(!_any_ended());
  }

 private:
  void _rtp(const uint8_t* data, size_t len) {
    poc::RtpHeader h;
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
    if (!poc::parse_rtp(data, len, &h, &payload, &payload_len)) return;
    // The parser must hand back a payload that lies inside the datagram it was given.
    check(payload >= data && payload + payload_len <= data + len);
    // What the writer makes of it parses back the same.
    std::vector<uint8_t> again;
    poc::write_rtp(h, payload, payload_len, again);
    poc::RtpHeader h2;
    const uint8_t* p2 = nullptr;
    size_t n2 = 0;
    check(poc::parse_rtp(again.data(), again.size(), &h2, &p2, &n2));
    check(h2.seq == h.seq && h2.timestamp == h.timestamp && h2.ssrc == h.ssrc &&
          h2.marker == h.marker && n2 == payload_len);
    // A non-Opus or empty payload is dropped only after the round-trip checks, so it never creates
    // or refreshes a talker.
    if (h.payload_type != poc::kOpusPayloadType || payload_len == 0) return;
    Talker& t = _talker(h.ssrc);
    t.jitter.insert(h.seq, h.timestamp, payload, payload_len, _now);
    t.last_packet = _now;
    check(t.jitter.buffered() <= JitterBuffer::kMaxFrames);
  }

  void _control(const uint8_t* data, size_t len) {
    poc::ControlPacket c;
    if (!poc::parse_control(data, len, &c)) return;
    std::vector<uint8_t> again;
    poc::write_control(c, again);
    poc::ControlPacket c2;
    check(poc::parse_control(again.data(), again.size(), &c2));
    check(c2.type == c.type && c2.uid == c.uid && c2.token == c.token);
    if (c.type != poc::ControlType::kTalkEnd) return;
    auto it = _talkers.find(c.uid);
    // A talk end for an unknown uid, or a repeated end, is ignored: the first end's sequence
    // number and tick count stand.
    if (it == _talkers.end() || it->second->ticks_after_end >= 0) return;
    it->second->jitter.set_end(c.last_seq);
    it->second->ticks_after_end = 0;
  }

  // When the map is full, the talker whose last packet is oldest is evicted. On equal times the
  // strict < keeps the first in map order, which is the lowest ssrc. That talker's jitter state
  // and its pending end go with it.
  Talker& _talker(uint32_t uid) {
    auto it = _talkers.find(uid);
    if (it != _talkers.end()) return *it->second;
    if (_talkers.size() >= kMaxTalkers) {
      auto oldest = _talkers.begin();
      for (auto o = _talkers.begin(); o != _talkers.end(); ++o) {
        if (o->second->last_packet < oldest->second->last_packet) oldest = o;
      }
      _talkers.erase(oldest);
    }
    return *_talkers.emplace(uid, std::make_unique<Talker>()).first->second;
  }

  // Pulls one playout step per talker. pcm is scratch shared by all talkers because the decoded
  // audio is never inspected.
  void _tick() {
    int16_t pcm[poc::kFrameSamples];
    for (auto it = _talkers.begin(); it != _talkers.end();) {
      Talker& t = *it->second;
      const JitterBuffer::Step step = t.jitter.pull(_now);
      switch (step.action) {
        case JitterBuffer::Action::kDecode:
          t.decoder.decode(step.payload->data(), step.payload->size(), pcm);
          break;
        case JitterBuffer::Action::kFec:
          t.decoder.decode_fec(step.payload->data(), step.payload->size(), pcm);
          break;
        case JitterBuffer::Action::kConceal:
          t.decoder.conceal(pcm);
          break;
        case JitterBuffer::Action::kNothing:
          break;
      }
      if (t.ticks_after_end >= 0) {
        check(++t.ticks_after_end <= kMaxTicksAfterEnd || t.jitter.finished());
      }
      // Erasing returns the next iterator, so the loop stays valid. A finished talker leaves the
      // map, which is how drain sees its end cleared.
      it = t.jitter.finished() ? _talkers.erase(it) : std::next(it);
    }
  }

  bool _any_ended() const {
    for (const auto& kv : _talkers) {
      if (kv.second->ticks_after_end >= 0) return true;
    }
    return false;
  }

  std::map<uint32_t, std::unique_ptr<Talker>> _talkers;
  int64_t _now = 1000;
  int64_t _next_tick = 1000;
};

}  // namespace

// Reads records [op][len_hi][len_lo] until 64 are done or fewer than 3 bytes remain. Only op % 3
// == 0 consumes payload bytes.
void run_media_receive(const uint8_t* data, size_t size) {
  Listen listen;
  size_t pos = 0;
  for (size_t record = 0; record < kMaxRecords && pos + 3 <= size; ++record) {
    const uint8_t op = data[pos];
    const size_t len = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
    pos += 3;
    switch (op % 3) {
      case 0: {
        // Clamps to the bytes left and to kMaxDatagram, and the cursor moves by the clamped count.
        // Example: len 2000 with 100 bytes left sends and consumes 100.
        const size_t n = std::min({len, size - pos, poc::kMaxDatagram});
        listen.datagram(data + pos, n);
        pos += n;
        break;
      }
      case 1:
        // len % 1024 keeps each clock move between 0 and 1023 ms, however large the 16-bit length.
        listen.advance(static_cast<int64_t>(len % 1024));
        break;
      default:
        listen.drain();
        break;
    }
  }
}

}  // namespace fuzz
}  // namespace ptt
