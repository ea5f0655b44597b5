/* SPDX-License-Identifier: MIT */
// configuration-event monitor: follows the event service on a bus and
// prints its declarations and events.
#ifndef CONFIGURATION_EVENT_TOOL_MONITOR_H
#define CONFIGURATION_EVENT_TOOL_MONITOR_H

namespace configuration_event_tool {

// argv holds the arguments after "monitor". Returns the exit status.
int run_monitor(int argc, char **argv) noexcept;

}  // namespace configuration_event_tool

#endif  // CONFIGURATION_EVENT_TOOL_MONITOR_H
