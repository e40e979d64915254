// SocketAddress and the socket helpers.
#include "base/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstring>

namespace ptt {

SocketAddress::SocketAddress() = default;

// The text is tried with inet_pton as IPv4 and then as IPv6, and a text parses as at most one of
// them. When neither parses, _family stays 0 and _storage keeps its zero fill, so is_valid() is
// false and sockaddr_len() is 0.
SocketAddress::SocketAddress(const std::string& ip, uint16_t port) : _ip(ip), _port(port) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&_storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr = v4;
    _family = AF_INET;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    // Clears the whole storage, since sockaddr_in6 is larger than sockaddr_in and every byte past
    // the filled fields must be zero.
    std::memset(&_storage, 0, sizeof(_storage));
    auto* sa = reinterpret_cast<sockaddr_in6*>(&_storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = v6;
    _family = AF_INET6;
  }
}

SocketAddress SocketAddress::from_sockaddr(const struct sockaddr* sa, socklen_t len) {
  SocketAddress a;
  // The length check makes sure the whole sockaddr_in was filled before it is read or copied.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // Dotted quad by hand: this runs for every received datagram.
    const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    char text[16];
    char* p = text;
    for (int i = 0; i < 4; ++i) {
      unsigned v = b[i];
      if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
      // The middle digit is written whenever v >= 10, even when it is zero: for 205, 205 / 10 % 10
      // = 0 gives "205", not "25".
      if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
      if (i < 3) *p++ = '.';
    }
    a._ip.assign(text, static_cast<size_t>(p - text));
    a._port = ntohs(in->sin_port);
    a._family = AF_INET;
    std::memcpy(&a._storage, in, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    char text[INET6_ADDRSTRLEN];
    // If inet_ntop fails, the default, invalid address is returned.
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) == nullptr) return a;
    a._ip = text;
    a._port = ntohs(in6->sin6_port);
    a._family = AF_INET6;
    std::memcpy(&a._storage, in6, sizeof(sockaddr_in6));
  }
  return a;
}

std::string SocketAddress::to_string() const { return _ip + ":" + std::to_string(_port); }

const struct sockaddr* SocketAddress::sockaddr() const {
  return reinterpret_cast<const struct sockaddr*>(&_storage);
}

socklen_t SocketAddress::sockaddr_len() const {
  if (_family == AF_INET) return sizeof(sockaddr_in);
  if (_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

// Family and binary storage are not compared; only the text and the port are.
bool SocketAddress::operator!=(const SocketAddress& other) const {
  return _port != other._port || _ip != other._ip;
}

int create_udp_socket(bool ipv4) {
  // SOCK_CLOEXEC sets close-on-exec in the same call that creates the socket.
  return ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int bind_socket(int fd, const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return -1;
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  return ::bind(fd, reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa)) == 0 ? 0 : -1;
}

uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // On failure the result is 0, the same value as "no port".
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

void close_socket(int fd) {
  if (fd >= 0) ::close(fd);
}

int set_nonblocking(int fd, bool on) {
  // Read, modify, write, so every other status flag of the descriptor is kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

int set_tcp_nodelay(int fd, bool on) {
  int v = on ? 1 : 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v)) == 0 ? 0 : -1;
}

namespace {

// Both values are checked because the platform may give EAGAIN and EWOULDBLOCK different numbers.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Shared result rule; zero_is_error for the calls where 0 bytes means a failure.
template <class Call>
int io_result(Call call, bool zero_is_error) {
  ssize_t n;
  do {
    // A call interrupted by a signal (EINTR) is simply repeated; no error is reported for it.
    n = call();
  } while (n < 0 && errno == EINTR);
  // Counts above INT32_MAX are clamped so they fit the int result; a count of 3000000000 reports
  // 2147483647.
  if (n > 0) return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
  if (n == 0) return zero_is_error ? -1 : 0;
  return would_block(errno) ? 0 : -1;
}

}  // namespace

int sock_recv(int fd, char* buf, size_t len) {
  // recv returns 0 when a stream peer has shut down, so zero_is_error maps that to -1.
  return io_result([&] { return ::recv(fd, buf, len, 0); }, true);
}

int sock_recvfrom(int fd, char* buf, size_t len, struct sockaddr* from, socklen_t* from_len) {
  return io_result([&] { return ::recvfrom(fd, buf, len, 0, from, from_len); }, true);
}

int sock_send(int fd, const char* data, size_t len) {
  // MSG_NOSIGNAL makes a broken connection fail with EPIPE, which becomes -1, instead of raising
  // SIGPIPE.
  return io_result([&] { return ::send(fd, data, len, MSG_NOSIGNAL); }, false);
}

int sock_sendto(int fd, const char* data, size_t len, const SocketAddress& to) {
  return io_result(
      [&] { return ::sendto(fd, data, len, MSG_NOSIGNAL, to.sockaddr(), to.sockaddr_len()); },
      true);
}

}  // namespace ptt
