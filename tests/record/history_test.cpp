// SPDX-License-Identifier: MIT
// History on both store backends: a source's entries as of a time from a
// hand-made sequence of events, and the real `configuration-event history`
// listing, paging, filtering and refusing what it cannot use.
#include <gtest/gtest.h>

#include "change_string_format.h"
#include "history.h"
#include "process_harness.h"
#include "round_trip.h"
#include "store.h"
#include "store_test_backends.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using record::SourceKey;
using record::StoredEvent;
using store_test::Backend;

// Builds events by hand, writes them through the record store, and compares what the store
// functions and the real history command answer with expected text. Most tests run once for each
// backend: the fixture opens a fresh database, the test writes to it, then state_at asks
// in-process while history() starts the tool on the same URI. Times are microseconds since the
// Unix epoch, written here as whole seconds after a base instant. Tests that prune must record the
// unpruned answers first, since pruning deletes the events they came from. The last two tests
// check how times are parsed, without the per-backend fixture.
constexpr std::int64_t second = 1000000;
// 2026-12-24T00:00:00Z: the hand-made events are seconds after it.
constexpr std::int64_t base_us = 1798070400 * second;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Joins the pairs in the order given, so a test controls the order in the stored text. Keys and
// values pass as C strings, which end at the first zero byte.
std::string change_string(const Pairs &pairs) {
  const std::unique_ptr<GString, void (*)(GString *)> text{g_string_new(nullptr),
                                                          [](GString *string) { g_string_free(string, TRUE); }};
  for (const auto &[key, value] : pairs)
    configuration_event::change_string::append_pair(*text, key.c_str(), value.c_str());
  // The std::string returned is copied from the buffer before the deleter frees the GString.
  return text->str;
}

// One event in short form, with its time in seconds after base_us. An optional left as nullopt
// stays absent in the stored event, which is not the same as an empty string: the list prints an
// absent entry as - and an empty one as "".
struct Made {
  std::uint64_t sequence;
  std::int64_t at_seconds;
  std::optional<std::string> type;
  std::optional<std::string> entry;
  std::optional<Pairs> changes;
};

// Turns the short form into a full event: at_seconds 10 becomes base_us + 10000000. The payload
// holds only the sequence and the time of receipt, so it stays distinct per sequence without
// repeating the changes.
StoredEvent stored(const std::string &device, const std::string &source, const Made &made) {
  StoredEvent event;
  event.device = device;
  event.source = source;
  event.sequence = made.sequence;
  event.received_us = base_us + made.at_seconds * second;
  event.type = made.type;
  event.entry = made.entry;
  // Without changes the field is left unset, not set to an empty change string.
  if (made.changes) event.change_string = change_string(*made.changes);
  event.payload = "{\"sequence\":" + std::to_string(made.sequence) + ",\"received\":\"" +
                  record::format_time(event.received_us) + "\"}";
  return event;
}

// Three parts separated by slashes. A slash inside a part is written %2F, so this service reads
// net/work in the state JSON.
const std::string network = "net%2Fwork/eth0/ipv4";
// The middle part %00 stands for an empty object name: the state JSON is expected to show
// "object":"".
const std::string unnamed = "svc/%00/iface";

// Two sources of one device, and another device's source of the same name.
std::vector<StoredEvent> hand_made() {
  // Entry 1 is added, changed, inactivated and added again; entry 2 is added and then invalidated.
  // Event 6 has a type the fold maps to the state unknown, and event 7 has neither type nor entry,
  // so its settings land under the empty id.
  const std::vector<Made> network_events = {
      {1, 10, "added_entries", "1", Pairs{{"a", "1"}, {"b", "2"}}},
      {2, 20, "changed_entries", "1", Pairs{{"b", "3"}, {"c", "4"}}},
      {3, 30, "added_entries", "2", Pairs{{"x", "y"}}},
      {4, 40, "inactivated_entries", "1", Pairs{{"a", "9"}}},
      {5, 50, "invalidated_entries", "2", std::nullopt},
      {6, 60, "renamed_entries", "3", Pairs{{"k", "v"}}},
      {7, 70, std::nullopt, std::nullopt, Pairs{{"m", "n"}}},
      {8, 80, "added_entries", "1", Pairs{{"z", "1"}}},
  };
  std::vector<StoredEvent> events;
  // Stored out of order: the fold goes by sequence.
  for (auto made = network_events.rbegin(); made != network_events.rend(); ++made)
    events.push_back(stored("d1", network, *made));
  events.push_back(stored("d1", unnamed, {1, 15, "added_entries", "1", Pairs{{"q", "r"}}}));
  events.push_back(stored("d1", unnamed, {2, 45, "changed_entries", "1", Pairs{{"q", "s"}}}));
  // The same source name on another device, so an answer that ignored the device would show entry
  // 9 among those of d1.
  events.push_back(stored("d2", network, {1, 12, "added_entries", "9", Pairs{{"other", "1"}}}));
  return events;
}

