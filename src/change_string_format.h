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

// What the writer puts out for one byte: up to four bytes, stored as one
// word so that plain and escaped bytes take the same branch-free path.
struct Escape {
  char bytes[4];
  guint8 width;
};

template <bool IsKey>
constexpr Escape escape_of(unsigned char byte) noexcept {
  if (!needs_escape<IsKey>(byte)) return {{static_cast<char>(byte), 0, 0, 0}, 1};
  const char letter = letter_escape(byte);
  if (letter != '\0') return {{'\\', letter, 0, 0}, 2};
  return {{'\\', static_cast<char>('0' + ((byte >> 6) & 7)), static_cast<char>('0' + ((byte >> 3) & 7)),
           static_cast<char>('0' + (byte & 7))},
          4};
}

template <bool IsKey>
constexpr std::array<Escape, 256> make_escapes() noexcept {
  std::array<Escape, 256> escapes{};
  for (std::size_t byte = 0; byte < escapes.size(); ++byte)
    escapes[byte] = escape_of<IsKey>(static_cast<unsigned char>(byte));
  return escapes;
}

template <bool IsKey>
inline constexpr std::array<Escape, 256> escapes = make_escapes<IsKey>();

// A store of an escape may run this far past the escaped text.
constexpr std::size_t store_slack = sizeof Escape::bytes - 1;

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

// The per-byte masks below keep each byte's sum below 0x100, so nothing
// carries into the next byte and every mask is exact.

// High bit of each byte of low7 (high bits clear) that equals byte.
constexpr Word bytes_equal(Word low7, unsigned char byte) noexcept {
  const Word difference = low7 ^ (ones * byte);
  return ~((difference + ~highs) | difference) & highs;
}

// High bit of each byte of low7 that is at least bound (bound <= 0x80).
constexpr Word bytes_at_least(Word low7, unsigned char bound) noexcept {
  return (low7 + ones * static_cast<Word>(0x80 - bound)) & highs;
}

// The bytes of a word that take a letter escape and those that take octal.
struct Classes {
  Word letter;
  Word octal;
};

template <bool IsKey>
constexpr Classes classify(Word word) noexcept {
  const Word low7 = word & ~highs;
  const Word ascii = ~word & highs;
  const Word control = ~bytes_at_least(low7, 0x20) & ascii;
  const Word letter_control = bytes_at_least(low7, '\b') & ~bytes_at_least(low7, '\r' + 1) & ascii;
  const Word quoting = (bytes_equal(low7, '"') | bytes_equal(low7, '\\')) & ascii;
  Word octal = (word & highs) | (bytes_equal(low7, 0x7F) & ascii) | (control & ~letter_control);
  if constexpr (IsKey) octal |= bytes_equal(low7, '=') & ascii;
  return {letter_control | quoting, octal};
}

template <bool IsKey>
std::size_t escaped_length(const char *text, std::size_t length) noexcept {
  std::size_t total = length;
  std::size_t index = 0;
  for (; index + sizeof(Word) <= length; index += sizeof(Word)) {
    const Classes classes = classify<IsKey>(load(text + index));
    if ((classes.letter | classes.octal) == 0) continue;
    // Each byte holds 0, 1 or 3 and the multiplication sums them into the top byte.
    const Word extra = (classes.letter >> 7) + 3 * (classes.octal >> 7);
    total += static_cast<std::size_t>((extra * ones) >> (8 * (sizeof(Word) - 1)));
  }
  for (; index < length; ++index) total += escapes<IsKey>[static_cast<unsigned char>(text[index])].width - 1u;
  return total;
}

template <bool IsKey>
[[gnu::always_inline]] inline char *write_bytes(char *out, const char *from, const char *to) noexcept {
  for (; from < to; ++from) {
    const Escape &escape = escapes<IsKey>[static_cast<unsigned char>(*from)];
    std::memcpy(out, escape.bytes, sizeof escape.bytes);
    out += escape.width;
  }
  return out;
}

// out needs room bytes plus store_slack; room equal to length means the
// text is known to need no escaping.
template <bool IsKey>
char *write_escaped(char *out, const char *text, std::size_t length, std::size_t room) noexcept {
  if (room == length) {
    std::memcpy(out, text, length);
    return out + length;
  }
  std::size_t index = 0;
  for (; index + sizeof(Word) <= length; index += sizeof(Word)) {
    const Word word = load(text + index);
    const Classes classes = classify<IsKey>(word);
    if ((classes.letter | classes.octal) != 0) {
      out = write_bytes<IsKey>(out, text + index, text + index + sizeof(Word));
      continue;
    }
    std::memcpy(out, &word, sizeof word);
    out += sizeof word;
  }
  return write_bytes<IsKey>(out, text + index, text + length);
}

