// A simulated member: a real media client of the relay. It listens on its groups' (and its
// calls') media addresses with keep-alives, decodes and keeps what it hears per talker, and
// talks by streaming its speech clip as Opus in RTP with the talk-burst control packets.
// Thread: the loop thread ("sim-net") for everything. Owns: its listen and talk sockets and
// the talk's frame timer; destroying it ends every listen (LEAVE) and the talk (TALK_END).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/socket.h"
#include "poc_sdk/lib/opus_codec.h"
#include "scenario.h"

namespace ptt {
namespace sim {

// A speech clip ready to send: 20 ms Opus packets of 16 kHz mono speech, and the samples.
struct Speech {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int16_t> samples;  // 16 kHz
};

// Reads a WAV file (any rate, mixed to mono), resamples it to 16 kHz and encodes it.
std::shared_ptr<const Speech> load_speech(const std::string& path, std::string* error);

class SimMember {
 public:
  static constexpr int64_t kKeepAliveMs = 2000;
  static constexpr int64_t kBurstGapMs = 2500;
  static constexpr size_t kMaxKeptSamples = 16000 * 20;  // per talker: 20 s of a burst at most

  // What the member heard from one talker (by uin). last_burst: the decoded samples of the
  // latest burst, 16 kHz.
  struct Heard {
    uint64_t bursts = 0;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    double sum_squares = 0;
    uint64_t samples = 0;
    int64_t last_ms = 0;
    std::vector<int16_t> last_burst;
    std::unique_ptr<poc::OpusFrameDecoder> decoder;
  };

  SimMember(EventLoop* loop, const Member& config, std::string bind_ip,
            std::shared_ptr<const Speech> speech, uint32_t seed);
  ~SimMember();
  SimMember(const SimMember&) = delete;
  SimMember& operator=(const SimMember&) = delete;

  uint32_t uin() const { return config_.uin; }
  const Member& config() const { return config_; }
  uint32_t status() const { return status_; }
  void set_status(uint32_t status) { status_ = status; }

  // Listens under a key ("group 5", "call 10001", "temp 900001"); a second listen under the
  // same key replaces the first. False when no socket could be opened.
  bool listen(const std::string& key, const SocketAddress& media);
  void unlisten(const std::string& key);
  std::vector<std::string> listens() const;

  // Streams the speech clip towards recv_id (replacing a running burst): once, or for length_ms
  // when that is above 0 (cut short or repeated). False when the member has no speech or no
  // socket could be opened.
  bool talk(uint8_t recv_type, uint32_t recv_id, uint8_t enable_bid, const SocketAddress& media,
            int64_t length_ms);
  void stop_talk();
  bool talking() const;
  // The target of the running burst (0 when none).
  uint32_t talk_target() const;
  uint64_t bursts_sent() const { return bursts_sent_; }
  uint64_t packets_sent() const { return packets_sent_; }

  // Keep-alives and cleanup of a finished burst.
  void tick(int64_t now);

  const std::map<uint32_t, Heard>& heard() const { return heard_; }

 private:
  class Listen;
  class Talk;
  void _on_voice(uint32_t talker, bool marker, const uint8_t* payload, size_t len, int64_t now);

  EventLoop* loop_;
  Member config_;
  std::string bind_ip_;
  std::shared_ptr<const Speech> speech_;
  std::mt19937 rng_;
  uint32_t status_;
  std::map<std::string, std::unique_ptr<Listen>> listens_;
  std::unique_ptr<Talk> talk_;
  std::map<uint32_t, Heard> heard_;
  uint64_t bursts_sent_ = 0;
  uint64_t packets_sent_ = 0;
};

}  // namespace sim
}  // namespace ptt
