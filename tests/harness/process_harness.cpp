// SPDX-License-Identifier: MIT
#include "process_harness.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace process_harness {

namespace {

// Starts programs and private D-Bus daemons for tests and watches them by polling against
// monotonic deadlines. ChildProcess sends output to files in a scratch directory, so it can be
// reread while the child runs and after it ended. A positive pid_ marks a child whose exit has not
// been collected; running() collects it as a side effect, and the waits rely on that. PrivateBus
// runs dbus-daemon as such a child and reads the bus address from the first line it prints, which
// connect_to() can then use.
constexpr gint64 poll_interval_us = 5000;

gint64 deadline_after(double seconds) {
  return g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
}

// Runs in the child before exec. Linux ties the signal to the thread that spawned the child, so a
// child started from a short-lived thread dies with that thread.
void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

struct StrvFree {
  void operator()(gchar **strv) const noexcept { g_strfreev(strv); }
};
using Strv = std::unique_ptr<gchar *, StrvFree>;

// Each GLib call takes the array and may return a moved one, hence the reassignments. The extra
// variables go in last, so a test can override even the bus addresses set here.
Strv child_environment(const std::string &bus_address, const Environment &extra) {
  gchar **env = g_get_environ();
  env = g_environ_unsetenv(env, "DBUS_STARTER_ADDRESS");
  env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), TRUE);
  env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), TRUE);
  for (const auto &[name, value] : extra) env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
  return Strv{env};
}

int open_output(const std::string &path) {
  return g_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

std::string bus_config(const BusOptions &options, const std::string &listen) {
  std::ostringstream config;
  config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>"
         << options.type << "</type>\n  <listen>" << listen << "</listen>\n  <auth>EXTERNAL</auth>\n";
  // Port 0 lets the system pick a free port; the real one is in the address the daemon prints.
  if (options.anonymous_tcp)
    config << "  <listen>tcp:host=127.0.0.1,port=0</listen>\n  <auth>ANONYMOUS</auth>\n  <allow_anonymous/>\n";
  for (const auto &[name, value] : options.limits) config << "  <limit name=\"" << name << "\">" << value << "</limit>\n";
  // The policy strings go in as raw XML, so callers pass complete rule elements. D-Bus lets a
  // later matching rule win, so options.policy can narrow the general allow written before it.
  config << "  <policy context=\"default\">\n"
         << (options.every_uid ? "    <allow user=\"*\"/>\n" : "") << options.policy << "  </policy>\n";
  if (!options.mandatory_policy.empty())
    config << "  <policy context=\"mandatory\">\n" << options.mandatory_policy << "  </policy>\n";
  if (!options.policy_file.empty()) config << "  <include>" << options.policy_file << "</include>\n";
  config << "</busconfig>\n";
  return config.str();
}

}  // namespace

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_text(const std::string &path) {
  std::ifstream file{path, std::ios::binary};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The condition is tested before the clock, so it runs at least once even with a bound of 0, and
// once more after the last sleep.
bool wait_for(const std::function<bool()> &done, double seconds) {
  const gint64 deadline = deadline_after(seconds);
  while (!done()) {
    if (g_get_monotonic_time() >= deadline) return false;
    g_usleep(poll_interval_us);
  }
  return true;
}

namespace {

// Whether every thread of pid is in state (T stopped, S sleeping): the
// letter in its stat line after the command name's closing parenthesis.
bool all_threads_in(pid_t pid, char state) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  GDir *const dir = g_dir_open(tasks.c_str(), 0, nullptr);
  if (dir == nullptr) return false;
  bool in_state = true;
  for (const gchar *task; in_state && (task = g_dir_read_name(dir)) != nullptr;) {
    // A thread that ended since the listing reads as "" and counts as not in the state; callers
    // poll, so the next round sees a fresh list.
    const std::string stat = read_text(tasks + "/" + task + "/stat");
    // The command name may itself hold parentheses, so the last one counts: in "7 (a) b) S 1" the
    // letter two places after it is S.
    const std::size_t end = stat.rfind(')');
    in_state = end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == state;
  }
  g_dir_close(dir);
  return in_state;
}

// Reads errno, so call it straight after the call that failed.
std::string failed(const char *what) { return std::string{what} + ": " + g_strerror(errno); }

}  // namespace

