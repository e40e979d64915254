// The media library's parts without threads or sockets: wire format, jitter buffer, WAV files,
// resampling, heartbeat episodes, relay fan-out, local playback position, end selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "poc_sdk/lib/audio_io.h"
#include "poc_sdk/lib/jitter_buffer.h"
#include "poc_sdk/lib/local_player.h"
#include "poc_sdk/lib/media_engine.h"
#include "poc_sdk/lib/media_protocol.h"
#include "poc_sdk/lib/opus_codec.h"
#include "poc_sdk/lib/resampler.h"
#include "poc_sdk/lib/talker_stream.h"
#include "poc_sdk/lib/wav_file.h"
#include "relay_core.h"

namespace {

using namespace ptt::poc;

// ---- wire format ---------------------------------------------------------------------------

TEST(MediaProtocol, RtpRoundTripsHeaderAndPayload) {
  RtpHeader h;
  h.marker = true;
  h.seq = 0xfffe;
  h.timestamp = 0x89abcdef;
  h.ssrc = 4000000001u;
  const uint8_t payload[] = {1, 2, 3};
  std::vector<uint8_t> bytes;
  write_rtp(h, payload, sizeof(payload), bytes);
  ASSERT_EQ(bytes.size(), kRtpHeaderSize + 3);
  RtpHeader back;
  const uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_TRUE(parse_rtp(bytes.data(), bytes.size(), &back, &p, &n));
  EXPECT_TRUE(back.marker);
  EXPECT_EQ(back.payload_type, kOpusPayloadType);
  EXPECT_EQ(back.seq, 0xfffe);
  EXPECT_EQ(back.timestamp, 0x89abcdefu);
  EXPECT_EQ(back.ssrc, 4000000001u);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(p[2], 3);
}

TEST(MediaProtocol, RtpWithCsrcExtensionAndPaddingFindsThePayload) {
  // V=2 P=1 X=1 CC=1, PT 111, one CSRC, a one-word extension, payload AA BB, two padding bytes.
  const std::vector<uint8_t> bytes = {0xb1, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9,   // header
                                      0, 0, 0, 5,                                 // CSRC
                                      0xbe, 0xde, 0, 1, 1, 2, 3, 4,               // extension
                                      0xaa, 0xbb, 0, 2};                          // payload, pad
  RtpHeader h;
  const uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_TRUE(parse_rtp(bytes.data(), bytes.size(), &h, &p, &n));
  EXPECT_EQ(h.ssrc, 9u);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(p[0], 0xaa);
}

TEST(MediaProtocol, MalformedRtpIsRejected) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<uint8_t> ok = {0x80, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0xaa};
  auto with = [&](size_t i, uint8_t v) {
    auto b = ok;
    b[i] = v;
    return b;
  };
  const Row rows[] = {
      {"short", std::vector<uint8_t>(ok.begin(), ok.begin() + 11)},
      {"version 1", with(0, 0x40)},
      {"csrc beyond end", with(0, 0x8f)},
      {"extension beyond end", with(0, 0x90)},
      {"padding longer than payload", [&] { auto b = with(0, 0xa0); b.back() = 5; return b; }()},
      {"zero padding", [&] { auto b = with(0, 0xa0); b.back() = 0; return b; }()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RtpHeader h;
    const uint8_t* p = nullptr;
    size_t n = 0;
    EXPECT_FALSE(parse_rtp(r.bytes.data(), r.bytes.size(), &h, &p, &n));
  }
}

TEST(MediaProtocol, ControlPacketsRoundTripAndAreTellableFromRtp) {
  for (uint8_t t = 1; t <= 9; ++t) {
    SCOPED_TRACE(int{t});
    ControlPacket c;
    c.type = static_cast<ControlType>(t);
    c.uid = 0xfedcba98;
    c.token = 77;
    c.recv_type = 1;
    c.enable_bid = 1;
    c.recv_id = 123456;
    c.last_seq = 65535;
    std::vector<uint8_t> bytes;
    write_control(c, bytes);
    EXPECT_FALSE(looks_like_rtp(bytes.data(), bytes.size()));
    ControlPacket back;
    ASSERT_TRUE(parse_control(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.type, c.type);
    EXPECT_EQ(back.uid, c.uid);
    EXPECT_EQ(back.token, c.token);
    if (c.type == ControlType::kTalkStart) {
      EXPECT_EQ(back.recv_type, 1);
      EXPECT_EQ(back.enable_bid, 1);
      EXPECT_EQ(back.recv_id, 123456u);
    }
    if (c.type == ControlType::kTalkEnd) {
      EXPECT_EQ(back.last_seq, 65535);
    }
    // Cut by one byte, nothing parses.
    EXPECT_FALSE(parse_control(bytes.data(), bytes.size() - 1, &back));
  }
  std::vector<uint8_t> bytes;
  write_control(ControlPacket{}, bytes);
  ControlPacket back;
  for (size_t i : {size_t{0}, size_t{1}, size_t{2}}) {
    auto bad = bytes;
    bad[i] ^= 0xff;
    EXPECT_FALSE(parse_control(bad.data(), bad.size(), &back)) << i;
  }
  bytes[3] = 10;  // unknown type
  EXPECT_FALSE(parse_control(bytes.data(), bytes.size(), &back));
  bytes[3] = 0;
  EXPECT_FALSE(parse_control(bytes.data(), bytes.size(), &back));
}

// ---- jitter buffer -------------------------------------------------------------------------

// Feeds packets at chosen times and pulls every 20 ms; returns the actions as letters:
// D decode, F FEC, C conceal, . nothing.
class JitterScript {
 public:
  void arrive(uint16_t seq, int64_t at) { _arrivals.push_back({seq, at}); }
  std::string run(int64_t first_pull, int pulls, JitterBuffer* jb = nullptr) {
    JitterBuffer local;
    JitterBuffer& b = jb != nullptr ? *jb : local;
    std::string out;
    size_t next = 0;
    for (int i = 0; i < pulls; ++i) {
      const int64_t now = first_pull + i * 20;
      while (next < _arrivals.size() && _arrivals[next].at <= now) {
        const uint8_t payload = static_cast<uint8_t>(_arrivals[next].seq);
        b.insert(_arrivals[next].seq, static_cast<uint32_t>(_arrivals[next].seq * 960u), &payload, 1,
                 _arrivals[next].at);
        ++next;
      }
      const JitterBuffer::Step s = b.pull(now);
      const char c[] = {'.', 'D', 'F', 'C'};
      out += c[static_cast<int>(s.action)];
      if (s.payload != nullptr) _played.push_back((*s.payload)[0]);
    }
    return out;
  }
  std::vector<int> played() const { return _played; }

 private:
  struct Arrival {
    uint16_t seq;
    int64_t at;
  };
  std::vector<Arrival> _arrivals;
  std::vector<int> _played;
};

TEST(JitterBuffer, SteadyStreamPlaysEveryFrameInOrderWithoutConcealment) {
  JitterScript s;
  for (uint16_t i = 0; i < 10; ++i) s.arrive(static_cast<uint16_t>(65530 + i), 1000 + i * 20);
  JitterBuffer jb;
  // The last tick finds nothing: without an announced end that is an underrun.
  EXPECT_EQ(s.run(1005, 12, &jb), ".DDDDDDDDDDC");
  const std::vector<int> expected = {250, 251, 252, 253, 254, 255, 0, 1, 2, 3};  // across the wrap
  EXPECT_EQ(s.played(), expected);
  EXPECT_EQ(jb.stats().concealed, 1u);
}

TEST(JitterBuffer, LossWithTheNextPacketBufferedIsRepairedFromItsRedundancy) {
  JitterScript s;
  for (uint16_t i = 0; i < 8; ++i) {
    if (i != 3) s.arrive(i, 1000 + i * 20);
  }
  // Pulls 25 ms behind arrivals: packet 4 is there when frame 3's turn comes.
  EXPECT_EQ(s.run(1045, 7), "DDDFDDD");
  const std::vector<int> expected = {0, 1, 2, 4, 4, 5, 6};
  EXPECT_EQ(s.played(), expected);
}

TEST(JitterBuffer, LossFoundOnlyAfterItsTurnIsConcealedOnceAndSkipped) {
  struct Row {
    const char* name;
    std::vector<uint16_t> lost;
    const char* actions;
  };
  const Row rows[] = {
      {"one lost", {3}, "DDDCDDDD"},       // 3 concealed while waiting, then 4 in its own turn
      {"two lost", {3, 4}, "DDDCCFDD"},    // 4 rebuilt from 5, no delay added
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    JitterScript s;
    for (uint16_t i = 0; i < 9; ++i) {
      if (std::find(r.lost.begin(), r.lost.end(), i) == r.lost.end()) s.arrive(i, 1000 + i * 20);
    }
    JitterBuffer jb;
    EXPECT_EQ(s.run(1015, 8, &jb), r.actions);
    EXPECT_EQ(jb.stats().late, 0u);
  }
}

TEST(JitterBuffer, LateFrameStillPlaysAfterAConcealment) {
  JitterScript s;
  s.arrive(0, 1000);
  s.arrive(1, 1020);
  s.arrive(2, 1075);  // 35 ms late: after its turn at 1055
  s.arrive(3, 1080);
  JitterBuffer jb;
  EXPECT_EQ(s.run(1015, 5, &jb), "DDCDD");
  const std::vector<int> expected = {0, 1, 2, 3};
  EXPECT_EQ(s.played(), expected);
  EXPECT_EQ(jb.stats().late, 0u);
}

TEST(JitterBuffer, StartWaitsForTheTargetDelay) {
  JitterBuffer jb;
  const uint8_t p = 0;
  jb.insert(0, 0, &p, 1, 1000);
  EXPECT_EQ(jb.pull(1000 + JitterBuffer::kMinDelayMs - 1).action, JitterBuffer::Action::kNothing);
  EXPECT_EQ(jb.pull(1000 + JitterBuffer::kMinDelayMs).action, JitterBuffer::Action::kDecode);
}

TEST(JitterBuffer, JitterRaisesTheTargetDelay) {
  JitterBuffer jb;
  const uint8_t p = 0;
  for (uint16_t i = 0; i < 200; ++i) {
    const int64_t wobble = (i % 2 == 0) ? 0 : 30;
    jb.insert(i, i * 960u, &p, 1, 1000 + i * 20 + wobble);
  }
  EXPECT_GT(jb.jitter_ms(), 20);
  EXPECT_EQ(jb.target_delay_ms(), JitterBuffer::kMinDelayMs + 30);
  EXPECT_LE(jb.target_delay_ms(), JitterBuffer::kMaxDelayMs);
}

// Frames 10 and 11 arrive, then the end: the missing frames up to it are concealed, but only
// a few; an end far beyond what was received closes the burst with what was received.
TEST(JitterBuffer, EndAnnouncedFinishesAfterTheLastFrameAndConcealsAFewMissingOnes) {
  struct Row {
    uint16_t last_seq;
    const char* actions;
  };
  const Row rows[] = {
      {11, "DD......"},
      {13, "DDCC...."},
      {14, "DDCCC..."},
      {15, "DD......"},     // four missing: not believed
      {11 + 32767, "DD......"},  // the farthest a 16-bit number can reach
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.last_seq);
    JitterBuffer jb;
    const uint8_t p = 0;
    jb.insert(10, 0, &p, 1, 1000);
    jb.insert(11, 960, &p, 1, 1000);
    jb.set_end(r.last_seq);
    std::string out;
    for (int i = 0; i < 8; ++i) out += ".DFC"[static_cast<int>(jb.pull(1020 + i * 20).action)];
    EXPECT_EQ(out, r.actions);
    EXPECT_TRUE(jb.finished());
  }
}

// Two packets 30,000 numbers apart, both buffered before playout starts: the far one is a
// new start, not the end of 30,000 lost frames.
TEST(JitterBuffer, FrameFarAheadBeforePlayoutIsAResyncNotAGap) {
  JitterBuffer jb;
  const uint8_t p = 0;
  jb.insert(100, 0, &p, 1, 1000);
  jb.insert(30100, 0, &p, 1, 1001);
  jb.set_end(30100);
  std::string out;
  for (int i = 0; i < 6; ++i) out += ".DFC"[static_cast<int>(jb.pull(1020 + i * 20).action)];
  EXPECT_EQ(out, "DD....");
  EXPECT_TRUE(jb.finished());
}

TEST(JitterBuffer, EndWithNothingReceivedIsFinishedAtOnce) {
  JitterBuffer jb;
  jb.set_end(5);
  EXPECT_TRUE(jb.finished());
  EXPECT_EQ(jb.pull(0).action, JitterBuffer::Action::kNothing);
}

TEST(JitterBuffer, DuplicatesAndStaleFramesAreDropped) {
  JitterBuffer jb;
  const uint8_t p = 0;
  jb.insert(5, 0, &p, 1, 1000);
  jb.insert(5, 0, &p, 1, 1001);
  EXPECT_EQ(jb.stats().duplicate, 1u);
  EXPECT_EQ(jb.pull(1020).action, JitterBuffer::Action::kDecode);
  jb.insert(4, 0, &p, 1, 1030);
  EXPECT_EQ(jb.stats().late, 1u);
  EXPECT_EQ(jb.buffered(), 0u);
}

TEST(JitterBuffer, PersistentSurplusAsksForShorterFramesNotSkips) {
  JitterBuffer jb;
  const uint8_t p = 0;
  // A steady path, then 10 frames held up and let go at once: the surplus stays (nothing
  // here plays the shorter frames), and the buffer keeps asking for shorter frames; it never
  // skips one itself.
  int shorter = 0, longer = 0;
  std::string actions;
  for (int t = 0; t < 150; ++t) {
    const uint16_t seq = static_cast<uint16_t>(t);
    if (t < 40 || t >= 50) {
      jb.insert(seq, seq * 960u, &p, 1, 1000 + t * 20);
    }
    if (t == 50) {
      for (uint16_t held = 40; held < 50; ++held) jb.insert(held, held * 960u, &p, 1, 1000 + t * 20);
    }
    const JitterBuffer::Step step = jb.pull(1015 + t * 20);
    actions += ".DFC"[static_cast<int>(step.action)];
    shorter += step.scale < 0;
    longer += step.scale > 0;
  }
  EXPECT_GT(shorter, 50) << actions;
  EXPECT_EQ(longer, 0) << actions;
  EXPECT_EQ(jb.stats().late, 0u) << actions;
  EXPECT_EQ(jb.stats().decoded, 150u - jb.buffered()) << actions;
}

// ---- talker bursts on a virtual clock ------------------------------------------------------

// Speech-like test sound: a 180 Hz voice with harmonics in 160 ms syllables and 80 ms pauses.
std::vector<int16_t> syllables(size_t frames) {
  std::vector<int16_t> s(frames * kFrameSamples);
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    const bool voiced = (i / (kSampleRate * 240 / 1000)) % 1 == 0 &&
                        (i % (kSampleRate * 240 / 1000)) < kSampleRate * 160 / 1000;
    const double v = std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 360 * t) +
                     0.25 * std::sin(2 * M_PI * 540 * t);
    s[i] = voiced ? static_cast<int16_t>(6000 * v) : 0;
  }
  return s;
}

