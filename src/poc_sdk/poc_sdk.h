/* The media library's plain C interface: capture and push streams, media listening, call
 * recording and local audio playback. The engine is its only caller.
 * Thread: functions are called from the engine's task thread; observer callbacks arrive on
 * the library's own threads, any of them.
 * Strings passed in are NUL-terminated and valid only during the call; the library copies
 * what it keeps, the observer table included. */
#ifndef PTT_POC_SDK_POC_SDK_H_
#define PTT_POC_SDK_POC_SDK_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a stream of the own voice towards a group, a call peer or a temporary group.
 * Zero-fill before use. */
typedef struct PocPushStreamParams {
  uint32_t send_id;     /* own uin */
  uint8_t recv_type;    /* 1 group or temporary group, 0 single call */
  uint32_t recv_id;     /* group id, peer uin or temporary group id */
  const char* media_ip; /* media server address as text */
  uint16_t media_port;
  uint8_t enable_bid;   /* 1 for calls, 0 for groups */
} PocPushStreamParams;

typedef struct PocMediaListenParams {
  uint32_t uid;         /* own uin */
  const char* media_ip;
  uint16_t media_port;
} PocMediaListenParams;

typedef struct PocRecordParams {
  const char* save_file; /* MP3 path */
  uint64_t reserved;     /* always 0 */
} PocRecordParams;

typedef struct PocObserver {
  void* user_data;
  void (*on_listen_speaker_status)(int listen_id, uint32_t status, uint32_t uid, void* user_data);
  void (*on_local_current_pushing)(void* user_data);
  void (*on_listen_speaker_start)(int listen_id, uint32_t uid, void* user_data);
  void (*reserved_callback)(void);  /* always null */
  void (*on_heartbeat_timeout)(int listen_id, void* user_data);
  void (*on_record_done)(const char* save_file, uint32_t duration_ms, uint32_t speaker);
} PocObserver;

int poc_init_library(bool enable_log);
/* The table is copied during the call. */
int poc_set_observer(const PocObserver* observer);
/* No callback arrives after it has returned. */
int poc_destory(void);

/* 0 = speaking started, otherwise an error code. */
int poc_create_push_stream(const PocPushStreamParams* params);
int poc_stop_push_stream(void);

/* 0 or more = listen id, negative = error code. */
int poc_start_media_listen(const PocMediaListenParams* params);
int poc_stop_media_listen(int listen_id);

/* The finished file is reported through on_record_done. */
int poc_start_record(const PocRecordParams* params);
int poc_stop_record(void);

/* Plays a SILK voice message or a WAV sound, repeating it when loop is true. */
int poc_play_local_audio_file(const char* path, bool loop);
int poc_stop_local_audio_file(void);

/* Text for log lines; the pointer stays valid at least until the next call on this thread. */
const char* poc_error_to_string(int error_code);

#ifdef __cplusplus
}  /* extern "C" */
#endif

/* The layout is shared with a separately built library: pin every offset. */
#if defined(__cplusplus)
#define PTT_POC_STATIC_ASSERT static_assert
#else
#define PTT_POC_STATIC_ASSERT _Static_assert
#endif
PTT_POC_STATIC_ASSERT(sizeof(void*) == 8, "the media library interface is 64-bit only");
PTT_POC_STATIC_ASSERT(offsetof(PocPushStreamParams, send_id) == 0, "send_id");
PTT_POC_STATIC_ASSERT(offsetof(PocPushStreamParams, recv_type) == 4, "recv_type");
PTT_POC_STATIC_ASSERT(offsetof(PocPushStreamParams, recv_id) == 8, "recv_id");
PTT_POC_STATIC_ASSERT(offsetof(PocPushStreamParams, media_ip) == 16, "media_ip");
PTT_POC_STATIC_ASSERT(offsetof(PocPushStreamParams, media_port) == 24, "media_port");
PTT_POC_STATIC_ASSERT(offsetof(PocPushStreamParams, enable_bid) == 26, "enable_bid");
PTT_POC_STATIC_ASSERT(sizeof(PocPushStreamParams) == 32, "PocPushStreamParams size");
PTT_POC_STATIC_ASSERT(offsetof(PocMediaListenParams, uid) == 0, "uid");
PTT_POC_STATIC_ASSERT(offsetof(PocMediaListenParams, media_ip) == 8, "media_ip");
PTT_POC_STATIC_ASSERT(offsetof(PocMediaListenParams, media_port) == 16, "media_port");
PTT_POC_STATIC_ASSERT(sizeof(PocMediaListenParams) == 24, "PocMediaListenParams size");
PTT_POC_STATIC_ASSERT(offsetof(PocRecordParams, save_file) == 0, "save_file");
PTT_POC_STATIC_ASSERT(offsetof(PocRecordParams, reserved) == 8, "reserved");
PTT_POC_STATIC_ASSERT(sizeof(PocRecordParams) == 16, "PocRecordParams size");
PTT_POC_STATIC_ASSERT(offsetof(PocObserver, user_data) == 0, "user_data");
PTT_POC_STATIC_ASSERT(offsetof(PocObserver, on_listen_speaker_status) == 8, "speaker_status");
PTT_POC_STATIC_ASSERT(offsetof(PocObserver, on_local_current_pushing) == 16, "pushing");
PTT_POC_STATIC_ASSERT(offsetof(PocObserver, on_listen_speaker_start) == 24, "speaker_start");
PTT_POC_STATIC_ASSERT(offsetof(PocObserver, reserved_callback) == 32, "reserved_callback");
PTT_POC_STATIC_ASSERT(offsetof(PocObserver, on_heartbeat_timeout) == 40, "heartbeat_timeout");
PTT_POC_STATIC_ASSERT(offsetof(PocObserver, on_record_done) == 48, "record_done");
PTT_POC_STATIC_ASSERT(sizeof(PocObserver) == 56, "PocObserver size");
#undef PTT_POC_STATIC_ASSERT

#endif /* PTT_POC_SDK_POC_SDK_H_ */
