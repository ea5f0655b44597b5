// SPDX-License-Identifier: MIT
// The tool built where libsoup 3 is missing (a cross build without the
// target's copy): the view command exists and says so.
#include "view.h"

#include <glib.h>

namespace configuration_event_tool {

int run_view(int, char **) noexcept {
  g_critical("this build has no view (built without libsoup 3)");
  return 1;
}

}  // namespace configuration_event_tool
