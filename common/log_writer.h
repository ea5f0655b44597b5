// SPDX-License-Identifier: MIT
// The programs' one way of logging: every GLib log record of the process,
// its libraries' included, goes to the journal with its fields when stderr
// is the journal, and otherwise as one line on stderr:
//   PROGRAM: MESSAGE            (message, info)
//   PROGRAM: warning: MESSAGE
//   PROGRAM: error: MESSAGE     (critical, error)
//   PROGRAM: debug: MESSAGE
// Debug and info records are dropped unless G_MESSAGES_DEBUG names their
// domain (or "all"), as GLib's own writer drops them.
#ifndef CONFIGURATION_EVENT_PROGRAM_LOG_WRITER_H
#define CONFIGURATION_EVENT_PROGRAM_LOG_WRITER_H

#include <glib.h>

#include <string>
#include <string_view>

namespace program_log {

// Once, first thing in main: GLib takes a writer only once. In the journal
// the records carry SYSLOG_IDENTIFIER, the program's name with "-" for
// each space (a syslog tag ends at a space).
void install(const char *program_name);

// The stderr line of one record, its newline included. Control characters
// in the message are escaped (\n, \xHH) so that a record stays one line.
std::string line(std::string_view program, GLogLevelFlags level, std::string_view message);

}  // namespace program_log

#endif  // CONFIGURATION_EVENT_PROGRAM_LOG_WRITER_H
