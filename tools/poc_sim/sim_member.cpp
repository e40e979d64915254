// Simulated member: listens, talks and keeps what it heard.
#include "sim_member.h"

#include "base/dcheck.h"
#include "base/log_inner/logger_inner.h"
#include "base/sigslot.h"
#include "base/udp_socket.h"
#include "poc_sdk/lib/media_protocol.h"
#include "poc_sdk/lib/resampler.h"
#include "poc_sdk/lib/wav_file.h"

namespace ptt {
namespace sim {
namespace {

// Turns a WAV clip into 20 ms Opus packets and runs one simulated member's media. A Listen per key
// owns its own socket, sends LISTEN when built, KEEP_ALIVE from tick and LEAVE when destroyed, and
// hands Opus RTP from its server to SimMember::_on_voice, which counts and decodes it per talker.
// A Talk owns another socket and a 20 ms timer that sends one RTP frame per fire, repeats
// TALK_START every 50 frames, and sends TALK_END copies when its frame count runs out or a
// TALK_DENY arrives. SimMember keeps the listens in a map by key and at most one Talk, and drops a
// finished Talk on tick.
constexpr uint32_t kRate = 16000;
// Samples per frame at kRate: 16000 × 0.020 = 320.
constexpr size_t kFrame = 320;          // 20 ms
constexpr int kTalkRefreshFrames = 50;  // TALK_START again every second
// Each end of a burst sends this many identical TALK_END packets, so the loss of one or two
// datagrams still leaves one to arrive.
constexpr int kTalkEndCopies = 3;

// Returns a nonblocking UDP socket bound to ip on port 0, which lets the system pick the port, or
// null when creating, binding or switching to nonblocking fails; a descriptor that was created is
// closed on failure.
std::unique_ptr<UdpSocket> open_socket(EventLoop* loop, const std::string& ip) {
  const int fd = create_udp_socket(true);
  if (fd < 0) return nullptr;
  if (bind_socket(fd, ip, 0) != 0 || set_nonblocking(fd, true) != 0) {
    close_socket(fd);
    return nullptr;
  }
  auto socket = std::make_unique<UdpSocket>(loop, fd);
  socket->set_recv_buffer_size(poc::kMaxDatagram + 1);  // oversize datagrams show as such
  return socket;
}

// Serializes p into a fresh buffer and sends it to to as one datagram.
void send_control(UdpSocket* socket, const poc::ControlPacket& p, const SocketAddress& to) {
  std::vector<uint8_t> bytes;
  poc::write_control(p, bytes);
  socket->send(reinterpret_cast<const char*>(bytes.data()), bytes.size(), to);
}

}  // namespace

// Resamples only when the file's rate is not kRate, then encodes consecutive kFrame slices. 1000
// samples give 4 packets: three full slices and a last one of 40 samples plus 280 zeros. Returns
// null with error set when reading, creating the encoder or any encode fails, or when the file has
// no samples.
std::shared_ptr<const Speech> load_speech(const std::string& path, std::string* error) {
  poc::WavData wav;
  if (!poc::read_wav(path, &wav, error)) return nullptr;
  auto speech = std::make_shared<Speech>();
  speech->samples = wav.sample_rate == kRate ? wav.samples
                                             : poc::resample(wav.samples, wav.sample_rate, kRate);
  poc::OpusFrameEncoder encoder;
  if (!encoder.ok()) {
    *error = "no Opus encoder";
    return nullptr;
  }
  std::vector<int16_t> frame(kFrame);
  uint8_t packet[poc::kMaxOpusPacket];
  for (size_t at = 0; at < speech->samples.size(); at += kFrame) {
    // Zeroes the frame on every pass, so a short last slice is padded with silence and not with
    // samples left from the slice before.
    std::fill(frame.begin(), frame.end(), 0);
    const size_t n = std::min(kFrame, speech->samples.size() - at);
    std::copy(speech->samples.begin() + static_cast<std::ptrdiff_t>(at),
              speech->samples.begin() + static_cast<std::ptrdiff_t>(at + n), frame.begin());
    const int size = encoder.encode(frame.data(), packet, sizeof packet);
    if (size < 0) {
      *error = "Opus encoding failed";
      return nullptr;
    }
    speech->packets.emplace_back(packet, packet + size);
  }
  // An empty clip skips the loop and leaves no packets. It is rejected here because Talk takes
  // sent_ modulo the packet count.
  if (speech->packets.empty()) {
    *error = "no samples";
    return nullptr;
  }
  return speech;
}

// One listen: LISTEN, keep-alives every 2 s, voice handed to the member.
class SimMember::Listen : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // The receive handler is connected before LISTEN goes out, so voice that arrives right after the
  // server takes the socket is not missed.
  Listen(SimMember* member, std::unique_ptr<UdpSocket> socket, const SocketAddress& server)
      : member_(member), socket_(std::move(socket)), server_(server) {
    socket_->signal_recv.connect(this, &Listen::_on_recv);
    _send(poc::ControlType::kListen);
  }
  // Sends LEAVE from the destructor, so erasing or replacing the map entry is what ends a listen.
  ~Listen() override { _send(poc::ControlType::kLeave); }

