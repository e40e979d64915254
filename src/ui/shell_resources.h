// The pictures and style sheets of the selection window and the update dialog, compiled into
// the UI library. Registered on first use: a static library's resources are not registered
// by themselves.
#pragma once

namespace ptt {

// Safe to call more than once; GUI thread.
void init_shell_resources();

}  // namespace ptt
