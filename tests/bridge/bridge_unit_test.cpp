// SPDX-License-Identifier: MIT
// The bridge's units that need no broker: the JSON it publishes, and the
// outbox across restarts.
#include <gtest/gtest.h>

#include "change_string_format.h"
#include "encoding.h"
#include "outbox.h"
#include "state_json.h"
#include "process_harness.h"
#include "round_trip.h"

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

using bridge::Outbox;

// Shared by the event and layout tests. The quote inside the service name makes each of them also
// check that source names are escaped.
bridge::Declaration declaration() {
  bridge::Declaration declaration;
  declaration.id = 7;
  declaration.owner = ":1.4";
  declaration.uid = 1000;
  declaration.pid = 42;
  declaration.service = "net\"work";
  declaration.object = "eth0";
  declaration.interface = "ipv4";
  // One entry is a fixed key with a tag, the other has nothing set but its key, so the layout test
  // sees both filled and empty fields. The order is key, value, fixed, namespace, key nice name,
  // value nice name, tags.
  declaration.layout = {{"service", "net\"work", true, "", "Service", "", {"onvif-source"}},
                        {"id", "", false, "", "", "", {}}};
  return declaration;
}

TEST(EventJson, ValuesInOrderChangesParsedAndSortedControlsEscaped) {
  // The change string holds a backslash followed by n, not a line break, and its pairs are
  // deliberately out of order.
  const bridge::Pairs values{{"id", "3"},
                             {"type", "changed_entries"},
                             {"configuration_changes", "\"z=1\" \"a=line\\nbreak\""},
                             {"note", "bell\a"}};
  // The time is in microseconds since the epoch. "values" repeats the change string as it stands,
  // so its backslash is doubled, while "changes" holds the parsed text, where the same two
  // characters have become a real line break, written as \n.
  EXPECT_EQ(bridge::event_json(declaration(), values, 12, 1798068675123456),
            "{\"declaration\":7,\"sequence\":12,\"received\":\"2026-12-23T23:31:15.123456Z\","
            "\"source\":{\"service\":\"net\\\"work\",\"object\":\"eth0\",\"interface\":\"ipv4\"},"
            "\"values\":{\"id\":\"3\",\"type\":\"changed_entries\","
            "\"configuration_changes\":\"\\\"z=1\\\" \\\"a=line\\\\nbreak\\\"\",\"note\":\"bell\\u0007\"},"
            "\"changes\":{\"a\":\"line\\nbreak\",\"z\":\"1\"}}");
}

// A change string holds any bytes but NUL, escaped by the library's writer;
// the event JSON stays valid UTF-8: "changes" has each byte outside a
// character as U+FFFD, and Python's json reads it all back exactly.
TEST(EventJson, ValidUtf8WhateverBytesTheChangesHold) {
  std::string every_byte;
  // Starts at 1 because a NUL would end the C string passed below. The counter is an int so that
  // it can pass 0xff and end the loop.
  for (int byte = 1; byte <= 0xff; ++byte) every_byte += static_cast<char>(byte);
  // The deleter passes TRUE so that the character data is freed along with the GString.
  const std::unique_ptr<GString, void (*)(GString *)> text{g_string_new(nullptr),
                                                          [](GString *string) { g_string_free(string, TRUE); }};
  configuration_event::change_string::append_pair(*text, "every byte", every_byte.c_str());
  // The byte 0xff occurs in no UTF-8 character, so a value made of it alone must become exactly
  // one U+FFFD.
  configuration_event::change_string::append_pair(*text, "byte", "\377");
  const bridge::Pairs values{{"id", "1"}, {"configuration_changes", text->str}};
  const std::string json = bridge::event_json(declaration(), values, 1, 0);

  std::string replaced;
  // In ascending order none of these 128 bytes forms a character: 0x80 to 0xbf come with no lead
  // byte before them, and each byte from 0xc0 up is followed by another such byte or by the end.
  // So 128 replacements are expected, three bytes each.
  for (int byte = 0x80; byte <= 0xff; ++byte) replaced += "\xef\xbf\xbd";
  // "byte" sorts ahead of "every byte" although it was appended second. The raw literals hold the
  // JSON escapes as written; 0x7f needs no escape in JSON and so stands in an ordinary literal.
  const std::string changes =
      R"x(,"changes":{"byte":")x" "\xef\xbf\xbd" R"x(","every byte":")x"
      R"x(\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f\u0010\u0011\u0012)x"
      R"x(\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)x"
      R"x( !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~)x"
      "\x7f" + replaced + "\"}}";
  // The search cannot stop inside "values", since quotes within a JSON string have a backslash
  // before them.
  EXPECT_EQ(json.substr(json.find(",\"changes\":")), changes);
  const auto python = json_test::python_round_trip(json + "\n");
  EXPECT_TRUE(python.succeeded()) << python.err << python.start_error;
  EXPECT_EQ(python.out, json + "\n");
}

