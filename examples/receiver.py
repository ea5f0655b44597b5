#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A receiver of configuration events from the event service, with
python3-dbus and the GLib main loop: it lists the declarations that exist,
follows those declared and withdrawn later, and prints each event with the
settings that changed.

  receiver.py [--system | --session | --address ADDRESS]
  receiver.py --version | --help

It follows the system bus unless --session or --address names another (at
most one of the three), and runs until SIGINT or SIGTERM. Exit status 0
then, 1 when the bus cannot be reached or refuses the service's
declarations (on the system bus only root and members of group
configuration-event may have them), 2 for a wrong command line.

It trusts an Event signal only when it comes from the current owner of the
service's name, on the path of a declaration it knows, with that
declaration's id: anyone may send a signal to this connection directly, and
the match rule alone does not keep those out.
"""
import argparse
import os
import pwd
import re
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "io.configuration_event.EventService"
PATH = "/io/configuration_event/EventService"
DECLARATIONS_PATH = PATH + "/declarations"
DECLARATION_INTERFACE = NAME + ".Declaration"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
# Those whom the installed bus policy lets have the events.
USERS_GROUP = "configuration-event"
# The release of the library this copy comes with.
VERSION = "1.0.0"

EVENT_MATCH_RULE = (
    f"type='signal',sender='{NAME}',interface='{DECLARATION_INTERFACE}',"
    f"member='Event',path_namespace='{DECLARATIONS_PATH}'")
OBJECTS_MATCH_RULE = f"type='signal',sender='{NAME}',interface='{OBJECT_MANAGER}',path='{PATH}'"


def unescape(text):
    """The reverse of the change string's escaping (g_strcompress)."""
    simple = {b"b": b"\b", b"f": b"\f", b"n": b"\n", b"r": b"\r", b"t": b"\t", b"v": b"\v"}

    def one(match):
        escaped = match.group(1)
        if re.fullmatch(rb"[0-7]+", escaped):
            return bytes([int(escaped, 8) & 0xFF])
        return simple.get(escaped, escaped)

    return re.sub(rb"\\([0-7]{1,3}|.)", one, text.encode("ascii"), flags=re.DOTALL)


def parse_changes(change_string):
    """The settings of a change string: quoted "key=value" pairs."""
    settings = {}
    for pair in re.finditer(r'"((?:[^"\\]|\\.)*)"', change_string, flags=re.DOTALL):
        key, equals, value = pair.group(1).partition("=")
        if equals and key:
            settings[unescape(key)] = unescape(value)
    return settings


def shown(data):
    """Bytes or text on one printable line, in Python's escapes."""
    return repr(data if isinstance(data, bytes) else data.encode("utf-8"))[2:-1]


def login_name():
    try:
        return pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        return "USER"


def listing_failed(error):
    """One line on why the declarations could not be listed."""
    if error.get_dbus_name() == ACCESS_DENIED:
        return (f"the bus refuses this user the events of {NAME} ({ACCESS_DENIED}); only root and members of "
                f"group {USERS_GROUP} may have them. To let the user in: adduser {login_name()} {USERS_GROUP}")
    return f"cannot list the declarations of {NAME}: {error.get_dbus_name()}: {error.get_dbus_message()}"


