/* SPDX-License-Identifier: MIT */
// Topic levels made from outside names, and back: the bridge publishes a
// source under P/DEVICE/S/O/I, and whatever reads those topics (the
// recorder, history, the view) recovers the names from them. Also the
// one time format of every published document.
#ifndef CONFIGURATION_EVENT_TOOLS_TOPIC_H
#define CONFIGURATION_EVENT_TOOLS_TOPIC_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tools_common {

// The names of a source, unencoded.
struct SourceNames {
  std::string service;
  std::string object;
  std::string interface;
};

// One topic level holding name as it is, whatever its bytes: '%', '/',
// '+', '#', control characters (C0, DEL and C1) are percent-encoded
// ("%2F"), and an empty name is "%00", which no name can give (D-Bus
// strings hold no NUL). The result is never empty and never a wildcard.
std::string topic_level(std::string_view name);

// The name a topic level holds: the inverse of topic_level. False for
// text that topic_level does not make (a bad escape, a byte left
// unencoded that it encodes, an escape it does not write).
bool name_of_level(std::string_view level, std::string *name);

// "<service>/<object>/<interface>", each a topic level.
std::string source_topic(const SourceNames &names);

// The names of "<service>/<object>/<interface>"; false unless it is
// exactly three levels that name_of_level reads.
bool parse_source_topic(std::string_view topic, SourceNames *names);

// The time as ISO 8601 UTC with microseconds: "2026-12-23T23:31:15.123456Z".
std::string iso_time(std::int64_t real_time_us);

}  // namespace tools_common

#endif  // CONFIGURATION_EVENT_TOOLS_TOPIC_H
