// SPDX-License-Identifier: MIT
// The recorder between real processes: devices made of a private bus,
// configuration-eventd, the bridge and the tests' producer; a mosquitto
// broker with persistence; the recorder; SQLite, or a PostgreSQL server of
// the test's own. What the database holds is read back through the store.
#include <gtest/gtest.h>

#include "bridge_support.h"  // tests/bridge
#include "postgres_server.h"
#include "store.h"

#include <csignal>
#include <cstdlib>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using bridge_test::Broker;
using bridge_test::ChildProcess;
using bridge_test::contains;
using bridge_test::eventually;
using bridge_test::TempDir;
using record::SourceKey;

constexpr const char *prefix = "configuration-event";
// The broker sends a session this many unacknowledged messages at most;
// the recorder acknowledges once a batch has committed.
const std::string broker_settings = "allow_anonymous true\nmax_inflight_messages 1000\n";

// RECORD_TEST_EVENTS: the events of the stream tests, over all sources
// (100,000 unless given).
guint64 stream_events() {
  const char *const text = std::getenv("RECORD_TEST_EVENTS");
  const guint64 events = text != nullptr ? g_ascii_strtoull(text, nullptr, 10) : 0;
  return events >= 8 ? events : 100000;
}

std::string missing_tools() {
  if (bridge_test::mosquitto_program().empty()) return "mosquitto not found (scripts/install-dependencies installs it)";
  if (process_harness::postgres_bin_dir().empty()) return "no PostgreSQL server (scripts/install-dependencies)";
  gchar *const path = g_find_program_in_path("mosquitto_pub");
  const bool found = path != nullptr;
  g_free(path);
  return found ? ""
               : "mosquitto_pub not found (scripts/install-dependencies "
                 "installs it)";
}

