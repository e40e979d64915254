// Registration of the shell's resource file (and the window icon it shares with the main window).
#include "ui/shell_resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE names a function in the global namespace.
static void init_resources_by_name() {
  Q_INIT_RESOURCE(shell);
  Q_INIT_RESOURCE(ui);
}

namespace ptt {

void init_shell_resources() {
  static const bool done = (init_resources_by_name(), true);
  (void)done;
}

}  // namespace ptt
