/* SPDX-License-Identifier: MIT */
// What configuration-event monitor prints: one line for each declaration
// that appears or is withdrawn and for each event header, one for each
// parsed change, in text or JSON. Everything comes from the bus, so text
// mode escapes whatever could break a line or fool a terminal, and JSON is
// always valid UTF-8 (tools/json/json.h).
#ifndef CONFIGURATION_EVENT_TOOL_MONITOR_OUTPUT_H
#define CONFIGURATION_EVENT_TOOL_MONITOR_OUTPUT_H

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

namespace configuration_event_tool::monitor_output {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Source {
  guint32 id = 0;
  std::string name;   // "service/object/interface" from the layout's fixed values
  std::string owner;  // the declaring connection's unique name
  guint32 uid = 0;
  guint32 pid = 0;
};

struct Event {
  guint64 number = 0;  // by arrival, from 1
  const Source *source = nullptr;
  Pairs values;   // as the signal lists them
  Pairs changes;  // parsed from "configuration_changes", sorted by key
};

std::string declared(const Source &source, bool as_json);
std::string withdrawn(const Source &source, bool as_json);
std::string event(const Event &event, bool as_json);

// Text mode: "\\" for a backslash, "\n" and "\t", "\xHH" for every other
// control byte, DEL, C1 control and byte that is not valid UTF-8; other
// UTF-8 stays as it is. Keys also escape "=" (so a line splits at its first
// "=") and header fields also escape spaces (so a header splits at spaces).
enum class Field { value, key, header_key, header_value };
void append_text(std::string &out, const std::string &bytes, Field field);

}  // namespace configuration_event_tool::monitor_output

#endif  // CONFIGURATION_EVENT_TOOL_MONITOR_OUTPUT_H