// RECORD_WRAPPER, e.g. "valgrind --error-exitcode=3", runs the recorder
// under another program.
std::vector<std::string> record_command(const Broker &broker, const std::string &database, const std::string &id,
                                        const std::vector<std::string> &extra = {}) {
  std::vector<std::string> argv = process_harness::wrapper_from_environment("RECORD_WRAPPER");
  argv.insert(argv.end(), {CONFIGURATION_EVENT_TOOL, "record", "--broker", broker.url(), "--database", database,
                           "--client-id", id});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// One recorder process; stopping it must be clean (under valgrind and the
// sanitizers, without a leak) unless the test killed it.
class Recorder {
 public:
  Recorder(const Broker &broker, std::string database, std::string id, std::vector<std::string> extra = {})
      : broker_(broker), database_(std::move(database)), id_(std::move(id)), extra_(std::move(extra)) {
    start();
  }
  ~Recorder() { stop(); }

  void start() {
    process_.emplace(record_command(broker_, database_, id_, extra_), "");
    EXPECT_TRUE(eventually([&] { return contains(process_->err(), "subscribed to") || !process_->running(); }, 60) &&
                process_->running())
        << "the recorder did not subscribe: " << process_->err();
  }
  void kill() {
    process_->send_signal(SIGKILL);
    process_->wait_exit(60);
    log_ += process_->err();
    process_.reset();
  }
  void stop() {
    if (!process_) return;
    const std::optional<int> status = process_->stop(60);
    EXPECT_TRUE(process_harness::exited_with(status, 0)) << process_harness::describe_status(status) << err();
    log_ += process_->err();
    process_.reset();
  }
  std::string err() const { return log_ + (process_ ? process_->err() : ""); }
  bool logged(const std::string &text) const { return contains(err(), text); }

 private:
  const Broker &broker_;
  const std::string database_;
  const std::string id_;
  const std::vector<std::string> extra_;
  std::optional<ChildProcess> process_;
  std::string log_;
};

// A device as in the field: its own bus and daemon, and a bridge
// publishing to the broker from an outbox, so that it loses nothing
// while the broker is away.
class Device {
 public:
  Device(const Broker &broker, std::string id) : id_(std::move(id)), daemon_(bus_.address()) {
    bridge_.emplace(
        std::vector<std::string>{CONFIGURATION_EVENT_TOOL, "bridge", "--broker", broker.url(), "--device-id", id_,
                                 "--address", bus_.address(), "--outbox", outbox_.file("outbox")},
        bus_.address());
    EXPECT_TRUE(eventually([&] {
                  const std::string err = bridge_->err();
                  return !bridge_->running() ||
                         (contains(err, "following") && contains(err, "connected to the MQTT broker"));
                }) &&
                bridge_->running())
        << bridge_->err();
  }

  // The tests' producer: events 1..count on each source, as fast as the
  // daemon takes them.
  void produce(const std::vector<std::string> &sources, guint64 count) {
    std::vector<std::string> argv{BRIDGE_PRODUCER, "--address", bus_.address(), "--events", std::to_string(count)};
    for (const std::string &source : sources) argv.insert(argv.end(), {"--source", source});
    producers_.push_back(std::make_unique<ChildProcess>(argv, bus_.address()));
  }
  const std::string &id() const { return id_; }

 private:
  const std::string id_;
  daemon_test::PrivateBus bus_;
  daemon_test::DaemonProcess daemon_;
  TempDir outbox_;
  std::optional<ChildProcess> bridge_;
  std::vector<std::unique_ptr<ChildProcess>> producers_;
};

using Stored = std::map<SourceKey, std::vector<std::uint64_t>>;

// Every source's stored sequence numbers, in order; empty while there is
// no database yet.
// The database read through the store; nullptr while there is none yet.
std::unique_ptr<record::Store> reader(const std::string &database) {
  GError *raw = nullptr;
  std::unique_ptr<record::Store> store = record::open_store(database, record::Access::read_only, &raw);
  g_clear_error(&raw);
  return store;
}

std::vector<SourceKey> sources_in(record::Store &store) {
  std::vector<SourceKey> sources;
  GError *raw = nullptr;
  if (!store.sources({}, &sources, &raw)) g_clear_error(&raw);
  return sources;
}

// Every source's stored sequence numbers, in order; empty while there is
// no database yet.
Stored stored(const std::string &database) {
  Stored result;
  const std::unique_ptr<record::Store> store = reader(database);
  if (!store) return result;
  for (const SourceKey &source : sources_in(*store)) {
    std::vector<std::uint64_t> &numbers = result[source];
    GError *raw = nullptr;
    if (!store->fold_events(
            source, G_MAXINT64, [&](const record::StoredEvent &event) { numbers.push_back(event.sequence); }, &raw))
      g_clear_error(&raw);
  }
  return result;
}

// How far the stream has come, cheaply: the sum over the sources of the
// sequence of each one's latest event (each source's events arrive in
// order, but for what a killed recorder left to the broker).
std::uint64_t progress(const std::string &database) {
  const std::unique_ptr<record::Store> store = reader(database);
  if (!store) return 0;
  std::uint64_t sum = 0;
  for (const SourceKey &source : sources_in(*store)) {
    record::EventQuery query;
    query.device = source.device;
    query.source = source.source;
    query.newest_first = true;
    query.limit = 1;
    std::vector<record::StoredEvent> latest;
    GError *raw = nullptr;
    if (!store->events(query, &latest, &raw)) g_clear_error(&raw);
    if (!latest.empty()) sum += latest.front().sequence;
  }
  return sum;
}

// A condition over the database checked at most every quarter second,
// its last answer in between: a read folds every stored event.
std::function<bool()> sampled(std::function<bool()> condition) {
  return [condition = std::move(condition), last = gint64{0}, held = false]() mutable {
    const gint64 now = g_get_monotonic_time();
    if (now - last >= G_USEC_PER_SEC / 4) {
      last = now;
      held = condition();
    }
    return held;
  };
}

std::size_t occurrences(const std::string &text, const std::string &word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// The message count of the recorder's last count line ("N messages: ..."),
// written when it stops.
guint64 messages_taken(const std::string &log) {
  const std::size_t at = log.rfind(" messages: ");
  if (at == std::string::npos) return G_MAXUINT64;
  std::size_t start = at;
  while (start > 0 && g_ascii_isdigit(log[start - 1])) --start;
  return g_ascii_strtoull(log.substr(start, at - start).c_str(), nullptr, 10);
}

std::size_t total(const Stored &numbers) {
  std::size_t count = 0;
  for (const auto &entry : numbers) count += entry.second.size();
  return count;
}

// "device source: N numbers, then A after B, ..." for a failure's message.
std::string describe(const Stored &numbers) {
  std::string text;
  for (const auto &[source, list] : numbers) {
    text += source.device + " " + source.source + ": " + std::to_string(list.size()) + " numbers";
    std::uint64_t previous = 0;
    for (const std::uint64_t number : list) {
      if (number != previous + 1) text += ", then " + std::to_string(number) + " after " + std::to_string(previous);
      previous = number;
    }
    text += "\n";
  }
  return text;
}

Stored expected(const std::vector<std::string> &devices, const std::vector<std::string> &sources, guint64 count) {
  Stored want;
  for (const std::string &device : devices)
    for (const std::string &source : sources) want[{device, source}] = bridge_test::one_to(count);
  return want;
}

enum class Backend { sqlite, postgres };
void PrintTo(Backend backend, std::ostream *out) { *out << (backend == Backend::sqlite ? "SQLite" : "PostgreSQL"); }

class RecordTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const std::string missing = missing_tools();
    if (!missing.empty() && harness_gtest::in_ci()) FAIL() << missing;
    if (!missing.empty()) GTEST_SKIP() << missing;
    database_ = new_database(GetParam());
  }

  std::string new_database(Backend backend) {
    if (backend == Backend::sqlite) return "sqlite:" + dir_.file("events.sqlite");
    if (!postgres_) postgres_ = std::make_unique<process_harness::PostgresServer>();
    EXPECT_EQ(postgres_->why(), "");
    return postgres_->uri();
  }

  // Until the database holds at least count events, or all of want.
  // Until the stream has come about count events far.
  bool wait_for_events(std::size_t count, double seconds = 300) {
    return eventually(sampled([&] { return progress(database_) >= count; }), seconds);
  }
  // Once the stream is through, every number once: a full read.
  void expect_exactly(const Stored &want, double seconds = 300) {
    EXPECT_TRUE(eventually(sampled([&] { return progress(database_) >= total(want); }), seconds))
        << describe(stored(database_));
    EXPECT_TRUE(eventually(sampled([&] { return stored(database_) == want; }), seconds)) << describe(stored(database_));
  }

  TempDir dir_;
  std::unique_ptr<process_harness::PostgresServer> postgres_;
  std::string database_;
};