bool stop_and_wait(pid_t pid, double seconds) {
  // kill() succeeding means only that the signal was sent; the threads stop some time later, which
  // the wait confirms.
  return kill(pid, SIGSTOP) == 0 && wait_for([pid] { return all_threads_in(pid, 'T'); }, seconds);
}

// PTRACE_INTERRUPT stops the one thread it names; a thread stopped asleep
// is stopped in the kernel, holding none of its process's locks.
MainThreadHold::MainThreadHold(pid_t pid, double seconds) {
  if (!wait_for([pid] { return all_threads_in(pid, 'S'); }, seconds)) {
    why_ = "its threads did not all come to rest";
    return;
  }
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
    why_ = failed("PTRACE_SEIZE");
    return;
  }
  // Set as soon as the seize succeeds, so release() detaches even when a later step fails.
  pid_ = pid;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
    why_ = failed("PTRACE_INTERRUPT");
    return;
  }
  int status = 0;
  // WNOHANG keeps the wait within the bound. On a timeout status stays 0, which WIFSTOPPED does
  // not take for a stop, so the one check below covers both cases.
  wait_for([&] { return waitpid(pid, &status, WNOHANG | __WALL) == pid; }, seconds);
  if (!WIFSTOPPED(status)) why_ = "its main thread did not stop";
}

void MainThreadHold::release() {
  if (pid_ <= 0) return;
  ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  pid_ = 0;
}

// Unlike wait_for(), this runs the default main context while waiting, so callbacks of the test's
// own process are dispatched. done() is asked again at the end and must give a steady answer when
// repeated.
bool wait_iterating(const std::function<bool()> &done, double seconds) {
  const gint64 deadline = deadline_after(seconds);
  // Wakes the loop for conditions no source reports, such as a file
  // another process writes.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

std::vector<std::string> wrapper_from_environment(const char *variable) {
  std::vector<std::string> argv;
  gchar **words = nullptr;
  const char *const command = std::getenv(variable);
  // Splits by shell quoting without running a shell: nice "a b" gives two words. Unbalanced quotes
  // make the parse fail, words stays null and the result is empty.
  if (command != nullptr && *command != '\0' && g_shell_parse_argv(command, nullptr, &words, nullptr))
    for (gchar **word = words; *word != nullptr; ++word) argv.emplace_back(*word);
  g_strfreev(words);
  return argv;
}

std::vector<std::string> launcher_words(const char *joined) {
  std::vector<std::string> words;
  // Empty parts are dropped, so "a||b" gives a and b, and "" gives no words.
  gchar **const parts = g_strsplit(joined, "|", -1);
  for (gchar **part = parts; *part != nullptr; ++part)
    if (**part != '\0') words.emplace_back(*part);
  g_strfreev(parts);
  return words;
}

bool exited_with(const std::optional<int> &status, int code) {
  // The exit code has meaning only for a normal exit; a child killed by a signal matches no code.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// On Linux a raw status of 256 reads "exit 1" and one of 9 reads "signal 9".
std::string describe_status(const std::optional<int> &status) {
  if (!status) return "not ended within the bound";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// ---- TempDir, Fd ----------------------------------------------------------

TempDir::TempDir(const std::string &prefix) {
  gchar *const made = g_dir_make_tmp((prefix + "-XXXXXX").c_str(), nullptr);
  // An empty path stands for failure; the classes that own a TempDir test for it before using
  // file().
  path_ = made != nullptr ? made : "";
  g_free(made);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code form reports failures without a filesystem_error, which must not leave a
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// ---- ChildProcess -----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &bus_address,
                           const Environment &environment, Input input)
    : dir_{"configuration-event-child"} {
  if (argv.empty() || dir_.path().empty()) {
    start_error_ = argv.empty() ? "no program to run" : "cannot make a scratch directory for its output";
    return;
  }
  // The parent's descriptors close when the constructor returns; the child keeps its own copies,
  // and the output is read back by path.
  const Fd out{open_output(dir_.file("stdout"))};
  const Fd err{open_output(dir_.file("stderr"))};
  if (out.get() < 0 || err.get() < 0) {
    start_error_ = "cannot create the files for its output: " + std::string{g_strerror(errno)};
    return;
  }
  // A socket rather than a pipe: a write to a child gone fails instead of
  // raising SIGPIPE.
  Fd child_input;
  if (input == Input::pipe) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      start_error_ = "cannot make its input: " + std::string{g_strerror(errno)};
      return;
    }
    // Close-on-exec keeps this end out of the child. If the child held a copy, it would not see
    // end of input when the parent closes its own.
    input_.reset(ends[0]);
    child_input.reset(ends[1]);
  }
  // The pointers borrow from argv, which outlives the spawn call; the null ends the list.
  std::vector<gchar *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<gchar *>(arg.c_str()));
  args.push_back(nullptr);
  const Strv env = child_environment(bus_address, environment);
  // GLib must leave the child unreaped, or waitpid() in running() would find no status to collect.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH);
  GError *error = nullptr;
  GPid pid = 0;
  if (g_spawn_async_with_fds(nullptr, args.data(), env.get(), flags, die_with_parent, nullptr, &pid,
                             child_input.get(), out.get(), err.get(), &error)) {
    pid_ = pid;
    return;
  }
  start_error_ = error->message;
  g_error_free(error);
  input_.reset();
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Zero means the child has not ended. A status can be collected only once, so reaped() stores it
  // for later callers.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reaped(status);
  return false;
}

