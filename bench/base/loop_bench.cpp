// Event loop and UDP benchmarks, ours beside libuv doing the same work in the same run.
//
//   cmake -S . -B build-base-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPTT_BUILD_BENCH=ON
//   cmake --build build-base-bench --target loop_bench
//   taskset -c 0 build-base-bench/bench/base/loop_bench   # one core: the software's own cost
//   build-base-bench/bench/base/loop_bench                # both cores: cross-core wake-ups
//
// Post/*:        fire-and-forget tasks from another thread into a running loop (items/s).
// PostAndWait/*: blocking round trips into a running loop (items/s).
// UdpPingPong/*: request/echo round trips on 127.0.0.1 against a blocking echo thread
//                (items/s); Blocking is the floor: plain blocking sendto/recvfrom.
// libuv's side is an async handle plus a locked queue of std::function, the usual pattern.
// Every loop is bounded: fixed batches, and the echo thread exits on a quit datagram or after
// a one-second receive time-out.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/event_loop.h"
#include "base/socket.h"
#include "base/udp_socket.h"

namespace {

constexpr int kPostBatch = 10000;
constexpr int kUdpBatch = 1000;

// ---------------------------------------------------------------------------------------------
// Our loop on its own thread.

class OurLoop {
 public:
  OurLoop() : _thread([this] { loop.run(); }) {
    while (!loop.is_running()) std::this_thread::yield();
  }
  ~OurLoop() {
    loop.stop();
    _thread.join();
  }
  ptt::EventLoop loop;

 private:
  std::thread _thread;
};

void BM_Post_Ours(benchmark::State& state) {
  OurLoop ours;
  uint64_t count = 0;  // loop thread only
  for (auto _ : state) {
    for (int i = 0; i < kPostBatch; ++i) ours.loop.post([&count] { ++count; });
    ours.loop.post_and_wait([] {});  // FIFO: the batch has run
  }
  ours.loop.post_and_wait([&] { benchmark::DoNotOptimize(count); });
  state.SetItemsProcessed(state.iterations() * kPostBatch);
}
BENCHMARK(BM_Post_Ours)->UseRealTime();

void BM_PostAndWait_Ours(benchmark::State& state) {
  OurLoop ours;
  uint64_t count = 0;
  for (auto _ : state) ours.loop.post_and_wait([&count] { ++count; });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostAndWait_Ours)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// libuv: async handle + locked queue, loop on its own thread.

class UvLoop {
 public:
  UvLoop() {
    uv_loop_init(&_loop);
    _async.data = this;
    uv_async_init(&_loop, &_async, [](uv_async_t* a) { static_cast<UvLoop*>(a->data)->_drain(); });
    _thread = std::thread([this] { uv_run(&_loop, UV_RUN_DEFAULT); });
  }
  ~UvLoop() {
    post([this] {
      uv_close(reinterpret_cast<uv_handle_t*>(&_async), nullptr);
      uv_stop(&_loop);
    });
    _thread.join();
    uv_run(&_loop, UV_RUN_NOWAIT);  // finish the close
    uv_loop_close(&_loop);
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(_mu);
      _tasks.push_back(std::move(task));
    }
    uv_async_send(&_async);
  }
  void post_and_wait(std::function<void()> task) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    post([&] {
      task();
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }

 private:
  void _drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(_mu);
      batch.swap(_tasks);
    }
    for (auto& t : batch) t();
  }

  uv_loop_t _loop;
  uv_async_t _async;
  std::mutex _mu;
  std::deque<std::function<void()>> _tasks;
  std::thread _thread;
};

void BM_Post_Libuv(benchmark::State& state) {
  UvLoop uv;
  uint64_t count = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPostBatch; ++i) uv.post([&count] { ++count; });
    uv.post_and_wait([] {});
  }
  uv.post_and_wait([&] { benchmark::DoNotOptimize(count); });
  state.SetItemsProcessed(state.iterations() * kPostBatch);
}
BENCHMARK(BM_Post_Libuv)->UseRealTime();

void BM_PostAndWait_Libuv(benchmark::State& state) {
  UvLoop uv;
  uint64_t count = 0;
  for (auto _ : state) uv.post_and_wait([&count] { ++count; });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostAndWait_Libuv)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// UDP ping-pong against a blocking echo thread.

class EchoPeer {
 public:
  EchoPeer() {
    _fd = ptt::create_udp_socket(true);
    ptt::bind_socket(_fd, "127.0.0.1", 0);
    timeval tv{1, 0};
    setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    address = ptt::SocketAddress("127.0.0.1", ptt::local_port(_fd));
    _thread = std::thread([this] { _run(); });
  }
  ~EchoPeer() {
    int fd = ptt::create_udp_socket(true);
    ptt::sock_sendto(fd, "q", 1, address);
    ptt::close_socket(fd);
    _thread.join();
    ptt::close_socket(_fd);
  }
  ptt::SocketAddress address;

