#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A client of the event service for the access tests, run under the uid
being tested.

  access_client.py DESTINATION OPERATION...

Runs each operation in turn on one connection to the system bus (the
private one the test points DBUS_SYSTEM_BUS_ADDRESS at) and prints one line
for each: "OPERATION ok [RESULT]" or "OPERATION error NAME MESSAGE".
DESTINATION is the service's name or the daemon's unique name. Operations:

  declare           Declare a layout of two keys; later operations use its id
  send[:ID]         Send to ID (default: the last declared)
  undeclare[:ID]    Undeclare ID (default: the last declared)
  objects           GetManagedObjects; prints the object paths
  get:PATH          Properties.Get of a declaration's Layout
  getall:PATH       Properties.GetAll of a declaration
  introspect        Introspect the service's path
  ping              Peer.Ping the service
  own               RequestName of the service's name
  listen            print "listening", then one line per signal received:
                    "signal SENDER INTERFACE MEMBER PATH"; ends on Marker

The protocol's names come from the environment (EVENT_SERVICE_*), set by the
test from the protocol header.
"""
import os
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

NAME = os.environ['EVENT_SERVICE_BUS_NAME']
PATH = os.environ['EVENT_SERVICE_PATH']
INTERFACE = os.environ['EVENT_SERVICE_INTERFACE']
DECLARATION_INTERFACE = os.environ['EVENT_SERVICE_DECLARATION_INTERFACE']
EVENT_MATCH_RULE = os.environ['EVENT_SERVICE_EVENT_MATCH_RULE']
MARKER = 'Marker'

LAYOUT = dbus.Array([
    ('object', 'eth0', True, 'network', 'Interface', '', dbus.Array([], signature='s')),
    ('address', '', False, 'network', 'Address', '', dbus.Array([], signature='s')),
], signature='(ssbsssas)')


def say(*words):
    print(*words, flush=True)


def listen(bus):
    loop = GLib.MainLoop()

    def on_signal(*_, sender=None, interface=None, member=None, path=None):
        say('signal', sender, interface, member, path)
        if member == MARKER:
            loop.quit()

    bus.add_signal_receiver(on_signal, sender_keyword='sender', interface_keyword='interface',
                            member_keyword='member', path_keyword='path')
    # The receivers' own rule as well, exactly as they add it.
    bus.add_match_string(EVENT_MATCH_RULE)
    bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus').GetId(
        dbus_interface='org.freedesktop.DBus')  # a round trip: the rules are in place
    say('listening')
    loop.run()


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    destination = sys.argv[1]
    # Addressed as given: a proxy that follows the name keeps it as the
    # destination instead of looking its owner up.
    def remote(path):
        return bus.get_object(destination, path, introspect=False, follow_name_owner_changes=True)

    service = remote(PATH)
    last = None
    for operation in sys.argv[2:]:
        verb, _, argument = operation.partition(':')
        try:
            if verb == 'declare':
                last, path = service.Declare(LAYOUT, dbus_interface=INTERFACE)
                say(operation, 'ok', int(last), str(path))
            elif verb == 'send':
                service.Send(dbus.UInt32(argument or last or 0), {'address': '192.0.2.7/24'},
                             signature='ua{ss}', dbus_interface=INTERFACE)
                say(operation, 'ok')
            elif verb == 'undeclare':
                service.Undeclare(dbus.UInt32(argument or last or 0), dbus_interface=INTERFACE)
                say(operation, 'ok')
            elif verb == 'objects':
                objects = service.GetManagedObjects(dbus_interface='org.freedesktop.DBus.ObjectManager')
                say(operation, 'ok', *sorted(str(path) for path in objects))
            elif verb in ('get', 'getall'):
                declaration = remote(argument)
                properties = dbus.Interface(declaration, 'org.freedesktop.DBus.Properties')
                if verb == 'get':
                    properties.Get(DECLARATION_INTERFACE, 'Layout')
                else:
                    properties.GetAll(DECLARATION_INTERFACE)
                say(operation, 'ok')
            elif verb == 'introspect':
                service.Introspect(dbus_interface='org.freedesktop.DBus.Introspectable')
                say(operation, 'ok')
            elif verb == 'ping':
                service.Ping(dbus_interface='org.freedesktop.DBus.Peer')
                say(operation, 'ok')
            elif verb == 'own':
                say(operation, 'ok', bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE))
            elif verb == 'listen':
                listen(bus)
            else:
                say(operation, 'error', 'unknown-operation', verb)
        except dbus.DBusException as error:
            say(operation, 'error', error.get_dbus_name(), error.get_dbus_message())


if __name__ == '__main__':
    main()