// Returns at once with the stored status if the child has already ended, and with nothing if it
// never started.
std::optional<int> ChildProcess::wait_exit(double seconds) {
  wait_for([this] { return !running(); }, seconds);
  return status_;
}

void ChildProcess::send_signal(int signal) const {
  // The guard matters: kill() with pid 0 would signal the caller's whole process group.
  if (pid_ > 0) kill(pid_, signal);
}

// Empty when SIGKILL was needed, which tells the caller the child did not end on SIGTERM; status_
// still records the kill.
std::optional<int> ChildProcess::stop(double seconds) {
  if (pid_ <= 0) return status_;
  send_signal(SIGTERM);
  if (const std::optional<int> status = wait_exit(seconds)) return status;
  send_signal(SIGKILL);
  int status = 0;
  // Can block without a bound, because SIGKILL can be neither caught nor ignored.
  waitpid(pid_, &status, 0);
  reaped(status);
  return std::nullopt;
}

void ChildProcess::reaped(int status) {
  status_ = status;
  g_spawn_close_pid(pid_);
  pid_ = 0;
}

std::string ChildProcess::out() const { return read_text(dir_.file("stdout")); }
std::string ChildProcess::err() const { return read_text(dir_.file("stderr")); }

bool ChildProcess::wait_for_output(const std::string &text, double seconds) {
  const auto printed = [&] { return out().find(text) != std::string::npos; };
  wait_for([&] { return printed() || !running(); }, seconds);
  // Looks again, since the text may have arrived between the last look and the exit.
  return printed();
}

std::optional<std::string> ChildProcess::read_line(double seconds) {
  std::string text;
  std::size_t end = std::string::npos;
  // read_ is the offset of the first byte not yet returned. With "ab\ncd" the first call returns
  // "ab" and moves it to 3; "cd" is held back until its newline comes.
  const auto whole_line = [&] {
    text = out();
    end = text.find('\n', read_);
    return end != std::string::npos;
  };
  wait_for([&] { return whole_line() || !running(); }, seconds);
  // Once more: it may have printed the line just before it ended.
  if (!whole_line()) return std::nullopt;
  std::string line = text.substr(read_, end - read_);
  read_ = end + 1;
  return line;
}

bool ChildProcess::write_input(const std::string &bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // send() may take only part of the bytes, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    const ssize_t sent = send(input_.get(), bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    written += static_cast<std::size_t>(sent);
  }
  return true;
}

