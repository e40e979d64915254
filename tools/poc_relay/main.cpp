// poc-relay: a media server for tests and operators. One relay per --listen address; each
// fans talkers' packets out to its listeners and answers keep-alives.
//   poc-relay --listen IP:PORT [--listen IP:PORT ...] [--silent-after SECONDS]
//             [--loss PERCENT] [--jitter MS] [--seed N]
// --loss and --jitter impair forwarded media (RTP) only, for latency measurements.
// Runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/ignore_sigpipe.h"
#include "base/log_inner/logger_inner.h"
#include "base/socket.h"
#include "poc_sdk/lib/media_protocol.h"
#include "relay_core.h"

namespace {

// sig_atomic_t is the only type a signal handler may portably write. The main loop reads it once
// per pass.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The steady clock keeps delays and the silent deadline unaffected by changes to the wall clock.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One socket and one relay core per --listen address. The core is created only after the bind
// succeeds.
struct Endpoint {
  ptt::SocketAddress addr;
  int fd = -1;
  std::unique_ptr<ptt::relay::RelayCore> core;
};

// A held packet keeps the socket it must leave through, so it goes out from the same address it
// arrived on.
struct Delayed {
  int fd;
  ptt::relay::OutPacket packet;
};

const ptt::ProgramHelp kHelp = {
    "poc-relay",
    "--listen IP:PORT [--listen IP:PORT ...] [--silent-after SECONDS] [--loss PERCENT]\n"
    "                 [--jitter MS] [--seed N]",
    "Relays the media of push-to-talk clients: one relay per listen address fans each talker's\n"
    "packets out to its listeners. Runs until SIGINT or SIGTERM.",
    "  --listen IP:PORT        UDP address to relay on (repeatable)\n"
    "  --silent-after SECONDS  stop answering after this many seconds\n"
    "  --loss PERCENT          drop this share of forwarded media packets\n"
    "  --jitter MS             delay forwarded media packets by up to MS\n"
    "  --seed N                seed of the loss and jitter draws (default 1)\n"};

int usage() { return ptt::usage_error(kHelp); }

bool parse_address(const std::string& text, ptt::SocketAddress* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string ip = text.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  char* end = nullptr;
  const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == nullptr || *end != '\0' || port <= 0 || port > 65535) return false;
  *out = ptt::SocketAddress(ip, static_cast<uint16_t>(port));
  return out->is_valid();
}

