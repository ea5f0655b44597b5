/* SPDX-License-Identifier: MIT */
// Driving an sd-bus connection from a GMainContext: one GSource polls the
// connection's fd for what sd_bus_get_events asks, wakes at
// sd_bus_get_timeout, and runs sd_bus_process until the connection is idle,
// a bounded number of messages a dispatch so that a busy connection shares
// the context with its other sources.
// Every callback of the connection then runs on that context's thread.
// Shared by the producers' bus client and the tools' follower.
#ifndef LOCAL_EVENT_SERVICE_BUS_SOURCE_H
#define LOCAL_EVENT_SERVICE_BUS_SOURCE_H

#include <glib.h>
#include <systemd/sd-bus.h>

#include <memory>

namespace les::bus {

struct SdBusUnref {
  void operator()(sd_bus *bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
// Flushed and closed when the last reference goes.
using SdBusPtr = std::unique_ptr<sd_bus, SdBusUnref>;

struct SdBusCloseUnref {
  void operator()(sd_bus *bus) const noexcept { sd_bus_close_unref(bus); }
};
// Closed without flushing when the last reference goes: a flush waits for
// a connection still authenticating, however long its peer is silent.
using SdBusClosePtr = std::unique_ptr<sd_bus, SdBusCloseUnref>;

struct SdBusMessageUnref {
  void operator()(sd_bus_message *message) const noexcept { sd_bus_message_unref(message); }
};
using SdBusMessagePtr = std::unique_ptr<sd_bus_message, SdBusMessageUnref>;

struct SdBusSlotUnref {
  void operator()(sd_bus_slot *slot) const noexcept { sd_bus_slot_unref(slot); }
};
// A match, a call awaiting its reply or a vtable: dropped, it is cancelled.
using SdBusSlotPtr = std::unique_ptr<sd_bus_slot, SdBusSlotUnref>;

class BusSource {
 public:
  // Called once, on the context's thread, when sd_bus_process fails: the
  // connection is unusable (a closed connection may first deliver sd-bus's
  // own org.freedesktop.DBus.Local.Disconnected signal to its matches).
  // The source has stopped polling by then. May destroy the BusSource.
  using Failed = void (*)(void *owner, int error);

  // Attaches bus, already started (sd_bus_start; it may still be opening),
  // to context, and holds a reference to it. Destroy the source before
  // closing the bus, so that it never polls a closed fd.
  BusSource(sd_bus *bus, GMainContext *context, void *owner, Failed failed);
  ~BusSource();
  BusSource(const BusSource &) = delete;
  BusSource &operator=(const BusSource &) = delete;

  // Processes what is queued now, as if the fd had woken the source: for
  // a caller that queued messages and wants them written without waiting
  // for the next iteration.
  void process_now();

 public:
  struct Source;  // for the source's functions

 private:

  Source *const source_;  // owned: a GSource whose struct begins with GSource
};

}  // namespace les::bus

#endif  // LOCAL_EVENT_SERVICE_BUS_SOURCE_H
