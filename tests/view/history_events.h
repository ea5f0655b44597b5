/* SPDX-License-Identifier: MIT */
// A hand-made history for the view's tests, written through the store as
// the recorder would: every event's time is known, so the entries as of
// any moment are too. The view's test and the browser test (through
// view_history_fill) use the same one.
//
// gw-a network/eth0/ipv4, event k at start + (k-1) minutes + 0.25 s:
//   1 added_entries eth0 address=10.0.0.1/24 mtu=1500
//   2 added_entries eth0:1 address=10.0.1.1/24 label=<b>uplink</b>
//   3 changed_entries eth0 mtu=9000
//   4 inactivated_entries eth0:1 reason=unplugged
//   5..64 changed_entries counter n=k
//   65 invalidated_entries eth0 reason=gone
// gw-b network/wlan0/ipv4: 1 added_entries wlan0 ssid=fleet at start +
// 30.25 s, 2 changed_entries wlan0 channel=6 at start + 5 minutes + 0.25 s.
#ifndef CONFIGURATION_EVENT_TESTS_VIEW_HISTORY_EVENTS_H
#define CONFIGURATION_EVENT_TESTS_VIEW_HISTORY_EVENTS_H

#include "change_string_format.h"  // src: the library's own writer
#include "history.h"               // tools/record
#include "json.h"                  // tools/json
#include "store.h"                 // tools/record

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace view_test {

// 2026-01-01T00:00:00Z
inline constexpr std::int64_t history_start_us = 1767225600LL * 1000000;
inline constexpr std::int64_t minute_us = 60LL * 1000000;
inline constexpr std::int64_t history_offset_us = 250000;
inline constexpr std::uint64_t history_events = 65;

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline std::string change_string(const Pairs &pairs) {
  GString *const text = g_string_new(nullptr);
  for (const auto &[key, value] : pairs) configuration_event::change_string::append_pair(*text, key.c_str(), value.c_str());
  std::string out{text->str, text->len};
  g_string_free(text, TRUE);
  return out;
}

// One event as the bridge publishes it; names without '/' or '%', so that
// the topic levels are the names.
inline record::StoredEvent history_event(const std::string &device, const std::string &service,
                                         const std::string &object, const std::string &interface,
                                         std::uint64_t sequence, std::int64_t received_us, const std::string &entry,
                                         const std::string &type, const Pairs &pairs) {
  record::StoredEvent event;
  event.device = device;
  event.source = service + "/" + object + "/" + interface;
  event.sequence = sequence;
  event.received_us = received_us;
  event.entry = entry;
  event.type = type;
  event.change_string = change_string(pairs);
  const std::pair<std::string, std::string> source[] = {
      {"service", service}, {"object", object}, {"interface", interface}};
  const std::pair<std::string, std::string> values[] = {
      {"id", entry}, {"type", type}, {"configuration_changes", *event.change_string}};
  std::string &out = event.payload;
  out = "{\"declaration\":1,\"sequence\":" + std::to_string(sequence) + ",\"received\":";
  json::append_string(out, record::format_time(received_us));
  out += ",\"source\":";
  json::append_object(out, source);
  out += ",\"values\":";
  json::append_object(out, values);
  out += ",\"changes\":";
  json::append_object(out, pairs);
  out += "}";
  return event;
}

inline std::int64_t eth0_time(std::uint64_t sequence) {
  return history_start_us + static_cast<std::int64_t>(sequence - 1) * minute_us + history_offset_us;
}

inline std::vector<record::StoredEvent> hand_made_history() {
  std::vector<record::StoredEvent> events;
  const auto eth0 = [&](std::uint64_t sequence, const std::string &entry, const std::string &type, const Pairs &pairs) {
    events.push_back(history_event("gw-a", "network", "eth0", "ipv4", sequence, eth0_time(sequence), entry, type, pairs));
  };
  eth0(1, "eth0", "added_entries", {{"address", "10.0.0.1/24"}, {"mtu", "1500"}});
  eth0(2, "eth0:1", "added_entries", {{"address", "10.0.1.1/24"}, {"label", "<b>uplink</b>"}});
  eth0(3, "eth0", "changed_entries", {{"mtu", "9000"}});
  eth0(4, "eth0:1", "inactivated_entries", {{"reason", "unplugged"}});
  for (std::uint64_t k = 5; k < history_events; ++k) eth0(k, "counter", "changed_entries", {{"n", std::to_string(k)}});
  eth0(history_events, "eth0", "invalidated_entries", {{"reason", "gone"}});
  events.push_back(history_event("gw-b", "network", "wlan0", "ipv4", 1, history_start_us + 30 * 1000000 + history_offset_us,
                                 "wlan0", "added_entries", {{"ssid", "fleet"}}));
  events.push_back(history_event("gw-b", "network", "wlan0", "ipv4", 2, history_start_us + 5 * minute_us + history_offset_us,
                                 "wlan0", "changed_entries", {{"channel", "6"}}));
  return events;
}

// Writes it to the database at uri (made or migrated first); "" when
// done, else why not.
inline std::string write_hand_made_history(const std::string &uri) {
  GError *error = nullptr;
  const std::unique_ptr<record::Store> store = record::open_store(uri, record::Access::read_write, &error);
  std::size_t written = 0;
  record::Batch batch;
  batch.events = hand_made_history();
  if (store && store->write(batch, &written, &error)) return {};
  std::string why = error != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return why;
}

}  // namespace view_test

#endif  // CONFIGURATION_EVENT_TESTS_VIEW_HISTORY_EVENTS_H
