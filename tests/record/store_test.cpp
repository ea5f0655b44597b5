// SPDX-License-Identifier: MIT
// The recorder's database on both backends: SQLite in a scratch directory
// and PostgreSQL on a server of the suite's own, each test on a database
// of its own.
#include <gtest/gtest.h>

#include "backends.h"
#include "postgres_server.h"
#include "process_harness.h"
#include "schema.h"
#include "store.h"
#include "store_test_backends.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using record::Access;
using record::Batch;
using record::Document;
using record::EventQuery;
using record::SourceKey;
using record::StoredEvent;
using store_test::Backend;

constexpr std::int64_t second = 1000000;

StoredEvent event(const std::string &device, const std::string &source, std::uint64_t sequence,
                  std::int64_t received_us) {
  StoredEvent made;
  made.device = device;
  made.source = source;
  made.sequence = sequence;
  made.received_us = received_us;
  made.entry = std::to_string(sequence);
  made.type = "changed_entries";
  made.change_string = "\"n=" + std::to_string(sequence) + "\"";
  made.payload = "{\"sequence\":" + std::to_string(sequence) + "}";
  return made;
}

std::vector<std::uint64_t> sequences(const std::vector<StoredEvent> &events) {
  std::vector<std::uint64_t> found;
  for (const StoredEvent &stored : events) found.push_back(stored.sequence);
  return found;
}

std::string message(const GError *error) { return error != nullptr ? error->message : "(no error)"; }

class StoreTest : public testing::TestWithParam<Backend> {
 protected:
  static void TearDownTestSuite() { store_test::stop_servers(); }

  void SetUp() override {
    std::string why;
    uri_ = store_test::new_database(GetParam(), dir_, &why);
    ASSERT_FALSE(uri_.empty()) << "no database for " << store_test::name(GetParam()) << ": " << why;
  }
  void TearDown() override { g_clear_error(&error_); }

  std::unique_ptr<record::Store> open(Access access = Access::read_write) {
    g_clear_error(&error_);
    return record::open_store(uri_, access, &error_);
  }

  std::unique_ptr<record::Store> open_or_fail(Access access = Access::read_write) {
    auto store = open(access);
    EXPECT_NE(store, nullptr) << message(error_);
    return store;
  }

  std::size_t write(record::Store &store, const Batch &batch) {
    std::size_t inserted = 0;
    g_clear_error(&error_);
    EXPECT_TRUE(store.write(batch, &inserted, &error_)) << message(error_);
    return inserted;
  }

  std::vector<StoredEvent> events(record::Store &store, const EventQuery &query) {
    std::vector<StoredEvent> found;
    g_clear_error(&error_);
    EXPECT_TRUE(store.events(query, &found, &error_)) << message(error_);
    return found;
  }

  std::optional<Document> document(record::Store &store, const std::string &device, const std::string &source,
                                   Document::Kind kind) {
    std::optional<Document> found;
    g_clear_error(&error_);
    EXPECT_TRUE(store.document(device, source, kind, &found, &error_)) << message(error_);
    return found;
  }

  void execute(const std::string &sql) {
    const std::string failure = store_test::execute(GetParam(), uri_, sql);
    ASSERT_EQ(failure, "") << sql;
  }

  process_harness::TempDir dir_{"store-test"};
  std::string uri_;
  GError *error_ = nullptr;
};

TEST_P(StoreTest, WritesAndReadsBackEveryField) {
  auto store = open_or_fail();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->schema_version(), record::schema::latest_version());
  StoredEvent bare = event("gateway-7", "network/eth0/ipv4", 2, 20 * second);
  bare.entry.reset();
  bare.type.reset();
  bare.change_string.reset();
  const StoredEvent full = event("gateway-7", "network/eth0/ipv4", 1, 10 * second);
  EXPECT_EQ(write(*store, Batch{{full, bare}, {}}), 2u);

  const std::vector<StoredEvent> found = events(*store, EventQuery{});
  ASSERT_EQ(found.size(), 2u);
  for (std::size_t index = 0; index < 2; ++index) {
    const StoredEvent &expected = index == 0 ? full : bare;
    EXPECT_EQ(found[index].device, expected.device);
    EXPECT_EQ(found[index].source, expected.source);
    EXPECT_EQ(found[index].sequence, expected.sequence);
    EXPECT_EQ(found[index].received_us, expected.received_us);
    EXPECT_EQ(found[index].entry, expected.entry);
    EXPECT_EQ(found[index].type, expected.type);
    EXPECT_EQ(found[index].change_string, expected.change_string);
    EXPECT_EQ(found[index].payload, expected.payload);
  }
  EXPECT_LT(found[0].row, found[1].row);

  // What one writer wrote, another connection reads.
  auto reader = open_or_fail(Access::read_only);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(events(*reader, EventQuery{}).size(), 2u);
}