ProgramResult run_program(const std::vector<std::string> &argv, const std::string &bus_address, double seconds) {
  ChildProcess child{argv, bus_address};
  ProgramResult result;
  result.start_error = child.start_error();
  result.status = child.wait_exit(seconds);
  // On a timeout result.status stays empty, and the child is ended before its output is read, so
  // the text no longer grows.
  if (!result.status) child.stop(1);
  result.out = child.out();
  result.err = child.err();
  return result;
}

// ---- PrivateBus -------------------------------------------------------------

PrivateBus::PrivateBus(const BusOptions &options) : dir_{"configuration-event-bus"} {
  if (dir_.path().empty()) {
    why_ = "cannot make a scratch directory: " + std::string{g_strerror(errno)};
    return;
  }
  // Other uids need to reach the socket through the directory.
  if (options.every_uid) g_chmod(dir_.path().c_str(), 0755);
  if (!options.socket.empty()) socket_ = dir_.file(options.socket);
  config_ = dir_.file("bus.conf");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream{config_} << bus_config(options, socket_.empty() ? "unix:dir=" + dir_.path() : "unix:path=" + socket_);
  start();
}

bool PrivateBus::start() {
  // Without a scratch directory there is no configuration; why_ keeps the constructor's reason.
  if (config_.empty()) return false;
  process_.reset();
  why_.clear();
  process_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + config_, "--print-address=1"},
                   "");
  // Waits for the newline, so that a half-written address is not parsed; an early exit ends the
  // wait too.
  wait_for([this] { return process_->out().find('\n') != std::string::npos || !process_->running(); }, 20);
  const std::string printed = process_->out();
  const std::size_t end = printed.find('\n');
  if (end == std::string::npos) {
    why_ = !process_->start_error().empty() ? "cannot start dbus-daemon: " + process_->start_error()
                                            : "dbus-daemon printed no address: " + process_->err();
    return false;
  }
  // One address per <listen>, separated by ';'. A fixed socket's without
  // the bus's guid: the same after a restart.
  address_.clear();
  tcp_address_.clear();
  // A line such as "unix:path=/x,guid=1;tcp:host=h,port=5" puts the first part in address_ and the
  // second in tcp_address_.
  gchar **const addresses = g_strsplit(printed.substr(0, end).c_str(), ";", -1);
  for (gchar **each = addresses; *each != nullptr; ++each)
    (g_str_has_prefix(*each, "tcp:") ? tcp_address_ : address_) = *each;
  g_strfreev(addresses);
  if (!socket_.empty()) address_ = "unix:path=" + socket_;
  return true;
}

void PrivateBus::stop() {
  if (process_) process_->stop();
}

void PrivateBus::kill() {
  if (!process_) return;
  process_->send_signal(SIGKILL);
  process_->wait_exit(20);
  // A killed daemon cannot remove its socket file, so that is done here, after the wait for its
  // exit.
  if (!socket_.empty()) g_unlink(socket_.c_str());
}

// ---- The bus ----------------------------------------------------------------

ConnectionPtr connect_to(const std::string &address, std::string *error) {
  // The message bus flag makes GLib send the Hello call that gives the connection its unique name.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GError *failure = nullptr;
  ConnectionPtr connection{g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &failure)};
  if (failure != nullptr) {
    // error may be null, and is written only on failure.
    if (error != nullptr) *error = failure->message;
    g_error_free(failure);
  }
  return connection;
}

std::string name_owner(GDBusConnection *bus, const char *name) {
  if (bus == nullptr) return {};
  GVariant *const reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // The bus answers with an error when the name has no owner, so that and a failed call both give
  // "".
  if (reply == nullptr) return {};
  const gchar *owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  // "&s" borrows the string from the reply, so it is copied before the unref.
  std::string result{owner};
  g_variant_unref(reply);
  return result;
}

std::string wait_for_name_owner(GDBusConnection *bus, const char *name, ChildProcess *owner, double seconds) {
  std::string found;
  wait_for(
      [&] {
        // found keeps the last answer, so an owner that exits without taking the name gives ""
        // before the bound.
        found = name_owner(bus, name);
        return !found.empty() || (owner != nullptr && !owner->running());
      },
      seconds);
  return found;
}

}  // namespace process_harness
