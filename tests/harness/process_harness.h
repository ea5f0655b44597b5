/* SPDX-License-Identifier: MIT */
// Processes and buses for the tests, the daemon fuzzer and the benchmarks:
// a scratch directory, a child process stopped by its pid, a private
// dbus-daemon, and bounded waits. Nothing here touches the host's buses or
// knows about a test framework: errors are strings for the caller to
// report (harness_gtest.h turns them into test failures).
#ifndef CONFIGURATION_EVENT_PROCESS_HARNESS_H
#define CONFIGURATION_EVENT_PROCESS_HARNESS_H

#include <gio/gio.h>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace process_harness {

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

std::string read_text(const std::string &path);

// Polls done() until it holds or seconds pass; whether it holds. Needs no
// main loop: the caller's main context is left alone.
bool wait_for(const std::function<bool()> &done, double seconds = 30);

// The same, iterating the default main context meanwhile, for conditions
// that its sources make true.
bool wait_iterating(const std::function<bool()> &done, double seconds = 30);

// Sends SIGSTOP to pid and waits until every thread of it has stopped:
// kill() returns before a thread running on another CPU has.
bool stop_and_wait(pid_t pid, double seconds = 30);

// The main thread of a child of ours stopped (ptrace) while its other
// threads run on: a daemon whose main context is held up while its
// message thread reads. It waits until every thread of the child sleeps
// first, so that the held thread holds no lock the others need. Released
// when it goes.
class MainThreadHold {
 public:
  explicit MainThreadHold(pid_t pid, double seconds = 30);
  ~MainThreadHold() { release(); }
  MainThreadHold(const MainThreadHold &) = delete;
  MainThreadHold &operator=(const MainThreadHold &) = delete;

  // "" once held; otherwise why not (ptrace may be unavailable, as under
  // an emulator).
  const std::string &why() const { return why_; }
  void release();

 private:
  pid_t pid_ = 0;  // while traced
  std::string why_;
};

// The words of the environment variable's command, e.g. "valgrind
// --error-exitcode=3", to run a child under; none when it is unset or empty.
std::vector<std::string> wrapper_from_environment(const char *variable);

// The words of the emulator a cross build runs its programs under, as the
// build passes CMAKE_CROSSCOMPILING_EMULATOR (joined by "|"); none natively.
std::vector<std::string> launcher_words(const char *joined);

// A wait status; nullopt is a child that did not end within the bound.
bool exited_with(const std::optional<int> &status, int code);
std::string describe_status(const std::optional<int> &status);

// A scratch directory, removed with all it holds.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "configuration-event-test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // "" when it could not be made.
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_{fd} {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1);

 private:
  int fd_;
};

// Variables set in a child's environment on top of the caller's.
using Environment = std::vector<std::pair<std::string, std::string>>;

// One child process, its stdout and stderr in files of its own scratch
// directory. It dies with the caller (PR_SET_PDEATHSIG) and is stopped by
// its pid when it goes, a failed test's included. Waits poll waitpid.
class ChildProcess {
 public:
  enum class Input { none, pipe };  // pipe: write_input() feeds its stdin

  // bus_address: both bus addresses of its environment; "" leaves both
  // empty, which GLib refuses rather than fall back to the host's buses.
  ChildProcess(const std::vector<std::string> &argv, const std::string &bus_address,
               const Environment &environment = {}, Input input = Input::none);
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Why it did not start, or "".
  const std::string &start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }

  // Still running (not yet reaped)?
  bool running();
  // The wait status once it exits within seconds; nullopt if not.
  std::optional<int> wait_exit(double seconds);
  void send_signal(int signal) const;
  // SIGTERM, then SIGKILL after the bound; the wait status, nullopt when
  // SIGTERM was not enough (status() then tells the kill).
  std::optional<int> stop(double seconds = 20);
  std::optional<int> status() const { return status_; }

  std::string out() const;
  std::string err() const;
  // Whether stdout holds text within seconds; false as soon as it ended without.
  bool wait_for_output(const std::string &text, double seconds = 30);
  // The next line of stdout that no earlier call returned, waiting for it
  // while the child runs; nullopt if none came.
  std::optional<std::string> read_line(double seconds = 30);

  // With Input::pipe: bytes to its stdin; close_input() gives it end of file.
  bool write_input(const std::string &bytes);
  void close_input() { input_.reset(); }

 private:
  void reaped(int status);

  TempDir dir_;
  pid_t pid_ = 0;
  std::optional<int> status_;
  std::string start_error_;
  Fd input_;
  std::size_t read_ = 0;  // of stdout, by read_line()
};

// What a program printed and how it ended.
struct ProgramResult {
  std::optional<int> status;  // nullopt: did not end within the bound (then killed), or did not start
  std::string out;
  std::string err;
  std::string start_error;
  bool succeeded() const { return exited_with(status, 0); }
};

ProgramResult run_program(const std::vector<std::string> &argv, const std::string &bus_address,
                          double seconds = 60);

// Rules of a bus policy that let the caller's uid do anything.
inline constexpr const char *open_policy = "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                           "    <allow eavesdrop=\"true\"/>\n"
                                           "    <allow own=\"*\"/>\n";

// How a private bus is configured. The defaults: a session bus with the
// system bus's limit on calls awaiting a reply, open to the caller's uid.
struct BusOptions {
  std::string type = "session";
  // A file name in the bus's directory: the bus listens at unix:path= there
  // and comes back at the same address when started again. "": unix:dir=.
  std::string socket;
  std::vector<std::pair<std::string, long>> limits = {{"max_replies_per_connection", 128}};
  std::string policy = open_policy;  // the rules of the default context
  std::string mandatory_policy;      // the rules of the mandatory context, if any
  std::string policy_file;           // included after the policies, if any
  bool every_uid = false;            // <allow user="*"/>, and a directory every uid can reach
  // Also listen on TCP loopback (a free port) and let clients there
  // authenticate ANONYMOUSly: connections whose uid the bus does not know.
  bool anonymous_tcp = false;
};

// A dbus-daemon of our own, its configuration and socket in its scratch
// directory. Started by the constructor; address() is "" if that failed,
// and why() tells.
class PrivateBus {
 public:
  explicit PrivateBus(const BusOptions &options = {});
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  const std::string &address() const { return address_; }
  // With BusOptions::anonymous_tcp, its TCP address; "" otherwise.
  const std::string &tcp_address() const { return tcp_address_; }
  const std::string &why() const { return why_; }
  pid_t pid() const { return process_ ? process_->pid() : 0; }
  bool running() { return process_ && process_->running(); }
  const TempDir &dir() const { return dir_; }

  // Starts it (again, once stopped or killed); false if it did not come up.
  bool start();
  // SIGTERM, as a bus that goes away.
  void stop();
  // SIGKILL, as a crash; a fixed socket's file is cleared for the next start.
  void kill();

 private:
  TempDir dir_;  // first: outlives the daemon
  std::string config_;
  std::string socket_;  // its path, for a fixed socket
  std::optional<ChildProcess> process_;
  std::string address_;
  std::string tcp_address_;
  std::string why_;
};

ConnectionPtr connect_to(const std::string &address, std::string *error = nullptr);

// The unique name owning name on the bus, or "".
std::string name_owner(GDBusConnection *bus, const char *name);

// Waits until name has an owner; its unique name, or "" when none came
// within seconds or while owner, if given, ran.
std::string wait_for_name_owner(GDBusConnection *bus, const char *name, ChildProcess *owner = nullptr,
                                double seconds = 30);

}  // namespace process_harness

#endif  // CONFIGURATION_EVENT_PROCESS_HARNESS_H
