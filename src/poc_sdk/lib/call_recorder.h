// Recording of a call: the mix of what was heard and what was said, written as a 16 kHz mono
// MP3 on a thread of its own so that encoding never delays playout.
// Thread: start/stop/add_frame from any thread; the writer lives on "poc-rec".
// Owns: the MP3 writer and its thread. Destruction finishes an open file (no report).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/task_thread.h"

namespace ptt {

class Mp3FileWriter;

namespace poc {

class CallRecorder {
 public:
  // (file, duration in ms, the uin heard in most frames, 0 when none)
  using DoneFn = std::function<void(const std::string&, uint32_t, uint32_t)>;

  CallRecorder();
  ~CallRecorder();
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  // False when a recording runs already or the file cannot be created.
  bool start(const std::string& path);
  // Finishes the file on the recorder thread, then calls done there. False when none runs.
  bool stop(DoneFn done);
  bool active() const;
  // One 20 ms frame of the call, and the talkers heard in it (uin 0 = none).
  void add_frame(const int16_t* frame, const uint32_t* talkers, size_t talker_count);

 private:
  struct Session;
  mutable std::mutex _mutex;
  std::shared_ptr<Session> _session;  // under _mutex
  TaskThread _thread;
};

}  // namespace poc
}  // namespace ptt