// "id:state{k=v,...}@sequence ..." in the order of the entries.
std::string entries_text(const state::SourceState &state) {
  std::string text;
  for (const auto &[id, entry] : state.entries()) {
    if (!text.empty()) text += ' ';
    text += id + ':' + state::state_name(entry.state) + '{';
    // The comma is left out right after the opening brace: a=1 and b=2 give {a=1,b=2}.
    for (const auto &[key, value] : entry.settings) text += (text.back() == '{' ? "" : ",") + key + '=' + value;
    text += "}@" + std::to_string(entry.sequence);
  }
  return text;
}

// Takes a null error, so it can be streamed into an assertion whether or not the call set one.
std::string message(const GError *error) { return error != nullptr ? error->message : "(no error)"; }

// The tool's history command, under HISTORY_WRAPPER's command if set
// (scripts/valgrind-programs).
std::vector<std::string> history_argv(const std::string &uri, const std::vector<std::string> &arguments) {
  std::vector<std::string> argv = process_harness::wrapper_from_environment("HISTORY_WRAPPER");
  // The database comes before the test's own arguments, so a case can pass a second --database;
  // the refusal test relies on the later one winning.
  argv.insert(argv.end(), {CONFIGURATION_EVENT_TOOL, "history", "--database", uri});
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Gives each test its own database on the backend under test. The store stays open while the
// tool's processes read the same URI, so what they print reflects what this process has already
// written.
class HistoryTest : public testing::TestWithParam<Backend> {
 protected:
  // Runs once after the last test of the suite, not after each test, so servers started for one
  // test can serve the next.
  static void TearDownTestSuite() { store_test::stop_servers(); }

  void SetUp() override {
    std::string why;
    uri_ = store_test::new_database(GetParam(), dir_, &why);
    // A fatal failure in SetUp keeps the test body from running, so the tests use store_ without
    // checking it for null.
    ASSERT_FALSE(uri_.empty()) << "no database for " << store_test::name(GetParam()) << ": " << why;
    store_ = record::open_store(uri_, record::Access::read_write, &error_);
    ASSERT_NE(store_, nullptr) << message(error_);
  }
  // Frees an error left by the test; with none set this does nothing.
  void TearDown() override { g_clear_error(&error_); }

  // Writes the events as one batch and requires that each was inserted, so a test cannot go on
  // with fewer events than it compares against. An ASSERT here returns only from this helper,
  // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void write(const std::vector<StoredEvent> &events) {
    std::size_t inserted = 0;
    ASSERT_TRUE(store_->write(record::Batch{events, {}}, &inserted, &error_)) << message(error_);
    ASSERT_EQ(inserted, events.size());
  }

  // Uses EXPECT because ASSERT needs a function returning void. After a failure the caller still
  // gets a state, and the test is already marked as failed.
  state::SourceState state_at(const SourceKey &source, std::int64_t at_us) {
    state::SourceState state;
    EXPECT_TRUE(record::state_at(*store_, source, at_us, &state, &error_)) << message(error_);
    return state;
  }

  process_harness::ProgramResult history(const std::vector<std::string> &arguments) const {
    return process_harness::run_program(history_argv(uri_, arguments), "");
  }

  // Declared before the store, so it is destroyed after it: the store is closed before its
  // directory goes.
  process_harness::TempDir dir_;
  std::string uri_;
  std::unique_ptr<record::Store> store_;
  GError *error_ = nullptr;
};

