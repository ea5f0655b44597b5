// SPDX-License-Identifier: MIT
// One producer floods configuration-eventd as fast as it can while another
// sends a few hundred events with pauses: an independent subscriber gets
// every one of the second's events, in order, within a generous bound, and
// the flood itself completes. The producers and the subscriber are
// processes of their own (configuration-event-bus-service, python3-dbus).
#include "client_support.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <cstdlib>
#include <iostream>

namespace {

using client_test::LimitedBus;
using daemon_test::ChildProcess;
using daemon_test::DaemonProcess;
using les_test::wait_until;

constexpr int quiet_events = 300;

// Fewer under a wrapper such as valgrind, where the daemon is some forty
// times slower: enough to outlast the quiet producer still.
int flood_events() {
  const char *const wrapper = std::getenv("CONFIGURATION_EVENTD_WRAPPER");
  return wrapper != nullptr && *wrapper != '\0' ? 40000 : 200000;
}

// Declares, prints its id, waits for the file argv[2], then sends n=0, 1, ...
// each after a pause, and prints "sent N".
constexpr const char *quiet_producer = R"(
import os, sys, time, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
service = dbus.Interface(bus.get_object('io.configuration_event.EventService', '/io/configuration_event/EventService'),
                         'io.configuration_event.EventService')
layout = dbus.Array([('source', 'quiet', True, '', '', '', dbus.Array([], signature='s')),
                     ('n', '', False, '', '', '', dbus.Array([], signature='s'))], signature='(ssbsssas)')
declaration_id, path = service.Declare(layout)
print(int(declaration_id), flush=True)
while not os.path.exists(sys.argv[2]):
    time.sleep(0.01)
for n in range(int(sys.argv[3])):
    service.Send(declaration_id, dbus.Dictionary({'n': str(n)}, signature='ss'), timeout=120)
    time.sleep(0.002)
print('sent', sys.argv[3], flush=True)
)";

// Receives the events of the declaration at argv[2] only, with the match
// rule receivers use narrowed to that path; prints "ready", then
// "received N" once N came, each with n counting from 0.
constexpr const char *quiet_subscriber = R"(
import sys, dbus, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
loop = GLib.MainLoop()
expected = int(sys.argv[3])
received = [0]
def on_event(declaration_id, values):
    if str(values['n']) != str(received[0]) or str(values['source']) != 'quiet':
        print('unexpected', dict(values), flush=True)
    received[0] += 1
    if received[0] == expected:
        print('received', received[0], flush=True)
        loop.quit()
bus.add_signal_receiver(on_event, signal_name='Event', dbus_interface='io.configuration_event.EventService.Declaration',
                        bus_name='io.configuration_event.EventService', path=sys.argv[2])
bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'GetId', '', [])
print('ready', flush=True)
loop.run()
)";

bool printed_line(const ChildProcess &process, const std::string &line) {
  return process.out().find(line + "\n") != std::string::npos;
}

double seconds_since(gint64 start) { return static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC; }

TEST(Flood, AnotherProducersEventsAreDeliveredWhileOneFloods) {
  LES_REQUIRE_BUS_TOOLS();
  const LimitedBus bus;
  ASSERT_FALSE(bus.address().empty());
  DaemonProcess daemon{bus.address()};
  ASSERT_FALSE(daemon.unique_name().empty());
  const daemon_test::TempDir dir;
  const std::string go = dir.file("go");

  ChildProcess quiet{{daemon_test::python, "-c", quiet_producer, bus.address(), go, std::to_string(quiet_events)},
                     bus.address()};
  ASSERT_TRUE(wait_until([&] { return printed_line(quiet, "1") || !quiet.running(); })) << quiet.err();
  ASSERT_TRUE(printed_line(quiet, "1")) << quiet.out() << quiet.err();
  ChildProcess subscriber{{daemon_test::python, "-c", quiet_subscriber, bus.address(),
                           EVENT_SERVICE_DECLARATIONS_PATH "/1", std::to_string(quiet_events)},
                          bus.address()};
  ASSERT_TRUE(wait_until([&] { return printed_line(subscriber, "ready") || !subscriber.running(); }));
  ASSERT_TRUE(printed_line(subscriber, "ready")) << subscriber.err();

  const int flood_count = flood_events();
  const gint64 flood_start = g_get_monotonic_time();
  ChildProcess flood{{CONFIGURATION_EVENT_BUS_SERVICE, "--address", bus.address(), "--source", "flood/eth0/ipv4",
                      "--events", std::to_string(flood_count)},
                     bus.address()};
  // The flood is under way once its declaration is there.
  const les_test::ConnectionPtr watcher = les_test::connect_to(bus.address().c_str());
  ASSERT_TRUE(wait_until([&] {
    const les_test::VariantPtr reply{g_dbus_connection_call_sync(
        watcher.get(), EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_DECLARATIONS_PATH "/2", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", EVENT_SERVICE_DECLARATION_INTERFACE, "DeclarationId"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
    return reply != nullptr || !flood.running();
  }));
  ASSERT_TRUE(flood.running()) << flood.err();
  g_file_set_contents(go.c_str(), "", 0, nullptr);
  const gint64 quiet_start = g_get_monotonic_time();

  const std::string received = "received " + std::to_string(quiet_events);
  EXPECT_TRUE(wait_until([&] { return printed_line(subscriber, received) || !subscriber.running(); }, 240))
      << subscriber.out() << subscriber.err();
  EXPECT_EQ(subscriber.out(), "ready\n" + received + "\n") << subscriber.err();
  const bool flood_going_on = flood.running();
  const double quiet_seconds = seconds_since(quiet_start);
  const auto quiet_status = quiet.wait_exit(60);
  EXPECT_TRUE(daemon_test::exited_with(quiet_status, 0)) << daemon_test::describe_status(quiet_status) << quiet.err();
  EXPECT_TRUE(printed_line(quiet, "sent " + std::to_string(quiet_events))) << quiet.out();

  const auto flood_status = flood.wait_exit(600);
  EXPECT_TRUE(daemon_test::exited_with(flood_status, 0)) << daemon_test::describe_status(flood_status) << flood.err();
  EXPECT_EQ(flood.out(), "sent " + std::to_string(flood_count) + " events\n");
  // Figures, not checks.
  std::cout << "quiet producer's " << quiet_events << " events received in " << quiet_seconds << " s, the flood "
            << (flood_going_on ? "still going on" : "over") << "; " << flood_count << " flood sends took "
            << seconds_since(flood_start) << " s\n";
  EXPECT_TRUE(daemon.running());
}

}  // namespace
