// SPDX-License-Identifier: MIT
#include "history.h"

#include "json.h"         // tools/json
#include "state_json.h"
#include "topic.h"  // tools/common

#include <gio/gio.h>

#include <memory>

namespace record {
namespace {

// Converts times between text and microseconds since the epoch, and renders stored events and
// folded states as JSON text. A time is tried as now, then as a bare date, then as ISO 8601. The
// fold itself is left to the store, whose error reaches the caller unchanged so that is_pruned()
// can tell a pruned time from other failures. Both JSON builders start with append_key(), which
// leaves the object open, and close it themselves.
struct DateTimeUnref {
  void operator()(GDateTime *time) const noexcept { g_date_time_unref(time); }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeUnref>;

struct TimeZoneUnref {
  void operator()(GTimeZone *zone) const noexcept { g_time_zone_unref(zone); }
};
using TimeZonePtr = std::unique_ptr<GTimeZone, TimeZoneUnref>;

// The caller must make sure that from + count lies within text; there is no check here.
bool is_digits(const std::string &text, std::size_t from, std::size_t count) {
  for (std::size_t index = from; index < from + count; ++index)
    if (!g_ascii_isdigit(text[index])) return false;
  return true;
}

// YYYY-MM-DD and nothing else: its local midnight.
DateTimePtr local_midnight(const std::string &text, GTimeZone *local) {
  // The length is tested first, so the fixed indexes are in range. The digit tests keep std::stoi
  // from throwing and refuse signs or spaces that it would accept.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !is_digits(text, 0, 4) || !is_digits(text, 5, 2) ||
      !is_digits(text, 8, 2))
    return nullptr;
  const int year = std::stoi(text.substr(0, 4));
  const int month = std::stoi(text.substr(5, 2));
  const int day = std::stoi(text.substr(8, 2));
  // GLib takes any day number and rolls it over; a date that does not exist is refused here.
  if (!g_date_valid_dmy(static_cast<GDateDay>(day), static_cast<GDateMonth>(month), static_cast<GDateYear>(year)))
    return nullptr;
  return DateTimePtr{g_date_time_new(local, year, month, day, 0, 0, 0)};
}

// A level that does not read back stays as it is: the state still names
// its source somehow.
std::string level_name(std::string_view level) {
  std::string name;
  return tools_common::name_of_level(level, &name) ? name : std::string{level};
}

// Never fails: a source that does not parse is split at its first two slashes. "a/b/c/d" gives
// service a, object b and interface c/d; "a" alone sets only the service.
tools_common::SourceNames names_of_source(const std::string &source) {
  tools_common::SourceNames names;
  if (tools_common::parse_source_topic(source, &names)) return names;
  const std::size_t first = source.find('/');
  // Without a first slash the second is npos too; searching from npos + 1 would wrap to 0.
  const std::size_t second = first == std::string::npos ? first : source.find('/', first + 1);
  names.service = level_name(std::string_view{source}.substr(0, first));
  if (first != std::string::npos)
    names.object = level_name(std::string_view{source}.substr(first + 1, second - (first + 1)));
  if (second != std::string::npos) names.interface = level_name(std::string_view{source}.substr(second + 1));
  return names;
}

void append_key(std::string &out, const std::string &device, const std::string &source) {
  json::append_field(out, "{\"device\":", device);
  json::append_field(out, ",\"source\":", source);
}

}  // namespace

bool parse_time(const std::string &text, std::int64_t *us, GError **error) {
  if (text == "now") {
    *us = g_get_real_time();
    return true;
  }
  const TimeZonePtr local{g_time_zone_new_local()};
  DateTimePtr time = local_midnight(text, local.get());
  // Only text longer than a date gets this second reading, so 2026-02-30 stays refused. The local
  // zone applies only where the text has no offset.
  if (!time && text.size() > 10) time.reset(g_date_time_new_from_iso8601(text.c_str(), local.get()));
  if (!time) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "'%s' is not a time: give ISO 8601 (2026-12-24T08:30:00, local time, or with Z or an offset "
                "such as +01:00), a date (2026-12-24, its local midnight) or now",
                text.c_str());
    return false;
  }
  *us = g_date_time_to_unix(time.get()) * G_USEC_PER_SEC + g_date_time_get_microsecond(time.get());
  return true;
}

std::string format_time(std::int64_t us) { return tools_common::iso_time(us); }

bool state_at(Store &store, const SourceKey &source, std::int64_t at_us, state::SourceState *out, GError **error) {
  return store.fold_source(source, at_us, out, error);
}

// A null error gives false.
bool is_pruned(const GError *error) {
  return g_error_matches(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::pruned));
}

std::string history_item_json(const StoredEvent &event) {
  std::string out;
  out.reserve(96 + event.device.size() + event.source.size() + event.payload.size());
  append_key(out, event.device, event.source);
  out += ",\"sequence\":" + std::to_string(event.sequence);
  json::append_field(out, ",\"received\":", format_time(event.received_us));
  // The recorder stores only payloads that it read as JSON.
  out += ",\"event\":";
  // The payload goes in unquoted, as JSON. An empty one would leave the member without a value and
  // break the object, hence null.
  out += event.payload.empty() ? "null" : event.payload;
  out += '}';
  return out;
}

std::string state_at_json(const SourceKey &source, std::int64_t at_us, const state::SourceState &state) {
  std::string out;
  append_key(out, source.device, source.source);
  json::append_field(out, ",\"at\":", format_time(at_us));
  out += ",\"state\":";
  // The key above carries the source as stored; only the state gets the decoded names.
  out += state::state_json(names_of_source(source.source), state);
  out += '}';
  return out;
}

}  // namespace record
