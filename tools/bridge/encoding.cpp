#include "encoding.h"

#include "json.h"
#include "sorted_changes.h"

#include <cstdio>

namespace bridge {
namespace {

bool needs_percent(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f || byte == '%' || byte == '/' || byte == '+' || byte == '#';
}

void append_percent(std::string &out, unsigned char byte) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[byte >> 4];
  out += hex[byte & 0xf];
}

void append_source(std::string &out, const Declaration &declaration) {
  out += "{\"service\":";
  json::append_string(out, declaration.service);
  out += ",\"object\":";
  json::append_string(out, declaration.object);
  out += ",\"interface\":";
  json::append_string(out, declaration.interface);
  out += '}';
}

// MQTT clients refuse these in topics although D-Bus strings may hold them.
bool refused_in_topics(gunichar character) {
  return (character >= 0x80 && character <= 0x9f) || (character >= 0xfdd0 && character <= 0xfdef) ||
         (character & 0xfffe) == 0xfffe;
}

}  // namespace

std::string topic_level(std::string_view name) {
  if (name.empty()) return "%00";
  std::string out;
  out.reserve(name.size());
  for (std::size_t index = 0; index < name.size();) {
    const auto byte = static_cast<unsigned char>(name[index]);
    if (byte < 0x80) {
      if (needs_percent(byte)) append_percent(out, byte);
      else out += name[index];
      ++index;
      continue;
    }
    const char *const at = name.data() + index;
    const gchar *const next = g_utf8_find_next_char(at, name.data() + name.size());
    const std::size_t size = next != nullptr ? static_cast<std::size_t>(next - at) : name.size() - index;
    const gunichar character = g_utf8_get_char_validated(at, static_cast<gssize>(size));
    const bool encode = character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2) ||
                        refused_in_topics(character);
    for (std::size_t offset = 0; offset < size; ++offset) {
      if (encode) append_percent(out, static_cast<unsigned char>(at[offset]));
      else out += at[offset];
    }
    index += size;
  }
  return out;
}

std::string source_topic(const Declaration &declaration) {
  return topic_level(declaration.service) + '/' + topic_level(declaration.object) + '/' +
         topic_level(declaration.interface);
}

std::string iso_time(gint64 real_time_us) {
  const time_t seconds = static_cast<time_t>(real_time_us / G_USEC_PER_SEC);
  const long micro = static_cast<long>(real_time_us % G_USEC_PER_SEC);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micro);
  return text;
}

std::string event_json(const Declaration &declaration, const Pairs &values, guint64 sequence, gint64 received_us) {
  std::string out;
  out.reserve(512);
  out += "{\"declaration\":";
  out += std::to_string(declaration.id);
  out += ",\"sequence\":";
  out += std::to_string(sequence);
  out += ",\"received\":\"";
  out += iso_time(received_us);
  out += "\",\"source\":";
  append_source(out, declaration);
  out += ",\"values\":";
  json::append_object(out, values);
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
    if (out.back() != '[') out += ',';
    append_layout_entry(out, entry);
  }
  out += "]}";
  return out;
}

}  // namespace bridge
