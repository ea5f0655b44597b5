/* SPDX-License-Identifier: MIT */
// configuration-event bridge: follows the event service daemon on a bus
// and publishes its declarations and events to an MQTT broker.
#ifndef CONFIGURATION_EVENT_BRIDGE_BRIDGE_H
#define CONFIGURATION_EVENT_BRIDGE_BRIDGE_H

namespace configuration_event_tool {

// argv holds the arguments after "bridge". Returns the exit status.
int run_bridge(int argc, char **argv) noexcept;

}  // namespace configuration_event_tool

#endif  // CONFIGURATION_EVENT_BRIDGE_BRIDGE_H