// Checks the fold at chosen moments: an event counts from the very microsecond it was received,
// and later ones do not show.
TEST_P(HistoryTest, EntriesAsOfEachTimeFoldTheEventsReceivedByThen) {
  ASSERT_NO_FATAL_FAILURE(write(hand_made()));
  struct Case {
    const char *device;
    // A reference is enough because the cases name only the constants above, which outlive the
    // table.
    const std::string &source;
    std::int64_t at_seconds;
    const char *entries;
  };
  // At 9 s nothing has arrived; at 10 s event 1 counts. By 25 s event 2 has merged into entry 1: b
  // goes from 2 to 3, c is new and a stays. At 1000 s the second added_entries has replaced the
  // settings of entry 1, leaving only z=1. A device without events, d3, gives an empty state and
  // no error.
  const Case cases[] = {
      {"d1", network, 9, ""},
      {"d1", network, 10, "1:active{a=1,b=2}@1"},
      {"d1", network, 25, "1:active{a=1,b=3,c=4}@2"},
      {"d1", network, 30, "1:active{a=1,b=3,c=4}@2 2:active{x=y}@3"},
      {"d1", network, 45, "1:inactive{a=9,b=3,c=4}@4 2:active{x=y}@3"},
      {"d1", network, 55, "1:inactive{a=9,b=3,c=4}@4 2:invalid{x=y}@5"},
      {"d1", network, 65, "1:inactive{a=9,b=3,c=4}@4 2:invalid{x=y}@5 3:unknown{k=v}@6"},
      {"d1", network, 75, ":unknown{m=n}@7 1:inactive{a=9,b=3,c=4}@4 2:invalid{x=y}@5 3:unknown{k=v}@6"},
      {"d1", network, 1000, ":unknown{m=n}@7 1:active{z=1}@8 2:invalid{x=y}@5 3:unknown{k=v}@6"},
      {"d1", unnamed, 14, ""},
      {"d1", unnamed, 44, "1:active{q=r}@1"},
      {"d1", unnamed, 45, "1:active{q=s}@2"},
      {"d2", network, 11, ""},
      {"d2", network, 1000, "9:active{other=1}@1"},
      {"d3", network, 1000, ""},
  };
  for (const Case &each : cases) {
    const state::SourceState state = state_at({each.device, each.source}, base_us + each.at_seconds * second);
    EXPECT_EQ(entries_text(state), each.entries) << each.device << ' ' << each.source << " at " << each.at_seconds;
  }
}

TEST_P(HistoryTest, TheStateAtATimeIsTheBridgesStateJsonUnderItsSource) {
  ASSERT_NO_FATAL_FAILURE(write(hand_made()));
  const SourceKey source{"d1", network};
  // Falls between events 5 and 6, so "at" is the time asked for, 55 s, while "updated" is that of
  // the last event folded, 50 s.
  const std::int64_t at = base_us + 55 * second;
  EXPECT_EQ(record::state_at_json(source, at, state_at(source, at)),
            "{\"device\":\"d1\",\"source\":\"net%2Fwork/eth0/ipv4\",\"at\":\"2026-12-24T00:00:55.000000Z\","
            "\"state\":{\"source\":{\"service\":\"net/work\",\"object\":\"eth0\",\"interface\":\"ipv4\"},"
            "\"sequence\":5,\"updated\":\"2026-12-24T00:00:50.000000Z\",\"entries\":["
            "{\"id\":\"1\",\"state\":\"inactive\",\"settings\":{\"a\":\"9\",\"b\":\"3\",\"c\":\"4\"},"
            "\"type\":\"inactivated_entries\",\"sequence\":4,\"changed\":\"2026-12-24T00:00:40.000000Z\"},"
            "{\"id\":\"2\",\"state\":\"invalid\",\"settings\":{\"x\":\"y\"},\"type\":\"invalidated_entries\","
            "\"sequence\":5,\"changed\":\"2026-12-24T00:00:50.000000Z\"}]}}");
  const SourceKey empty_object{"d1", unnamed};
  // Only the source object is checked here, because what differs is how %00 is decoded.
  const std::string json = record::state_at_json(empty_object, at, state_at(empty_object, at));
  EXPECT_NE(json.find("\"source\":{\"service\":\"svc\",\"object\":\"\",\"interface\":\"iface\"}"), std::string::npos)
      << json;
}

