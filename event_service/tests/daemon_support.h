/* SPDX-License-Identifier: MIT */
// Processes for the daemon's tests, on the process harness (tests/harness):
// a private dbus-daemon, the built configuration-eventd on it, and other
// programs (gdbus, python3-dbus) run against it. Every child is started
// with both bus addresses pointing at the private bus, dies with the test
// process, and is stopped by its pid.
//
// Link event_service_daemon_test_support for CONFIGURATION_EVENTD_PATH.
#ifndef CONFIGURATION_EVENTD_TEST_DAEMON_SUPPORT_H
#define CONFIGURATION_EVENTD_TEST_DAEMON_SUPPORT_H

#include "bus_support.h"
#include "event_service_protocol.h"
#include "harness_gtest.h"

#include <gio/gio.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace daemon_test {

// Debian's python3 with python3-dbus and python3-gi.
inline constexpr const char *python = "/usr/bin/python3";

using process_harness::describe_status;
using process_harness::exited_with;
using process_harness::ProgramResult;
using process_harness::read_text;
using process_harness::TempDir;
using harness_gtest::ChildProcess;
using harness_gtest::run_program;

// A dbus-daemon of our own, open to every uid (tests run producers as
// other users through setpriv). Its limits are the system bus's built-in
// ones except for max_replies, the calls one connection may have waiting
// (the system bus allows 128).
class PrivateBus : public harness_gtest::PrivateBus {
 public:
  explicit PrivateBus(unsigned max_replies = 128) : harness_gtest::PrivateBus{options(max_replies)} {}

 private:
  static process_harness::BusOptions options(unsigned max_replies) {
    process_harness::BusOptions options;
    options.limits = {{"max_replies_per_connection", max_replies}};
    options.every_uid = true;
    return options;
  }
};

// The built configuration-eventd on a bus, as its own process.
class DaemonProcess {
 public:
  // Waits until the daemon owns the service's name unless wait is false.
  explicit DaemonProcess(const std::string &address, bool wait = true,
                         std::vector<std::string> extra_args = {})
      : process_{arguments(address, std::move(extra_args)), address} {
    if (!wait) return;
    const process_harness::ConnectionPtr watcher = process_harness::connect_to(address);
    if (!watcher) {
      ADD_FAILURE() << "cannot connect to " << address;
      return;
    }
    owner_ = process_harness::wait_for_name_owner(watcher.get(), EVENT_SERVICE_BUS_NAME, &process_);
    if (owner_.empty()) ADD_FAILURE() << "configuration-eventd did not take its name: " << process_.err();
  }

  pid_t pid() const { return process_.pid(); }
  // The daemon's unique name, once it owns the service's name.
  const std::string &unique_name() const { return owner_; }
  bool running() { return process_.running(); }
  std::optional<int> wait_exit(double seconds) { return process_.wait_exit(seconds); }
  // SIGTERM (then SIGKILL after a bound); the wait status.
  std::optional<int> stop() { return process_.stop(); }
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
