/* SPDX-License-Identifier: MIT */
// configuration-event record: subscribes to the bridges' topics and writes
// every event, and each retained document's latest version, to the
// database.
#ifndef CONFIGURATION_EVENT_RECORD_RECORDER_H
#define CONFIGURATION_EVENT_RECORD_RECORDER_H

namespace configuration_event_tool {

// argv holds the arguments after "record". Returns the exit status.
int run_record(int argc, char **argv) noexcept;

}  // namespace configuration_event_tool

#endif  // CONFIGURATION_EVENT_RECORD_RECORDER_H
