// The library's writer and parser give the very text and tables that the
// plain GLib references give, on the inputs the benchmarks measure.
#include "change_string_format.h"
#include "change_string_reference.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace configuration_event::bench;
using Table = std::map<std::string, std::string>;

Table to_table(GHashTable *table) {
  Table result;
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value))
    result.emplace(static_cast<const char *>(key), static_cast<const char *>(value));
  g_hash_table_unref(table);
  return result;
}

class BenchIdentityTest : public testing::TestWithParam<std::pair<Shape, const char *>> {};

TEST_P(BenchIdentityTest, WriterAndParserMatchTheReferences) {
  const Pairs pairs = make_pairs(GetParam().first);
  const std::string text = write_pairs(pairs, reference_append_pair);
  EXPECT_EQ(write_pairs(pairs, configuration_event::change_string::append_pair), text);
  const Table ours = to_table(configuration_event::change_string::parse(text.c_str()));
  EXPECT_EQ(ours, to_table(reference_parse(text.c_str())));
  EXPECT_FALSE(ours.empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, BenchIdentityTest, testing::ValuesIn(shapes),
                         [](const auto &info) { return std::string{info.param.second}; });

}  // namespace
