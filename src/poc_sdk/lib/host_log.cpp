// Library side of the log seam: a channel of the library's logger that forwards every line.
#include "poc_sdk/lib/host_log.h"

#include <memory>

#include "base/log_inner/logger_inner.h"
#include "base/log_inner/signal_stack.h"

// Weak: resolved to the executable's definitions when it has them, null otherwise.
extern "C" {
__attribute__((weak, visibility("default"))) void ptt_poc_host_log(const PttPocHostLogRecord*);
__attribute__((weak, visibility("default"))) void ptt_poc_host_thread_name(const char*);
}

namespace ptt {
namespace poc {
namespace {

class HostChannel : public toolkit::LogChannel {
 public:
  explicit HostChannel(toolkit::LogLevel level) : LogChannel("host", level) {}
  void write(toolkit::Logger&, const toolkit::LogContextPtr& record) override {
    if (!admits(record->level())) return;
    PttPocHostLogRecord r{};
    r.level = static_cast<int32_t>(record->level());
    r.file = record->file();
    r.function = record->function();
    r.line = record->line();
    r.thread_name = record->thread_name().c_str();
    r.text = record->str().c_str();
    r.seconds = record->seconds();
    r.micros = record->micros();
    ptt_poc_host_log(&r);
  }
};

}  // namespace

void connect_host_log(bool verbose) {
  const toolkit::LogLevel level = verbose ? toolkit::LogLevel::Info : toolkit::LogLevel::Warn;
  toolkit::Logger& logger = toolkit::Logger::instance();
  if (ptt_poc_host_log == nullptr) {
    logger.default_channel()->set_level(level);
    return;
  }
  // Lines are written on the logging thread (no writer is set), so the record's thread name
  // is the caller's and the forwarding happens before the call returns.
  logger.add_channel(std::make_shared<HostChannel>(level));
}

void start_library_thread(const char* name) {
  toolkit::set_thread_name(name);
  if (ptt_poc_host_thread_name != nullptr) ptt_poc_host_thread_name(name);
  toolkit::ensure_signal_stack();
}

}  // namespace poc
}  // namespace ptt