TEST(LayoutJson, EveryFieldOfEveryKey) {
  // Empty fields are still written, as "" or [], so a reader finds the same members in every
  // layout entry.
  EXPECT_EQ(bridge::layout_json(declaration()),
            "{\"declaration\":7,\"owner\":\":1.4\",\"uid\":1000,\"pid\":42,"
            "\"source\":{\"service\":\"net\\\"work\",\"object\":\"eth0\",\"interface\":\"ipv4\"},\"layout\":["
            "{\"key\":\"service\",\"value\":\"net\\\"work\",\"fixed\":true,\"namespace\":\"\","
            "\"key_nice_name\":\"Service\",\"value_nice_name\":\"\",\"tags\":[\"onvif-source\"]},"
            "{\"key\":\"id\",\"value\":\"\",\"fixed\":false,\"namespace\":\"\",\"key_nice_name\":\"\","
            "\"value_nice_name\":\"\",\"tags\":[]}]}");
}

TEST(StateJson, EntriesSortedTypeOnlyWhenGivenDroppedOnlyWhenAny) {
  // The state keeps at most two entries, which the third fold below relies on.
  state::SourceState source{2};
  // An entry folded without a type is reported with state "unknown" and no "type" member. It is
  // folded first but listed second, because entries are ordered by id; the top-level sequence and
  // time come from the latest fold.
  source.fold({"b\"", std::nullopt, {{"z", "1"}, {"a", "line\nbreak"}}, 1, 1798068675123456});
  source.fold({"a", "changed_entries", {}, 2, 1798068675123457});
  const tools_common::SourceNames names{"net\"work", "eth0", "ipv4"};
  EXPECT_EQ(state::state_json(names, source),
            "{\"source\":{\"service\":\"net\\\"work\",\"object\":\"eth0\",\"interface\":\"ipv4\"},"
            "\"sequence\":2,\"updated\":\"2026-12-23T23:31:15.123457Z\",\"entries\":["
            "{\"id\":\"a\",\"state\":\"active\",\"settings\":{},\"type\":\"changed_entries\",\"sequence\":2,"
            "\"changed\":\"2026-12-23T23:31:15.123457Z\"},"
            "{\"id\":\"b\\\"\",\"state\":\"unknown\",\"settings\":{\"a\":\"line\\nbreak\",\"z\":\"1\"},\"sequence\":1,"
            "\"changed\":\"2026-12-23T23:31:15.123456Z\"}]}");
  // A third id exceeds the limit of two, so one entry is dropped and the count appears after the
  // list.
  source.fold({"c", "added_entries", {}, 3, 1798068675123458});
  const std::string bounded = state::state_json(names, source);
  EXPECT_EQ(bounded.substr(bounded.rfind(']')), "],\"dropped\":1}");
}

class OutboxTest : public testing::Test {
 protected:
  // The path lies inside the temporary directory but nothing exists there yet; opening the outbox
  // creates it.
  OutboxTest() : dir_{root_.file("outbox")} {}

  std::unique_ptr<Outbox> open(guint64 max_bytes = Outbox::default_max_bytes) {
    GError *error = nullptr;
    std::unique_ptr<Outbox> outbox = Outbox::open(dir_, max_bytes, &error);
    // The message is evaluated only when the expectation fails, so a null error is not
    // dereferenced on success.
    EXPECT_TRUE(outbox) << error->message;
    if (error != nullptr) g_error_free(error);
    return outbox;
  }

  // Ends a clean run. Destroying an outbox without this call stands for a crash, as in the
  // sequence number test.
  static void close(Outbox &outbox) {
    GError *error = nullptr;
    EXPECT_TRUE(outbox.close(&error)) << error->message;
  }

