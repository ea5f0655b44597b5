/* SPDX-License-Identifier: MIT */
// For the tests of the producers' bus client: a private bus with the
// system bus's limit on awaited replies, and an independent subscriber
// (python3-dbus, event_subscriber.py) as its own process.
//
// Link event_service_daemon_test_support; EVENT_SUBSCRIBER_PATH names the script.
#ifndef LOCAL_EVENT_SERVICE_TEST_CLIENT_SUPPORT_H
#define LOCAL_EVENT_SERVICE_TEST_CLIENT_SUPPORT_H

#include "daemon_support.h"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace client_test {

// What the system bus allows a connection: more calls awaiting a reply are
// refused by the bus.
inline constexpr unsigned system_bus_max_replies = 128;

// A private bus with the system bus's limit on calls awaiting a reply
// (more are refused by the bus): the daemon tests' own.
using LimitedBus = daemon_test::PrivateBus;

// event_subscriber.py on a bus, started and ready to receive.
class Subscriber {
 public:
  // mode: {"--print"} or {"--count", "N"}.
  Subscriber(const std::string &address, const std::vector<std::string> &mode)
      : process_{arguments(address, mode), address} {
    process_.wait_for_output("ready\n");
    if (process_.out().compare(0, 6, "ready\n") != 0) ADD_FAILURE() << "subscriber not ready: " << process_.err();
  }

  // What it printed after "ready", one entry a line.
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::istringstream in{process_.out()};
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  std::optional<int> wait_exit(double seconds) { return process_.wait_exit(seconds); }
  std::optional<int> stop() { return process_.stop(); }
  std::string err() const { return process_.err(); }

 private:
  static std::vector<std::string> arguments(const std::string &address, const std::vector<std::string> &mode) {
    std::vector<std::string> argv{daemon_test::python, EVENT_SUBSCRIBER_PATH, "--address", address};
    argv.insert(argv.end(), mode.begin(), mode.end());
    return argv;
  }

  daemon_test::ChildProcess process_;
};

}  // namespace client_test

#endif  // LOCAL_EVENT_SERVICE_TEST_CLIENT_SUPPORT_H
