// SocketAddress, the socket helpers and UdpSocket on loopback.
#include "base/udp_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/dcheck.h"
#include "loop_thread.h"
#include "wait_for.h"

namespace ptt {
namespace {

using ptt_test::LoopThread;
using ptt_test::wait_for;

// Each row builds an address from text and a port, then checks the family, validity, platform
// length and printed form. Family 0 marks text that does not parse as a numeric IPv4 or IPv6
// address: a host name, empty text, an out-of-range octet and a trailing space.
TEST(SocketAddress, ParsesTextAndComparesItLiterally) {
  // The expected results for one input: family is 0 and len is 0 when the text does not parse.
  struct Row {
    const char* ip;
    uint16_t port;
    int family;
    bool valid;
    socklen_t len;
  };
  // A parsed IPv4 address with port 0 still has AF_INET and the full length but is invalid, so a
  // zero port alone makes an address invalid. The IPv4-mapped form stays AF_INET6.
  const Row rows[] = {
      {"127.0.0.1", 22346, AF_INET, true, sizeof(sockaddr_in)},
      {"::1", 80, AF_INET6, true, sizeof(sockaddr_in6)},
      {"::ffff:127.0.0.1", 80, AF_INET6, true, sizeof(sockaddr_in6)},
      {"127.0.0.1", 0, AF_INET, false, sizeof(sockaddr_in)},
      {"localhost", 80, 0, false, 0},
      {"", 80, 0, false, 0},
      {"256.1.1.1", 80, 0, false, 0},
      {"127.0.0.1 ", 80, 0, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ip);
    SocketAddress a(row.ip, row.port);
    EXPECT_EQ(a.family(), row.family);
    EXPECT_EQ(a.is_valid(), row.valid);
    EXPECT_EQ(a.sockaddr_len(), row.len);
    // to_string joins the text exactly as given, even unparsed text, with a colon and the port. So
    // "localhost" with 80 prints "localhost:80", and the empty text prints ":80".
    EXPECT_EQ(a.to_string(), std::string(row.ip) + ":" + std::to_string(row.port));
    // sockaddr() is only checked for rows that parsed; for the others the test makes no claim
    // about it.
    if (row.family != 0) {
      EXPECT_EQ(a.sockaddr()->sa_family, row.family);
    }
  }
  // A default-constructed address is invalid and prints as an empty ip with port 0.
  SocketAddress empty;
  EXPECT_FALSE(empty.is_valid());
  EXPECT_EQ(empty.to_string(), ":0");
  // Inequality is textual: the same binary address written differently differs.
  EXPECT_FALSE(SocketAddress("10.0.0.1", 5) != SocketAddress("10.0.0.1", 5));
  EXPECT_TRUE(SocketAddress("10.0.0.1", 5) != SocketAddress("10.0.0.1", 6));
  // "::1" and its long form are the same binary address, yet != reports them as different.
  EXPECT_TRUE(SocketAddress("::1", 5) != SocketAddress("0:0:0:0:0:0:0:1", 5));
}

// Round trip through the platform struct: for already canonical text, from_sockaddr must give back
// the same ip, port, family and length.
TEST(SocketAddress, FromPlatformAddressGivesTheCanonicalText) {
  const char* texts[] = {"0.0.0.0", "255.255.255.255", "10.0.100.9", "192.168.1.20",
                         "::1",     "fe80::1:2"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    SocketAddress parsed(text, 4242);
    SocketAddress back = SocketAddress::from_sockaddr(parsed.sockaddr(), parsed.sockaddr_len());
    EXPECT_EQ(back.ip(), text);
    EXPECT_EQ(back.port(), 4242);
    EXPECT_EQ(back.family(), parsed.family());
    EXPECT_EQ(back.sockaddr_len(), parsed.sockaddr_len());
  }
  // A family that is neither AF_INET nor AF_INET6 gives an invalid address, even with a full-size
  // buffer.
  sockaddr_storage unknown{};
  unknown.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&unknown), sizeof(unknown))
                   .is_valid());
}

