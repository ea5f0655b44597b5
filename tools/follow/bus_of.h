// SPDX-License-Identifier: MIT
// The bus a command line chose, as the follower connects to it.
#ifndef CONFIGURATION_EVENT_FOLLOW_BUS_OF_H
#define CONFIGURATION_EVENT_FOLLOW_BUS_OF_H

#include "command_line.h"  // common/
#include "follower.h"

namespace follow {

inline BusChoice bus_of(const command_line::Bus &bus) {
  switch (bus.kind) {
    case command_line::BusKind::session: return {Bus::session, {}};
    case command_line::BusKind::address: return {Bus::address, bus.address};
    case command_line::BusKind::system: break;
  }
  return {Bus::system, {}};
}

}  // namespace follow

#endif  // CONFIGURATION_EVENT_FOLLOW_BUS_OF_H
