// SPDX-License-Identifier: MIT
// Change strings: the writer, the parser and their agreement.
#include "configuration_event.h"
#include "internal.h"
#include "support.h"
#include "tables.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using testing_support::Table;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct HashTableUnref {
  void operator()(GHashTable *table) const noexcept { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;


Table parse(const char *text) {
  const HashTablePtr table{configuration_event_get_hashtable_from_change_string(text)};
  return testing_support::table_of(table.get());
}

std::string strescape(const std::string &text) { return GCharPtr{g_strescape(text.c_str(), nullptr)}.get(); }

// The writer as the format states it, with "=" in keys written as \075.
std::string reference_pair(const std::string &key, const std::string &value) {
  std::string escaped_key;
  for (const char byte : strescape(key)) escaped_key += byte == '=' ? std::string{"\\075"} : std::string(1, byte);
  return "\"" + escaped_key + "=" + strescape(value) + "\"";
}

// A handle over a producer it never calls: nothing here declares or sends.
class ChangeStringTest : public ::testing::Test {
 protected:
  ChangeStringTest()
      : producer_{controlled_.new_shared_producer()}, handle_{configuration_event_new(nullptr, producer_)} {}
  ~ChangeStringTest() override {
    configuration_event_free(handle_);
    controlled_.free_shared_producer(producer_);
  }

  std::string text() const { return handle_->change_string ? handle_->change_string->str : "<none>"; }

  std::string written(const Pairs &pairs) {
    configuration_event_initialize_change_string(handle_);
    for (const auto &[key, value] : pairs)
      configuration_event_append_escaped_pair_to_change_string(handle_, key.c_str(), value.c_str());
    return text();
  }

  testing_support::Controlled controlled_{LOCAL_EVENT_DELIVERY_SYNCHRONOUS};
  AsyncProducer *producer_;
  ConfigurationEvent *handle_;
};

TEST_F(ChangeStringTest, AppendSeparatesPairsWithOneSpaceAndNeverMerges) {
  configuration_event_initialize_change_string(handle_);
  EXPECT_EQ(text(), "");
  configuration_event_append_escaped_pair_to_change_string(handle_, "mode", "on");
  EXPECT_EQ(text(), "\"mode=on\"");
  configuration_event_append_escaped_pair_to_change_string(handle_, "mode", "off");
  configuration_event_append_escaped_pair_to_change_string(handle_, "", "empty key");
  EXPECT_EQ(text(), "\"mode=on\" \"mode=off\" \"=empty key\"");

  configuration_event_initialize_change_string(handle_);
  EXPECT_EQ(text(), "");
}

TEST_F(ChangeStringTest, AppendStartsAChangeStringWhenTheHandleHoldsNone) {
  configuration_event_append_escaped_pair_to_change_string(handle_, "a", "1");
  EXPECT_EQ(text(), "\"a=1\"");

  handle_->change_string.reset();  // as a send leaves it
  configuration_event_append_escaped_pair_to_change_string(handle_, "b", "2");
  EXPECT_EQ(text(), "\"b=2\"");
}

TEST_F(ChangeStringTest, NullArgumentsAppendNothing) {
  configuration_event_append_escaped_pair_to_change_string(handle_, nullptr, "1");
  configuration_event_append_escaped_pair_to_change_string(handle_, "a", nullptr);
  EXPECT_EQ(text(), "<none>");
  configuration_event_append_escaped_pair_to_change_string(nullptr, "a", "1");
  configuration_event_initialize_change_string(nullptr);
  EXPECT_TRUE(parse(nullptr).empty());
}

TEST_F(ChangeStringTest, WriterEscapesEveryByteAsStrescapeDoes) {
  for (int byte = 1; byte <= 0xFF; ++byte) {
    const std::string single(1, static_cast<char>(byte));
    SCOPED_TRACE(byte);
    EXPECT_EQ(written({{"k", single}}), "\"k=" + strescape(single) + "\"");
    if (byte == '=') continue;
    EXPECT_EQ(written({{single, "v"}}), "\"" + strescape(single) + "=v\"");
  }
}

// Runs of every byte at every offset reach the word-wise scan at each
// alignment and across word boundaries; texts from 256 bytes on are
// measured before they are written, shorter ones are not.
TEST_F(ChangeStringTest, WriterMatchesTheReferenceOnLongRunsAtEveryOffset) {
  std::string all_bytes;
  for (int byte = 1; byte <= 0xFF; ++byte) all_bytes += static_cast<char>(byte);
  const std::string plain(40, 'p');
  const std::string long_plain(300, 'p');
  for (std::size_t offset = 0; offset < 2 * sizeof(void *); ++offset) {
    SCOPED_TRACE(offset);
    for (const std::string &tail : {all_bytes, plain, plain + "\xff", plain + "=" + plain, long_plain, long_plain + "\\"}) {
      const std::string text = std::string(offset, 'x') + tail;
      EXPECT_EQ(written({{text, text}}), reference_pair(text, text));
    }
  }
}

// Texts from 256 bytes on are tested a block at a time as they are copied:
// each byte to escape, in the first block, a middle one and the last,
// which overlaps the one before.
TEST_F(ChangeStringTest, WriterEscapesEveryByteInLongTexts) {
  for (int byte = 1; byte <= 0xFF; ++byte) {
    for (const std::size_t position : {0, 131, 299}) {
      SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << position);
      std::string text(300, 'p');
      text[position] = static_cast<char>(byte);
      ASSERT_EQ(written({{text, text}}), reference_pair(text, text));
    }
  }
}