// One burst through a TalkerStream: frame i is sent at i * period_ms (the talker's clock) and
// arrives at that plus delay(i), or never when delay(i) < 0; the playout pulls every 20 ms.
struct BurstCase {
  const char* name;
  double period_ms;                   // 20 = same clock as the listener
  std::function<int64_t(int)> delay;  // ms on the way; < 0 = lost
  int duplicate_every;                // 0 = none
  // Expected: frames concealed in the middle of the burst (at most), rebuilt from FEC (at
  // least / at most), shortened or lengthened (at least).
  uint64_t max_concealed;
  uint64_t min_fec, max_fec;
  uint64_t min_shortened, min_lengthened;
};

struct BurstResult {
  uint64_t decoded = 0, fec = 0, concealed = 0, tail = 0, late = 0, trimmed = 0, shortened = 0,
           lengthened = 0;
  int64_t first_heard = -1;  // ms, the first tick with sound
  int64_t last_heard = -1;
};

BurstResult play_burst(const BurstCase& c, int frames) {
  const std::vector<int16_t> speech = syllables(static_cast<size_t>(frames));
  OpusFrameEncoder encoder;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < frames; ++i) {
    uint8_t buf[kMaxOpusPacket];
    const int n = encoder.encode(&speech[static_cast<size_t>(i) * kFrameSamples], buf, sizeof(buf));
    packets.emplace_back(buf, buf + std::max(n, 0));
  }
  struct Arrival {
    int64_t at;
    int seq;
  };
  std::vector<Arrival> arrivals;
  for (int i = 0; i < frames; ++i) {
    const int64_t d = c.delay(i);
    if (d < 0) continue;
    const int64_t at = 1000 + static_cast<int64_t>(i * c.period_ms) + d;
    arrivals.push_back({at, i});
    if (c.duplicate_every > 0 && i % c.duplicate_every == 0) arrivals.push_back({at + 30, i});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
  TalkerStream stream(1, 7);
  PlayStats stats;
  BurstResult r;
  size_t next = 0;
  int16_t pcm[kFrameSamples];
  for (int64_t now = 1005; now < 1005 + (frames + 100) * 20; now += 20) {
    for (; next < arrivals.size() && arrivals[next].at <= now; ++next) {
      const auto& pkt = packets[static_cast<size_t>(arrivals[next].seq)];
      const auto seq = static_cast<uint16_t>(arrivals[next].seq);
      stream.insert(seq, seq * 960u, pkt.data(), pkt.size(), arrivals[next].at);
    }
    if (next == arrivals.size() && arrivals.size() > 0) stream.end(static_cast<uint16_t>(frames - 1));
    if (stream.pull(now, pcm, &stats)) {
      if (r.first_heard < 0) r.first_heard = now;
      r.last_heard = now;
    }
    if (stream.done()) break;
  }
  stream.retire(&stats);
  r.decoded = stats.decoded;
  r.fec = stats.fec;
  r.concealed = stats.concealed;
  r.tail = stats.tail;
  r.late = stats.late;
  r.trimmed = stats.trimmed;
  r.shortened = stats.shortened;
  r.lengthened = stats.lengthened;
  return r;
}

