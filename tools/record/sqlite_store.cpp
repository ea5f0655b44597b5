// SPDX-License-Identifier: MIT
// The embedded backend: one file in WAL mode, so that readers (history,
// the view) never wait for the recorder and it never waits for them.
#include "backends.h"
#include "sql_store.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <type_traits>

namespace record {
namespace {

constexpr int busy_timeout_ms = 5000;
// How often, in virtual machine instructions, a bounded query looks at the
// clock: often enough to stop within a millisecond, rarely enough to cost
// nothing measurable.
constexpr int progress_instructions = 1000;

struct DatabaseClose {
  void operator()(sqlite3 *database) const noexcept { sqlite3_close_v2(database); }
};
using DatabasePtr = std::unique_ptr<sqlite3, DatabaseClose>;

struct StatementFinalize {
  void operator()(sqlite3_stmt *statement) const noexcept { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// A cached statement reset for its next use however its run ends.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt *statement) : statement_{statement} {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse &) = delete;
  StatementUse &operator=(const StatementUse &) = delete;

 private:
  sqlite3_stmt *statement_;
};

class SqliteRow final : public Row {
 public:
  explicit SqliteRow(sqlite3_stmt *statement) : statement_{statement} {}
  bool null(int column) const override { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::int64_t integer(int column) const override { return sqlite3_column_int64(statement_, column); }
  std::optional<std::string> text(int column) const override {
    if (null(column)) return std::nullopt;
    const auto *const bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement_, column));
    return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }

 private:
  sqlite3_stmt *statement_;
};

bool set_error(sqlite3 *database, int code, GError **error) {
  const int primary = code & 0xff;
  const StoreError kind =
      primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? StoreError::unavailable : StoreError::failed;
  g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(kind), "%s",
              database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(code));
  return false;
}

// A reader's statement that runs past its bound is interrupted, as
// PostgreSQL's statement_timeout does for its readers: a query that scans
// a big file must not hold a view's worker for long.
class QueryBound {
 public:
  QueryBound(sqlite3 *database, std::chrono::milliseconds bound) : bound_{bound} {
    sqlite3_progress_handler(database, progress_instructions, on_progress, this);
  }
  void start() { deadline_ = std::chrono::steady_clock::now() + bound_; }
  bool passed() const { return std::chrono::steady_clock::now() >= deadline_; }
  bool fail(GError **error) const {
    const long long ms = bound_.count();
    const std::string bound = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::unavailable),
                "the query took longer than %s", bound.c_str());
    return false;
  }

 private:
  static int on_progress(void *bound) noexcept { return static_cast<const QueryBound *>(bound)->passed() ? 1 : 0; }

  const std::chrono::milliseconds bound_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

class SqliteStore final : public SqlStore {
 public:
  SqliteStore(DatabasePtr database, const std::string &name, Access access,
              std::optional<std::chrono::milliseconds> read_bound)
      : SqlStore{schema::Backend::sqlite, access, name}, database_{std::move(database)} {
    if (access == Access::read_only && read_bound) bound_.emplace(database_.get(), *read_bound);
  }
  ~SqliteStore() override { optimize(); }
  SqliteStore(const SqliteStore &) = delete;
  SqliteStore &operator=(const SqliteStore &) = delete;

