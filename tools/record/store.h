/* SPDX-License-Identifier: MIT */
// The recorder's database, behind one interface with two backends:
// SQLite ("sqlite:PATH", embedded, the default) and PostgreSQL (a libpq
// connection string: "postgresql://..." or "host=... dbname=..."). The
// database is the one source of truth of the history: the recorder writes
// it, `history` and the view only read it.
//
// Every statement binds its values as parameters; no text from outside is
// ever spliced into SQL. An event is stored once, keyed by (device, source,
// sequence) through the database's own unique constraint, so that a
// redelivered or replayed event is skipped, whichever recorder wrote it
// first.
#ifndef CONFIGURATION_EVENT_RECORD_STORE_H
#define CONFIGURATION_EVENT_RECORD_STORE_H

#include "source_state.h"  // tools/state

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace record {

// One event as the bridge published it on P/DEVICE/S/O/I/events.
struct StoredEvent {
  std::string device;                        // the topic level, as on the wire
  std::string source;                        // "S/O/I": three topic levels, as on the wire
  std::uint64_t sequence = 0;                // the bridge's per-source sequence; at most INT64_MAX
  std::int64_t received_us = 0;              // the event's "received", microseconds since the epoch
  std::optional<std::string> entry;          // values "id"; nullopt when the event had none
  std::optional<std::string> type;           // values "type"; nullopt when absent or empty
  std::optional<std::string> change_string;  // values "configuration_changes", as sent
  std::string payload;                       // the event JSON, byte for byte as published
  std::int64_t row = 0;                      // when read back: the row's id, a paging cursor
};

// A retained document's latest version: a source's "layout" or "state",
// or a device's "device" info or "status". An empty payload is a cleared
// one (a withdrawn source).
struct Document {
  enum class Kind { layout, state, device, status };
  std::string device;
  std::string source;  // "" for device and status
  Kind kind = Kind::layout;
  std::string payload;
  std::int64_t recorded_us = 0;  // the recorder's clock when it arrived
  // A state's "sequence" (at most INT64_MAX). Two recorders may race: a
  // state with a lower sequence than the stored one never replaces it. A
  // cleared one (nullopt) replaces any but keeps the stored sequence, so
  // that a late older state cannot come back after it. (Its initializer
  // lets a brace list of the fields before it leave it out.)
  std::optional<std::uint64_t> sequence = std::nullopt;
};

// What one transaction writes.
struct Batch {
  std::vector<StoredEvent> events;
  std::vector<Document> documents;  // each replaces the stored one of its kind
  bool empty() const { return events.empty() && documents.empty(); }
};

// Which events a query wants; every field optional.
struct EventQuery {
  std::optional<std::string> device;
  std::optional<std::string> source;
  std::optional<std::int64_t> since_us;  // received_us >= since
  std::optional<std::int64_t> until_us;  // received_us <= until
  // Keyset paging: only events after this one in the order asked for.
  std::optional<std::pair<std::int64_t, std::int64_t>> after;  // (received_us, row)
  bool newest_first = false;  // order by (received_us, row) descending
  std::size_t limit = 1000;  // at most this many, never 0
};

struct SourceKey {
  std::string device;
  std::string source;
  bool operator<(const SourceKey &other) const {
    return device != other.device ? device < other.device : source < other.source;
  }
  bool operator==(const SourceKey &other) const { return device == other.device && source == other.source; }
};

enum class Access { read_write, read_only };

// The codes of RECORD_STORE_ERROR.
enum class StoreError {
  failed,       // a statement failed
  unavailable,  // the database cannot be reached, or is busy
  missing,      // read-only: there is no database (yet)
  version,      // at another schema version than this program's
  invalid,      // a URI or an argument that cannot be used
  pruned,       // asked for a time before the kept history of a source
};
GQuark store_error_quark();
#define RECORD_STORE_ERROR (record::store_error_quark())

// One connection: a Store is used by one thread at a time.
class Store {
 public:
  virtual ~Store() = default;

  // The schema version this store is at (the latest, once opened).
  virtual int schema_version() const = 0;

  // One transaction. Events already stored are skipped: *new_events
  // counts those that were not. Documents replace the stored version
  // (see Document::sequence). A sequence above INT64_MAX fails the batch.
  virtual bool write(const Batch &batch, std::size_t *new_events, GError **error) = 0;

  // Deletes at most limit of the oldest events received before before_us,
  // first folding them into their sources' baselines, in one short
  // transaction; *deleted counts them. A source's baseline holds its
  // entries folded from every event pruned so far, so that its state as
  // of any time from its horizon on stays what it was. An event at or
  // below its baseline's sequence (a late copy) goes unfolded. The caller
  // calls again until fewer than limit go. Documents are one per key and
  // stay.
  virtual bool prune(std::int64_t before_us, std::size_t limit, std::size_t *deleted, GError **error) = 0;

  // Events in order of (received_us, row), ascending unless newest_first,
  // at most query.limit.
  virtual bool events(const EventQuery &query, std::vector<StoredEvent> *out, GError **error) = 0;

  // The sources (device, source) with an event matching the query's
  // device, source and until, or with a baseline matching its device and
  // source (since, after and limit ignored), sorted.
  virtual bool sources(const EventQuery &query, std::vector<SourceKey> *out, GError **error) = 0;

  // Every kept event of one source received at or before until_us, in
  // order of sequence, handed to each in turn (payload left empty: the
  // fold needs entry, type, change_string, sequence and received_us).
  // Pruned events are only in the source's baseline: see fold_source.
  virtual bool fold_events(const SourceKey &source, std::int64_t until_us,
                           const std::function<void(const StoredEvent &)> &each, GError **error) = 0;

  // One source's entries as of until_us, from one snapshot: its baseline,
  // then its later events received at or before until_us folded in order
  // of sequence. Before its horizon the pruned events are missing: a
  // `pruned` error that names the horizon.
  virtual bool fold_source(const SourceKey &source, std::int64_t until_us, state::SourceState *out,
                           GError **error) = 0;

  // The latest document of a kind for (device, source), if any.
  virtual bool document(const std::string &device, const std::string &source, Document::Kind kind,
                        std::optional<Document> *out, GError **error) = 0;
};

// "sqlite:PATH" or a libpq connection string. With read_write, the schema
// is created or migrated to the latest version first; with read_only, a
// database that is missing, or at another version, is an error that says
// so. Errors are in G_IO_ERROR or RECORD_STORE_ERROR with a message fit
// for the user.
//
// Readers are bounded by default: a query that runs longer than 5 s fails
// as unavailable, so that one slow query cannot hold the view's workers.
// history, whose user can stop it, reads unbounded.
enum class ReadBound { bounded, unbounded };
std::unique_ptr<Store> open_store(const std::string &uri, Access access, GError **error,
                                  ReadBound bound = ReadBound::bounded);

// The default database: "sqlite:" and a path under the state directory
// (/var/lib/configuration-event/record/events.sqlite for root, else
// $XDG_STATE_HOME/configuration-event/record/events.sqlite).
std::string default_database_uri();

// The URI as it may be logged: any password in it replaced by "***".
std::string redacted_uri(const std::string &uri);

}  // namespace record

#endif  // CONFIGURATION_EVENT_RECORD_STORE_H
