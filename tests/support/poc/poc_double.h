// Scriptable stand-in for the media library: defines the twelve poc_* functions, records every
// call with copies of its arguments, returns scripted results and fires observer callbacks
// from a thread of its own.
// Thread: everything is safe from any thread; callbacks run without the double's lock held.
// Owns: the recorded calls, the scripted results and a copy of the observer table. One per
// process, like the library it stands for; reset() between tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "poc_sdk/poc_sdk.h"

namespace ptt {
namespace test {

// One recorded call. Fields a function does not take stay at their zero values.
struct PocCall {
  std::string fn;          // function name, e.g. "poc_start_media_listen"
  bool flag = false;       // poc_init_library enable_log, poc_play_local_audio_file loop
  int value = 0;           // poc_stop_media_listen id, poc_error_to_string code
  int result = 0;          // what the double returned
  uint32_t send_id = 0;    // push stream
  uint8_t recv_type = 0;
  uint32_t recv_id = 0;
  uint8_t enable_bid = 0;
  uint32_t uid = 0;        // media listen
  std::string media_ip;    // push stream, media listen
  uint16_t media_port = 0;
  std::string path;        // record save_file, played file
  uint64_t reserved = 0;   // record
};

class PocDouble {
 public:
  static PocDouble& instance();

  // Forgets calls, scripts and the observer; listen ids count from 1 again.
  void reset();

  // --- scripted results -------------------------------------------------------------------
  // Result of every poc_create_push_stream until changed (0 = started).
  void set_push_result(int result);
  // Results for the next poc_start_media_listen calls, in order; afterwards ids count up.
  void queue_listen_results(std::vector<int> results);

  // --- recorded calls ---------------------------------------------------------------------
  std::vector<PocCall> calls() const;
  std::vector<PocCall> calls_of(const std::string& fn) const;
  size_t count_of(const std::string& fn) const;
  // Names of all calls except poc_error_to_string, in order.
  std::vector<std::string> call_names() const;
  void clear_calls();
  // Waits until pred(calls) holds or the timeout passes; returns pred's last value.
  bool wait_until(const std::function<bool(const std::vector<PocCall>&)>& pred,
                  std::chrono::milliseconds timeout) const;

  // --- callbacks --------------------------------------------------------------------------
  bool has_observer() const;
  // Runs fn with the observer table on a fresh thread and waits for it to end. Returns false
  // (and runs nothing) when no observer is set or the library was shut down.
  bool fire(const std::function<void(const PocObserver&)>& fn);
  bool fire_speaker_status(int listen_id, uint32_t status, uint32_t uid);
  bool fire_speaker_start(int listen_id, uint32_t uid);
  bool fire_local_pushing();
  bool fire_heartbeat_timeout(int listen_id);
  bool fire_record_done(const std::string& save_file, uint32_t duration_ms, uint32_t speaker);

  // --- used by the poc_* functions --------------------------------------------------------
  int record(PocCall call);
  int next_listen_result();
  int push_result() const;
  void set_observer(const PocObserver* observer);
  // Forgets the observer and waits for callbacks in flight, as the library promises that none
  // arrives after shutdown.
  void drop_observer();

 private:
  PocDouble() = default;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PocCall> calls_;
  int push_result_ = 0;
  std::deque<int> listen_results_;
  int next_listen_id_ = 1;
  bool has_observer_ = false;
  int fires_in_flight_ = 0;
  PocObserver observer_{};
};

}  // namespace test
}  // namespace ptt
