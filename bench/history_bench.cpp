// SPDX-License-Identifier: MIT
// `configuration-event history --at T` for one source over a database of a
// million events, timed as a whole command (start-up, open, fold, output),
// on SQLite and on a PostgreSQL server of its own. Two shapes: many sources
// of a thousand events each (a fleet), and one source that holds them all.
// The database is filled through the store in big batches; the query plan
// of the fold's query is printed, so that a missing index shows.
//
//   configuration_event_history_bench TOOL [EVENTS] [RUNS] [KEEP_DIR]   (1000000, 11)
//
// KEEP_DIR: the SQLite databases are left there (fleet.sqlite, one.sqlite)
// for a closer look.
#include "history.h"
#include "postgres_server.h"
#include "process_harness.h"
#include "store.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Fills a database with made-up events, shows how it plans the query for one source, then times
// the command-line tool reading that source back. The main function takes two shapes in turn
// through bench_sqlite and, unless a directory is to be kept, bench_postgres. Both follow the same
// order: fill through a store, close it, print the plan, then call bench_at. made, fold_query and
// bench_at must agree on names and on the spacing of events, one millisecond from one to the next,
// since the time limits are worked out from it.
constexpr std::int64_t second = 1000000;
constexpr std::int64_t base_us = 1798070400 * second;  // 2026-12-24T00:00:00Z
constexpr std::size_t batch_events = 20000;
constexpr int entries_per_source = 50;
constexpr int sources_per_device = 100;

// Taken in turn by event number, so half the events are changed_entries. As entries repeat after
// 50 events and types after 4, even entry ids get added and changed events, odd ones changed and
// inactivated.
const char *const types[] = {"added_entries", "changed_entries", "changed_entries", "inactivated_entries"};

struct Shape {
  std::size_t sources;
  std::size_t events_per_source;
};

// Whole-number division groups the sources: 0 to 99 belong to device-0, and source 250 to
// device-2.
std::string device_of(std::size_t source) { return "device-" + std::to_string(source / sources_per_device); }
std::string source_of(std::size_t source) { return "network/eth" + std::to_string(source) + "/ipv4"; }

// Event number of a source; the fleet's sources take turns, a millisecond apart.
record::StoredEvent made(const Shape &shape, std::size_t source, std::size_t number) {
  record::StoredEvent event;
  event.device = device_of(source);
  event.source = source_of(source);
  event.sequence = number + 1;
  // With 1000 sources, event 2 of source 3 falls (2 * 1000 + 3) = 2003 ms after the base time, and
  // its sequence is 3. No two events of a shape share a time.
  event.received_us = base_us + static_cast<std::int64_t>(number * shape.sources + source) * 1000;
  const std::string id = std::to_string(number % entries_per_source);
  event.entry = id;
  event.type = types[number % std::size(types)];
  const std::string address = "192.168." + std::to_string(number % 256) + "." + std::to_string(source % 256);
  event.change_string = "\"address=" + address + "/24\" \"gateway=192.168.0.1\" \"method=manual\"";
  // The JSON is joined by hand without escaping, which holds because the values put in contain no
  // quote or backslash. A new value that could contain one would need escaping here.
  event.payload = "{\"declaration\":1,\"sequence\":" + std::to_string(event.sequence) + ",\"values\":{\"id\":\"" + id +
                  "\",\"type\":\"" + *event.type + "\",\"configuration_changes\":\"" + address + "\"}}";
  return event;
}

bool fill(record::Store &store, const Shape &shape) {
  const gint64 started = g_get_monotonic_time();
  record::Batch batch;
  const std::size_t total = shape.sources * shape.events_per_source;
  for (std::size_t index = 0; index < total; ++index) {
    // The remainder picks the source and the quotient its event number, so events are stored in
    // order of time: with 1000 sources, index 2003 is event 2 of source 3.
    batch.events.push_back(made(shape, index % shape.sources, index / shape.sources));
    // Goes on collecting until the batch is full or the last event is in. 50000 events are written
    // as 20000, 20000 and 10000; without the second test the last 10000 would be lost.
    if (batch.events.size() < batch_events && index + 1 < total) continue;
    std::size_t inserted = 0;
    GError *error = nullptr;
    if (!store.write(batch, &inserted, &error)) {
      std::fprintf(stderr, "cannot fill: %s\n", error->message);
      g_error_free(error);
      return false;
    }
    // Without this the next write would hand over the same events again.
    batch.events.clear();
  }
  const double seconds = static_cast<double>(g_get_monotonic_time() - started) / 1e6;
  std::printf("  filled %zu events (%zu sources x %zu) in %.1f s: %.0f events/s\n", total, shape.sources,
              shape.events_per_source, seconds, static_cast<double>(total) / seconds);
  return true;
}

void print_plan(const std::vector<std::string> &argv) {
  // Both output streams are printed, so an error message from the program shows up where the plan
  // would be.
  const auto plan = process_harness::run_program(argv, "");
  std::printf("  plan of the fold's query:\n%s%s", plan.out.c_str(), plan.err.c_str());
}

// The store's fold query (a source without a baseline: every sequence),
// the values written in: a plan, not a read.
std::string fold_query(const Shape &shape, std::size_t source, bool quoted_bytes) {
  // The closing quote carries the cast, giving 'device-0'::bytea for PostgreSQL and plain
  // 'device-0' for SQLite. The time limit lies one millisecond past the last event of the shape,
  // so it excludes none.
  const std::string quote = quoted_bytes ? "'::bytea" : "'";
  return "SELECT sequence, received_us, entry, type, change_string FROM events WHERE device = '" +
         device_of(source) + quote + " AND source = '" + source_of(source) + quote +
         " AND sequence > -1 AND received_us <= " + std::to_string(base_us + static_cast<std::int64_t>(shape.sources * shape.events_per_source) * 1000) +
         " ORDER BY sequence";
}