  // Sends at most one KEEP_ALIVE per kKeepAliveMs. With 50 ms ticks and the last one sent at
  // 10000, the next goes out on the first tick whose now is at least 12000.
  void tick(int64_t now) {
    if (now - last_keepalive_ < kKeepAliveMs) return;
    last_keepalive_ = now;
    _send(poc::ControlType::kKeepAlive);
  }
  const SocketAddress& server() const { return server_; }

 private:
  // Each control packet carries a fresh token counted up from 0: LISTEN gets 1, the first
  // KEEP_ALIVE 2, and LEAVE the next number after that.
  void _send(poc::ControlType type) {
    poc::ControlPacket p;
    p.type = type;
    p.uid = member_->uin();
    p.token = ++token_;
    send_control(socket_.get(), p, server_);
  }
  // Drops datagrams not from the server and ones longer than kMaxDatagram. The receive buffer is
  // one byte larger, so an oversize datagram arrives with len kMaxDatagram + 1. Only RTP with the
  // Opus payload type reaches the member, stamped with the loop clock's time.
  void _on_recv(UdpSocket*, const char* data, int len, const SocketAddress& from) {
    if (from != server_ || static_cast<size_t>(len) > poc::kMaxDatagram) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    poc::RtpHeader h;
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
    if (poc::looks_like_rtp(bytes, static_cast<size_t>(len)) &&
        poc::parse_rtp(bytes, static_cast<size_t>(len), &h, &payload, &payload_len) &&
        h.payload_type == poc::kOpusPayloadType) {
      member_->_on_voice(h.ssrc, h.marker, payload, payload_len,
                         member_->loop_->clock().now_ms());
    }
  }

  // Not owned; the SimMember owns this Listen and clears its listens in its own destructor.
  SimMember* member_;
  std::unique_ptr<UdpSocket> socket_;
  SocketAddress server_;
  uint32_t token_ = 0;
  int64_t last_keepalive_ = 0;
};

// One talk burst: TALK_START, a frame every 20 ms (TALK_START again every second), then
// TALK_END three times. A TALK_DENY ends it early.
class SimMember::Talk : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Fills the TALK_START template once and reuses it for the refreshes. The first seq and
  // timestamp are drawn from the member's seeded generator, so runs with the same seed repeat.
  // TALK_START is sent at once, and the first RTP frame follows on the first timer fire.
  Talk(SimMember* member, std::unique_ptr<UdpSocket> socket, const SocketAddress& server,
       uint8_t recv_type, uint32_t recv_id, uint8_t enable_bid, size_t frames)
      : member_(member), socket_(std::move(socket)), server_(server), frames_(frames) {
    start_.type = poc::ControlType::kTalkStart;
    start_.uid = member->uin();
    start_.recv_type = recv_type;
    start_.recv_id = recv_id;
    start_.enable_bid = enable_bid;
    seq_ = static_cast<uint16_t>(member->rng_());
    timestamp_ = static_cast<uint32_t>(member->rng_());
    socket_->signal_recv.connect(this, &Talk::_on_recv);
    send_control(socket_.get(), start_, server_);
    EventLoop* loop = member->loop_;
    timer_ = loop->new_timer_watcher([this](EventLoop*, TimerWatcher*, void*) { _on_frame(); },
                                     nullptr, true);
    loop->timer_start(timer_, 20);
  }
  // The timer is deleted first so _on_frame cannot fire again. A burst cut short by reset or
  // replacement still sends its TALK_END copies.
  ~Talk() override {
    member_->loop_->delete_timer_watcher(timer_);
    if (!done_) _end();
  }
  bool done() const { return done_; }
  uint32_t target() const { return start_.recv_id; }

