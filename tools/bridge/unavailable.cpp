// SPDX-License-Identifier: MIT
// The tool built where libmosquitto is missing (a cross build without the
// target's copy): the bridge command exists and says so.
#include "bridge.h"

#include <cstdio>

namespace configuration_event_tool {

int run_bridge(int, char **) noexcept {
  std::fputs("configuration-event: bridge: this build has no bridge (built without libmosquitto)\n", stderr);
  return 1;
}

}  // namespace configuration_event_tool
