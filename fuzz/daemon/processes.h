// The harness's processes: a private dbus-daemon and configuration-eventd
// on it, each with stdout and stderr in files of a scratch directory, each
// dying with the harness and stopped by its pid. Nothing here touches the
// host's buses.
#ifndef CONFIGURATION_EVENTD_FUZZ_PROCESSES_H
#define CONFIGURATION_EVENTD_FUZZ_PROCESSES_H

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace daemon_fuzz {

// Reads the bytes as they are at the moment of the call, so a file still being written gives what
// has arrived so far. A file that can't be opened gives an empty string.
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
    gchar *const made = g_dir_make_tmp("configuration-eventd-fuzz-XXXXXX", nullptr);
    // A failed creation leaves path_ empty, which made() reports; a std::string must not be
    // assigned a null pointer.
    path_ = made != nullptr ? made : "";
    g_free(made);
  }
  ~TempDir() {
    if (path_.empty()) return;
    GDir *const dir = g_dir_open(path_.c_str(), 0, nullptr);
    // Unlinks plain entries one level deep. A subdirectory would stay, and the g_rmdir() below
    // would then fail on the non-empty directory.
    for (const gchar *name; dir != nullptr && (name = g_dir_read_name(dir)) != nullptr;)
      g_unlink((path_ + "/" + name).c_str());
    if (dir != nullptr) g_dir_close(dir);
    g_rmdir(path_.c_str());
  }
  // A copy would delete the directory while the other object still uses it.
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  bool made() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs in the child between fork and exec; the setting survives the exec of an ordinary program.
inline void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

// Decodes a raw wait status: on Linux 256 becomes "exit 1" and 9 becomes "signal 9".
inline std::string describe_status(const std::optional<int> &status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// One child; both bus addresses of its environment are env_address ("":
// empty, which GLib refuses rather than fall back to the host's buses).
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string> &argv, const std::string &env_address) {
    std::vector<gchar *> args;
    // The pointers are borrowed from argv, which outlives the spawn call below.
    for (const std::string &arg : argv) args.push_back(const_cast<gchar *>(arg.c_str()));
    args.push_back(nullptr);
    gchar **env = g_get_environ();
    // Each of these calls may reallocate the array, so its result has to replace env.
    env = g_environ_unsetenv(env, "DBUS_STARTER_ADDRESS");
    env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", env_address.c_str(), TRUE);
    env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", env_address.c_str(), TRUE);
    // Files rather than pipes: the child can't block on a full pipe that nobody drains, and its
    // output can be read while it runs and after it exits.
    const int out = g_open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = g_open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    GError *error = nullptr;
    GPid pid = 0;
    // G_SPAWN_DO_NOT_REAP_CHILD keeps the process a direct child of the harness. Otherwise GLib
    // forks through an intermediate process, and neither waitpid() nor the parent-death signal
    // would work as needed here.
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH);
    // A program that can't be executed is also reported here, through error, and pid_ then stays
    // 0.
    if (g_spawn_async_with_fds(nullptr, args.data(), env, flags, die_with_parent, nullptr, &pid, -1, out, err,
                               &error))
      pid_ = pid;
    else
      start_error_ = error->message;
    g_clear_error(&error);
    g_strfreev(env);
    // The child has its own duplicates; these are the harness's ends.
    close(out);
    close(err);
  }
  ~ChildProcess() { stop(5); }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  const std::string &start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG, waitpid() returns 0 while the child lives and its pid once, when it collects
    // the exit.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reaped(status);
    return false;
  }

  // The wait status once the child exits within seconds; nullopt if not.
  std::optional<int> wait_exit(double seconds) {
    // The monotonic clock counts microseconds, so 5 seconds add 5000000. The loop polls before it
    // looks at the clock, so even a bound of 0 notices a child that has already exited.
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    while (running() && g_get_monotonic_time() < deadline) g_usleep(5000);
    return status_;
  }

  // SIGTERM, then SIGKILL after the bound; the wait status.
  std::optional<int> stop(double seconds) {
    // Skipped once the child is reaped or if it never started: kill() with pid 0 would signal the
    // harness's own process group.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!wait_exit(seconds)) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped(status);
        // An empty result tells the caller that SIGTERM was not enough. status() nevertheless
        // holds the collected status, normally signal 9, and a second stop() returns it.
        return std::nullopt;
      }
    }
    return status_;
  }

  std::optional<int> status() const { return status_; }
  std::string out() const { return read_text(dir_.file("stdout")); }
  std::string err() const { return read_text(dir_.file("stderr")); }

 private:
  // Must follow a waitpid() that collected the child. From then on the kernel may reuse the pid,
  // so pid_ is zeroed to keep later calls from signalling or waiting for a stranger.
  void reaped(int status) {
    status_ = status;
    g_spawn_close_pid(pid_);
    pid_ = 0;
  }

  TempDir dir_;
  // Above 0 only while there is a child not yet reaped.
  pid_t pid_ = 0;
  std::optional<int> status_;
  std::string start_error_;
};

// A dbus-daemon of our own with the system bus's built-in limits
// (max_replies_per_connection 128 as on the system bus).
class PrivateBus {
 public:
  PrivateBus() {
    const std::string config = dir_.file("bus.conf");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the daemon reads it.
    std::ofstream{config} << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << dir_.path()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <limit name=\"max_replies_per_connection\">128</limit>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    // --nofork keeps the daemon under the pid that ChildProcess watches and stops;
    // --print-address=1 writes the address to descriptor 1, the stdout file polled below.
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + config,
                                             "--print-address=1"},
                    "");
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    // Ends on an address, on the daemon's exit or after 20 seconds; the last two leave address_
    // empty.
    while (address_.empty() && daemon_->running() && g_get_monotonic_time() < deadline) {
      const std::string printed = daemon_->out();
      // Waits for the newline because a read may catch a half-written line, which would give a
      // truncated address.
      const std::size_t end = printed.find('\n');
      if (end != std::string::npos)
        address_ = printed.substr(0, end);
      else
        g_usleep(5000);
    }
  }
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  // "" when the bus did not start; then why() tells.
  const std::string &address() const { return address_; }
  // A start error exists only if the spawn itself failed; otherwise the daemon's stderr holds the
  // reason.
  std::string why() const {
    return daemon_->start_error().empty() ? daemon_->err() : daemon_->start_error();
  }

 private:
  // Declared before daemon_ and so destroyed after it: the daemon is stopped before its socket and
  // configuration are removed.
  TempDir dir_;
  std::optional<ChildProcess> daemon_;
  std::string address_;
};

}  // namespace daemon_fuzz

#endif  // CONFIGURATION_EVENTD_FUZZ_PROCESSES_H
