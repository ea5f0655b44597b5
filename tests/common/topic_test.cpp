// SPDX-License-Identifier: MIT
// Topic levels from outside names and back.
#include <gtest/gtest.h>

#include "topic.h"

#include <string>

namespace {

using tools_common::name_of_level;
using tools_common::topic_level;

// A name and the one level it must turn into and be read back from.
struct Level {
  const char *name;
  const char *level;
};

class TopicLevel : public testing::TestWithParam<Level> {};

TEST_P(TopicLevel, NeverChangesTheTopicsLevelsAndReadsBack) {
  const std::string level = topic_level(GetParam().name);
  EXPECT_EQ(level, GetParam().level);
  // In MQTT topics "/" separates levels and "+" and "#" are wildcards, so none of them may survive
  // in a level.
  EXPECT_EQ(level.find_first_of("/+#"), std::string::npos);
  EXPECT_FALSE(level.empty());
  // Starts with other text so that the empty name, written as "%00", shows that name_of_level
  // replaces the old content.
  std::string name = "stale";
  ASSERT_TRUE(name_of_level(level, &name));
  EXPECT_EQ(name, GetParam().name);
}

// The percent sign is escaped too: the name "%2F" becomes "%252F", which keeps it apart from an
// escaped slash.
INSTANTIATE_TEST_SUITE_P(
    Names, TopicLevel,
    testing::Values(Level{"network", "network"}, Level{"", "%00"}, Level{"a/b", "a%2Fb"}, Level{"+", "%2B"},
                    Level{"#", "%23"}, Level{"100%", "100%25"}, Level{"%2F", "%252F"}, Level{"tab\there", "tab%09here"},
                    Level{"del\x7f", "del%7F"}, Level{"c1\xc2\x85", "c1%C2%85"}, Level{"nonchar\xef\xbf\xbe", "nonchar%EF%BF%BE"},
                    Level{"\xef\xb7\x90", "%EF%B7%90"}, Level{"caf\xc3\xa9", "caf\xc3\xa9"}, Level{"bad\xff", "bad%FF"},
                    Level{"..", ".."}, Level{"a b", "a b"}));

// What topic_level never writes is no level: each would be a second
// spelling of a name, or none.
TEST(TopicLevel, RefusesWhatItNeverWrites) {
  // "%2f" has a lower-case digit and "%41" stands for A, which needs no escape, so both would be
  // second spellings.
  for (const char *level : {"", "%", "%2", "%2f", "%zz", "%41", "a/b", "a+b", "#", "%00%00", "x%00", "tab\there",
                            "bad\xff", "%2Fx%"}) {
    std::string name = "kept";
    EXPECT_FALSE(name_of_level(level, &name)) << level;
    EXPECT_EQ(name, "kept") << level;
  }
}

TEST(SourceTopic, ThreeLevelsOrNone) {
  tools_common::SourceNames names;
  ASSERT_TRUE(tools_common::parse_source_topic("net%2Fwork/%00/ipv4", &names));
  EXPECT_EQ(names.service, "net/work");
  EXPECT_EQ(names.object, "");
  EXPECT_EQ(names.interface, "ipv4");
  EXPECT_EQ(tools_common::source_topic(names), "net%2Fwork/%00/ipv4");
  for (const char *topic : {"", "a/b", "a/b/c/d", "a//c", "/b/c", "a/b/", "a/%zz/c", "%/b/c"})
    EXPECT_FALSE(tools_common::parse_source_topic(topic, &names)) << topic;
}

TEST(IsoTime, MicrosecondsInUtc) {
  EXPECT_EQ(tools_common::iso_time(1798068675123456), "2026-12-23T23:31:15.123456Z");
  EXPECT_EQ(tools_common::iso_time(0), "1970-01-01T00:00:00.000000Z");
  // One microsecond before the epoch must round down to second -1 with 999999 microseconds left;
  // truncating toward zero would give second 0 and a negative fraction.
  EXPECT_EQ(tools_common::iso_time(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(tools_common::iso_time(-62135596800000000), "0001-01-01T00:00:00.000000Z");
}

}  // namespace
