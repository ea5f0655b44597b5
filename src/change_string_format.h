/* SPDX-License-Identifier: MIT */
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

#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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

template <char... Specials>
inline Chunk hits_at(const char *at) noexcept {
  Chunk bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return static_cast<Chunk>(((bytes == static_cast<unsigned char>(Specials)) | ...));
}

// A chunk of compare results reduced to what the scans ask of it: whether
// any byte matched and which came first. SSE2 has one instruction for it;
// elsewhere the two halves are tested as words.
#if defined(__SSE2__)
using Hits = unsigned;

inline Hits hits_of(Chunk chunk) noexcept {
  __m128i lanes;
  std::memcpy(&lanes, &chunk, sizeof lanes);
  return static_cast<Hits>(_mm_movemask_epi8(lanes));
}

inline bool any(Hits hits) noexcept { return hits != 0; }
inline std::ptrdiff_t first_hit(Hits hits) noexcept { return __builtin_ctz(hits); }
#else
struct Hits {
  std::uint64_t halves[2];
};

inline Hits hits_of(Chunk chunk) noexcept {
  Hits hits;
  std::memcpy(hits.halves, &chunk, sizeof hits.halves);
  return hits;
}

inline bool any(const Hits &hits) noexcept { return (hits.halves[0] | hits.halves[1]) != 0; }

inline std::ptrdiff_t first_hit(const Hits &hits) noexcept {
  const std::uint64_t(&halves)[2] = hits.halves;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return halves[0] != 0 ? __builtin_ctzll(halves[0]) / 8 : 8 + __builtin_ctzll(halves[1]) / 8;
#else
  return halves[0] != 0 ? __builtin_clzll(halves[0]) / 8 : 8 + __builtin_clzll(halves[1]) / 8;
#endif
}
#endif

// The first of Specials in [from, end), or end; one pass for all of them
// instead of a memchr for each. Pairs are short, so the first chunks go
// one at a time; four a step then keep a long value fast.
template <char... Specials>
inline const char *find_any(const char *from, const char *end) noexcept {
  for (int single = 0; single < 4 && end - from >= chunk_size; ++single, from += chunk_size)
    if (const Hits hits = hits_of(hits_at<Specials...>(from)); any(hits)) return from + first_hit(hits);
  for (; end - from >= 4 * chunk_size; from += 4 * chunk_size) {
    const Chunk block = hits_at<Specials...>(from) | hits_at<Specials...>(from + chunk_size) |
                        hits_at<Specials...>(from + 2 * chunk_size) | hits_at<Specials...>(from + 3 * chunk_size);
    if (any(hits_of(block))) break;
  }
  for (; end - from >= chunk_size; from += chunk_size)
    if (const Hits hits = hits_of(hits_at<Specials...>(from)); any(hits)) return from + first_hit(hits);
  for (; from < end; ++from)
    if (((*from == Specials) || ...)) return from;
  return end;
}

// Unescaping never lengthens, so out trails from and whole chunks can be
// stored without passing the end of the buffer.
inline char *unescape_into(Cursor cursor, const char *end) noexcept {
  while (end - cursor.from >= chunk_size) {
    if (!any(hits_of(hits_at<'\\'>(cursor.from)))) {
      std::memcpy(cursor.out, cursor.from, chunk_size);
      cursor = {cursor.from + chunk_size, cursor.out + chunk_size};
      continue;
    }
    for (const char *const stop = cursor.from + chunk_size; cursor.from < stop;) cursor = unescape_step(cursor, end);
  }
  while (cursor.from < end) cursor = unescape_step(cursor, end);
  return cursor.out;
}

// The quote closing text that starts at from, or NULL; escaped is set when
// the text holds a backslash. A backslash takes the byte after it along,
// which is the odd-run rule of is_escaped read from the left; past a few
// backslashes memchr and the run check are quicker.
inline const char *find_close(const char *from, const char *end, bool &escaped) noexcept {
  for (int backslashes = 0;; ++backslashes) {
    from = find_any<'"', '\\'>(from, end);
    if (from == end) return nullptr;
    if (*from == '"') return from;
    escaped = true;
    if (backslashes == 2) return next_delimiter(from, end);
    if (end - from <= 2) return nullptr;
    from += 2;
  }
}

// Unescapes [begin, end) to out, which may trail begin in the same sense
// as unescape_into; returns the end of the output.
inline char *put_text(char *out, const char *begin, const char *end, bool escaped) noexcept {
  if (escaped) return unescape_into({begin, out}, end);
  std::memcpy(out, begin, static_cast<std::size_t>(end - begin));
  return out + (end - begin);
}