TEST(TalkerBurst, ArrivalPatternsGiveTheExpectedPlayout) {
  const int kFrames = 250;  // 5 s
  const std::vector<BurstCase> cases = {
      {"in order", 20, [](int) { return 3; }, 0, 0, 0, 0, 0, 0},
      {"small jitter", 20, [](int i) { return (i * 7) % 9; }, 0, 0, 0, 0, 0, 0},
      // Copies come 30 ms after the first, when most were played already.
      {"duplicated", 20, [](int) { return 3; }, 3, 0, 0, 0, 0, 0},
      {"every 25th lost, FEC rebuilds it", 20, [](int i) { return i % 25 == 12 ? -1 : 3; }, 0,
       0, 9, 10, 0, 0},
      {"two in a row lost", 20, [](int i) { return i == 100 || i == 101 ? -1 : 3; }, 0, 1, 1, 1,
       0, 0},
      // A frame overtaken by the next one is rebuilt from it before its own copy comes.
      {"one frame 1 frame late", 20, [](int i) { return i == 100 ? 43 : 3; }, 0, 0, 0, 1, 0, 0},
      {"one frame 10 frames late", 20, [](int i) { return i == 100 ? 203 : 3; }, 0, 0, 1, 1, 0,
       0},
      // A 100 ms stall on the way: frames wait and come together; the buffer runs dry once,
      // then plays the surplus away by shortening, and then the path looks less steady.
      {"bursty (100 ms stall)", 20,
       [](int i) { return i >= 100 && i < 105 ? 3 + (105 - i) * 20 : 3; }, 0, 6, 0, 0, 1, 0},
      {"talker clock 1 % fast", 19.8, [](int) { return 3; }, 0, 0, 0, 0, 1, 0},
      {"talker clock 1 % slow", 20.2, [](int) { return 3; }, 0, 0, 0, 0, 0, 1},
  };
  for (const BurstCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BurstResult r = play_burst(c, kFrames);
    std::printf("%-36s decoded %3llu fec %2llu concealed %2llu (tail %llu) late %llu trimmed %2llu "
                "shorter %2llu longer %2llu\n",
                c.name, static_cast<unsigned long long>(r.decoded),
                static_cast<unsigned long long>(r.fec), static_cast<unsigned long long>(r.concealed),
                static_cast<unsigned long long>(r.tail), static_cast<unsigned long long>(r.late),
                static_cast<unsigned long long>(r.trimmed),
                static_cast<unsigned long long>(r.shortened),
                static_cast<unsigned long long>(r.lengthened));
    EXPECT_LE(r.concealed - r.tail, c.max_concealed);
    EXPECT_GE(r.fec, c.min_fec);
    EXPECT_LE(r.fec, c.max_fec);
    EXPECT_GE(r.shortened + r.trimmed, c.min_shortened);
    EXPECT_GE(r.lengthened, c.min_lengthened);
    // Every frame that came is played, rebuilt, late or left out as silence: none skipped in
    // speech, and nothing is played twice.
    EXPECT_LE(r.decoded + r.late + r.trimmed, static_cast<uint64_t>(kFrames));
    EXPECT_GE(r.decoded + r.fec + r.late + r.trimmed + r.concealed - r.tail,
              static_cast<uint64_t>(kFrames));
  }
}

