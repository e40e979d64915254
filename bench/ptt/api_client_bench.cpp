// Signalling round trips on loopback: a request through ApiClient (post to the loop, frame,
// register, send; the answer matched by seq, parsed and signalled) against the floor, a bare
// UDP echo over the same kind of socket on the same loop with the same thread hops.
// Both talk to one echo server thread; the server answers a single-call request with a call
// response and bounces anything else unchanged.
//
//   RoundTripVsBareEcho/0     nothing else outstanding
//   RoundTripVsBareEcho/1000  1,000 unanswered requests in the table (the clock stands still,
//                             so they are neither resent nor expired)
// One iteration = one client round trip + one bare echo, interleaved so that both see the same
// machine load. Counters: client_/bare_ p50_us, p99_us and rt_per_s (round trips per second
// from the mean); ratio_p50 and ratio_mean = client / bare.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/event_loop.h"
#include "base/log_inner/logger_inner.h"
#include "base/socket.h"
#include "base/udp_socket.h"
#include "ptt/api_client.h"
#include "ptt/mm_buffer.h"
#include "ptt/protocal_msg.pb.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Log records are still built; the console stays out of the measurement.
class DiscardChannel : public toolkit::LogChannel {
 public:
  DiscardChannel() : toolkit::LogChannel("BenchDiscard", toolkit::LogLevel::Trace) {}
  void write(toolkit::Logger&, const toolkit::LogContextPtr&) override {}
};

// Loopback echo server on its own thread; stops within 50 ms of the request.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    port_ = ptt::local_port(fd_);
    ptt::CallUserRep rsp;
    rsp.mutable_baseresponse()->set_ret(0);
    rsp.mutable_baseresponse()->mutable_errmsg()->set_string("0");
    rsp.set_mediaip(0x0100007f);
    rsp.set_mediaport(30000);
    call_rsp_ = rsp.SerializeAsString();
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  uint64_t received() const { return received_.load(); }

 private:
  void run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      received_.fetch_add(1);
      ptt::MmHeader h;
      std::string out;
      if (h.try_parse(buf.data(), static_cast<size_t>(n)) &&
          h.cmd == ptt::ApiClient::k_cmd_call_user) {
        out = ptt::MmHeader::frame(h.cmd, h.seq, call_rsp_);
      } else if (h.cmd == ptt::ApiClient::k_cmd_call_group_user) {
        continue;  // the outstanding load stays unanswered
      } else {
        out.assign(buf.data(), static_cast<size_t>(n));
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string call_rsp_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// Counts completions on the loop thread; the bench thread waits for the next one.
class Completion : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void on_call(ptt::ApiClient*, bool, uint32_t, const ptt::SocketAddress&) { done(); }
  void on_recv(ptt::UdpSocket*, const char*, int, const ptt::SocketAddress&) { done(); }
  // False when nothing came within 2 s (a datagram lost on loopback: nothing resends it here).
  bool wait_for(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(2), [&] { return count_ >= n; });
  }

 private:
  void done() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    cv_.notify_one();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

struct LoopThread {
  explicit LoopThread(ptt::Clock* clock) : loop(clock) {
    thread = std::thread([this] { loop.run(); });
    while (!loop.is_running()) std::this_thread::yield();
  }
  ~LoopThread() {
    loop.stop();
    thread.join();
  }
  ptt::EventLoop loop;
  std::thread thread;
};

struct Latencies {
  std::vector<double> us;
  double percentile(int p) {
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, us.size() * static_cast<size_t>(p) / 100)];
  }
  double mean() const {
    double sum = 0;
    for (double v : us) sum += v;
    return sum / static_cast<double>(us.size());
  }
};

void quiet_logs() {
  static bool done = false;
  if (!done) toolkit::Logger::instance().add_channel(std::make_shared<DiscardChannel>());
  done = true;
}

// Each iteration makes one round trip through the client and one bare echo on a socket of the
// same loop, so both see the same machine load; the counters compare them.
void RoundTripVsBareEcho(benchmark::State& state) {
  quiet_logs();
  EchoServer server;
  ptt::ManualClock clock(1000000);  // standing still: nothing is resent or expires
  auto lt = std::make_unique<LoopThread>(&clock);
  Completion client_done;
  Completion bare_done;
  std::unique_ptr<ptt::ApiClient> client;
  std::unique_ptr<ptt::UdpSocket> socket;
  lt->loop.post_and_wait([&] {
    client = std::make_unique<ptt::ApiClient>(&lt->loop, nullptr, server.port());
    client->signal_single_call_result.connect(&client_done, &Completion::on_call);
    const int fd = ptt::create_udp_socket(true);
    ptt::bind_socket(fd, "0.0.0.0", 0);
    ptt::set_nonblocking(fd, true);
    socket = std::make_unique<ptt::UdpSocket>(&lt->loop, fd);
    socket->set_recv_buffer_size(65535);
    socket->signal_recv.connect(&bare_done, &Completion::on_recv);
  });
  client->set_server("127.0.0.1", 1001);
  const int64_t load = state.range(0);
  for (int64_t i = 0; i < load; ++i) client->send_temp_group_call("1001;2");
  lt->loop.post_and_wait([] {});
  // Let the server drain the load before measuring (bounded; load requests it dropped still
  // count as outstanding on the client side).
  const auto drain_until = SteadyClock::now() + std::chrono::seconds(2);
  while (server.received() < static_cast<uint64_t>(load) && SteadyClock::now() < drain_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const ptt::SocketAddress to("127.0.0.1", server.port());
  // The size of a framed single-call request.
  const std::string datagram = ptt::MmHeader::frame(9999, 1, std::string(40, 'x'));
  Latencies client_us;
  Latencies bare_us;
  client_us.us.reserve(1 << 16);
  bare_us.us.reserve(1 << 16);
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto t0 = SteadyClock::now();
    client->send_single_call(2);
    if (!client_done.wait_for(n)) {
      state.SkipWithError("client round trip lost");
      break;
    }
    client_us.us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    t0 = SteadyClock::now();
    lt->loop.post([&] { socket->send(datagram.data(), datagram.size(), to); });
    if (!bare_done.wait_for(n)) {
      state.SkipWithError("bare round trip lost");
      break;
    }
    bare_us.us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  if (!client_us.us.empty() && !bare_us.us.empty()) {
    state.counters["client_p50_us"] = client_us.percentile(50);
    state.counters["client_p99_us"] = client_us.percentile(99);
    state.counters["bare_p50_us"] = bare_us.percentile(50);
    state.counters["bare_p99_us"] = bare_us.percentile(99);
    state.counters["client_rt_per_s"] = 1e6 / client_us.mean();
    state.counters["bare_rt_per_s"] = 1e6 / bare_us.mean();
    state.counters["ratio_p50"] = client_us.percentile(50) / bare_us.percentile(50);
    state.counters["ratio_mean"] = client_us.mean() / bare_us.mean();
  }
  lt->loop.post_and_wait([&] {
    client.reset();
    socket.reset();
  });
}
BENCHMARK(RoundTripVsBareEcho)->Arg(0)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
