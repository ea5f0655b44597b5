// SPDX-License-Identifier: MIT
// The monitor's lines, in text and JSON (see monitor_output.h).
#include "monitor_output.h"

#include "json.h"

#include <cstdio>

namespace configuration_event_tool::monitor_output {

namespace {

// Formats declarations, withdrawals and events, either as one JSON object on a line or as text,
// where an event's header line is followed by one indented line for each parsed change. Names,
// keys and values in text pass through append_text(), which walks their bytes as UTF-8 and escapes
// those that could end a line or pass for a separator; the JSON side leaves escaping to the json
// functions. The results are returned as strings, with the final newline included.
void append_hex(std::string &out, const char *format, unsigned byte) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, byte);
  out += escape;
}

bool is_c1_control(gunichar character) { return character >= 0x80 && character <= 0x9f; }

void append_text_ascii(std::string &out, char byte, Field field) {
  const auto code = static_cast<unsigned char>(byte);
  const bool is_key = field == Field::key || field == Field::header_key;
  const bool in_header = field == Field::header_key || field == Field::header_value;
  // Doubling the backslash keeps the escapes unambiguous: a newline comes out as \n, while a
  // backslash followed by an n comes out as \\n.
  if (byte == '\\') {
    out += "\\\\";
  } else if (byte == '\n') {
    out += "\\n";
  } else if (byte == '\t') {
    out += "\\t";
  } else if (code < 0x20 || code == 0x7f || (is_key && byte == '=') || (in_header && byte == ' ')) {
    append_hex(out, "\\x%02x", code);
  } else {
    out += byte;
  }
}

// Calls ascii(byte) for each ASCII byte, wide(bytes, length, character) for
// each other valid UTF-8 character and invalid(byte) for each byte that is
// not part of valid UTF-8.
template <typename Ascii, typename Wide, typename Invalid>
void walk_utf8(const std::string &bytes, Ascii ascii, Wide wide, Invalid invalid) {
  const char *from = bytes.data();
  const char *const end = from + bytes.size();
  while (from < end) {
    const gchar *valid_end = nullptr;
    // Sets valid_end to the first byte that is not valid, or to end. Everything before it can be
    // stepped through by whole characters without checking bounds again.
    g_utf8_validate_len(from, static_cast<gsize>(end - from), &valid_end);
    while (from < valid_end) {
      if (static_cast<unsigned char>(*from) < 0x80) {
        ascii(*from++);
        continue;
      }
      const char *const next = g_utf8_next_char(from);
      wide(from, static_cast<std::size_t>(next - from), g_utf8_get_char(from));
      from = next;
    }
    // Takes one byte and validates again from the next, so each round moves on and good text after
    // a bad byte is kept. A NUL also stops the validation and is reported here; append_text()
    // writes it as \x00.
    if (from < end) invalid(static_cast<unsigned char>(*from++));
  }
}

void append_text_pairs(std::string &out, const Pairs &pairs) {
  for (const auto &[key, value] : pairs) {
    out += "  ";
    append_text(out, key, Field::key);
    out += '=';
    append_text(out, value, Field::value);
    out += '\n';
  }
}

bool is_raw_change_text(const std::string &key) {
  return key == "configuration_changes" || key == "configuration_data";
}

std::string declared_text(const Source &source) {
  std::string out = "declared " + std::to_string(source.id) + ": ";
  append_text(out, source.name, Field::header_value);
  out += " by ";
  append_text(out, source.owner, Field::header_value);
  out += " (uid " + std::to_string(source.uid) + ", pid " + std::to_string(source.pid) + ")\n";
  return out;
}

std::string declared_json(const Source &source) {
  std::string out = "{\"declared\":" + std::to_string(source.id) + ",\"source\":";
  json::append_string(out, source.name);
  out += ",\"owner\":";
  json::append_string(out, source.owner);
  out += ",\"uid\":" + std::to_string(source.uid) + ",\"pid\":" + std::to_string(source.pid) + "}\n";
  return out;
}

std::string event_text(const Event &event) {
  std::string out =
      "event " + std::to_string(event.number) + " from " + std::to_string(event.source->id) + ":";
  for (const auto &[key, value] : event.values) {
    // The header leaves out the raw strings, as the parsed changes follow on lines of their own.
    // event_json() keeps them among the values.
    if (is_raw_change_text(key)) continue;
    out += ' ';
    append_text(out, key, Field::header_key);
    out += '=';
    append_text(out, value, Field::header_value);
  }
  out += '\n';
  // With number 3, id 7, the value a=b and the change k=v, the result is "event 3 from 7: a=b" and
  // then "  k=v" on the next line.
  append_text_pairs(out, event.changes);
  return out;
}

std::string event_json(const Event &event) {
  std::string out = "{\"event\":" + std::to_string(event.number) +
                    ",\"declaration\":" + std::to_string(event.source->id) + ",\"source\":";
  json::append_string(out, event.source->name);
  out += ",\"values\":";
  json::append_object(out, event.values);
  out += ",\"changes\":";
  json::append_object(out, event.changes);
  out += "}\n";
  return out;
}

}  // namespace

void append_text(std::string &out, const std::string &bytes, Field field) {
  walk_utf8(
      bytes, [&](char byte) { append_text_ascii(out, byte, field); },
      [&](const char *character, std::size_t length, gunichar code) {
        // These control characters are valid UTF-8, yet a terminal may act on them, so their bytes
        // are written out one by one: U+0085 is c2 85 and becomes \xc2\x85.
        if (!is_c1_control(code)) {
          out.append(character, length);
          return;
        }
        for (std::size_t index = 0; index < length; ++index)
          append_hex(out, "\\x%02x", static_cast<unsigned char>(character[index]));
      },
      [&](unsigned char byte) { append_hex(out, "\\x%02x", byte); });
}

std::string declared(const Source &source, bool as_json) {
  return as_json ? declared_json(source) : declared_text(source);
}

std::string withdrawn(const Source &source, bool as_json) {
  if (as_json) {
    std::string out = "{\"withdrawn\":" + std::to_string(source.id) + ",\"source\":";
    json::append_string(out, source.name);
    return out + "}\n";
  }
  std::string out = "withdrawn " + std::to_string(source.id) + ": ";
  append_text(out, source.name, Field::header_value);
  return out + '\n';
}

std::string event(const Event &event, bool as_json) {
  return as_json ? event_json(event) : event_text(event);
}

}  // namespace configuration_event_tool::monitor_output
