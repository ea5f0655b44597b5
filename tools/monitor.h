// configuration-event monitor: prints configuration events from a bus.
#ifndef CONFIGURATION_EVENT_TOOL_MONITOR_H
#define CONFIGURATION_EVENT_TOOL_MONITOR_H

#include <string>

namespace configuration_event_tool {

extern const char *const monitor_help;

// argv holds the arguments after "monitor". Returns the exit status.
int run_monitor(int argc, char **argv) noexcept;

// The tool's JSON string writer (configuration_event_tool.cpp).
void append_json_string(std::string &out, const char *text);

}  // namespace configuration_event_tool

#endif  // CONFIGURATION_EVENT_TOOL_MONITOR_H
