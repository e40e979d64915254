// SocketAddress and thin socket helpers on plain descriptors.
// Helper results: the byte count when positive, 0 when the call would block, -1 on any other
// failure. Nothing here logs; callers decide.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ptt {

// An IP address text and a port with the platform address built from them. Value type.
// The text is tried as IPv4 first, then as IPv6. Valid when the text is an address and the
// port is not 0.
class SocketAddress {
 public:
  SocketAddress();
  SocketAddress(const std::string& ip, uint16_t port);
  // From a platform address (AF_INET or AF_INET6) as recvfrom fills it; the text is the
  // canonical form ("127.0.0.1", "::1"). Anything else gives the default (invalid) address.
  static SocketAddress from_sockaddr(const struct sockaddr* sa, socklen_t len);

  const std::string& ip() const { return _ip; }
  uint16_t port() const { return _port; }
  // AF_INET, AF_INET6, or 0 when the text is no address.
  int family() const { return _family; }
  bool is_valid() const { return _family != 0 && _port != 0; }
  // ip, ":" and the decimal port, e.g. "127.0.0.1:22346".
  std::string to_string() const;

  const struct sockaddr* sockaddr() const;
  // sizeof(sockaddr_in) for IPv4, sizeof(sockaddr_in6) for IPv6, 0 otherwise.
  socklen_t sockaddr_len() const;

  // Textual comparison of the ip strings plus the ports, not of the binary addresses:
  // "127.0.0.1" and "127.000.000.001" differ.
  bool operator!=(const SocketAddress& other) const;
  bool operator==(const SocketAddress& other) const { return !(*this != other); }

 private:
  std::string _ip;
  uint16_t _port = 0;
  int _family = 0;
  struct sockaddr_storage _storage {};
};

// Datagram socket, IPv4 when ipv4 is true, else IPv6. Close-on-exec. -1 on failure.
int create_udp_socket(bool ipv4);
// IPv4 only: 0, or -1 when ip is no IPv4 address or the bind fails.
int bind_socket(int fd, const std::string& ip, uint16_t port);
// The locally bound port (either family), or 0 on failure.
uint16_t local_port(int fd);
void close_socket(int fd);
// 0, or -1 on failure.
int set_nonblocking(int fd, bool on);
int set_tcp_nodelay(int fd, bool on);

// A zero result of recv, recvfrom or sendto counts as -1; a zero result of send is 0.
int sock_recv(int fd, char* buf, size_t len);
// from/from_len may be null; *from_len is in/out as for recvfrom.
int sock_recvfrom(int fd, char* buf, size_t len, struct sockaddr* from, socklen_t* from_len);
int sock_send(int fd, const char* data, size_t len);
int sock_sendto(int fd, const char* data, size_t len, const SocketAddress& to);

}  // namespace ptt