// Two devices' bridges stream to the broker; the broker is restarted (its
// sessions persist), then the recorder is killed and started again, both
// mid-stream. Each event is in the database once, none missing.
TEST_P(RecordTest, EveryEventOnceThroughABrokerRestartAndARecorderKill) {
  Broker broker{broker_settings};
  Recorder recorder{broker, database_, "recorder-1"};
  Device first{broker, "dev1"};
  Device second{broker, "dev2"};
  const std::vector<std::string> sources{"svc/obj1/if", "svc/obj2/if"};
  const guint64 each = stream_events() / 4;
  first.produce(sources, each);
  second.produce(sources, each);

  ASSERT_TRUE(wait_for_events(each)) << describe(stored(database_));
  broker.stop();
  broker.start();
  ASSERT_TRUE(wait_for_events(2 * each)) << describe(stored(database_)) << recorder.err();
  recorder.kill();
  recorder.start();
  expect_exactly(expected({"dev1", "dev2"}, sources, each));
  EXPECT_FALSE(recorder.logged("skipping")) << recorder.err();
}

// Recorders sharing one subscription share the stream: one is killed and
// comes back; between them, each event is stored once.
TEST_P(RecordTest, TwoRecordersInAGroupShareTheStream) {
  Broker broker{broker_settings};
  Recorder one{broker, database_, "recorder-a", {"--group", "fleet"}};
  Recorder other{broker, database_, "recorder-b", {"--group", "fleet"}};
  Device device{broker, "dev1"};
  const std::vector<std::string> sources{"svc/obj1/if", "svc/obj2/if"};
  const guint64 each = stream_events() / 4;
  device.produce(sources, each);

  ASSERT_TRUE(wait_for_events(each / 2)) << describe(stored(database_));
  one.kill();
  ASSERT_TRUE(wait_for_events(each)) << describe(stored(database_));
  one.start();
  expect_exactly(expected({"dev1"}, sources, each));
  // The one that ran throughout did not get every message: they shared.
  other.stop();
  EXPECT_LT(messages_taken(other.err()), 2 * each) << other.err();
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordTest, testing::Values(Backend::sqlite, Backend::postgres),
                         [](const testing::TestParamInfo<Backend> &info) {
                           return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
                         });

