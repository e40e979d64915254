// The C functions of libpoc_sdk.so over one MediaEngine per process.
#include <condition_variable>
#include <memory>
#include <mutex>

#pragma GCC visibility push(default)
#include "poc_sdk/poc_sdk.h"
#pragma GCC visibility pop

#include "base/log_inner/logger_inner.h"
#include "poc_sdk/lib/host_log.h"
#include "poc_sdk/lib/media_engine.h"

namespace {

using ptt::poc::MediaEngine;

// g_mutex guards the pointer and the stored observer; g_call_mutex keeps calls one at a time.
// Calls hold a reference while they run, so poc_destory can take the engine out and wait for
// them without holding a lock a callback might need: each call, when it lets go of its
// reference, signals g_released.
std::mutex g_mutex;
std::shared_ptr<MediaEngine> g_engine;
PocObserver g_observer{};
std::mutex g_call_mutex;
std::mutex g_release_mutex;
std::condition_variable g_released;

std::shared_ptr<MediaEngine> engine() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_engine;
}

template <typename Fn>
int with_engine(Fn fn) {
  std::shared_ptr<MediaEngine> e = engine();
  if (!e) return ptt::poc::kErrNotInitialized;
  int result;
  {
    std::lock_guard<std::mutex> lock(g_call_mutex);
    result = fn(*e);
  }
  e.reset();
  // Taken after the reference is gone: a destroy that saw it still held is waiting by now.
  { std::lock_guard<std::mutex> lock(g_release_mutex); }
  g_released.notify_all();
  return result;
}

}  // namespace

extern "C" {

int poc_init_library(bool enable_log) {
  // The library's lines go to the executable's log when it has one, else to stderr; without
  // enable_log only warnings and errors.
  ptt::poc::connect_host_log(enable_log);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_engine) return 0;
  g_engine = std::make_shared<MediaEngine>();
  g_engine->set_observer(g_observer);
  return 0;
}

int poc_set_observer(const PocObserver* observer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_observer = observer != nullptr ? *observer : PocObserver{};
  if (g_engine) g_engine->set_observer(g_observer);
  return 0;
}

// Not from inside an observer callback: destruction joins the callback thread.
int poc_destory(void) {
  std::shared_ptr<MediaEngine> e;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    e.swap(g_engine);
  }
  if (!e) return 0;
  // Calls that took a reference before finish first; they are short (no device waits).
  {
    std::unique_lock<std::mutex> lock(g_release_mutex);
    g_released.wait(lock, [&] { return e.use_count() == 1; });
  }
  e.reset();
  return 0;
}

int poc_create_push_stream(const PocPushStreamParams* params) {
  if (params == nullptr) return ptt::poc::kErrInvalidArgument;
  return with_engine([&](MediaEngine& e) { return e.create_push_stream(*params); });
}

int poc_stop_push_stream(void) {
  return with_engine([](MediaEngine& e) { return e.stop_push_stream(); });
}

int poc_start_media_listen(const PocMediaListenParams* params) {
  if (params == nullptr) return ptt::poc::kErrInvalidArgument;
  return with_engine([&](MediaEngine& e) { return e.start_media_listen(*params); });
}

int poc_stop_media_listen(int listen_id) {
  return with_engine([&](MediaEngine& e) { return e.stop_media_listen(listen_id); });
}

int poc_start_record(const PocRecordParams* params) {
  if (params == nullptr) return ptt::poc::kErrInvalidArgument;
  return with_engine([&](MediaEngine& e) { return e.start_record(*params); });
}

int poc_stop_record(void) {
  return with_engine([](MediaEngine& e) { return e.stop_record(); });
}

int poc_play_local_audio_file(const char* path, bool loop) {
  return with_engine([&](MediaEngine& e) { return e.play_local_audio_file(path, loop); });
}

int poc_stop_local_audio_file(void) {
  return with_engine([](MediaEngine& e) { return e.stop_local_audio_file(); });
}

const char* poc_error_to_string(int error_code) { return ptt::poc::error_text(error_code); }

}  // extern "C"
