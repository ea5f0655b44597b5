// SPDX-License-Identifier: MIT
#include "sql_store.h"

#include "state_event.h"  // tools/state
#include "topic.h"        // tools/common

#include <gio/gio.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace record {

// The returned placeholder is numbered from 1 by the value's place in values: the first bind gives
// "$1", the third "$3". Callers bind several values inside one chain of +, whose operands C++ may
// evaluate in any order; each number still names its own value, so text and values agree whatever
// that order was.
std::string Sql::bind(Value value) {
  values.push_back(std::move(value));
  return "$" + std::to_string(values.size());
}

// A transaction rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(SqlStore &store) : store_{store} {}
  // Any early return between begin() and a successful commit() ends here. The ROLLBACK gets no
  // error pointer, so the error that caused the return reaches the caller unchanged.
  ~Transaction() {
    if (open_) store_.run(Sql{"ROLLBACK", {}}, nullptr, nullptr, nullptr);
  }
  // A copy would send a second ROLLBACK for the same transaction.
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  bool begin(const char *statement, GError **error) {
    // When BEGIN itself fails, open_ stays false and the destructor has nothing to roll back.
    return open_ = store_.run(Sql{statement, {}}, nullptr, nullptr, error);
  }
  // A COMMIT that failed may leave the transaction open (SQLite's busy):
  // it is rolled back then.
  bool commit(GError **error) {
    open_ = !store_.run(Sql{"COMMIT", {}}, nullptr, nullptr, error);
    return !open_;
  }

 private:
  SqlStore &store_;
  bool open_ = false;
};

namespace {

// The largest sequence a signed 64-bit column can hold; check_writable() refuses larger ones
// before they are cast.
constexpr auto max_integer = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Sequences are never negative: below every one.
constexpr std::int64_t before_every_sequence = -1;

// These names are stored in the documents table's key, so changing one would orphan the rows
// already written under it.
const char *kind_name(Document::Kind kind) {
  switch (kind) {
    case Document::Kind::layout: return "layout";
    case Document::Kind::state: return "state";
    case Document::Kind::device: return "device";
    case Document::Kind::status: return "status";
  }
  return "layout";
}

// An absent text is bound as NULL, not as an empty string, so the two stay distinct when
// event_from_row() reads them back.
Value optional_text(const std::optional<std::string> &text) {
  return text ? Value{*text} : Value{};
}

// A LIMIT is bound as a signed integer: a count above its range becomes the maximum rather than
// wrapping to a negative number.
std::int64_t bounded(std::size_t count) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(count, max_integer));
}

// "WHERE a AND b" of the query's filters; with_range: also since, until
// and after (the list's), else only until (the sources').
std::string where(const EventQuery &query, bool with_range, Sql &sql) {
  // Values are bound into the caller's sql while its text is left to the caller, so the numbering
  // continues from whatever was bound before and goes on after.
  std::vector<std::string> conditions;
  if (query.device) conditions.push_back("device = " + sql.bind(*query.device));
  if (query.source) conditions.push_back("source = " + sql.bind(*query.source));
  if (with_range && query.since_us) conditions.push_back("received_us >= " + sql.bind(*query.since_us));
  if (query.until_us) conditions.push_back("received_us <= " + sql.bind(*query.until_us));
  if (with_range && query.after) {
    const std::string received = sql.bind(query.after->first);
    const std::string id = sql.bind(query.after->second);
    // Compares the pair in the order events() sorts by, so a page resumes exactly after the last
    // row of the one before, even among equal times. After (100, 7), oldest first, (100, 8) and
    // (101, 2) follow; newest first, (100, 6) and (99, 9) do.
    conditions.push_back("(received_us, id) " + std::string{query.newest_first ? "<" : ">"} + " (" + received +
                         ", " + id + ")");
  }
  std::string clause;
  // The first condition is introduced by WHERE and later ones by AND; without conditions the
  // clause stays empty and the statement covers the whole table.
  for (const std::string &condition : conditions) clause += (clause.empty() ? " WHERE " : " AND ") + condition;
  return clause;
}

// The indexes follow the column order of the SELECT in events(); the two must change together.
// Only entry, type and change_string may be NULL in the schema, and they stay optional here.
StoredEvent event_from_row(const Row &row) {
  StoredEvent event;
  event.row = row.integer(0);
  event.device = row.text(1).value_or("");
  event.source = row.text(2).value_or("");
  event.sequence = static_cast<std::uint64_t>(row.integer(3));
  event.received_us = row.integer(4);
  event.entry = row.text(5);
  event.type = row.text(6);
  event.change_string = row.text(7);
  event.payload = row.text(8).value_or("");
  return event;
}