#if PTT_DCHECKS
// The playout side of a talker burst (its decoder) belongs to one thread.
TEST(TalkerStreamDeathTest, PullFromASecondThreadIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TalkerStream stream(1, 7);
        PlayStats stats;
        int16_t pcm[kFrameSamples];
        stream.pull(0, pcm, &stats);
        std::thread other([&] { stream.pull(20, pcm, &stats); });
        other.join();
      },
      "PTT_DCHECK failed: .*on_bound_thread");
}
#endif

// ---- WAV files -----------------------------------------------------------------------------

struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/poc_wav_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    path = tmpl;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

TEST(WavFile, WriterLeavesAValidFileAfterEveryWrite) {
  TempFile f;
  WavWriter w;
  ASSERT_TRUE(w.open(f.path, 16000));
  std::vector<int16_t> all;
  for (int block = 0; block < 3; ++block) {
    std::vector<int16_t> s(kFrameSamples);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(block * 1000 - static_cast<int>(i));
    ASSERT_TRUE(w.write(s.data(), s.size()));
    all.insert(all.end(), s.begin(), s.end());
    // Read back while the writer still holds the file open.
    WavData d;
    std::string error;
    ASSERT_TRUE(read_wav(f.path, &d, &error)) << error;
    EXPECT_EQ(d.sample_rate, 16000u);
    EXPECT_EQ(d.samples, all);
  }
}