TEST_P(StoreTest, SkipsDuplicatesWithinAndAcrossBatches) {
  auto store = open_or_fail();
  ASSERT_NE(store, nullptr);
  StoredEvent again = event("d", "s/o/i", 1, 5 * second);
  again.payload = "{\"redelivered\":true}";
  EXPECT_EQ(write(*store, Batch{{event("d", "s/o/i", 1, second), again, event("d", "s/o/i", 2, second)}, {}}), 2u);
  EXPECT_EQ(write(*store, Batch{{again, event("d", "s/o/i", 3, second), event("other", "s/o/i", 1, second)}, {}}),
            2u);
  EXPECT_EQ(write(*store, Batch{{again}, {}}), 0u);

  // Many rows, duplicates among them.
  Batch large;
  for (std::uint64_t sequence = 1; sequence <= 2500; ++sequence)
    large.events.push_back(event("large", "s/o/i", sequence, second));
  for (std::uint64_t sequence = 1; sequence <= 2500; sequence += 100)
    large.events.push_back(event("large", "s/o/i", sequence, second));
  EXPECT_EQ(write(*store, large), 2500u);
  EXPECT_EQ(write(*store, large), 0u);

  EventQuery query;
  query.device = "d";
  const std::vector<StoredEvent> found = events(*store, query);
  EXPECT_EQ(sequences(found), (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].payload, event("d", "s/o/i", 1, second).payload) << "the first one stays";

  // Payloads too large for one statement: the batch takes several, and
  // a duplicate in a later one than the first is still skipped.
  Batch heavy;
  for (std::uint64_t sequence = 1; sequence <= 4; ++sequence) {
    heavy.events.push_back(event("heavy", "s/o/i", sequence, second));
    heavy.events.back().payload.assign(std::size_t{6} << 20, static_cast<char>('a' + sequence));
  }
  heavy.events.push_back(heavy.events.front());
  EXPECT_EQ(write(*store, heavy), 4u);
  query.device = "heavy";
  const std::vector<StoredEvent> stored = events(*store, query);
  ASSERT_EQ(sequences(stored), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  for (const StoredEvent &each : stored)
    EXPECT_EQ(each.payload, heavy.events[each.sequence - 1].payload) << "sequence " << each.sequence;
}

TEST_P(StoreTest, TwoWritersStartingTogetherStoreEachEventOnce) {
  // Both create the schema at once, then write the same events in opposite
  // orders, as two recorders of a group that both got them.
  constexpr std::uint64_t count = 600;
  constexpr std::uint64_t per_batch = 50;
  std::size_t inserted[2] = {0, 0};
  std::string failures[2];
  const auto record = [&](int writer) {
    GError *error = nullptr;
    auto store = record::open_store(uri_, Access::read_write, &error);
    for (std::uint64_t batch_index = 0; store && batch_index < count / per_batch; ++batch_index) {
      const std::uint64_t batch = writer == 0 ? batch_index : count / per_batch - 1 - batch_index;
      Batch events;
      for (std::uint64_t sequence = batch * per_batch + 1; sequence <= (batch + 1) * per_batch; ++sequence)
        events.events.push_back(event("d", "s/o/i", sequence, static_cast<std::int64_t>(sequence)));
      std::size_t added = 0;
      if (!store->write(events, &added, &error)) break;
      inserted[writer] += added;
    }
    if (error != nullptr) failures[writer] = error->message;
    g_clear_error(&error);
  };
  std::thread other{record, 1};
  record(0);
  other.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  EXPECT_EQ(inserted[0] + inserted[1], count);
  auto store = open_or_fail(Access::read_only);
  ASSERT_NE(store, nullptr);
  EventQuery query;
  query.limit = 2 * count;
  EXPECT_EQ(events(*store, query).size(), count);
}

TEST_P(StoreTest, PagesByReceivedTimeInBothDirections) {
  auto store = open_or_fail();
  ASSERT_NE(store, nullptr);
  // Ties on received_us, across devices, written out of order.
  Batch batch;
  const std::int64_t received[] = {3, 1, 2, 2, 1, 3, 2};
  for (std::size_t index = 0; index < std::size(received); ++index)
    batch.events.push_back(event(index % 2 ? "a" : "b", "s/o/i", index + 1, received[index] * second));
  write(*store, batch);

  const std::vector<StoredEvent> all = events(*store, EventQuery{});
  ASSERT_EQ(all.size(), batch.events.size());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const StoredEvent &left, const StoredEvent &right) {
    return std::make_pair(left.received_us, left.row) < std::make_pair(right.received_us, right.row);
  }));

  for (const bool newest_first : {false, true}) {
    EventQuery query;
    query.newest_first = newest_first;
    query.limit = 2;
    std::vector<StoredEvent> paged;
    for (std::vector<StoredEvent> page = events(*store, query); !page.empty(); page = events(*store, query)) {
      EXPECT_LE(page.size(), 2u);
      paged.insert(paged.end(), page.begin(), page.end());
      query.after = std::make_pair(page.back().received_us, page.back().row);
      ASSERT_LE(paged.size(), all.size()) << "paging repeats events";
    }
    std::vector<StoredEvent> expected = all;
    if (newest_first) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(sequences(paged), sequences(expected)) << (newest_first ? "newest first" : "oldest first");
  }
}

