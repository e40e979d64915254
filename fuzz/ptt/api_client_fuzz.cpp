// Fuzz entry: arbitrary datagrams through the receive path of a real ApiClient (framing, the
// outstanding-request table, every handler and response reader), with clock moves in between
// so retries and time-outs run too.
//
// Input: a sequence of records [op][len_hi][len_lo][len bytes]; a short tail is ignored.
//   op % 4 == 0: datagram from the server      op % 4 == 1: datagram from another port
//   op % 4 == 2: advance the clock by len*10 ms (no bytes)
//   op % 4 == 3: the console's speaking flag becomes (len & 1) (no bytes)
// Each input gets a fresh client with three requests outstanding (seq 1..3: group info,
// single call, temporary group call), so answers to them are one guess away.
// Work is bounded: at most 64 records, datagrams up to 65535 bytes, clock moves up to 10 min.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/event_loop.h"
#include "base/log_inner/logger_inner.h"
#include "base/socket.h"
#include "base/task_thread.h"
#include "ptt/api_client.h"

namespace {

// Keeps the console quiet (a registered channel replaces the default one) while every log
// statement is still built.
class QuietChannel : public toolkit::LogChannel {
 public:
  QuietChannel() : toolkit::LogChannel("FuzzQuiet", toolkit::LogLevel::Trace) {}
  void write(toolkit::Logger&, const toolkit::LogContextPtr& record) override {
    line_.clear();
    format_line(line_, *record, false);
  }

 private:
  std::string line_;
};

class Speaking : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void on_query(ptt::ApiClient*, bool& speaking) { speaking = speaking_; }
  bool speaking_ = false;
};

struct World {
  World() {
    toolkit::Logger::instance().add_channel(std::make_shared<QuietChannel>());
    // Replies go to a socket of our own that nobody reads: loopback only, dropped when full.
    sink_fd = ptt::create_udp_socket(true);
    ptt::bind_socket(sink_fd, "127.0.0.1", 0);
    sink_port = ptt::local_port(sink_fd);
    loop = std::make_unique<ptt::EventLoop>(&clock);
    probe = loop->new_timer_watcher(
        [this](ptt::EventLoop*, ptt::TimerWatcher*, void*) {
          std::lock_guard<std::mutex> lock(probe_mutex);
          ++probe_fired;
          probe_cv.notify_all();
        },
        nullptr, false);
    thread = std::thread([this] { loop->run(); });
    while (!loop->is_running()) std::this_thread::yield();
  }
  ~World() {
    loop->stop();
    thread.join();
    ptt::close_socket(sink_fd);
  }

  // Returns once the loop ran a timer step at the current clock (a zero-interval probe fires in
  // the first step after its start, with every timer due by then).
  void settle() {
    const uint64_t target = ++probe_started;
    loop->timer_start(probe, 0);
    std::unique_lock<std::mutex> lock(probe_mutex);
    probe_cv.wait(lock, [&] { return probe_fired >= target; });
  }

  ptt::ManualClock clock{1000000};
  std::unique_ptr<ptt::EventLoop> loop;
  ptt::TimerWatcher* probe = nullptr;
  std::mutex probe_mutex;
  std::condition_variable probe_cv;
  uint64_t probe_started = 0;  // fuzz thread
  uint64_t probe_fired = 0;    // under probe_mutex
  std::thread thread;
  int sink_fd = -1;
  uint16_t sink_port = 0;
};

World& world() {
  static World* w = new World();  // lives for the process; the fuzzer exits without teardown
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  ptt::EventLoop& loop = *w.loop;
  const ptt::SocketAddress server("127.0.0.1", w.sink_port);
  const ptt::SocketAddress stranger("127.0.0.1", static_cast<uint16_t>(w.sink_port + 1));

  std::unique_ptr<ptt::ApiClient> client;
  Speaking speaking;
  loop.post_and_wait([&] {
    client = std::make_unique<ptt::ApiClient>(&loop, nullptr, w.sink_port);
    client->signal_query_speaking.connect(&speaking, &Speaking::on_query);
  });
  client->set_server("127.0.0.1", 1001);
  client->enter_group(10);
  client->send_single_call(20);
  client->send_temp_group_call("1001;30");
  w.settle();

  size_t pos = 0;
  for (int records = 0; records < 64 && pos + 3 <= size; ++records) {
    const uint8_t op = data[pos] % 4;
    const size_t len = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
    pos += 3;
    if (op == 2) {
      w.clock.advance(static_cast<int64_t>(len % 60001) * 10);
      w.settle();
      continue;
    }
    if (op == 3) {
      speaking.speaking_ = (len & 1) != 0;
      continue;
    }
    const size_t n = len < size - pos ? len : size - pos;
    const std::string datagram(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    const ptt::SocketAddress& from = op == 0 ? server : stranger;
    loop.post_and_wait([&] {
      client->_slot_udp_recv(nullptr, datagram.data(), static_cast<int>(datagram.size()), from);
    });
  }

  loop.post_and_wait([&] { client.reset(); });
  return 0;
}