// Sixteen bytes at a time in GCC vector extensions, which become SSE2 or
// NEON where the target has them and plain words where it does not.
using Chunk = unsigned char __attribute__((vector_size(16)));
constexpr std::ptrdiff_t chunk_size = sizeof(Chunk);

template <char... Specials>
inline bool chunk_has(const char *at) noexcept {
  Chunk bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  const auto hits = ((bytes == static_cast<unsigned char>(Specials)) | ...);
  std::uint64_t halves[2];
  std::memcpy(halves, &hits, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

struct Cursor {
  const char *from;
  char *out;
};

[[gnu::always_inline]] inline Cursor put(Cursor cursor, const char *from, char byte) noexcept {
  *cursor.out = byte;
  return {from, cursor.out + 1};
}

// One byte or one escape into out. Octal values above 0377 keep their low
// eight bits and a lone backslash at the end gives nothing, as in
// g_strcompress.
[[gnu::always_inline]] inline Cursor unescape_step(Cursor cursor, const char *end) noexcept {
  const char *from = cursor.from;
  if (*from != '\\') return put(cursor, from + 1, *from);
  if (++from == end) return {end, cursor.out};
  switch (*from) {
    case 'b': return put(cursor, from + 1, '\b');
    case 'f': return put(cursor, from + 1, '\f');
    case 'n': return put(cursor, from + 1, '\n');
    case 'r': return put(cursor, from + 1, '\r');
    case 't': return put(cursor, from + 1, '\t');
    case 'v': return put(cursor, from + 1, '\v');
    default: break;
  }
  if (*from < '0' || *from > '7') return put(cursor, from + 1, *from);
  unsigned value = 0;
  const char *digit = from;
  for (; digit < end && digit < from + 3 && *digit >= '0' && *digit <= '7'; ++digit)
    value = value * 8 + static_cast<unsigned>(*digit - '0');
  return put(cursor, digit, static_cast<char>(value & 0xFF));
}

// Unescaping never lengthens, so out trails from and whole chunks can be
// stored without passing the end of the buffer.
inline char *unescape_into(Cursor cursor, const char *end) noexcept {
  while (end - cursor.from >= chunk_size) {
    if (!chunk_has<'\\'>(cursor.from)) {
      std::memcpy(cursor.out, cursor.from, chunk_size);
      cursor = {cursor.from + chunk_size, cursor.out + chunk_size};
      continue;
    }
    for (const char *const stop = cursor.from + chunk_size; cursor.from < stop;) cursor = unescape_step(cursor, end);
  }
  while (cursor.from < end) cursor = unescape_step(cursor, end);
  return cursor.out;
}

// g_strcompress of [begin, end), in a new string.
inline gchar *unescape(const char *begin, const char *end) noexcept {
  const auto length = static_cast<std::size_t>(end - begin);
  auto *const result = static_cast<gchar *>(g_malloc(length + 1));
  char *out = result + length;
  if (std::memchr(begin, '\\', length) == nullptr)
    std::memcpy(result, begin, length);
  else
    out = unescape_into({begin, result}, end);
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

inline const char *find(const char *from, const char *end, char byte) noexcept {
  return static_cast<const char *>(std::memchr(from, byte, static_cast<std::size_t>(end - from)));
}

inline const char *next_delimiter(const char *from, const char *end) noexcept {
  const char *quote = find(from, end, '"');
  while (quote != nullptr && is_escaped(from, quote)) quote = find(quote + 1, end, '"');
  return quote;
}

// Pairs are usually one space apart, and a quote right after the previous
// closing one (or at the start) is never escaped.
inline const char *next_opening(const char *from, const char *end) noexcept {
  if (from < end && *from == '"') return from;
  if (end - from >= 2 && from[0] == ' ' && from[1] == '"') return from + 1;
  return next_delimiter(from, end);
}

// [begin, end) in a new string of its own size.
inline gchar *copy(const char *begin, const char *end) noexcept {
  const auto length = static_cast<std::size_t>(end - begin);
  auto *const result = static_cast<gchar *>(g_malloc(length + 1));
  std::memcpy(result, begin, length);
  result[length] = '\0';
  return result;
}

inline void insert_pair(GHashTable &table, const char *begin, const char *end) noexcept {
  const char *const equals = find(begin, end, '=');
  if (equals == nullptr || equals == begin) return;
  if (find(begin, end, '\\') != nullptr)
    g_hash_table_insert(&table, unescape(begin, equals), unescape(equals + 1, end));
  else
    g_hash_table_insert(&table, copy(begin, equals), copy(equals + 1, end));
}

// Whether any of the block_size bytes at at needs escaping.
constexpr std::size_t block_size = 4 * sizeof(Chunk);

template <bool IsKey>
inline bool block_needs_escape(const char *at) noexcept {
  Chunk bytes[4];
  std::memcpy(bytes, at, sizeof bytes);
  Chunk hits{};
  for (const Chunk &chunk : bytes) {
    // Printable bytes are those from 0x20 to 0x7E; below the subtraction wraps.
    hits |= static_cast<Chunk>(static_cast<Chunk>(chunk - 0x20) > 0x5E) | static_cast<Chunk>(chunk == '"') |
            static_cast<Chunk>(chunk == '\\');
    if constexpr (IsKey) hits |= static_cast<Chunk>(chunk == '=');
  }
  std::uint64_t halves[2];
  std::memcpy(halves, &hits, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Short texts get room for the worst case and are written in one pass.
// Long ones get room for themselves and are copied a block at a time until
// a block needs escaping; the text is then measured and grown once, so that
// a large value does not reserve four times its size.
constexpr std::size_t long_from = 256;

constexpr std::size_t first_room(std::size_t length) noexcept { return length < long_from ? 4 * length : length; }

// Writes text at offset at of out, keeping after bytes free behind it;
// returns the offset past it.
template <bool IsKey>
std::size_t write_text(GString &out, std::size_t at, const char *text, std::size_t length, std::size_t after) noexcept {
  if (length < long_from)
    return static_cast<std::size_t>(write_escaped<IsKey>(out.str + at, text, length, first_room(length)) - out.str);
  std::size_t index = 0;
  for (bool grown = false; index + block_size <= length; index += block_size) {
    if (!block_needs_escape<IsKey>(text + index)) {
      std::memcpy(out.str + at, text + index, block_size);
      at += block_size;
      continue;
    }
    if (!grown) g_string_set_size(&out, at + escaped_length<IsKey>(text + index, length - index) + after);
    grown = true;
    at = static_cast<std::size_t>(write_bytes<IsKey>(out.str + at, text + index, text + index + block_size) - out.str);
  }
  if (out.len < at + escaped_length<IsKey>(text + index, length - index) + after)
    g_string_set_size(&out, at + escaped_length<IsKey>(text + index, length - index) + after);
  return static_cast<std::size_t>(write_bytes<IsKey>(out.str + at, text + index, text + length) - out.str);
}

}  // namespace detail

// Appends one pair, preceded by a space unless text is empty.
inline void append_pair(GString &text, const gchar *key, const gchar *value) noexcept {
  const std::size_t key_length = std::strlen(key);
  const std::size_t value_length = std::strlen(value);
  const std::size_t value_after = 1 + detail::store_slack;
  const std::size_t key_after = 1 + detail::first_room(value_length) + value_after;
  const std::size_t start = text.len;
  const std::size_t separator = start > 0 ? 1 : 0;
  g_string_set_size(&text, start + separator + 1 + detail::first_room(key_length) + key_after);

  std::size_t at = start;
  if (separator != 0) text.str[at++] = ' ';
  text.str[at++] = '"';
  at = detail::write_text<true>(text, at, key, key_length, key_after);
  text.str[at++] = '=';
  at = detail::write_text<false>(text, at, value, value_length, value_after);
  text.str[at++] = '"';
  g_string_truncate(&text, at);
}

// Parses text into a new table owning its keys and values; NULL gives an
// empty table.
inline GHashTable *parse(const gchar *text) noexcept {
  GHashTable *const table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  if (text == nullptr) return table;
  const char *const end = text + std::strlen(text);
  for (const char *from = text;;) {
    const char *const open = detail::next_opening(from, end);
    if (open == nullptr) break;
    const char *const close = detail::next_delimiter(open + 1, end);
    if (close == nullptr) break;
    detail::insert_pair(*table, open + 1, close);
    from = close + 1;
  }
  return table;
}

}  // namespace configuration_event::change_string

#endif  // CONFIGURATION_EVENT_CHANGE_STRING_FORMAT_H