int open_endpoint(const ptt::SocketAddress& addr) {
  const bool v4 = addr.family() == AF_INET;
  const int fd = ptt::create_udp_socket(v4);
  if (fd < 0) return -1;
  // The socket is non-blocking so the receive loop below ends with n <= 0 once the queue is empty,
  // instead of blocking.
  if (::bind(fd, addr.sockaddr(), addr.sockaddr_len()) != 0 || ptt::set_nonblocking(fd, true) != 0) {
    ptt::close_socket(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  ptt::ignore_sigpipe();
  if (const int rc = ptt::standard_options(argc, argv, kHelp); rc >= 0) return rc;
  toolkit::set_thread_name("poc-relay");
  std::vector<Endpoint> endpoints;
  double silent_after = -1;
  double loss_percent = 0;
  int jitter_ms = 0;
  unsigned seed = 1;
  // Every option takes a value, so an option at the end without one is wrong use. Numeric values
  // are not checked: "--loss abc" reads as 0.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--listen") {
      Endpoint e;
      if (!parse_address(value, &e.addr)) {
        std::fprintf(stderr, "poc-relay: bad address %s\n", value.c_str());
        return 2;
      }
      endpoints.push_back(std::move(e));
    } else if (arg == "--silent-after") {
      silent_after = std::atof(value.c_str());
    } else if (arg == "--loss") {
      loss_percent = std::atof(value.c_str());
    } else if (arg == "--jitter") {
      jitter_ms = std::atoi(value.c_str());
    } else if (arg == "--seed") {
      seed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    } else {
      return usage();
    }
  }
  if (endpoints.empty()) return usage();
  for (Endpoint& e : endpoints) {
    e.fd = open_endpoint(e.addr);
    if (e.fd < 0) {
      LOG_ERROR << "PocRelay: cannot bind " << e.addr.to_string();
      return 1;
    }
    e.core = std::make_unique<ptt::relay::RelayCore>(e.addr.to_string());
    LOG_INFO << "PocRelay: relaying on " << e.addr.to_string();
  }
  // Handlers are installed only after every bind has succeeded. Before that, SIGINT ends the
  // process the default way.
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> percent(0.0, 100.0);
  // The delay range 0..jitter_ms is inclusive. A draw of 0 sends at once, and the multimap keyed
  // by due time holds several packets due in the same millisecond.
  std::uniform_int_distribution<int> delay(0, jitter_ms);
  std::multimap<int64_t, Delayed> delayed;
  const int64_t start = now_ms();
  bool silent = false;
  int64_t last_tick = start;
  std::vector<pollfd> fds(endpoints.size());
  std::vector<ptt::relay::OutPacket> out;
  // Room for any datagram, so that an oversize one is seen whole and refused, not cut.
  std::vector<uint8_t> buf(65536);

  auto send = [](int fd, const ptt::relay::OutPacket& p) {
    ptt::sock_sendto(fd, reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size(), p.to);
  };

  while (!g_stop) {
    const int64_t now = now_ms();
    // The switch happens once. A negative --silent-after, the default -1, means never.
    if (!silent && silent_after >= 0 && now - start >= static_cast<int64_t>(silent_after * 1000)) {
      silent = true;
      LOG_INFO << "PocRelay: silent from now on";
      for (Endpoint& e : endpoints) e.core->set_silent(true);
    }
    // Packets whose due time has passed go out before polling, in due-time order.
    while (!delayed.empty() && delayed.begin()->first <= now) {
      send(delayed.begin()->second.fd, delayed.begin()->second.packet);
      delayed.erase(delayed.begin());
    }
    // Ticks run at most once every 100 ms, whenever the loop happens to wake.
    if (now - last_tick >= 100) {
      for (Endpoint& e : endpoints) e.core->tick(now);
      last_tick = now;
    }
    // The poll timeout is 100 ms by default, cut to the next held packet's due time (a packet due
    // in 7 ms gives 7). While a silent deadline is still ahead it is at most 50 ms, so the switch
    // comes within about 50 ms.
    int timeout = 100;
    if (!delayed.empty()) timeout = static_cast<int>(std::max<int64_t>(0, delayed.begin()->first - now));
    if (silent_after >= 0 && !silent) timeout = std::min(timeout, 50);
    for (size_t i = 0; i < endpoints.size(); ++i) fds[i] = pollfd{endpoints[i].fd, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;  // EINTR: the loop checks g_stop
    for (size_t i = 0; i < endpoints.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      Endpoint& e = endpoints[i];
      // Bounded per wake-up so one busy address cannot starve the others.
      for (int k = 0; k < 64; ++k) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        const int n = ptt::sock_recvfrom(e.fd, reinterpret_cast<char*>(buf.data()), buf.size(),
                                         reinterpret_cast<sockaddr*>(&from), &from_len);
        // Zero or less means the non-blocking queue is empty or the read failed; either ends this
        // endpoint's turn.
        if (n <= 0) break;
        char host[INET6_ADDRSTRLEN] = {};
        uint16_t port = 0;
        if (from.ss_family == AF_INET) {
          const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
          inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
          port = ntohs(a->sin_port);
        } else {
          const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
          inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
          port = ntohs(a->sin6_port);
        }
        const ptt::SocketAddress sender(host, port);
        out.clear();
        // Jitter is measured from this datagram's arrival, not from the start of the wake-up.
        const int64_t t = now_ms();
        e.core->on_packet(buf.data(), static_cast<size_t>(n), sender, t, &out);
        // Impairment depends on whether the incoming datagram is RTP, so packets produced from
        // non-RTP input, such as keep-alive replies, are never dropped or delayed.
        const bool media = ptt::poc::looks_like_rtp(buf.data(), static_cast<size_t>(n));
        for (auto& p : out) {
          // Each forwarded copy draws on its own. With --loss 10 and five listeners, each listener
          // independently misses about one packet in ten.
          if (media && loss_percent > 0 && percent(rng) < loss_percent) continue;
          const int d = media && jitter_ms > 0 ? delay(rng) : 0;
          if (d == 0) {
            send(e.fd, p);
          } else {
            delayed.emplace(t + d, Delayed{e.fd, std::move(p)});
          }
        }
      }
    }
  }
  // Packets still held at shutdown are never sent.
  for (Endpoint& e : endpoints) ptt::close_socket(e.fd);
  LOG_INFO << "PocRelay: stopped";
  return 0;
}
