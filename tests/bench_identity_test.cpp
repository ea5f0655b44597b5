// SPDX-License-Identifier: MIT
// The library's writer and parser give the very text and tables that the
// plain GLib references give, on the inputs the benchmarks measure.
#include "change_string_format.h"
#include "change_string_reference.h"
#include "tables.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace configuration_event::bench;
using testing_support::Table;

// Takes the table over.
Table to_table(GHashTable *table) {
  Table result = testing_support::table_of(table);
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