 private:
  // The fire after the last frame sends TALK_END, and later fires return on done_ until the member
  // drops the Talk on tick. Packets cycle through the clip, so 250 frames of a 100-packet clip
  // play it 2.5 times. TALK_START is sent again at frames 50, 100 and so on, with token set to the
  // frame count. Only frame 0 carries the marker bit.
  void _on_frame() {
    if (done_) return;
    if (sent_ >= frames_) return _end();
    if (sent_ > 0 && sent_ % kTalkRefreshFrames == 0) {
      start_.token = static_cast<uint32_t>(sent_);
      send_control(socket_.get(), start_, server_);
    }
    const auto& packet = member_->speech_->packets[sent_ % member_->speech_->packets.size()];
    poc::RtpHeader h;
    h.marker = sent_ == 0;
    h.seq = seq_;
    h.timestamp = timestamp_;
    h.ssrc = member_->uin();
    poc::write_rtp(h, packet.data(), packet.size(), rtp_);
    socket_->send(reinterpret_cast<const char*>(rtp_.data()), rtp_.size(), server_);
    ++member_->packets_sent_;
    // The seq of the last frame really sent goes into TALK_END; it stays 0 when the burst ends
    // before any frame.
    last_seq_ = seq_;
    ++seq_;
    timestamp_ += poc::kRtpTicksPerFrame;
    ++sent_;
  }
  // done_ is set first, so the timer, the destructor and a later TALK_DENY cannot send TALK_END a
  // second time.
  void _end() {
    done_ = true;
    poc::ControlPacket end;
    end.type = poc::ControlType::kTalkEnd;
    end.uid = member_->uin();
    end.last_seq = last_seq_;
    for (int i = 0; i < kTalkEndCopies; ++i) send_control(socket_.get(), end, server_);
  }
  // Only well-formed control packets from the server count; a TALK_DENY ends a running burst at
  // once.
  void _on_recv(UdpSocket*, const char* data, int len, const SocketAddress& from) {
    poc::ControlPacket p;
    if (from != server_ ||
        !poc::parse_control(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len), &p)) {
      return;
    }
    if (p.type == poc::ControlType::kTalkDeny && !done_) {
      LOG_INFO << "SimMember: " << member_->uin() << " denied the floor of " << start_.recv_id;
      _end();
    }
  }

  SimMember* member_;
  std::unique_ptr<UdpSocket> socket_;
  SocketAddress server_;
  poc::ControlPacket start_;
  // Frames to send before ending the burst.
  size_t frames_;
  size_t sent_ = 0;
  uint16_t seq_ = 0;
  uint16_t last_seq_ = 0;
  uint32_t timestamp_ = 0;
  bool done_ = false;
  TimerWatcher* timer_ = nullptr;
  std::vector<uint8_t> rtp_;
};

// The generator is seeded with seed XOR uin, so members that share one scenario seed draw
// different sequences.
SimMember::SimMember(EventLoop* loop, const Member& config, std::string bind_ip,
                     std::shared_ptr<const Speech> speech, uint32_t seed)
    : loop_(loop), config_(config), bind_ip_(std::move(bind_ip)), speech_(std::move(speech)),
      rng_(seed ^ config.uin), status_(config.status) {}

// The talk is ended before the listens, so TALK_END goes out before the LEAVEs.
SimMember::~SimMember() {
  talk_.reset();
  listens_.clear();
}