 protected:
  bool run(const Sql &sql, const RowHandler &on_row, std::int64_t *changed, GError **error) override {
    sqlite3_stmt *const statement = prepared(sql.text, error);
    if (statement == nullptr) return false;
    const StatementUse use{statement};
    if (!bind(statement, sql.values, error)) return false;
    const SqliteRow row{statement};
    if (bound_) bound_->start();
    int code = SQLITE_OK;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW)
      if (on_row) on_row(row);
    if ((code & 0xff) == SQLITE_INTERRUPT && bound_) return bound_->fail(error);
    if (code != SQLITE_DONE) return set_error(database_.get(), code, error);
    if (changed != nullptr) *changed = sqlite3_changes64(database_.get());
    return true;
  }

 private:
  // Prepared once per text and kept: the recorder's insert is the same
  // statement for every event.
  sqlite3_stmt *prepared(const std::string &text, GError **error) {
    const auto found = statements_.find(text);
    if (found != statements_.end()) return found->second.get();
    sqlite3_stmt *statement = nullptr;
    const int code = sqlite3_prepare_v3(database_.get(), text.c_str(), static_cast<int>(text.size()),
                                        SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    StatementPtr owned{statement};
    if (code != SQLITE_OK) {
      set_error(database_.get(), code, error);
      return nullptr;
    }
    return statements_.emplace(text, std::move(owned)).first->second.get();
  }

  bool bind(sqlite3_stmt *statement, const std::vector<Value> &values, GError **error) {
    for (std::size_t index = 0; index < values.size(); ++index) {
      const std::string name = "$" + std::to_string(index + 1);
      const int position = sqlite3_bind_parameter_index(statement, name.c_str());
      const int code = std::visit(
          [&](const auto &value) {
            using Type = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Type, std::int64_t>)
              return sqlite3_bind_int64(statement, position, value);
            else if constexpr (std::is_same_v<Type, std::string>)
              return sqlite3_bind_text64(statement, position, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
            else
              return sqlite3_bind_null(statement, position);
          },
          values[index]);
      if (code != SQLITE_OK) return set_error(database_.get(), code, error);
    }
    return true;
  }

  DatabasePtr database_;  // outlives the statements below
  std::map<std::string, StatementPtr> statements_;
  std::optional<QueryBound> bound_;  // readers only
};

// The file and any missing directory above it made private before SQLite
// opens it: SQLite gives its -wal and -shm files the file's own mode.
bool create_private(const std::string &path, GError **error) {
  gchar *const directory = g_path_get_dirname(path.c_str());
  const bool made = g_mkdir_with_parents(directory, 0700) == 0;
  const int code = errno;
  if (!made)
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "cannot create the directory %s for the database: %s",
                directory, g_strerror(code));
  g_free(directory);
  if (!made) return false;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    const int open_code = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(open_code), "cannot create the database %s: %s",
                path.c_str(), g_strerror(open_code));
    return false;
  }
  close(fd);
  return true;
}

bool exists(const std::string &path, const std::string &name, GError **error) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) return true;
  const int code = errno;
  if (code == ENOENT)
    g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::missing),
                "there is no database %s: `configuration-event record` creates it", name.c_str());
  else
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "cannot open the database %s: %s", name.c_str(),
                g_strerror(code));
  return false;
}

// FULL: the WAL is synced at each commit. A commit is what lets the
// recorder acknowledge a message, after which the broker forgets it; with
// NORMAL, a power loss could take back a commit already acknowledged.
bool configure(sqlite3 *database, Access access, GError **error) {
  const char *const pragmas = access == Access::read_write ? "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL"
                                                           : "PRAGMA query_only = 1";
  sqlite3_busy_timeout(database, busy_timeout_ms);
  // Switching a new file to WAL while another writer does the same can be
  // refused at once, without the busy handler: tried again within its bound.
  const gint64 until = g_get_monotonic_time() + busy_timeout_ms * G_GINT64_CONSTANT(1000);
  int code = sqlite3_exec(database, pragmas, nullptr, nullptr, nullptr);
  while ((code & 0xff) == SQLITE_BUSY && g_get_monotonic_time() < until) {  // extended codes too
    g_usleep(10 * 1000);
    code = sqlite3_exec(database, pragmas, nullptr, nullptr, nullptr);
  }
  return code == SQLITE_OK || set_error(database, code, error);
}

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string &path, const std::string &name, Access access,
                                         GError **error, std::optional<std::chrono::milliseconds> read_bound) {
  if (path.empty()) {
    g_set_error(error, RECORD_STORE_ERROR, static_cast<int>(StoreError::invalid),
                "the database URI %s names no file (sqlite:PATH)", name.c_str());
    return nullptr;
  }
  const bool ready = access == Access::read_write ? create_private(path, error) : exists(path, name, error);
  if (!ready) return nullptr;
  const int flags = (access == Access::read_write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  sqlite3 *opened = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &opened, flags, nullptr);
  DatabasePtr database{opened};
  if (code != SQLITE_OK || !configure(database.get(), access, error)) {
    if (code != SQLITE_OK) set_error(database.get(), code, error);
    g_prefix_error(error, "cannot open the database %s: ", name.c_str());
    return nullptr;
  }
  auto store = std::make_unique<SqliteStore>(std::move(database), name, access, read_bound);
  if (!store->prepare_schema(error)) return nullptr;
  return store;
}

}  // namespace record