TEST_F(ChangeStringTest, KeysHoldingEqualsAndValuesEndingInBackslashesReadBack) {
  const Pairs pairs{{"path", "C:\\temp\\"}, {"a=b", "c=d"}, {"next", "\\\\"}, {"last", "1"}};
  const std::string text = written(pairs);
  EXPECT_EQ(text, "\"path=C:\\\\temp\\\\\" \"a\\075b=c=d\" \"next=\\\\\\\\\" \"last=1\"");
  EXPECT_EQ(parse(text.c_str()), (Table{pairs.begin(), pairs.end()}));
}

struct ParseCase {
  const char *name;
  const char *text;
  Table expected;
};

void PrintTo(const ParseCase &parse_case, std::ostream *out) { *out << parse_case.text; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesTheExpectedPairs) { EXPECT_EQ(parse(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Format, ParseTest,
    ::testing::Values(
        ParseCase{"Empty", "", {}},
        ParseCase{"NoQuotes", "mode=on path=x", {}},
        ParseCase{"TwoPairs", R"("mode=on" "path=C:\\temp")", {{"mode", "on"}, {"path", "C:\\temp"}}},
        ParseCase{"EmptyPairSkipped", R"("" "a=1")", {{"a", "1"}}},
        ParseCase{"AdjacentEmptyPairSkipped", R"("""a=1")", {{"a", "1"}}},
        ParseCase{"PairWithoutEqualsSkipped", R"("abc" "a=1")", {{"a", "1"}}},
        ParseCase{"EmptyKeySkipped", R"("=x" "a=1")", {{"a", "1"}}},
        ParseCase{"EmptyValue", R"("a=")", {{"a", ""}}},
        ParseCase{"ValueKeepsEquals", R"("a=b=c")", {{"a", "b=c"}}},
        ParseCase{"LaterDuplicateWins", R"("a=1" "b=2" "a=3")", {{"a", "3"}, {"b", "2"}}},
        ParseCase{"UnterminatedPairEndsTheParse", R"("a=1" "b=2 c=3)", {{"a", "1"}}},
        ParseCase{"TextOutsideQuotesSkipped", R"(junk"a=1"= "b=2"x)", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"EscapesRestored",
                  R"("v=q\"b\\n\nt\t\b\f\r\v\303\251\177")",
                  {{"v", "q\"b\\n\nt\t\b\f\r\v\xc3\xa9\x7f"}}},
        // g_strcompress: octal keeps the low eight bits and takes at most
        // three digits; an unknown escape gives the character itself.
        ParseCase{"OctalAndUnknownEscapes", R"("a=\501\1234\8\x\q")", {{"a", "AS48xq"}}},
        ParseCase{"EscapedNulEndsTheValue", R"("a=x\000y")", {{"a", "x"}}},
        ParseCase{"KeyEndingInLoneBackslashEndsThere", R"("a\=b")", {{"a", "b"}}},
        ParseCase{"EscapedQuoteOpensNothing", R"(\"a=1" "b=2")", {}},
        ParseCase{"OddBackslashRunEscapesTheQuote", R"("a=x\\\"y" "b=2")", {{"a", "x\\\"y"}, {"b", "2"}}},
        ParseCase{"EvenBackslashRunEndsTheValue", R"("path=C:\\temp\\" "next=1")",
                  {{"path", "C:\\temp\\"}, {"next", "1"}}},
        ParseCase{"EvenBackslashRunAsLastPair", R"("a=1" "b=\\\\")", {{"a", "1"}, {"b", "\\\\"}}},
        ParseCase{"OctalEqualsInKey", R"("a\075b=c")", {{"a=b", "c"}}}),
    [](const auto &info) { return std::string{info.param.name}; });

