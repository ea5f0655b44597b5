// SPDX-License-Identifier: MIT
// configuration-eventd as GDBus programs of a user see it: `gdbus call`,
// `gdbus introspect` and `gdbus monitor` against the daemon, with a
// python3-dbus producer, none of them ours.
#include "daemon_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using daemon_test::ChildProcess;
using daemon_test::DaemonProcess;
using daemon_test::PrivateBus;
using daemon_test::run_program;

constexpr const char *gdbus = "/usr/bin/gdbus";

// An empty array does not show its element type in GVariant text, so `@as` spells it out for the
// tag lists.
constexpr const char *layout =
    "[('service', 'net', true, '', '', '', @as []), ('id', '', false, '', '', '', @as [])]";

// Declares that layout, sends id=x, prints the id and leaves.
constexpr const char *python_producer = R"(
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
service = bus.get_object(sys.argv[2], sys.argv[3])
layout = dbus.Array([('service', 'net', True, '', '', '', dbus.Array([], 's')),
                     ('id', '', False, '', '', '', dbus.Array([], 's'))], signature='(ssbsssas)')
declaration_id, path = service.Declare(layout, dbus_interface=sys.argv[4])
service.Send(declaration_id, {'id': 'x'}, dbus_interface=sys.argv[4])
print(int(declaration_id))
)";

// The subcommand has to come before its options, so the first element of args goes ahead of the
// address and the rest follow them. {"monitor"} becomes `gdbus monitor --address A --dest NAME`.
// args must not be empty, since front() and begin() + 1 need an element.
std::vector<std::string> gdbus_at(const std::string &address, std::vector<std::string> args) {
  std::vector<std::string> argv{gdbus, args.front(), "--address", address, "--dest", EVENT_SERVICE_BUS_NAME};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return argv;
}

TEST(GDBusInterop, IntrospectListsTheServiceAndCallsWork) {
  PrivateBus bus;
  DaemonProcess daemon{bus.address()};
  const auto introspected = run_program(gdbus_at(bus.address(), {"introspect", "--object-path", EVENT_SERVICE_PATH}),
                                        bus.address());
  ASSERT_TRUE(introspected.succeeded()) << introspected.err;
  // The two blanks after "in" are gdbus's own padding, which lines "in" up with "out"; the texts
  // match only with both.
  for (const char *text : {"interface " EVENT_SERVICE_INTERFACE, "Declare(in  a(ssbsssas) layout,",
                           "Send(in  u declaration_id,", "SendBatch(in  a(ua{ss}) events,", "out a(uss) refused);",
                           "Undeclare(in  u declaration_id);", "interface " EVENT_SERVICE_OBJECT_MANAGER_INTERFACE})
    EXPECT_NE(introspected.out.find(text), std::string::npos) << text << " in\n" << introspected.out;

  // gdbus call's connection leaves right after: its declaration is withdrawn then.
  const auto declared = run_program(gdbus_at(bus.address(), {"call", "--object-path", EVENT_SERVICE_PATH, "--method",
                                                             EVENT_SERVICE_INTERFACE "." EVENT_SERVICE_METHOD_DECLARE,
                                                             layout}),
                                    bus.address());
  ASSERT_TRUE(declared.succeeded()) << declared.err;
  // The daemon was started for this test, so its first declaration has id 1 and the object path
  // ends in the same number.
  EXPECT_EQ(declared.out, "(uint32 1, objectpath '" EVENT_SERVICE_DECLARATIONS_PATH "/1')\n");

  // Only id 1 has been handed out, so 7 names no declaration. gdbus then exits with a failure and
  // puts the D-Bus error name on stderr, which is why err is searched and not out.
  const auto refused = run_program(gdbus_at(bus.address(), {"call", "--object-path", EVENT_SERVICE_PATH, "--method",
                                                            EVENT_SERVICE_INTERFACE "." EVENT_SERVICE_METHOD_SEND,
                                                            "7", "{'id': 'x'}"}),
                                   bus.address());
  EXPECT_FALSE(refused.succeeded());
  EXPECT_NE(refused.err.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << refused.err;
}

TEST(GDBusInterop, MonitorSeesDeclarationsAndEvents) {
  PrivateBus bus;
  DaemonProcess daemon{bus.address()};
  ChildProcess monitor{gdbus_at(bus.address(), {"monitor"}), bus.address()};
  // Signals are not replayed to a late listener, so the producer may start only once the monitor
  // has reported the daemon's name as owned.
  ASSERT_TRUE(monitor.wait_for_output("is owned by " + daemon.unique_name())) << monitor.out() << monitor.err();

  // With -c, Python sets sys.argv[0] to "-c", so the four strings after the script are argv[1] to
  // argv[4]: address, bus name, path and interface. Their order must match the script.
  const auto produced = run_program({daemon_test::python, "-c", python_producer, bus.address(), EVENT_SERVICE_BUS_NAME,
                                     EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE},
                                    bus.address());
  ASSERT_TRUE(produced.succeeded()) << produced.err;
  // print ends the id with a newline, which must not get into the path: "1\n" gives "1".
  const std::string id = produced.out.substr(0, produced.out.find('\n'));
  const std::string path = EVENT_SERVICE_DECLARATIONS_PATH "/" + id;
  // Send passed only the id; the service pair comes from the fixed key of the declaration.
  EXPECT_TRUE(monitor.wait_for_output(path + ": " EVENT_SERVICE_DECLARATION_INTERFACE "." EVENT_SERVICE_SIGNAL_EVENT
                                      " (uint32 " + id + ", {'service': 'net', 'id': 'x'})"))
      << monitor.out();
  // The script never calls Undeclare, so the removal follows from its connection closing when the
  // process exits.
  EXPECT_TRUE(monitor.wait_for_output(EVENT_SERVICE_OBJECT_MANAGER_INTERFACE ".InterfacesRemoved (objectpath '" + path))
      << monitor.out();
  const std::string &seen = monitor.out();
  // A missing InterfacesAdded gives npos, the largest position, and fails the comparison. A
  // missing Event would pass here, but the wait for it above has already caught that.
  EXPECT_LT(seen.find(".InterfacesAdded (objectpath '" + path), seen.find(".Event (uint32 " + id)) << seen;
  EXPECT_TRUE(monitor.running()) << "gdbus monitor ended early: " << monitor.err();
}

}  // namespace