TEST_P(HistoryTest, TheProgramsStatesAtATimeInTextAndJson) {
  ASSERT_NO_FATAL_FAILURE(write(hand_made()));
  // Without --source, both sources of d1 are reported, each under its own header. The header
  // carries that source's last event: 50 s for the first, 45 s for the second.
  const auto text = history({"--at", "2026-12-24T00:00:55Z", "--device", "d1"});
  ASSERT_TRUE(text.succeeded()) << text.err;
  EXPECT_EQ(text.out,
            "d1  net%2Fwork/eth0/ipv4  at 2026-12-24T00:00:55.000000Z: sequence 5, updated "
            "2026-12-24T00:00:50.000000Z, 2 entries\n"
            "   1  inactive a=9 b=3 c=4\n"
            "   2  invalid x=y\n"
            "d1  svc/%00/iface  at 2026-12-24T00:00:55.000000Z: sequence 2, updated 2026-12-24T00:00:45.000000Z, "
            "1 entry\n"
            "   1  active q=s\n");

  // 01:01:00 at +01:00 is 00:01:00 UTC, 60 s after the base, exactly when event 6 was received, so
  // entry 3 must be in the answer.
  const auto json = history({"--at", "2026-12-24T01:01:00+01:00", "--json"});
  ASSERT_TRUE(json.succeeded()) << json.err;
  const std::int64_t at = base_us + 60 * second;
  // One JSON line per source, ordered by device and then source, built with the library so that
  // program and library must agree.
  std::string expected;
  for (const SourceKey &source : {SourceKey{"d1", network}, SourceKey{"d1", unnamed}, SourceKey{"d2", network}})
    expected += record::state_at_json(source, at, state_at(source, at)) + '\n';
  EXPECT_EQ(json.out, expected);
  const auto python = json_test::python_round_trip(json.out);
  EXPECT_TRUE(python.succeeded()) << python.err;
  EXPECT_EQ(python.out, json.out);

  const auto one = history({"--at", "2026-12-24T00:01:00Z", "--device", "d2", "--source", network, "--json"});
  ASSERT_TRUE(one.succeeded()) << one.err;
  EXPECT_EQ(one.out, record::state_at_json({"d2", network}, at, state_at({"d2", network}, at)) + '\n');
}

// Prunes batch by batch until one deletes fewer events than the limit. A last batch that is
// exactly full costs one more call, which deletes nothing. The limit must be above zero, or no
// batch could fall short of it.
void prune_to(record::Store &store, std::int64_t before_us, std::size_t limit) {
  // Starts equal to the limit so that the loop runs at least once.
  std::size_t deleted = limit;
  GError *error = nullptr;
  while (deleted == limit) ASSERT_TRUE(store.prune(before_us, limit, &deleted, &error)) << message(error);
}