std::vector<uint8_t> wav_bytes(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                               const std::vector<int16_t>& samples, bool with_data = true) {
  std::vector<uint8_t> b;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  put(0, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'L', 'I', 'S', 'T'});
  put(3, 4);
  b.insert(b.end(), {'x', 'y', 'z', 0});  // odd chunk with its pad byte
  b.insert(b.end(), {'f', 'm', 't', ' '});
  put(16, 4);
  put(format, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * bits / 8, 4);
  put(channels * bits / 8, 2);
  put(bits, 2);
  if (with_data) {
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put(static_cast<uint32_t>(samples.size() * 2), 4);
    for (int16_t s : samples) put(static_cast<uint16_t>(s), 2);
  }
  return b;
}

TEST(WavFile, ReaderMixesChannelsAndSkipsOtherChunks) {
  const auto bytes = wav_bytes(1, 2, 44100, 16, {100, 300, -100, -300});
  WavData d;
  std::string error;
  ASSERT_TRUE(parse_wav(bytes.data(), bytes.size(), &d, &error)) << error;
  EXPECT_EQ(d.sample_rate, 44100u);
  EXPECT_EQ(d.samples, (std::vector<int16_t>{200, -200}));
}

TEST(WavFile, ReaderTakesWhatIsThereWhenTheDataSizeOverrunsTheFile) {
  auto bytes = wav_bytes(1, 1, 8000, 16, {1, 2, 3, 4});
  bytes.resize(bytes.size() - 3);  // 2.5 samples left; size field still says 4
  WavData d;
  std::string error;
  ASSERT_TRUE(parse_wav(bytes.data(), bytes.size(), &d, &error)) << error;
  EXPECT_EQ(d.samples, (std::vector<int16_t>{1, 2}));
}

