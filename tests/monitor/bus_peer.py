#!/usr/bin/python3
"""A client of the event service that the monitor's tests drive: it reads
one JSON command a line on standard input and answers each with one line on
standard output. Its declarations live as long as it does.

  {"declare": ["network", "eth0", "ipv4"]}       -> "declared ID PATH"
  {"send": ID, "values": {"k": "v"}}             -> "sent"
  {"undeclare": ID}                              -> "undeclared"
  {"emit": {"path": P, "id": ID, "values": {...}, "to": NAME or null}}
                                                 -> "emitted": an Event
      signal of its own, broadcast or sent to NAME: a forgery
Any failure answers "error NAME: MESSAGE".

  bus_peer.py ADDRESS
"""
import json
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "io.configuration_event.EventService"
PATH = "/io/configuration_event/EventService"
INTERFACE = NAME
DECLARATION_INTERFACE = NAME + ".Declaration"


def layout(service, object_, interface):
    """What the library declares for a source: its fixed keys, then the
    keys that each event sets."""
    def key(name, value="", fixed=False, name_space="", nice="", value_nice="", tags=()):
        return dbus.Struct((name, value, fixed, name_space, nice, value_nice, dbus.Array(tags, signature="s")))
    return dbus.Array([
        key("topic0", "Device", True, "tns1"),
        key("topic1", "Configuration", True, "tnsvulp", "", "Configuration", ["isApplicationData"]),
        key("service", service, True, "", "Service", "", ["onvif-source"]),
        key("object", object_, True, "", "Object"),
        key("interface", interface, True, "", "Interface"),
        key("id", nice="Id"),
        key("type"),
        key("configuration_changes"),
        key("configuration_data"),
    ], signature="(ssbsssas)")


def values(table):
    return dbus.Dictionary(table, signature="ss")


def run(bus, command):
    service = bus.get_object(NAME, PATH, introspect=False)
    methods = dbus.Interface(service, INTERFACE)
    if "declare" in command:
        declaration_id, path = methods.Declare(layout(*command["declare"]))
        return f"declared {declaration_id} {path}"
    if "send" in command:
        methods.Send(dbus.UInt32(command["send"]), values(command["values"]))
        return "sent"
    if "undeclare" in command:
        methods.Undeclare(dbus.UInt32(command["undeclare"]))
        return "undeclared"
    emit = command["emit"]
    message = dbus.lowlevel.SignalMessage(emit["path"], DECLARATION_INTERFACE, "Event")
    if emit.get("to"):
        message.set_destination(emit["to"])
    message.append(dbus.UInt32(emit["id"]), values(emit["values"]))
    bus.send_message(message)
    bus.flush()
    return "emitted"


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    loop = GLib.MainLoop()

    def on_line(stream, condition):
        line = stream.readline()
        if not line:
            loop.quit()
            return False
        try:
            answer = run(bus, json.loads(line))
        except dbus.DBusException as error:
            answer = f"error {error.get_dbus_name()}: {error.get_dbus_message()}"
        print(answer, flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_line)
    print("ready", bus.get_unique_name(), flush=True)
    loop.run()


if __name__ == "__main__":
    main()