class Receiver:
    def __init__(self, bus, on_failure):
        self.bus = bus
        self.on_failure = on_failure  # called with one line when it cannot go on
        self.owner = ""           # the unique name of the service's owner
        self.declarations = {}    # object path -> (declaration id, "service/object/interface")
        bus.add_match_string(EVENT_MATCH_RULE)
        bus.add_match_string(OBJECTS_MATCH_RULE)
        bus.add_message_filter(self.on_message)
        bus.watch_name_owner(NAME, self.on_owner)

    def on_owner(self, owner):
        self.owner = owner
        self.declarations.clear()
        if not owner:
            print(f"{NAME} is not on the bus; waiting for it", flush=True)
            return
        # Asked of the unique name, so that the answer comes from this owner.
        service = self.bus.get_object(owner, PATH, introspect=False)
        try:
            objects = service.GetManagedObjects(dbus_interface=OBJECT_MANAGER)
        except dbus.exceptions.DBusException as error:
            # Raised out of this callback it would only be printed, and the
            # receiver would wait for events it can never have.
            self.on_failure(listing_failed(error))
            return
        for path, interfaces in sorted(objects.items()):
            self.add(path, interfaces)
        print(f"following {NAME} ({owner}) as {self.bus.get_unique_name()}", flush=True)

    def add(self, path, interfaces):
        properties = interfaces.get(DECLARATION_INTERFACE)
        if properties is None or not path.startswith(DECLARATIONS_PATH + "/"):
            return
        fixed = {key: value for key, value, is_fixed, *_ in properties["Layout"] if is_fixed}
        source = "/".join(fixed.get(part, "") for part in ("service", "object", "interface"))
        declaration = (int(properties["DeclarationId"]), source)
        if self.declarations.get(path) == declaration:
            return  # listed and announced both
        self.declarations[path] = declaration
        print(f"declared {int(properties['DeclarationId'])}: {shown(source)}", flush=True)

    def on_message(self, bus, message):
        if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_SIGNAL:
            return
        member = message.get_member()
        if message.get_interface() == DECLARATION_INTERFACE and member == "Event":
            self.on_event(message)
        elif message.get_interface() == OBJECT_MANAGER and self.trusted(message):
            if member == "InterfacesAdded":
                self.add(*message.get_args_list())
            elif member == "InterfacesRemoved":
                path, interfaces = message.get_args_list()
                if DECLARATION_INTERFACE in interfaces and path in self.declarations:
                    declaration_id, source = self.declarations.pop(path)
                    print(f"withdrawn {declaration_id}: {shown(source)}", flush=True)

    def trusted(self, message):
        return bool(self.owner) and message.get_sender() == self.owner

    def on_event(self, message):
        known = self.declarations.get(message.get_path())
        args = message.get_args_list()
        if not self.trusted(message) or known is None or len(args) != 2 or args[0] != known[0]:
            print(f"ignored an Event from {message.get_sender()} on {message.get_path()}",
                  file=sys.stderr, flush=True)
            return
        values = args[1]
        print(f"event from {known[0]} ({shown(known[1])}): type={shown(values.get('type', ''))}", flush=True)
        for key, value in sorted(parse_changes(values.get("configuration_changes", "")).items()):
            print(f"  {shown(key)} = {shown(value)}", flush=True)


class ArgumentParser(argparse.ArgumentParser):
    """Usage errors as one line, like the project's other programs."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see --help)\n")


def parse_arguments(parser, arguments):
    parser.add_argument("--system", action="store_true", help="follow the system bus (the default)")
    parser.add_argument("--session", action="store_true", help="follow the session bus")
    parser.add_argument("--address", metavar="ADDRESS", help="follow the bus at the D-Bus address ADDRESS")
    parser.add_argument("--version", action="version", version=f"%(prog)s {VERSION}")
    parsed = parser.parse_args(arguments)
    if parsed.system + parsed.session + (parsed.address is not None) > 1:
        parser.error("give at most one of --system, --session and --address")
    if parsed.address == "":
        parser.error("--address wants a D-Bus address, not nothing")
    return parsed


def connect(arguments):
    if arguments.address is not None:
        return dbus.bus.BusConnection(arguments.address)
    return dbus.SessionBus() if arguments.session else dbus.SystemBus()


def main():
    parser = ArgumentParser(description="Follows the event service on a bus and prints its events.")
    arguments = parse_arguments(parser, sys.argv[1:])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    try:
        bus = connect(arguments)
    except dbus.exceptions.DBusException as error:
        parser.exit(1, f"{parser.prog}: cannot reach the bus: {error.get_dbus_message()}\n")
    loop = GLib.MainLoop()
    failures = []

    def fail(message):
        failures.append(message)
        loop.quit()

    Receiver(bus, fail)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 2, loop.quit)   # SIGINT
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)  # SIGTERM
    loop.run()
    if failures:
        parser.exit(1, f"{parser.prog}: {failures[0]}\n")


if __name__ == "__main__":
    main()
