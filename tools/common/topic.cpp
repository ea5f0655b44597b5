// SPDX-License-Identifier: MIT
#include "topic.h"

#include <glib.h>

#include <cstdio>
#include <ctime>

namespace tools_common {
namespace {

// Turns names into MQTT topic levels and back, and formats times for published documents. Encoding
// walks a name character by character and percent-encodes what a level may not hold. Decoding
// undoes the escapes, then encodes the result again and accepts the level only if it comes out
// identical, so a change to the encoding rules also changes which levels can be read. Source
// topics join three such levels with slashes.
bool needs_percent(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f || byte == '%' || byte == '/' || byte == '+' || byte == '#';
}

void append_percent(std::string &out, unsigned char byte) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  // High four bits first: '/' is 0x2f and becomes "%2F".
  out += hex[byte >> 4];
  out += hex[byte & 0xf];
}

// MQTT clients refuse these in topics although D-Bus strings may hold them.
bool refused_in_topics(gunichar character) {
  // The last test matches the final two code points of each plane, such as U+FFFE, U+FFFF and
  // U+1FFFF.
  return (character >= 0x80 && character <= 0x9f) || (character >= 0xfdd0 && character <= 0xfdef) ||
         (character & 0xfffe) == 0xfffe;
}

int hex_digit(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;  // topic_level writes upper case only
}

// Accepts an upper-case escape of any byte, even one topic_level would leave alone; name_of_level
// does the stricter check.
bool percent_decode(std::string_view level, std::string *name) {
  name->clear();
  name->reserve(level.size());
  for (std::size_t index = 0; index < level.size(); ++index) {
    if (level[index] != '%') {
      *name += level[index];
      continue;
    }
    // Both digits must lie within the level: in "%2" index is 0 and size 2, so it is refused,
    // while "%2F" with size 3 passes.
    if (index + 2 >= level.size()) return false;
    const int high = hex_digit(level[index + 1]);
    const int low = hex_digit(level[index + 2]);
    if (high < 0 || low < 0) return false;
    *name += static_cast<char>(high << 4 | low);
    index += 2;
  }
  return true;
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
    // Steps over the lead byte and the continuation bytes after it. NULL means the end was
    // reached, so the run takes all the remaining bytes.
    const gchar *const next = g_utf8_find_next_char(at, name.data() + name.size());
    const std::size_t size = next != nullptr ? static_cast<std::size_t>(next - at) : name.size() - index;
    const gunichar character = g_utf8_get_char_validated(at, static_cast<gssize>(size));
    // GLib returns -1 for an invalid sequence and -2 for an incomplete one.
    const bool encode = character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2) ||
                        refused_in_topics(character);
    // One decision covers the whole run: U+0085, bytes C2 85, becomes "%C2%85", while an accepted
    // character is copied byte by byte.
    for (std::size_t offset = 0; offset < size; ++offset) {
      if (encode) append_percent(out, static_cast<unsigned char>(at[offset]));
      else out += at[offset];
    }
    index += size;
  }
  return out;
}

bool name_of_level(std::string_view level, std::string *name) {
  // Must come before the general path, which refuses a decoded NUL.
  if (level == "%00") {
    name->clear();
    return true;
  }
  // One level has one spelling: whatever topic_level would not write back
  // the same (a NUL, "%41" for "A", a raw '+') is not a level of ours.
  std::string decoded;
  if (!percent_decode(level, &decoded) || decoded.empty() || decoded.find('\0') != std::string::npos ||
      topic_level(decoded) != level)
    return false;
  *name = std::move(decoded);
  return true;
}

std::string source_topic(const SourceNames &names) {
  // topic_level encodes '/', so the two separators are the only slashes; parse_source_topic relies
  // on this to split the names again.
  return topic_level(names.service) + '/' + topic_level(names.object) + '/' + topic_level(names.interface);
}

bool parse_source_topic(std::string_view topic, SourceNames *names) {
  // Exactly two slashes are needed: "a/b" and "a/b/c/d" both fail. An empty level fails later, in
  // name_of_level.
  const std::size_t first = topic.find('/');
  if (first == std::string_view::npos) return false;
  const std::size_t second = topic.find('/', first + 1);
  if (second == std::string_view::npos || topic.find('/', second + 1) != std::string_view::npos) return false;
  // Filled aside, so *names stays untouched when one of the levels is refused.
  SourceNames read;
  if (!name_of_level(topic.substr(0, first), &read.service) ||
      !name_of_level(topic.substr(first + 1, second - first - 1), &read.object) ||
      !name_of_level(topic.substr(second + 1), &read.interface))
    return false;
  *names = std::move(read);
  return true;
}

namespace {

// Where time_t has 32 bits (armhf), GLib's calendar, which takes 64-bit
// seconds: years 1 to 9999, as the times the tools read.
bool utc_of(std::int64_t seconds, struct tm *utc) {
  if constexpr (sizeof(time_t) >= sizeof(std::int64_t)) {
    const time_t wide = static_cast<time_t>(seconds);
    return gmtime_r(&wide, utc) != nullptr;
  }
  GDateTime *const time = g_date_time_new_from_unix_utc(seconds);
  if (time == nullptr) return false;
  // struct tm counts years from 1900 and months from 0, GDateTime counts months from 1.
  utc->tm_year = g_date_time_get_year(time) - 1900;
  utc->tm_mon = g_date_time_get_month(time) - 1;
  utc->tm_mday = g_date_time_get_day_of_month(time);
  utc->tm_hour = g_date_time_get_hour(time);
  utc->tm_min = g_date_time_get_minute(time);
  utc->tm_sec = g_date_time_get_second(time);
  g_date_time_unref(time);
  return true;
}

}  // namespace

std::string iso_time(std::int64_t real_time_us) {
  // Floored, so that a time before the epoch keeps its microseconds positive.
  const std::int64_t remainder = real_time_us % G_USEC_PER_SEC;
  // Division truncates toward zero, so a negative remainder needs one second less: -1 gives second
  // -1 and microsecond 999999, printed as 1969-12-31T23:59:59.999999Z.
  const std::int64_t floor_seconds = real_time_us / G_USEC_PER_SEC - (remainder < 0 ? 1 : 0);
  const long micro = static_cast<long>(remainder < 0 ? remainder + G_USEC_PER_SEC : remainder);
  struct tm utc {};
  if (!utc_of(floor_seconds, &utc)) return "out-of-range";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micro);
  return text;
}

}  // namespace tools_common
