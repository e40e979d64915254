// The recording media library: each poc_* function copies its arguments into a PocCall.
#include "poc_double.h"

#include <thread>
#include <utility>

namespace ptt {
namespace test {

PocDouble& PocDouble::instance() {
  // The instance is created once with new and never deleted, so threads still running during
  // static destruction can still reach it; the function-local static makes concurrent first calls
  // construct it only once.
  static PocDouble* double_ = new PocDouble();  // outlives every engine and thread
  return *double_;
}

// Leaves fires_in_flight_ alone, since only fire changes it; a reset during a running callback
// keeps that count.
void PocDouble::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  push_result_ = 0;
  listen_results_.clear();
  next_listen_id_ = 1;
  has_observer_ = false;
  observer_ = PocObserver{};
}

void PocDouble::set_push_result(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  push_result_ = result;
}

// Appends rather than replaces, so queueing {-5} and then {-7} yields -5, then -7, and only after
// that the counting ids.
void PocDouble::queue_listen_results(std::vector<int> results) {
  std::lock_guard<std::mutex> lock(mutex_);
  listen_results_.insert(listen_results_.end(), results.begin(), results.end());
}

std::vector<PocCall> PocDouble::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Returns copies made under the lock, so calls recorded later never show up in the result.
std::vector<PocCall> PocDouble::calls_of(const std::string& fn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PocCall> out;
  for (const auto& c : calls_) {
    if (c.fn == fn) out.push_back(c);
  }
  return out;
}

// Takes no lock of its own because calls_of already locks mutex_, and std::mutex is not recursive.
size_t PocDouble::count_of(const std::string& fn) const { return calls_of(fn).size(); }

std::vector<std::string> PocDouble::call_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    // Dropping poc_error_to_string keeps order checks independent of how often the code under test
    // formats error text.
    if (c.fn != "poc_error_to_string") out.push_back(c.fn);
  }
  return out;
}

void PocDouble::clear_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

bool PocDouble::wait_until(const std::function<bool(const std::vector<PocCall>&)>& pred,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked under mutex_ after each notify from record or fire, so it must not
  // call back into the double.
  return changed_.wait_for(lock, timeout, [&] { return pred(calls_); });
}

bool PocDouble::has_observer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return has_observer_;
}

// Copies the table and counts the fire under the lock, then runs fn on a new thread with the lock
// released, so callbacks may call poc_* functions; the final decrement and notify_all let
// drop_observer's wait end.
bool PocDouble::fire(const std::function<void(const PocObserver&)>& fn) {
  PocObserver observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_observer_) return false;
    observer = observer_;
    ++fires_in_flight_;
  }
  // Capturing by reference holds because join returns before fn and observer go out of scope.
  std::thread caller([&] { fn(observer); });
  caller.join();
  std::lock_guard<std::mutex> lock(mutex_);
  --fires_in_flight_;
  changed_.notify_all();
  return true;
}

// Returns true even when the table's entry is null, because fire reports only whether an observer
// was set.
bool PocDouble::fire_speaker_status(int listen_id, uint32_t status, uint32_t uid) {
  return fire([&](const PocObserver& o) {
    if (o.on_listen_speaker_status) o.on_listen_speaker_status(listen_id, status, uid, o.user_data);
  });
}

bool PocDouble::fire_speaker_start(int listen_id, uint32_t uid) {
  return fire([&](const PocObserver& o) {
    if (o.on_listen_speaker_start) o.on_listen_speaker_start(listen_id, uid, o.user_data);
  });
}

bool PocDouble::fire_local_pushing() {
  return fire([&](const PocObserver& o) {
    if (o.on_local_current_pushing) o.on_local_current_pushing(o.user_data);
  });
}

bool PocDouble::fire_heartbeat_timeout(int listen_id) {
  return fire([&](const PocObserver& o) {
    if (o.on_heartbeat_timeout) o.on_heartbeat_timeout(listen_id, o.user_data);
  });
}

bool PocDouble::fire_record_done(const std::string& save_file, uint32_t duration_ms,
                                 uint32_t speaker) {
  return fire([&](const PocObserver& o) {
    // The pointer points into the caller's string and is valid only while the callback runs.
    if (o.on_record_done) o.on_record_done(save_file.c_str(), duration_ms, speaker);
  });
}

// The result is read before the move; notify_all wakes both wait_until and drop_observer.
int PocDouble::record(PocCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int result = call.result;
  calls_.push_back(std::move(call));
  changed_.notify_all();
  return result;
}

