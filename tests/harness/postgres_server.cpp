// SPDX-License-Identifier: MIT
#include "postgres_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <vector>

namespace process_harness {
namespace {

// Runs a throwaway PostgreSQL server as a child process: the constructor finds the binaries, makes
// a cluster with initdb in a scratch directory and starts postgres on a Unix socket there.
// create_cluster() has to fill bin_ and prefix_ before start() builds its command line from them,
// and a step that fails leaves its reason in why_. Databases are then made through libpq over the
// socket that uri() names. stop() ends the process but keeps the cluster, so start() can bring the
// server back on the same data.
struct ConnectionFinish {
  void operator()(PGconn *connection) const noexcept { PQfinish(connection); }
};

bool has_server(const std::string &dir) {
  return !dir.empty() && access((dir + "/initdb").c_str(), X_OK) == 0 && access((dir + "/postgres").c_str(), X_OK) == 0;
}

// As root: the words that run a program as nobody, its parent's death
// signal kept across the change of uid.
std::vector<std::string> as_unprivileged(const std::string &dir, std::string *why) {
  // An empty result means either that no change of user is needed or that it failed; the caller
  // tells the two apart by *why.
  if (geteuid() != 0) return {};
  const struct passwd *const nobody = getpwnam("nobody");
  if (nobody == nullptr) {
    *why = "there is no user nobody to run postgres as";
    return {};
  }
  // Only the directory itself changes hands. initdb, by then running as nobody, creates the data
  // directory inside it.
  if (chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
    *why = "cannot give " + dir + " to nobody: " + g_strerror(errno);
    return {};
  }
  // setpriv replaces itself with the command after "--", so the child's pid is the server's own
  // and the signals of stop() reach postgres directly.
  return {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
          "--clear-groups", "--pdeathsig", "keep", "--"};
}

std::vector<std::string> joined(std::vector<std::string> prefix, const std::vector<std::string> &command) {
  prefix.insert(prefix.end(), command.begin(), command.end());
  return prefix;
}

}  // namespace

std::string postgres_bin_dir() {
  const ProgramResult config = run_program({"pg_config", "--bindir"}, "", 30);
  std::string dir = config.succeeded() ? config.out : "";
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
  // pg_config can be installed without a server, so its directory counts only when both programs
  // are in it.
  if (has_server(dir)) return dir;
  // The newest of Debian's versioned directories.
  std::string found;
  // With an error_code, a missing directory gives an empty loop instead of an exception.
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator{"/usr/lib/postgresql", ignored}) {
    const std::string candidate = entry.path().string() + "/bin";
    if (has_server(candidate) && candidate > found) found = candidate;
  }
  return found;
}

PostgresServer::PostgresServer(bool fsync) : dir_{"configuration-event-postgres"}, fsync_{fsync} {
  // Also ends a server that was started but did not answer in time; why_ keeps the reason.
  if (!create_cluster() || !start()) stop();
}

bool PostgresServer::create_cluster() {
  bin_ = postgres_bin_dir();
  if (bin_.empty()) {
    why_ = "no PostgreSQL server found (pg_config --bindir, /usr/lib/postgresql/*/bin)";
    return false;
  }
  if (dir_.path().empty()) {
    why_ = "cannot make a scratch directory";
    return false;
  }
  prefix_ = as_unprivileged(dir_.path(), &why_);
  if (!why_.empty()) return false;
  const ProgramResult made =
      run_program(joined(prefix_, {bin_ + "/initdb", "-D", dir_.file("data"), "--auth=trust", "-U", role, "-E",
                                   "UTF8", "--no-locale", "--no-sync", "--no-instructions"}),
                  "", 120);
  if (!made.succeeded()) why_ = "initdb " + describe_status(made.status) + ": " + made.start_error + made.err;
  return made.succeeded();
}

bool PostgresServer::start() {
  if (process_ && process_->running()) return true;
  process_.reset();
  // An empty listen_addresses turns TCP off, and -k puts the socket in the scratch directory, the
  // same path uri() gives as host.
  process_.emplace(joined(prefix_, {bin_ + "/postgres", "-D", dir_.file("data"), "-k", dir_.path(), "-c",
                                    "listen_addresses=", "-c", std::string{"fsync="} + (fsync_ ? "on" : "off")}),
                   "");
  if (!process_->start_error().empty()) {
    why_ = "cannot start postgres: " + process_->start_error();
    return false;
  }
  const std::string conninfo = uri();
  // The wait also ends when the process dies, so running() is asked again: a postgres that exits
  // after one second gives false then, not after 120.
  const bool ready = wait_for([&] { return PQping(conninfo.c_str()) == PQPING_OK || !process_->running(); }, 120) &&
                     process_->running();
  why_ = ready ? "" : "postgres did not come up: " + describe_status(process_->status()) + ": " + process_->err();
  return ready;
}

std::string PostgresServer::uri(const std::string &database) const {
  // libpq takes a host that begins with a slash as the directory of a socket, not as a name to
  // look up.
  return "host=" + dir_.path() + " user=" + role + " dbname=" + database;
}

std::string PostgresServer::create_database(const std::string &name) {
  // CREATE DATABASE takes no bound parameters and the name is pasted in unquoted, so the check
  // must come first: "test_1" passes, "Test-1" does not.
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
    return "not a plain database name: " + name;
  // libpq wants a failed connection finished too, and the error text belongs to it; the returned
  // string is built before the connection is released.
  const std::unique_ptr<PGconn, ConnectionFinish> connection{PQconnectdb(uri().c_str())};
  if (PQstatus(connection.get()) != CONNECTION_OK) return PQerrorMessage(connection.get());
  const std::unique_ptr<PGresult, decltype(&PQclear)> result{
      PQexec(connection.get(), ("CREATE DATABASE " + name).c_str()), PQclear};
  return PQresultStatus(result.get()) == PGRES_COMMAND_OK ? "" : PQresultErrorMessage(result.get());
}

void PostgresServer::stop(double seconds) {
  if (!process_ || !process_->running()) return;
  process_->send_signal(SIGINT);
  if (process_->wait_exit(seconds)) return;
  process_->send_signal(SIGKILL);
  // Waits again so that the killed process is collected and running() turns false.
  process_->wait_exit(seconds);
}

}  // namespace process_harness
