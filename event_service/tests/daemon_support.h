// Processes for the daemon's tests: a private dbus-daemon, the built
// configuration-eventd on it, and other programs (gdbus, python3-dbus) run
// against it. Every child is started with both bus addresses pointing at
// the private bus, dies with the test process, and is stopped by its pid.
//
// Link event_service_daemon_test_support for CONFIGURATION_EVENTD_PATH.
#ifndef CONFIGURATION_EVENTD_TEST_DAEMON_SUPPORT_H
#define CONFIGURATION_EVENTD_TEST_DAEMON_SUPPORT_H

#include "bus_support.h"
#include "event_service_protocol.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace daemon_test {

// Debian's python3 with python3-dbus and python3-gi.
inline constexpr const char *python = "/usr/bin/python3";

inline std::string read_text(const std::string &path) {
  std::ifstream file{path, std::ios::binary};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A scratch directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    gchar *const made = g_dir_make_tmp("configuration-eventd-test-XXXXXX", nullptr);
    path_ = made != nullptr ? made : "";
    g_free(made);
  }
  ~TempDir() {
    if (path_.empty()) return;
    GDir *const dir = g_dir_open(path_.c_str(), 0, nullptr);
    for (const gchar *name; dir != nullptr && (name = g_dir_read_name(dir)) != nullptr;)
      g_unlink((path_ + "/" + name).c_str());
    if (dir != nullptr) g_dir_close(dir);
    g_rmdir(path_.c_str());
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

// One child process, its stdout and stderr in files. Waits poll waitpid, so
// they need no main loop; the test's own main context is left alone.
class ChildProcess {
 public:
  // env_address: both bus addresses of the child's environment; "" leaves
  // both empty, which GLib refuses rather than fall back to the host's
  // buses.
  ChildProcess(const std::vector<std::string> &argv, const std::string &env_address) {
    std::vector<gchar *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<gchar *>(arg.c_str()));
    args.push_back(nullptr);
    gchar **env = g_get_environ();
    env = g_environ_unsetenv(env, "DBUS_STARTER_ADDRESS");
    env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", env_address.c_str(), TRUE);
    env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", env_address.c_str(), TRUE);
    const int out = g_open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = g_open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    GError *error = nullptr;
    GPid pid = 0;
    const gboolean spawned =
        g_spawn_async_with_fds(nullptr, args.data(), env, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), die_with_parent, nullptr,
                               &pid, -1, out, err, &error);
    g_strfreev(env);
    close(out);
    close(err);
    if (!spawned) {
      ADD_FAILURE() << "cannot start " << argv.front() << ": " << error->message;
      g_error_free(error);
      return;
    }
    pid_ = pid;
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0 || status_.has_value(); }

  // Still running (not yet reaped)?
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reaped(status);
    return false;
  }

  // The wait status once the child exits within seconds; nullopt if not.
  std::optional<int> wait_exit(double seconds) {
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    while (running() && g_get_monotonic_time() < deadline) g_usleep(5000);
    return status_;
  }

  void send_signal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
  }

  // SIGTERM, then SIGKILL after a bound; reaps and returns the wait status.
  int stop(double seconds = 20) {
    if (pid_ > 0) {
      send_signal(SIGTERM);
      if (!wait_exit(seconds)) {
        send_signal(SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped(status);
      }
    }
    return status_.value_or(-1);
  }

  std::string out() const { return read_text(dir_.file("stdout")); }
  std::string err() const { return read_text(dir_.file("stderr")); }

 private:
  void reaped(int status) {
    status_ = status;
    g_spawn_close_pid(pid_);
    pid_ = 0;
  }

  TempDir dir_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

inline bool exited_with(const std::optional<int> &status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

inline std::string describe_status(const std::optional<int> &status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// What a program printed and how it ended.
struct ProgramResult {
  std::optional<int> status;  // nullopt: did not end within the bound (then killed)
  std::string out;
  std::string err;
  bool succeeded() const { return exited_with(status, 0); }
};

inline ProgramResult run_program(const std::vector<std::string> &argv, const std::string &bus_address,
                                 double seconds = 60) {
  ChildProcess child{argv, bus_address};
  ProgramResult result;
  result.status = child.wait_exit(seconds);
  if (!result.status) child.stop(1);
  result.out = child.out();
  result.err = child.err();
  return result;
}

// A dbus-daemon of our own, open to every uid (tests run producers as
// other users through setpriv). Its limits are the system bus's built-in
// ones except for max_replies, the calls one connection may have waiting
// (the system bus allows 128).
class PrivateBus {
 public:
  explicit PrivateBus(unsigned max_replies = 128) {
    g_chmod(dir_.path().c_str(), 0755);
    const std::string config = dir_.file("bus.conf");
    std::ofstream{config} << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << dir_.path()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <limit name=\"max_replies_per_connection\">"
                          << max_replies
                          << "</limit>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    const std::string address_file = dir_.file("address");
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + config,
                                             "--print-address=1"},
                    "");
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (address_.empty() && daemon_->running() && g_get_monotonic_time() < deadline) {
      const std::string printed = daemon_->out();
      const std::size_t end = printed.find('\n');
      if (end != std::string::npos) address_ = printed.substr(0, end);
      else g_usleep(5000);
    }
    if (address_.empty()) ADD_FAILURE() << "dbus-daemon printed no address: " << daemon_->err();
  }
  ~PrivateBus() { daemon_.reset(); }
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  const std::string &address() const { return address_; }
  pid_t pid() const { return daemon_->pid(); }
  // SIGTERM, as a bus that goes away.
  void stop() { daemon_->stop(); }

 private:
  TempDir dir_;
  std::optional<ChildProcess> daemon_;
  std::string address_;
};

// The unique name owning name on the bus at connection, or "".
inline std::string name_owner(GDBusConnection *connection, const char *name) {
  GVariant *const reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return {};
  const gchar *owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string result{owner};
  g_variant_unref(reply);
  return result;
}

// The built configuration-eventd on a bus, as its own process.
class DaemonProcess {
 public:
  // Waits until the daemon owns the service's name unless wait is false.
  explicit DaemonProcess(const std::string &address, bool wait = true,
                         std::vector<std::string> extra_args = {})
      : process_{arguments(address, std::move(extra_args)), address} {
    if (!wait) return;
    const les_test::ConnectionPtr watcher = les_test::connect_to(address.c_str());
    if (!watcher) {
      ADD_FAILURE() << "cannot connect to " << address;
      return;
    }
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (owner_.empty() && process_.running() && g_get_monotonic_time() < deadline) {
      owner_ = name_owner(watcher.get(), EVENT_SERVICE_BUS_NAME);
      if (owner_.empty()) g_usleep(10000);
    }
    if (owner_.empty()) ADD_FAILURE() << "configuration-eventd did not take its name: " << process_.err();
  }

  pid_t pid() const { return process_.pid(); }
  // The daemon's unique name, once it owns the service's name.
  const std::string &unique_name() const { return owner_; }
  bool running() { return process_.running(); }
  std::optional<int> wait_exit(double seconds) { return process_.wait_exit(seconds); }
  // SIGTERM (then SIGKILL after a bound); the wait status.
  int stop() { return process_.stop(); }
  std::string err() const { return process_.err(); }

 private:
  // CONFIGURATION_EVENTD_WRAPPER, e.g. "valgrind --error-exitcode=3", runs
  // the daemon under another program.
  static std::vector<std::string> arguments(const std::string &address, std::vector<std::string> extra) {
    std::vector<std::string> argv;
    gchar **wrapper = nullptr;
    const char *const command = std::getenv("CONFIGURATION_EVENTD_WRAPPER");
    if (command != nullptr && *command != '\0' && g_shell_parse_argv(command, nullptr, &wrapper, nullptr))
      for (gchar **word = wrapper; *word != nullptr; ++word) argv.emplace_back(*word);
    g_strfreev(wrapper);
    argv.insert(argv.end(), {CONFIGURATION_EVENTD_PATH, "--address", address});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  ChildProcess process_;
  std::string owner_;
};

}  // namespace daemon_test

#endif  // CONFIGURATION_EVENTD_TEST_DAEMON_SUPPORT_H