// Pruned at horizon after horizon, in batches smaller than a source's
// events: from the horizon on every answer equals the one without
// pruning; before it, a source with pruned events refuses.
TEST_P(HistoryTest, PruningKeepsEveryAnswerFromTheHorizonOn) {
  const std::vector<StoredEvent> events = hand_made();
  ASSERT_NO_FATAL_FAILURE(write(events));
  const SourceKey sources[] = {{"d1", network}, {"d1", unnamed}, {"d2", network}};
  // A horizon in seconds after the base, and how many events one prune call may delete.
  struct Step {
    std::int64_t before_s;
    std::size_t limit;
  };
  // The horizons only rise, and the last lies beyond every event. Between 11 and 25 s there are
  // three events, at 12, 15 and 20 s, so a limit of 2 needs a second batch.
  const Step steps[] = {{11, 1}, {25, 2}, {47, 3}, {61, 2}, {1000, 3}};
  std::vector<std::int64_t> times{base_us, base_us + 1000 * second};
  // One microsecond either side of each event catches a comparison that is off by one at the
  // boundary.
  for (const StoredEvent &event : events)
    for (const std::int64_t offset : {-1, 0, 1}) times.push_back(event.received_us + offset);
  // The horizon itself is the earliest time that must still be answered.
  for (const Step &step : steps) times.push_back(base_us + step.before_s * second);
  // Filled before the first prune: these are the reference answers for every later step.
  std::map<std::pair<SourceKey, std::int64_t>, std::string> unpruned;
  for (const SourceKey &source : sources)
    for (const std::int64_t at : times) unpruned[{source, at}] = state_at(source, at).serialize();

  for (const Step &step : steps) {
    const std::int64_t before_us = base_us + step.before_s * second;
    ASSERT_NO_FATAL_FAILURE(prune_to(*store_, before_us, step.limit));
    for (const auto &[key, expected] : unpruned) {
      const SourceKey &source = key.first;
      const std::int64_t at = key.second;
      SCOPED_TRACE(source.device + ' ' + source.source + " at " + record::format_time(at) + " after pruning before " +
                   std::to_string(step.before_s) + " s");
      // A source refuses only if it has lost events. After the horizon of 11 s the second source
      // of d1, whose first event came at 15 s, still answers for 10 s, with an empty state.
      const bool pruned = std::any_of(events.begin(), events.end(), [&](const StoredEvent &event) {
        return event.device == source.device && event.source == source.source && event.received_us < before_us;
      });
      state::SourceState state;
      // GLib expects a null error before a call that may set one, and the refusals of earlier
      // passes leave it set.
      g_clear_error(&error_);
      if (pruned && at < before_us) {
        EXPECT_FALSE(record::state_at(*store_, source, at, &state, &error_));
        EXPECT_TRUE(record::is_pruned(error_)) << message(error_);
        // The message must name the newest horizon, even for a source that lost nothing in this
        // step: d2 has one event, at 12 s, yet after the third step it must say 47 s.
        EXPECT_NE(message(error_).find(" before " + record::format_time(before_us) + " was pruned"),
                  std::string::npos)
            << message(error_);
      } else {
        EXPECT_TRUE(record::state_at(*store_, source, at, &state, &error_)) << message(error_);
        EXPECT_EQ(state.serialize(), expected);
      }
    }
  }
  // A default query has no filter; with the last horizon past the latest event, at 80 s, nothing
  // may remain.
  std::vector<StoredEvent> left;
  ASSERT_TRUE(store_->events(record::EventQuery{}, &left, &error_)) << message(error_);
  EXPECT_TRUE(left.empty());
}

// Once every event is pruned, each source still answers from its
// baseline; before the horizon, each one says so and the others answer.
TEST_P(HistoryTest, TheProgramAnswersFromBaselinesAndReportsWhatWasPruned) {
  ASSERT_NO_FATAL_FAILURE(write(hand_made()));
  // 00:16:40 is 1000 s after the base, the same instant as the horizon used below, so it must
  // still be answered.
  const std::vector<std::string> long_after{"--at", "2026-12-24T00:16:40Z", "--json"};
  const auto unpruned = history(long_after);
  ASSERT_TRUE(unpruned.succeeded()) << unpruned.err;
  ASSERT_NO_FATAL_FAILURE(prune_to(*store_, base_us + 1000 * second, 1000));

  const auto pruned = history(long_after);
  ASSERT_TRUE(pruned.succeeded()) << pruned.err;
  EXPECT_EQ(pruned.out, unpruned.out);
  const auto listed = history({});
  ASSERT_TRUE(listed.succeeded()) << listed.err;
  // The list shows events, not states, so the baselines that answer --at do not appear in it.
  EXPECT_EQ(listed.out, "") << "the list shows what is kept";

  // A late event of another source, received before the horizon.
  ASSERT_NO_FATAL_FAILURE(write({stored("d3", network, {1, 20, "added_entries", "1", Pairs{{"k", "v"}}})}));
  const auto early = history({"--at", "2026-12-24T00:00:30Z"});
  // One refusing source makes the exit status 1, yet d3 is still printed: errors go to one stream,
  // answers to the other. Its event came in after the prune, so it has lost nothing.
  EXPECT_TRUE(process_harness::exited_with(early.status, 1)) << process_harness::describe_status(early.status);
  EXPECT_EQ(early.err,
            "configuration-event history: error: history of d1 net%2Fwork/eth0/ipv4 before "
            "2026-12-24T00:16:40.000000Z was pruned\n"
            "configuration-event history: error: history of d1 svc/%00/iface before "
            "2026-12-24T00:16:40.000000Z was pruned\n"
            "configuration-event history: error: history of d2 net%2Fwork/eth0/ipv4 before "
            "2026-12-24T00:16:40.000000Z was pruned\n");
  EXPECT_EQ(early.out,
            "d3  net%2Fwork/eth0/ipv4  at 2026-12-24T00:00:30.000000Z: sequence 1, updated "
            "2026-12-24T00:00:20.000000Z, 1 entry\n"
            "   1  active k=v\n");
}

