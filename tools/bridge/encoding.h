// What the bridge publishes: topic levels made from outside names, and the
// JSON of events and layouts.
#ifndef CONFIGURATION_EVENT_BRIDGE_ENCODING_H
#define CONFIGURATION_EVENT_BRIDGE_ENCODING_H

#include "declarations.h"

#include <glib.h>

#include <string>
#include <string_view>

namespace bridge {

using follow::Declaration;
using follow::Pairs;

// One topic level holding name as it is, whatever its bytes: '%', '/',
// '+', '#', control characters (C0, DEL and C1) are percent-encoded
// ("%2F"), and an empty name is "%00", which no name can give (D-Bus
// strings hold no NUL). The result is never empty and never a wildcard.
std::string topic_level(std::string_view name);

// "<service>/<object>/<interface>", each a topic level.
std::string source_topic(const Declaration &declaration);

// The time as ISO 8601 UTC with microseconds: "2026-12-23T23:31:15.123456Z".
std::string iso_time(gint64 real_time_us);

// {"declaration":ID,"sequence":N,"received":TIME,"source":{...},
//  "values":{...},"changes":{...}}; values in layout order, changes (the
// parsed "configuration_changes", when the event has it) sorted by key.
std::string event_json(const Declaration &declaration, const Pairs &values, guint64 sequence,
                       gint64 received_us);

// {"declaration":ID,"owner":...,"uid":N,"pid":N,"source":{...},
//  "layout":[{"key":...,"value":...,"fixed":B,"namespace":...,
//  "key_nice_name":...,"value_nice_name":...,"tags":[...]},...]}
std::string layout_json(const Declaration &declaration);

}  // namespace bridge

#endif  // CONFIGURATION_EVENT_BRIDGE_ENCODING_H