struct FilterCase {
  const char *what;
  std::optional<std::string> device;
  std::optional<std::string> source;
  std::optional<std::int64_t> since_s;
  std::optional<std::int64_t> until_s;
  std::vector<std::uint64_t> expected;  // sequences, oldest first
};

TEST_P(StoreTest, FiltersByDeviceSourceAndTime) {
  auto store = open_or_fail();
  ASSERT_NE(store, nullptr);
  // Sequence n received at n seconds.
  write(*store, Batch{{event("a", "s/o/1", 1, 1 * second), event("a", "s/o/2", 2, 2 * second),
                       event("b", "s/o/1", 3, 3 * second), event("a", "s/o/1", 4, 4 * second),
                       event("ab", "s/o/1", 5, 5 * second)},
                      {}});
  const FilterCase cases[] = {
      {"everything", {}, {}, {}, {}, {1, 2, 3, 4, 5}},
      {"one device, not its prefix", "a", {}, {}, {}, {1, 2, 4}},
      {"one source of all devices", {}, "s/o/1", {}, {}, {1, 3, 4, 5}},
      {"one device's source", "a", "s/o/1", {}, {}, {1, 4}},
      {"since, inclusive", {}, {}, 3, {}, {3, 4, 5}},
      {"until, inclusive", {}, {}, {}, 2, {1, 2}},
      {"a window", "a", {}, 2, 4, {2, 4}},
      {"an unknown device", "c", {}, {}, {}, {}},
  };
  for (const FilterCase &filter : cases) {
    EventQuery query;
    query.device = filter.device;
    query.source = filter.source;
    if (filter.since_s) query.since_us = *filter.since_s * second;
    if (filter.until_s) query.until_us = *filter.until_s * second;
    EXPECT_EQ(sequences(events(*store, query)), filter.expected) << filter.what;
  }

  EventQuery query;
  query.device = "a";
  query.until_us = 2 * second;
  std::vector<SourceKey> found;
  ASSERT_TRUE(store->sources(query, &found, &error_)) << message(error_);
  EXPECT_EQ(found, (std::vector<SourceKey>{{"a", "s/o/1"}, {"a", "s/o/2"}}));
  ASSERT_TRUE(store->sources(EventQuery{}, &found, &error_)) << message(error_);
  EXPECT_EQ(found, (std::vector<SourceKey>{{"a", "s/o/1"}, {"a", "s/o/2"}, {"ab", "s/o/1"}, {"b", "s/o/1"}}));

  query = EventQuery{};
  query.limit = 0;
  std::vector<StoredEvent> none;
  EXPECT_FALSE(store->events(query, &none, &error_));
}

