// SPDX-License-Identifier: MIT
// The follower's rules on plain data (tools/follow/declarations.h): what it
// believes and how it keeps the owner's declarations. The bus-level
// behaviour is in monitor_test and bridge_test.
#include <gtest/gtest.h>

#include "declarations.h"
#include "event_service_protocol.h"

#include <string>
#include <vector>

namespace {

using follow::Declaration;
using follow::DeclarationTable;

// Ends in a slash, so a test appends an id's decimal digits to get a full object path.
const std::string declarations = EVENT_SERVICE_DECLARATIONS_PATH "/";

// Sets only the id and the path. The other members keep their defaults, as the table and
// check_event tests compare nothing else.
Declaration declaration(std::uint32_t id, const std::string &path) {
  Declaration made;
  made.id = id;
  made.path = path;
  return made;
}

// One sender_problem case. The object path is joined at run time, so the expected text, a literal,
// has the word PATH in its place and the test fills it in.
struct Sender {
  const char *owner;
  const char *sender;
  const char *problem;  // "" when believed
};

TEST(SenderProblem, OnlyTheCurrentOwnerIsBelieved) {
  const std::string path = declarations + "7";
  for (const Sender &row : {Sender{"", ":1.5", "ignoring Event on PATH from :1.5: " EVENT_SERVICE_BUS_NAME " has no owner"},
                            Sender{":1.2", ":1.5",
                                   "ignoring Event on PATH from :1.5, which is not " EVENT_SERVICE_BUS_NAME
                                   " (owned by :1.2)"},
                            // A well-known name is never a message's sender on the bus.
                            Sender{":1.2", EVENT_SERVICE_BUS_NAME,
                                   "ignoring Event on PATH from " EVENT_SERVICE_BUS_NAME
                                   ", which is not " EVENT_SERVICE_BUS_NAME " (owned by :1.2)"},
                            Sender{":1.2", ":1.2", ""}}) {
    // Only the first PATH is replaced, which is where each warning names the object. The believed
    // row's text is empty, so find gives npos and the expected text stays empty.
    std::string expected = row.problem;
    if (const auto at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path);
    EXPECT_EQ(follow::sender_problem(row.owner, row.sender, "Event", path), expected) << row.owner << " " << row.sender;
  }
}

TEST(CheckEvent, NeedsAKnownDeclarationPathAndItsId) {
  DeclarationTable table;
  table.add(declaration(7, declarations + "7"));
  const follow::EventCheck genuine = follow::check_event(table, declarations + "7", 7);
  // Fatal, unlike the checks after it: the next line dereferences the pointer.
  ASSERT_NE(genuine.declaration, nullptr);
  EXPECT_EQ(genuine.declaration->id, 7U);
  EXPECT_EQ(genuine.problem, "");

  // The path is known but the id is not its own, so no declaration comes back and the text names
  // both ids, 9 received and 7 held.
  const follow::EventCheck other_id = follow::check_event(table, declarations + "7", 9);
  EXPECT_EQ(other_id.declaration, nullptr);
  EXPECT_EQ(other_id.problem, "ignoring an Event on " + declarations +
                                  "7 with declaration_id 9: that declaration's DeclarationId is 7");

  // Id 8 agrees with the path's last part, yet the event is refused: what counts is whether the
  // table holds the path, not whether path and id match each other.
  const follow::EventCheck unknown = follow::check_event(table, declarations + "8", 8);
  EXPECT_EQ(unknown.declaration, nullptr);
  EXPECT_EQ(unknown.problem,
            "ignoring an Event on " + declarations + "8, which is not a declaration of " EVENT_SERVICE_BUS_NAME);
}

TEST(DeclarationTable, KnowsEachPathOnceAndReplacesAnotherIdThere) {
  DeclarationTable table;
  EXPECT_NE(table.add(declaration(3, declarations + "3")).declared, nullptr);
  // Listed and announced both: declared once.
  const DeclarationTable::Added again = table.add(declaration(3, declarations + "3"));
  EXPECT_EQ(again.declared, nullptr);
  EXPECT_FALSE(again.replaced);

  // A new id on a known path reports both sides: replaced holds the old declaration (3) and
  // declared points to the new one (4).
  const DeclarationTable::Added replaced = table.add(declaration(4, declarations + "3"));
  ASSERT_TRUE(replaced.replaced);
  EXPECT_EQ(replaced.replaced->id, 3U);
  ASSERT_NE(replaced.declared, nullptr);
  EXPECT_EQ(replaced.declared->id, 4U);

  // Removing an unknown path gives an empty result and leaves the table as it was. The next
  // removal returns id 4, and the table is then empty, so the replaced id 3 left no entry behind.
  EXPECT_FALSE(table.remove(declarations + "9"));
  const auto removed = table.remove(declarations + "3");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, 4U);
  EXPECT_TRUE(table.empty());
}

// Paths sort "10" before "2"; withdrawals go by id, as declarations came.
TEST(DeclarationTable, TakesAllInIdOrder) {
  DeclarationTable table;
  // Added as 10, 2, 33, 1, which path order would turn into 1, 10, 2, 33. Neither matches the
  // expected 1, 2, 10, 33, so only sorting by number passes.
  for (const std::uint32_t id : {10U, 2U, 33U, 1U}) table.add(declaration(id, declarations + std::to_string(id)));
  std::vector<std::uint32_t> ids;
  for (const Declaration &taken : table.take_all()) ids.push_back(taken.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 10, 33}));
  EXPECT_TRUE(table.empty());
}

TEST(IsDeclarationPath, OnlyObjectsBelowTheDeclarationsPath) {
  EXPECT_TRUE(follow::is_declaration_path(declarations + "1"));
  // The near misses matter most: the bare path, the path with a slash but no name after it, and a
  // sibling that shares the prefix as text (x/1), which a comparison without the slash would let
  // through.
  for (const std::string &path : {std::string{EVENT_SERVICE_DECLARATIONS_PATH}, declarations,
                                  std::string{EVENT_SERVICE_DECLARATIONS_PATH "x/1"}, std::string{EVENT_SERVICE_PATH},
                                  std::string{"/"}})
    EXPECT_FALSE(follow::is_declaration_path(path)) << path;
}

TEST(ReadSource, TakesOnlyFixedValues) {
  Declaration made;
  // The third member of each entry marks the value as fixed. Object has a value, eth0, but is not
  // fixed, so it must stay empty in the source.
  made.layout = {{"service", "network", true, "", "", "", {}},
                 {"object", "eth0", false, "", "", "", {}},
                 {"interface", "ipv4", true, "", "", "", {}},
                 {"id", "x", true, "", "", "", {}}};
  follow::read_source(made);
  EXPECT_EQ(made.service, "network");
  EXPECT_EQ(made.object, "");
  EXPECT_EQ(made.interface, "ipv4");
}

}  // namespace
