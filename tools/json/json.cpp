// SPDX-License-Identifier: MIT
#include "json.h"

namespace json {
namespace {

constexpr char replacement[] = "\xef\xbf\xbd";  // U+FFFD in UTF-8

bool is_plain_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

// The bytes a lead byte begins and the range its second byte must be in,
// by RFC 3629: the narrower ranges after E0, ED, F0 and F4 shut out
// overlong forms, surrogates and what lies above U+10FFFF.
struct Lead {
  std::size_t length;  // 0: no sequence begins with it
  unsigned char low;
  unsigned char high;
};

Lead lead_of(unsigned char byte) {
  if (byte >= 0xc2 && byte <= 0xdf) return {2, 0x80, 0xbf};
  if (byte == 0xe0) return {3, 0xa0, 0xbf};
  if (byte == 0xed) return {3, 0x80, 0x9f};
  if (byte >= 0xe1 && byte <= 0xef) return {3, 0x80, 0xbf};
  if (byte == 0xf0) return {4, 0x90, 0xbf};
  if (byte >= 0xf1 && byte <= 0xf3) return {4, 0x80, 0xbf};
  if (byte == 0xf4) return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xc0) == 0x80; }

void append_escape(std::string &out, unsigned char byte) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  out += "\\u00";
  out += hex[byte >> 4];
  out += hex[byte & 0xf];
}

}  // namespace

std::size_t utf8_sequence_length(const char *from, const char *end) {
  const Lead lead = lead_of(static_cast<unsigned char>(*from));
  if (lead.length == 0 || static_cast<std::size_t>(end - from) < lead.length) return 0;
  const auto second = static_cast<unsigned char>(from[1]);
  if (second < lead.low || second > lead.high) return 0;
  for (std::size_t index = 2; index < lead.length; ++index)
    if (!is_continuation(from[index])) return 0;
  return lead.length;
}

// Copies runs of what needs no change at once; only escapes and bytes
// outside well-formed UTF-8 break a run.
void append_string(std::string &out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char *const end = text.data() + text.size();
  const char *run = text.data();
  for (const char *at = run; at < end;) {
    const auto byte = static_cast<unsigned char>(*at);
    if (is_plain_ascii(byte)) {
      ++at;
      continue;
    }
    const std::size_t length = byte >= 0x80 ? utf8_sequence_length(at, end) : 0;
    if (length > 0) {
      at += length;
      continue;
    }
    out.append(run, at);
    if (byte < 0x80) append_escape(out, byte);
    else out += replacement;
    run = ++at;
  }
  out.append(run, end);
  out += '"';
}

}  // namespace json