// A bound, non-blocking loopback socket and its port.
struct Endpoint {
  // Binding to port 0 lets the kernel choose a free port, which local_port reads back. A nonzero
  // port shows that the bind took effect.
  Endpoint() {
    fd = create_udp_socket(true);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(bind_socket(fd, "127.0.0.1", 0), 0);
    // Non-blocking mode makes a receive with nothing queued return at once, with 0, instead of
    // waiting.
    EXPECT_EQ(set_nonblocking(fd, true), 0);
    port = local_port(fd);
    EXPECT_NE(port, 0);
  }
  SocketAddress address() const { return SocketAddress("127.0.0.1", port); }
  int fd;
  uint16_t port;
};

// The helpers return the byte count on success, 0 when the call would block and -1 on error.
TEST(SocketHelpers, ResultConvention) {
  Endpoint a;
  Endpoint b;
  char buf[16];
  // Nothing has been sent to a yet, so on a non-blocking socket both receives report 0 rather than
  // -1.
  EXPECT_EQ(sock_recvfrom(a.fd, buf, sizeof(buf), nullptr, nullptr), 0);  // would block
  EXPECT_EQ(sock_recv(a.fd, buf, sizeof(buf)), 0);
  EXPECT_EQ(bind_socket(b.fd, "not an ip", 0), -1);
  EXPECT_EQ(bind_socket(b.fd, "::1", 0), -1);  // IPv4 only
  EXPECT_EQ(sock_sendto(b.fd, "hi", 2, a.address()), 2);
  EXPECT_EQ(sock_sendto(b.fd, "", 0, a.address()), -1);  // zero bytes count as failure
  EXPECT_EQ(sock_sendto(b.fd, "hi", 2, SocketAddress("::1", 1)), -1);  // wrong family
  // The loopback datagram arrives asynchronously, so the receive is polled until it returns the 2
  // bytes sent above.
  ASSERT_TRUE(wait_for([&] { return sock_recv(a.fd, buf, sizeof(buf)) == 2; }));
  // An invalid descriptor gives -1.
  EXPECT_EQ(sock_send(-1, "x", 1), -1);
  close_socket(a.fd);
  close_socket(b.fd);
}

// Records what arrives on a UdpSocket.
class Sink : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Slot for signal_recv, called on the loop thread while the test thread polls count(). The mutex
  // guards the vectors shared by the two threads.
  void _slot_recv(UdpSocket*, const char* data, int len, const SocketAddress& from) {
    std::lock_guard<std::mutex> lock(mu);
    datagrams.emplace_back(data, static_cast<size_t>(len));
    // Reads the byte just past the data: this stays true only if every delivered buffer has a zero
    // right after its len bytes.
    terminated = terminated && data[len] == '\0';
    senders.push_back(from.to_string());
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return datagrams.size();
  }
  std::mutex mu;
  std::vector<std::string> datagrams;
  std::vector<std::string> senders;
  // Starts true and can only turn false, so one unterminated buffer shows at the end.
  bool terminated = true;
};

// With a receive buffer of 8, the 10-byte datagram arrives as its first 8 bytes, "01234567". Each
// buffer is zero-terminated, and the sender is reported as the peer's bound address.
TEST(UdpSocket, ReceivesWithSenderAndTrailingZeroAndCutsAtTheBufferSize) {
  LoopThread lt;
  lt.start();
  Endpoint local, peer;
  Sink sink;
  std::unique_ptr<UdpSocket> socket;
  // Creation, connection and buffer size are all done on the loop thread and complete before any
  // datagram is sent.
  lt.sync([&] {
    socket = std::make_unique<UdpSocket>(&lt.loop, local.fd);
    socket->signal_recv.connect(&sink, &Sink::_slot_recv);
    socket->set_recv_buffer_size(8);
  });
  EXPECT_EQ(sock_sendto(peer.fd, "hello", 5, local.address()), 5);
  EXPECT_EQ(sock_sendto(peer.fd, "0123456789", 10, local.address()), 10);
  ASSERT_TRUE(wait_for([&] { return sink.count() == 2; }));
  EXPECT_EQ(sink.datagrams, (std::vector<std::string>{"hello", "01234567"}));
  EXPECT_TRUE(sink.terminated);
  EXPECT_EQ(sink.senders[0], peer.address().to_string());
  // The socket is destroyed on the loop thread, where it was created.
  lt.sync([&] { socket.reset(); });
  close_socket(peer.fd);
}