TEST_P(StoreTest, FoldsOneSourceInSequenceOrderUpToATime) {
  auto store = open_or_fail();
  ASSERT_NE(store, nullptr);
  // Received out of sequence order, as after a redelivery.
  write(*store, Batch{{event("d", "s/o/i", 3, 2 * second), event("d", "s/o/i", 1, 3 * second),
                       event("d", "s/o/i", 2, 1 * second), event("d", "s/o/i", 4, 9 * second),
                       event("d", "other/o/i", 1, 1 * second), event("e", "s/o/i", 1, 1 * second)},
                      {}});
  state::SourceState folded;
  ASSERT_TRUE(store->fold_source({"d", "s/o/i"}, 3 * second, &folded, &error_)) << message(error_);
  EXPECT_EQ(folded.sequence(), 3u) << "the last in sequence order";
  EXPECT_EQ(folded.updated_us(), 2 * second);
  std::vector<std::string> ids;
  for (const auto &[id, entry] : folded.entries()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  const state::Entry &first = folded.entries().at("1");
  EXPECT_EQ(first.changed_us, 3 * second);
  EXPECT_EQ(first.type, "changed_entries");
  EXPECT_EQ(first.settings, (state::Settings{{"n", "1"}}));

  ASSERT_TRUE(store->fold_source({"d", "s/o/i"}, 0, &folded, &error_)) << message(error_);
  EXPECT_TRUE(folded.entries().empty());
  EXPECT_EQ(folded.sequence(), 0u);
}

struct DocumentStep {
  std::optional<std::uint64_t> sequence;
  const char *payload;
  const char *stored;  // the state's payload afterwards
};

TEST_P(StoreTest, DocumentsReplaceTheStoredOneUnlessOlder) {
  auto store = open_or_fail();
  ASSERT_NE(store, nullptr);
  const DocumentStep steps[] = {
      {5, "five", "five"},      {7, "seven", "seven"}, {6, "six, late", "seven"}, {7, "seven again", "seven again"},
      {{}, "", ""},             {6, "six, later", ""},  {8, "eight", "eight"},
  };
  std::int64_t recorded = 0;
  for (const DocumentStep &step : steps) {
    write(*store, Batch{{}, {Document{"d", "s/o/i", Document::Kind::state, step.payload, ++recorded, step.sequence}}});
    const std::optional<Document> stored = document(*store, "d", "s/o/i", Document::Kind::state);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->payload, step.stored) << "after " << step.payload;
  }

  // One per (device, source, kind); kinds and keys apart.
  write(*store, Batch{{},
                      {Document{"d", "s/o/i", Document::Kind::layout, "layout 1", 1, {}},
                       Document{"d", "s/o/i", Document::Kind::layout, "layout 2", 2, {}},
                       Document{"d", "", Document::Kind::status, "online", 3, {}},
                       Document{"d", "", Document::Kind::device, "{\"device\":\"d\"}", 4, {}}}});
  const std::optional<Document> layout = document(*store, "d", "s/o/i", Document::Kind::layout);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->payload, "layout 2");
  EXPECT_EQ(layout->recorded_us, 2);
  const std::optional<Document> status = document(*store, "d", "", Document::Kind::status);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->payload, "online");
  EXPECT_FALSE(document(*store, "d", "", Document::Kind::layout).has_value());
  EXPECT_FALSE(document(*store, "e", "s/o/i", Document::Kind::state).has_value());
}

TEST_P(StoreTest, PrunesOldEventsInBatches) {
  auto store = open_or_fail();
  ASSERT_NE(store, nullptr);
  Batch batch;
  for (std::uint64_t sequence = 1; sequence <= 30; ++sequence)
    batch.events.push_back(event("d", "s/o/i", sequence, static_cast<std::int64_t>(sequence) * second));
  batch.documents.push_back(Document{"d", "s/o/i", Document::Kind::state, "kept", 1, {}});
  write(*store, batch);

  std::vector<std::size_t> deleted;
  std::size_t gone = 0;
  do {
    ASSERT_TRUE(store->prune(26 * second, 10, &gone, &error_)) << message(error_);
    deleted.push_back(gone);
  } while (gone == 10);
  EXPECT_EQ(deleted, (std::vector<std::size_t>{10, 10, 5}));
  EXPECT_EQ(sequences(events(*store, EventQuery{})), (std::vector<std::uint64_t>{26, 27, 28, 29, 30}));
  EXPECT_TRUE(document(*store, "d", "s/o/i", Document::Kind::state).has_value());
}

