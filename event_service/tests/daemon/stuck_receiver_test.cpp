// SPDX-License-Identifier: MIT
// One receiver that adds the match rule and then stops reading (SIGSTOP)
// must not freeze the service: on a bus configured as the system bus is,
// with the limits we ship, a producer's sends of large events all succeed
// and a healthy receiver gets every one. With the bus's built-in limits the
// stuck receiver's queue grows until the bus stops reading the daemon.
// The producer and both receivers are python3-dbus processes of their own.
#include "daemon_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

using daemon_test::ChildProcess;
using daemon_test::DaemonProcess;

// 146 MiB of events in all, more than the bus's built-in 127 MiB for the
// daemon's incoming messages; each batch stays far below the shipped
// 8 MiB queue of a receiver, so that the healthy one never lags by more.
constexpr int event_count = 2500;
constexpr int batch = 50;
constexpr int value_bytes = 60 * 1024;

// Declares, prints its id, then for each line N of stdin sends N events
// (n counting on, data of argv[2] bytes), each waiting for its reply, and
// prints "sent TOTAL".
constexpr const char *producer = R"(
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
service = dbus.Interface(bus.get_object('io.configuration_event.EventService', '/io/configuration_event/EventService'),
                         'io.configuration_event.EventService')
layout = dbus.Array([('source', 'stuck', True, '', '', '', dbus.Array([], signature='s')),
                     ('n', '', False, '', '', '', dbus.Array([], signature='s')),
                     ('data', '', False, '', '', '', dbus.Array([], signature='s'))], signature='(ssbsssas)')
declaration_id, path = service.Declare(layout)
print(int(declaration_id), flush=True)
data = 'x' * int(sys.argv[2])
sent = 0
for line in sys.stdin:
    for _ in range(int(line)):
        service.Send(declaration_id, dbus.Dictionary({'n': str(sent), 'data': data}, signature='ss'), timeout=120)
        sent += 1
    print('sent', sent, flush=True)
)";

// Receives the events of the declaration at argv[2]; prints "ready", then
// "received K" after each argv[3] events, or "unexpected ..." for an event
// out of order or cut short.
constexpr const char *healthy_receiver = R"(
import sys, dbus, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
every = int(sys.argv[3])
received = [0]
def on_event(declaration_id, values):
    if str(values['n']) != str(received[0]) or len(values['data']) != int(sys.argv[4]):
        print('unexpected n', values['n'], 'after', received[0], flush=True)
    received[0] += 1
    if received[0] % every == 0:
        print('received', received[0], flush=True)
bus.add_signal_receiver(on_event, signal_name='Event', dbus_interface='io.configuration_event.EventService.Declaration',
                        bus_name='io.configuration_event.EventService', path=sys.argv[2])
bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'GetId', '', [])
print('ready', flush=True)
GLib.MainLoop().run()
)";

// A system bus of our own, reading the shipped limits from an included
// file as the system bus reads its system.d.
process_harness::BusOptions system_bus_with_shipped_limits() {
  process_harness::BusOptions options;
  options.type = "system";
  options.policy_file = SHIPPED_BUS_LIMITS;
  return options;
}

// A stopped process continued when it goes, so that stopping it by its
// pid afterwards (SIGTERM) takes effect at once, also when a check failed.
class ContinuedOnExit {
 public:
  explicit ContinuedOnExit(const ChildProcess &process) : process_{process} {}
  ~ContinuedOnExit() { process_.send_signal(SIGCONT); }
  ContinuedOnExit(const ContinuedOnExit &) = delete;
  ContinuedOnExit &operator=(const ContinuedOnExit &) = delete;

 private:
  const ChildProcess &process_;
};

TEST(StuckReceiver, OthersGetEveryEventAndEverySendSucceeds) {
  LES_REQUIRE_BUS_TOOLS();
  const harness_gtest::PrivateBus bus{system_bus_with_shipped_limits()};
  ASSERT_FALSE(bus.address().empty());
  DaemonProcess daemon{bus.address()};
  ASSERT_FALSE(daemon.unique_name().empty());

  // Every event of every declaration, as receivers are told to match; never read.
  ChildProcess stuck{{daemon_test::python, EVENT_SUBSCRIBER_PATH, "--address", bus.address(), "--count", "1000000000"},
                     bus.address()};
  ASSERT_EQ(stuck.read_line(), "ready") << stuck.err();
  const ContinuedOnExit continued{stuck};
  ASSERT_TRUE(process_harness::stop_and_wait(stuck.pid()));

  ChildProcess sender{{daemon_test::python, "-c", producer, bus.address(), std::to_string(value_bytes)},
                      bus.address(), {}, ChildProcess::Input::pipe};
  ASSERT_EQ(sender.read_line(), "1") << sender.err();
  ChildProcess healthy{{daemon_test::python, "-c", healthy_receiver, bus.address(),
                        EVENT_SERVICE_DECLARATIONS_PATH "/1", std::to_string(batch), std::to_string(value_bytes)},
                       bus.address()};
  ASSERT_EQ(healthy.read_line(), "ready") << healthy.err();

  for (int sent = batch; sent <= event_count; sent += batch) {
    ASSERT_TRUE(sender.write_input(std::to_string(batch) + "\n"));
    ASSERT_EQ(sender.read_line(180), "sent " + std::to_string(sent)) << sender.err();
    ASSERT_EQ(healthy.read_line(60), "received " + std::to_string(sent)) << healthy.out() << healthy.err();
  }
  EXPECT_TRUE(stuck.running());
  EXPECT_TRUE(daemon.running());
}

}  // namespace
