/* SPDX-License-Identifier: MIT */
// What the bridge publishes: the JSON of events and layouts, under topics
// made from outside names (tools/common/topic.h).
#ifndef CONFIGURATION_EVENT_BRIDGE_ENCODING_H
#define CONFIGURATION_EVENT_BRIDGE_ENCODING_H

#include "declarations.h"
#include "topic.h"  // tools/common

#include <glib.h>

#include <string>
#include <string_view>

namespace bridge {

using follow::Declaration;
using follow::Pairs;

using tools_common::iso_time;
using tools_common::SourceNames;
using tools_common::topic_level;

inline SourceNames names_of(const Declaration &declaration) {
  return SourceNames{declaration.service, declaration.object, declaration.interface};
}

// "<service>/<object>/<interface>", each a topic level.
inline std::string source_topic(const Declaration &declaration) {
  return tools_common::source_topic(names_of(declaration));
}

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