TEST(WavFile, ReaderRejectsWhatItCannotPlay) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"not riff", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
      {"float", wav_bytes(3, 1, 8000, 32, {1})},
      {"8 bit", wav_bytes(1, 1, 8000, 8, {1})},
      {"zero channels", wav_bytes(1, 0, 8000, 16, {1})},
      {"zero rate", wav_bytes(1, 1, 0, 16, {1})},
      {"no data", wav_bytes(1, 1, 8000, 16, {}, false)},
      {"empty", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WavData d;
    std::string error;
    EXPECT_FALSE(parse_wav(r.bytes.data(), r.bytes.size(), &d, &error));
    EXPECT_FALSE(error.empty());
  }
}

// ---- resampling ----------------------------------------------------------------------------

double tone_amplitude(const std::vector<int16_t>& s, double freq, uint32_t rate) {
  // Correlation with a complex exponential over the middle, away from the edges.
  double re = 0, im = 0;
  const size_t from = s.size() / 4, to = 3 * s.size() / 4;
  for (size_t i = from; i < to; ++i) {
    const double ph = 2 * M_PI * freq * i / rate;
    re += s[i] * std::cos(ph);
    im += s[i] * std::sin(ph);
  }
  return 2 * std::sqrt(re * re + im * im) / static_cast<double>(to - from);
}

