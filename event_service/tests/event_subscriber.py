#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A subscriber to the event service's signals that we did not write the bus
side of: python3-dbus, matching with the rule receivers are told to use.

Prints "ready" once the match is in place, then either

  --print        each event as one JSON line: [path, declaration_id, [[key, value], ...]]
  --count N      nothing until N events have come, then "received N", one
                 line "declaration PATH COUNT" for each declaration seen, in
                 path order, and "error TEXT" for each of the first ten
                 failed checks: that each is a numbered event of
                 configuration-event-bus-service --events, and that each
                 declaration's seq values come in order from 0.

Exits 0 after the count (1 if any check failed); with --print, on SIGTERM.
"""
import argparse
import json
import re
import signal
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

SERVICE = "io.configuration_event.EventService"
INTERFACE = SERVICE + ".Declaration"
DECLARATIONS = "/io/configuration_event/EventService/declarations"
MATCH_RULE = (f"type='signal',sender='{SERVICE}',interface='{INTERFACE}',member='Event',"
              f"path_namespace='{DECLARATIONS}'")
NUMBERED_KEYS = ["topic0", "topic1", "service", "object", "interface", "id", "type",
                 "configuration_changes", "configuration_data"]
SEQ = re.compile(r'^"seq=(\d+)"$')


class Counter:
    def __init__(self, count, loop):
        self.count = count
        self.loop = loop
        self.received = 0
        self.next_seq = {}
        self.errors = []

    def error(self, text):
        if len(self.errors) < 10:
            self.errors.append(text)

    def check(self, path, values):
        keys = [str(key) for key in values.keys()]
        if keys != NUMBERED_KEYS:
            return self.error(f"{path}: keys {keys}")
        changes = str(values["configuration_changes"])
        match = SEQ.match(changes)
        expected = self.next_seq.get(path, 0)
        if match is None or int(match.group(1)) != expected:
            self.error(f"{path}: expected seq {expected}, got {changes!r}")
        self.next_seq[path] = (int(match.group(1)) if match else expected) + 1
        if (values["topic0"], values["topic1"], values["type"]) != ("Device", "Configuration", "changed_entries"):
            self.error(f"{path}: fixed values {dict(values)}")
        if values["configuration_data"] != values["id"] + " " + changes:
            self.error(f"{path}: configuration_data {values['configuration_data']!r}")

    def event(self, path, values):
        self.check(path, values)
        self.received += 1
        if self.received == self.count:
            lines = [f"received {self.received}"]
            lines += [f"declaration {path} {count}" for path, count in sorted(self.next_seq.items())]
            lines += [f"error {text}" for text in self.errors]
            print("\n".join(lines), flush=True)
            self.loop.quit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--count", type=int)
    parser.add_argument("--print", action="store_true")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    loop = GLib.MainLoop()
    counter = Counter(args.count, loop) if args.count is not None else None

    def on_message(_bus, message):
        if message.get_type() != 4 or message.get_member() != "Event" or message.get_interface() != INTERFACE:
            return
        declaration_id, values = message.get_args_list()
        if counter is not None:
            counter.event(message.get_path(), values)
        if args.print:
            pairs = [[str(key), str(value)] for key, value in values.items()]
            print(json.dumps([message.get_path(), int(declaration_id), pairs]), flush=True)

    bus.add_message_filter(on_message)
    bus.add_match_string(MATCH_RULE)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    if counter is None or counter.count > 0:
        loop.run()
    if counter is not None and (counter.errors or counter.received != counter.count):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
