// SIGPIPE ignored process-wide; writers see EPIPE and handle it like any failed write.
#include "base/ignore_sigpipe.h"

#include <signal.h>

namespace ptt {

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace ptt
