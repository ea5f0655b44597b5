// Opening a producer's own connection to its bus without blocking the
// producer's thread: the session bus's address is looked up off the thread
// (that may mean starting a bus), the connection made asynchronously.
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

// address: the address dialled (LOCAL_EVENT_SESSION_BUS resolved), for
// messages; connection NULL with error set when it could not be made.
using Connected = void (*)(void *owner, ConnectionPtr connection, const std::string &address, const GError *error);

// Connects to bus (a D-Bus address or LOCAL_EVENT_SESSION_BUS) and calls
// connected once, from the calling thread's thread-default main context,
// if owner still lives then; otherwise closes what it made.
void open_connection(const std::string &bus, std::weak_ptr<void> owner, Connected connected);

}  // namespace les::bus

#endif  // LOCAL_EVENT_SERVICE_BUS_CONNECTOR_H
