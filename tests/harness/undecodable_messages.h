/* SPDX-License-Identifier: MIT */
// Small valid messages that GLib 2.74's D-Bus decoder misreads: an array
// of 8-aligned structs or dict entries whose last element ends within the
// padding after the array's length, followed by more arguments. GDBus reads
// the arguments after the array from the wrong place and, on the error that
// follows, closes its own connection. Any peer may send them, so every
// connection of ours must read past them and stay up.
#ifndef CONFIGURATION_EVENT_UNDECODABLE_MESSAGES_H
#define CONFIGURATION_EVENT_UNDECODABLE_MESSAGES_H

#include <string>

namespace process_harness {

struct UndecodableTarget {
  std::string destination;  // a unique or well-known name
  // Where the method calls go; the signals come from "/".
  std::string path = "/";
  std::string interface = "org.freedesktop.DBus.Peer";
  std::string member = "Ping";
};

// Sends each undecodable body to target, as a unicast signal and as a
// method call that wants no reply, from a connection of its own (sd-bus,
// which encodes and decodes them correctly), and flushes them to the bus.
// "" when all were sent, else why not.
std::string send_undecodable_messages(const std::string &bus_address, const UndecodableTarget &target);

}  // namespace process_harness

#endif  // CONFIGURATION_EVENT_UNDECODABLE_MESSAGES_H
