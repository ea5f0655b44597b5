// Opening a producer's own connection to its bus without blocking the
// producer's thread: the session bus's address is looked up off the thread
// (that may mean starting a bus), the connection made asynchronously, and
// an attempt can be abandoned at any time.
#ifndef LOCAL_EVENT_SERVICE_BUS_CONNECTOR_H
#define LOCAL_EVENT_SERVICE_BUS_CONNECTOR_H

#include <gio/gio.h>

#include <memory>
#include <string>

#include "../internal.h"

namespace les::bus {

struct ConnectionUnref {
  void operator()(GDBusConnection *connection) const noexcept { g_object_unref(connection); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ConnectionUnref>;

struct CancellableUnref {
  void operator()(GCancellable *cancellable) const noexcept { g_object_unref(cancellable); }
};
using CancellablePtr = std::unique_ptr<GCancellable, CancellableUnref>;

// attempt: the cancellable open_connection was given, to tell attempts
// apart; address: the address dialled (LOCAL_EVENT_SESSION_BUS resolved),
// for messages; connection NULL with error set when it could not be made.
using Connected = void (*)(void *owner, GCancellable *attempt, ConnectionPtr connection, const std::string &address,
                           const GError *error);

// Connects to bus (a D-Bus address or LOCAL_EVENT_SESSION_BUS) and calls
// connected once, from the calling thread's thread-default main context,
// if owner still lives then and attempt was not cancelled; otherwise
// closes what it made. The authentication and the bus's Hello are part of
// the attempt: cancelling it abandons them too.
void open_connection(const std::string &bus, GCancellable *attempt, std::weak_ptr<void> owner, Connected connected);

// How long connecting, and each call, may take: LOCAL_EVENT_BUS_TIMEOUT_MS
// from the environment when it holds a number of milliseconds from 1 to
// 3600000, otherwise 25 s, as GDBus's own calls.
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
