// The seam between libpoc_sdk.so's own logger and the logger of the executable that loads it.
// The library keeps private copies of the logging code, so without this its lines would reach
// only stderr and its threads would be numbers in the executable's log. An executable that
// links the library (target poc_sdk) gets host_log_bridge.cpp, which defines the hooks below
// over its process logger; the library finds them at run time through weak references and
// falls back to stderr when they are absent.
#pragma once

#include <cstdint>

extern "C" {

// One finished line of the library. Strings are valid during the call only, except file and
// function, which are literals of the library and live as long as it is loaded.
struct PttPocHostLogRecord {
  int32_t level;  // toolkit::LogLevel
  const char* file;
  const char* function;
  int32_t line;
  const char* thread_name;
  const char* text;
  int64_t seconds;  // wall-clock time of the line
  int32_t micros;
};

// Takes one line into the executable's log.
void ptt_poc_host_log(const PttPocHostLogRecord* record);
// Names the calling thread in the executable's log too (its own lines, e.g. those of observer
// callbacks).
void ptt_poc_host_thread_name(const char* name);

}  // extern "C"

namespace ptt {
namespace poc {

// Sends the library's lines to the executable's logger when it has one, at `level` and above;
// otherwise sets the stderr level. Idempotent.
void connect_host_log(bool verbose);
// First thing in each long-lived library thread: names it (here and in the executable's log)
// and gives it an alternate signal stack, so a stack overflow on it is still reported.
void start_library_thread(const char* name);

}  // namespace poc
}  // namespace ptt
