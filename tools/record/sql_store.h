/* SPDX-License-Identifier: MIT */
// What both backends share: the statements, the transactions and the
// migrations, over one primitive each backend gives, run(). Statements name
// their parameters $1, $2, ... in order of first use, which SQLite and
// PostgreSQL both read.
#ifndef CONFIGURATION_EVENT_RECORD_SQL_STORE_H
#define CONFIGURATION_EVENT_RECORD_SQL_STORE_H

#include "schema.h"
#include "store.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace record {

using Value = std::variant<std::monostate, std::int64_t, std::string>;  // monostate: NULL

struct Sql {
  std::string text;
  std::vector<Value> values;  // $1, $2, ...

  // Adds a value; its placeholder.
  std::string bind(Value value);
};

class Row {
 public:
  virtual bool null(int column) const = 0;
  virtual std::int64_t integer(int column) const = 0;  // NULL reads as 0
  virtual std::optional<std::string> text(int column) const = 0;

 protected:
  ~Row() = default;
};
using RowHandler = std::function<void(const Row &)>;

// A source's baseline: its entries folded from every event pruned so far.
struct Baseline {
  state::SourceState entries;   // its sequence(): the last event's folded in
  std::int64_t horizon_us = 0;  // every event received before it is folded in
};

class SqlStore : public Store {
 public:
  int schema_version() const override { return version_; }
  bool write(const Batch &batch, std::size_t *new_events, GError **error) override;
  bool prune(std::int64_t before_us, std::size_t limit, std::size_t *deleted, GError **error) override;
  bool events(const EventQuery &query, std::vector<StoredEvent> *out, GError **error) override;
  bool sources(const EventQuery &query, std::vector<SourceKey> *out, GError **error) override;
  bool fold_events(const SourceKey &source, std::int64_t until_us,
                   const std::function<void(const StoredEvent &)> &each, GError **error) override;
  bool fold_source(const SourceKey &source, std::int64_t until_us, state::SourceState *out,
                   GError **error) override;
  bool document(const std::string &device, const std::string &source, Document::Kind kind,
                std::optional<Document> *out, GError **error) override;

  // Read-write: creates or upgrades the schema; read-only: checks that it
  // is this program's.
  bool prepare_schema(GError **error);

 protected:
  SqlStore(schema::Backend backend, Access access, std::string name);

  // One statement; each row to on_row (when given); *changed (when given)
  // counts the rows it inserted, updated or deleted. The error says what
  // the database said; the caller adds what it was doing.
  virtual bool run(const Sql &sql, const RowHandler &on_row, std::int64_t *changed, GError **error) = 0;
  // Inserts events inside write()'s transaction, skipping those already
  // stored; *inserted grows by the others. By default one statement an
  // event.
  virtual bool insert_events(const std::vector<StoredEvent> &events, std::size_t *inserted, GError **error);
  // Called before each operation, outside any transaction: a backend may
  // reconnect here.
  virtual void recover() {}

  // Refreshes the planner's statistics where the backend wants it: after
  // a prune round, and as a writer closes.
  void optimize();

  // "database NAME: cannot WHAT: " before the error's message.
  bool failed(GError **error, const char *what) const;
  const std::string &name() const { return name_; }

 private:
  friend class Transaction;
  bool read_version(int *version, GError **error);
  bool migrate(const schema::Migration &migration, GError **error);
  bool check_version(int version, GError **error) const;
  bool put_document(const Document &document, GError **error);
  bool check_writable(const Batch &batch, GError **error) const;
  bool lock(const char *statement, GError **error);
  bool advance_horizons(std::int64_t before_us, GError **error);
  bool prune_batch(std::int64_t before_us, std::size_t limit, std::size_t *deleted, GError **error);
  bool read_baseline(const SourceKey &source, std::optional<Baseline> *out, GError **error);
  bool put_baseline(const SourceKey &source, const Baseline &baseline, GError **error);
  bool each_event_after(const SourceKey &source, std::int64_t after_sequence, std::int64_t until_us,
                        const std::function<void(const StoredEvent &)> &each, GError **error);

  const schema::Dialect &dialect_;
  const Access access_;
  const std::string name_;
  int version_ = 0;
};

}  // namespace record

#endif  // CONFIGURATION_EVENT_RECORD_SQL_STORE_H
