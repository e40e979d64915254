// Executable side of the media library's log seam (see host_log.h): compiled into every
// executable that links libpoc_sdk.so, it takes the library's lines into the process logger,
// so they reach the log files with the library's thread names.
#include <memory>
#include <string>

#include "base/log_inner/logger_inner.h"
#include "poc_sdk/lib/host_log.h"

extern "C" {

__attribute__((visibility("default"))) void ptt_poc_host_thread_name(const char* name) {
  if (name != nullptr && toolkit::get_thread_name() != name) toolkit::set_thread_name(name);
}

__attribute__((visibility("default"))) void ptt_poc_host_log(const PttPocHostLogRecord* r) {
  if (r == nullptr) return;
  // The library's threads named themselves here too (start_library_thread); any other
  // thread logs under the name this process gave it.
  auto record = std::make_shared<toolkit::LogContext>(static_cast<toolkit::LogLevel>(r->level),
                                                      r->file, r->function, r->line);
  record->set_text(r->text != nullptr ? r->text : "");
  record->set_time(r->seconds, r->micros);
  toolkit::Logger::instance().write(std::move(record));
}

}  // extern "C"
