// SPDX-License-Identifier: MIT
#include "history_api.h"

#include "history.h"  // tools/record
#include "history_query.h"
#include "json.h"  // tools/json

#include <glib.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <optional>

namespace view {
namespace {

// Answers the two API paths with an HTTP status and a JSON body. answer_api() parses the query
// first, then opens the store and passes it to answer_history() or answer_state(); the store
// closes when the request ends. A history page is gathered over one or more reads, with Page
// deciding how many events to ask for next and when the body is full. A store error travels as a
// GError to unavailable() or take_message(), which free it.
void append_time_or_null(std::string &out, const std::optional<std::int64_t> &us) {
  if (us) {
    json::append_string(out, record::format_time(*us));
  } else {
    out += "null";
  }
}

// Asks for a single event, from the newest or the oldest end. A source without events is no
// failure: the result is true and *us stays as the caller set it.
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

// The client gets a fixed text; the store's own message goes only to the caller's log string.
ApiAnswer unavailable(GError *error, std::string *trouble) {
  *trouble = take_message(error);
  return api_error(503, "the database is unavailable");
}

// A page's items, bounded by bytes as well as by count: one stored payload
// may be large, and a page of them must not take the view's memory.
class Page {
 public:
  static constexpr std::size_t budget = 4 * 1024 * 1024;

  // Adds the event's item unless the budget is spent; the first always
  // goes in, so that every event can be paged to.
  bool add(const record::StoredEvent &event) {
    std::string item = record::history_item_json(event);
    // The 1 is the comma. With 4194000 bytes in the body, an item of 303 brings it to exactly
    // 4194304 and fits; one of 304 is left for the next page.
    if (shown_ > 0 && body_.size() + item.size() + 1 > budget) return false;
    if (shown_ > 0) body_ += ',';
    body_ += item;
    largest_ = std::max(largest_, item.size());
    ++shown_;
    last_.received_us = event.received_us;
    last_.row = event.row;
    return true;
  }

  // How many events to read next, at most wanted: about what the rest of
  // the budget holds, so that a read holds little more than the page.
  std::size_t next_read(std::size_t wanted) const {
    constexpr std::size_t first_read = 16;
    if (largest_ == 0) return std::min(wanted, first_read);
    // Assumes that the coming events are as large as the largest so far: after one item of 1000000
    // bytes the body holds 1000011, and (4194304 - 1000011) / 1000000 gives 3 more.
    const std::size_t room = body_.size() < budget ? (budget - body_.size()) / largest_ : 0;
    // At least 1, so that each read can make progress. The clamp needs wanted to be 1 or more,
    // which the caller's loop ensures by ending once the limit is reached.
    return std::clamp<std::size_t>(room, 1, wanted);
  }

  std::size_t shown() const { return shown_; }
  const record::StoredEvent &last() const { return last_; }  // its received_us and row
  std::string &body() { return body_; }

 private:
  std::string body_ = "{\"events\":[";
  std::size_t shown_ = 0;
  std::size_t largest_ = 0;
  record::StoredEvent last_;
};

ApiAnswer answer_history(record::Store &store, const HistoryRequest &request, std::string *trouble) {
  record::EventQuery query = request.query;
  const std::size_t limit = query.limit;
  Page page;
  std::vector<record::StoredEvent> events;
  GError *error = nullptr;
  bool more = false;  // events after the page's last
  for (bool done = false; !done;) {
    const std::size_t wanted = page.next_read(limit - page.shown());
    query.limit = wanted + 1;  // one more tells whether there are more
    if (!store.events(query, &events, &error)) return unavailable(error, trouble);
    const std::size_t readable = std::min(events.size(), wanted);
    std::size_t added = 0;
    while (added < readable && page.add(events[added])) ++added;
    more = events.size() > added;
    done = added < readable || page.shown() == limit || events.size() <= wanted;
    // Continues after the last event shown, not the last one read, so the extra event is read
    // again in the next round and none is skipped.
    query.after = std::pair{page.last().received_us, page.last().row};
  }
  std::string &body = page.body();
  body += "],\"next\":";
  if (more) {
    json::append_string(body, format_cursor(page.last()));
  } else {
    body += "null";
  }
  if (request.with_range) {
    // The parser sets with_range only when both are present, so these dereferences hold.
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
  body += "}\n";
  return {200, std::move(body)};
}

ApiAnswer answer_state(record::Store &store, const StateRequest &request, std::string *trouble) {
  state::SourceState state;
  GError *error = nullptr;
  // A time that was pruned away gets its own message as a 410; other errors become a 503.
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
  // The opened store is a temporary, closed again at once; the error is read only when opening
  // failed.
  return open_read_only(uri, &error) ? "" : take_message(error);
}

std::string database_name(const std::string &uri) { return record::redacted_uri(uri); }

bool history_built() { return true; }

}  // namespace view
