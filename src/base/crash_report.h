// Crash report: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or an uncaught C++
// exception, a text file "crash.dmp" in the current directory with the signal, its code, the
// faulting address, the thread, its registers, a backtrace and the memory map. The process then
// ends by the same signal, so a system core dump still happens where enabled.
// Thread: install once, on the main thread, before other threads start. The handler runs on the
// failing thread, on its alternate signal stack when it has one (toolkit::ensure_signal_stack),
// and uses async-signal-safe calls only. A second thread failing meanwhile waits for the first
// report to end the process.
// Reading a report: each frame names its file and the offset into it, for
// `addr2line -f -C -i -e FILE OFFSET` (take OFFSET - 1 for frames after the first).
#pragma once

namespace ptt {

constexpr const char* kCrashReportName = "crash.dmp";

// Installs the handlers and gives the calling thread its alternate signal stack. `path` (at
// most 1023 bytes; relative paths are taken from the current directory at the time of the
// crash) is copied. False, with one line on standard error, when a handler could not be set.
bool install_crash_report(const char* path = kCrashReportName);

}  // namespace ptt