// One message with mosquitto_pub (QoS 1 unless told), under the prefix.
// The payload from a file: an argument could not hold the largest.
void publish_one(const Broker &broker, const std::string &topic, const std::string &payload,
                 const std::string &qos = "1") {
  const TempDir dir;
  bridge_test::write_file(dir.file("payload"), payload);
  const auto result =
      daemon_test::run_program({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", qos,
                                "-t", std::string{prefix} + "/" + topic, "-f", dir.file("payload")},
                               "");
  EXPECT_TRUE(result.succeeded()) << result.err;
}

// An event as the bridge publishes it (the fields the recorder reads).
std::string event(int sequence, const std::string &received = "2026-12-24T00:04:21.261041Z") {
  return R"({"declaration":1,"sequence":)" + std::to_string(sequence) + R"(,"received":")" + received +
         R"(","values":{"id":"1"}})";
}

// Messages the recorder cannot use: acknowledged all the same, so that the
// broker does not send them again; what follows them is recorded.
TEST(RecordMessagesTest, MalformedMessagesAreSkippedAndAcknowledged) {
  const std::string missing = missing_tools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  Broker broker{broker_settings};
  TempDir dir;
  const std::string database = "sqlite:" + dir.file("events.sqlite");
  const auto publish = [&](const std::string &topic, const std::string &payload) {
    publish_one(broker, topic, payload);
  };
  Recorder recorder{broker, database, "recorder-1"};
  publish("dev1/svc/obj/if/events", "not json");
  publish("dev1/svc/obj/if/events", R"({"sequence":0,"received":"2026-12-24T00:04:21Z"})");
  // Not JSON to the letter, and nested deep enough to crash a recursive parser.
  publish("dev1/svc/obj/if/events", "{'sequence':1,'received':'2026-12-24T00:04:21Z'}");
  publish("dev1/svc/obj/if/events", R"({"sequence":1,"received":"2026-12-24T00:04:21Z","x":)" +
                                        std::string(100000, '[') + std::string(100000, ']') + "}");
  publish("evil/device", std::string(100000, '[') + std::string(100000, ']'));
  publish("dev1/svc/obj/if/nothing", event(1));
  publish("dev1/svc/obj/if/events", event(1));
  const Stored one{{{"dev1", "svc/obj/if"}, {1}}};
  EXPECT_TRUE(eventually(sampled([&] { return stored(database) == one; })))
      << describe(stored(database)) << recorder.err();
  EXPECT_TRUE(eventually([&] { return recorder.logged("no valid sequence"); })) << recorder.err();
  EXPECT_TRUE(recorder.logged("not a JSON object")) << recorder.err();
  EXPECT_TRUE(recorder.logged("a topic the bridges do not publish")) << recorder.err();

  // Started again, the recorder gets what came meanwhile, and nothing it
  // skipped before.
  recorder.stop();
  const std::size_t skips_before = occurrences(recorder.err(), "skipping");
  publish("dev1/svc/obj/if/events", event(2));
  recorder.start();
  const Stored two{{{"dev1", "svc/obj/if"}, {1, 2}}};
  EXPECT_TRUE(eventually(sampled([&] { return stored(database) == two; })))
      << describe(stored(database)) << recorder.err();
  recorder.stop();
  EXPECT_EQ(occurrences(recorder.err(), "skipping"), skips_before) << recorder.err();
}

