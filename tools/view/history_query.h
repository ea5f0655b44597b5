/* SPDX-License-Identifier: MIT */
// What a history API request asks, parsed into plain data first, refusing
// anything it does not know; the database is then reached through the
// store only, with these values bound as parameters.
#ifndef CONFIGURATION_EVENT_VIEW_HISTORY_QUERY_H
#define CONFIGURATION_EVENT_VIEW_HISTORY_QUERY_H

#include "store.h"  // tools/record

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace view {

inline constexpr std::size_t default_history_limit = 100;
inline constexpr std::size_t max_history_limit = 500;
// Beyond any device id or source a bridge publishes, and small enough to
// refuse junk before it reaches the database.
inline constexpr std::size_t max_parameter_bytes = 1024;

// A query string's parameters in order, percent-decoded ("+" a space),
// repeated ones kept. "" when good, else what is wrong.
using QueryParameters = std::vector<std::pair<std::string, std::string>>;
std::string decode_query(std::string_view raw, QueryParameters *out);

struct HistoryRequest {
  record::EventQuery query;  // newest first, limit as asked
  bool with_range = false;   // one source: its first and last times too
};

struct StateRequest {
  record::SourceKey source;
  std::int64_t at_us = 0;
};

// From the raw (still percent-encoded) query; "" when good, else the
// message for a 400.
std::string parse_history_request(std::string_view raw_query, HistoryRequest *out);
std::string parse_state_request(std::string_view raw_query, StateRequest *out);

// The opaque paging cursor: "<received_us>.<row>" of the last item shown.
std::string format_cursor(const record::StoredEvent &event);
bool parse_cursor(std::string_view text, std::pair<std::int64_t, std::int64_t> *out);

}  // namespace view

#endif  // CONFIGURATION_EVENT_VIEW_HISTORY_QUERY_H
