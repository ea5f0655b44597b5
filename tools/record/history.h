/* SPDX-License-Identifier: MIT */
// A fleet's history as the recorder stored it: the stored events as
// documents, and a source's entries as of any time, folded from its
// events with the bridge's own fold. Shared by `history` and the view.
#ifndef CONFIGURATION_EVENT_RECORD_HISTORY_H
#define CONFIGURATION_EVENT_RECORD_HISTORY_H

#include "source_state.h"  // tools/state
#include "store.h"

#include <glib.h>

#include <cstdint>
#include <string>

namespace record {

// A time as the user gives it: ISO 8601 with or without an offset (without:
// local time), a date alone (its local midnight), or "now". Microseconds
// since the epoch; a message that says what is accepted otherwise.
bool parse_time(const std::string &text, std::int64_t *us, GError **error);

// ISO 8601 UTC with microseconds, as the bridge writes its times.
std::string format_time(std::int64_t us);

// Entries of one source as of at_us: its stored events received at or
// before at_us folded in sequence order, those pruned through its
// baseline. Before the baseline's horizon: RECORD_STORE_ERROR's `pruned`.
bool state_at(Store &store, const SourceKey &source, std::int64_t at_us, state::SourceState *out,
              GError **error);

// Whether state_at() failed because the time asked for was pruned.
bool is_pruned(const GError *error);

// One history item: {"device":"D","source":"S/O/I","sequence":N,
// "received":"TIME","event":<stored payload>}
std::string history_item_json(const StoredEvent &event);

// {"device":"D","source":"S/O/I","at":"TIME","state":<the bridge's state
// JSON for it>}; the state's source names are source's levels decoded.
std::string state_at_json(const SourceKey &source, std::int64_t at_us, const state::SourceState &state);

}  // namespace record

#endif  // CONFIGURATION_EVENT_RECORD_HISTORY_H
