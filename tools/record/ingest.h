/* SPDX-License-Identifier: MIT */
// What the recorder makes of one message from the bridges' topics: an
// event to store, the latest version of a retained document, or the
// reason it is skipped. Plain data in, plain data out: no broker, no
// database.
#ifndef CONFIGURATION_EVENT_RECORD_INGEST_H
#define CONFIGURATION_EVENT_RECORD_INGEST_H

#include "store.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace record {

// Why a message is not recorded. Each is acknowledged all the same: the
// broker would send it again forever.
enum class Skip {
  topic,      // not P/ID/status, P/ID/device or P/ID/S/O/I/{events,layout,state}
  too_large,  // over max_payload_bytes
  json,       // not strict JSON, nested over 64 deep, or not an object (an empty event too)
  sequence,   // an event's or a state's "sequence" missing, not a whole number from 1, or over INT64_MAX
  received,   // an event's "received" missing or not an ISO 8601 time
  values,     // an event's "values" not an object, or its id, type or change string not a string
  text,       // a status that is not UTF-8
};
inline constexpr std::size_t skip_kinds = 7;
const char *describe(Skip reason);

// A bridge's payloads are far smaller; the view takes no larger frame.
inline constexpr std::size_t max_payload_bytes = 1024 * 1024;

using Ingested = std::variant<StoredEvent, Document, Skip>;

// topic as received, under prefix (without its trailing '/'); now_us is
// a document's recorded time.
Ingested ingest(std::string_view prefix, std::string_view topic, std::string_view payload, std::int64_t now_us);

// "2026-12-24T00:04:21.261041Z" and other ISO 8601 times with a zone, as
// microseconds since the epoch.
bool parse_received(const std::string &text, std::int64_t *us);

}  // namespace record

#endif  // CONFIGURATION_EVENT_RECORD_INGEST_H