// An absent entry is folded as an empty one, while an absent change_string is passed on as a null
// pointer, distinct from an empty string.
void fold_into(state::SourceState &state, const StoredEvent &event) {
  state.fold(state::event_from_fields(event.entry.value_or(""), event.type,
                                      event.change_string ? event.change_string->c_str() : nullptr, event.sequence,
                                      event.received_us));
}

// The columns fold_into() reads, from column first on: sequence,
// received_us, entry, type, change_string.
void read_fold_fields(const Row &row, int first, StoredEvent &event) {
  event.sequence = static_cast<std::uint64_t>(row.integer(first));
  event.received_us = row.integer(first + 1);
  event.entry = row.text(first + 2);
  event.type = row.text(first + 3);
  event.change_string = row.text(first + 4);
}

// Returns false like failed(), so that a caller can return it directly. The separate pruned code
// lets callers tell removed history from a database failure.
bool pruned(const SourceKey &source, std::int64_t horizon_us, GError **error) {
  g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::pruned), "history of %s %s before %s was pruned",
              source.device.c_str(), source.source.c_str(), tools_common::iso_time(horizon_us).c_str());
  return false;
}

}  // namespace

SqlStore::SqlStore(schema::Backend backend, Access access, std::string name)
    : dialect_{schema::dialect(backend)}, access_{access}, name_{std::move(name)} {}

// Adds context to an error that run() or a helper has already set, and returns false so that
// callers can write return failed(...). With no error pointer, g_prefix_error does nothing.
bool SqlStore::failed(GError **error, const char *what) const {
  g_prefix_error(error, "database %s: cannot %s: ", name_.c_str(), what);
  return false;
}

// Gives 0 for a database without a version table. The table is looked up first because selecting
// from one that does not exist is an error, and in PostgreSQL that would abort the transaction
// migrate() calls this from.
bool SqlStore::read_version(int *version, GError **error) {
  std::int64_t tables = 0;
  if (!run(Sql{dialect_.version_table_exists, {}}, [&](const Row &row) { tables = row.integer(0); }, nullptr, error))
    return false;
  std::int64_t found = 0;
  if (tables > 0 &&
      !run(Sql{"SELECT max(version) FROM schema_version", {}}, [&](const Row &row) { found = row.integer(0); },
           nullptr, error))
    return false;
  *version = static_cast<int>(std::clamp<std::int64_t>(found, 0, std::numeric_limits<int>::max()));
  return true;
}

// A newer schema is refused whatever the access. An older one passes only for read_write, because
// prepare_schema() then upgrades it; a reader cannot, so it needs exactly the latest version.
bool SqlStore::check_version(int version, GError **error) const {
  const int latest = schema::latest_version();
  if (version > latest) {
    g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::version),
                "database %s is at schema version %d, newer than this program's %d: it was written by a newer "
                "configuration-event",
                name_.c_str(), version, latest);
    return false;
  }
  if (access_ == Access::read_write || version == latest) return true;
  // Version 0 means nothing was ever recorded, which gets its own code and message instead of
  // advice to upgrade.
  if (version == 0)
    g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::missing),
                "database %s holds no recording: `configuration-event record` creates it", name_.c_str());
  else
    g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::version),
                "database %s is at schema version %d; this program reads version %d: "
                "`configuration-event record` of this version upgrades it",
                name_.c_str(), version, latest);
  return false;
}

// One version's statements and its version number commit together, so a failure leaves the
// database at the version before. The lock comes after BEGIN because PostgreSQL's advisory lock is
// held by the transaction and released at its end.
bool SqlStore::migrate(const schema::Migration &migration, GError **error) {
  Transaction transaction{*this};
  if (!transaction.begin(dialect_.begin_write, error) || !lock(dialect_.migration_lock, error)) return false;
  // Another writer may have got there first.
  int version = 0;
  if (!read_version(&version, error)) return false;
  // The version is read again under the lock: if another writer has already reached this
  // migration, running its CREATE statements would fail, so the transaction ends without changes.
  if (version >= migration.version) return transaction.commit(error);
  for (const char *statement : migration.statements)
    if (!run(Sql{statement, {}}, nullptr, nullptr, error)) return false;
  // Deleting before inserting keeps a single row in schema_version. On a new database the table
  // exists by now, since version 1's own statements create it.
  Sql record_version{"DELETE FROM schema_version", {}};
  if (!run(record_version, nullptr, nullptr, error)) return false;
  record_version.text = "INSERT INTO schema_version (version) VALUES (" +
                        record_version.bind(std::int64_t{migration.version}) + ")";
  return run(record_version, nullptr, nullptr, error) && transaction.commit(error);
}