// With --keep, events received longer ago than that go when the recorder
// starts (and every few minutes); the others, and the documents, stay.
TEST(RecordRetentionTest, OldEventsAreDeleted) {
  const std::string missing = missing_tools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  Broker broker{broker_settings};
  TempDir dir;
  const std::string database = "sqlite:" + dir.file("events.sqlite");
  GDateTime *const hour_ago = g_date_time_new_from_unix_utc(g_get_real_time() / G_USEC_PER_SEC - 3600);
  gchar *const text = g_date_time_format_iso8601(hour_ago);
  const std::string recent = text;
  g_free(text);
  g_date_time_unref(hour_ago);
  {
    Recorder recorder{broker, database, "recorder-1"};
    publish_one(broker, "dev1/svc/obj/if/events", event(1, "2020-01-01T00:00:00Z"));
    publish_one(broker, "dev1/svc/obj/if/events", event(2, "2020-01-02T00:00:00Z"));
    publish_one(broker, "dev1/svc/obj/if/events", event(3, recent));
    const Stored all{{{"dev1", "svc/obj/if"}, {1, 2, 3}}};
    EXPECT_TRUE(eventually(sampled([&] { return stored(database) == all; }))) << describe(stored(database));
  }
  Recorder recorder{broker, database, "recorder-1", {"--keep", "1"}};
  EXPECT_TRUE(eventually([&] { return recorder.logged("deleted 2 events older than 1 days"); })) << recorder.err();
  const Stored kept{{{"dev1", "svc/obj/if"}, {3}}};
  EXPECT_EQ(stored(database), kept) << describe(stored(database));
}

// The database goes away under the recorder: what it read stays
// unacknowledged while it retries, and is stored once the database is
// back; killed while it holds such messages, the recorder gets them again
// from the broker.
TEST(RecordStoreErrorTest, NothingIsLostWhileTheDatabaseIsDown) {
  const std::string missing = missing_tools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  process_harness::PostgresServer postgres;
  ASSERT_EQ(postgres.why(), "");
  Broker broker{broker_settings};
  Recorder recorder{broker, postgres.uri(), "recorder-1"};
  Device device{broker, "dev1"};
  const std::string database = postgres.uri();
  const auto wait_for_warnings = [&](std::size_t count) {
    return eventually([&] { return occurrences(recorder.err(), "cannot store") >= count; });
  };

  device.produce({"svc/first/if"}, 100);
  EXPECT_TRUE(eventually(sampled([&] { return total(stored(database)) == 100; }))) << describe(stored(database));

  // Restarted while the recorder retries.
  postgres.stop();
  device.produce({"svc/second/if"}, 100);
  ASSERT_TRUE(wait_for_warnings(1)) << recorder.err();
  ASSERT_TRUE(postgres.start()) << postgres.why();
  EXPECT_TRUE(eventually([&] { return recorder.logged("the database takes writes again"); })) << recorder.err();
  EXPECT_TRUE(eventually(sampled([&] {
    return stored(database) == expected({"dev1"}, {"svc/first/if", "svc/second/if"}, 100);
  }))) << describe(stored(database));

  // Killed while it holds what it read.
  postgres.stop();
  device.produce({"svc/third/if"}, 100);
  ASSERT_TRUE(wait_for_warnings(2)) << recorder.err();
  recorder.kill();
  ASSERT_TRUE(postgres.start()) << postgres.why();
  recorder.start();
  EXPECT_TRUE(eventually(sampled([&] {
    return stored(database) == expected({"dev1"}, {"svc/first/if", "svc/second/if", "svc/third/if"}, 100);
  }))) << describe(stored(database))
       << recorder.err();
}

}  // namespace

// A QoS 0 message owes the broker no acknowledgement, so nothing asks the
// session to write: it is committed all the same, not at the next
// keepalive (30 s), which the bound here stays well below.
TEST(RecordMessagesTest, AQosZeroEventIsStoredAtOnce) {
  const std::string missing = missing_tools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  Broker broker{broker_settings};
  TempDir dir;
  const std::string database = "sqlite:" + dir.file("events.sqlite");
  Recorder recorder{broker, database, "recorder-1"};
  publish_one(broker, "dev1/svc/obj/if/events", event(1), "0");
  const Stored one{{{"dev1", "svc/obj/if"}, {1}}};
  EXPECT_TRUE(eventually(sampled([&] { return stored(database) == one; }), 15))
      << describe(stored(database)) << recorder.err();
}
