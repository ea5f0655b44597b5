// SPDX-License-Identifier: MIT
// The strict check in front of the recorder's JSON parser: the grammar to
// the letter, the nesting bound, and the hostile payloads that once got
// through or crashed the parser.
#include "json_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::string nested(std::size_t depth, const std::string &inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

// {"a":{"a":...{}...}}, depth objects.
std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t index = 1; index < depth; ++index) out += R"({"a":)";
  return out + "{}" + std::string(depth - 1, '}');
}

// An event as the bridge publishes it, with x in it.
std::string event_with(const std::string &x) {
  return R"({"declaration":1,"sequence":1,"received":"2026-12-24T00:04:21.261041Z","values":{"id":"1"},"x":)" + x +
         "}";
}

TEST(StrictJsonTest, AcceptsJson) {
  const std::vector<std::string> documents = {
      "{}",
      " [ ] ",
      "\t\r\n{\"a\" : [ 1 , 2 ] }\n",
      R"({"n":[0,-0,7,-12,0.5,-1.25e+10,2E-3,1e5,1E+0,123456789012345678901234567890]})",
      R"({"t":true,"f":false,"z":null,"o":{},"a":[[],{}],"":""})",
      R"("\"\\\/\b\f\n\r\t\u00e9\u00E9\uD83D\uDE00\u0000")",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f \xf4\x8f\xbf\xbf\"",
      "0",
      "null",
      nested(64),
      nested(63, "{}"),
      nested_objects(64),
      event_with(nested(60, "1,\"x\",{\"k\":[]}")),
      "[" + std::string(100000, '1') + "]",
  };
  for (const std::string &document : documents) {
    SCOPED_TRACE(document.substr(0, 120));
    EXPECT_TRUE(json::is_strict_json(document));
  }
}

TEST(StrictJsonTest, RefusesWhatIsNotJson) {
  const std::vector<std::string> documents = {
      // Nothing, or more than one value.
      "", "  ", "{} {}", "{}x", "{}\0"s, "\xef\xbb\xbf{}", "\xc2\xa0{}", "\f{}",
      // Other quotes, comments, other numbers and words.
      "{'a':1}", R"({"a":'x'})", "/* c */{}", "{} // c", "# c\n{}", R"({"a":0x10})", R"({"a":01})",
      R"({"a":1.})", R"({"a":.5})", R"({"a":+1})", R"({"a":1e})", R"({"a":1e+})", R"({"a":-})", R"({"a":-01})",
      R"({"a":NaN})", R"({"a":Infinity})", R"({"a":True})", "tru", "nul", "falsey", "{a:1}",
      // Structure.
      "[1,]", R"({"a":1,})", "[1 2]", R"({"a" 1})", R"({"a":1 "b":2})", "{1:2}", "[}", "{]", R"({"a":[1})",
      R"({"a"})", R"({"a":})", "[", "]", "{", R"({"a":1}})", "[,1]", "{,}",
      // Strings: raw control characters, escapes, UTF-8, their end.
      "\"a\x01\"", "\"a\nb\"", "\"a\tb\"", "\"a\0b\""s, R"("\x")", R"("\u12")", R"("\u12G4")", R"("\U0041")",
      R"("\uD800")", R"("\uD800x")", R"("\uD800\u0041")", R"("\uDC00")", R"("\uDBFF\uDBFF")", "\"\\",
      "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xe2\x82\"", "\"\xf4\x90\x80\x80\"", "\"\x80\"", "\"abc",
      // Deeper than the bound, down to the payload that crashed the parser.
      nested(65), nested_objects(65), "[" + nested_objects(64) + "]", event_with(nested(100000)),
      std::string(100000, '['), std::string(100000, '{'),
  };
  for (const std::string &document : documents) {
    SCOPED_TRACE(document.substr(0, 120));
    EXPECT_FALSE(json::is_strict_json(document));
  }
}

}  // namespace
