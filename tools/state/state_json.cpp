// SPDX-License-Identifier: MIT
#include "state_json.h"

#include "json.h"  // tools/json

namespace state {
namespace {

// Writes a source's entries as one JSON object by appending to a single string. state_json() lays
// down the source's names, sequence and time, then walks the entries in the map's order and has
// append_entry() add each one. Names, ids and other text go through the json helpers, while
// numbers are appended directly.
void append_entry(std::string &out, const std::string &id, const Entry &entry) {
  json::append_field(out, "{\"id\":", id);
  json::append_field(out, ",\"state\":", state_name(entry.state));
  out += ",\"settings\":";
  json::append_object(out, entry.settings);
  if (entry.type) json::append_field(out, ",\"type\":", *entry.type);
  out += ",\"sequence\":" + std::to_string(entry.sequence);
  json::append_field(out, ",\"changed\":", tools_common::iso_time(entry.changed_us));
  out += '}';
}

}  // namespace

std::string state_json(const tools_common::SourceNames &names, const SourceState &source) {
  std::string out;
  out.reserve(128 + source.entries().size() * 128);
  json::append_field(out, "{\"source\":{\"service\":", names.service);
  json::append_field(out, ",\"object\":", names.object);
  json::append_field(out, ",\"interface\":", names.interface);
  out += "},\"sequence\":" + std::to_string(source.sequence());
  json::append_field(out, ",\"updated\":", tools_common::iso_time(source.updated_us()));
  out += ",\"entries\":[";
  for (const auto &[id, entry] : source.entries()) {
    // The bracket is last only before the first entry, since each entry ends in a brace.
    if (out.back() != '[') out += ',';
    append_entry(out, id, entry);
  }
  out += ']';
  if (source.dropped() > 0) out += ",\"dropped\":" + std::to_string(source.dropped());
  out += '}';
  return out;
}

}  // namespace state
