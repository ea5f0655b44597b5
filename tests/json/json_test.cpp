// SPDX-License-Identifier: MIT
// The tools' JSON string writer: every lone byte, and the well-formed and
// ill-formed UTF-8 sequences around each boundary.
#include "json.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

constexpr const char *fffd = "\xef\xbf\xbd";

std::string written(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string repeated(const char *text, int times) {
  std::string out;
  for (int index = 0; index < times; ++index) out += text;
  return out;
}

// Each byte value falls in exactly one row; written null: the byte itself.
struct LoneByte {
  unsigned first;
  unsigned last;
  const char *written;
};

constexpr LoneByte lone_bytes[] = {
    {0x00, 0x00, "\\u0000"}, {0x01, 0x01, "\\u0001"}, {0x02, 0x02, "\\u0002"}, {0x03, 0x03, "\\u0003"},
    {0x04, 0x04, "\\u0004"}, {0x05, 0x05, "\\u0005"}, {0x06, 0x06, "\\u0006"}, {0x07, 0x07, "\\u0007"},
    {0x08, 0x08, "\\b"},     {0x09, 0x09, "\\t"},     {0x0a, 0x0a, "\\n"},     {0x0b, 0x0b, "\\u000b"},
    {0x0c, 0x0c, "\\f"},     {0x0d, 0x0d, "\\r"},     {0x0e, 0x0e, "\\u000e"}, {0x0f, 0x0f, "\\u000f"},
    {0x10, 0x10, "\\u0010"}, {0x11, 0x11, "\\u0011"}, {0x12, 0x12, "\\u0012"}, {0x13, 0x13, "\\u0013"},
    {0x14, 0x14, "\\u0014"}, {0x15, 0x15, "\\u0015"}, {0x16, 0x16, "\\u0016"}, {0x17, 0x17, "\\u0017"},
    {0x18, 0x18, "\\u0018"}, {0x19, 0x19, "\\u0019"}, {0x1a, 0x1a, "\\u001a"}, {0x1b, 0x1b, "\\u001b"},
    {0x1c, 0x1c, "\\u001c"}, {0x1d, 0x1d, "\\u001d"}, {0x1e, 0x1e, "\\u001e"}, {0x1f, 0x1f, "\\u001f"},
    {0x20, 0x21, nullptr},   {0x22, 0x22, "\\\""},    {0x23, 0x5b, nullptr},   {0x5c, 0x5c, "\\\\"},
    {0x5d, 0x7f, nullptr},  // DEL stays
    {0x80, 0xff, fffd},     // no character is one byte from 0x80 up
};

TEST(JsonString, EveryLoneByte) {
  for (unsigned byte = 0; byte <= 0xff; ++byte) {
    int rows = 0;
    for (const LoneByte &row : lone_bytes) {
      if (byte < row.first || byte > row.last) continue;
      ++rows;
      const std::string middle = row.written != nullptr ? row.written : std::string(1, static_cast<char>(byte));
      EXPECT_EQ(written(std::string{"a"} + static_cast<char>(byte) + "b"), "\"a" + middle + "b\"")
          << "byte 0x" << std::hex << byte;
    }
    EXPECT_EQ(rows, 1) << "byte 0x" << std::hex << byte;
  }
}

struct Sequence {
  const char *name;
  std::string text;
  std::string written;  // without the quotes
};

const Sequence sequences[] = {
    // Well-formed, from each range's first to its last character.
    {"U+0080", "\xc2\x80", "\xc2\x80"},
    {"U+07FF", "\xdf\xbf", "\xdf\xbf"},
    {"U+0800", "\xe0\xa0\x80", "\xe0\xa0\x80"},
    {"U+D7FF", "\xed\x9f\xbf", "\xed\x9f\xbf"},
    {"U+E000", "\xee\x80\x80", "\xee\x80\x80"},
    {"U+FFFD", "\xef\xbf\xbd", "\xef\xbf\xbd"},
    {"noncharacters", "\xef\xb7\x90\xef\xbf\xbe\xef\xbf\xbf\xf4\x8f\xbf\xbe",
     "\xef\xb7\x90\xef\xbf\xbe\xef\xbf\xbf\xf4\x8f\xbf\xbe"},
    {"U+10000", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
    {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"escapes among characters", "caf\xc3\xa9\n\"\xe2\x82\xac\"", "caf\xc3\xa9\\n\\\"\xe2\x82\xac\\\""},
    // Overlong forms: one U+FFFD for each byte.
    {"overlong NUL", "\xc0\x80", repeated(fffd, 2)},
    {"overlong U+007F", "\xc1\xbf", repeated(fffd, 2)},
    {"overlong U+07FF", "\xe0\x9f\xbf", repeated(fffd, 3)},
    {"overlong U+FFFF", "\xf0\x8f\xbf\xbf", repeated(fffd, 4)},
    // Surrogates, alone and as a pair.
    {"U+D800", "\xed\xa0\x80", repeated(fffd, 3)},
    {"U+DFFF", "\xed\xbf\xbf", repeated(fffd, 3)},
    {"surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", repeated(fffd, 6)},
    // Above U+10FFFF, and the old five- and six-byte forms.
    {"U+110000", "\xf4\x90\x80\x80", repeated(fffd, 4)},
    {"U+1FFFFF", "\xf7\xbf\xbf\xbf", repeated(fffd, 4)},
    {"five bytes", "\xf8\x88\x80\x80\x80", repeated(fffd, 5)},
    {"six bytes", "\xfc\x84\x80\x80\x80\x80", repeated(fffd, 6)},
    // Cut short: at the end, before ASCII, before another character.
    {"two of two at the end", "a\xc3", "a" + repeated(fffd, 1)},
    {"two of three at the end", "a\xe2\x82", "a" + repeated(fffd, 2)},
    {"three of four at the end", "a\xf0\x9f\x99", "a" + repeated(fffd, 3)},
    {"cut short before ASCII", "\xe2\x82" "A\"", repeated(fffd, 2) + "A\\\""},
    {"cut short before a character", "\xf0\x9f\xc3\xa9", repeated(fffd, 2) + "\xc3\xa9"},
    {"continuations alone", "\x80\xbf\x80", repeated(fffd, 3)},
    {"empty", "", ""},
};

TEST(JsonString, WellFormedUtf8StaysAndEveryOtherByteIsReplaced) {
  for (const Sequence &sequence : sequences)
    EXPECT_EQ(written(sequence.text), "\"" + sequence.written + "\"") << sequence.name;
}

// GLib's validator as a second opinion, on every lead byte with every
// second byte, alone and with two continuations after: what GLib takes as
// UTF-8 is kept, and the first byte it refuses is replaced.
TEST(JsonString, AgreesWithGlibOnEveryLeadAndSecondByte) {
  for (unsigned lead = 0x80; lead <= 0xff; ++lead) {
    for (unsigned second = 0; second <= 0xff; ++second) {
      for (const char *tail : {"", "\x80\x80"}) {
        const std::string text = std::string{static_cast<char>(lead), static_cast<char>(second)} + tail;
        const gchar *valid_end = nullptr;
        const bool valid = g_utf8_validate_len(text.data(), text.size(), &valid_end);
        const std::string start = "\"" + std::string{text.data(), valid_end} + (valid ? "\"" : fffd);
        const std::string out = written(text);
        ASSERT_EQ(out.substr(0, start.size()), start) << std::hex << lead << ' ' << second << ' ' << tail;
        ASSERT_TRUE(g_utf8_validate_len(out.data(), out.size(), nullptr)) << out;
      }
    }
  }
}

}  // namespace