// Several sources, received in an order that mixes them: entries that
// only early events name, then a few entries added, changed, inactivated,
// invalidated and given an unknown type over and over, each event setting
// one of a few keys.
std::vector<StoredEvent> mixed_history(std::uint64_t per_source) {
  const char *const types[] = {"added_entries", "changed_entries", "inactivated_entries", "invalidated_entries",
                               "renamed_entries"};
  std::vector<StoredEvent> made;
  for (std::uint64_t sequence = 1; sequence <= per_source; ++sequence)
    for (const std::uint64_t source : {0, 1, 2}) {
      StoredEvent each = event("d", std::string(1, static_cast<char>('a' + source)) + "/o/i", sequence,
                               static_cast<std::int64_t>(sequence * 3 + source));
      each.entry = sequence <= 50 ? "once-" + std::to_string(sequence) : std::to_string(sequence % 7);
      each.type = types[(sequence / 7 + source) % std::size(types)];
      each.change_string = "\"k" + std::to_string(sequence % 3) + "=" + std::to_string(sequence) + "\"";
      made.push_back(std::move(each));
    }
  return made;
}

TEST_P(StoreTest, TwoStoresPruningAtOnceFoldEachEventOnce) {
  constexpr std::uint64_t per_source = 400;
  const std::vector<StoredEvent> history = mixed_history(per_source);
  auto store = open_or_fail();
  ASSERT_NE(store, nullptr);
  write(*store, Batch{history, {}});
  const std::int64_t cutoff = static_cast<std::int64_t>(per_source) * 2;
  const std::int64_t later = static_cast<std::int64_t>(per_source) * 4;
  std::map<std::string, std::string> expected;
  for (const char *source : {"a/o/i", "b/o/i", "c/o/i"}) {
    state::SourceState folded;
    ASSERT_TRUE(store->fold_source({"d", source}, later, &folded, &error_)) << message(error_);
    expected[source] = folded.serialize();
  }

  std::size_t deleted[2] = {0, 0};
  std::string failures[2];
  const auto prune = [&](int pruner) {
    GError *error = nullptr;
    auto own = record::open_store(uri_, Access::read_write, &error);
    std::size_t gone = 7;
    while (own && gone == 7 && own->prune(cutoff, 7, &gone, &error)) deleted[pruner] += gone;
    if (error != nullptr) failures[pruner] = error->message;
    g_clear_error(&error);
  };
  std::thread other{prune, 1};
  prune(0);
  other.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  const auto kept = static_cast<std::size_t>(std::count_if(
      history.begin(), history.end(), [&](const StoredEvent &each) { return each.received_us >= cutoff; }));
  EXPECT_EQ(deleted[0] + deleted[1], history.size() - kept);
  EventQuery all;
  all.limit = history.size();
  EXPECT_EQ(events(*store, all).size(), kept);
  for (const auto &[source, serialized] : expected) {
    state::SourceState folded;
    ASSERT_TRUE(store->fold_source({"d", source}, later, &folded, &error_)) << message(error_);
    EXPECT_EQ(folded.serialize(), serialized) << source;
    EXPECT_FALSE(store->fold_source({"d", source}, cutoff - 1, &folded, &error_)) << source;
    EXPECT_TRUE(g_error_matches(error_, RECORD_STORE_ERROR, static_cast<int>(record::StoreError::pruned)))
        << message(error_);
    g_clear_error(&error_);
  }
}