// Scripted results are used first, in order. Queued results use no ids: after reset with {-3}
// queued, calls return -3, then 1, then 2.
int PocDouble::next_listen_result() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!listen_results_.empty()) {
    const int r = listen_results_.front();
    listen_results_.pop_front();
    return r;
  }
  return next_listen_id_++;
}

int PocDouble::push_result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return push_result_;
}

// A null observer clears the table like drop_observer, but does not wait for fires in flight.
void PocDouble::set_observer(const PocObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  has_observer_ = observer != nullptr;
  observer_ = observer ? *observer : PocObserver{};
}

// Must not be called from inside a callback, because that callback's own fire is counted as in
// flight and the wait would never end.
void PocDouble::drop_observer() {
  std::unique_lock<std::mutex> lock(mutex_);
  has_observer_ = false;
  observer_ = PocObserver{};
  // The wait releases mutex_ so running fires can finish; has_observer_ is already false, so no
  // new fire starts.
  changed_.wait(lock, [this] { return fires_in_flight_ == 0; });
}

}  // namespace test
}  // namespace ptt

namespace {

using ptt::test::PocCall;
using ptt::test::PocDouble;

// Only fn is set; every other field keeps its zero default, so a record shows just the arguments
// that function takes.
PocCall named(const char* fn) {
  PocCall c;
  c.fn = fn;
  return c;
}

// A null C string is recorded as an empty string.
std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

extern "C" {

int poc_init_library(bool enable_log) {
  PocCall c = named("poc_init_library");
  c.flag = enable_log;
  return PocDouble::instance().record(std::move(c));
}

// The table is installed before the call is recorded, so a test waiting on the record finds the
// observer already set.
int poc_set_observer(const PocObserver* observer) {
  PocDouble::instance().set_observer(observer);
  return PocDouble::instance().record(named("poc_set_observer"));
}

int poc_destory(void) {
  // Dropping first means that once poc_destory is recorded, no callback is running and none can
  // start.
  PocDouble::instance().drop_observer();
  return PocDouble::instance().record(named("poc_destory"));
}

int poc_create_push_stream(const PocPushStreamParams* params) {
  PocCall c = named("poc_create_push_stream");
  if (params) {
    c.send_id = params->send_id;
    c.recv_type = params->recv_type;
    c.recv_id = params->recv_id;
    c.media_ip = text_or_empty(params->media_ip);
    c.media_port = params->media_port;
    c.enable_bid = params->enable_bid;
  }
  c.result = PocDouble::instance().push_result();
  return PocDouble::instance().record(std::move(c));
}

int poc_stop_push_stream(void) { return PocDouble::instance().record(named("poc_stop_push_stream")); }

int poc_start_media_listen(const PocMediaListenParams* params) {
  PocCall c = named("poc_start_media_listen");
  if (params) {
    c.uid = params->uid;
    c.media_ip = text_or_empty(params->media_ip);
    c.media_port = params->media_port;
  }
  // An entry is consumed from the script even when params is null.
  c.result = PocDouble::instance().next_listen_result();
  return PocDouble::instance().record(std::move(c));
}

int poc_stop_media_listen(int listen_id) {
  PocCall c = named("poc_stop_media_listen");
  c.value = listen_id;
  return PocDouble::instance().record(std::move(c));
}

int poc_start_record(const PocRecordParams* params) {
  PocCall c = named("poc_start_record");
  if (params) {
    c.path = text_or_empty(params->save_file);
    c.reserved = params->reserved;
  }
  return PocDouble::instance().record(std::move(c));
}

int poc_stop_record(void) { return PocDouble::instance().record(named("poc_stop_record")); }

int poc_play_local_audio_file(const char* path, bool loop) {
  PocCall c = named("poc_play_local_audio_file");
  c.path = text_or_empty(path);
  c.flag = loop;
  return PocDouble::instance().record(std::move(c));
}

int poc_stop_local_audio_file(void) {
  return PocDouble::instance().record(named("poc_stop_local_audio_file"));
}

const char* poc_error_to_string(int error_code) {
  PocCall c = named("poc_error_to_string");
  c.value = error_code;
  PocDouble::instance().record(std::move(c));
  // A thread_local buffer keeps the returned pointer valid until this thread's next call.
  thread_local std::string text;
  text = "poc error " + std::to_string(error_code);
  return text.c_str();
}

}  // extern "C"