// For read_only access, check_version() has passed only the latest version, so the loop below
// skips every migration and nothing is written.
bool SqlStore::prepare_schema(GError **error) {
  int version = 0;
  if (!read_version(&version, error)) return failed(error, "read its schema version");
  if (!check_version(version, error)) return false;
  for (const schema::Migration &migration : dialect_.migrations) {
    // A database at version 1 skips migration 1 and runs 2 and 3. Each commits by itself, so if 3
    // fails the database stays at 2 and the next start resumes there.
    if (migration.version <= version) continue;
    if (!migrate(migration, error)) {
      g_prefix_error(error, "database %s: cannot upgrade its schema to version %d: ", name_.c_str(),
                     migration.version);
      return false;
    }
  }
  version_ = schema::latest_version();
  return true;
}

// Checks the whole batch before a transaction is opened, so one unusable sequence rejects all of
// it. prune() passes an empty batch to test the access alone.
bool SqlStore::check_writable(const Batch &batch, GError **error) const {
  if (access_ == Access::read_only) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_READ_ONLY, "database %s is open read-only", name_.c_str());
    return false;
  }
  const bool too_large =
      std::any_of(batch.events.begin(), batch.events.end(), [](const StoredEvent &event) {
        // A sequence of 9223372036854775808 would turn negative in the cast to a signed integer
        // and sort below every real one.
        return event.sequence > max_integer;
      }) ||
      std::any_of(batch.documents.begin(), batch.documents.end(), [](const Document &document) {
        return document.sequence && *document.sequence > max_integer;
      });
  if (too_large)
    g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::invalid),
                "database %s: cannot store a sequence above %llu", name_.c_str(),
                static_cast<unsigned long long>(max_integer));
  return !too_large;
}

// An event whose device, source and sequence are already stored is skipped, and the stored row
// stays as it was. Such a row changes nothing, so of three events with one already present,
// *inserted grows by two.
bool SqlStore::insert_events(const std::vector<StoredEvent> &events, std::size_t *inserted, GError **error) {
  for (const StoredEvent &event : events) {
    Sql sql;
    sql.text = "INSERT INTO events (device, source, sequence, received_us, entry, type, change_string, payload) "
               "VALUES (" +
               sql.bind(event.device) + ", " + sql.bind(event.source) + ", " +
               sql.bind(static_cast<std::int64_t>(event.sequence)) + ", " + sql.bind(event.received_us) + ", " +
               sql.bind(optional_text(event.entry)) + ", " + sql.bind(optional_text(event.type)) + ", " +
               sql.bind(optional_text(event.change_string)) + ", " + sql.bind(event.payload) +
               ") ON CONFLICT DO NOTHING";
    std::int64_t changed = 0;
    if (!run(sql, nullptr, &changed, error)) return false;
    *inserted += static_cast<std::size_t>(changed);
  }
  return true;
}

// Keeps one row per device, source and kind, and never lets an older sequence replace a newer one.
// With 7 stored, a document at 5 changes nothing and one at 7 or 8 replaces it. A document without
// a sequence replaces the payload too, but COALESCE keeps the stored 7 for later comparisons.
bool SqlStore::put_document(const Document &document, GError **error) {
  Sql sql;
  const Value sequence = document.sequence ? Value{static_cast<std::int64_t>(*document.sequence)} : Value{};
  sql.text = "INSERT INTO documents (device, source, kind, payload, recorded_us, sequence) VALUES (" +
             sql.bind(document.device) + ", " + sql.bind(document.source) + ", " +
             sql.bind(std::string{kind_name(document.kind)}) + ", " + sql.bind(document.payload) + ", " +
             sql.bind(document.recorded_us) + ", " + sql.bind(sequence) +
             ") ON CONFLICT (device, source, kind) DO UPDATE SET payload = excluded.payload,"
             " recorded_us = excluded.recorded_us, sequence = COALESCE(excluded.sequence, documents.sequence)"
             " WHERE excluded.sequence IS NULL OR documents.sequence IS NULL"
             " OR excluded.sequence >= documents.sequence";
  return run(sql, nullptr, nullptr, error);
}

