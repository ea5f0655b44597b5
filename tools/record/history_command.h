/* SPDX-License-Identifier: MIT */
// configuration-event history: what the recorder stored, listed, or each
// source's entries as of a time.
#ifndef CONFIGURATION_EVENT_RECORD_HISTORY_COMMAND_H
#define CONFIGURATION_EVENT_RECORD_HISTORY_COMMAND_H

namespace configuration_event_tool {

// argv holds the arguments after "history". Returns the exit status.
int run_history(int argc, char **argv) noexcept;

}  // namespace configuration_event_tool

#endif  // CONFIGURATION_EVENT_RECORD_HISTORY_COMMAND_H