TEST_P(StoreTest, ReadOnlyNeverWritesAndRefusesWhatItCannotRead) {
  auto missing = open(Access::read_only);
  EXPECT_EQ(missing, nullptr);
  EXPECT_TRUE(g_error_matches(error_, RECORD_STORE_ERROR, static_cast<int>(record::StoreError::missing)))
      << message(error_);
  EXPECT_NE(message(error_).find("configuration-event record"), std::string::npos) << message(error_);

  auto writer = open_or_fail();
  ASSERT_NE(writer, nullptr);
  write(*writer, Batch{{event("d", "s/o/i", 1, second)}, {}});
  auto reader = open_or_fail(Access::read_only);
  ASSERT_NE(reader, nullptr);
  std::size_t count = 0;
  EXPECT_FALSE(reader->write(Batch{{event("d", "s/o/i", 2, second)}, {}}, &count, &error_));
  g_clear_error(&error_);
  EXPECT_FALSE(reader->prune(10 * second, 10, &count, &error_));
  EXPECT_EQ(sequences(events(*writer, EventQuery{})), (std::vector<std::uint64_t>{1}));
  reader.reset();
  writer.reset();

  // Another version: read-only refuses both; a writer upgrades an older one only.
  for (const int version : {1, record::schema::latest_version() + 1}) {
    execute("UPDATE schema_version SET version = " + std::to_string(version));
    EXPECT_EQ(open(Access::read_only), nullptr) << "version " << version;
    EXPECT_TRUE(g_error_matches(error_, RECORD_STORE_ERROR, static_cast<int>(record::StoreError::version)));
    EXPECT_NE(message(error_).find("version " + std::to_string(version)), std::string::npos) << message(error_);
  }
  EXPECT_EQ(open(), nullptr) << "a writer of an older program opened a newer database";
  EXPECT_NE(message(error_).find("newer"), std::string::npos) << message(error_);
}

TEST_P(StoreTest, UpgradesEveryOlderSchemaKeepingItsEvents) {
  const std::vector<record::schema::Migration> &migrations = store_test::dialect(GetParam()).migrations;
  for (int from = 1; from < record::schema::latest_version(); ++from) {
    SCOPED_TRACE("from version " + std::to_string(from));
    std::string why;
    uri_ = store_test::new_database(GetParam(), dir_, &why);
    ASSERT_FALSE(uri_.empty()) << why;
    if (GetParam() == Backend::sqlite) uri_ += "." + std::to_string(from);
    for (const record::schema::Migration &migration : migrations)
      if (migration.version <= from)
        for (const char *statement : migration.statements) execute(statement);
    execute("INSERT INTO schema_version (version) VALUES (" + std::to_string(from) + ")");
    execute(store_test::insert_first_schema_event(GetParam()));

    auto reader = open(Access::read_only);
    EXPECT_EQ(reader, nullptr) << "a reader upgraded the schema";
    auto store = open_or_fail();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->schema_version(), record::schema::latest_version());
    const std::vector<StoredEvent> found = events(*store, EventQuery{});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].device, "old");
    EXPECT_EQ(found[0].payload, "{}");
    EXPECT_EQ(write(*store, Batch{{event("old", "s/o/i", 7, second), event("new", "s/o/i", 7, second)},
                                  {Document{"new", "s/o/i", Document::Kind::layout, "{}", 1, {}}}}),
              1u);
    // The old event folds into a baseline like any other.
    std::size_t gone = 0;
    ASSERT_TRUE(store->prune(2 * second, 10, &gone, &error_)) << message(error_);
    EXPECT_EQ(gone, 2u);
    state::SourceState folded;
    ASSERT_TRUE(store->fold_source({"old", "s/o/i"}, 2 * second, &folded, &error_)) << message(error_);
    EXPECT_EQ(folded.sequence(), 7u);
    EXPECT_EQ(folded.entries().count(""), 1u);
    store.reset();
    EXPECT_NE(open_or_fail(Access::read_only), nullptr);
  }
}

