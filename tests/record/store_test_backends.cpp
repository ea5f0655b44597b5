#include "store_test_backends.h"

#include <sqlite3.h>

#include <memory>

namespace store_test {
namespace {

std::string execute_sqlite(const std::string &path, const std::string &sql) {
  sqlite3 *opened = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> database{opened, sqlite3_close};
  if (code != SQLITE_OK) return sqlite3_errstr(code);
  char *failure = nullptr;
  if (sqlite3_exec(database.get(), sql.c_str(), nullptr, nullptr, &failure) == SQLITE_OK) return "";
  const std::string why = failure != nullptr ? failure : "failed";
  sqlite3_free(failure);
  return why;
}

}  // namespace

std::vector<Backend> backends() { return {Backend::sqlite}; }

std::string name(Backend backend) { return backend == Backend::sqlite ? "SQLite" : "PostgreSQL"; }

const record::schema::Dialect &dialect(Backend backend) {
  return record::schema::dialect(backend == Backend::sqlite ? record::schema::Backend::sqlite
                                                            : record::schema::Backend::postgres);
}

void start_servers() {}
void stop_servers() {}

std::string new_database(Backend, const process_harness::TempDir &dir) {
  return dir.path().empty() ? "" : "sqlite:" + dir.file("events.sqlite");
}

std::string execute(Backend, const std::string &uri, const std::string &sql) {
  return execute_sqlite(uri.substr(std::string{"sqlite:"}.size()), sql);
}

std::string insert_first_schema_event(Backend) {
  return "INSERT INTO events (device, source, sequence, received_us, payload) VALUES ('old', 's/o/i', 7, 1000000, '{}')";
}

}  // namespace store_test
