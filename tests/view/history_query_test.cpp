// SPDX-License-Identifier: MIT
// The history API's parameters, as plain data: what a query asks, and
// everything hostile that must stop before the database.
#include "history_query.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using view::HistoryRequest;
using view::StateRequest;

// Feeds query strings to the view's two request parsers and checks what they fill in or the
// message they return: an empty string means accepted, anything else says why not. One test holds
// queries that must pass, the next those that must be refused, and the last takes cursors through
// formatting and parsing and back. No database is opened, so a refusal here comes from the text
// alone. Times are microseconds since the Unix epoch, and the expected ones are written as offsets
// from this constant.
constexpr std::int64_t new_year_us = 1767225600LL * 1000000;  // 2026-01-01T00:00:00Z

TEST(HistoryQuery, ReadsWhatAGoodQueryAsks) {
  HistoryRequest plain;
  ASSERT_EQ(view::parse_history_request("", &plain), "");
  EXPECT_TRUE(plain.query.newest_first);
  EXPECT_EQ(plain.query.limit, view::default_history_limit);
  EXPECT_FALSE(plain.query.device || plain.query.source || plain.query.since_us || plain.query.until_us ||
               plain.query.after || plain.with_range);

  HistoryRequest full;
  // The source is spelled with one encoded and one bare slash, and both must decode to the same
  // separator. The fraction in until is half a second, so it stands 1500000 us after new year.
  ASSERT_EQ(view::parse_history_request("device=gw%2Da&source=network%2Feth0/ipv4&since=2026-01-01T00:00:00Z"
                                        "&until=2026-01-01T00:00:01.5Z&before=1767225600000000.42&limit=500",
                                        &full),
            "");
  EXPECT_EQ(full.query.device.value_or(""), "gw-a");
  EXPECT_EQ(full.query.source.value_or(""), "network/eth0/ipv4");
  EXPECT_EQ(full.query.since_us.value_or(0), new_year_us);
  EXPECT_EQ(full.query.until_us.value_or(0), new_year_us + 1500000);
  ASSERT_TRUE(full.query.after);
  // The cursor is a received time in microseconds, a dot and a row number. The parameter is called
  // before, yet it fills query.after: the place to continue from in a listing that runs newest
  // first.
  EXPECT_EQ(*full.query.after, std::make_pair(new_year_us, std::int64_t{42}));
  EXPECT_EQ(full.query.limit, 500U);
  EXPECT_TRUE(full.with_range);

  // The names as topic levels: an empty one is %00, spaces come as '+',
  // and quotes or SQL are just names (bound, never part of a statement).
  const std::pair<const char *, const char *> devices[] = {
      {"device=%2500", "%00"},
      {"device=a+b", "a b"},
      {"device=%27%20OR%201%3D1--", "' OR 1=1--"},
      {"device=%22%3B%20DROP%20TABLE%20events%3B--", "\"; DROP TABLE events;--"},
      {"&&device=x&", "x"},
  };
  // Decoding happens once: %2500 becomes the three characters %00, where a second round would make
  // a NUL of them. Empty pieces between '&' signs are skipped.
  for (const auto &[query, device] : devices) {
    HistoryRequest request;
    EXPECT_EQ(view::parse_history_request(query, &request), "") << query;
    EXPECT_EQ(request.query.device.value_or("(none)"), device) << query;
  }

  // Sources in the bridge's encoding pass as they are: "%2F" in a name, "%00".
  for (const char *const source : {"net%2Fwork/eth0/ipv4", "%00/%00/%00", "a b/c/d"}) {
    HistoryRequest request;
    // Escapes the slashes and percent signs too, so "net%2Fwork" travels as "net%252Fwork" and one
    // decoding must give back exactly the source that went in.
    gchar *const escaped = g_uri_escape_string(source, nullptr, FALSE);
    EXPECT_EQ(view::parse_history_request(std::string{"device=d&source="} + escaped, &request), "") << source;
    EXPECT_EQ(request.query.source.value_or(""), source);
    g_free(escaped);
  }

  StateRequest state;
  ASSERT_EQ(view::parse_state_request("device=gw-a&source=a/b/c&at=2026-01-01T00:00:00.25Z", &state), "");
  EXPECT_EQ(state.source, (record::SourceKey{"gw-a", "a/b/c"}));
  EXPECT_EQ(state.at_us, new_year_us + 250000);
  // Read before the parse, as a lower bound for the time the parser takes itself. The state object
  // is used again, so the new year's time left in it from the first parse would fail the check.
  const std::int64_t before = g_get_real_time();
  ASSERT_EQ(view::parse_state_request("source=a/b/c&device=gw-a", &state), "");
  EXPECT_GE(state.at_us, before);  // no "at": now
}

