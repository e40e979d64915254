// UdpSocket: a non-blocking UDP socket driven by an EventLoop, with a receive signal and a
// queue for datagrams that could not be sent at once.
//
// Thread: receive, flush, send and set_recv_buffer_size belong to the loop thread (checked).
// Construction and destruction may happen on any thread while the loop is not dispatching
// this socket; destruction from the loop thread (even inside signal_recv) is fine.
// Owns: the descriptor, its IOWatcher, the receive buffer and the queued datagrams. Queued
// datagrams still unsent at destruction are dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/sigslot.h"
#include "base/socket.h"

namespace ptt {

class UdpSocket {
 public:
  static constexpr size_t kDefaultRecvBufferSize = 1472;
  // Datagrams taken per readable event at most; the rest wait for the next pass.
  static constexpr int kMaxReadsPerEvent = 32;
  // Sends one datagram with sock_sendto's result rule (count, 0 = would block, -1 = error).
  // A seam for tests: loopback UDP never reports "would block" by itself.
  using SendFn = std::function<int(int fd, const char* data, size_t len, const SocketAddress& to)>;

  // Takes ownership of fd: created, bound and non-blocking. Starts watching it for reading.
  // send_fn: nullptr = sock_sendto.
  UdpSocket(EventLoop* loop, int fd, SendFn send_fn = nullptr);
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // (socket, data, length, sender), once per datagram in arrival order. data is valid during
  // the emission only and has a zero byte behind the datagram.
  sigslot::signal<UdpSocket*, const char*, int, const SocketAddress&> signal_recv;

  // Largest datagram that is received whole; longer ones are cut to this size.
  void set_recv_buffer_size(size_t n);
  // len when sent or queued, -1 on error. Queued datagrams go out first, in order.
  int send(const char* data, size_t len, const SocketAddress& to);

  int fd() const { return _fd; }
  // Loop thread: datagrams waiting for the socket to become writable.
  size_t queued() const { return _queue.size(); }
  // Any thread: the event bits the socket asked its loop to watch (kEventRead/kEventWrite).
  int watched_events() const { return _watcher->events.load(); }

 private:
  struct Datagram {
    std::string bytes;
    SocketAddress to;
  };
  enum class Flush { kEmpty, kWouldBlock, kError };

  void _on_event(int events);
  void _on_readable();
  Flush _flush_queue();
  void _enqueue(const char* data, size_t len, const SocketAddress& to);

  EventLoop* _loop;
  int _fd;
  SendFn _send_fn;
  IOWatcher* _watcher;
  std::vector<char> _buffer;  // one spare byte for the terminating zero
  std::deque<Datagram> _queue;
  bool* _destroyed = nullptr;  // set while _on_readable runs
};

}  // namespace ptt
