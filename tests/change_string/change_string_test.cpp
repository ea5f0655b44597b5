// Change strings: the writer, the parser and their agreement.
#include "configuration_event.h"
#include "internal.h"
#include "support.h"
#include "tables.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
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
