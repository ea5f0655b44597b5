// SPDX-License-Identifier: MIT
#include "state_event.h"

#include "sorted_changes.h"  // tools/json

namespace state {

// Turns raw values, or the same fields read apart, into the plain Event that the fold takes. The
// first form only picks out its fields and hands them to the second, so the rules for a missing
// type or change string sit in one place.
Event event_from_values(const Pairs &values, std::uint64_t sequence, std::int64_t received_us) {
  std::string id;
  std::optional<std::string> type;
  for (const auto &[key, value] : values) {
    if (key == "id") id = value;
    else if (key == "type" && !value.empty()) type = value;
  }
  const std::string *const changes = json::change_string_of(values);
  return event_from_fields(std::move(id), std::move(type), changes != nullptr ? changes->c_str() : nullptr,
                           sequence, received_us);
}

Event event_from_fields(std::string id, std::optional<std::string> type, const char *change_string,
                        std::uint64_t sequence, std::int64_t received_us) {
  Event event;
  event.id = std::move(id);
  if (type && !type->empty()) event.type = std::move(type);
  event.sequence = sequence;
  event.received_us = received_us;
  if (change_string != nullptr) {
    const json::SortedChanges changes{change_string};
    // Copied because the parsed changes are local and end with this block.
    event.pairs.assign(changes.begin(), changes.end());
  }
  return event;
}

}  // namespace state
