/* SPDX-License-Identifier: MIT */
// A producer's way out of the process, next to in-process delivery: a
// client of the event service daemon on a D-Bus bus.
#ifndef LOCAL_EVENT_SERVICE_TRANSPORT_H
#define LOCAL_EVENT_SERVICE_TRANSPORT_H

#include "internal.h"

namespace les {

struct Transport;  // bus/daemon_client.cpp
using Onward = void (*)(Completion);

// Every completion of the producer passes here in the order it was caused
// and leaves through onward in that same order. Declared, sent and
// undeclared ones first become calls to the daemon and leave with its
// answer; the rest wait only for those ahead of them.
void transport_pass(Transport &transport, Completion completion, Onward onward);
// Whether completions are still on their way through: a freed completion
// goes last, behind those caused while it waited.
bool transport_busy(const Transport &transport);
// The producer's end: closes the connection, which withdraws on the daemon
// whatever is still declared.
void transport_close(Transport &transport);
// Loses the connection as a bus that went away would.
bool transport_disconnect(Transport &transport);

// Starts connecting and returns at once. Never NULL: a bus that cannot be
// reached gives a transport whose operations all fail.
std::shared_ptr<Transport> connect_bus(const gchar *address);

}  // namespace les

#endif  // LOCAL_EVENT_SERVICE_TRANSPORT_H