std::vector<int16_t> tone(double freq, uint32_t rate, double seconds, double amp) {
  std::vector<int16_t> s(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(amp * std::sin(2 * M_PI * freq * i / rate));
  return s;
}

TEST(Resampler, KeepsToneBelowBothNyquistsAndRemovesWhatTheTargetCannotHold) {
  struct Row {
    uint32_t from;
    double freq;
    double expected_amp;
  };
  const Row rows[] = {{8000, 1000, 10000}, {44100, 1000, 10000}, {48000, 3000, 10000},
                      {22050, 6000, 10000}, {48000, 12000, 0}, {44100, 9000, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " Hz, " + std::to_string(r.freq));
    const auto out = resample(tone(r.freq, r.from, 1.0, 10000), r.from, kSampleRate);
    EXPECT_NEAR(static_cast<double>(out.size()), kSampleRate, 1.0);
    if (r.expected_amp > 0) {
      EXPECT_NEAR(tone_amplitude(out, r.freq, kSampleRate), r.expected_amp, 300);
    } else {
      // Folded back it would sit at 16000 - f: nothing may be there.
      EXPECT_LT(tone_amplitude(out, kSampleRate - r.freq, kSampleRate), 100);
    }
  }
}

// ---- heartbeat episodes --------------------------------------------------------------------

TEST(HeartbeatMonitor, FiresOncePerSilentEpisode) {
  HeartbeatMonitor hb(10000, 0);
  struct Row {
    int64_t at;
    bool answer;   // an answer arrives at `at` (before the check)
    bool fires;
  };
  const Row rows[] = {
      {9999, false, false}, {10000, false, true}, {15000, false, false}, {30000, false, false},
      {31000, true, false}, {40999, false, false}, {41000, false, true}, {60000, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at);
    if (r.answer) hb.on_answer(r.at);
    EXPECT_EQ(hb.check(r.at), r.fires);
  }
}

// ---- relay ---------------------------------------------------------------------------------

class RelayTest : public ::testing::Test {
 protected:
  ptt::SocketAddress a{"127.0.0.1", 1001}, b{"127.0.0.1", 1002}, c{"127.0.0.1", 1003},
      talker{"127.0.0.1", 2001}, talker2{"127.0.0.1", 2002};
  ptt::relay::RelayCore relay{"test"};
  std::vector<ptt::relay::OutPacket> out;

  void control(ControlType t, uint32_t uid, const ptt::SocketAddress& from, int64_t now = 0,
               uint32_t recv_id = 0, uint8_t bid = 0) {
    ControlPacket p;
    p.type = t;
    p.uid = uid;
    p.token = 42;
    p.recv_id = recv_id;
    p.enable_bid = bid;
    std::vector<uint8_t> bytes;
    write_control(p, bytes);
    out.clear();
    relay.on_packet(bytes.data(), bytes.size(), from, now, &out);
  }
  void rtp(uint32_t ssrc, const ptt::SocketAddress& from, int64_t now = 0) {
    RtpHeader h;
    h.ssrc = ssrc;
    const uint8_t payload = 1;
    std::vector<uint8_t> bytes;
    write_rtp(h, &payload, 1, bytes);
    out.clear();
    relay.on_packet(bytes.data(), bytes.size(), from, now, &out);
  }
  std::set<std::string> destinations() const {
    std::set<std::string> s;
    for (const auto& o : out) s.insert(o.to.to_string());
    return s;
  }
};

TEST_F(RelayTest, MediaFansOutToEveryListenerButTheTalker) {
  control(ControlType::kListen, 1, a);
  ASSERT_EQ(out.size(), 1u);
  ControlPacket ack;
  ASSERT_TRUE(parse_control(out[0].bytes.data(), out[0].bytes.size(), &ack));
  EXPECT_EQ(ack.type, ControlType::kListenAck);
  EXPECT_EQ(ack.token, 42u);
  control(ControlType::kListen, 2, b);
  control(ControlType::kListen, 3, c);
  // Talker 1 sends from its push socket: its own listen (uid 1 at a) is skipped.
  rtp(1, talker);
  EXPECT_EQ(destinations(), (std::set<std::string>{b.to_string(), c.to_string()}));
  control(ControlType::kLeave, 2, b);
  rtp(1, talker);
  EXPECT_EQ(destinations(), (std::set<std::string>{c.to_string()}));
  EXPECT_EQ(relay.listener_count(), 2u);
}

TEST_F(RelayTest, SilentRelayStillForwardsButAnswersNothing) {
  control(ControlType::kListen, 2, b);
  relay.set_silent(true);
  control(ControlType::kKeepAlive, 2, b);
  EXPECT_TRUE(out.empty());
  rtp(1, talker);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(RelayTest, ListenersWithoutKeepAlivesExpire) {
  control(ControlType::kListen, 2, b, 0);
  control(ControlType::kKeepAlive, 3, c, 0);  // a keep-alive also joins (relay restarted)
  control(ControlType::kKeepAlive, 2, b, 20000);
  relay.tick(ptt::relay::RelayCore::kListenerTimeoutMs);
  EXPECT_EQ(relay.listener_count(), 1u);
  rtp(1, talker, 30000);
  EXPECT_EQ(destinations(), (std::set<std::string>{b.to_string()}));
}

TEST_F(RelayTest, BidTargetsCarryOneTalkerAtATime) {
  control(ControlType::kListen, 9, a);
  control(ControlType::kTalkStart, 1, talker, 0, 500, 1);
  EXPECT_EQ(out.size(), 2u);  // ack to the talker, start to the listener
  control(ControlType::kTalkStart, 2, talker2, 100, 500, 1);
  ASSERT_EQ(out.size(), 1u);
  ControlPacket deny;
  ASSERT_TRUE(parse_control(out[0].bytes.data(), out[0].bytes.size(), &deny));
  EXPECT_EQ(deny.type, ControlType::kTalkDeny);
  rtp(2, talker2, 150);
  EXPECT_TRUE(out.empty());
  control(ControlType::kTalkEnd, 1, talker, 200);
  rtp(2, talker2, 250);
  EXPECT_EQ(out.size(), 1u);
  // Groups (enable_bid 0) mix freely.
  control(ControlType::kTalkStart, 3, talker, 300, 600, 0);
  control(ControlType::kTalkStart, 4, talker2, 300, 600, 0);
  EXPECT_EQ(out.size(), 2u);
}

// 20,000 bid targets, each taken once: the table keeps only the floors still held.
TEST_F(RelayTest, FloorsOfSilentHoldersExpire) {
  for (uint32_t target = 1; target <= 20000; ++target) {
    control(ControlType::kTalkStart, 1, talker, target / 20, target, 1);
  }
  const int64_t later = 1000 + ptt::relay::RelayCore::kFloorIdleMs;
  control(ControlType::kTalkStart, 2, talker2, later, 0, 1);  // a floor just taken
  relay.tick(later);
  EXPECT_EQ(relay.floor_count(), 1u);
  relay.tick(later + ptt::relay::RelayCore::kFloorIdleMs);
  EXPECT_EQ(relay.floor_count(), 0u);
}

// The largest datagram passes whole; one byte more is refused rather than cut.
TEST_F(RelayTest, DatagramsOverTheLargestSizeAreRefusedWhole) {
  control(ControlType::kListen, 2, b);
  for (size_t total : {kMaxDatagram, kMaxDatagram + 1, size_t{65000}}) {
    SCOPED_TRACE(total);
    RtpHeader h;
    h.ssrc = 1;
    const std::vector<uint8_t> payload(total - kRtpHeaderSize, 0x5a);
    std::vector<uint8_t> bytes;
    write_rtp(h, payload.data(), payload.size(), bytes);
    out.clear();
    relay.on_packet(bytes.data(), bytes.size(), talker, 0, &out);
    if (total <= kMaxDatagram) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].bytes, bytes);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
  EXPECT_EQ(relay.refused_count(), 2u);
}

// ---- local playback ------------------------------------------------------------------------

TEST(LocalPlayer, LoopWrapsInsideAFrameAndOncePlaysToTheEnd) {
  LocalPlayer player;
  player.play({1, 2, 3}, true);
  int32_t acc[kFrameSamples] = {};
  ASSERT_TRUE(player.mix_into(acc));
  for (size_t i = 0; i < kFrameSamples; ++i) ASSERT_EQ(acc[i], static_cast<int32_t>(i % 3) + 1) << i;
  player.stop();
  EXPECT_FALSE(player.mix_into(acc));

  std::vector<int16_t> once(kFrameSamples + 10, 7);
  player.play(once, false);
  int32_t a1[kFrameSamples] = {};
  int32_t a2[kFrameSamples] = {};
  EXPECT_TRUE(player.mix_into(a1));
  EXPECT_TRUE(player.mix_into(a2));
  EXPECT_EQ(a2[9], 7);
  EXPECT_EQ(a2[10], 0);
  EXPECT_FALSE(player.playing());
}

TEST(LocalPlayer, UnreadableFilesAreErrors) {
  TempFile f;
  std::FILE* out = std::fopen(f.path.c_str(), "wb");
  std::fputs("#!SILK\nbroken", out);  // a SILK header with a damaged first block
  std::fclose(out);
  std::vector<int16_t> pcm;
  std::string error;
  EXPECT_TRUE(load_sound_file(f.path, &pcm, &error));  // plays what decodes: nothing
  EXPECT_TRUE(pcm.empty());
  EXPECT_FALSE(load_sound_file("/nonexistent/x.wav", &pcm, &error));
}

// ---- the alarm sound -----------------------------------------------------------------------

TEST(SosSound, TwoTonesFewSecondsAndSilentAtTheLoopSeam) {
  WavData d;
  std::string error;
  ASSERT_TRUE(read_wav(POC_SOS_WAV, &d, &error)) << error;
  EXPECT_EQ(d.sample_rate, 16000u);
  EXPECT_GE(d.samples.size(), 2u * 16000);
  EXPECT_LE(d.samples.size(), 8u * 16000);
  // Looping joins the last sample to the first: both ends fade to silence, so no click.
  EXPECT_LE(std::abs(d.samples.front()), 200);
  EXPECT_LE(std::abs(d.samples.back()), 200);
  // Two distinct tones, each strong in its own quarter second.
  const std::vector<int16_t> first(d.samples.begin(), d.samples.begin() + 4000);
  const std::vector<int16_t> second(d.samples.begin() + 4000, d.samples.begin() + 8000);
  EXPECT_GT(tone_amplitude(first, 960, 16000), 8000);
  EXPECT_GT(tone_amplitude(second, 770, 16000), 8000);
  EXPECT_LT(tone_amplitude(first, 770, 16000), 1000);
}

// ---- ends and error texts ------------------------------------------------------------------

TEST(AudioEnds, TextSelectsTheEnd) {
  struct Row {
    const char* text;
    AudioEndSpec::Kind kind;
    const char* value;
  };
  const Row rows[] = {{nullptr, AudioEndSpec::Kind::kDefaultDevice, ""},
                      {"", AudioEndSpec::Kind::kDefaultDevice, ""},
                      {"default", AudioEndSpec::Kind::kDefaultDevice, ""},
                      {"null", AudioEndSpec::Kind::kNull, ""},
                      {"file:/tmp/a.wav", AudioEndSpec::Kind::kFile, "/tmp/a.wav"},
                      {"pulse", AudioEndSpec::Kind::kNamedDevice, "pulse"},
                      {"File:x", AudioEndSpec::Kind::kNamedDevice, "File:x"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text == nullptr ? "(unset)" : r.text);
    const AudioEndSpec s = parse_audio_end(r.text);
    EXPECT_EQ(s.kind, r.kind);
    EXPECT_EQ(s.value, r.value);
  }
}

TEST(ErrorText, EveryCodeHasItsOwnText) {
  std::set<std::string> texts;
  for (int code = kErrAlreadyInitialized; code <= kErrNotInitialized; ++code) {
    texts.insert(error_text(code));
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(kErrNotInitialized - kErrAlreadyInitialized + 1));
  EXPECT_EQ(texts.count("unknown error"), 0u);
  EXPECT_STREQ(error_text(-999), "unknown error");
}

}  // namespace
