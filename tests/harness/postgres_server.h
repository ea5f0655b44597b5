/* SPDX-License-Identifier: MIT */
// A PostgreSQL server of a test's own: a cluster made by initdb in a
// scratch directory, the postmaster a child of the test (stopped by its
// pid) listening only on a socket in that directory. As root, the server
// runs as nobody, since postgres refuses to run as root. Never a shared
// server.
#ifndef CONFIGURATION_EVENT_POSTGRES_SERVER_H
#define CONFIGURATION_EVENT_POSTGRES_SERVER_H

#include "process_harness.h"

#include <optional>
#include <string>
#include <vector>

namespace process_harness {

// The directory of initdb and postgres, or "".
std::string postgres_bin_dir();

class PostgresServer {
 public:
  // fsync off: for benchmarks that measure the rest, not the disk.
  explicit PostgresServer(bool fsync = true);
  ~PostgresServer() { stop(); }
  PostgresServer(const PostgresServer &) = delete;
  PostgresServer &operator=(const PostgresServer &) = delete;

  // "" while it runs; otherwise why it did not start.
  const std::string &why() const { return why_; }
  pid_t pid() const { return process_ ? process_->pid() : 0; }

  // A libpq keyword connection string for a database of the server.
  std::string uri(const std::string &database = "postgres") const;
  // A new database; "" or why it was not made. name: [a-z0-9_]+.
  std::string create_database(const std::string &name);

  // SIGINT (a fast shutdown), then SIGKILL after the bound.
  void stop(double seconds = 30);
  // The server again on the same cluster and socket, once stopped; false
  // (and why()) if it did not come up.
  bool start();

  static constexpr const char *role = "configuration_event";

 private:
  bool create_cluster();

  TempDir dir_;  // first: outlives the server
  const bool fsync_;
  std::string bin_;
  std::vector<std::string> prefix_;  // runs a program as nobody, when root
  std::optional<ChildProcess> process_;
  std::string why_;
};

}  // namespace process_harness

#endif  // CONFIGURATION_EVENT_POSTGRES_SERVER_H
