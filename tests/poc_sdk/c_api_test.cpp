// The C functions of libpoc_sdk.so in this process, against a scripted media server on a
// loopback socket: results, error texts, push stream replacement, and no callback after
// poc_destory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "poc_sdk/lib/media_protocol.h"
#include "poc_sdk/poc_sdk.h"
#include "base/log_inner/logger_inner.h"
#include "log/log_capture.h"
#include "test_time.h"

namespace {

using namespace ptt::poc;

// A UDP socket on 127.0.0.1 standing in for the media server.
class FakeServer {
 public:
  // The address is bound with port 0, so the kernel picks a free loopback port. getsockname then
  // reads back the port that was chosen.
  FakeServer() {
    _fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~FakeServer() { close(_fd); }
  uint16_t port = 0;

  // Receives until pred(packet, from) holds or the deadline passes.
  template <typename Pred>
  bool receive_until(Pred pred, int deadline_ms, sockaddr_in* from_out = nullptr) {
    const auto end = std::chrono::steady_clock::now() +
                     ptt::test::test_timeout(deadline_ms);
    uint8_t buf[1500];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{_fd, POLLIN, 0};
      // Polls in 20 ms slices so the deadline is checked often; a timeout or error just loops
      // again.
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      // Packets the predicate rejects are read and dropped, so a later call never sees them again.
      if (pred(buf, static_cast<size_t>(n), from)) {
        if (from_out != nullptr) *from_out = from;
        return true;
      }
    }
    return false;
  }
  void send_to(const std::vector<uint8_t>& bytes, const sockaddr_in& to) {
    sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

 private:
  int _fd = -1;
};

// Returns false on a parse failure or another type. out is written only on a match.
bool is_control(const uint8_t* d, size_t n, ControlType type, ControlPacket* out = nullptr) {
  ControlPacket c;
  if (!parse_control(d, n, &c) || c.type != type) return false;
  if (out != nullptr) *out = c;
  return true;
}

// Collects the callbacks from library threads as text lines. The mutex guards lines, and changed
// wakes any waiter. destroyed is set by the test once poc_destory has returned, and from then on
// add counts every call in after_destroy.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::atomic<bool> destroyed{false};
  std::atomic<int> after_destroy{0};
  void add(const std::string& l) {
    // The flag is read before locking, so a callback that starts after destroyed is set is always
    // counted.
    if (destroyed.load()) after_destroy.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(l);
    }
    changed.notify_all();
  }
  size_t count(const std::string& l) {
    std::lock_guard<std::mutex> lock(mutex);
    return count_locked(l);
  }
  size_t count_locked(const std::string& l) const {
    size_t n = 0;
    for (const auto& x : lines) n += x == l;
    return n;
  }
  // Blocks until `l` has come at least n times; false after the (scaled) deadline.
  bool wait_count(const std::string& l, size_t n, int deadline_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate form survives spurious wakeups and, at the deadline, returns its last result.
    return changed.wait_for(lock, ptt::test::test_timeout(deadline_ms),
                            [&] { return count_locked(l) >= n; });
  }
};
// The callbacks are lambdas without captures that convert to plain function pointers, so they
// reach the test's Events only through this global.
Events* g_events = nullptr;

// Only three callbacks are set; value-initialising PocObserver leaves the rest null. user_data is
// filled in, but each callback ignores its void* argument.
PocObserver observer() {
  PocObserver o{};
  o.user_data = &g_events;
  o.on_listen_speaker_start = [](int id, uint32_t uid, void*) {
    g_events->add("start " + std::to_string(id) + " " + std::to_string(uid));
  };
  o.on_listen_speaker_status = [](int id, uint32_t status, uint32_t uid, void*) {
    g_events->add("status " + std::to_string(id) + " " + std::to_string(status) + " " + std::to_string(uid));
  };
  o.on_local_current_pushing = [](void*) { g_events->add("pushing"); };
  return o;
}

class CApi : public ::testing::Test {
 protected:
  // Both audio variables are set to "null" before each test. A later test expects the library's
  // "capture null" line.
  void SetUp() override {
    setenv("POC_AUDIO_IN", "null", 1);
    setenv("POC_AUDIO_OUT", "null", 1);
    g_events = &events;
  }
  // Destroying after every test makes the next one start uninitialised. poc_destory returns 0 even
  // when nothing is running.
  void TearDown() override { poc_destory(); }
  Events events;
};