std::string random_text(std::mt19937 &random) {
  // Favour the bytes the format treats specially so that runs of them occur.
  static constexpr char special[] = {'\\', '"', '=', ' ', '\n', '0', '7', '\x01', '\x7f', '\xff'};
  std::uniform_int_distribution<int> length{0, 24};
  std::uniform_int_distribution<int> any_byte{1, 0xFF};
  std::uniform_int_distribution<std::size_t> pick{0, sizeof special - 1};
  std::string text;
  for (int count = length(random); count > 0; --count)
    text += random() % 2 == 0 ? special[pick(random)] : static_cast<char>(any_byte(random));
  if (random() % 4 == 0) text.append(1 + random() % 3, '\\');
  return text;
}

TEST_F(ChangeStringTest, RandomPairsRoundTrip) {
  std::mt19937 random{20240611};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Pairs pairs;
    Table expected;
    std::string reference;
    for (int count = static_cast<int>(random() % 6); count > 0; --count) {
      // Reusing an earlier key exercises the later value winning.
      std::string key = !pairs.empty() && random() % 4 == 0 ? pairs[random() % pairs.size()].first
                                                             : random_text(random);
      std::string value = random_text(random);
      reference += (reference.empty() ? "" : " ") + reference_pair(key, value);
      if (!key.empty()) expected[key] = value;
      pairs.emplace_back(std::move(key), std::move(value));
    }
    const std::string text = written(pairs);
    ASSERT_EQ(text, reference);
    EXPECT_EQ(parse(text.c_str()), expected);
  }
}

// The parser as the format states it, built on g_strcompress.
Table reference_parse(const std::string &text) {
  const auto is_delimiter = [&text](std::size_t quote) {
    std::size_t run = 0;
    while (run < quote && text[quote - run - 1] == '\\') ++run;
    return run % 2 == 0;
  };
  const auto next_delimiter = [&](std::size_t from) {
    for (std::size_t quote = text.find('"', from); quote != std::string::npos; quote = text.find('"', quote + 1))
      if (is_delimiter(quote)) return quote;
    return std::string::npos;
  };
  const auto compress = [](const std::string &escaped) { return std::string{GCharPtr{g_strcompress(escaped.c_str())}.get()}; };
  Table table;
  for (std::size_t from = 0;;) {
    const std::size_t open = next_delimiter(from);
    const std::size_t close = open == std::string::npos ? open : next_delimiter(open + 1);
    if (close == std::string::npos) return table;
    const std::string pair = text.substr(open + 1, close - open - 1);
    const std::size_t equals = pair.find('=');
    if (equals != std::string::npos && equals > 0)
      table[compress(pair.substr(0, equals))] = compress(pair.substr(equals + 1));
    from = close + 1;
  }
}

void ignore_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

TEST(ChangeStringParse, MatchesTheStrcompressReferenceOnRandomTexts) {
  // g_strcompress warns about a lone trailing backslash in a key.
  const guint handler = g_log_set_handler("GLib", G_LOG_LEVEL_WARNING, ignore_log, nullptr);
  std::mt19937 random{7};
  static constexpr char alphabet[] = {'"', '"', '\\', '\\', '\\', '=', ' ', '0', '4', '7', 'n', 'a', '\xe9'};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int count = static_cast<int>(random() % 40); count > 0; --count) text += alphabet[random() % sizeof alphabet];
    SCOPED_TRACE(text);
    EXPECT_EQ(parse(text.c_str()), reference_parse(text));
  }
  g_log_remove_handler("GLib", handler);
}

}  // namespace

namespace {

// The table is the caller's: an entry it steals is freed with g_free, and an
// entry it replaces is freed by the table.
TEST(ChangeStringParse, KeysAndValuesAreTheCallersToStealOrReplace) {
  GHashTable *const table = configuration_event_get_hashtable_from_change_string("\"a=1\" \"b=2\"");
  gpointer key = nullptr;
  gpointer value = nullptr;
  ASSERT_TRUE(g_hash_table_steal_extended(table, "a", &key, &value));
  EXPECT_STREQ(static_cast<const char *>(value), "1");
  g_free(key);
  g_free(value);
  g_hash_table_insert(table, g_strdup("b"), g_strdup("3"));
  EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(table, "b")), "3");
  g_hash_table_unref(table);
}

}  // namespace

