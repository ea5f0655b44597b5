// SPDX-License-Identifier: MIT
// The tool built where libsqlite3 is missing (a cross build without the
// target's copy): the history command exists and says so.
#include "history_command.h"

#include <glib.h>

namespace configuration_event_tool {

int run_history(int, char **) noexcept {
  g_critical("this build has no history (built without libsqlite3)");
  return 1;
}

}  // namespace configuration_event_tool