// More than one page of events, many received in the same microsecond, on
// two devices whose names differ by what a LIKE pattern would match.
TEST_P(HistoryTest, TheListPagesInOrderOfReceiptAndFilters) {
  std::vector<StoredEvent> events;
  for (std::uint64_t sequence = 1; sequence <= 2345; ++sequence) {
    // Integer division puts up to seven sequences into one second: 7 to 13 are all received at 1
    // s, so the time alone does not settle the order.
    const std::int64_t at = static_cast<std::int64_t>(sequence / 7);
    events.push_back(stored("dev_1", sequence % 3 == 0 ? unnamed : network,
                            {sequence, at, "changed_entries", "1", Pairs{{"n", std::to_string(sequence)}}}));
    // Every fifth sequence is repeated on dev01 at the same time. The empty braces make the
    // changes nullopt, so these events have no change string.
    if (sequence % 5 == 0) events.push_back(stored("dev01", network, {sequence, at, "added_entries", "2", {}}));
  }
  ASSERT_NO_FATAL_FAILURE(write(events));
  // Arguments for the tool beside a predicate that picks the same events in memory.
  struct Case {
    std::vector<std::string> arguments;
    std::function<bool(const StoredEvent &)> wanted;
  };
  // Exact, as the events lie on whole seconds. The range case runs from 100 to 150 s with both
  // ends included.
  const auto received = [](const StoredEvent &event) { return (event.received_us - base_us) / second; };
  const Case cases[] = {
      {{}, [](const StoredEvent &) { return true; }},
      {{"--device", "dev_1"}, [](const StoredEvent &event) { return event.device == "dev_1"; }},
      {{"--device", "dev_1", "--source", unnamed},
       [](const StoredEvent &event) { return event.device == "dev_1" && event.source == unnamed; }},
      {{"--since", "2026-12-24T00:01:40Z", "--until", "2026-12-24T00:02:30Z"},
       [&](const StoredEvent &event) { return received(event) >= 100 && received(event) <= 150; }},
      {{"--device", "dev%"}, [](const StoredEvent &) { return false; }},
      {{"--device", "dev_"}, [](const StoredEvent &) { return false; }},
  };
  std::vector<StoredEvent> in_order = events;
  // A stable sort keeps events of equal time in the order they were written, and the tool must
  // list them that way, across page boundaries too.
  std::stable_sort(in_order.begin(), in_order.end(),
                   [](const StoredEvent &a, const StoredEvent &b) { return a.received_us < b.received_us; });
  for (const Case &each : cases) {
    std::vector<std::string> arguments = each.arguments;
    arguments.push_back("--json");
    const auto listed = history(arguments);
    ASSERT_TRUE(listed.succeeded()) << listed.err;
    std::string expected;
    for (const StoredEvent &event : in_order)
      if (each.wanted(event)) expected += record::history_item_json(event) + '\n';
    EXPECT_EQ(listed.out, expected) << testing::PrintToString(each.arguments);
  }
  const auto all = history({"--json"});
  const auto python = json_test::python_round_trip(all.out);
  EXPECT_TRUE(python.succeeded()) << python.err;
  EXPECT_EQ(python.out, all.out);
}

// Whatever the events hold, a line stays one line and no control byte
// reaches the terminal.
TEST_P(HistoryTest, TheListsTextIsOneTerminalSafeLineAnEvent) {
  // Pairs come out sorted by key: esc is printed before k=ey although it was given second. An
  // equals sign in a key and a space in a value are escaped, since both separate fields in this
  // output. The literal before "1m" is split because a hex escape would otherwise take the 1 as
  // another digit.
  ASSERT_NO_FATAL_FAILURE(write({
      stored("d1", network, {1, 1, "added_entries", "entry one", Pairs{{"k=ey", "a b"}, {"esc", "\x1b[2J"}}}),
      stored("d1", network, {2, 2, std::nullopt, std::nullopt, Pairs{{"c1", "\xc2\x9b" "1m"}, {"raw", "\xff\n"}}}),
      stored("d\x07", "s%2Fx/%00/i", {3, 3, "changed_entries", "", std::nullopt}),
  }));
  const auto listed = history({});
  ASSERT_TRUE(listed.succeeded()) << listed.err;
  EXPECT_EQ(listed.out,
            "2026-12-24T00:00:01.000000Z  d1  net%2Fwork/eth0/ipv4  #1  added_entries  entry\\x20one "
            " esc=\\x1b[2J k\\x3dey=a\\x20b\n"
            "2026-12-24T00:00:02.000000Z  d1  net%2Fwork/eth0/ipv4  #2  -  -  c1=\\xc2\\x9b1m raw=\\xff\\n\n"
            "2026-12-24T00:00:03.000000Z  d\\x07  s%2Fx/%00/i  #3  changed_entries  \"\"\n");
  // The cast matters where char is signed: a byte from 0x80 up would be negative and fail the
  // comparison.
  for (const char byte : listed.out) EXPECT_TRUE(byte == '\n' || static_cast<unsigned char>(byte) >= 0x20);
}