// The new Listen is built, and sends LISTEN, before the old one under the same key is destroyed
// and sends LEAVE from its own socket.
bool SimMember::listen(const std::string& key, const SocketAddress& media) {
  PTT_DCHECK(loop_->is_loop_thread());
  auto socket = open_socket(loop_, bind_ip_);
  if (!socket) {
    LOG_ERROR << "SimMember: " << config_.uin << " cannot open a socket to listen on " << key;
    return false;
  }
  listens_[key] = std::make_unique<Listen>(this, std::move(socket), media);
  return true;
}

// Erasing a key that is not there does nothing.
void SimMember::unlisten(const std::string& key) {
  PTT_DCHECK(loop_->is_loop_thread());
  listens_.erase(key);
}

std::vector<std::string> SimMember::listens() const {
  std::vector<std::string> out;
  for (const auto& l : listens_) out.push_back(l.first);
  return out;
}

// The running Talk is reset before the new socket opens, so the old burst's TALK_END goes out
// before the new TALK_START. When the socket fails, the member is left not talking.
bool SimMember::talk(uint8_t recv_type, uint32_t recv_id, uint8_t enable_bid,
                     const SocketAddress& media, int64_t length_ms) {
  PTT_DCHECK(loop_->is_loop_thread());
  if (!speech_) return false;
  talk_.reset();
  auto socket = open_socket(loop_, bind_ip_);
  if (!socket) {
    LOG_ERROR << "SimMember: " << config_.uin << " cannot open a socket to talk";
    return false;
  }
  // A chosen length cuts the clip short or repeats it.
  const size_t frames = length_ms > 0 ? static_cast<size_t>((length_ms + 19) / 20) : speech_->packets.size();
  // frames rounds up to whole 20 ms frames: 50 ms gives 3 and 40 ms gives 2. A length of 0 or less
  // plays the clip once.
  talk_ = std::make_unique<Talk>(this, std::move(socket), media, recv_type, recv_id, enable_bid,
                                 frames);
  ++bursts_sent_;
  return true;
}

void SimMember::stop_talk() {
  PTT_DCHECK(loop_->is_loop_thread());
  talk_.reset();
}

// A Talk that has sent TALK_END stays in talk_ until the next tick but already counts as not
// talking.
bool SimMember::talking() const { return talk_ && !talk_->done(); }

// Returns 0 for a finished Talk that has not been reset yet, too.
uint32_t SimMember::talk_target() const { return talking() ? talk_->target() : 0; }

void SimMember::tick(int64_t now) {
  PTT_DCHECK(loop_->is_loop_thread());
  if (talk_ && talk_->done()) talk_.reset();
  for (auto& l : listens_) l.second->tick(now);
}

// Drops voice whose ssrc is the member's own uin. A new burst is counted, and last_burst cleared,
// when the packet has the marker bit, is the talker's first packet, or comes more than kBurstGapMs
// after the one before.
void SimMember::_on_voice(uint32_t talker, bool marker, const uint8_t* payload, size_t len,
                          int64_t now) {
  if (talker == config_.uin) return;
  Heard& h = heard_[talker];
  if (!h.decoder) h.decoder = std::make_unique<poc::OpusFrameDecoder>();
  if (marker || h.last_ms == 0 || now - h.last_ms > kBurstGapMs) {
    ++h.bursts;
    h.last_burst.clear();
  }
  h.last_ms = now;
  ++h.packets;
  h.bytes += len;
  int16_t pcm[kFrame];
  // A packet that fails to decode is still counted in packets and bytes above but adds no samples.
  if (!h.decoder->ok() || !h.decoder->decode(payload, len, pcm)) return;
  for (int16_t s : pcm) h.sum_squares += static_cast<double>(s) * s;
  h.samples += kFrame;
  // last_burst stops growing at kMaxKeptSamples (320000 samples, or 1000 frames), while the
  // counters keep going.
  if (h.last_burst.size() + kFrame <= kMaxKeptSamples) {
    h.last_burst.insert(h.last_burst.end(), pcm, pcm + kFrame);
  }
}

}  // namespace sim
}  // namespace ptt
