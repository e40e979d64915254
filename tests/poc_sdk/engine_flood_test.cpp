// The media engine against a hostile media server on a loopback socket: talk ends far ahead
// of what was sent, floods of talker ids and a stuck observer must cost the listener little.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "poc_sdk/lib/media_engine.h"
#include "poc_sdk/lib/media_protocol.h"
#include "poc_sdk/lib/opus_codec.h"
#include "test_time.h"

namespace {

using namespace ptt::poc;

bool wait_until(const std::function<bool()>& pred, int deadline_ms) {
  const auto end = std::chrono::steady_clock::now() + ptt::test::test_timeout(deadline_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Starts, ends and a gate that can hold the callback thread inside the first start.
struct Observed {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<uint32_t, int> starts, ends;  // by talker uid
  bool hold = false;
  bool holding = false;

  int live() {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& kv : starts) n += kv.second;
    for (const auto& kv : ends) n -= kv.second;
    return n;
  }
  int total(const std::map<uint32_t, int>& m) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& kv : m) n += kv.second;
    return n;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    cv.notify_all();
  }
};

class EngineFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("POC_AUDIO_IN", "null", 1);
    setenv("POC_AUDIO_OUT", "null", 1);
    _fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    engine = std::make_unique<MediaEngine>();
    PocObserver o{};
    o.user_data = &observed;
    o.on_listen_speaker_start = [](int, uint32_t uid, void* user) {
      auto* ob = static_cast<Observed*>(user);
      std::unique_lock<std::mutex> lock(ob->mutex);
      ++ob->starts[uid];
      ob->holding = ob->hold;
      ob->cv.wait(lock, [ob] { return !ob->hold; });
      ob->holding = false;
    };
    o.on_listen_speaker_status = [](int, uint32_t, uint32_t uid, void* user) {
      auto* ob = static_cast<Observed*>(user);
      std::lock_guard<std::mutex> lock(ob->mutex);
      ++ob->ends[uid];
    };
    engine->set_observer(o);
    const std::string ip = "127.0.0.1";
    PocMediaListenParams p{};
    p.uid = 99;
    p.media_ip = ip.c_str();
    p.media_port = ntohs(a.sin_port);
    ASSERT_GT(engine->start_media_listen(p), 0);
    // The listen announces itself: its address is where the media goes.
    pollfd pfd{_fd, POLLIN, 0};
    ASSERT_GT(poll(&pfd, 1, static_cast<int>(ptt::test::test_timeout(5000).count())), 0);
    uint8_t buf[64];
    socklen_t from_len = sizeof(_listener);
    ASSERT_GT(recvfrom(_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&_listener), &from_len), 0);
    OpusFrameEncoder encoder;
    int16_t frame[kFrameSamples] = {};
    uint8_t packet[kMaxOpusPacket];
    const int n = encoder.encode(frame, packet, sizeof(packet));
    ASSERT_GT(n, 0);
    _opus.assign(packet, packet + n);
  }
  void TearDown() override {
    observed.release();
    engine.reset();
    close(_fd);
  }

  void send(const std::vector<uint8_t>& bytes) {
    sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&_listener),
           sizeof(_listener));
    ++_sent;
  }
  void rtp(uint32_t talker, uint16_t seq, bool marker = false) {
    RtpHeader h;
    h.ssrc = talker;
    h.seq = seq;
    h.marker = marker;
    h.timestamp = seq * kRtpTicksPerFrame;
    std::vector<uint8_t> bytes;
    write_rtp(h, _opus.data(), _opus.size(), bytes);
    send(bytes);
  }
  void talk_end(uint32_t talker, uint16_t last_seq) {
    ControlPacket c;
    c.type = ControlType::kTalkEnd;
    c.uid = talker;
    c.last_seq = last_seq;
    std::vector<uint8_t> bytes;
    write_control(c, bytes);
    send(bytes);
  }
  // Everything sent so far has been taken in by the listen. Floods send in batches and wait
  // for each, so the socket's buffer never overflows.
  bool all_received() {
    return wait_until([this] { return engine->datagrams_received() >= _sent; }, 10000);
  }

  std::unique_ptr<MediaEngine> engine;
  Observed observed;

 private:
  int _fd = -1;
  sockaddr_in _listener{};
  std::vector<uint8_t> _opus;
  uint64_t _sent = 0;
};

