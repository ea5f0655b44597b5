/* SPDX-License-Identifier: MIT */
// Whether a text is strict JSON (RFC 8259) before anything parses it: a
// lenient or recursive parser must never see hostile input.
#ifndef CONFIGURATION_EVENT_TOOLS_JSON_CHECK_H
#define CONFIGURATION_EVENT_TOOLS_JSON_CHECK_H

#include <cstddef>
#include <string_view>

namespace json {

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t max_nesting = 64;

// One value with optional whitespace around it: objects, arrays, strings
// (valid escapes, surrogate escapes in pairs, no raw control characters,
// well-formed UTF-8), numbers by the grammar, true, false, null; at most
// max_nesting deep. Linear in text's length, without recursion.
bool is_strict_json(std::string_view text);

}  // namespace json

#endif  // CONFIGURATION_EVENT_TOOLS_JSON_CHECK_H
