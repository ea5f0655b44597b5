/* SPDX-License-Identifier: MIT */
// The daemon on the wire, on sd-bus: the service's methods (a vtable at
// EVENT_SERVICE_PATH), its object manager, one object per declaration (a
// fallback vtable with a find callback and a node enumerator under
// EVENT_SERVICE_DECLARATIONS_PATH), the peers' credentials and their
// departures. State lives in the registry and the peer table; this unit
// only reads messages into them and writes their answers as messages.
//
// Everything runs on the one thread that processes the connection. A
// peer's calls to the service run as they come once its credentials are
// known; until then they wait in the peer table, in order, and run in
// that order when the bus's answer comes. sd-bus answers calls to what is
// not there, and the standard interfaces, itself.
#ifndef CONFIGURATION_EVENTD_BUS_SURFACE_H
#define CONFIGURATION_EVENTD_BUS_SURFACE_H

#include "bus_source.h"
#include "peers.h"
#include "registry.h"

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace eventd {

using les::bus::SdBusMessagePtr;
using les::bus::SdBusSlotPtr;

enum class Method { declare, send, send_batch, undeclare };

class BusSurface {
 public:
  // Registers the service on bus (started, not yet owning the name);
  // nullptr and *error (a negative errno) when that fails.
  static std::unique_ptr<BusSurface> create(sd_bus *bus, const Limits &limits, int *error);
  ~BusSurface() = default;
  BusSurface(const BusSurface &) = delete;
  BusSurface &operator=(const BusSurface &) = delete;

  // Drops every call still waiting (the service is going away), the
  // credentials asked for and every object.
  void shut_down();

  // For the C entry points of bus_vtables.h and sd-bus's callbacks.
  int call(sd_bus_message *call, Method method);
  int precheck(sd_bus_message *call);
  int precheck_declaration(sd_bus_message *call);
  int find(const char *path, void **found) const;
  int enumerate(char ***nodes) const;
  int credentials(sd_bus_message *reply, const std::string &peer);
  int name_owner_changed(sd_bus_message *signal);

  // The userdata of a GetConnectionCredentials call.
  struct CredentialsRequest {
    BusSurface *surface;
    std::string peer;
    SdBusSlotPtr slot;
  };

 private:
  struct Waiting {
    SdBusMessagePtr call;
    Method method;
  };

  BusSurface(sd_bus *bus, const Limits &limits);
  int register_service();

  void run(sd_bus_message *call, Method method, const std::string &sender, const Credentials &credentials);
  void ask_credentials(const std::string &peer);
  void refuse_waiting(const std::string &peer, const char *error, const char *message);
  void declare(sd_bus_message *call, const std::string &sender, const Credentials &credentials);
  void send(sd_bus_message *call, const std::string &sender);
  void send_batch(sd_bus_message *call, const std::string &sender);
  Outcome read_batch(sd_bus_message *call, const std::string &sender);
  void emit_batch();
  void reply_batch(sd_bus_message *call);
  void undeclare(sd_bus_message *call, const std::string &sender);
  void peer_left(const std::string &peer);

  Outcome read_values(sd_bus_message *call);
  Outcome emit_event(const Declaration &declaration, const Entry *entries, std::size_t count);
  void withdraw(const Declaration &declaration);
  int managed_objects(sd_bus_message *call);

  sd_bus *bus_;  // owned by the caller, outlives the surface
  Registry registry_;
  Peers<Waiting> peers_;
  std::unordered_map<std::string, std::unique_ptr<CredentialsRequest>> requests_;
  std::vector<SdBusSlotPtr> slots_;  // matches, vtables, the enumerator, the object manager
  // Per-call scratch, reused so that a send allocates nothing.
  std::vector<Entry> values_;
  std::vector<Entry> event_;
  struct Batched {
    std::uint32_t index;  // in the batch
    const Declaration *declaration;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Batched> batch_;
  std::vector<std::pair<std::uint32_t, Outcome>> batch_refused_;  // by index
};

}  // namespace eventd

#endif  // CONFIGURATION_EVENTD_BUS_SURFACE_H