// Separates three outcomes: status 2 for arguments that cannot be used, 1 for a database that is
// not there, and 0 with no output for a valid query that matches nothing.
TEST_P(HistoryTest, RefusesWhatItCannotUseAndMatchesNothingByPattern) {
  ASSERT_NO_FATAL_FAILURE(write(hand_made()));
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char *err;  // some of what it says, or "" for nothing
    const char *out;  // all of what it prints
  };
  // A percent sign, an underscore or a quote in --device is plain text to compare with, so it
  // matches no device here. A source must have three parts in their one accepted spelling, so %2f
  // in lower case is refused. At 9 s the source has no entries yet, which prints nothing and is no
  // error.
  const Case cases[] = {
      {{"--since", "yesterday"}, 2, "--since: 'yesterday' is not a time", ""},
      {{"--until", "2026-02-30"}, 2, "is not a time", ""},
      {{"--at", "2026-12-24T24:00:00Z"}, 2, "is not a time", ""},
      {{"--at", "10000-01-01"}, 2, "is not a time", ""},
      {{"--since", "2026-12-24'; DROP TABLE events; --"}, 2, "is not a time", ""},
      {{"--since", "2026-12-25", "--until", "2026-12-24"}, 2, "--since is after --until", ""},
      {{"--at", "now", "--until", "now"}, 2, "--at takes no --since or --until", ""},
      {{"--source", "net%2Fwork/eth0"}, 2, "--source wants", ""},
      {{"--source", "net/work/eth0/ipv4"}, 2, "--source wants", ""},
      {{"--source", "%/eth0/ipv4"}, 2, "--source wants", ""},
      {{"--source", "net%2fwork/eth0/ipv4"}, 2, "--source wants", ""},
      {{"--device", "d/1"}, 2, "--device wants", ""},
      {{"--device", ""}, 2, "--device wants", ""},
      {{"--device"}, 2, "Missing argument for --device", ""},
      {{"--limit", "3"}, 2, "Unknown option --limit", ""},
      {{"--json", "extra"}, 2, "unexpected argument 'extra'", ""},
      {{"--database", "sqlite:/nonexistent/events.sqlite"}, 1, "there is no database", ""},
      {{"--device", "d%"}, 0, "", ""},
      {{"--device", "_1"}, 0, "", ""},
      {{"--device", "d1' OR '1'='1"}, 0, "", ""},
      {{"--source", "%25/%2B/%23"}, 0, "", ""},
      {{"--since", "9999-12-31T23:59:59.999999Z"}, 0, "", ""},
      {{"--until", "0001-01-01"}, 0, "", ""},
      {{"--at", "0001-01-01T00:00:00Z"}, 0, "", ""},
      {{"--at", "2026-12-24T00:00:09Z", "--device", "d1", "--source", network}, 0, "", ""},
  };
  for (const Case &each : cases) {
    const auto result = history(each.arguments);
    EXPECT_TRUE(process_harness::exited_with(result.status, each.status))
        << testing::PrintToString(each.arguments) << ": " << process_harness::describe_status(result.status) << '\n'
        << result.err;
    EXPECT_NE(result.err.find(each.err), std::string::npos) << testing::PrintToString(each.arguments) << result.err;
    // Searching for an empty string succeeds in any text, so silence needs a check of its own.
    if (*each.err == '\0') {
      EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(result.out, each.out) << testing::PrintToString(each.arguments);
  }
  // None of it changed the database, and the widest range lists it all.
  const auto all = history({"--since", "0001-01-01T00:00:00Z", "--until", "9999-12-31T23:59:59Z", "--json"});
  ASSERT_TRUE(all.succeeded()) << all.err;
  // One line per event, so the newlines must number the same as the hand-made events, 11.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), static_cast<long>(hand_made().size()));
}

