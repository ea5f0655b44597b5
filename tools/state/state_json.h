/* SPDX-License-Identifier: MIT */
// A source's entries as JSON: what the bridge publishes retained on
// P/ID/S/O/I/state, and what history gives for a source as of a time.
#ifndef CONFIGURATION_EVENT_STATE_STATE_JSON_H
#define CONFIGURATION_EVENT_STATE_STATE_JSON_H

#include "source_state.h"
#include "topic.h"  // tools/common

#include <string>

namespace state {

// {"source":{...},"sequence":N,"updated":TIME,"entries":[{"id":...,
//  "state":...,"settings":{...},"type":...,"sequence":N,"changed":TIME},...]}
// with "dropped":N at the end when the bound dropped any; entries sorted by
// id and settings by key, in byte order; "type" absent when the event had
// none.
std::string state_json(const tools_common::SourceNames &names, const SourceState &source);

}  // namespace state

#endif  // CONFIGURATION_EVENT_STATE_STATE_JSON_H
