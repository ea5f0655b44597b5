// SPDX-License-Identifier: MIT
// The tool built where libmosquitto is missing (a cross build without the
// target's copy): the bridge command exists and says so.
#include "bridge.h"

#include <glib.h>

namespace configuration_event_tool {

int run_bridge(int, char **) noexcept {
  g_critical("this build has no bridge (built without libmosquitto)");
  return 1;
}

}  // namespace configuration_event_tool