TEST_P(StoreTest, StoresHostileTextAndNumbersLiterally) {
  auto store = open_or_fail();
  ASSERT_NE(store, nullptr);
  std::string binary;
  for (int byte = 1; byte < 256; ++byte) binary += static_cast<char>(byte);
  const std::string hostile[] = {
      "", "'", "\"", "'; DROP TABLE events; --", "\\", "%", "_", "$1", "?", "a'b\"c", binary, "\xff\xfe", "\xc3\xa9t\xc3\xa9",
  };
  constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  Batch batch;
  std::uint64_t sequence = static_cast<std::uint64_t>(huge);
  for (const std::string &text : hostile) {
    StoredEvent made = event(text, text + "/" + text + "/" + text, sequence--, huge);
    made.entry = made.type = made.change_string = made.payload = text;
    batch.events.push_back(made);
  }
  batch.events.push_back(event("negative", "s/o/i", 1, std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(write(*store, batch), std::size(hostile) + 1);

  for (const std::string &text : hostile) {
    EventQuery query;
    query.device = text;
    const std::vector<StoredEvent> found = events(*store, query);
    ASSERT_EQ(found.size(), 1u) << "device " << testing::PrintToString(text);
    EXPECT_EQ(found[0].source, text + "/" + text + "/" + text);
    EXPECT_EQ(found[0].payload, text);
    EXPECT_EQ(found[0].change_string, text);
    EXPECT_EQ(found[0].received_us, huge);
  }
  EventQuery oldest;
  oldest.limit = 1;
  const std::vector<StoredEvent> first = events(*store, oldest);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].device, "negative");
  EXPECT_EQ(first[0].received_us, std::numeric_limits<std::int64_t>::min());

  std::size_t inserted = 0;
  EXPECT_FALSE(store->write(Batch{{event("d", "s/o/i", static_cast<std::uint64_t>(huge) + 1, 0)}, {}}, &inserted,
                            &error_));
  EXPECT_TRUE(g_error_matches(error_, RECORD_STORE_ERROR, static_cast<int>(record::StoreError::invalid)));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, testing::ValuesIn(store_test::backends()),
                         [](const testing::TestParamInfo<Backend> &info) { return store_test::name(info.param); });

struct BadUri {
  std::string uri;
  const char *said;  // in the message
};

TEST(StoreUris, BadOnesFailClearlyWithoutTheirPassword) {
  const process_harness::TempDir dir{"store-test"};
  const BadUri cases[] = {
      {"mysql://localhost/events", "unknown database URI"},
      {"events.sqlite", "sqlite:PATH"},
      {"sqlite:", "names no file"},
      {"sqlite:" + dir.file("missing/dir/events.sqlite"), "there is no database"},
      {"host=" + dir.file("no-server") + " dbname=events password=secret", "cannot connect"},
      {"postgresql://recorder:secret@127.0.0.1:1/events", "cannot connect"},
  };
  for (const BadUri &bad : cases) {
    GError *error = nullptr;
    EXPECT_EQ(record::open_store(bad.uri, Access::read_only, &error), nullptr) << bad.uri;
    const std::string said = message(error);
    EXPECT_NE(said.find(bad.said), std::string::npos) << said;
    EXPECT_EQ(said.find("secret"), std::string::npos) << said;
    g_clear_error(&error);
  }
}

TEST(StoreUris, RedactPasswords) {
  const std::pair<const char *, const char *> cases[] = {
      {"sqlite:/var/lib/password=x", "sqlite:/var/lib/password=x"},
      {"postgresql://recorder:secret@db.example/events", "postgresql://recorder:***@db.example/events"},
      {"postgres://recorder@db.example/events?password=secret&sslmode=require",
       "postgres://recorder@db.example/events?password=***&sslmode=require"},
      {"host=db user=recorder password=secret dbname=events", "host=db user=recorder password=*** dbname=events"},
      {"host=db password = 'se cret\\' x' dbname=events", "host=db password = *** dbname=events"},
      // Secrets the text patterns miss, as libpq reads them; a password
      // left unencoded in the user info; what libpq cannot read.
      {"host=db sslpassword=hunter2 dbname=events", "dbname='events' host='db' sslpassword=***"},
      {"postgresql://db/events?sslpassword=hunter2", "dbname='events' host='db' sslpassword=***"},
      {"postgresql://u:p/w@host", "postgresql://***@host"},
      {"host='db", "a PostgreSQL connection string that does not parse (not shown)"},
  };
  for (const auto &[uri, redacted] : cases) EXPECT_EQ(record::redacted_uri(uri), redacted) << uri;
}

