// SPDX-License-Identifier: MIT
#include "schema.h"

namespace record::schema {
namespace {

// SQLite stores text as given (bytes compare with memcmp); PostgreSQL
// keeps the strings as bytea, so that any bytes a publisher sent are kept
// and compare as bytes, as in SQLite and in std::string.
const Dialect sqlite_dialect{
    "SQLite",
    {
        {1,
         {"CREATE TABLE schema_version (version INTEGER NOT NULL)",
          "CREATE TABLE events ("
          " id INTEGER PRIMARY KEY,"
          " device TEXT NOT NULL,"
          " source TEXT NOT NULL,"
          " sequence INTEGER NOT NULL,"
          " received_us INTEGER NOT NULL,"
          " entry TEXT,"
          " type TEXT,"
          " change_string TEXT,"
          " payload TEXT NOT NULL,"
          " UNIQUE (device, source, sequence))"}},
        {2,
         {"CREATE TABLE documents ("
          " device TEXT NOT NULL,"
          " source TEXT NOT NULL,"
          " kind TEXT NOT NULL,"
          " payload TEXT NOT NULL,"
          " recorded_us INTEGER NOT NULL,"
          " sequence INTEGER,"
          " PRIMARY KEY (device, source, kind))",
          "CREATE INDEX events_by_received ON events (received_us, id)",
          "CREATE INDEX events_by_device ON events (device, received_us, id)",
          "CREATE INDEX events_by_source ON events (device, source, received_us, id)"}},
        {3,
         {"CREATE TABLE baselines ("
          " device TEXT NOT NULL,"
          " source TEXT NOT NULL,"
          " entries TEXT NOT NULL,"
          " sequence INTEGER NOT NULL,"
          " horizon_us INTEGER NOT NULL,"
          " PRIMARY KEY (device, source))"}},
    },
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'",
    // IMMEDIATE: the write lock up front, so that two writers wait for each
    // other at BEGIN instead of one failing at its first write.
    "BEGIN IMMEDIATE",
    // A reader's snapshot starts at its first read and holds to its end.
    "BEGIN",
    "",
    // IMMEDIATE already serializes two prunes.
    "",
    // Keeps the planner's statistics fresh where they help (the fold's
    // plan is better after ANALYZE); cheap when nothing changed much.
    "PRAGMA optimize",
    32766,
};

const Dialect postgres_dialect{
    "PostgreSQL",
    {
        {1,
         {"CREATE TABLE schema_version (version BIGINT NOT NULL)",
          "CREATE TABLE events ("
          " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
          " device BYTEA NOT NULL,"
          " source BYTEA NOT NULL,"
          " sequence BIGINT NOT NULL,"
          " received_us BIGINT NOT NULL,"
          " entry BYTEA,"
          " type BYTEA,"
          " change_string BYTEA,"
          " payload BYTEA NOT NULL,"
          " UNIQUE (device, source, sequence))"}},
        {2,
         {"CREATE TABLE documents ("
          " device BYTEA NOT NULL,"
          " source BYTEA NOT NULL,"
          " kind TEXT NOT NULL,"
          " payload BYTEA NOT NULL,"
          " recorded_us BIGINT NOT NULL,"
          " sequence BIGINT,"
          " PRIMARY KEY (device, source, kind))",
          "CREATE INDEX events_by_received ON events (received_us, id)",
          "CREATE INDEX events_by_device ON events (device, received_us, id)",
          "CREATE INDEX events_by_source ON events (device, source, received_us, id)"}},
        {3,
         {"CREATE TABLE baselines ("
          " device BYTEA NOT NULL,"
          " source BYTEA NOT NULL,"
          " entries BYTEA NOT NULL,"
          " sequence BIGINT NOT NULL,"
          " horizon_us BIGINT NOT NULL,"
          " PRIMARY KEY (device, source))"}},
    },
    "SELECT count(*) FROM pg_catalog.pg_tables"
    " WHERE schemaname = current_schema() AND tablename = 'schema_version'",
    "BEGIN",
    // A baseline and the events after it from one snapshot.
    "BEGIN ISOLATION LEVEL REPEATABLE READ",
    // Two recorders starting on a new database: one creates, the other
    // waits and then finds it done. The keys are arbitrary constants.
    "SELECT pg_advisory_xact_lock(7340032024)",
    // Two recorders pruning at once: the second waits, then reads what the
    // first left, so that no event is folded twice.
    "SELECT pg_advisory_xact_lock(7340032025)",
    // Autovacuum analyzes.
    "",
    65535,
};

}  // namespace

const Dialect &dialect(Backend backend) { return backend == Backend::sqlite ? sqlite_dialect : postgres_dialect; }

int latest_version() { return sqlite_dialect.migrations.back().version; }

}  // namespace record::schema
