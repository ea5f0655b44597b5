// SPDX-License-Identifier: MIT
#include "retained.h"

#include "encoding.h"  // iso_time
#include "json.h"  // tools/json

namespace bridge {
// Builds the device document by appending fields in output order. Each literal carries its own
// punctuation, so the first field opens the object and only the closing brace is added separately.
std::string device_json(const DeviceInfo &device) {
  std::string out;
  json::append_field(out, "{\"device\":", device.device);
  json::append_field(out, ",\"version\":", device.version);
  json::append_field(out, ",\"host\":", device.host);
  json::append_field(out, ",\"connected\":", iso_time(device.connected_us));
  json::append_field(out, ",\"published\":", iso_time(device.published_us));
  out += '}';
  return out;
}

}  // namespace bridge