// The times stay 0 when a run fails, as they are set after the last run has succeeded.
struct Timing {
  double min_ms = 0, median_ms = 0, max_ms = 0;
  std::size_t bytes = 0;
};

Timing time_command(const std::vector<std::string> &argv, int runs) {
  std::vector<double> times;
  Timing timing;
  // One run more than asked for: 11 makes 12 starts and 11 recorded times.
  for (int run = 0; run <= runs; ++run) {  // the first warms the caches
    const gint64 started = g_get_monotonic_time();
    const auto result = process_harness::run_program(argv, "", 600);
    const double ms = static_cast<double>(g_get_monotonic_time() - started) / 1e3;
    if (!result.succeeded()) {
      std::fprintf(stderr, "  failed: %s %s\n", process_harness::describe_status(result.status).c_str(),
                   result.err.c_str());
      return timing;
    }
    timing.bytes = result.out.size();
    if (run > 0) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  timing.min_ms = times.front();
  // Of 11 sorted times this is index 5, the middle one; of an even number it is the upper of the
  // two in the middle.
  timing.median_ms = times[times.size() / 2];
  timing.max_ms = times.back();
  return timing;
}

void bench_at(const std::string &tool, const std::string &uri, const Shape &shape, int runs) {
  // The last source, as of the end and as of half way.
  const std::size_t source = shape.sources - 1;
  const std::int64_t end_us = base_us + static_cast<std::int64_t>(shape.sources * shape.events_per_source) * 1000;
  // Each case pairs a time with the number of events expected up to it. With 1000 sources of 1000
  // events, half way is 500000 ms; source 999 has its event 499 at 499999 ms and the next at
  // 500999 ms, so 500 events count.
  const std::pair<std::int64_t, std::size_t> cases[] = {{end_us, shape.events_per_source},
                                                        {base_us + (end_us - base_us) / 2, shape.events_per_source / 2}};
  for (const auto &[at_us, folded] : cases) {
    const std::vector<std::string> argv = {tool,     "history",         "--database", uri,
                                           "--at",   record::format_time(at_us), "--device", device_of(source),
                                           "--source", source_of(source), "--json"};
    const Timing timing = time_command(argv, runs);
    std::printf("  history --at, one source, %zu events folded: median %.1f ms (min %.1f, max %.1f), %zu bytes out\n",
                folded, timing.median_ms, timing.min_ms, timing.max_ms, timing.bytes);
  }
}

void bench_sqlite(const std::string &tool, const Shape &shape, int runs, const std::string &keep_dir) {
  const process_harness::TempDir dir{"history-bench"};
  // The two shapes need separate names, as both files may end up in the same kept directory.
  const std::string name = shape.sources == 1 ? "one.sqlite" : "fleet.sqlite";
  const std::string path = keep_dir.empty() ? dir.file(name) : keep_dir + "/" + name;
  const std::string uri = "sqlite:" + path;
  GError *error = nullptr;
  {
    // The store lives in this inner block, so it is closed before the plan is read and before the
    // tool opens the database for itself.
    const std::unique_ptr<record::Store> store = record::open_store(uri, record::Access::read_write, &error);
    if (!store || !fill(*store, shape)) return;
  }
  print_plan({"sqlite3", "-readonly", path, "EXPLAIN QUERY PLAN " + fold_query(shape, shape.sources - 1, false)});
  bench_at(tool, uri, shape, runs);
}

void bench_postgres(const std::string &tool, const Shape &shape, int runs) {
  process_harness::PostgresServer server{false};
  // Without a server this part is reported and skipped, and the benchmark goes on.
  if (!server.why().empty()) {
    std::printf("  no PostgreSQL: %s\n", server.why().c_str());
    return;
  }
  const std::string why = server.create_database("history_bench");
  if (!why.empty()) {
    std::printf("  no database: %s\n", why.c_str());
    return;
  }
  const std::string uri = server.uri("history_bench");
  GError *error = nullptr;
  {
    const std::unique_ptr<record::Store> store = record::open_store(uri, record::Access::read_write, &error);
    if (!store || !fill(*store, shape)) return;
  }
  const std::string psql = process_harness::postgres_bin_dir() + "/psql";
  // Gathers statistics on the freshly loaded table; without them the planner could choose, and the
  // plan show, something based on poor row estimates.
  process_harness::run_program({psql, "-q", uri, "-c", "ANALYZE events"}, "");
  // -X keeps a personal psql start-up file from changing the output.
  print_plan({psql, "-X", uri, "-c", "EXPLAIN " + fold_query(shape, shape.sources - 1, true)});
  bench_at(tool, uri, shape, runs);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TOOL [EVENTS] [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string tool = argv[1];
  const std::size_t events = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 11;
  const std::string keep_dir = argc > 4 ? argv[4] : "";
  // Line buffering makes progress visible as it happens, also when the output goes to a file or a
  // pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The division drops the remainder: 1234567 events give the fleet 1234 per source, 1234000 in
  // total, while the single source gets the full number.
  const Shape shapes[] = {{1000, events / 1000}, {1, events}};
  for (const Shape &shape : shapes) {
    std::printf("SQLite, %zu sources x %zu events:\n", shape.sources, shape.events_per_source);
    bench_sqlite(tool, shape, runs, keep_dir);
    // A kept directory concerns the SQLite files, so PostgreSQL is left out of such a run.
    if (!keep_dir.empty()) continue;
    std::printf("PostgreSQL, %zu sources x %zu events:\n", shape.sources, shape.events_per_source);
    bench_postgres(tool, shape, runs);
  }
  return 0;
}
