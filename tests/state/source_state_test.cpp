// SPDX-License-Identifier: MIT
// The fold of a source's events into its entries: hand-made sequences of
// events, each with the entries written out as they must be after it.
#include <gtest/gtest.h>

#include "source_state.h"

#include <string>
#include <vector>

namespace {

using state::Entry;
using state::EntryState;
using state::Event;
using state::SourceState;

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Entries = std::map<std::string, Entry>;

// Event n happens at time n.
Event event(std::uint64_t n, std::string id, std::optional<std::string> type, Pairs pairs) {
  // Sequence and time are the same number, so an expected entry needs just one n to state both.
  return Event{std::move(id), std::move(type), std::move(pairs), n, static_cast<std::int64_t>(n)};
}

// n is the number of the last event that touched the entry, not of the one that created it. The
// type is likewise the last one received, even if it is absent or unknown.
Entry entry(EntryState state, state::Settings settings, std::optional<std::string> type, std::uint64_t n) {
  return Entry{state, std::move(settings), std::move(type), n, static_cast<std::int64_t>(n)};
}

// The list of events must not be empty, since the test reads the sequence and time of its last
// one.
struct Case {
  const char *name;
  std::vector<Event> events;
  Entries want;
};

void PrintTo(const Case &item, std::ostream *out) { *out << item.name; }

class Fold : public testing::TestWithParam<Case> {};

TEST_P(Fold, GivesTheEntriesWrittenOut) {
  SourceState source;
  for (const Event &item : GetParam().events) source.fold(item);
  EXPECT_EQ(source.entries(), GetParam().want);
  // The source as a whole follows the last event folded, whichever entry that event was for.
  EXPECT_EQ(source.sequence(), GetParam().events.back().sequence);
  EXPECT_EQ(source.updated_us(), GetParam().events.back().received_us);
  EXPECT_EQ(source.dropped(), 0u);
  // What the bridge keeps on disk reads back as the same state.
  const std::optional<SourceState> again = SourceState::parse(source.serialize());
  ASSERT_TRUE(again);
  // Compares with the folded state, so that each sequence of the table also checks writing and
  // reading, including ids and settings with spaces, line breaks, quotes and percent signs.
  EXPECT_EQ(again->entries(), source.entries());
  EXPECT_EQ(again->sequence(), source.sequence());
  EXPECT_EQ(again->updated_us(), source.updated_us());
}

const std::optional<std::string> added = "added_entries";
const std::optional<std::string> changed = "changed_entries";
const std::optional<std::string> inactivated = "inactivated_entries";
const std::optional<std::string> invalidated = "invalidated_entries";
// Holds no value, which is different from an empty type: the entry must give back the one or the
// other as it was received.
const std::optional<std::string> untyped;

// Only an added event replaces the settings; the others merge, with the newer value winning: {a=1}
// and then {b=2, a=9} give {a=9, b=2}. A known type also sets the state, while a missing or
// unknown one leaves it, or makes a new entry unknown. Ids sort by unsigned bytes, so "B" comes
// before "b" and both before "\xc3\xa9".
INSTANTIATE_TEST_SUITE_P(
    Sequences, Fold,
    testing::Values(
        Case{"AddedReplacesTheSettings",
             {event(1, "eth0", added, {{"a", "1"}, {"b", "2"}}), event(2, "eth0", added, {{"c", "3"}})},
             {{"eth0", entry(EntryState::active, {{"c", "3"}}, added, 2)}}},
        Case{"ChangedMergesAndCreates",
             {event(1, "eth0", changed, {{"a", "1"}}), event(2, "eth0", changed, {{"b", "2"}, {"a", "9"}})},
             {{"eth0", entry(EntryState::active, {{"a", "9"}, {"b", "2"}}, changed, 2)}}},
        Case{"InactivatedKeepsTheEntryAndMerges",
             {event(1, "eth0", added, {{"a", "1"}}), event(2, "eth0", inactivated, {{"b", "2"}})},
             {{"eth0", entry(EntryState::inactive, {{"a", "1"}, {"b", "2"}}, inactivated, 2)}}},
        Case{"InvalidatedKeepsTheEntryAndMerges",
             {event(1, "eth0", added, {{"a", "1"}}), event(2, "eth0", invalidated, {{"a", "0"}})},
             {{"eth0", entry(EntryState::invalid, {{"a", "0"}}, invalidated, 2)}}},
        Case{"ReactivatedByAChange",
             {event(1, "eth0", added, {{"a", "1"}}), event(2, "eth0", inactivated, {}),
              event(3, "eth0", changed, {{"a", "2"}})},
             {{"eth0", entry(EntryState::active, {{"a", "2"}}, changed, 3)}}},
        Case{"NoTypeMergesAndLeavesTheState",
             {event(1, "eth0", inactivated, {{"a", "1"}}), event(2, "eth0", untyped, {{"b", "2"}})},
             {{"eth0", entry(EntryState::inactive, {{"a", "1"}, {"b", "2"}}, untyped, 2)}}},
        Case{"AnUnknownTypeMergesAndLeavesTheState",
             {event(1, "eth0", added, {{"a", "1"}}), event(2, "eth0", "renamed_entries", {{"a", "2"}})},
             {{"eth0", entry(EntryState::active, {{"a", "2"}}, "renamed_entries", 2)}}},
        Case{"ANewEntryOfNoKnownTypeIsUnknown",
             {event(1, "eth0", untyped, {{"a", "1"}}), event(2, "eth1", "", {})},
             {{"eth0", entry(EntryState::unknown, {{"a", "1"}}, untyped, 1)},
              {"eth1", entry(EntryState::unknown, {}, "", 2)}}},
        Case{"NoIdIsTheEmptyEntry",
             {event(1, "", changed, {{"a", "1"}})},
             {{"", entry(EntryState::active, {{"a", "1"}}, changed, 1)}}},
        Case{"EntriesAreSeparateAndSortedByBytes",
             {event(1, "b", added, {{"x", "1"}}), event(2, "B", changed, {{"y", "2"}}),
              event(3, "\xc3\xa9", invalidated, {}), event(4, "b", inactivated, {})},
             {{"B", entry(EntryState::active, {{"y", "2"}}, changed, 2)},
              {"b", entry(EntryState::inactive, {{"x", "1"}}, inactivated, 4)},
              {"\xc3\xa9", entry(EntryState::invalid, {}, invalidated, 3)}}},
        Case{"BytesThatSplitLinesOrWordsRoundTrip",
             {event(1, "a b%\n", added, {{"", ""}, {"k=\r", "v \"%41\""}})},
             {{"a b%\n", entry(EntryState::active, {{"", ""}, {"k=\r", "v \"%41\""}}, added, 1)}}}),
    [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(FoldBound, DropsTheEntryChangedLongestAgo) {
  SourceState source{3};
  // Each event is numbered one past the last one folded, so a is the oldest entry after the loop
  // and c the newest.
  for (const char *id : {"a", "b", "c"}) source.fold(event(source.sequence() + 1, id, changed, {}));
  source.fold(event(4, "a", changed, {}));  // "b" is now the oldest
  // A fourth entry does not fit into the bound of 3. This drops b, last changed by event 2, and
  // the next event drops c, which leaves a at 4, d at 5 and e at 6.
  source.fold(event(5, "d", changed, {}));
  source.fold(event(6, "e", changed, {}));
  std::vector<std::string> ids;
  for (const auto &item : source.entries()) ids.push_back(item.first);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_EQ(source.dropped(), 2u);
  const std::optional<SourceState> again = SourceState::parse(source.serialize(), 3);
  ASSERT_TRUE(again);
  // The count of dropped entries is part of the text, so it carries on after reading.
  EXPECT_EQ(again->dropped(), 2u);
  // A smaller bound on reading drops the oldest again.
  const std::optional<SourceState> smaller = SourceState::parse(source.serialize(), 1);
  ASSERT_TRUE(smaller);
  // The entries are sorted by id, so e can come first only if a and d are gone.
  EXPECT_EQ(smaller->entries().begin()->first, "e");
  // The 2 dropped before writing plus a and d, dropped while reading with a bound of 1.
  EXPECT_EQ(smaller->dropped(), 4u);
}

TEST(FoldText, RefusesWhatItDidNotWrite) {
  SourceState source;
  source.fold(event(1, "eth0", added, {{"a", "1"}}));
  const std::string text = source.serialize();
  // In turn: no text at all, the last two characters cut off, an extra word at the end, the first
  // eight characters replaced, and a state name that does not exist. The 6 skips the length of
  // "active". Each must be refused as a whole instead of giving a partial state.
  for (const std::string &broken : {std::string{}, text.substr(0, text.size() - 2), text + " =extra",
                                    "entries0" + text.substr(8), text.substr(0, text.find("active")) + "dormant" +
                                                                     text.substr(text.find("active") + 6)})
    EXPECT_FALSE(SourceState::parse(broken)) << broken;
}

}  // namespace
