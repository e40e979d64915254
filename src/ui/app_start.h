// Start-up of the console executable before its windows: a display check that gives one clear
// line instead of the toolkit's abort, and a guard that turns a fatal window-system failure
// during the application's construction into the same kind of line and exit status.
// Thread: main thread, before and while the application object is constructed.
#pragma once

#include <string>

namespace ptt {

// The exit status when no display can be opened.
constexpr int kNoDisplayExitCode = 1;

// Whether the window-system platform the toolkit will pick (-platform argument, else
// QT_QPA_PLATFORM, else xcb) has a display to talk to. When not, `why` says what is missing.
// Platforms without a display (offscreen, minimal, vnc ...) always pass.
bool display_available(int argc, char** argv, std::string* why);

// Holds the toolkit's messages back while it exists; a fatal one prints
// "<program>: cannot start the window system: <first message>" and ends the process with
// kNoDisplayExitCode. release() restores the former handler and passes the held messages on.
class StartupMessageGuard {
 public:
  explicit StartupMessageGuard(const char* program);
  ~StartupMessageGuard();
  StartupMessageGuard(const StartupMessageGuard&) = delete;
  StartupMessageGuard& operator=(const StartupMessageGuard&) = delete;
  void release();

 private:
  bool active_ = false;
};

}  // namespace ptt