 private:
  void _run() {
    char buf[256];
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;  // time-out: nobody is pinging any more
      if (n == 1 && buf[0] == 'q') return;
      sendto(_fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int _fd;
  std::thread _thread;
};

const char kPing[32] = "ping-pong-payload";

void BM_UdpPingPong_Ours(benchmark::State& state) {
  EchoPeer peer;
  ptt::EventLoop loop;
  int fd = ptt::create_udp_socket(true);
  ptt::bind_socket(fd, "127.0.0.1", 0);
  ptt::set_nonblocking(fd, true);
  ptt::UdpSocket socket(&loop, fd);
  struct Client : sigslot::has_slots<> {
    void _slot_recv(ptt::UdpSocket* s, const char*, int, const ptt::SocketAddress&) {
      if (++trips == kUdpBatch) {
        s_loop->stop();
        return;
      }
      s->send(kPing, sizeof(kPing), *to);
    }
    ptt::EventLoop* s_loop = nullptr;
    const ptt::SocketAddress* to = nullptr;
    int trips = 0;
  } client;
  client.s_loop = &loop;
  client.to = &peer.address;
  socket.signal_recv.connect(&client, &Client::_slot_recv);
  // Watchdog: a lost datagram ends the run instead of hanging it.
  int seen = -1;
  ptt::TimerWatcher* watchdog = loop.new_timer_watcher(
      [&](ptt::EventLoop* l, ptt::TimerWatcher*, void*) {
        if (client.trips == seen) l->stop();
        seen = client.trips;
      },
      nullptr, true);
  loop.timer_start(watchdog, 5000);
  for (auto _ : state) {
    client.trips = 0;
    socket.send(kPing, sizeof(kPing), peer.address);
    loop.run();
  }
  state.SetItemsProcessed(state.iterations() * kUdpBatch);
}
BENCHMARK(BM_UdpPingPong_Ours)->UseRealTime();

void BM_UdpPingPong_Libuv(benchmark::State& state) {
  EchoPeer peer;
  uv_loop_t loop;
  uv_loop_init(&loop);
  uv_udp_t udp;
  uv_udp_init(&loop, &udp);
  sockaddr_in any{};
  uv_ip4_addr("127.0.0.1", 0, &any);
  uv_udp_bind(&udp, reinterpret_cast<const sockaddr*>(&any), 0);
  struct Ctx {
    const ptt::SocketAddress* to = nullptr;
    int trips = 0;
    int seen = -1;
    char buf[1472] = {};
  } ctx;
  ctx.to = &peer.address;
  udp.data = &ctx;
  // Watchdog: a lost datagram ends the run instead of hanging it.
  uv_timer_t watchdog;
  uv_timer_init(&loop, &watchdog);
  watchdog.data = &ctx;
  uv_timer_start(
      &watchdog,
      [](uv_timer_t* t) {
        auto* c = static_cast<Ctx*>(t->data);
        if (c->trips == c->seen) uv_stop(t->loop);
        c->seen = c->trips;
      },
      5000, 5000);
  uv_udp_recv_start(
      &udp,
      [](uv_handle_t* h, size_t, uv_buf_t* b) {
        auto* c = static_cast<Ctx*>(h->data);
        *b = uv_buf_init(c->buf, sizeof(c->buf));
      },
      [](uv_udp_t* u, ssize_t nread, const uv_buf_t*, const sockaddr* from, unsigned) {
        if (nread <= 0 || from == nullptr) return;
        auto* c = static_cast<Ctx*>(u->data);
        if (++c->trips == kUdpBatch) {
          uv_stop(u->loop);
          return;
        }
        uv_buf_t out = uv_buf_init(const_cast<char*>(kPing), sizeof(kPing));
        uv_udp_try_send(u, &out, 1, c->to->sockaddr());
      });
  for (auto _ : state) {
    ctx.trips = 0;
    uv_buf_t out = uv_buf_init(const_cast<char*>(kPing), sizeof(kPing));
    uv_udp_try_send(&udp, &out, 1, peer.address.sockaddr());
    uv_run(&loop, UV_RUN_DEFAULT);
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&udp), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&watchdog), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  state.SetItemsProcessed(state.iterations() * kUdpBatch);
}
BENCHMARK(BM_UdpPingPong_Libuv)->UseRealTime();

void BM_UdpPingPong_Blocking(benchmark::State& state) {
  EchoPeer peer;
  int fd = ptt::create_udp_socket(true);
  ptt::bind_socket(fd, "127.0.0.1", 0);
  timeval tv{1, 0};  // a lost datagram costs a second, not a hang
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[256];
  for (auto _ : state) {
    for (int i = 0; i < kUdpBatch; ++i) {
      sendto(fd, kPing, sizeof(kPing), 0, peer.address.sockaddr(), peer.address.sockaddr_len());
      recv(fd, buf, sizeof(buf), 0);
    }
  }
  ptt::close_socket(fd);
  state.SetItemsProcessed(state.iterations() * kUdpBatch);
}
BENCHMARK(BM_UdpPingPong_Blocking)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
