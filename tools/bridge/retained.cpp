#include "retained.h"

#include "encoding.h"
#include "json.h"  // tools/json

namespace bridge {
namespace {

void append_field(std::string &out, const char *name, std::string_view text) {
  out += name;
  json::append_string(out, text);
}

void append_entry(std::string &out, const std::string &id, const state::Entry &entry) {
  append_field(out, "{\"id\":", id);
  append_field(out, ",\"state\":", state::state_name(entry.state));
  out += ",\"settings\":";
  json::append_object(out, entry.settings);
  if (entry.type) append_field(out, ",\"type\":", *entry.type);
  out += ",\"sequence\":" + std::to_string(entry.sequence);
  append_field(out, ",\"changed\":", iso_time(entry.changed_us));
  out += '}';
}

}  // namespace

std::string state_json(const SourceNames &names, const state::SourceState &source) {
  std::string out;
  out.reserve(128 + source.entries().size() * 128);
  append_field(out, "{\"source\":{\"service\":", names.service);
  append_field(out, ",\"object\":", names.object);
  append_field(out, ",\"interface\":", names.interface);
  out += "},\"sequence\":" + std::to_string(source.sequence());
  append_field(out, ",\"updated\":", iso_time(source.updated_us()));
  out += ",\"entries\":[";
  for (const auto &[id, entry] : source.entries()) {
    if (out.back() != '[') out += ',';
    append_entry(out, id, entry);
  }
  out += ']';
  if (source.dropped() > 0) out += ",\"dropped\":" + std::to_string(source.dropped());
  out += '}';
  return out;
}

std::string device_json(const DeviceInfo &device) {
  std::string out;
  append_field(out, "{\"device\":", device.device);
  append_field(out, ",\"version\":", device.version);
  append_field(out, ",\"host\":", device.host);
  append_field(out, ",\"connected\":", iso_time(device.connected_us));
  append_field(out, ",\"published\":", iso_time(device.published_us));
  out += '}';
  return out;
}

}  // namespace bridge