// Each test runs once per backend that backends() returns, with the backend's name as suffix.
INSTANTIATE_TEST_SUITE_P(Backends, HistoryTest, testing::ValuesIn(store_test::backends()),
                         [](const testing::TestParamInfo<Backend> &info) { return store_test::name(info.param); });

// Times without an offset are local: the program under another zone.
TEST(HistoryTimes, LocalTimesAndDatesFollowTheZone) {
  struct Case {
    const char *text;
    std::optional<std::int64_t> us;
  };
  // The first two texts name one instant: 03:04:21 at +03:00 is 00:04:21 UTC, 261 s after the
  // base. The first and last moments of the years 1 to 9999 are accepted. Refused are a trailing
  // space, a month 13, 29 February in a year that is not a leap year, a one-digit month and a date
  // without dashes.
  const Case cases[] = {
      {"2026-12-24T00:04:21.261041Z", base_us + 261 * second + 261041},
      {"2026-12-24T03:04:21.261041+03:00", base_us + 261 * second + 261041},
      {"2026-12-23T21:00:00-03:00", base_us},
      {"0001-01-01T00:00:00Z", -62135596800 * second},
      {"9999-12-31T23:59:59.999999Z", 253402300799 * second + 999999},
      {"", std::nullopt},
      {"2026-12-24T00:00:00Z ", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-02-29", std::nullopt},
      {"2026-1-01", std::nullopt},
      {"20261224", std::nullopt},
  };
  for (const Case &each : cases) {
    std::int64_t us = 0;
    GError *error = nullptr;
    EXPECT_EQ(record::parse_time(each.text, &us, &error), each.us.has_value()) << each.text;
    if (each.us) {
      EXPECT_EQ(us, *each.us) << each.text;
    } else {
      // A refusal must also set the error, not just return false.
      EXPECT_NE(error, nullptr) << each.text;
    }
    g_clear_error(&error);
  }
  std::int64_t now = 0;
  // Clock readings before and after the call bracket it, so the test needs no tolerance.
  const std::int64_t before = g_get_real_time();
  ASSERT_TRUE(record::parse_time("now", &now, nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, g_get_real_time());
}

// The zone is the child's: `--at` names the time it took in its header.
TEST(HistoryTimes, TheProgramReadsLocalTimeInItsZone) {
  const process_harness::TempDir dir;
  std::string why;
  const std::string uri = store_test::new_database(Backend::sqlite, dir, &why);
  ASSERT_FALSE(uri.empty()) << why;
  GError *error = nullptr;
  const auto store = record::open_store(uri, record::Access::read_write, &error);
  ASSERT_NE(store, nullptr) << message(error);
  std::size_t inserted = 0;
  // The event is a day before the base, earlier than each time asked for below; without an entry
  // by then the tool would print no header to check.
  ASSERT_TRUE(store->write(record::Batch{{stored("d1", network, {1, -86400, "added_entries", "1", {}})}, {}},
                           &inserted, &error))
      << message(error);
  // In a POSIX TZ value the sign counts west of UTC, so XYZ-03 is three hours ahead: local
  // midnight on the 24th is 21:00 UTC on the 23rd. The text ending in Z ignores the zone.
  for (const auto &[text, at] : std::map<std::string, std::string>{
           {"2026-12-24", "2026-12-23T21:00:00.000000Z"},
           {"2026-12-24T08:30:00", "2026-12-24T05:30:00.000000Z"},
           {"2026-12-24T08:30:00Z", "2026-12-24T08:30:00.000000Z"}}) {
    // Started directly because the zone has to be set in the child's environment, which leaves the
    // test's own zone alone.
    process_harness::ChildProcess child{history_argv(uri, {"--at", text}), "", {{"TZ", "XYZ-03"}}};
    ASSERT_EQ(child.start_error(), "");
    const auto status = child.wait_exit(60);
    ASSERT_TRUE(process_harness::exited_with(status, 0)) << child.err();
    EXPECT_NE(child.out().find(" at " + at + ":"), std::string::npos) << text << ": " << child.out();
  }
}

}  // namespace
