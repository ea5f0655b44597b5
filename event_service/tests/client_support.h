// For the tests of the producers' bus client: a private bus with the
// system bus's limit on awaited replies, and an independent subscriber
// (python3-dbus, event_subscriber.py) as its own process.
//
// Link event_service_daemon_test_support; EVENT_SUBSCRIBER_PATH names the script.
#ifndef LOCAL_EVENT_SERVICE_TEST_CLIENT_SUPPORT_H
#define LOCAL_EVENT_SERVICE_TEST_CLIENT_SUPPORT_H

#include "daemon_support.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace client_test {

// What the system bus allows a connection: more calls awaiting a reply are
// refused by the bus.
inline constexpr int system_bus_max_replies = 128;

// A dbus-daemon of our own whose limit on calls awaiting a reply is that
// of the system bus, not the session bus's 50,000.
class LimitedBus {
 public:
  explicit LimitedBus(int max_replies = system_bus_max_replies) {
    const std::string config = dir_.file("bus.conf");
    std::ofstream{config} << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << dir_.path()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "  <limit name=\"max_replies_per_connection\">"
                          << max_replies
                          << "</limit>\n"
                             "</busconfig>\n";
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + config,
                                          "--print-address=1"},
                 "");
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (address_.empty() && bus_->running() && g_get_monotonic_time() < deadline) {
      const std::string printed = bus_->out();
      const std::size_t end = printed.find('\n');
      if (end != std::string::npos) {
        address_ = printed.substr(0, end);
      } else {
        g_usleep(5000);
      }
    }
    if (address_.empty()) ADD_FAILURE() << "dbus-daemon printed no address: " << bus_->err();
  }

  const std::string &address() const { return address_; }
  // SIGTERM, as a bus that goes away.
  void stop() { bus_->stop(); }

 private:
  daemon_test::TempDir dir_;
  std::optional<daemon_test::ChildProcess> bus_;
  std::string address_;
};

// event_subscriber.py on a bus, started and ready to receive.
class Subscriber {
 public:
  // mode: {"--print"} or {"--count", "N"}.
  Subscriber(const std::string &address, const std::vector<std::string> &mode)
      : process_{arguments(address, mode), address} {
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (process_.out().compare(0, 6, "ready\n") != 0 && process_.running() &&
           g_get_monotonic_time() < deadline) {
      g_usleep(5000);
    }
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
  int stop() { return process_.stop(); }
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