// Inserts the pair whose text starts at begin, after its opening quote;
// returns the byte after its closing quote, or NULL when none closes it.
// Key and value are separate allocations, each freed with g_free, because
// callers may steal or replace entries of the table they get.
inline const char *insert_pair(GHashTable &table, const char *begin, const char *end) noexcept {
  // Up to the "=" in one pass when the key holds no backslash, as keys rarely do.
  const char *const cut = find_any<'=', '"', '\\'>(begin, end);
  if (cut == end) return nullptr;
  bool escaped = false;
  const char *const close = find_close(*cut == '=' ? cut + 1 : cut, end, escaped);
  if (close == nullptr) return nullptr;
  // Split at the first raw "=", even one after a backslash, as the reference does.
  const char *const equals = *cut == '=' ? cut : *cut == '\\' ? find(begin, close, '=') : nullptr;
  if (equals == nullptr || equals == begin) return close + 1;
  auto *const key = static_cast<gchar *>(g_malloc(static_cast<std::size_t>(equals - begin) + 1));
  *put_text(key, begin, equals, *cut == '\\' && cut < equals) = '\0';
  auto *const value = static_cast<gchar *>(g_malloc(static_cast<std::size_t>(close - equals)));
  *put_text(value, equals + 1, close, escaped) = '\0';
  g_hash_table_replace(&table, key, value);
  return close + 1;
}

// The last length bytes of a key, fewer than a word, all of them in the
// word; with the length in the seed, distinct keys give distinct words.
inline Word tail_word(const char *text, std::size_t length) noexcept {
  if constexpr (sizeof(Word) == 8) {
    if (length >= 4) {
      std::uint32_t first;
      std::uint32_t last;
      std::memcpy(&first, text, sizeof first);
      std::memcpy(&last, text + length - 4, sizeof last);
      return first | static_cast<Word>(last) << 32;
    }
  }
  if (length == 0) return 0;
  const auto byte = [text](std::size_t index) { return static_cast<Word>(static_cast<unsigned char>(text[index])); };
  return byte(0) << 16 | byte(length / 2) << 8 | byte(length - 1);
}

// Word-at-a-time with a final avalanche; GHashTable reduces it modulo a
// prime, so every bit counts. strlen keeps the loads within the key.
inline guint hash_key(gconstpointer key) noexcept {
  const char *text = static_cast<const char *>(key);
  std::size_t length = std::strlen(text);
  constexpr Word multiplier = sizeof(Word) == 8 ? static_cast<Word>(0x9E3779B97F4A7C15ULL) : 0x9E3779B9U;
  constexpr int half = 4 * sizeof(Word);
  Word hash = (length + 1) * multiplier;
  Word last;
  if (length >= sizeof(Word)) {
    // The last word overlaps the one before when the length is not a multiple.
    const char *const final_word = text + length - sizeof(Word);
    for (; text < final_word; text += sizeof(Word)) {
      hash = (hash ^ load(text)) * multiplier;
      hash ^= hash >> half;
    }
    last = load(final_word);
  } else {
    last = tail_word(text, length);
  }
  hash = (hash ^ last) * multiplier;
  hash ^= hash >> (half - 3);
  hash *= multiplier;
  hash ^= hash >> half;
  return static_cast<guint>(hash);
}

// Short texts get room for the worst case and are written in one pass.
// Long ones get room for themselves: the plain blocks that lead them are
// found first and copied whole, and only the rest is measured and grown
// for, so that a large value does not reserve four times its size.
constexpr std::size_t long_from = 256;

constexpr std::size_t first_room(std::size_t length) noexcept { return length < long_from ? 4 * length : length; }

// Vectors of signed bytes: plus one, the printable bytes 0x20 to 0x7E are
// the signed bytes above 0x20, one signed compare on every target.
using Signed = signed char __attribute__((vector_size(16)));

template <bool IsKey>
[[gnu::always_inline]] inline Signed escapes_in(Signed chunk) noexcept {
  Signed escaped = static_cast<Signed>(static_cast<Signed>(chunk + 1) <= 0x20) | static_cast<Signed>(chunk == '"') |
                   static_cast<Signed>(chunk == '\\');
  if constexpr (IsKey) escaped |= static_cast<Signed>(chunk == '=');
  return escaped;
}

// Copies the plain blocks that start text to out and returns their length,
// which is length when no byte of text needs escaping. Every load lies
// within the text: whole blocks up to the last, then one block ending at
// the last byte, overlapping the one before. length is at least one block.
template <std::size_t Block, typename CopyBlock>
[[gnu::always_inline]] inline std::size_t copy_plain_of(char *out, const char *text, std::size_t length,
                                                        CopyBlock copy_block) noexcept {
  std::size_t index = 0;
  for (; index + Block <= length; index += Block)
    if (!copy_block(out + index, text + index)) return index;
  if (index == length) return length;
  return copy_block(out + length - Block, text + length - Block) ? length : index;
}

constexpr std::size_t block_size = 4 * sizeof(Signed);

