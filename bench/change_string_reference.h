/* SPDX-License-Identifier: MIT */
// The change string writer and parser written plainly on g_strescape and
// g_strcompress, the yardstick for the library's own, and the inputs both
// are measured and compared on.
#ifndef CONFIGURATION_EVENT_BENCH_CHANGE_STRING_REFERENCE_H
#define CONFIGURATION_EVENT_BENCH_CHANGE_STRING_REFERENCE_H

#include <glib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace configuration_event::bench {

// Turns key and value pairs into one line of quoted, escaped "key=value" items and reads such a
// line back into a hash table. Writer and parser agree on two rules: a bare quote delimits an
// item, and the first bare equals sign ends the key, which is why both characters are escaped
// inside keys. make_pairs draws the inputs from a seeded generator, and write_pairs runs a chosen
// append function over them to get the finished text.
struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// Appends one pair; an "=" that g_strescape leaves in a key becomes \075.
inline void reference_append_pair(GString &text, const gchar *key, const gchar *value) {
  if (text.len > 0) g_string_append_c(&text, ' ');
  g_string_append_c(&text, '"');
  const GCharPtr escaped_key{g_strescape(key, nullptr)};
  const char *from = escaped_key.get();
  // Key a=b comes out as a\075b: the part before the sign, the octal escape, then the rest. With a
  // bare sign the parser would cut the key at a; g_strcompress turns \075 back into the sign.
  for (const char *equals = std::strchr(from, '='); equals != nullptr; equals = std::strchr(from, '=')) {
    g_string_append_len(&text, from, equals - from);
    g_string_append(&text, "\\075");
    from = equals + 1;
  }
  g_string_append(&text, from);
  g_string_append_c(&text, '=');
  const GCharPtr escaped_value{g_strescape(value, nullptr)};
  g_string_append(&text, escaped_value.get());
  g_string_append_c(&text, '"');
}

// A quote is a delimiter unless an odd number of backslashes precedes it.
inline const char *reference_delimiter(const char *text, const char *from) {
  // Backslashes are counted back as far as the start of the text, not just to from. One before the
  // quote escapes it; two are an escaped backslash, so that quote delimits.
  for (const char *quote = std::strchr(from, '"'); quote != nullptr; quote = std::strchr(quote + 1, '"')) {
    const char *run = quote;
    while (run > text && run[-1] == '\\') --run;
    if ((quote - run) % 2 == 0) return quote;
  }
  return nullptr;
}

inline GHashTable *reference_parse(const gchar *text) {
  GHashTable *const table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const char *from = text;;) {
    const char *const open = reference_delimiter(text, from);
    const char *const close = open != nullptr ? reference_delimiter(text, open + 1) : nullptr;
    // A missing or unpaired quote ends the parse, and the pairs read so far are returned.
    if (close == nullptr) return table;
    from = close + 1;
    // A copy, because the split below writes a terminator over the equals sign.
    const GCharPtr pair{g_strndup(open + 1, static_cast<gsize>(close - open - 1))};
    gchar *const equals = std::strchr(pair.get(), '=');
    // Items without an equals sign or with an empty key are skipped; an empty value is kept.
    if (equals == nullptr || equals == pair.get()) continue;
    *equals = '\0';
    // Unescaping comes after the split, so an escaped sign in the key cannot be taken for the
    // separator. The table owns both new strings, and for a repeated key the last value wins.
    g_hash_table_insert(table, g_strcompress(pair.get()), g_strcompress(equals + 1));
  }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

enum class Shape { typical, large, long_value, worst_case };

inline constexpr std::pair<Shape, const char *> shapes[] = {
    {Shape::typical, "typical"},
    {Shape::large, "large"},
    {Shape::long_value, "long_value"},
    {Shape::worst_case, "worst_case"},
};

// Bytes that g_strescape rewrites: controls, DEL and above, quote, backslash.
inline std::string escaped_bytes() {
  std::string bytes{"\"\\"};
  // Starts at 1 because the strings are passed on as C strings, which a zero byte would cut short.
  for (int byte = 1; byte < 0x20; ++byte) bytes += static_cast<char>(byte);
  for (int byte = 0x7F; byte < 0x100; ++byte) bytes += static_cast<char>(byte);
  return bytes;
}

// The texts share one generator, so each depends on the draws before it; adding or moving a call
// changes the texts that follow.
class PairMaker {
 public:
  explicit PairMaker(unsigned seed) : random_{seed} {}

  std::string text(const std::string &alphabet, std::size_t shortest, std::size_t longest) {
    std::uniform_int_distribution<std::size_t> length{shortest, longest};
    // Both bounds are inclusive, hence size minus one; the alphabet must not be empty.
    std::uniform_int_distribution<std::size_t> pick{0, alphabet.size() - 1};
    std::string result(length(random_), '\0');
    for (char &byte : result) byte = alphabet[pick(random_)];
    return result;
  }

 private:
  std::mt19937 random_;
};

// Keys look like setting names; values are printable ASCII, so a few hold
// a quote or a backslash.
inline Pairs make_pairs(Shape shape) {
  const std::string key_bytes{"abcdefghijklmnopqrstuvwxyz0123456789_."};
  std::string printable;
  for (char byte = ' '; byte <= '~'; ++byte) printable += byte;
  std::string plain;
  for (const char byte : printable)
    if (byte != '"' && byte != '\\') plain += byte;
  PairMaker maker{20240601};
  Pairs pairs;
  switch (shape) {
    case Shape::typical:
    case Shape::large:
      for (int i = 0; i < (shape == Shape::typical ? 10 : 1000); ++i)
        pairs.emplace_back(maker.text(key_bytes, 8, 24), maker.text(printable, 4, 64));
      break;
    case Shape::long_value:
      // 65536 bytes with no quote or backslash, so the value passes through unescaped.
      pairs.emplace_back("value", maker.text(plain, 64 * 1024, 64 * 1024));
      break;
    case Shape::worst_case:
      for (int i = 0; i < 10; ++i)
        pairs.emplace_back(maker.text(escaped_bytes(), 8, 24), maker.text(escaped_bytes(), 4, 64));
      break;
  }
  return pairs;
}

template <typename Append>
std::string write_pairs(const Pairs &pairs, Append append) {
  GString *const text = g_string_new(nullptr);
  for (const auto &[key, value] : pairs) append(*text, key.c_str(), value.c_str());
  // g_string_free hands over the buffer; the temporary pointer frees it after the returned string
  // has copied it.
  return GCharPtr{g_string_free(text, FALSE)}.get();
}

}  // namespace configuration_event::bench

#endif  // CONFIGURATION_EVENT_BENCH_CHANGE_STRING_REFERENCE_H
