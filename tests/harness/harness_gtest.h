/* SPDX-License-Identifier: MIT */
// The process harness for GoogleTest suites: its processes and buses, with
// what does not start reported as a failure of the test.
#ifndef CONFIGURATION_EVENT_HARNESS_GTEST_H
#define CONFIGURATION_EVENT_HARNESS_GTEST_H

#include "process_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace harness_gtest {

class ChildProcess : public process_harness::ChildProcess {
 public:
  ChildProcess(const std::vector<std::string> &argv, const std::string &bus_address,
               const process_harness::Environment &environment = {}, Input input = Input::none)
      : process_harness::ChildProcess{argv, bus_address, environment, input} {
    if (!start_error().empty())
      ADD_FAILURE() << "cannot start " << (argv.empty() ? "" : argv.front()) << ": " << start_error();
  }
};

class PrivateBus : public process_harness::PrivateBus {
 public:
  explicit PrivateBus(const process_harness::BusOptions &options = {}) : process_harness::PrivateBus{options} { report(); }

  // As the harness's, a failure reported.
  bool start() {
    const bool started = process_harness::PrivateBus::start();
    report();
    return started;
  }

 private:
  void report() const {
    if (!why().empty()) ADD_FAILURE() << "private bus: " << why();
  }
};

inline process_harness::ProgramResult run_program(const std::vector<std::string> &argv, const std::string &bus_address,
                                          double seconds = 60) {
  process_harness::ProgramResult result = process_harness::run_program(argv, bus_address, seconds);
  if (!result.start_error.empty())
    ADD_FAILURE() << "cannot start " << (argv.empty() ? "" : argv.front()) << ": " << result.start_error;
  return result;
}

// Why the bus tests cannot run here, or "" when they can.
inline std::string missing_bus_tools() {
  for (const char *tool : {"dbus-daemon", "dbus-monitor"}) {
    gchar *const path = g_find_program_in_path(tool);
    const bool found = path != nullptr;
    g_free(path);
    if (!found) return std::string{tool} + " not found (scripts/install-dependencies installs it)";
  }
  return {};
}

inline bool in_ci() {
  const char *const ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string{ci} != "false";
}

}  // namespace harness_gtest

// CI must have the tools, so there a missing one fails the test instead of
// skipping it.
#define HARNESS_REQUIRE_BUS_TOOLS()                                  \
  do {                                                               \
    const std::string missing = harness_gtest::missing_bus_tools();   \
    if (!missing.empty() && harness_gtest::in_ci()) FAIL() << missing; \
    if (!missing.empty()) GTEST_SKIP() << missing;                   \
  } while (0)

#endif  // CONFIGURATION_EVENT_HARNESS_GTEST_H