// Stores the batch as a whole or not at all. *new_events stays 0 until the commit has succeeded,
// so a rolled back batch reports no new events.
bool SqlStore::write(const Batch &batch, std::size_t *new_events, GError **error) {
  recover();
  *new_events = 0;
  if (!check_writable(batch, error)) return false;
  if (batch.empty()) return true;
  std::size_t inserted = 0;
  Transaction transaction{*this};
  // The chain stops at the first failing step, whose error failed() then prefixes; the transaction
  // is rolled back on return.
  const bool written = transaction.begin(dialect_.begin_write, error) &&
                       insert_events(batch.events, &inserted, error) &&
                       std::all_of(batch.documents.begin(), batch.documents.end(),
                                   [&](const Document &document) { return put_document(document, error); }) &&
                       transaction.commit(error);
  if (!written) return failed(error, "write a batch");
  *new_events = inserted;
  return true;
}

// An empty statement means the dialect needs no extra lock. Call it inside a transaction, as
// PostgreSQL releases these locks when the transaction ends.
bool SqlStore::lock(const char *statement, GError **error) {
  return *statement == '\0' || run(Sql{statement, {}}, nullptr, nullptr, error);
}

// Statistics only affect speed, so a failure is logged for debugging and never reported to the
// caller.
void SqlStore::optimize() {
  if (access_ == Access::read_only || *dialect_.optimize == '\0') return;
  GError *error = nullptr;
  if (!run(Sql{dialect_.optimize, {}}, nullptr, nullptr, &error)) {
    g_debug("database %s: cannot refresh its statistics: %s", name_.c_str(), error->message);
    g_error_free(error);
  }
}

// Finding no baseline is a success with *out empty; false is kept for real failures. Callers must
// test both.
bool SqlStore::read_baseline(const SourceKey &source, std::optional<Baseline> *out, GError **error) {
  out->reset();
  Sql sql;
  sql.text = "SELECT entries, horizon_us FROM baselines WHERE device = " + sql.bind(source.device) +
             " AND source = " + sql.bind(source.source);
  // Set only by a row, so it tells a source without a baseline from one whose stored text is
  // empty.
  std::optional<std::string> entries;
  std::int64_t horizon_us = 0;
  const auto found = [&](const Row &row) {
    entries = row.text(0).value_or("");
    horizon_us = row.integer(1);
  };
  if (!run(sql, found, nullptr, error)) return false;
  if (!entries) return true;
  std::optional<state::SourceState> parsed = state::SourceState::parse(*entries);
  // Treating an unreadable baseline as none would restart the fold from nothing and lose the
  // pruned history without notice, so it is an error.
  if (!parsed) {
    g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::failed),
                "the baseline of %s %s does not read back", source.device.c_str(), source.source.c_str());
    return false;
  }
  *out = Baseline{std::move(*parsed), horizon_us};
  return true;
}

// Replaces the source's whole baseline. The sequence column repeats what entries holds;
// read_baseline() takes the sequence from the parsed entries, not from that column.
bool SqlStore::put_baseline(const SourceKey &source, const Baseline &baseline, GError **error) {
  Sql sql;
  sql.text = "INSERT INTO baselines (device, source, entries, sequence, horizon_us) VALUES (" +
             sql.bind(source.device) + ", " + sql.bind(source.source) + ", " + sql.bind(baseline.entries.serialize()) +
             ", " + sql.bind(static_cast<std::int64_t>(baseline.entries.sequence())) + ", " +
             sql.bind(baseline.horizon_us) +
             ") ON CONFLICT (device, source) DO UPDATE SET entries = excluded.entries,"
             " sequence = excluded.sequence, horizon_us = excluded.horizon_us";
  return run(sql, nullptr, nullptr, error);
}