TEST(UdpSocket, BurstLongerThanOneEventArrivesWholeAndInOrder) {
  LoopThread lt;
  lt.start();
  Endpoint local, peer;
  Sink sink;
  std::unique_ptr<UdpSocket> socket;
  // More datagrams than three readable events may read at the per-event cap, so delivery needs
  // several events.
  constexpr int kCount = 3 * UdpSocket::kMaxReadsPerEvent + 5;
  // Sending inside sync keeps the loop thread busy. All datagrams therefore sit in the kernel
  // before the socket handles its first readable event.
  lt.sync([&] {
    socket = std::make_unique<UdpSocket>(&lt.loop, local.fd);
    socket->signal_recv.connect(&sink, &Sink::_slot_recv);
    // Queued in the kernel before the loop looks: several readable events' worth.
    for (int i = 0; i < kCount; ++i) {
      std::string d = std::to_string(i);
      ASSERT_EQ(sock_sendto(peer.fd, d.data(), d.size(), local.address()),
                static_cast<int>(d.size()));
    }
  });
  ASSERT_TRUE(wait_for([&] { return sink.count() == kCount; }));
  // Whole and in order: datagram i must carry the text of i.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(sink.datagrams[i], std::to_string(i));
  lt.sync([&] { socket.reset(); });
  close_socket(peer.fd);
}