TEST(PostgresStore, AServerGoneIsUnavailableUntilItIsBack) {
  process_harness::PostgresServer server;
  ASSERT_EQ(server.why(), "");
  ASSERT_EQ(server.create_database("events"), "");
  GError *error = nullptr;
  auto writer = record::open_store(server.uri("events"), Access::read_write, &error);
  ASSERT_NE(writer, nullptr) << message(error);
  auto reader = record::open_store(server.uri("events"), Access::read_only, &error);
  ASSERT_NE(reader, nullptr) << message(error);
  std::size_t inserted = 0;
  ASSERT_TRUE(writer->write(Batch{{event("d", "s/o/i", 1, second)}, {}}, &inserted, &error)) << message(error);

  server.stop();
  std::vector<StoredEvent> found;
  EXPECT_FALSE(reader->events(EventQuery{}, &found, &error));
  EXPECT_TRUE(g_error_matches(error, RECORD_STORE_ERROR, static_cast<int>(record::StoreError::unavailable)))
      << message(error);
  g_clear_error(&error);
  EXPECT_FALSE(writer->write(Batch{{event("d", "s/o/i", 2, second)}, {}}, &inserted, &error));
  EXPECT_TRUE(g_error_matches(error, RECORD_STORE_ERROR, static_cast<int>(record::StoreError::unavailable)))
      << message(error);
  g_clear_error(&error);

  ASSERT_TRUE(server.start()) << server.why();
  EXPECT_TRUE(writer->write(Batch{{event("d", "s/o/i", 2, second)}, {}}, &inserted, &error)) << message(error);
  g_clear_error(&error);
  EXPECT_TRUE(reader->events(EventQuery{}, &found, &error)) << message(error);
  EXPECT_EQ(sequences(found), (std::vector<std::uint64_t>{1, 2}));
  g_clear_error(&error);
}

TEST(StoreFiles, TheWriterMakesItsFileAndMissingDirectoriesPrivate) {
  const process_harness::TempDir dir{"store-test"};
  const std::string path = dir.file("state/record/events.sqlite");
  GError *error = nullptr;
  auto store = record::open_store("sqlite:" + path, Access::read_write, &error);
  ASSERT_NE(store, nullptr) << message(error);
  std::size_t inserted = 0;
  ASSERT_TRUE(store->write(Batch{{event("d", "s/o/i", 1, second)}, {}}, &inserted, &error)) << message(error);
  for (const auto &[file, mode] : {std::pair{dir.file("state"), 0700}, std::pair{dir.file("state/record"), 0700},
                                   std::pair{path, 0600}, std::pair{path + "-wal", 0600}}) {
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0) << file;
    EXPECT_EQ(status.st_mode & 07777, static_cast<unsigned>(mode)) << file;
  }
}

// A reader's statement that runs past its bound stops, unavailable, and
// says why; the same read within the usual bound answers. A bound of 0 is
// past as soon as SQLite first looks at the clock, which a scan of a few
// thousand rows always reaches: no timing luck involved.
TEST(SqliteStore, AReaderStopsAStatementPastItsBound) {
  const process_harness::TempDir dir{"store-test"};
  const std::string path = dir.file("events.sqlite");
  GError *error = nullptr;
  Batch batch;
  for (std::uint64_t sequence = 1; sequence <= 5000; ++sequence)
    batch.events.push_back(
        event("d" + std::to_string(sequence), "s/o/i", 1, static_cast<std::int64_t>(sequence) * second));
  {
    auto writer = record::open_store("sqlite:" + path, Access::read_write, &error);
    ASSERT_NE(writer, nullptr) << message(error);
    std::size_t inserted = 0;
    ASSERT_TRUE(writer->write(batch, &inserted, &error)) << message(error);
  }
  EventQuery scan;  // no index leads with the source, and no row matches: every row is read
  scan.source = "x/y/z";
  std::vector<StoredEvent> found;
  auto bounded = record::open_sqlite_store(path, path, Access::read_only, &error, std::chrono::milliseconds{0});
  ASSERT_NE(bounded, nullptr) << message(error);
  EXPECT_FALSE(bounded->events(scan, &found, &error));
  EXPECT_TRUE(g_error_matches(error, RECORD_STORE_ERROR, static_cast<int>(record::StoreError::unavailable)))
      << message(error);
  EXPECT_NE(message(error).find("the query took longer than 0"), std::string::npos) << message(error);
  g_clear_error(&error);
  auto reader = record::open_store("sqlite:" + path, Access::read_only, &error);
  ASSERT_NE(reader, nullptr) << message(error);
  EXPECT_TRUE(reader->events(scan, &found, &error)) << message(error);
  EXPECT_TRUE(found.empty());
}

}  // namespace
