/* SPDX-License-Identifier: MIT */
// Opening a producer's own connection to its bus without blocking the
// producer's thread: the socket is non-blocking, and authentication and the
// bus's Hello go on on the connection's own source once it is attached.
#ifndef LOCAL_EVENT_SERVICE_BUS_CONNECTOR_H
#define LOCAL_EVENT_SERVICE_BUS_CONNECTOR_H

#include <glib.h>

#include <string>

#include "bus_source.h"

namespace les::bus {

struct Opened {
  SdBusClosePtr bus;     // started, still authenticating; null when it could not be
  std::string address;   // what was dialled (LOCAL_EVENT_SESSION_BUS or LOCAL_EVENT_SYSTEM_BUS resolved), for messages
  std::string error;     // why bus is null
};

// Starts a connection to bus (a D-Bus address, LOCAL_EVENT_SESSION_BUS or
// LOCAL_EVENT_SYSTEM_BUS).
// The session bus is DBUS_SESSION_BUS_ADDRESS, or $XDG_RUNTIME_DIR/bus;
// no bus is ever launched for it.
Opened open_connection(const std::string &bus);

// How long connecting, and each call, may take: LOCAL_EVENT_BUS_TIMEOUT_MS
// from the environment when it holds a number of milliseconds from 1 to
// 3600000, otherwise 25 s, the usual bound of a D-Bus call.
guint bus_timeout_ms();

// Waits between attempts to reconnect: 100 ms doubling up to 10 s, each
// with up to a tenth more or less, so that the producers of a machine do
// not all come back to a restarted bus at once.
class Backoff {
 public:
  guint next_ms();
  void reset() { delay_ms_ = first_ms; }

 private:
  static constexpr guint first_ms = 100;
  static constexpr guint last_ms = 10000;
  guint delay_ms_ = first_ms;
};

}  // namespace les::bus

#endif  // LOCAL_EVENT_SERVICE_BUS_CONNECTOR_H
