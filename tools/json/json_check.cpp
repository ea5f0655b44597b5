// SPDX-License-Identifier: MIT
#include "json_check.h"

#include "json.h"

#include <cstdint>
#include <cstring>

namespace json {
namespace {

// Checks a text with a small state machine in one forward pass: run() skips whitespace, and step()
// reads what the current state allows and sets the state that follows. The readers share the
// cursor at_, which moves forward only, and the first one to return false ends the run, so nothing
// depends on where the cursor or the state is left after a failure. A container is not read by a
// nested call: open() and close() change depth_ and one bit, and after_value() derives the next
// state from depth_.
static_assert(max_nesting <= 64, "the open containers' kinds are bits of one 64-bit word");

// What may come next, after whitespace.
enum class Next {
  value,           // any value
  value_or_close,  // just after '['
  key_or_close,    // just after '{'
  key,             // after ',' in an object
  comma_or_close,  // after a value inside a container
  end,             // after the top-level value
};

bool is_whitespace(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }
bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

int hex_value(char byte) {
  if (is_digit(byte)) return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// One pass over the text; the open containers are a stack of bits
// (1: an object), so depth costs no memory and no recursion.
class Checker {
 public:
  explicit Checker(std::string_view text) : at_{text.data()}, end_{text.data() + text.size()} {}

  bool run() {
    for (Next next = Next::value;;) {
      while (at_ < end_ && is_whitespace(*at_)) ++at_;
      // This test must come before the one below: running out of text is success here and failure
      // in any other state. "1 2" fails here, as the 2 is left over.
      if (next == Next::end) return at_ == end_;
      // From here on at_ points at a real byte, which step() and the readers it calls rely on when
      // they read *at_ first.
      if (at_ == end_) return false;
      if (!step(&next)) return false;
    }
  }

 private:
  bool step(Next *next) {
    switch (*next) {
      case Next::value: return value(next);
      // A ']' without a value before it is taken only straight after '['. So "[]" passes, but in
      // "[1,]" the state after the comma is value, where ']' ends up in literal() and fails.
      case Next::value_or_close: return *at_ == ']' ? close(']', next) : value(next);
      case Next::key_or_close: return *at_ == '}' ? close('}', next) : key(next);
      case Next::key: return key(next);
      case Next::comma_or_close: return comma_or_close(next);
      case Next::end: break;
    }
    return false;
  }

  bool value(Next *next) {
    const char first = *at_;
    if (first == '{' || first == '[') return open(first == '{', next);
    const bool read = first == '"' ? string() : first == '-' || is_digit(first) ? number() : literal();
    *next = after_value();
    return read;
  }

  bool key(Next *next) {
    if (*at_ != '"' || !string()) return false;
    while (at_ < end_ && is_whitespace(*at_)) ++at_;
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    *next = Next::value;
    return true;
  }

  bool comma_or_close(Next *next) {
    // depth_ is at least 1 in this state, as after_value() chooses it only inside a container. In
    // {"a":[1 the depth is 2 and the bits are 01: shifting by 1 gives 0, an array, so ']' or ','
    // must follow.
    const bool in_object = (objects_ >> (depth_ - 1)) & 1;
    if (*at_ != ',') return close(in_object ? '}' : ']', next);
    ++at_;
    *next = in_object ? Next::key : Next::value;
    return true;
  }

  bool open(bool object, Next *next) {
    // Checked before the shift: the bits in use are 0 to 63, and shifting a 64-bit word by 64 is
    // undefined.
    if (depth_ == max_nesting) return false;
    const std::uint64_t bit = std::uint64_t{1} << depth_;
    // The bit is written in both cases because close() leaves the old one behind: in [{},[1]] the
    // object sets bit 1, and the inner array must clear it.
    objects_ = object ? objects_ | bit : objects_ & ~bit;
    ++depth_;
    ++at_;
    *next = object ? Next::key_or_close : Next::value_or_close;
    return true;
  }

  bool close(char expected, Next *next) {
    if (*at_ != expected) return false;
    ++at_;
    // The depth must drop before after_value() looks at it, or closing the outermost container
    // would not lead to the end state.
    --depth_;
    *next = after_value();
    return true;
  }

  Next after_value() const { return depth_ == 0 ? Next::end : Next::comma_or_close; }

  bool literal() {
    for (const char *word : {"true", "false", "null"}) {
      const std::size_t length = std::strlen(word);
      if (static_cast<std::size_t>(end_ - at_) >= length && std::memcmp(at_, word, length) == 0) {
        at_ += length;
        return true;
      }
    }
    return false;
  }

  // At least one digit.
  bool digits() {
    const char *const from = at_;
    while (at_ < end_ && is_digit(*at_)) ++at_;
    return at_ > from;
  }

  bool accept(char byte) {
    if (at_ == end_ || *at_ != byte) return false;
    ++at_;
    return true;
  }

  // -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
  bool number() {
    accept('-');
    // A leading 0 is the whole integer part: for "01" this reads the 0, and the 1 is then refused
    // by the state that follows.
    if (!accept('0') && !digits()) return false;
    if (accept('.') && !digits()) return false;
    if (accept('e') || accept('E')) {
      if (!accept('+')) accept('-');
      if (!digits()) return false;
    }
    return true;
  }

  // \uXXXX after the backslash, as a number; -1 if not four hex digits.
  long unicode_escape() {
    if (end_ - at_ < 5 || at_[0] != 'u') return -1;
    long code = 0;
    for (int index = 1; index <= 4; ++index) {
      const int digit = hex_value(at_[index]);
      if (digit < 0) return -1;
      code = code * 16 + digit;
    }
    at_ += 5;
    return code;
  }

  // After a backslash: a one-letter escape, or \uXXXX with a high
  // surrogate only before a low one.
  bool escape() {
    if (at_ == end_) return false;
    // strchr() also finds the terminating NUL of its list, so a NUL byte in the text has to be
    // ruled out first.
    if (*at_ != '\0' && std::strchr("\"\\/bfnrt", *at_) != nullptr) {
      ++at_;
      return true;
    }
    const long code = unicode_escape();
    // The -1 of a failed read also lands here, being below 0xd800, and code >= 0 turns it into
    // false.
    if (code < 0xd800 || code > 0xdfff) return code >= 0;
    if (code >= 0xdc00 || !accept('\\')) return false;
    const long low = unicode_escape();
    return low >= 0xdc00 && low <= 0xdfff;
  }

  bool string() {
    ++at_;  // the opening quote
    while (at_ < end_) {
      const auto byte = static_cast<unsigned char>(*at_);
      if (byte == '"') {
        ++at_;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte == '\\') {
        ++at_;
        if (!escape()) return false;
        continue;
      }
      const std::size_t length = byte < 0x80 ? 1 : utf8_sequence_length(at_, end_);
      if (length == 0) return false;
      at_ += length;
    }
    return false;
  }

  const char *at_;
  const char *const end_;
  std::uint64_t objects_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

bool is_strict_json(std::string_view text) { return Checker{text}.run(); }

}  // namespace json
