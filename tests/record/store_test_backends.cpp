// SPDX-License-Identifier: MIT
#include "store_test_backends.h"

#include "postgres_server.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>

namespace store_test {
namespace {

// Gives the store's tests one interface over two databases, picked by a Backend value.
// new_database() hands out a URI, and execute() takes that URI back to run raw SQL over a
// connection opened and closed within the call. SQLite needs only a file in the test's directory,
// while PostgreSQL tests share one lazily started server with a database per call. Errors travel
// as text, with an empty string meaning success.
const std::string sqlite_scheme = "sqlite:";

// The suite's server, from start_servers() to stop_servers().
std::unique_ptr<process_harness::PostgresServer> server;
// Not reset by stop_servers(), so names never repeat within a process: store_1, then store_2.
int databases = 0;

std::string execute_sqlite(const std::string &path, const std::string &sql) {
  sqlite3 *opened = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Owned before the code is checked, because SQLite usually hands back a handle even when opening
  // fails, and it must still be closed.
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> database{opened, sqlite3_close};
  if (code != SQLITE_OK) return sqlite3_errstr(code);
  char *failure = nullptr;
  if (sqlite3_exec(database.get(), sql.c_str(), nullptr, nullptr, &failure) == SQLITE_OK) return "";
  // Copied first, as sqlite3_free() releases the text.
  const std::string why = failure != nullptr ? failure : "failed";
  sqlite3_free(failure);
  return why;
}

std::string execute_postgres(const std::string &conninfo, const std::string &sql) {
  const std::unique_ptr<PGconn, decltype(&PQfinish)> connection{PQconnectdb(conninfo.c_str()), PQfinish};
  if (PQstatus(connection.get()) != CONNECTION_OK) return PQerrorMessage(connection.get());
  const std::unique_ptr<PGresult, decltype(&PQclear)> result{PQexec(connection.get(), sql.c_str()), PQclear};
  const ExecStatusType status = PQresultStatus(result.get());
  // The message belongs to the result, so it is copied into the returned string before PQclear
  // runs.
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(result.get());
}

}  // namespace

std::vector<Backend> backends() { return {Backend::sqlite, Backend::postgres}; }

std::string name(Backend backend) { return backend == Backend::sqlite ? "SQLite" : "PostgreSQL"; }

const record::schema::Dialect &dialect(Backend backend) {
  return record::schema::dialect(backend == Backend::sqlite ? record::schema::Backend::sqlite
                                                            : record::schema::Backend::postgres);
}

void start_servers() {}

void stop_servers() { server.reset(); }

std::string new_database(Backend backend, const process_harness::TempDir &dir, std::string *why) {
  if (backend == Backend::sqlite) {
    if (dir.path().empty()) *why = "cannot make a scratch directory";
    // The file name is fixed, so a second call with the same dir yields the same database.
    return dir.path().empty() ? "" : sqlite_scheme + dir.file("events.sqlite");
  }
  // Started by the first test that needs it: a run of only SQLite's needs none.
  if (!server) server = std::make_unique<process_harness::PostgresServer>();
  // A server that failed to start is kept, so later calls report its reason again instead of
  // retrying.
  if (!server->why().empty()) {
    *why = server->why();
    return "";
  }
  const std::string database = "store_" + std::to_string(++databases);
  *why = server->create_database(database);
  return why->empty() ? server->uri(database) : "";
}

std::string execute(Backend backend, const std::string &uri, const std::string &sql) {
  // Drops the seven characters of the scheme: "sqlite:/tmp/a/events.sqlite" opens
  // /tmp/a/events.sqlite.
  return backend == Backend::sqlite ? execute_sqlite(uri.substr(sqlite_scheme.size()), sql)
                                    : execute_postgres(uri, sql);
}

std::string insert_first_schema_event(Backend) {
  return "INSERT INTO events (device, source, sequence, received_us, payload) VALUES ('old', 's/o/i', 7, 1000000, '{}')";
}

}  // namespace store_test
