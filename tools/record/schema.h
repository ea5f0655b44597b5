/* SPDX-License-Identifier: MIT */
// The schema of both backends as plain data: each version's statements,
// run in order in one transaction per version. A version's statements never
// change once released: a database at version N is upgraded by running
// the statements of every later version.
#ifndef CONFIGURATION_EVENT_RECORD_SCHEMA_H
#define CONFIGURATION_EVENT_RECORD_SCHEMA_H

#include <vector>

namespace record::schema {

struct Migration {
  int version;
  std::vector<const char *> statements;
};

enum class Backend { sqlite, postgres };

// What differs between the backends besides their migrations.
struct Dialect {
  const char *name;                     // for messages
  std::vector<Migration> migrations;    // versions 1, 2, ... in order
  const char *version_table_exists;     // one row: its count of version tables
  const char *begin_write;              // starts a transaction that writes
  const char *begin_read;               // starts one that reads from one snapshot
  const char *migration_lock;           // serializes concurrent migrations, or ""
  const char *prune_lock;               // serializes concurrent prunes, or ""
  const char *optimize;                 // refreshes the planner's statistics, or ""
  int max_parameters;                   // bound parameters one statement may take
};

const Dialect &dialect(Backend backend);

// The version this program writes and reads: the last migration's.
int latest_version();

}  // namespace record::schema

#endif  // CONFIGURATION_EVENT_RECORD_SCHEMA_H
