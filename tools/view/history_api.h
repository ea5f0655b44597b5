// The view's read-only history API over the recorder's database:
//
//   GET /api/history?device=D&source=S/O/I&since=T&until=T&before=CURSOR&limit=N
//     {"events":[items, newest first],"next":"CURSOR"|null}, and with device
//     and source both given also "first" and "last": that source's first and
//     last event times (null without events), for the page's time slider.
//   GET /api/state?device=D&source=S/O/I&at=T
//     the source's entries as of T (now when at is absent).
//
// What a request asks is parsed into plain data first, refusing anything
// it does not know; the database is reached through the store only.
#ifndef CONFIGURATION_EVENT_VIEW_HISTORY_API_H
#define CONFIGURATION_EVENT_VIEW_HISTORY_API_H

#include "store.h"  // tools/record

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

struct ApiAnswer {
  unsigned status = 200;
  std::string body;  // JSON
};

// {"error":"..."} with its status.
ApiAnswer api_error(unsigned status, const std::string &message);

// Opens the database for one request; null (and *error set) when it
// cannot be had.
using StoreOpener = std::function<std::unique_ptr<record::Store>(GError **error)>;

// The answer to GET path?raw_query under /api. A database that fails is a
// 503; why is left in *trouble for the log.
ApiAnswer answer_api(const std::string &path, std::string_view raw_query, const StoreOpener &open,
                     std::string *trouble);

}  // namespace view

#endif  // CONFIGURATION_EVENT_VIEW_HISTORY_API_H
