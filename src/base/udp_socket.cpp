// UdpSocket: receive path and send queue.
#include "base/udp_socket.h"

#include "base/dcheck.h"

namespace ptt {

UdpSocket::UdpSocket(EventLoop* loop, int fd, SendFn send_fn)
    : _loop(loop),
      _fd(fd),
      _send_fn(send_fn ? std::move(send_fn) : SendFn(&sock_sendto)),
      _buffer(kDefaultRecvBufferSize + 1) {
  _watcher =
      _loop->new_io_watcher([](EventLoop*, IOWatcher*, int, int events,
                               void* data) { static_cast<UdpSocket*>(data)->_on_event(events); },
                            this);
  _loop->io_watcher_start(_watcher, _fd, kEventRead);
}

UdpSocket::~UdpSocket() {
  if (_destroyed != nullptr) *_destroyed = true;
  _loop->delete_io_watcher(_watcher);
  close_socket(_fd);
  signal_recv.disconnect_all();
}

void UdpSocket::set_recv_buffer_size(size_t n) {
  PTT_DCHECK(_loop->is_loop_thread() || !_loop->is_running());
  _buffer.assign(n + 1, 0);
}

void UdpSocket::_on_event(int events) {
  PTT_DCHECK(_loop->is_loop_thread());
  // Writable first: a receiver of signal_recv may destroy this socket, so reading comes last.
  if (events & kEventWrite) {
    _flush_queue();
    if (_queue.empty()) _loop->io_watcher_stop(_watcher, kEventWrite);
  }
  if (events & kEventRead) _on_readable();
}

void UdpSocket::_on_readable() {
  // Up to kMaxReadsPerEvent datagrams per event, in arrival order: under a burst (or a peer
  // that answers at once) this saves a poll per datagram. A receiver may destroy the socket
  // during the signal; the flag tells this loop to stop touching it.
  bool destroyed = false;
  _destroyed = &destroyed;
  for (int i = 0; i < kMaxReadsPerEvent; ++i) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const size_t room = _buffer.size() - 1;
    int n = sock_recvfrom(_fd, _buffer.data(), room, reinterpret_cast<struct sockaddr*>(&from),
                          &from_len);
    if (n == 0) break;    // drained
    if (n < 0) continue;  // a failed receive is ignored, as is an empty datagram
    _buffer[static_cast<size_t>(n)] = 0;
    signal_recv(
        this, _buffer.data(), n,
        SocketAddress::from_sockaddr(reinterpret_cast<const struct sockaddr*>(&from), from_len));
    if (destroyed) return;
  }
  _destroyed = nullptr;
}

UdpSocket::Flush UdpSocket::_flush_queue() {
  while (!_queue.empty()) {
    const Datagram& d = _queue.front();
    int r = _send_fn(_fd, d.bytes.data(), d.bytes.size(), d.to);
    if (r == 0) return Flush::kWouldBlock;
    _queue.pop_front();
    if (r < 0) return Flush::kError;
  }
  return Flush::kEmpty;
}

void UdpSocket::_enqueue(const char* data, size_t len, const SocketAddress& to) {
  _queue.push_back(Datagram{std::string(data, len), to});
  _loop->io_watcher_start(_watcher, _fd, kEventRead | kEventWrite);
}

int UdpSocket::send(const char* data, size_t len, const SocketAddress& to) {
  PTT_DCHECK(_loop->is_loop_thread() || !_loop->is_running());  // the queue is the loop's
  switch (_flush_queue()) {
    case Flush::kError:
      return -1;
    case Flush::kWouldBlock:
      _enqueue(data, len, to);
      return static_cast<int>(len);
    case Flush::kEmpty:
      break;
  }
  int r = _send_fn(_fd, data, len, to);
  if (r < 0) return -1;
  if (r == 0) {
    _enqueue(data, len, to);
    return static_cast<int>(len);
  }
  return r;
}

}  // namespace ptt