// Takes the oldest events and folds them into their sources' baselines;
// the caller's transaction holds the deletion and the baselines together.
bool SqlStore::prune_batch(std::int64_t before_us, std::size_t limit, std::size_t *deleted, GError **error) {
  if (!lock(dialect_.prune_lock, error)) return false;
  Sql sql;
  // Deletes the oldest events and returns their fields in one statement, so what is folded is
  // exactly what was removed. The column order must match take below, which reads the key from 0
  // and 1 and the fold fields from 2 on.
  sql.text = "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE received_us < " + sql.bind(before_us) +
             " ORDER BY received_us, id LIMIT " + sql.bind(bounded(limit)) +
             ") RETURNING device, source, sequence, received_us, entry, type, change_string";
  std::map<SourceKey, std::vector<StoredEvent>> taken;
  std::int64_t latest_us = std::numeric_limits<std::int64_t>::min();
  std::size_t count = 0;
  const auto take = [&](const Row &row) {
    StoredEvent event;
    read_fold_fields(row, 2, event);
    latest_us = std::max(latest_us, event.received_us);
    taken[{row.text(0).value_or(""), row.text(1).value_or("")}].push_back(std::move(event));
    ++count;
  };
  if (!run(sql, take, nullptr, error)) return false;
  // A full batch may leave more events received at its latest time; a
  // short one took every event before before_us.
  const std::int64_t horizon_us = count < limit ? before_us : latest_us;
  for (auto &[source, events] : taken) {
    std::optional<Baseline> baseline;
    if (!read_baseline(source, &baseline, error)) return false;
    // A new state has folded nothing, so its sequence must not filter anything: on a source's
    // first prune every taken event is folded, including one with sequence 0.
    const bool had_baseline = baseline.has_value();
    Baseline next = had_baseline ? std::move(*baseline) : Baseline{state::SourceState{}, horizon_us};
    const std::uint64_t through = next.entries.sequence();
    // RETURNING promises no row order, and the fold must see a source's events by sequence, as
    // each_event_after() delivers them.
    std::sort(events.begin(), events.end(),
              [](const StoredEvent &left, const StoredEvent &right) { return left.sequence < right.sequence; });
    // An event at or below the baseline's sequence is deleted without being folded. This happens
    // when an event is delivered and inserted again after its first row was pruned.
    for (const StoredEvent &event : events)
      if (!had_baseline || event.sequence > through) fold_into(next.entries, event);
    // A later prune with an earlier before_us must not move the horizon back, since the history
    // below it is already gone.
    next.horizon_us = std::max(next.horizon_us, horizon_us);
    if (!put_baseline(source, next, error)) return false;
  }
  *deleted = count;
  // A full batch may have left older events behind, so the other baselines' horizons must wait for
  // the batch that comes up short.
  return count == limit || advance_horizons(before_us, error);
}

// The end of a round: no event received before before_us is left, of any
// source.
bool SqlStore::advance_horizons(std::int64_t before_us, GError **error) {
  // Also reaches sources that had no event in this batch. With before_us 500, a horizon of 300
  // becomes 500 and one of 800 stays. The single bound value serves both places through the same
  // placeholder.
  Sql sql;
  const std::string before = sql.bind(before_us);
  sql.text = "UPDATE baselines SET horizon_us = " + before + " WHERE horizon_us < " + before;
  return run(sql, nullptr, nullptr, error);
}

// Removes at most limit events per call, in a transaction of its own. A *deleted equal to limit
// means more may remain; a smaller one means the round is complete.
bool SqlStore::prune(std::int64_t before_us, std::size_t limit, std::size_t *deleted, GError **error) {
  recover();
  *deleted = 0;
  if (!check_writable(Batch{}, error)) return false;
  std::size_t count = 0;
  Transaction transaction{*this};
  if (!transaction.begin(dialect_.begin_write, error) || !prune_batch(before_us, limit, &count, error) ||
      !transaction.commit(error))
    return failed(error, "prune old events");
  *deleted = count;
  // Runs once per round, after the commit, and cannot turn the finished prune into a failure.
  if (count < limit) optimize();
  return true;
}

// Returns one page of events. The next page is asked for with the last row's received_us and row
// as query.after, and with the same newest_first.
bool SqlStore::events(const EventQuery &query, std::vector<StoredEvent> *out, GError **error) {
  recover();
  out->clear();
  if (query.limit == 0) {
    g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::invalid),
                "database %s: a query for at most 0 events", name_.c_str());
    return false;
  }
  Sql sql;
  // Both sort columns take the same direction, which must agree with the comparison where() writes
  // for query.after; id settles the order of events received at the same time.
  const char *const order = query.newest_first ? " DESC" : "";
  sql.text = "SELECT id, device, source, sequence, received_us, entry, type, change_string, payload FROM events";
  sql.text += where(query, true, sql);
  sql.text += std::string{" ORDER BY received_us"} + order + ", id" + order + " LIMIT " + sql.bind(bounded(query.limit));
  if (!run(sql, [&](const Row &row) { out->push_back(event_from_row(row)); }, nullptr, error))
    return failed(error, "read events");
  return true;
}

