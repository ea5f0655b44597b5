// SPDX-License-Identifier: MIT
// The server backend, over libpq. Every value goes as a bound parameter in
// binary form (no quoting anywhere), and rows come back in binary form.
// Events go in as one array a column (see binary_array.h).
// Readers get read-only transactions and a statement timeout, so that a
// slow query of the view cannot hold the server.
#include "backends.h"
#include "binary_array.h"
#include "sql_store.h"

#include <libpq-fe.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace record {
namespace {

constexpr const char *connect_timeout_s = "10";
constexpr const char *reader_setting = "SET default_transaction_read_only = on";
constexpr const char *bounded_setting = "SET statement_timeout = 5000";
// An array parameter holds at most 1 GB; a statement's arrays stay far
// below (a batch of the bridge's events is well under 1 MB).
constexpr std::size_t bytes_per_insert = std::size_t{16} << 20;
constexpr const char *insert_events_sql =
    "INSERT INTO events (device, source, sequence, received_us, entry, type, change_string, payload)"
    " SELECT * FROM unnest($1::bytea[], $2::bytea[], $3::bigint[], $4::bigint[], $5::bytea[], $6::bytea[],"
    " $7::bytea[], $8::bytea[]) ON CONFLICT DO NOTHING";
constexpr unsigned bigint_type = 20;
constexpr const char *serialization_failure = "40001";
constexpr const char *deadlock = "40P01";

struct ConnectionFinish {
  void operator()(PGconn *connection) const noexcept { PQfinish(connection); }
};
using ConnectionPtr = std::unique_ptr<PGconn, ConnectionFinish>;

struct ResultClear {
  void operator()(PGresult *result) const noexcept { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;

std::int64_t big_endian(const char *bytes, int length) {
  std::uint64_t value = 0;
  for (int index = 0; index < length; ++index) value = value << 8 | static_cast<unsigned char>(bytes[index]);
  // Sign-extend the 2- and 4-byte integers.
  if (length > 0 && length < 8 && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0)
    value |= ~std::uint64_t{0} << (8 * length);
  return static_cast<std::int64_t>(value);
}

class PostgresRow final : public Row {
 public:
  PostgresRow(const PGresult *result, int row) : result_{result}, row_{row} {}
  bool null(int column) const override { return PQgetisnull(result_, row_, column) != 0; }
  std::int64_t integer(int column) const override {
    return null(column) ? 0 : big_endian(PQgetvalue(result_, row_, column), PQgetlength(result_, row_, column));
  }
  std::optional<std::string> text(int column) const override {
    if (null(column)) return std::nullopt;
    return std::string(PQgetvalue(result_, row_, column), static_cast<std::size_t>(PQgetlength(result_, row_, column)));
  }

 private:
  const PGresult *result_;
  int row_;
};

struct EncodedArray {
  unsigned type;
  std::string bytes;
};

// The values of one statement in libpq's binary parameter form.
class Parameters {
 public:
  explicit Parameters(const std::vector<Value> &values) : integers_(values.size()) {
    for (std::size_t index = 0; index < values.size(); ++index) add(values[index], integers_[index]);
  }
  // Arrays in binary form; they must outlive this.
  explicit Parameters(const std::vector<EncodedArray> &arrays) {
    for (const EncodedArray &array : arrays) push(array.type, array.bytes.data(), static_cast<int>(array.bytes.size()));
  }
  int count() const { return static_cast<int>(values_.size()); }
  const unsigned *types() const { return types_.data(); }
  const char *const *values() const { return values_.data(); }
  const int *lengths() const { return lengths_.data(); }
  const int *formats() const { return formats_.data(); }

 private:
  void add(const Value &value, std::array<char, 8> &integer) {
    std::visit(
        [&](const auto &held) {
          using Type = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<Type, std::int64_t>) {
            auto bits = static_cast<std::uint64_t>(held);
            for (int index = 7; index >= 0; --index, bits >>= 8) integer[index] = static_cast<char>(bits & 0xff);
            push(bigint_type, integer.data(), 8);
          } else if constexpr (std::is_same_v<Type, std::string>) {
            // The type follows from where it is used: bytea, or text for a kind.
            push(0, held.data(), static_cast<int>(held.size()));
          } else {
            push(0, nullptr, 0);
          }
        },
        value);
  }
  void push(unsigned type, const char *value, int length) {
    types_.push_back(type);
    values_.push_back(value);
    lengths_.push_back(length);
    formats_.push_back(1);
  }

  std::vector<std::array<char, 8>> integers_;  // sized once: values_ points into it
  std::vector<unsigned> types_;
  std::vector<const char *> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// libpq's messages on one line: their hints follow a newline and a tab.
std::string trimmed(const char *message) {
  std::string text;
  for (const char *at = message != nullptr ? message : ""; *at != '\0'; ++at) {
    const bool space = *at == '\n' || *at == '\t';
    if (!space) text += *at;
    else if (!text.empty() && text.back() != ' ') text += ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Worth trying again later: a lost connection (class 08), a server
// shutting down or a statement timeout (57), a transaction that lost a race
// (40001, 40P01).
bool temporary(const char *state) {
  if (state == nullptr) return false;
  const std::string code = state;
  return code.rfind("08", 0) == 0 || code.rfind("57", 0) == 0 || code == serialization_failure || code == deadlock;
}

void log_notice(void *, const char *message) { g_debug("PostgreSQL: %s", trimmed(message).c_str()); }

std::size_t length(const std::optional<std::string> &text) { return text ? text->size() : 0; }

// The bytes an event adds to a statement's arrays.
std::size_t array_bytes(const StoredEvent &event) {
  constexpr std::size_t per_element = 4;
  return 8 * per_element + 2 * sizeof(std::int64_t) + event.device.size() + event.source.size() +
         length(event.entry) + length(event.type) + length(event.change_string) + event.payload.size();
}

// The columns of some events, in the order of insert_events_sql.
std::vector<EncodedArray> event_columns(std::vector<StoredEvent>::const_iterator first,
                                       std::vector<StoredEvent>::const_iterator end) {
  using Of = BinaryArray::Of;
  std::vector<BinaryArray> columns{BinaryArray{Of::bytea}, BinaryArray{Of::bytea},  BinaryArray{Of::bigint},
                                   BinaryArray{Of::bigint}, BinaryArray{Of::bytea}, BinaryArray{Of::bytea},
                                   BinaryArray{Of::bytea},  BinaryArray{Of::bytea}};
  for (auto event = first; event != end; ++event) {
    columns[0].add(std::string_view{event->device});
    columns[1].add(std::string_view{event->source});
    columns[2].add(static_cast<std::int64_t>(event->sequence));
    columns[3].add(event->received_us);
    columns[4].add(event->entry);
    columns[5].add(event->type);
    columns[6].add(event->change_string);
    columns[7].add(std::string_view{event->payload});
  }
  std::vector<EncodedArray> encoded;
  for (const BinaryArray &column : columns) encoded.push_back({column.type(), column.encoded()});
  return encoded;
}

class PostgresStore final : public SqlStore {
 public:
  PostgresStore(ConnectionPtr connection, const std::string &name, Access access, ReadBound bound)
      : SqlStore{schema::Backend::postgres, access, name},
        connection_{std::move(connection)},
        access_{access},
        bound_{bound} {}

  // The session's settings, on the first connection and after a reset.
  bool configure(GError **error) {
    PQsetNoticeProcessor(connection_.get(), log_notice, nullptr);
    if (access_ == Access::read_write) return true;
    if (!run(Sql{reader_setting, {}}, nullptr, nullptr, error)) return false;
    return bound_ == ReadBound::unbounded || run(Sql{bounded_setting, {}}, nullptr, nullptr, error);
  }

 protected:
  // As many events a statement as bytes_per_insert allows, one at least.
  bool insert_events(const std::vector<StoredEvent> &events, std::size_t *inserted, GError **error) override {
    for (auto first = events.begin(); first != events.end();) {
      auto end = first;
      for (std::size_t bytes = 0; end != events.end(); ++end) {
        bytes += array_bytes(*end);
        if (bytes > bytes_per_insert && end != first) break;
      }
      const std::vector<EncodedArray> columns = event_columns(first, end);
      std::int64_t changed = 0;
      if (!execute(insert_events_sql, Parameters{columns}, nullptr, &changed, error)) return false;
      *inserted += static_cast<std::size_t>(changed);
      first = end;
    }
    return true;
  }

  // A connection the server dropped is made again between operations,
  // never inside a transaction.
  void recover() override {
    if (PQstatus(connection_.get()) != CONNECTION_BAD) return;
    PQreset(connection_.get());
    if (PQstatus(connection_.get()) == CONNECTION_OK) configure(nullptr);
  }

  // Rows one at a time (single-row mode): a fold over a long history
  // never holds it all in memory.
  bool run(const Sql &sql, const RowHandler &on_row, std::int64_t *changed, GError **error) override {
    return execute(sql.text.c_str(), Parameters{sql.values}, on_row, changed, error);
  }

 private:
  bool execute(const char *text, const Parameters &parameters, const RowHandler &on_row, std::int64_t *changed,
               GError **error) {
    PGconn *const connection = connection_.get();
    if (PQsendQueryParams(connection, text, parameters.count(), parameters.types(), parameters.values(),
                          parameters.lengths(), parameters.formats(), 1) == 0)
      return set_error(nullptr, error);
    if (on_row) PQsetSingleRowMode(connection);
    bool succeeded = true;
    // Every result is read, after an error too, so that the connection is
    // ready for the next statement.
    for (ResultPtr result{PQgetResult(connection)}; result; result.reset(PQgetResult(connection))) {
      const ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_SINGLE_TUPLE && succeeded) {
        on_row(PostgresRow{result.get(), 0});
      } else if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (changed != nullptr) *changed = std::strtoll(PQcmdTuples(result.get()), nullptr, 10);
      } else if (status != PGRES_SINGLE_TUPLE && succeeded) {
        succeeded = set_error(result.get(), error);
      }
    }
    return succeeded;
  }

  bool set_error(const PGresult *result, GError **error) const {
    const char *const state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const bool gone = PQstatus(connection_.get()) == CONNECTION_BAD;
    const StoreError kind = gone || temporary(state) ? StoreError::unavailable : StoreError::failed;
    const std::string why = trimmed(result != nullptr && *PQresultErrorMessage(result) != '\0'
                                        ? PQresultErrorMessage(result)
                                        : PQerrorMessage(connection_.get()));
    g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(kind), "%s", why.c_str());
    return false;
  }

  ConnectionPtr connection_;
  const Access access_;
  const ReadBound bound_;
};

}  // namespace

std::unique_ptr<Store> open_postgres_store(const std::string &conninfo, const std::string &name, Access access,
                                           GError **error, ReadBound bound) {
  // Ours first: what the connection string says overrides them.
  const char *const keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char *const values[] = {connect_timeout_s, "configuration-event", conninfo.c_str(), nullptr};
  ConnectionPtr connection{PQconnectdbParams(keywords, values, 1)};
  if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
    const std::string why = connection ? trimmed(PQerrorMessage(connection.get())) : "out of memory";
    g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::unavailable),
                "cannot connect to the database %s: %s", name.c_str(), why.c_str());
    return nullptr;
  }
  auto store = std::make_unique<PostgresStore>(std::move(connection), name, access, bound);
  if (!store->configure(error)) {
    g_prefix_error(error, "cannot set up the connection to the database %s: ", name.c_str());
    return nullptr;
  }
  if (!store->prepare_schema(error)) return nullptr;
  return store;
}