TEST(HistoryQuery, RefusesHostileQueries) {
  // One byte more than a parameter may have, used below both as a value and as a name.
  const std::string huge(view::max_parameter_bytes + 1, 'a');
  struct Case {
    std::string query;
    const char *problem;  // a part of the message
  };
  // The '+' in "limit=+5" and "before=+1.2" arrives as a space, while %2B and %23 arrive as '+'
  // and '#', the MQTT wildcards. 501 is one above the largest limit the test above accepts.
  const Case history_cases[] = {
      {"frobnicate=1", "unknown parameter 'frobnicate'"},
      {"device=a&device=a", "'device' given more than once"},
      {"limit=1&limit=2", "'limit' given more than once"},
      {"limit=0", "limit must be"},
      {"limit=501", "limit must be"},
      {"limit=1e3", "limit must be"},
      {"limit=-1", "limit must be"},
      {"limit=", "limit must be"},
      {"limit=010", "limit must be"},
      {"limit=+5", "limit must be"},
      {"limit=5%20", "limit must be"},
      {"limit=0x10", "limit must be"},
      {"limit=99999999999999999999999", "limit must be"},
      {"since=yesterday", "since: "},
      {"until=2026-13-01", "until: "},
      {"since=", "since: "},
      {"since=2026-01-02&until=2026-01-01", "since is after until"},
      {"before=abc", "before must be a cursor"},
      {"before=1", "before must be a cursor"},
      {"before=1.", "before must be a cursor"},
      {"before=.1", "before must be a cursor"},
      {"before=1.-2", "before must be a cursor"},
      {"before=1.2.3", "before must be a cursor"},
      {"before=+1.2", "before must be a cursor"},
      {"before=99999999999999999999.1", "before must be a cursor"},
      {"source=a/b", "source must be three topic levels"},
      {"source=a/b/c/d", "source must be three topic levels"},
      {"source=a//c", "source must be three topic levels"},
      {"source=/b/c", "source must be three topic levels"},
      {"source=a/b/%23", "source must be three topic levels"},
      {"source=a/%2B/c", "source must be three topic levels"},
      {"source=a/%252f/c", "source must be three topic levels"},  // an escape the bridge never writes
      {"source=a/%25zz/c", "source must be three topic levels"},
      {"source=a/b/c", "source needs device"},
      {"source=a/b/c&since=2026-01-01", "source needs device"},
      {"device=a/b", "device must be one topic level"},
      {"device=", "device must be one topic level"},
      {"device=%0A", "device must be one topic level"},
      {"device=" + huge, "too long"},
      {"device=%zz", "bad percent-encoding"},
      {"device=%00", "encoded NUL"},
      {"device=%FF", "not UTF-8"},
      {huge + "=1", "too long"},
  };
  for (const Case &each : history_cases) {
    HistoryRequest request;
    // An accepted query returns "", in which no message part is found, so it fails here as well.
    // The parser runs a second time only to print its message.
    EXPECT_NE(view::parse_history_request(each.query, &request).find(each.problem), std::string::npos)
        << each.query.substr(0, 80) << ": " << view::parse_history_request(each.query, &request);
  }
  const Case state_cases[] = {
      {"source=a/b/c", "device and source are required"},
      {"device=d", "device and source are required"},
      {"device=d&source=a/b/c&limit=5", "unknown parameter 'limit'"},
      {"device=d&source=a/b/c&at=now&at=now", "'at' given more than once"},
      {"device=d&source=a/b/c&at=soon", "at: "},
      {"device=d&source=a/b", "source must be three topic levels"},
  };
  for (const Case &each : state_cases) {
    StateRequest request;
    EXPECT_NE(view::parse_state_request(each.query, &request).find(each.problem), std::string::npos)
        << each.query << ": " << view::parse_state_request(each.query, &request);
  }
}

TEST(HistoryQuery, CursorsComeBackAsTheyWent) {
  // Besides an ordinary time, a time before 1970 with row 0 and the epoch itself: the sign and the
  // zeros must survive the text form.
  for (const auto &[received, row] : {std::pair<std::int64_t, std::int64_t>{new_year_us, 1}, {-5, 0}, {0, 7}}) {
    record::StoredEvent event;
    event.received_us = received;
    event.row = row;
    std::pair<std::int64_t, std::int64_t> back;
    ASSERT_TRUE(view::parse_cursor(view::format_cursor(event), &back)) << view::format_cursor(event);
    EXPECT_EQ(back, std::make_pair(received, row));
  }
}

}  // namespace
