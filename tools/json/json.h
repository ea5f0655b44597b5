/* SPDX-License-Identifier: MIT */
// The tools' one JSON writer: the bridge's payloads, monitor --json and
// decode --json. Everything it writes is valid UTF-8, whatever the bytes
// it is given (see docs/receivers.md, "JSON strings").
#ifndef CONFIGURATION_EVENT_TOOLS_JSON_H
#define CONFIGURATION_EVENT_TOOLS_JSON_H

#include <cstddef>
#include <string>
#include <string_view>

namespace json {

// text as a JSON string: '"', '\\' and U+0000 to U+001F escaped (\n \r
// \t \b \f, others \u00XX), DEL and other characters as they are, and
// each byte outside well-formed UTF-8 (an overlong form, a surrogate,
// above U+10FFFF, cut short) as U+FFFD, one for each byte.
void append_string(std::string &out, std::string_view text);

// The length of the well-formed UTF-8 sequence of two to four bytes that
// begins at from (before end), 0 if none begins there.
std::size_t utf8_sequence_length(const char *from, const char *end);

// The JSON before a value (e.g. ",\"id\":"), then text as a string.
inline void append_field(std::string &out, std::string_view before, std::string_view text) {
  out += before;
  append_string(out, text);
}

// {"key":"value",...} in the order of pairs, a range of pairs of strings.
template <typename Pairs>
void append_object(std::string &out, const Pairs &pairs) {
  out += '{';
  bool first = true;
  for (const auto &[key, value] : pairs) {
    if (!first) out += ',';
    first = false;
    append_string(out, key);
    out += ':';
    append_string(out, value);
  }
  out += '}';
}

}  // namespace json

#endif  // CONFIGURATION_EVENT_TOOLS_JSON_H
