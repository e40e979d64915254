// SignallingPeer: receive thread, rules and record.
#include "signalling/signalling_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ptt/protocal_msg.pb.h"
#include "server_messages.h"

namespace ptt {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Binding port 0 lets the kernel choose a free port, which getsockname then reads back; on failure
// the socket is closed, -1 is returned and *port is left unchanged.
int bind_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t alen = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// cmd goes in the high 32 bits and seq in the low 32 bits, so each pair gets its own counter; cmd
// 17 with seq 5 gives 0x1100000005.
uint64_t copy_key(uint32_t cmd, uint32_t seq) { return (uint64_t{cmd} << 32) | seq; }

}  // namespace

SignallingPeer::SignallingPeer(std::function<int64_t()> clock_ms) : m_clock(std::move(clock_ms)) {
  // Without a supplied clock, time stamps count milliseconds of the steady clock since
  // construction.
  if (!m_clock) {
    const auto start = SteadyClock::now();
    m_clock = [start] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
          .count();
    };
  }
  m_fd = bind_loopback(&m_port);
  m_other_fd = bind_loopback(&m_other_port);
  // A non-blocking pipe keeps _wake from blocking and lets the drain loop in _run stop once the
  // pipe is empty.
  if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
  // The ping rule is installed before the thread starts, so even the first ping is answered.
  set_ping_reply(1, "peer-key");
  // The thread starts only when both sockets and the pipe exist; otherwise nothing is received,
  // and ok() reports only socket failures.
  if (ok() && m_wake[0] >= 0) m_thread = std::thread([this] { _run(); });
}

// m_stop is set under the lock and the pipe is then written, so a thread blocked in poll without a
// timeout wakes and returns; descriptors are closed only after the join.
SignallingPeer::~SignallingPeer() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  _wake();
  if (m_thread.joinable()) m_thread.join();
  for (int fd : {m_fd, m_other_fd, m_wake[0], m_wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void SignallingPeer::set_rule(uint32_t cmd, PeerRule rule) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rules[cmd] = std::move(rule);
}

void SignallingPeer::clear_rule(uint32_t cmd) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rules.erase(cmd);
}

void SignallingPeer::set_ping_reply(int32_t ret, const std::string& session_key) {
  // ret and session_key are captured by value because the responder runs later on the receive
  // thread.
  set_rule(17, PeerRule::answer(
                   [ret, session_key](const PeerPacket&) {
                     return server_msg::ping_rsp(ret, session_key);
                   },
                   18));
}

// A client port of 0 means no datagram has arrived yet.
bool SignallingPeer::has_client() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_client_port != 0;
}

bool SignallingPeer::push(uint32_t cmd, uint32_t seq, const std::string& payload) {
  return _send_to_client(m_fd, MmHeader::frame(cmd, seq, payload));
}

bool SignallingPeer::send_raw(const std::string& bytes) { return _send_to_client(m_fd, bytes); }

bool SignallingPeer::send_raw_from_other_port(const std::string& bytes) {
  return _send_to_client(m_other_fd, bytes);
}

std::vector<PeerPacket> SignallingPeer::received() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}

std::vector<PeerPacket> SignallingPeer::received(uint32_t cmd) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<PeerPacket> out;
  for (const auto& p : m_received) {
    // Datagrams with a bad header never match a cmd, whatever their header fields hold.
    if (p.header_ok && p.header.cmd == cmd) out.push_back(p);
  }
  return out;
}

size_t SignallingPeer::count(uint32_t cmd) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<size_t>(std::count_if(m_received.begin(), m_received.end(), [cmd](const auto& p) {
    return p.header_ok && p.header.cmd == cmd;
  }));
}

void SignallingPeer::clear_received() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_received.clear();
}

bool SignallingPeer::wait_until(const std::function<bool(const std::vector<PeerPacket>&)>& pred,
                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate runs with m_mutex held and is rechecked after each recorded datagram, so it must
  // not call methods of the peer.
  return m_changed.wait_for(lock, timeout, [&] { return pred(m_received); });
}

bool SignallingPeer::wait_for_count(uint32_t cmd, size_t n, std::chrono::milliseconds timeout) {
  return wait_until(
      [cmd, n](const std::vector<PeerPacket>& all) {
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [cmd](const auto& p) {
                 return p.header_ok && p.header.cmd == cmd;
               })) >= n;
      },
      timeout);
}

// The address is copied under the lock and sent outside it; a partial send counts as failure.
bool SignallingPeer::_send_to_client(int fd, const std::string& bytes) {
  sockaddr_in to{};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_client_port == 0) return false;
    to.sin_family = AF_INET;
    to.sin_port = htons(m_client_port);
    if (::inet_pton(AF_INET, m_client_ip.c_str(), &to.sin_addr) != 1) return false;
  }
  const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof(to));
  return n == static_cast<ssize_t>(bytes.size());
}

