// dcheck_failed: one error line, written through at once, then abort.
#include "base/dcheck.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "base/log_inner/logger_inner.h"

namespace ptt {

void dcheck_failed(const char* cond, const char* file, int line) {
  auto record =
      std::make_shared<toolkit::LogContext>(toolkit::LogLevel::Error, file, "dcheck_failed", line);
  record->set_text(std::string("PTT_DCHECK failed: ") + cond);
  // Straight to the channels, not through the async writer: abort() would lose a queued line.
  toolkit::Logger::instance().write_channels(record);
  std::abort();
}

}  // namespace ptt