  // Takes and acknowledges until nothing is unsent, so a second call returns only what was
  // appended or requeued since. Records already in flight are not included.
  static std::vector<std::string> drain(Outbox &outbox) {
    std::vector<std::string> payloads;
    Outbox::Record record;
    while (outbox.take_unsent(record)) {
      payloads.push_back(record.payload);
      outbox.acknowledged(record.number);
    }
    return payloads;
  }

  // Must stay declared before dir_, whose initializer uses it.
  const process_harness::TempDir root_{"bridge-outbox"};
  const std::string dir_;
};

TEST_F(OutboxTest, PrivateFilesInAPrivateDirectory) {
  const auto outbox = open();
  ASSERT_TRUE(outbox->append("t", "p"));
  close(*outbox);
  struct stat status {};
  ASSERT_EQ(g_stat(dir_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  for (const char *name : {"outbox", "state", "lock"}) {
    ASSERT_EQ(g_stat((dir_ + "/" + name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(OutboxTest, RefusesADirectoryOthersCanReach) {
  ASSERT_EQ(g_mkdir(dir_.c_str(), 0755), 0);
  // The umask may have narrowed the mode given to mkdir: with 077, 0755 becomes 0700, which would
  // be accepted.
  g_chmod(dir_.c_str(), 0755);
  GError *error = nullptr;
  EXPECT_FALSE(Outbox::open(dir_, Outbox::default_max_bytes, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string{error->message}.find("mode 0700"), std::string::npos) << error->message;
  g_error_free(error);
}

TEST_F(OutboxTest, OneBridgeAtATime) {
  // Has to stay open during the second attempt. Both are made in one process, so the exclusion
  // must work there too.
  const auto first = open();
  GError *error = nullptr;
  EXPECT_FALSE(Outbox::open(dir_, Outbox::default_max_bytes, &error));
  ASSERT_NE(error, nullptr);
  g_error_free(error);
}

// Records in flight or never sent when the bridge stopped come back, in
// order; acknowledged ones do not.
TEST_F(OutboxTest, UnacknowledgedRecordsSurviveARestartInOrder) {
  {
    // The inner scope destroys this outbox before the directory is opened again.
    const auto outbox = open();
    for (const char *payload : {"1", "2", "3", "4"}) ASSERT_TRUE(outbox->append("t", payload));
    Outbox::Record first;
    Outbox::Record second;
    // At the close "1" is acknowledged, "2" is in flight, and "3" and "4" were never taken.
    ASSERT_TRUE(outbox->take_unsent(first));
    ASSERT_TRUE(outbox->take_unsent(second));
    outbox->acknowledged(first.number);
    close(*outbox);
  }
  const auto outbox = open();
  EXPECT_EQ(drain(*outbox), (std::vector<std::string>{"2", "3", "4"}));
}

TEST_F(OutboxTest, ATornRecordAtTheEndIsCutOff) {
  {
    const auto outbox = open();
    ASSERT_TRUE(outbox->append("t", "whole"));
    close(*outbox);
  }
  FILE *const file = g_fopen((dir_ + "/outbox").c_str(), "ab");
  // fputs stops at the first NUL, so five bytes are added, fewer than a record's header takes.
  std::fputs("CEOB\x40\0\0", file);
  std::fclose(file);
  const auto outbox = open();
  EXPECT_EQ(drain(*outbox), (std::vector<std::string>{"whole"}));
  // Appending must still work after the cut. The first drain acknowledged "whole", so only the new
  // record is left.
  ASSERT_TRUE(outbox->append("t", "next"));
  EXPECT_EQ(drain(*outbox), (std::vector<std::string>{"next"}));
}

TEST_F(OutboxTest, WhenFullTheNewestAreDroppedUntilAcknowledgementsMakeRoom) {
  const auto outbox = open(4096);
  // With its one-digit suffix a payload is 1001 bytes; the topic adds 1 and the header 24. Three
  // records take 3078 bytes, and a fourth would need 4104.
  const std::string payload(1000, 'x');
  int stored = 0;
  while (outbox->append("t", payload + std::to_string(stored))) ++stored;
  EXPECT_EQ(stored, 3);  // 1026 bytes a record with its header, 4096 at most
  EXPECT_FALSE(outbox->append("t", payload + "3"));
  Outbox::Record record;
  ASSERT_TRUE(outbox->take_unsent(record));
  outbox->acknowledged(record.number);
  // The acknowledged record's space is given back by rewriting the file.
  EXPECT_TRUE(outbox->append("t", payload + "3"));
  // The refused appends left no trace: "3" appears once, from the append that succeeded.
  EXPECT_EQ(drain(*outbox), (std::vector<std::string>{payload + "1", payload + "2", payload + "3"}));
}

TEST_F(OutboxTest, RequeuedRecordsAreSentAgainOldestFirst) {
  const auto outbox = open();
  for (const char *payload : {"1", "2", "3"}) ASSERT_TRUE(outbox->append("t", payload));
  Outbox::Record record;
  ASSERT_TRUE(outbox->take_unsent(record));
  // Overwrites the first record taken, so the number acknowledged next is that of "2" while "1"
  // stays in flight.
  ASSERT_TRUE(outbox->take_unsent(record));
  outbox->acknowledged(record.number);  // "2", out of order
  outbox->requeue_in_flight();
  EXPECT_EQ(drain(*outbox), (std::vector<std::string>{"1", "3"}));
}

// Records beyond what the outbox also keeps in memory, and records taken
// again after a requeue, come from the file: all whole, in order.
TEST_F(OutboxTest, RecordsPastTheCopiesInMemoryComeBackWhole) {
  const auto outbox = open();
  std::vector<std::string> payloads;
  // Goes on until the payloads total at least twice the limit on copies, so they cannot all be
  // held in memory. Each has its own letter, which would show records mixed up or joined wrongly.
  for (char fill = 'a'; payloads.size() * 100 * 1024 < 2 * Outbox::copy_limit; ++fill)
    payloads.push_back(std::string(100 * 1024, fill));
  for (const std::string &payload : payloads) ASSERT_TRUE(outbox->append("t", payload));
  Outbox::Record record;
  ASSERT_TRUE(outbox->take_unsent(record));
  ASSERT_TRUE(outbox->take_unsent(record));
  // Puts the first two records back ahead of the ones not yet taken.
  outbox->requeue_in_flight();
  EXPECT_EQ(drain(*outbox), payloads);
}

// The entries the bridge gives each source, keyed by its topic (which may
// hold spaces), come back after a restart; a source's erased entries do not.
TEST_F(OutboxTest, EachSourcesEntriesSurviveARestart) {
  {
    const auto outbox = open();
    // Both topic and entries contain spaces, so the stored form must keep the two apart.
    outbox->set_state("a b/c/d", "entries1 1 2 0 0");
    outbox->set_state("gone/x/y", "entries1 3 4 0 0");
    outbox->set_retained("p/d/a b/c/d/state", true);
    outbox->erase_state("gone/x/y");
    close(*outbox);
  }
  const auto outbox = open();
  EXPECT_EQ(outbox->states(), (std::map<std::string, std::string>{{"a b/c/d", "entries1 1 2 0 0"}}));
  EXPECT_EQ(outbox->retained(), (std::set<std::string>{"p/d/a b/c/d/state"}));
}

// Numbers continue after a clean restart, and after a crash they jump
// past anything that may have been used.
TEST_F(OutboxTest, SequenceNumbersNeverRepeat) {
  {
    const auto outbox = open();
    EXPECT_EQ(outbox->next_sequence("a"), 1u);
    EXPECT_EQ(outbox->next_sequence("a"), 2u);
    // Each key counts on its own, so "b" starts at 1 although "a" has reached 2.
    EXPECT_EQ(outbox->next_sequence("b"), 1u);
    close(*outbox);
  }
  guint64 after_crash = 0;
  {
    const auto outbox = open();
    EXPECT_EQ(outbox->next_sequence("a"), 3u);
    // The ten calls return 4 to 13, so the number after the crash must be above 13.
    for (int index = 0; index < 10; ++index) after_crash = outbox->next_sequence("a");
    // No close: as if killed.
  }
  const auto outbox = open();
  EXPECT_GT(outbox->next_sequence("a"), after_crash);
  // Only 1 was used for "b"; the check allows its number to jump but not to repeat.
  EXPECT_GE(outbox->next_sequence("b"), 2u);
}

}  // namespace