// UNION drops duplicates, so a source with both events and a baseline is listed once.
bool SqlStore::sources(const EventQuery &query, std::vector<SourceKey> *out, GError **error) {
  recover();
  out->clear();
  // A source whose events are all pruned still has its baseline.
  EventQuery of_baselines;
  // Only device and source are carried over, because baselines has no received_us column for a
  // time filter.
  of_baselines.device = query.device;
  of_baselines.source = query.source;
  Sql sql;
  sql.text = "SELECT device, source FROM events";
  sql.text += where(query, false, sql);
  sql.text += " UNION SELECT device, source FROM baselines";
  // Binds into the same sql as the first half: with device and until_us set, the events half uses
  // $1 and $2 and this half $3.
  sql.text += where(of_baselines, false, sql);
  sql.text += " ORDER BY device, source";
  const auto add = [&](const Row &row) { out->push_back({row.text(0).value_or(""), row.text(1).value_or("")}); };
  if (!run(sql, add, nullptr, error)) return failed(error, "read the sources");
  return true;
}

// A source's events above a sequence, in sequence order.
bool SqlStore::each_event_after(const SourceKey &source, std::int64_t after_sequence, std::int64_t until_us,
                                const std::function<void(const StoredEvent &)> &each, GError **error) {
  Sql sql;
  sql.text = "SELECT sequence, received_us, entry, type, change_string FROM events WHERE device = " +
             sql.bind(source.device) + " AND source = " + sql.bind(source.source) +
             " AND sequence > " + sql.bind(after_sequence) + " AND received_us <= " + sql.bind(until_us) +
             " ORDER BY sequence";
  // One event is reused for all rows, so each must copy what it wants to keep beyond the call. Its
  // payload and row are not read and keep their defaults.
  StoredEvent event;
  event.device = source.device;
  event.source = source.source;
  const auto one = [&](const Row &row) {
    read_fold_fields(row, 0, event);
    each(event);
  };
  return run(sql, one, nullptr, error);
}

// Passes on the events still stored, from the lowest sequence, and takes no account of a baseline;
// pruned events are simply not among them.
bool SqlStore::fold_events(const SourceKey &source, std::int64_t until_us,
                           const std::function<void(const StoredEvent &)> &each, GError **error) {
  recover();
  if (!each_event_after(source, before_every_sequence, until_us, each, error))
    return failed(error, "read a source's events");
  return true;
}

// Rebuilds a source's state as of until_us from its baseline and the events stored after it. *out
// is assigned only after the commit, so a failure leaves it as it was.
bool SqlStore::fold_source(const SourceKey &source, std::int64_t until_us, state::SourceState *out,
                           GError **error) {
  recover();
  std::optional<Baseline> baseline;
  // Both reads share one snapshot. Otherwise a prune between them could delete events that the
  // baseline already read does not contain, and they would drop out of the result.
  Transaction transaction{*this};
  if (!transaction.begin(dialect_.begin_read, error) || !read_baseline(source, &baseline, error))
    return failed(error, "read a source's events");
  // The baseline may already include events later than until_us, and they cannot be taken out
  // again.
  if (baseline && until_us < baseline->horizon_us) return pruned(source, baseline->horizon_us, error);
  // Must be read before entries is moved from below. Without a baseline, -1 admits every event,
  // including sequence 0.
  const std::int64_t after =
      baseline ? static_cast<std::int64_t>(baseline->entries.sequence()) : before_every_sequence;
  state::SourceState folded = baseline ? std::move(baseline->entries) : state::SourceState{};
  const auto fold = [&folded](const StoredEvent &event) { fold_into(folded, event); };
  if (!each_event_after(source, after, until_us, fold, error) || !transaction.commit(error))
    return failed(error, "read a source's events");
  *out = std::move(folded);
  return true;
}

// The primary key allows one row at most. Finding none is a success that leaves *out empty.
bool SqlStore::document(const std::string &device, const std::string &source, Document::Kind kind,
                        std::optional<Document> *out, GError **error) {
  recover();
  out->reset();
  Sql sql;
  sql.text = "SELECT payload, recorded_us, sequence FROM documents WHERE device = " + sql.bind(device) +
             " AND source = " + sql.bind(source) + " AND kind = " + sql.bind(std::string{kind_name(kind)});
  const auto found = [&](const Row &row) {
    Document document{device, source, kind, row.text(0).value_or(""), row.integer(1), std::nullopt};
    // A NULL sequence stays absent instead of being read as 0, which is a valid sequence.
    if (!row.null(2)) document.sequence = static_cast<std::uint64_t>(row.integer(2));
    *out = std::move(document);
  };
  if (!run(sql, found, nullptr, error)) return failed(error, "read a document");
  return true;
}

}  // namespace record