TEST(UdpSocket, WouldBlockQueuesInOrderAndDrainsBackToReadOnly) {
  LoopThread lt;
  lt.start();
  Endpoint local, peer;
  // The kernel never reports "would block" on loopback: the first kBlocked attempts do.
  constexpr int kBlocked = 3;
  std::atomic<int> attempts{0};
  // Replaces the real send; attempts 0, 1 and 2 report "would block" by returning 0.
  auto send_fn = [&](int fd, const char* data, size_t len, const SocketAddress& to) {
    if (attempts++ < kBlocked) return 0;
    return sock_sendto(fd, data, len, to);
  };
  std::unique_ptr<UdpSocket> socket;
  std::vector<int> results;
  std::vector<int> watched;
  lt.sync([&] {
    socket = std::make_unique<UdpSocket>(&lt.loop, local.fd, send_fn);
    for (const char* d : {"one", "two", "three"}) {
      // send returns the full length for a queued datagram too. Trace: "one" hits attempt 0 and is
      // queued (3). "two" retries "one" at attempt 1, still blocked, and queues (3). "three" does
      // the same at attempt 2 (5).
      results.push_back(socket->send(d, std::strlen(d), peer.address()));
      watched.push_back(socket->watched_events());
    }
  });
  // Each later send first tries the head of the queue, which still blocks, and queues behind
  // it; the first writable event then drains the queue in order.
  EXPECT_EQ(results, (std::vector<int>{3, 3, 5}));
  // The first queued datagram adds write interest to the read interest.
  EXPECT_EQ(watched[0], kEventRead | kEventWrite);
  char buf[16];
  std::vector<std::string> got;
  // Attempts 3 to 5 are real sends on the writable event; the peer polls until all three datagrams
  // are in.
  ASSERT_TRUE(wait_for([&] {
    int n = sock_recvfrom(peer.fd, buf, sizeof(buf), nullptr, nullptr);
    if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
    return got.size() == 3;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  // After the queue drains, write interest is dropped again. This happens on the loop thread,
  // hence the poll.
  ASSERT_TRUE(wait_for([&] { return socket->watched_events() == kEventRead; }));
  lt.sync([&] {
    EXPECT_EQ(socket->queued(), 0u);
    // With the queue empty a send goes straight out.
    EXPECT_EQ(socket->send("four", 4, peer.address()), 4);
    socket.reset();
  });
  close_socket(peer.fd);
}

// Trace: "a" hits attempt 0 and is queued (1). "b" flushes "a" at attempt 1, which fails, so "a"
// is dropped and "b" gets -1 unqueued. "c" is a real send at attempt 2. "d" fails for real at
// attempt 3.
TEST(UdpSocket, ErrorWhileFlushingDropsThatDatagramAndFailsTheSend) {
  LoopThread lt;
  lt.start();
  Endpoint local, peer;
  // attempt 0 blocks (queues "a"), attempt 1 fails (flushing "a"), then real sends.
  std::atomic<int> attempts{0};
  auto send_fn = [&](int fd, const char* data, size_t len, const SocketAddress& to) {
    int n = attempts++;
    if (n == 0) return 0;
    if (n == 1) return -1;
    return sock_sendto(fd, data, len, to);
  };
  lt.sync([&] {
    // On the stack inside sync, so the socket is created and destroyed on the loop thread before
    // sync returns.
    UdpSocket socket(&lt.loop, local.fd, send_fn);
    EXPECT_EQ(socket.send("a", 1, peer.address()), 1);
    EXPECT_EQ(socket.send("b", 1, peer.address()), -1);  // "a" failed: "b" neither sent nor queued
    EXPECT_EQ(socket.queued(), 0u);
    EXPECT_EQ(socket.send("c", 1, peer.address()), 1);
    EXPECT_EQ(socket.send("d", 1, SocketAddress("::1", 9)), -1);  // real error: wrong family
  });
  char buf[4];
  // Only "c" reaches the peer. The following receive returning 0 shows that "a", "b" and "d" never
  // arrived.
  ASSERT_TRUE(wait_for([&] { return sock_recv(peer.fd, buf, sizeof(buf)) == 1; }));
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(sock_recv(peer.fd, buf, sizeof(buf)), 0);  // nothing else arrived
  close_socket(peer.fd);
}

// The slot destroys the socket during its own signal. Three datagrams are waiting, yet only one
// call may happen, so reading must stop once the socket is gone.
TEST(UdpSocket, ReceiverMayDestroyTheSocketInsideTheSignal) {
  LoopThread lt;
  lt.start();
  Endpoint local, peer;
  struct Killer : sigslot::has_slots<> {
    void _slot_recv(UdpSocket*, const char*, int, const SocketAddress&) {
      ++calls;
      socket.reset();
    }
    std::unique_ptr<UdpSocket> socket;
    std::atomic<int> calls{0};
  } killer;
  lt.sync([&] {
    killer.socket = std::make_unique<UdpSocket>(&lt.loop, local.fd);
    killer.socket->signal_recv.connect(&killer, &Killer::_slot_recv);
  });
  for (int i = 0; i < 3; ++i) sock_sendto(peer.fd, "x", 1, local.address());
  ASSERT_TRUE(wait_for([&] { return killer.calls.load() == 1; }));
  // Two more round trips through the loop thread give it time to deliver any further datagram
  // before the count is checked.
  lt.sync();
  lt.sync();
  EXPECT_EQ(killer.calls, 1);
  close_socket(peer.fd);
}

#if PTT_DCHECKS
// With dchecks on, calling send from a thread other than the running loop's thread fails the
// is_loop_thread check.
TEST(UdpSocketDeathTest, SendFromAnotherThreadWhileTheLoopRunsIsCaught) {
  // The threadsafe style runs the death statement in a freshly started process; here the statement
  // itself starts a loop thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LoopThread lt;
        lt.start();
        Endpoint local;
        UdpSocket socket(&lt.loop, local.fd);
        socket.send("x", 1, SocketAddress("127.0.0.1", 9));
      },
      "PTT_DCHECK failed: .*is_loop_thread");
}
#endif

}  // namespace
}  // namespace ptt
