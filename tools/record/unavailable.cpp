// SPDX-License-Identifier: MIT
// The tool built where libmosquitto or libsqlite3 is missing (a cross build
// without the target's copy): the record command exists and says so.
#include "recorder.h"

#include <glib.h>

namespace configuration_event_tool {

int run_record(int, char **) noexcept {
  g_critical("this build has no recorder (built without libmosquitto or libsqlite3)");
  return 1;
}

}  // namespace configuration_event_tool
