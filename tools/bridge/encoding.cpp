// SPDX-License-Identifier: MIT
#include "encoding.h"

#include "json.h"
#include "sorted_changes.h"

namespace bridge {
namespace {

// Builds the JSON text for one event and for one declaration's layout, each by appending to a
// single string. Punctuation and numbers are written directly, while names and values go through
// the json helpers. Both public functions write the source object the same way, so an event and
// its layout name their origin alike.
void append_source(std::string &out, const Declaration &declaration) {
  out += "{\"service\":";
  json::append_string(out, declaration.service);
  out += ",\"object\":";
  json::append_string(out, declaration.object);
  out += ",\"interface\":";
  json::append_string(out, declaration.interface);
  out += '}';
}

}  // namespace

std::string event_json(const Declaration &declaration, const Pairs &values, guint64 sequence, gint64 received_us) {
  std::string out;
  out.reserve(512);
  out += "{\"declaration\":";
  out += std::to_string(declaration.id);
  out += ",\"sequence\":";
  out += std::to_string(sequence);
  out += ",\"received\":\"";
  // The time goes between the quotes unescaped, so it must hold no character that JSON would
  // escape.
  out += iso_time(received_us);
  out += "\",\"source\":";
  append_source(out, declaration);
  out += ",\"values\":";
  json::append_object(out, values);
  // Without a change string the member is left out, not written as null or {}.
  if (const std::string *const changes = json::change_string_of(values)) {
    out += ",\"changes\":";
    json::append_object(out, json::SortedChanges{changes->c_str()});
  }
  out += '}';
  return out;
}

namespace {

void append_layout_entry(std::string &out, const follow::LayoutEntry &entry) {
  out += "{\"key\":";
  json::append_string(out, entry.key);
  out += ",\"value\":";
  json::append_string(out, entry.value);
  out += entry.fixed ? ",\"fixed\":true" : ",\"fixed\":false";
  out += ",\"namespace\":";
  json::append_string(out, entry.name_space);
  out += ",\"key_nice_name\":";
  json::append_string(out, entry.key_nice_name);
  out += ",\"value_nice_name\":";
  json::append_string(out, entry.value_nice_name);
  out += ",\"tags\":[";
  for (const std::string &tag : entry.tags) {
    // The last character shows whether a tag came before: after "[" no comma is due. Tags a and b
    // give ["a","b"], and no tags give [].
    if (out.back() != '[') out += ',';
    json::append_string(out, tag);
  }
  out += "]}";
}

}  // namespace

std::string layout_json(const Declaration &declaration) {
  std::string out = "{\"declaration\":" + std::to_string(declaration.id) + ",\"owner\":";
  json::append_string(out, declaration.owner);
  out += ",\"uid\":" + std::to_string(declaration.uid) + ",\"pid\":" + std::to_string(declaration.pid);
  out += ",\"source\":";
  append_source(out, declaration);
  out += ",\"layout\":[";
  for (const follow::LayoutEntry &entry : declaration.layout) {
    // A finished entry ends in "}", so only the first one finds "[" here.
    if (out.back() != '[') out += ',';
    append_layout_entry(out, entry);
  }
  out += "]}";
  return out;
}

}  // namespace bridge