namespace {

struct OptionsFree {
  void operator()(PQconninfoOption *options) const noexcept { PQconninfoFree(options); }
};

bool is_secret(const PQconninfoOption &option) { return option.dispchar != nullptr && std::strchr(option.dispchar, '*'); }

std::string quoted_option(const char *value) {
  std::string out = "'";
  for (const char *at = value; *at != '\0'; ++at) {
    if (*at == '\'' || *at == '\\') out += '\\';
    out += *at;
  }
  return out + "'";
}

}  // namespace

std::string redacted_postgres_uri(const std::string &uri, const std::string &shown) {
  char *problem = nullptr;
  const std::unique_ptr<PQconninfoOption, OptionsFree> options{PQconninfoParse(uri.c_str(), &problem)};
  PQfreemem(problem);
  if (!options) return "a PostgreSQL connection string that does not parse (not shown)";
  bool leaks = false;
  for (const PQconninfoOption *option = options.get(); option->keyword != nullptr; ++option)
    if (option->val != nullptr && *option->val != '\0' && is_secret(*option) &&
        shown.find(option->val) != std::string::npos)
      leaks = true;
  if (!leaks) return shown;
  std::string out;
  for (const PQconninfoOption *option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr || *option->val == '\0') continue;
    if (!out.empty()) out += ' ';
    out += std::string{option->keyword} + "=" + (is_secret(*option) ? "***" : quoted_option(option->val));
  }
  return out;
}

}  // namespace record
