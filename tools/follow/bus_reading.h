/* SPDX-License-Identifier: MIT */
// The event service's messages read into plain data. Each function reads
// from the message's current position and returns a negative errno when
// the message does not hold what its signature promised.
#ifndef CONFIGURATION_EVENT_FOLLOW_BUS_READING_H
#define CONFIGURATION_EVENT_FOLLOW_BUS_READING_H

#include "declarations.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace follow {

// Declarations that lack their id or layout are left out, each with a warning.
struct ReadDeclarations {
  std::vector<Declaration> declarations;
  std::vector<std::string> warnings;
};

// GetManagedObjects' reply, a{oa{sa{sv}}}.
int read_listing(sd_bus_message *message, ReadDeclarations &read);
// InterfacesAdded, oa{sa{sv}}.
int read_added(sd_bus_message *message, ReadDeclarations &read);
// InterfacesRemoved, oas: whether it removes the declaration at path.
int read_removed(sd_bus_message *message, std::string &path, bool &declaration_removed);
// Event, ua{ss}.
int read_event(sd_bus_message *message, std::uint32_t &id, Pairs &values);

// "(ua{ss})", as GVariant spells a message's body type.
std::string body_type(sd_bus_message *message);

}  // namespace follow

#endif  // CONFIGURATION_EVENT_FOLLOW_BUS_READING_H
