// SignallingPeer: a fake signalling server on a loopback UDP port, for tests and local tools.
// Thread: one receive thread of its own (poll on plain blocking sockets); every public method
// may be called from any thread. It decodes each client datagram (MmHeader + payload), records
// it with a time stamp, and answers requests by rule: answer, stay silent, answer late, answer
// twice, answer from a second port. Pushes and raw datagrams can be sent at any time.
// Owns: both sockets, the thread, the record. The destructor stops and joins the thread;
// delayed answers still queued are dropped.
// Depends only on the framing and the generated message classes, not on the client under test.
//
//   SignallingPeer peer;                                  // 127.0.0.1, ephemeral port
//   peer.set_rule(517, PeerRule::answer([](const PeerPacket& req) {
//     GetGroupInfoReq m;
//     req.parse(&m);
//     return peer_msg::group_info_rsp(m.groupid(), "Alpha");
//   }));
//   PeerRule late = PeerRule::answer(...);  late.ignore_first = 1;   // answer the resend only
//   peer.set_rule(1024, late);
//   ... point the client at peer.ip() / peer.port() ...
//   peer.wait_for_count(517, 1, test_timeout(3000));
//   peer.push(2082, 0, peer_msg::sos_recv(66, "name", 3, 4, 5));   // once the client spoke
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ptt/mm_buffer.h"
#include "test_time.h"

namespace ptt {

using test::test_timeout;

// One datagram the peer received.
struct PeerPacket {
  int64_t at_ms = 0;        // peer clock at reception
  bool header_ok = false;   // the datagram carried a valid MmHeader
  MmHeader header;          // zero when !header_ok
  std::string payload;      // bytes behind the header (the whole datagram when !header_ok)
  std::string from_ip;
  uint16_t from_port = 0;

  template <class Message>
  bool parse(Message* msg) const {
    return msg->ParseFromString(payload);
  }
};

// How the peer answers one command id.
struct PeerRule {
  enum class Mode {
    kAnswer,         // one answer from the main port
    kSilent,         // never answer
    kTwice,          // the same answer two times
    kFromOtherPort,  // answer from the second socket (a wrong sender for the client)
  };
  // Builds the answer payload from the request.
  using Responder = std::function<std::string(const PeerPacket& request)>;

  Mode mode = Mode::kAnswer;
  Responder responder;
  uint32_t reply_cmd = 0;   // 0: the request's cmd
  int64_t delay_ms = 0;     // real-time delay before the answer leaves
  int ignore_first = 0;     // copies of one (cmd, seq) left unanswered first: retransmissions count

  static PeerRule answer(Responder r, uint32_t reply_cmd = 0) {
    PeerRule rule;
    rule.responder = std::move(r);
    rule.reply_cmd = reply_cmd;
    return rule;
  }
  static PeerRule silent() {
    PeerRule rule;
    rule.mode = Mode::kSilent;
    return rule;
  }
};

class SignallingPeer {
 public:
  // clock_ms gives the time stamps of the record (default: steady clock ms since construction).
  // Binds 127.0.0.1 on ephemeral ports. A ping (cmd 17) is answered by default with cmd 18,
  // Ret 1 and the session key "peer-key"; change it with set_ping_reply or set_rule(17, ...).
  explicit SignallingPeer(std::function<int64_t()> clock_ms = {});
  ~SignallingPeer();
  SignallingPeer(const SignallingPeer&) = delete;
  SignallingPeer& operator=(const SignallingPeer&) = delete;

  bool ok() const { return m_fd >= 0 && m_other_fd >= 0; }
  const std::string& ip() const { return m_ip; }
  uint16_t port() const { return m_port; }
  uint16_t other_port() const { return m_other_port; }

  // Rules, keyed by the request's cmd. A cmd without a rule is recorded and not answered.
  void set_rule(uint32_t cmd, PeerRule rule);
  void clear_rule(uint32_t cmd);
  void set_ping_reply(int32_t ret, const std::string& session_key);

  // The client's address is learnt from the last datagram it sent; these need one received.
  bool has_client() const;
  bool push(uint32_t cmd, uint32_t seq, const std::string& payload);  // framed, main port
  bool send_raw(const std::string& bytes);                             // as is, main port
  bool send_raw_from_other_port(const std::string& bytes);

  // The record, in arrival order.
  std::vector<PeerPacket> received() const;
  std::vector<PeerPacket> received(uint32_t cmd) const;
  size_t count(uint32_t cmd) const;
  void clear_received();

  // Waits (bounded) until pred holds for the record; false on time-out.
  bool wait_until(const std::function<bool(const std::vector<PeerPacket>&)>& pred,
                  std::chrono::milliseconds timeout);
  bool wait_for_count(uint32_t cmd, size_t n, std::chrono::milliseconds timeout);

 private:
  struct Outgoing {
    std::chrono::steady_clock::time_point due;
    bool from_other;
    std::string bytes;
  };

  void _run();
  void _on_datagram(const char* data, size_t len, const std::string& ip, uint16_t port);
  bool _send_to_client(int fd, const std::string& bytes);
  void _wake();

  std::string m_ip = "127.0.0.1";
  int m_fd = -1;
  int m_other_fd = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_port = 0;
  uint16_t m_other_port = 0;
  std::function<int64_t()> m_clock;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stop = false;
  std::map<uint32_t, PeerRule> m_rules;
  std::map<uint64_t, int> m_copies;  // datagrams per (cmd, seq), for ignore_first
  std::vector<PeerPacket> m_received;
  std::vector<Outgoing> m_outgoing;
  std::string m_client_ip;
  uint16_t m_client_port = 0;

  std::thread m_thread;
};

}  // namespace ptt
