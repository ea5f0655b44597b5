/* SPDX-License-Identifier: MIT */
// The view's read-only history API over the recorder's database:
//
//   GET /api/history?device=D&source=S/O/I&since=T&until=T&before=CURSOR&limit=N
//     {"events":[items, newest first],"next":"CURSOR"|null}, and with device
//     and source both given also "first" and "last": that source's first and
//     last event times (null without events), for the page's time slider.
//   GET /api/state?device=D&source=S/O/I&at=T
//     the source's entries as of T (now when at is absent).
//
// Each request opens the database anew, read-only: one that went away and
// came back (a restarted server, a replaced file) is found again. A build
// without the store answers 404 (history_unavailable.cpp).
#ifndef CONFIGURATION_EVENT_VIEW_HISTORY_API_H
#define CONFIGURATION_EVENT_VIEW_HISTORY_API_H

#include "json.h"  // tools/json

#include <string>
#include <string_view>
#include <utility>

namespace view {

struct ApiAnswer {
  unsigned status = 200;
  std::string body;  // JSON
};

// {"error":"..."} with its status.
inline ApiAnswer api_error(unsigned status, const std::string &message) {
  const std::pair<std::string, std::string> fields[] = {{"error", message}};
  std::string body;
  json::append_object(body, fields);
  return {status, body + "\n"};
}

// The answer to GET path?raw_query under /api from the database at uri. A
// database that fails is a 503; why is left in *trouble for the log.
ApiAnswer answer_api(const std::string &path, std::string_view raw_query, const std::string &uri,
                     std::string *trouble);

// "" when the database can be opened now, else why not.
std::string check_database(const std::string &uri);

// The URI as the log may show it: no password.
std::string database_name(const std::string &uri);

// Whether this build reads databases at all.
bool history_built();

}  // namespace view

#endif  // CONFIGURATION_EVENT_VIEW_HISTORY_API_H