namespace {

// Text placed against a PROT_NONE page, either with its terminating NUL as
// the last byte before one or with its first byte right after one, so that
// a read past either end faults in every build, not only where a sanitizer
// or valgrind watches.
class GuardedText {
 public:
  explicit GuardedText(std::size_t longest)
      : page_{static_cast<std::size_t>(sysconf(_SC_PAGESIZE))},
        inner_{(longest + page_) / page_ * page_},
        base_{static_cast<char *>(mmap(nullptr, inner_ + 2 * page_, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))} {
    if (base_ == MAP_FAILED) throw std::runtime_error{"mmap failed"};
    if (mprotect(base_, page_, PROT_NONE) != 0 || mprotect(base_ + page_ + inner_, page_, PROT_NONE) != 0)
      throw std::runtime_error{"mprotect failed"};
  }
  GuardedText(const GuardedText &) = delete;
  GuardedText &operator=(const GuardedText &) = delete;
  ~GuardedText() { munmap(base_, inner_ + 2 * page_); }

  const char *at_end(const std::string &text) { return place(base_ + page_ + inner_ - text.size() - 1, text); }
  const char *at_start(const std::string &text) { return place(base_ + page_, text); }

 private:
  static const char *place(char *at, const std::string &text) {
    std::memcpy(at, text.c_str(), text.size() + 1);
    return at;
  }

  std::size_t page_;
  std::size_t inner_;
  char *base_;
};

// Every length up to 300 and every length within 2 of a multiple of 16 up
// to 4,096: the word, chunk and block loops with every remainder. With the
// NUL fixed at the page's end a text's start alignment follows from its
// length, so the short lengths also start at every alignment 0..15.
std::vector<std::size_t> guarded_lengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 300; ++length) lengths.push_back(length);
  for (std::size_t multiple = 304; multiple <= 4096; multiple += 16)
    for (std::size_t length = multiple - 2; length <= multiple + 2; ++length) lengths.push_back(length);
  return lengths;
}

constexpr std::size_t longest_guarded = 4098;

// length bytes of pattern repeated.
std::string repeated(const std::string &pattern, std::size_t length) {
  std::string text;
  while (text.size() < length) text += pattern;
  text.resize(length);
  return text;
}

// Plain text, text with a byte to escape at its very end, and text with
// one early on, so that the copy of plain blocks, the overlapping last
// block and the escaping of the rest each reach the last byte.
std::vector<std::string> writer_texts(std::size_t length) {
  std::vector<std::string> texts{repeated("plain text ", length)};
  if (length == 0) return texts;
  texts.push_back(texts.front());
  texts.back().back() = '\\';
  texts.push_back(texts.front());
  texts.back()[length / 3] = '\n';
  return texts;
}

TEST_F(ChangeStringTest, WriterReadsNothingOutsideKeysAndValues) {
  GuardedText guarded{longest_guarded};
  for (const std::size_t length : guarded_lengths()) {
    for (const std::string &text : writer_texts(length)) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", last byte " << (text.empty() ? 0 : text.back()));
      for (const bool at_end : {true, false}) {
        const char *const placed = at_end ? guarded.at_end(text) : guarded.at_start(text);
        ASSERT_EQ(written({{"key", placed}}), reference_pair("key", text));
        if (length == 0) continue;
        const char *const key = at_end ? guarded.at_end(text) : guarded.at_start(text);
        ASSERT_EQ(written({{key, "value"}}), reference_pair(text, "value"));
      }
    }
  }
}

// Whole pairs cut anywhere, pairs full of escapes, one long pair left
// open, and backslashes to the end.
std::vector<std::string> parser_texts(std::size_t length) {
  return {repeated(R"("key=value" )", length), repeated(R"("k\075=v\"x\\\n" )", length),
          (R"("long=)" + std::string(length, 'v')).substr(0, length), repeated(R"(\)", length)};
}

TEST(ChangeStringParse, ReadsNothingOutsideTheText) {
  GuardedText guarded{longest_guarded};
  for (const std::size_t length : guarded_lengths()) {
    for (const std::string &text : parser_texts(length)) {
      SCOPED_TRACE(testing::Message() << "length " << length << ": " << text.substr(0, 20));
      const Table expected = reference_parse(text);
      ASSERT_EQ(parse(guarded.at_end(text)), expected);
      ASSERT_EQ(parse(guarded.at_start(text)), expected);
    }
  }
}

// Looking up a key hashes the caller's string, not only the table's own.
TEST(ChangeStringParse, LookupsReadNothingOutsideTheKey) {
  GuardedText guarded{longest_guarded};
  for (std::size_t length = 1; length <= 80; ++length) {
    SCOPED_TRACE(length);
    const std::string key = repeated("key.", length);
    const std::string text = "\"" + key + "=1\"";
    const HashTablePtr table{configuration_event_get_hashtable_from_change_string(text.c_str())};
    EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(table.get(), guarded.at_end(key))), "1");
    EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(table.get(), guarded.at_start(key))), "1");
  }
}

}  // namespace