// A talk end 30,000 frames past the only packet received: before, each such talker held the
// playout for ten minutes of concealment.
TEST_F(EngineFlood, FarTalkEndsCloseWhatWasReceived) {
  for (uint32_t talker = 1000; talker < 1040; ++talker) {
    rtp(talker, 100, true);
    talk_end(talker, 30100);
  }
  ASSERT_TRUE(all_received());
  EXPECT_TRUE(wait_until([this] { return engine->talker_streams() == 0; }, 5000))
      << engine->talker_streams() << " bursts still playing";
  EXPECT_EQ(observed.total(observed.ends), observed.total(observed.starts));
}

// A burst whose last frames were lost: the few concealed frames at its end count in the
// statistics (before, they showed as "0 concealed").
TEST_F(EngineFlood, ConcealmentsAtABurstsEndAreCounted) {
  for (uint16_t seq = 10; seq < 15; ++seq) rtp(1000, seq, seq == 10);
  talk_end(1000, 17);  // 15, 16 and 17 lost
  ASSERT_TRUE(all_received());
  ASSERT_TRUE(wait_until([this] { return engine->talker_streams() == 0; }, 5000));
  const auto& stats = engine->play_stats();
  EXPECT_GE(stats.tail.load(), 3u);
  EXPECT_GE(stats.concealed.load(), stats.tail.load());
}

// 2,000 talker ids, one packet each: a listen keeps a bounded number of bursts, ending the one
// silent longest for each newcomer, and reports each end it makes.
TEST_F(EngineFlood, TalkersPerListenAreBoundedOldestSilentFirst) {
  rtp(1000, 1, true);
  ASSERT_TRUE(all_received());
  // Talker 1000 is now the one silent longest; the clock must move on before the others speak.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (uint32_t talker = 1001; talker < 3000; ++talker) {
    rtp(talker, 1, true);
    if (talker % 50 == 0) {
      // Paced, so neither the socket nor the callback queue overflows.
      ASSERT_TRUE(all_received());
      ASSERT_TRUE(wait_until([this] { return engine->pending_callbacks() == 0; }, 10000));
    }
  }
  ASSERT_TRUE(all_received());
  ASSERT_TRUE(wait_until([this] { return engine->pending_callbacks() == 0; }, 10000));
  EXPECT_EQ(observed.total(observed.starts), 2000);
  EXPECT_LE(observed.live(), 16);
  std::lock_guard<std::mutex> lock(observed.mutex);
  EXPECT_EQ(observed.ends[1000], 1) << "the talker silent longest made room first";
  EXPECT_EQ(observed.ends.count(2999), 0u);
}

// An observer stuck inside a callback while talker ids flood in: the queue stops growing at
// its bound instead of holding one callback per id.
TEST_F(EngineFlood, CallbackQueueIsBoundedWhileTheObserverIsStuck) {
  {
    std::lock_guard<std::mutex> lock(observed.mutex);
    observed.hold = true;
  }
  rtp(1000, 1, true);
  ASSERT_TRUE(wait_until([this] {
    std::lock_guard<std::mutex> lock(observed.mutex);
    return observed.holding;
  }, 5000));
  for (uint32_t talker = 1001; talker < 4000; ++talker) {
    rtp(talker, 1, true);
    if (talker % 50 == 0) {
      ASSERT_TRUE(all_received());
    }
  }
  ASSERT_TRUE(all_received());
  EXPECT_LE(engine->pending_callbacks(), MediaEngine::kMaxPendingCallbacks + 16);
  observed.release();
  ASSERT_TRUE(wait_until([this] { return engine->pending_callbacks() == 0; }, 10000));
  // Every start that was reported is matched by its end or by a live burst.
  EXPECT_LE(observed.live(), 16);
  EXPECT_GE(observed.live(), 0);
}

}  // namespace
