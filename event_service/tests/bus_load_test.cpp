// SPDX-License-Identifier: MIT
// Many sends at once, end to end: configuration-event-bus-service --events
// processes against configuration-eventd on a private bus with the system
// bus's limit of awaited replies, and a python3-dbus subscriber counting
// every event and checking its values and each producer's order.
#include <gtest/gtest.h>

#include "client_support.h"

#include <cstdlib>

namespace {

using client_test::LimitedBus;
using client_test::Subscriber;
using daemon_test::ChildProcess;
using daemon_test::DaemonProcess;

bool wrapped() {
  const char *const wrapper = std::getenv("CONFIGURATION_EVENTD_WRAPPER");
  return wrapper != nullptr && *wrapper != '\0';
}

// Bounds on waiting, longer with the daemon under a wrapper such as
// valgrind, where it relays some forty times fewer events a second.
double bound(double seconds) { return wrapped() ? 5 * seconds : seconds; }

// A fifth of the sends under a wrapper: still far more than the client's
// window, so that every queue fills, in minutes rather than a quarter of
// an hour on two cores.
int sends(int events) { return wrapped() ? events / 5 : events; }

struct Producer {
  std::vector<std::string> bus;  // --address ADDRESS or --session
  std::string source;
};

class BusLoad : public ::testing::Test {
 protected:
  void SetUp() override { LES_REQUIRE_BUS_TOOLS(); }

  // Starts every producer at once, each issuing events sends, and checks
  // that all complete and the subscriber gets every one in order.
  void run(const std::vector<Producer> &producers, int all_events) {
    const int events = sends(all_events);
    const DaemonProcess daemon{bus_.address()};
    const int total = events * static_cast<int>(producers.size());
    Subscriber subscriber{bus_.address(), {"--count", std::to_string(total)}};
    std::vector<std::unique_ptr<ChildProcess>> running;
    for (const Producer &producer : producers) {
      std::vector<std::string> argv{CONFIGURATION_EVENT_BUS_SERVICE};
      argv.insert(argv.end(), producer.bus.begin(), producer.bus.end());
      // Every send asked at once: the window is the whole run.
      argv.insert(argv.end(), {"--source", producer.source, "--events", std::to_string(events), "--in-flight",
                               std::to_string(events)});
      running.push_back(std::make_unique<ChildProcess>(argv, bus_.address()));
    }
    for (const auto &producer : running) {
      const auto status = producer->wait_exit(bound(240));
      EXPECT_TRUE(daemon_test::exited_with(status, 0))
          << daemon_test::describe_status(status) << ": " << producer->err();
      EXPECT_EQ(producer->out(), "sent " + std::to_string(events) + " events\n");
    }
    const auto status = subscriber.wait_exit(bound(120));
    EXPECT_TRUE(daemon_test::exited_with(status, 0)) << daemon_test::describe_status(status) << subscriber.err();
    // One declaration per producer (paths differ), each counted up to its last seq.
    const std::vector<std::string> lines = subscriber.lines();
    ASSERT_EQ(lines.size(), 1 + producers.size()) << subscriber.err();
    EXPECT_EQ(lines[0], "received " + std::to_string(total));
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string count = " " + std::to_string(events);
      EXPECT_EQ(lines[i].compare(0, 12, "declaration "), 0) << lines[i];
      EXPECT_EQ(lines[i].compare(lines[i].size() - count.size(), count.size(), count), 0) << lines[i];
    }
  }

  LimitedBus bus_;
};

TEST_F(BusLoad, OneProducerIssues100000SendsAtOnce) {
  run({{{"--address", bus_.address()}, "network/eth0/ipv4"}}, 100000);
}

// One of them finds the bus as the session bus.
TEST_F(BusLoad, TwoProducersIssue50000SendsEachAtOnce) {
  run({{{"--address", bus_.address()}, "network/eth0/ipv4"}, {{"--session"}, "time/ntp/servers"}}, 50000);
}

}  // namespace
