/* SPDX-License-Identifier: MIT */
// The entries of one source, folded from its events, as plain data: no
// I/O, no bus, no broker, no main loop. The bridge publishes it, and a
// recorder that rebuilds a source as of some time folds stored events
// through the same fold.
//
// What an event does to the entry its "id" names (no "id": the entry ""):
//   added_entries        active; the settings replaced by the event's pairs
//   changed_entries      active; the pairs merged (a new entry gets them)
//   inactivated_entries  inactive; the pairs merged, the entry kept
//   invalidated_entries  invalid; the pairs merged, the entry kept
//   anything else        the pairs merged, the state left (a new entry: unknown)
// Every event sets the entry's type text, sequence and time.
//
// Memory is bounded: beyond max_entries, the entry changed longest ago
// (lowest sequence) goes, and dropped() counts it.
#ifndef CONFIGURATION_EVENT_STATE_SOURCE_STATE_H
#define CONFIGURATION_EVENT_STATE_SOURCE_STATE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace state {

enum class EntryState { active, inactive, invalid, unknown };

// "active", "inactive", "invalid", "unknown".
const char *state_name(EntryState state);

using Settings = std::map<std::string, std::string>;  // sorted by key, byte order

struct Entry {
  EntryState state = EntryState::unknown;
  Settings settings;
  std::optional<std::string> type;  // the event's "type" text, absent when it had none
  std::uint64_t sequence = 0;
  std::int64_t changed_us = 0;  // the event's receive time, real time in microseconds

  bool operator==(const Entry &other) const {
    return state == other.state && settings == other.settings && type == other.type &&
           sequence == other.sequence && changed_us == other.changed_us;
  }
};

struct Event {
  std::string id;
  std::optional<std::string> type;
  std::vector<std::pair<std::string, std::string>> pairs;  // the parsed change string
  std::uint64_t sequence = 0;
  std::int64_t received_us = 0;
};

class SourceState {
 public:
  static constexpr std::size_t default_max_entries = 4096;

  explicit SourceState(std::size_t max_entries = default_max_entries);

  void fold(const Event &event);

  const std::map<std::string, Entry> &entries() const { return entries_; }  // sorted by id, byte order
  std::uint64_t sequence() const { return sequence_; }  // of the last event folded in
  std::int64_t updated_us() const { return updated_us_; }
  std::uint64_t dropped() const { return dropped_; }

  // One line of text (no newline) that parse() reads back exactly.
  std::string serialize() const;
  static std::optional<SourceState> parse(std::string_view text, std::size_t max_entries = default_max_entries);

 private:
  void forget_oldest();

  std::size_t max_entries_;
  std::map<std::string, Entry> entries_;
  std::set<std::pair<std::uint64_t, std::string>> by_age_;  // (sequence, id)
  std::uint64_t sequence_ = 0;
  std::int64_t updated_us_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace state

#endif  // CONFIGURATION_EVENT_STATE_SOURCE_STATE_H
