// The retained documents the bridge keeps up to date besides the layouts:
// a source's entries (P/ID/S/O/I/state) and the device's own (P/ID/device).
#ifndef CONFIGURATION_EVENT_BRIDGE_RETAINED_H
#define CONFIGURATION_EVENT_BRIDGE_RETAINED_H

#include "source_state.h"  // tools/state

#include <glib.h>

#include <string>

namespace bridge {

// The names of a source, unencoded.
struct SourceNames {
  std::string service;
  std::string object;
  std::string interface;
};

// {"source":{...},"sequence":N,"updated":TIME,"entries":[{"id":...,
//  "state":...,"settings":{...},"type":...,"sequence":N,"changed":TIME},...]}
// with "dropped":N at the end when the bound dropped any; entries sorted by
// id and settings by key, in byte order; "type" absent when the event had
// none.
std::string state_json(const SourceNames &names, const state::SourceState &source);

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
