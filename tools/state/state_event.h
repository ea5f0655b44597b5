/* SPDX-License-Identifier: MIT */
// What the fold takes from an event: the bridge has its values as it
// follows the daemon, the recorder's store has the same fields as columns.
#ifndef CONFIGURATION_EVENT_STATE_STATE_EVENT_H
#define CONFIGURATION_EVENT_STATE_STATE_EVENT_H

#include "source_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace state {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// id: values "id" (none: ""); type: values "type" (an empty one counts as
// none); pairs: the change string in "configuration_changes", parsed and
// sorted by key. The last of a key given twice counts.
Event event_from_values(const Pairs &values, std::uint64_t sequence, std::int64_t received_us);

// The same from those fields read apart; change_string null when the
// event had none.
Event event_from_fields(std::string id, std::optional<std::string> type, const char *change_string,
                        std::uint64_t sequence, std::int64_t received_us);

}  // namespace state

#endif  // CONFIGURATION_EVENT_STATE_STATE_EVENT_H