TEST_F(CApi, ResultsBeforeInitAfterInitAndAfterDestroy) {
  PocMediaListenParams listen{1, "127.0.0.1", 9};
  // Before poc_init_library, calls return -1; the tests that follow expect -2 for null or missing
  // arguments.
  EXPECT_EQ(poc_start_media_listen(&listen), -1);
  EXPECT_EQ(poc_stop_push_stream(), -1);
  EXPECT_STRNE(poc_error_to_string(-1), poc_error_to_string(-2));
  EXPECT_EQ(poc_destory(), 0);  // nothing to destroy

  ASSERT_EQ(poc_init_library(false), 0);
  EXPECT_EQ(poc_init_library(false), 0);  // again: the running library stays
  EXPECT_EQ(poc_set_observer(nullptr), 0);
  EXPECT_EQ(poc_start_media_listen(nullptr), -2);
  PocMediaListenParams no_ip{1, nullptr, 9};
  EXPECT_EQ(poc_start_media_listen(&no_ip), -2);
  EXPECT_EQ(poc_stop_media_listen(0), 0);   // the engine's "not listening"
  // -5 answers a listen id that is not known, including one already stopped.
  EXPECT_EQ(poc_stop_media_listen(42), -5);
  EXPECT_EQ(poc_stop_push_stream(), 0);     // none runs: nothing happens
  EXPECT_EQ(poc_stop_record(), -8);
  EXPECT_EQ(poc_stop_local_audio_file(), 0);
  EXPECT_EQ(poc_play_local_audio_file(nullptr, false), -2);
  PocRecordParams no_file{nullptr, 0};
  EXPECT_EQ(poc_start_record(&no_file), -2);
  PocRecordParams bad_dir{"/nonexistent-dir/x.mp3", 0};
  // A record path in a missing directory gives -7, while stopping with no recording gives -8.
  EXPECT_EQ(poc_start_record(&bad_dir), -7);

  // Listen ids count up from 1.
  FakeServer server;
  // The returned id is assigned by the library, not taken from the first field. In a later test, a
  // first field of 5 still returns 1.
  PocMediaListenParams ok{1, "127.0.0.1", server.port};
  EXPECT_EQ(poc_start_media_listen(&ok), 1);
  PocMediaListenParams other{2, "127.0.0.1", server.port};
  EXPECT_EQ(poc_start_media_listen(&other), 2);
  EXPECT_EQ(poc_stop_media_listen(1), 0);
  EXPECT_EQ(poc_stop_media_listen(1), -5);

  EXPECT_EQ(poc_destory(), 0);
  // After destroy the library answers -1 again, as it did before init.
  EXPECT_EQ(poc_start_media_listen(&ok), -1);
}

TEST_F(CApi, SecondPushStreamEndsTheFirstBurstAndStartsItsOwn) {
  ASSERT_EQ(poc_init_library(false), 0);
  const PocObserver o = observer();
  poc_set_observer(&o);
  FakeServer server;
  PocPushStreamParams p{};
  p.send_id = 700;
  p.recv_type = 0;
  p.recv_id = 800;
  p.media_ip = "127.0.0.1";
  p.media_port = server.port;
  p.enable_bid = 1;
  // The server must first see kTalkStart with send_id as uid and the recv_type, recv_id and
  // enable_bid given.
  ASSERT_EQ(poc_create_push_stream(&p), 0);
  ControlPacket start;
  ASSERT_TRUE(server.receive_until(
      [&](const uint8_t* d, size_t n, const sockaddr_in&) { return is_control(d, n, ControlType::kTalkStart, &start); },
      3000));
  EXPECT_EQ(start.uid, 700u);
  EXPECT_EQ(start.recv_type, 0);
  EXPECT_EQ(start.recv_id, 800u);
  EXPECT_EQ(start.enable_bid, 1);
  // Voice follows, with the uin as SSRC and the marker on the first packet.
  RtpHeader first;
  // Control packets fail parse_rtp and are skipped, so this waits for the first voice packet.
  ASSERT_TRUE(server.receive_until(
      [&](const uint8_t* d, size_t n, const sockaddr_in&) {
        const uint8_t* payload = nullptr;
        size_t len = 0;
        return parse_rtp(d, n, &first, &payload, &len);
      },
      3000));
  EXPECT_TRUE(first.marker);
  EXPECT_EQ(first.ssrc, 700u);
  ASSERT_TRUE(events.wait_count("pushing", 1, 3000));
  EXPECT_EQ(events.count("pushing"), 1u);

  // A second create while the first stream runs must send kTalkEnd for uid 700. It then sends a
  // new kTalkStart for recv_id 801, and "pushing" fires a second time.
  p.recv_id = 801;
  ASSERT_EQ(poc_create_push_stream(&p), 0);
  ControlPacket end;
  ASSERT_TRUE(server.receive_until(
      [&](const uint8_t* d, size_t n, const sockaddr_in&) { return is_control(d, n, ControlType::kTalkEnd, &end); },
      3000));
  EXPECT_EQ(end.uid, 700u);
  ASSERT_TRUE(server.receive_until(
      [&](const uint8_t* d, size_t n, const sockaddr_in&) {
        // Requiring recv_id 801 keeps the first burst's start packet from being taken for the new
        // one.
        return is_control(d, n, ControlType::kTalkStart, &start) && start.recv_id == 801;
      },
      3000));
  ASSERT_TRUE(events.wait_count("pushing", 2, 3000));
  EXPECT_EQ(events.count("pushing"), 2u);
  // An explicit stop ends the second burst with one more kTalkEnd.
  EXPECT_EQ(poc_stop_push_stream(), 0);
  EXPECT_TRUE(server.receive_until(
      [&](const uint8_t* d, size_t n, const sockaddr_in&) { return is_control(d, n, ControlType::kTalkEnd); },
      3000));
}

