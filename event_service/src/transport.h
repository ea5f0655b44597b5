// A producer's way out of the process, next to in-process delivery: its
// declarations and events on a D-Bus bus.
#ifndef LOCAL_EVENT_SERVICE_TRANSPORT_H
#define LOCAL_EVENT_SERVICE_TRANSPORT_H

#include "internal.h"

namespace les {

struct Transport;  // dbus_transport.cpp
using Onward = void (*)(Completion);

void transport_exported(Transport &transport, guint32 declaration_id, const LayoutPtr &layout);
void transport_unexported(Transport &transport, guint32 declaration_id);
void transport_unexport_all(Transport &transport);
// Every completion of the producer passes here in the order it was caused
// and leaves through onward in that same order; a sent one first goes out
// on the bus, and those behind it wait for it.
void transport_pass(Transport &transport, Completion completion, Onward onward);
bool transport_disconnect(Transport &transport);

// Never NULL: a bus that cannot be reached gives a transport whose sends
// all fail.
std::shared_ptr<Transport> connect_bus(const gchar *address);

}  // namespace les

#endif  // LOCAL_EVENT_SERVICE_TRANSPORT_H