// Copies the block at from to out unless a byte of it needs escaping.
template <bool IsKey>
[[gnu::always_inline]] inline bool copy_plain_block(char *out, const char *from) noexcept {
  Signed chunks[4];
  std::memcpy(chunks, from, sizeof chunks);
  const Signed escaped = escapes_in<IsKey>(chunks[0]) | escapes_in<IsKey>(chunks[1]) | escapes_in<IsKey>(chunks[2]) |
                         escapes_in<IsKey>(chunks[3]);
  std::uint64_t halves[2];
  std::memcpy(halves, &escaped, sizeof halves);
  if ((halves[0] | halves[1]) != 0) return false;
  std::memcpy(out, chunks, sizeof chunks);
  return true;
}

template <bool IsKey>
std::size_t copy_plain_narrow(char *out, const char *text, std::size_t length) noexcept {
  return copy_plain_of<block_size>(out, text, length, copy_plain_block<IsKey>);
}

using CopyPlain = std::size_t (*)(char *, const char *, std::size_t) noexcept;

struct Scans {
  CopyPlain key;
  CopyPlain value;
};

#if defined(__x86_64__)
// The same test 32 bytes at a time with AVX2, where the processor has it.
// The quote, the backslash and, in keys, "=" differ in their low nibble,
// so one shuffle gives each byte the special byte it could be.
template <bool IsKey>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i wide_escapes(__m256i bytes) noexcept {
  // Each lane holds a byte of a low nibble other than its own, which matches nothing.
  const __m256i specials = _mm256_setr_epi8(1, 0, '"', 2, 5, 4, 7, 6, 9, 8, 11, 10, '\\', IsKey ? '=' : 12, 15, 14,
                                            1, 0, '"', 2, 5, 4, 7, 6, 9, 8, 11, 10, '\\', IsKey ? '=' : 12, 15, 14);
  const __m256i unprintable = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x21), _mm256_add_epi8(bytes, _mm256_set1_epi8(1)));
  const __m256i special = _mm256_cmpeq_epi8(bytes, _mm256_shuffle_epi8(specials, bytes));
  return _mm256_or_si256(unprintable, special);
}

constexpr std::size_t wide_block_size = 4 * sizeof(__m256i);

template <bool IsKey>
[[gnu::target("avx2"), gnu::always_inline]] inline bool copy_wide_block(char *out, const char *from) noexcept {
  __m256i chunks[4];
  __m256i escapes = _mm256_setzero_si256();
  for (int i = 0; i < 4; ++i) {
    chunks[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from) + i);
    escapes = _mm256_or_si256(escapes, wide_escapes<IsKey>(chunks[i]));
  }
  if (_mm256_testz_si256(escapes, escapes) == 0) return false;
  for (int i = 0; i < 4; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i *>(out) + i, chunks[i]);
  return true;
}

template <bool IsKey>
[[gnu::target("avx2")]] std::size_t copy_plain_wide(char *out, const char *text, std::size_t length) noexcept {
  return copy_plain_of<wide_block_size>(out, text, length, copy_wide_block<IsKey>);
}
#endif

// The widest scan this processor runs, chosen once. CONFIGURATION_EVENT_SCAN
// set to "narrow" keeps the 16-byte one, so that tests run every version.
inline Scans choose_scans() noexcept {
#if defined(__x86_64__)
  const char *const forced = std::getenv("CONFIGURATION_EVENT_SCAN");
  const bool narrow = forced != nullptr && std::strcmp(forced, "narrow") == 0;
  __builtin_cpu_init();
  if (!narrow && __builtin_cpu_supports("avx2")) return {copy_plain_wide<true>, copy_plain_wide<false>};
#endif
  return {copy_plain_narrow<true>, copy_plain_narrow<false>};
}

inline const Scans &scans() noexcept {
  static const Scans chosen = choose_scans();
  return chosen;
}

// Writes text at offset at of out, keeping after bytes free behind it;
// returns the offset past it. out holds room for the text's first_room
// from at, plus after.
template <bool IsKey>
std::size_t write_text(GString &out, std::size_t at, const char *text, std::size_t length, std::size_t after) noexcept {
  if (length < long_from)
    return static_cast<std::size_t>(write_escaped<IsKey>(out.str + at, text, length, first_room(length)) - out.str);
  const std::size_t plain = (IsKey ? scans().key : scans().value)(out.str + at, text, length);
  at += plain;
  if (plain == length) return at;
  const std::size_t rest = length - plain;
  const std::size_t room = escaped_length<IsKey>(text + plain, rest);
  g_string_set_size(&out, at + room + after);
  return static_cast<std::size_t>(write_escaped<IsKey>(out.str + at, text + plain, rest, room) - out.str);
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
  GHashTable *const table = g_hash_table_new_full(detail::hash_key, g_str_equal, g_free, g_free);
  if (text == nullptr) return table;
  const char *const end = text + std::strlen(text);
  for (const char *from = text; from != nullptr;) {
    const char *const open = detail::next_opening(from, end);
    if (open == nullptr) break;
    from = detail::insert_pair(*table, open + 1, end);
  }
  return table;
}

}  // namespace configuration_event::change_string

#endif  // CONFIGURATION_EVENT_CHANGE_STRING_FORMAT_H
