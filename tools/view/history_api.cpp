#include "history_api.h"

#include "history.h"  // tools/record
#include "history_query.h"
#include "json.h"  // tools/json

#include <glib.h>

#include <memory>
#include <optional>

namespace view {
namespace {

void append_time_or_null(std::string &out, const std::optional<std::int64_t> &us) {
  if (us) {
    json::append_string(out, record::format_time(*us));
  } else {
    out += "null";
  }
}

bool source_time(record::Store &store, const record::SourceKey &key, bool newest, std::optional<std::int64_t> *us,
                 GError **error) {
  record::EventQuery query;
  query.device = key.device;
  query.source = key.source;
  query.newest_first = newest;
  query.limit = 1;
  std::vector<record::StoredEvent> events;
  if (!store.events(query, &events, error)) return false;
  if (!events.empty()) *us = events.front().received_us;
  return true;
}

std::string take_message(GError *error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

ApiAnswer unavailable(GError *error, std::string *trouble) {
  *trouble = take_message(error);
  return api_error(503, "the database is unavailable");
}

ApiAnswer answer_history(record::Store &store, const HistoryRequest &request, std::string *trouble) {
  record::EventQuery query = request.query;
  const std::size_t limit = query.limit;
  query.limit = limit + 1;  // one more tells whether there is a next page
  std::vector<record::StoredEvent> events;
  GError *error = nullptr;
  if (!store.events(query, &events, &error)) return unavailable(error, trouble);
  std::string body = "{\"events\":[";
  for (std::size_t index = 0; index < events.size() && index < limit; ++index) {
    if (index != 0) body += ',';
    body += record::history_item_json(events[index]);
  }
  body += "],\"next\":";
  if (events.size() > limit) {
    json::append_string(body, format_cursor(events[limit - 1]));
  } else {
    body += "null";
  }
  if (request.with_range) {
    const record::SourceKey key{*query.device, *query.source};
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
    if (!source_time(store, key, false, &first, &error) || !source_time(store, key, true, &last, &error))
      return unavailable(error, trouble);
    body += ",\"first\":";
    append_time_or_null(body, first);
    body += ",\"last\":";
    append_time_or_null(body, last);
  }
  return {200, body + "}\n"};
}

ApiAnswer answer_state(record::Store &store, const StateRequest &request, std::string *trouble) {
  state::SourceState state;
  GError *error = nullptr;
  if (!record::state_at(store, request.source, request.at_us, &state, &error))
    return record::is_pruned(error) ? api_error(410, take_message(error)) : unavailable(error, trouble);
  return {200, record::state_at_json(request.source, request.at_us, state) + "\n"};
}

std::unique_ptr<record::Store> open_read_only(const std::string &uri, GError **error) {
  return record::open_store(uri, record::Access::read_only, error);
}

}  // namespace

ApiAnswer answer_api(const std::string &path, std::string_view raw_query, const std::string &uri,
                     std::string *trouble) {
  HistoryRequest history;
  StateRequest state;
  const bool is_history = path == "/api/history";
  if (!is_history && path != "/api/state") return api_error(404, "no such API: /api/history and /api/state");
  const std::string problem =
      is_history ? parse_history_request(raw_query, &history) : parse_state_request(raw_query, &state);
  if (!problem.empty()) return api_error(400, problem);
  GError *error = nullptr;
  const std::unique_ptr<record::Store> store = open_read_only(uri, &error);
  if (!store) return unavailable(error, trouble);
  return is_history ? answer_history(*store, history, trouble) : answer_state(*store, state, trouble);
}

std::string check_database(const std::string &uri) {
  GError *error = nullptr;
  return open_read_only(uri, &error) ? "" : take_message(error);
}

std::string database_name(const std::string &uri) { return record::redacted_uri(uri); }

bool history_built() { return true; }

}  // namespace view
