// Signalling round trips on loopback: a request through ApiClient (post to the loop, frame,
// register, send; the answer matched by seq, parsed and signalled) against the floor, a bare
// UDP echo over the same kind of socket on the same loop with the same thread hops.
// Both talk to one echo server thread; the server answers a single-call request with a call
// response and bounces anything else unchanged.
//
//   ApiClientRoundTrip/0     nothing else outstanding
//   ApiClientRoundTrip/1000  1,000 unanswered requests in the table (the clock stands still, so
//                            they are neither resent nor expired)
//   BareUdpEcho              the floor
// Counters: p50_us and p99_us per round trip; items_per_second = round trips per second.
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
  std::thread thread_;
};

// Counts completions on the loop thread; the bench thread waits for the next one.
class Completion : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void on_call(ptt::ApiClient*, bool, uint32_t, const ptt::SocketAddress&) { done(); }
  void on_recv(ptt::UdpSocket*, const char*, int, const ptt::SocketAddress&) { done(); }
  void wait_for(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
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

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
}

void quiet_logs() {
  static bool done = false;
  if (!done) toolkit::Logger::instance().add_channel(std::make_shared<DiscardChannel>());
  done = true;
}

void ApiClientRoundTrip(benchmark::State& state) {
  quiet_logs();
  EchoServer server;
  ptt::ManualClock clock(1000000);  // standing still: nothing is resent or expires
  auto lt = std::make_unique<LoopThread>(&clock);
  Completion completion;
  std::unique_ptr<ptt::ApiClient> client;
  lt->loop.post_and_wait([&] {
    client = std::make_unique<ptt::ApiClient>(&lt->loop, nullptr, server.port());
    client->signal_single_call_result.connect(&completion, &Completion::on_call);
  });
  client->set_server("127.0.0.1", 1001);
  for (int64_t i = 0; i < state.range(0); ++i) client->send_temp_group_call("1001;2");
  lt->loop.post_and_wait([] {});

  std::vector<double> us;
  us.reserve(1 << 16);
  uint64_t n = 0;
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    client->send_single_call(2);
    completion.wait_for(++n);
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  report(state, us);
  lt->loop.post_and_wait([&] { client.reset(); });
}
BENCHMARK(ApiClientRoundTrip)->Arg(0)->Arg(1000)->UseRealTime();

void BareUdpEcho(benchmark::State& state) {
  EchoServer server;
  auto lt = std::make_unique<LoopThread>(nullptr);
  Completion completion;
  std::unique_ptr<ptt::UdpSocket> socket;
  lt->loop.post_and_wait([&] {
    const int fd = ptt::create_udp_socket(true);
    ptt::bind_socket(fd, "0.0.0.0", 0);
    ptt::set_nonblocking(fd, true);
    socket = std::make_unique<ptt::UdpSocket>(&lt->loop, fd);
    socket->set_recv_buffer_size(65535);
    socket->signal_recv.connect(&completion, &Completion::on_recv);
  });
  const ptt::SocketAddress to("127.0.0.1", server.port());
  // The size of a framed single-call request.
  const std::string datagram = ptt::MmHeader::frame(9999, 1, std::string(40, 'x'));
  std::vector<double> us;
  us.reserve(1 << 16);
  uint64_t n = 0;
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    lt->loop.post([&] { socket->send(datagram.data(), datagram.size(), to); });
    completion.wait_for(++n);
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  report(state, us);
  lt->loop.post_and_wait([&] { socket.reset(); });
}
BENCHMARK(BareUdpEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
