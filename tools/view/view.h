/* SPDX-License-Identifier: MIT */
// configuration-event view: serves the fleet page and relays its
// MQTT-over-WebSocket to the broker.
#ifndef CONFIGURATION_EVENT_VIEW_VIEW_H
#define CONFIGURATION_EVENT_VIEW_VIEW_H

namespace configuration_event_tool {

// argv holds the arguments after "view". Returns the exit status.
int run_view(int argc, char **argv) noexcept;

}  // namespace configuration_event_tool

#endif  // CONFIGURATION_EVENT_VIEW_VIEW_H
