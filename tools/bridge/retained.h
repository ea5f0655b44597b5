/* SPDX-License-Identifier: MIT */
// The device's own retained document (P/ID/device); a source's entries
// (P/ID/S/O/I/state) are tools/state/state_json.h.
#ifndef CONFIGURATION_EVENT_BRIDGE_RETAINED_H
#define CONFIGURATION_EVENT_BRIDGE_RETAINED_H

#include <glib.h>

#include <string>

namespace bridge {

struct DeviceInfo {
  std::string device;
  std::string version;
  std::string host;
  gint64 connected_us = 0;
  gint64 published_us = 0;
};

// {"device":...,"version":...,"host":...,"connected":TIME,"published":TIME}
std::string device_json(const DeviceInfo &device);

}  // namespace bridge

#endif  // CONFIGURATION_EVENT_BRIDGE_RETAINED_H