TEST_F(CApi, NoCallbackArrivesAfterDestroyReturns) {
  ASSERT_EQ(poc_init_library(false), 0);
  const PocObserver o = observer();
  poc_set_observer(&o);
  FakeServer server;
  PocMediaListenParams l{5, "127.0.0.1", server.port};
  ASSERT_EQ(poc_start_media_listen(&l), 1);
  sockaddr_in listener{};
  // The source address of the kListen packet is where talker packets must be sent to reach the
  // listener.
  ASSERT_TRUE(server.receive_until(
      [&](const uint8_t* d, size_t n, const sockaddr_in&) { return is_control(d, n, ControlType::kListen); },
      3000, &listener));

  // Many talkers start and end bursts while the library is torn down.
  std::atomic<bool> stop{false};
  std::thread talkers([&] {
    // Even rounds send kTalkStart and odd rounds send kTalkEnd. The uid cycles through 1000 to
    // 1049: rounds 0 and 1 use 1000, rounds 2 and 3 use 1001, and round 100 is back at 1000.
    for (uint32_t round = 0; round < 2000 && !stop.load(); ++round) {
      ControlPacket c;
      c.type = round % 2 == 0 ? ControlType::kTalkStart : ControlType::kTalkEnd;
      c.uid = 1000 + (round / 2) % 50;
      std::vector<uint8_t> bytes;
      write_control(c, bytes);
      server.send_to(bytes, listener);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // Destroy starts only once at least one callback has arrived: listen id 1, uid 1000.
  ASSERT_TRUE(events.wait_count("start 1 1000", 1, 3000));
  EXPECT_EQ(poc_destory(), 0);
  // The flag is set only after destroy returns, so callbacks during destroy are allowed and only
  // later ones count as failures.
  events.destroyed.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a stray callback
  stop.store(true);
  talkers.join();
  EXPECT_EQ(events.after_destroy.load(), 0);
}

// The library keeps its own copy of the logging code; its lines still reach this process's log
// (not stderr), under the names of the library's threads, and the callbacks run on a thread
// this process's log knows by name.
TEST_F(CApi, LibraryLinesGoToTheProcessLogWithTheLibrarysThreadNames) {
  ptt::test::ScopedLogCapture log;
  const std::string dir = ::testing::TempDir();
  // The playback file lies in a directory that does not exist, so opening the output device fails.
  // That logs an Error line from the playout thread.
  setenv("POC_AUDIO_OUT", ("file:" + dir + "/no-such-dir/out.wav").c_str(), 1);
  ASSERT_EQ(poc_init_library(true), 0);
  // Static storage lets the captureless callback reach these objects.
  static std::mutex names_mutex;
  static std::condition_variable names_cv;
  static std::vector<std::string> callback_threads;
  PocObserver o{};
  o.on_record_done = [](const char*, uint32_t, uint32_t) {
    {
      std::lock_guard<std::mutex> lock(names_mutex);
      callback_threads.push_back(toolkit::get_thread_name());
    }
    names_cv.notify_all();
  };
  poc_set_observer(&o);
  const std::string mp3 = dir + "/c_api_log_test.mp3";
  const PocRecordParams record{mp3.c_str(), 0};
  ASSERT_EQ(poc_start_record(&record), 0) << mp3;
  ASSERT_EQ(poc_stop_record(), 0);
  {
    std::unique_lock<std::mutex> lock(names_mutex);
    ASSERT_TRUE(names_cv.wait_for(lock, ptt::test::test_timeout(5000),
                                  [] { return !callback_threads.empty(); }));
    // Callbacks must run on the library's thread named "poc-cb", which is visible through
    // toolkit::get_thread_name in this process.
    EXPECT_EQ(callback_threads.front(), "poc-cb");
  }

  // A line of the caller's thread, and one of the playout thread (its device cannot open).
  EXPECT_TRUE(log->has_containing(toolkit::LogLevel::Info, "MediaEngine: capture null"));
  // Waits for an Error line whose text contains "MediaEngine: playback" and whose thread name is
  // "poc-play".
  EXPECT_TRUE(log->wait_for(
      [](const ptt::test::LogLine& l) {
        return l.level == toolkit::LogLevel::Error &&
               l.text.find("MediaEngine: playback") != std::string::npos && l.thread_name == "poc-play";
      },
      5000));
  EXPECT_EQ(poc_destory(), 0);
  // This line is logged while destroy runs, so it is checked after poc_destory returns.
  EXPECT_TRUE(log->has_containing(toolkit::LogLevel::Info, "MediaEngine: played 0 frames"));
  std::remove(mp3.c_str());
}

}  // namespace
