// The change string text: writer and parser.
//
// Header-only so that the command-line tool writes change strings with the
// very code the library uses, without a handle: the handle keeps its text
// private and the library exports only the C API.
//
// Escaping matches g_strescape(s, NULL) byte for byte, except that the writer
// escapes "=" inside keys as \075 so that the reader's split at the first raw
// "=" finds the right one. Unescaping matches g_strcompress byte for byte.
#ifndef CONFIGURATION_EVENT_CHANGE_STRING_FORMAT_H
#define CONFIGURATION_EVENT_CHANGE_STRING_FORMAT_H

#include <glib.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace configuration_event::change_string {
namespace detail {

// Bytes that take a letter after the backslash; every other escaped byte
// takes three octal digits.
constexpr char letter_escape(unsigned char byte) noexcept {
  switch (byte) {
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    case '"': return '"';
    case '\\': return '\\';
    default: return '\0';
  }
}

constexpr bool escaped_in_values(unsigned char byte) noexcept {
  return byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\';
}

template <bool IsKey>
constexpr bool needs_escape(unsigned char byte) noexcept {
  return escaped_in_values(byte) || (IsKey && byte == '=');
}

// Bytes each escaped byte adds beyond itself.
template <bool IsKey>
constexpr std::size_t extra_width(unsigned char byte) noexcept {
  if (!needs_escape<IsKey>(byte)) return 0;
  return letter_escape(byte) != '\0' ? 1 : 3;
}

template <bool IsKey>
constexpr std::array<guint8, 256> make_extra_widths() noexcept {
  std::array<guint8, 256> widths{};
  for (std::size_t byte = 0; byte < widths.size(); ++byte)
    widths[byte] = static_cast<guint8>(extra_width<IsKey>(static_cast<unsigned char>(byte)));
  return widths;
}

template <bool IsKey>
inline constexpr std::array<guint8, 256> extra_widths = make_extra_widths<IsKey>();

// Word-at-a-time scanning. uintptr_t is the machine word on both 64-bit
// hosts and 32-bit ARM targets.
using Word = std::uintptr_t;
constexpr Word ones = ~Word{0} / 0xFF;
constexpr Word highs = ones * 0x80;

inline Word load(const char *bytes) noexcept {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// High bit of each byte of low7 (high bits clear) that equals byte. The
// additions cannot carry across bytes, so the result is exact per byte.
constexpr Word bytes_equal(Word low7, unsigned char byte) noexcept {
  const Word difference = low7 ^ (ones * byte);
  return ~((difference + ~highs) | difference) & highs;
}

// Non-zero exactly when some byte of the word needs escaping.
template <bool IsKey>
constexpr Word escape_mask(Word word) noexcept {
  const Word low7 = word & ~highs;
  const Word at_least_space = low7 + ones * (0x80 - 0x20);
  const Word is_delete = low7 + ones;
  Word mask = word | ~at_least_space | is_delete | bytes_equal(low7, '"') | bytes_equal(low7, '\\');
  if constexpr (IsKey) mask |= bytes_equal(low7, '=');
  return mask & highs;
}

template <bool IsKey>
std::size_t escaped_length(const char *text, std::size_t length) noexcept {
  std::size_t total = length;
  std::size_t index = 0;
  for (; index + sizeof(Word) <= length; index += sizeof(Word)) {
    if (escape_mask<IsKey>(load(text + index)) == 0) continue;
    for (std::size_t byte = index; byte < index + sizeof(Word); ++byte)
      total += extra_widths<IsKey>[static_cast<unsigned char>(text[byte])];
  }
  for (; index < length; ++index) total += extra_widths<IsKey>[static_cast<unsigned char>(text[index])];
  return total;
}

inline char *write_escape(char *out, unsigned char byte) noexcept {
  *out++ = '\\';
  const char letter = letter_escape(byte);
  if (letter != '\0') {
    *out++ = letter;
    return out;
  }
  *out++ = static_cast<char>('0' + ((byte >> 6) & 7));
  *out++ = static_cast<char>('0' + ((byte >> 3) & 7));
  *out++ = static_cast<char>('0' + (byte & 7));
  return out;
}

// Copies plain runs in bulk and escapes the bytes between them.
template <bool IsKey>
class EscapingCopy {
 public:
  EscapingCopy(const char *text, char *out) noexcept : text_{text}, out_{out} {}

  void bytes(std::size_t from, std::size_t to) noexcept {
    for (std::size_t index = from; index < to; ++index) {
      const auto byte = static_cast<unsigned char>(text_[index]);
      if (!needs_escape<IsKey>(byte)) continue;
      flush(index);
      out_ = write_escape(out_, byte);
      run_start_ = index + 1;
    }
  }

  char *finish(std::size_t length) noexcept {
    flush(length);
    return out_;
  }

 private:
  void flush(std::size_t to) noexcept {
    std::memcpy(out_, text_ + run_start_, to - run_start_);
    out_ += to - run_start_;
  }

  const char *text_;
  char *out_;
  std::size_t run_start_ = 0;
};

template <bool IsKey>
char *write_escaped(char *out, const char *text, std::size_t length, std::size_t escaped) noexcept {
  if (escaped == length) {
    std::memcpy(out, text, length);
    return out + length;
  }
  EscapingCopy<IsKey> copy{text, out};
  std::size_t index = 0;
  for (; index + sizeof(Word) <= length; index += sizeof(Word))
    if (escape_mask<IsKey>(load(text + index)) != 0) copy.bytes(index, index + sizeof(Word));
  copy.bytes(index, length);
  return copy.finish(length);
}

// The byte after a backslash; returns where the escape ends. Octal values
// above 0377 keep their low eight bits, as g_strcompress does.
inline const char *unescape_one(const char *from, const char *end, char *&out) noexcept {
  if (*from < '0' || *from > '7') {
    switch (*from) {
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'v': *out++ = '\v'; break;
      default: *out++ = *from; break;
    }
    return from + 1;
  }
  unsigned value = 0;
  const char *digit = from;
  for (; digit < end && digit < from + 3 && *digit >= '0' && *digit <= '7'; ++digit)
    value = value * 8 + static_cast<unsigned>(*digit - '0');
  *out++ = static_cast<char>(value & 0xFF);
  return digit;
}

// g_strcompress of [begin, end), in a new string. A lone backslash at the end
// ends the text there.
inline gchar *unescape(const char *begin, const char *end) noexcept {
  const auto length = static_cast<std::size_t>(end - begin);
  auto *const result = static_cast<gchar *>(g_malloc(length + 1));
  char *out = result;
  const char *from = begin;
  while (from < end) {
    const auto *const backslash = static_cast<const char *>(std::memchr(from, '\\', end - from));
    const char *const run_end = backslash != nullptr ? backslash : end;
    std::memcpy(out, from, run_end - from);
    out += run_end - from;
    if (backslash == nullptr || backslash + 1 == end) break;
    from = unescape_one(backslash + 1, end, out);
  }
  *out = '\0';
  return result;
}

// A quote is escaped when an odd run of backslashes stands right before it;
// an even run is escaped backslashes, as at the end of the value C:\temp\.
inline bool is_escaped(const char *begin, const char *quote) noexcept {
  const char *run = quote;
  while (run > begin && run[-1] == '\\') --run;
  return ((quote - run) & 1) != 0;
}

inline const char *next_delimiter(const char *from) noexcept {
  const char *quote = std::strchr(from, '"');
  while (quote != nullptr && is_escaped(from, quote)) quote = std::strchr(quote + 1, '"');
  return quote;
}

inline void insert_pair(GHashTable &table, const char *begin, const char *end) noexcept {
  const auto *const equals = static_cast<const char *>(std::memchr(begin, '=', end - begin));
  if (equals == nullptr || equals == begin) return;
  g_hash_table_insert(&table, unescape(begin, equals), unescape(equals + 1, end));
}

}  // namespace detail

// Appends one pair, preceded by a space unless text is empty.
inline void append_pair(GString &text, const gchar *key, const gchar *value) noexcept {
  const std::size_t key_length = std::strlen(key);
  const std::size_t value_length = std::strlen(value);
  const std::size_t key_escaped = detail::escaped_length<true>(key, key_length);
  const std::size_t value_escaped = detail::escaped_length<false>(value, value_length);
  const std::size_t start = text.len;
  const std::size_t separator = start > 0 ? 1 : 0;
  g_string_set_size(&text, start + separator + key_escaped + value_escaped + 3);

  char *out = text.str + start;
  if (separator != 0) *out++ = ' ';
  *out++ = '"';
  out = detail::write_escaped<true>(out, key, key_length, key_escaped);
  *out++ = '=';
  out = detail::write_escaped<false>(out, value, value_length, value_escaped);
  *out = '"';
}

// Parses text into a new table owning its keys and values; NULL gives an
// empty table.
inline GHashTable *parse(const gchar *text) noexcept {
  GHashTable *const table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  if (text == nullptr) return table;
  const char *from = text;
  for (;;) {
    const char *const open = detail::next_delimiter(from);
    if (open == nullptr) break;
    const char *const close = detail::next_delimiter(open + 1);
    if (close == nullptr) break;
    detail::insert_pair(*table, open + 1, close);
    from = close + 1;
  }
  return table;
}

}  // namespace configuration_event::change_string

#endif  // CONFIGURATION_EVENT_CHANGE_STRING_FORMAT_H