void SignallingPeer::_wake() {
  if (m_wake[1] < 0) return;
  const char b = 1;
  // A full pipe already guarantees a wake-up.
  (void)!::write(m_wake[1], &b, 1);
}

void SignallingPeer::_on_datagram(const char* data, size_t len, const std::string& ip,
                                  uint16_t port) {
  PeerPacket pkt;
  pkt.from_ip = ip;
  pkt.from_port = port;
  MmHeader header;
  // Bad datagrams are recorded as such, without the client-side error lines.
  pkt.header_ok = server_msg::peek_frame(data, len, &header);
  if (pkt.header_ok) {
    pkt.header = header;
    pkt.payload.assign(data + header.header_len, header.payload_len());
  } else {
    pkt.payload.assign(data, len);
  }

  std::unique_lock<std::mutex> lock(m_mutex);
  pkt.at_ms = m_clock();
  // Each datagram replaces the client address, so pushes go to whoever sent last.
  m_client_ip = ip;
  m_client_port = port;
  m_received.push_back(pkt);
  m_changed.notify_all();

  if (!pkt.header_ok) return;
  auto it = m_rules.find(pkt.header.cmd);
  if (it == m_rules.end()) return;
  const PeerRule& rule = it->second;
  // Copies are counted even for silent rules. With ignore_first 1, the first copy reaches 1, which
  // is not above 1, so it goes unanswered; the resend reaches 2 and is answered.
  int& copies = m_copies[copy_key(pkt.header.cmd, pkt.header.seq)];
  ++copies;
  if (rule.mode == PeerRule::Mode::kSilent || copies <= rule.ignore_first || !rule.responder) {
    return;
  }
  // The rule's fields are copied before unlocking, since set_rule may replace the rule while the
  // responder runs.
  const PeerRule::Responder responder = rule.responder;
  const uint32_t reply_cmd = rule.reply_cmd != 0 ? rule.reply_cmd : pkt.header.cmd;
  const PeerRule::Mode mode = rule.mode;
  const int64_t delay_ms = rule.delay_ms;
  lock.unlock();

  // Responders run without the lock so they may call back into the peer.
  const std::string reply = MmHeader::frame(reply_cmd, pkt.header.seq, responder(pkt));
  // The delay counts from the moment the responder returns. kTwice queues two identical entries
  // that fall due together.
  Outgoing out{SteadyClock::now() + std::chrono::milliseconds(delay_ms),
               mode == PeerRule::Mode::kFromOtherPort, reply};
  lock.lock();
  m_outgoing.push_back(out);
  if (mode == PeerRule::Mode::kTwice) m_outgoing.push_back(out);
}

void SignallingPeer::_run() {
  // 65536 bytes hold any UDP datagram.
  std::vector<char> buf(65536);
  for (;;) {
    int timeout_ms = -1;
    std::vector<Outgoing> ready;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop) return;
      const auto now = SteadyClock::now();
      // Outgoing entries are sent in the order they were queued once due.
      auto keep = m_outgoing.begin();
      // One pass moves due entries to ready and compacts the rest in place.
      for (auto& o : m_outgoing) {
        if (o.due <= now) {
          ready.push_back(std::move(o));
        } else {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(o.due - now).count() + 1;
          timeout_ms = timeout_ms < 0 ? static_cast<int>(left)
                                      : std::min(timeout_ms, static_cast<int>(left));
          *keep++ = std::move(o);
        }
      }
      m_outgoing.erase(keep, m_outgoing.end());
    }
    // Answers are sent outside the lock.
    for (const auto& o : ready) _send_to_client(o.from_other ? m_other_fd : m_fd, o.bytes);
    if (!ready.empty()) continue;  // answers queued meanwhile get their turn at once

    pollfd fds[3] = {{m_fd, POLLIN, 0}, {m_other_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    const int n = ::poll(fds, 3, timeout_ms);
    // Any poll error other than EINTR ends the thread for good; a return of 0 means a timeout,
    // after which the loop sends whatever is due.
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[2].revents & POLLIN) {
      char drain[64];
      while (::read(m_wake[0], drain, sizeof(drain)) > 0) {
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof(from);
      // Each ready socket yields at most one datagram per round; MSG_DONTWAIT keeps the call from
      // blocking.
      const ssize_t got = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &flen);
      if (got < 0) continue;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
      _on_datagram(buf.data(), static_cast<size_t>(got), ip, ntohs(from.sin_port));
    }
  }
}

}  // namespace ptt
