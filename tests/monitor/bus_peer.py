#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A client of the event service that the monitor's tests drive: it reads
one JSON command a line on standard input and answers each with one line on
standard output. Its declarations live as long as it does.

  {"declare": ["network", "eth0", "ipv4"]}       -> "declared ID PATH"
  {"send": ID, "values": {"k": "v"}}             -> "sent"
  {"undeclare": ID}                              -> "undeclared"
  {"pipeline": [COMMAND, ...]}                   -> "queued": those
      declare, send and undeclare calls sent at once, answered once the
      bus has routed them all (a call to the bus behind them has come back)
  {"collect": true}                              -> "collected A; B; ...":
      the pipelined calls' answers in order, once all have come
  {"emit": {"path": P, "id": ID, "values": {...}, "to": NAME or null}}
                                                 -> "emitted": an Event
      signal of its own, broadcast or sent to NAME ("text": T instead of
      "id" and "values" makes its one argument T), answered once the bus
      has routed it: a forgery, unless
  {"own": [[ID, ["service", "object", "interface"]], ...]}
                                                 -> "owned": it takes the
      service's name and lists those declarations in GetManagedObjects
      ("listing_error": NAME beside "own" makes GetManagedObjects fail
      with that error, worded as the bus words a refusal by its policy)
Any failure answers "error NAME: MESSAGE".

  bus_peer.py ADDRESS
"""
import json
import os
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "io.configuration_event.EventService"
PATH = "/io/configuration_event/EventService"
INTERFACE = NAME
DECLARATION_INTERFACE = NAME + ".Declaration"
DECLARATIONS_PATH = PATH + "/declarations"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"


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


class Listing(dbus.service.Object):
    """An object manager of declarations that no daemon made."""

    def __init__(self, bus, objects, error):
        super().__init__(bus, PATH)
        self.objects = objects
        self.error = error

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        if self.error:
            raise dbus.DBusException("Rejected send message, 1 matched rules", name=self.error)
        return self.objects


def own(bus, declarations, error=None):
    objects = {}
    for declaration_id, source in declarations:
        properties = dbus.Dictionary({
            "DeclarationId": dbus.UInt32(declaration_id),
            "Layout": layout(*source),
            "Owner": bus.get_unique_name(),
            "OwnerUid": dbus.UInt32(os.getuid()),
            "OwnerPid": dbus.UInt32(os.getpid()),
        }, signature="sv")
        objects[dbus.ObjectPath(f"{DECLARATIONS_PATH}/{declaration_id}")] = {DECLARATION_INTERFACE: properties}
    bus.request_name(NAME)
    return Listing(bus, objects, error)


def failure(error):
    return f"error {error.get_dbus_name()}: {error.get_dbus_message()}"


def call(bus, command, answer):
    """Sends a declare, send or undeclare call; answer(TEXT) once it is answered."""
    methods = dbus.Interface(bus.get_object(NAME, PATH, introspect=False), INTERFACE)
    handlers = {"error_handler": lambda error: answer(failure(error))}
    if "declare" in command:
        methods.Declare(layout(*command["declare"]), **handlers,
                        reply_handler=lambda declaration_id, path: answer(f"declared {declaration_id} {path}"))
    elif "send" in command:
        methods.Send(dbus.UInt32(command["send"]), values(command["values"]), **handlers,
                     reply_handler=lambda: answer("sent"))
    else:
        methods.Undeclare(dbus.UInt32(command["undeclare"]), **handlers, reply_handler=lambda: answer("undeclared"))


class Pipeline:
    """The answers of pipelined calls, and a collect waiting for them."""

    def __init__(self):
        self.expected = 0
        self.answers = []
        self.collector = None

    def answered(self, text):
        self.answers.append(text)
        self.deliver()

    def deliver(self):
        if self.collector is not None and len(self.answers) == self.expected:
            self.collector("collected " + "; ".join(self.answers))
            self.collector = None


def run(bus, command, kept, pipeline, answer):
    if "own" in command:
        kept.append(own(bus, command["own"], command.get("listing_error")))
        return answer("owned")
    if "pipeline" in command:
        for each in command["pipeline"]:
            pipeline.expected += 1
            call(bus, each, pipeline.answered)
        bus.name_has_owner(NAME)  # the bus answers this only after routing the calls before it
        return answer("queued")
    if "collect" in command:
        pipeline.collector = answer
        return pipeline.deliver()
    if "emit" not in command:
        return call(bus, command, answer)
    emit = command["emit"]
    message = dbus.lowlevel.SignalMessage(emit["path"], DECLARATION_INTERFACE, "Event")
    if emit.get("to"):
        message.set_destination(emit["to"])
    if "text" in emit:
        message.append(emit["text"])  # not an event's arguments
    else:
        message.append(dbus.UInt32(emit["id"]), values(emit["values"]))
    bus.send_message(message)
    bus.name_has_owner(NAME)  # answered only once the bus has routed the signal
    return answer("emitted")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    loop = GLib.MainLoop()
    kept = []
    pipeline = Pipeline()
    pending = bytearray()

    def answer(text):
        sys.stdout.write(text + "\n")  # one write, also when unbuffered
        sys.stdout.flush()

    def execute(line):
        try:
            run(bus, json.loads(line.decode("utf-8")), kept, pipeline, answer)
        except dbus.DBusException as error:
            answer(failure(error))

    # Read by hand: a buffered reader could hold a line that the fd no
    # longer reports.
    def on_input(fd, condition):
        data = os.read(fd, 65536)
        if not data:
            loop.quit()
            return False
        pending.extend(data)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            execute(line)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
    answer(f"ready {bus.get_unique_name()} {os.getpid()}")
    loop.run()


if __name__ == "__main__":
    main()
