// Process set-up for the executables: a write to a pipe whose reader has gone (a closed
// stderr or stdout) fails with EPIPE instead of ending the process.
#pragma once

namespace ptt {

// Sets SIGPIPE to ignored for the whole process. Call at the start of main.
void ignore_sigpipe();

}  // namespace ptt
