// SPDX-License-Identifier: MIT
// The bridge between real processes: a private bus with configuration-eventd,
// producers sending through it, a mosquitto broker the test configures, and
// mosquitto_sub reading what the bridge published.
#include <gtest/gtest.h>

#include "bridge_support.h"
#include "undecodable_messages.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace {

using bridge_test::Broker;
using bridge_test::ChildProcess;
using bridge_test::contains;
using bridge_test::eventually;
using bridge_test::messages;
using bridge_test::sequences;
using bridge_test::Subscriber;
using bridge_test::TempDir;
using bridge_test::write_file;

constexpr const char *device_topic = "configuration-event/dev1/";

// Why these tests cannot run here, or "" when they can.
std::string missing_tools() {
  if (bridge_test::mosquitto_program().empty()) return "mosquitto not found (scripts/install-dependencies installs it)";
  for (const char *tool : {"mosquitto_sub", "mosquitto_pub", "mosquitto_passwd", "openssl"}) {
    gchar *const path = g_find_program_in_path(tool);
    const bool found = path != nullptr;
    g_free(path);
    if (!found) return std::string{tool} + " not found (scripts/install-dependencies installs it)";
  }
  return {};
}

class BridgeTest : public testing::Test {
 protected:
  BridgeTest() : BridgeTest{bus_options("")} {}
  explicit BridgeTest(const process_harness::BusOptions &bus) : bus_{bus} {}

  // As daemon_test::PrivateBus; with socket, at a fixed address.
  static process_harness::BusOptions bus_options(const std::string &socket) {
    process_harness::BusOptions options;
    options.every_uid = true;
    options.socket = socket;
    return options;
  }

  // CI must have the tools: there a missing one fails the test.
  void SetUp() override {
    const std::string missing = missing_tools();
    if (!missing.empty() && les_test::in_ci()) FAIL() << missing;
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  // A bridge still running must exit cleanly on SIGTERM (under the
  // sanitizers, without a leak).
  void TearDown() override {
    if (bridge_ && bridge_->running()) {
      const std::optional<int> status = bridge_->stop();
      EXPECT_TRUE(daemon_test::exited_with(status, 0)) << daemon_test::describe_status(status) << bridge_->err();
    }
  }

  ~BridgeTest() override {
    bridge_.reset();
    for (const char *name : {"outbox", "state", "lock", "outbox.new"}) g_unlink((outbox() + "/" + name).c_str());
    g_rmdir(outbox().c_str());
  }

  std::string outbox() const { return dir_.file("outbox"); }

  enum class Ready { following, connected, both };

  // Starts the bridge and waits until it follows the daemon, or has
  // connected to the broker, or both.
  void start_bridge(const std::string &broker_url, std::vector<std::string> extra = {}, Ready until = Ready::both) {
    std::vector<std::string> argv = wrapper();
    argv.insert(argv.end(), {CONFIGURATION_EVENT_TOOL, "bridge", "--broker", broker_url, "--device-id", "dev1",
                             "--address", bus_.address(), "--outbox", outbox()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    bridge_.emplace(argv, bus_.address());
    const bool ready = eventually([&] {
      const std::string err = bridge_->err();
      const bool following = contains(err, "following");
      const bool connected = contains(err, "connected to the MQTT broker");
      return !bridge_->running() || (until == Ready::following   ? following
                                     : until == Ready::connected ? connected
                                                                 : following && connected);
    });
    ASSERT_TRUE(ready && bridge_->running()) << bridge_->err();
  }

  // The bridge has taken in a source's events up to sequence once its
  // outbox file holds that one (or a record that holds the text).
  void wait_until_outbox_holds(int sequence) {
    wait_until_outbox_holds("\"sequence\":" + std::to_string(sequence) + ",");
  }
  void wait_until_outbox_holds(const std::string &record) {
    EXPECT_TRUE(eventually([&] {
      gchar *contents = nullptr;
      gsize length = 0;
      if (!g_file_get_contents((outbox() + "/outbox").c_str(), &contents, &length, nullptr)) return false;
      const bool found = std::string_view{contents, length}.find(record) != std::string_view::npos;
      g_free(contents);
      return found;
    }, 120)) << "no " << record << " in the outbox";
  }

  // BRIDGE_WRAPPER, e.g. "valgrind --error-exitcode=3", runs the bridge
  // under another program.
  static std::vector<std::string> wrapper() {
    std::vector<std::string> argv;
    gchar **words = nullptr;
    const char *const command = std::getenv("BRIDGE_WRAPPER");
    if (command != nullptr && *command != '\0' && g_shell_parse_argv(command, nullptr, &words, nullptr))
      for (gchar **word = words; *word != nullptr; ++word) argv.emplace_back(*word);
    g_strfreev(words);
    return argv;
  }

  ChildProcess produce(const std::vector<std::string> &sources, int events, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{BRIDGE_PRODUCER, "--address", bus_.address(), "--events", std::to_string(events)};
    for (const std::string &source : sources) {
      argv.push_back("--source");
      argv.push_back(source);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return ChildProcess{argv, bus_.address()};
  }

  static void expect_done(ChildProcess &producer, double seconds = 60) {
    EXPECT_TRUE(daemon_test::exited_with(producer.wait_exit(seconds), 0)) << producer.err();
  }

  // One event on a source of its own, through the daemon: once the bridge
  // has it, it has everything the daemon told it before. Its source, as
  // the event's JSON spells it.
  std::string send_marker() {
    const std::string object = "marker" + std::to_string(++markers_);
    ChildProcess marker = produce({"net/" + object + "/m"}, 1);
    expect_done(marker);
    return R"("source":{"service":"net","object":")" + object + R"(","interface":"m"})";
  }

  harness_gtest::PrivateBus bus_;
  std::optional<daemon_test::DaemonProcess> daemon_{std::in_place, bus_.address()};
  TempDir dir_;
  std::optional<ChildProcess> bridge_;
  int markers_ = 0;
};

using Sequences = std::map<std::string, std::vector<guint64>>;

Sequences expected(const std::vector<std::string> &topics, guint64 count) {
  Sequences result;
  for (const std::string &topic : topics) result[device_topic + topic + "/events"] = bridge_test::one_to(count);
  return result;
}

// Each event's change string carries the producer's own count: with the
// sequence, the order is the producer's.
void expect_producer_order(const std::vector<bridge_test::Message> &received) {
  for (const auto &message : received) {
    if (!contains(message.topic, "/events")) continue;
    ASSERT_EQ(bridge_test::number_field(message.payload, "sequence"), bridge_test::number_field(message.payload, "n"))
        << message.payload;
  }
}

TEST_F(BridgeTest, AStreamArrivesCompleteAndInOrderPerSource) {
  Broker broker;
  Subscriber subscriber{broker, "configuration-event/#"};
  start_bridge(broker.url());
  ChildProcess producer = produce({"net/eth0/ipv4", "net/eth1/ipv6"}, 5000);
  expect_done(producer);
  const Sequences want = expected({"net/eth0/ipv4", "net/eth1/ipv6"}, 5000);
  EXPECT_TRUE(eventually([&] { return bridge_test::complete(subscriber.out(), want); }, 60));
  const auto received = messages(subscriber.out());
  EXPECT_EQ(sequences(received), want);
  expect_producer_order(received);
}

// The broker goes while events are in flight: frozen (SIGSTOP), it
// acknowledges none of what the bridge hands it, then it is killed and
// started again from the database it wrote before it froze. Whatever was
// in flight must be published again.
TEST_F(BridgeTest, ABrokerRestartInTheMiddleOfAStreamLosesNothing) {
  Broker broker;
  Subscriber subscriber{broker, "configuration-event/dev1/+/+/+/events"};
  start_bridge(broker.url());
  ChildProcess before = produce({"net/eth0/ipv4"}, 200);
  expect_done(before);
  Sequences want = expected({"net/eth0/ipv4"}, 200);
  ASSERT_TRUE(eventually([&] { return bridge_test::complete(subscriber.out(), want); })) << bridge_->err();
  // Kept across the kill: the subscriber's session and its subscription.
  broker.save();
  ASSERT_TRUE(process_harness::stop_and_wait(broker.pid()));
  ChildProcess producer = produce({"net/eth1/ipv6", "net/eth2/ipv6"}, 3000, {"--rate", "2000"});
  // 300 of each source (none of the first producer's): beyond the bridge's
  // window of 512 unacknowledged events, so it is full.
  wait_until_outbox_holds(300);
  broker.kill();
  ASSERT_TRUE(eventually([&] { return contains(bridge_->err(), "retrying"); })) << bridge_->err();
  broker.start();
  // Slow with the daemon under valgrind on a loaded machine.
  expect_done(producer, 180);
  want.merge(expected({"net/eth1/ipv6", "net/eth2/ipv6"}, 3000));
  EXPECT_TRUE(eventually([&] { return bridge_test::complete(subscriber.out(), want); }, 180))
      << bridge_->err() << bridge_test::describe_gaps(sequences(messages(subscriber.out())));
  EXPECT_EQ(sequences(messages(subscriber.out())), want);
  expect_producer_order(messages(subscriber.out()));
}

// The retained messages the broker holds whose topics end in suffix:
// payload by topic.
std::map<std::string, std::string> retained_of(const Broker &broker, const std::string &suffix) {
  const auto result = daemon_test::run_program({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                                "-t", "configuration-event/#", "-v", "--retained-only", "-W", "1"},
                                               "");
  std::map<std::string, std::string> found;
  for (const auto &message : messages(result.out))
    if (message.topic.size() >= suffix.size() &&
        message.topic.compare(message.topic.size() - suffix.size(), suffix.size(), suffix) == 0)
      found[message.topic] = message.payload;
  return found;
}

std::map<std::string, std::string> retained_layouts_of(const Broker &broker) { return retained_of(broker, "/layout"); }

// The retained payload of topic, or "" when the broker holds none.
std::string retained_payload(const Broker &broker, const std::string &topic) {
  const std::string suffix = topic.substr(topic.rfind('/'));
  const auto found = retained_of(broker, suffix);
  return found.count(topic) > 0 ? found.at(topic) : std::string{};
}

// The layout topics the broker holds, sorted.
std::vector<std::string> retained_layouts(const Broker &broker) {
  std::vector<std::string> topics;
  for (const auto &entry : retained_layouts_of(broker)) topics.push_back(entry.first);
  return topics;
}

// Names with '/', '+', '#', '%' or nothing at all stay one topic level.
TEST_F(BridgeTest, LayoutsAreRetainedOnEscapedTopicsAndClearedWhenWithdrawn) {
  Broker broker;
  start_bridge(broker.url());
  ChildProcess producer = produce({"net/eth0/ipv4", "a/b+c/#", "100%/x/"}, 1, {"--stay"});
  ASSERT_TRUE(eventually([&] { return contains(producer.out(), "ready"); })) << producer.err();
  // A producer's source splits at its first two '/': "a", "b+c", "#".
  const std::vector<std::string> layouts{std::string{device_topic} + "100%25/x/%00/layout",
                                         std::string{device_topic} + "a/b%2Bc/%23/layout",
                                         std::string{device_topic} + "net/eth0/ipv4/layout"};
  const auto retained = [&] { return retained_layouts(broker); };
  EXPECT_TRUE(eventually([&] { return retained() == layouts; })) << bridge_->err();
  Subscriber events{broker, "configuration-event/dev1/+/+/+/events"};
  producer.stop();
  EXPECT_TRUE(eventually([&] { return retained().empty(); })) << bridge_->err();
  (void)events;
}

// The bridge's outbox remembers the layouts it retained: one whose source
// went while the bridge was away is cleared once the bridge is back, knows
// the daemon's declarations and is connected, whichever of the two comes
// last.
class StaleLayoutTest : public BridgeTest {
 protected:
  const std::vector<std::string> layout{std::string{device_topic} + "net/eth0/ipv4/layout"};
  const std::string state_topic = std::string{device_topic} + "net/eth0/ipv4/state";

  // The layout and the entries retained, then the producer gone while the
  // bridge is away.
  void withdraw_while_the_bridge_is_away(const Broker &broker) {
    start_bridge(broker.url());
    ChildProcess producer = produce({"net/eth0/ipv4"}, 1, {"--stay"});
    ASSERT_TRUE(eventually([&] { return contains(producer.out(), "ready"); })) << producer.err();
    ASSERT_TRUE(eventually([&] { return retained_layouts(broker) == layout && state_retained(broker); }))
        << bridge_->err();
    ASSERT_EQ(bridge_->stop(), 0) << bridge_->err();
    producer.stop();
    ASSERT_EQ(retained_layouts(broker), layout);
  }

  bool state_retained(const Broker &broker) const { return retained_of(broker, "/state").count(state_topic) > 0; }

  // The layout and the entries both.
  bool all_cleared(const Broker &broker) const { return retained_layouts(broker).empty() && !state_retained(broker); }
};

TEST_F(StaleLayoutTest, IsClearedWhenTheBrokerComesLastAfterABridgeRestart) {
  Broker broker;
  ASSERT_NO_FATAL_FAILURE(withdraw_while_the_bridge_is_away(broker));
  broker.stop();
  start_bridge(broker.url(), {}, Ready::following);
  broker.start();
  EXPECT_TRUE(eventually([&] { return all_cleared(broker); })) << bridge_->err();
}

TEST_F(StaleLayoutTest, IsClearedWhenTheDaemonComesLastAfterABridgeRestart) {
  Broker broker;
  ASSERT_NO_FATAL_FAILURE(withdraw_while_the_bridge_is_away(broker));
  daemon_.reset();
  start_bridge(broker.url(), {}, Ready::connected);
  daemon_.emplace(bus_.address());
  EXPECT_TRUE(eventually([&] { return all_cleared(broker); })) << bridge_->err();
}

// The bridge stays; the broker is away while the source goes.
TEST_F(StaleLayoutTest, IsClearedWhenTheBrokerComesBack) {
  Broker broker;
  start_bridge(broker.url());
  ChildProcess producer = produce({"net/eth0/ipv4"}, 0, {"--stay"});
  ASSERT_TRUE(eventually([&] { return contains(producer.out(), "ready"); })) << producer.err();
  ASSERT_TRUE(eventually([&] { return retained_layouts(broker) == layout; })) << bridge_->err();
  broker.stop();
  ASSERT_TRUE(eventually([&] { return contains(bridge_->err(), "retrying"); })) << bridge_->err();
  producer.stop();
  wait_until_outbox_holds(send_marker());
  broker.start();
  EXPECT_TRUE(eventually([&] { return retained_layouts(broker).empty(); })) << bridge_->err();
}

// Two declarations of one source share its layout topic: it holds the
// newest one's layout, the other's once that one goes, and is cleared only
// when both are gone, whichever goes first.
TEST_F(BridgeTest, ASharedSourcesLayoutStaysUntilItsLastDeclarationGoes) {
  Broker broker;
  start_bridge(broker.url());
  Subscriber markers{broker, "configuration-event/dev1/net/+/m/events"};
  for (const bool newest_first : {true, false}) {
    SCOPED_TRACE(newest_first ? "the newest goes first" : "the oldest goes first");
    const std::string source = newest_first ? "net/eth0/ipv4" : "net/eth1/ipv4";
    const std::string topic = device_topic + source + "/layout";
    const auto layout_pid = [&] {
      const auto layouts = retained_layouts_of(broker);
      const auto found = layouts.find(topic);
      return found != layouts.end() ? bridge_test::number_field(found->second, "pid") : 0;
    };
    ChildProcess oldest = produce({source}, 0, {"--stay"});
    ASSERT_TRUE(eventually([&] { return contains(oldest.out(), "ready"); })) << oldest.err();
    ChildProcess newest = produce({source}, 0, {"--stay"});
    ASSERT_TRUE(eventually([&] { return contains(newest.out(), "ready"); })) << newest.err();
    ASSERT_TRUE(eventually([&] { return layout_pid() == static_cast<guint64>(newest.pid()); })) << bridge_->err();

    ChildProcess &first = newest_first ? newest : oldest;
    ChildProcess &last = newest_first ? oldest : newest;
    first.stop();
    const std::string marker = send_marker();
    ASSERT_TRUE(eventually([&] { return contains(markers.out(), marker); })) << bridge_->err();
    EXPECT_EQ(layout_pid(), static_cast<guint64>(last.pid()));
    last.stop();
    EXPECT_TRUE(eventually([&] { return retained_layouts_of(broker).count(topic) == 0; })) << bridge_->err();
  }
}

// tests/monitor/bus_peer.py, a python3-dbus client of the daemon that can
// also forge an Event of its own or own the service's name: one JSON
// command a line, one answer a line.
class Peer {
 public:
  explicit Peer(const std::string &address)
      : process_{{daemon_test::python, BUS_PEER, address}, address, {}, ChildProcess::Input::pipe} {
    const std::optional<std::string> ready = process_.read_line();
    if (!ready) {
      ADD_FAILURE() << "the bus peer did not start: " << process_.err();
      return;
    }
    std::istringstream words{*ready};
    std::string word;
    words >> word >> unique_name_;
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  const std::string &unique_name() const { return unique_name_; }

  std::string ask(const std::string &command) {
    EXPECT_TRUE(process_.write_input(command + "\n"));
    return process_.read_line().value_or("no answer: " + process_.err());
  }

  // The new declaration's id and path.
  std::pair<guint32, std::string> declare(const std::string &service, const std::string &object,
                                          const std::string &interface) {
    const std::string answer =
        ask(R"({"declare": [")" + service + R"(", ")" + object + R"(", ")" + interface + R"("]})");
    std::istringstream words{answer};
    std::string word;
    guint32 id = 0;
    std::string path;
    words >> word >> id >> path;
    EXPECT_EQ(word, "declared") << answer;
    return {id, path};
  }

  // An event of these values: a JSON object.
  void send_values(guint32 id, const std::string &values) {
    EXPECT_EQ(ask(R"({"send": )" + std::to_string(id) + R"(, "values": )" + values + "}"), "sent");
  }

  // An event whose "id" value is text (plain words).
  void send(guint32 id, const std::string &text) {
    EXPECT_EQ(ask(R"({"send": )" + std::to_string(id) + R"(, "values": {"id": ")" + text + R"("}})"), "sent");
  }

  // An Event signal of this connection's own; to "": broadcast.
  void emit(const std::string &path, guint32 id, const std::string &text, const std::string &to) {
    EXPECT_EQ(ask(R"({"emit": {"path": ")" + path + R"(", "id": )" + std::to_string(id) +
                  R"(, "values": {"id": ")" + text + R"("}, "to": )" + (to.empty() ? "null" : "\"" + to + "\"") +
                  "}}"),
              "emitted");
  }

 private:
  ChildProcess process_;
  std::string unique_name_;
};

// The unique name of process pid's connection to the bus, or "".
std::string unique_name_of(const std::string &address, pid_t pid) {
  const process_harness::ConnectionPtr bus = process_harness::connect_to(address);
  if (!bus) return {};
  const auto call = [&](const char *method, GVariant *parameters) {
    return g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                       nullptr, nullptr);
  };
  GVariant *const names = call("ListNames", nullptr);
  if (names == nullptr) return {};
  std::string found;
  GVariantIter *iter = nullptr;
  const gchar *name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (found.empty() && g_variant_iter_next(iter, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant *const owner_pid = call("GetConnectionUnixProcessID", g_variant_new("(s)", name));
    if (owner_pid == nullptr) continue;
    guint32 value = 0;
    g_variant_get(owner_pid, "(u)", &value);
    if (static_cast<pid_t>(value) == pid) found = name;
    g_variant_unref(owner_pid);
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

// The same path, member and declaration id as the daemon's, from another
// connection: broadcast, the bus does not route it to the bridge (its match
// rule names the service); sent to the bridge, it does, and the bridge
// must refuse it. The genuine event after them is the first published.
TEST_F(BridgeTest, AnEventFromAnotherConnectionIsNeverPublished) {
  Broker broker;
  Subscriber events{broker, "configuration-event/dev1/+/+/+/events"};
  start_bridge(broker.url());
  const std::string bridge_name = unique_name_of(bus_.address(), bridge_->pid());
  ASSERT_FALSE(bridge_name.empty());
  Peer producer{bus_.address()};
  const auto [id, path] = producer.declare("net", "eth0", "ipv4");
  Peer forger{bus_.address()};
  forger.emit(path, id, "forged broadcast", "");
  forger.emit(path, id, "forged direct", bridge_name);
  producer.send(id, "genuine");
  ASSERT_TRUE(eventually([&] { return contains(events.out(), "genuine"); })) << bridge_->err();
  const auto received = messages(events.out());
  ASSERT_EQ(received.size(), 1u) << events.out();
  EXPECT_EQ(bridge_test::number_field(received[0].payload, "sequence"), 1u) << received[0].payload;
  // In the tool's own log format (common/log_writer.h), none of GLib's.
  const std::string err = bridge_->err();
  EXPECT_TRUE(contains(err, "\nconfiguration-event bridge: warning: ignoring Event on " + path + " from " +
                                forger.unique_name()))
      << err;
  EXPECT_FALSE(contains(err, "**") || contains(err, "(process:")) << err;
}

// Valid messages that GLib's decoder misreads, sent to the bridge by
// anyone: it reads past them, stays connected and publishes what comes next.
TEST_F(BridgeTest, StaysConnectedThroughMessagesGLibMisreads) {
  Broker broker;
  Subscriber events{broker, "configuration-event/dev1/+/+/+/events"};
  start_bridge(broker.url());
  const std::string bridge_name = unique_name_of(bus_.address(), bridge_->pid());
  ASSERT_FALSE(bridge_name.empty());
  Peer producer{bus_.address()};
  const auto [id, path] = producer.declare("net", "eth0", "ipv4");
  ASSERT_EQ(process_harness::send_undecodable_messages(bus_.address(), {bridge_name}), "");
  ASSERT_EQ(process_harness::send_undecodable_messages(
                bus_.address(), {bridge_name, path, EVENT_SERVICE_DECLARATION_INTERFACE, EVENT_SERVICE_SIGNAL_EVENT}),
            "");
  producer.send(id, "after");
  ASSERT_TRUE(eventually([&] { return contains(events.out(), "after"); })) << bridge_->err();
  EXPECT_TRUE(bridge_->running());
  EXPECT_FALSE(contains(bridge_->err(), "connection is gone")) << bridge_->err();
}

// The bus comes back at the same address.
class BridgeBusRestartTest : public BridgeTest {
 protected:
  BridgeBusRestartTest() : BridgeTest{bus_options("bus")} {}
};

// The bus goes and comes back: the bridge says that its connection is gone,
// connects again and publishes what the daemon that comes back sends.
TEST_F(BridgeBusRestartTest, SaysWhenItsBusConnectionGoesConnectsAgainAndPublishes) {
  Broker broker;
  Subscriber events{broker, "configuration-event/dev1/+/+/+/events"};
  start_bridge(broker.url());
  {
    Peer producer{bus_.address()};
    const auto [id, path] = producer.declare("net", "eth0", "ipv4");
    producer.send(id, "before");
    ASSERT_TRUE(eventually([&] { return contains(events.out(), "before"); })) << bridge_->err();
    bus_.stop();
    EXPECT_TRUE(eventually([&] {
      return contains(bridge_->err(), "the bus connection is gone (closed); connecting again");
    })) << bridge_->err();
  }
  daemon_.reset();
  ASSERT_TRUE(bus_.start());
  daemon_.emplace(bus_.address());
  const auto followed = [&] {
    const std::string err = bridge_->err();
    std::size_t times = 0;
    for (std::size_t at = err.find("following"); at != std::string::npos; at = err.find("following", at + 1)) ++times;
    return times;
  };
  ASSERT_TRUE(eventually([&] { return followed() >= 2; })) << bridge_->err();
  Peer producer{bus_.address()};
  const auto [id, path] = producer.declare("net", "eth0", "ipv4");
  producer.send(id, "after");
  EXPECT_TRUE(eventually([&] { return contains(events.out(), "after"); })) << bridge_->err();
  EXPECT_TRUE(bridge_->running());
}

// The daemon never does this; an owner of its name that does is still not
// believed: an Event on a declaration's path with another declaration's id,
// or on a path that is no declaration, is never published.
TEST_F(BridgeTest, AnEventWithAnotherDeclarationsIdIsNeverPublished) {
  daemon_.reset();
  Broker broker;
  Subscriber events{broker, "configuration-event/dev1/+/+/+/events"};
  Peer owner{bus_.address()};
  ASSERT_EQ(owner.ask(R"({"own": [[7, ["net", "eth0", "ipv4"]], [8, ["net", "eth1", "ipv4"]]]})"), "owned");
  start_bridge(broker.url());
  const std::string declarations = EVENT_SERVICE_DECLARATIONS_PATH "/";
  owner.emit(declarations + "7", 8, "forged on the path of 7", "");
  owner.emit(declarations + "8", 7, "forged on the path of 8", "");
  owner.emit(declarations + "9", 9, "forged on no declaration", "");
  owner.emit(declarations + "7", 7, "genuine", "");
  ASSERT_TRUE(eventually([&] { return contains(events.out(), "genuine"); })) << bridge_->err();
  const auto received = messages(events.out());
  ASSERT_EQ(received.size(), 1u) << events.out();
  EXPECT_EQ(received[0].topic, std::string{device_topic} + "net/eth0/ipv4/events");
  EXPECT_EQ(bridge_test::number_field(received[0].payload, "sequence"), 1u) << received[0].payload;
  EXPECT_TRUE(contains(bridge_->err(), "with declaration_id 8: that declaration's DeclarationId is 7"))
      << bridge_->err();
}

// The will is retained: a subscriber that comes after the bridge died
// reads "offline", not the "online" retained before.
TEST_F(BridgeTest, TheWillSaysOfflineWhenTheBridgeIsKilled) {
  Broker broker;
  Subscriber status{broker, "configuration-event/dev1/status"};
  start_bridge(broker.url());
  ASSERT_TRUE(eventually([&] { return contains(status.out(), "status online"); }));
  bridge_->send_signal(SIGKILL);
  bridge_->wait_exit(10);
  EXPECT_TRUE(eventually([&] { return contains(status.out(), "status offline"); })) << status.out();
  const auto late = daemon_test::run_program({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                              "-t", "configuration-event/dev1/status", "-v", "--retained-only", "-C",
                                              "1", "-W", "20"},
                                             "");
  EXPECT_EQ(late.out, "configuration-event/dev1/status offline\n") << late.err;
}

TEST_F(BridgeTest, EventsWaitInTheOutboxAcrossABrokerOutageAndABridgeRestart) {
  Broker broker;
  Subscriber subscriber{broker, "configuration-event/dev1/+/+/+/events"};
  broker.stop();
  start_bridge(broker.url(), {}, Ready::following);
  ChildProcess producer = produce({"net/eth0/ipv4"}, 300);
  expect_done(producer);
  wait_until_outbox_holds(300);
  ASSERT_EQ(bridge_->stop(), 0) << bridge_->err();
  broker.start();
  start_bridge(broker.url());
  const Sequences want = expected({"net/eth0/ipv4"}, 300);
  EXPECT_TRUE(eventually([&] { return bridge_test::complete(subscriber.out(), want); })) << bridge_->err();
  ChildProcess more = produce({"net/eth0/ipv4"}, 1);
  expect_done(more);
  // Numbering goes on from where the last run left it.
  EXPECT_TRUE(eventually([&] { return sequences(messages(subscriber.out())).begin()->second.size() == 301; }));
  EXPECT_EQ(sequences(messages(subscriber.out())).begin()->second.back(), 301u);
}

TEST_F(BridgeTest, AFullOutboxKeepsTheOldestAndSaysSoInTheStatus) {
  Broker broker;
  Subscriber subscriber{broker, "configuration-event/dev1/#"};
  broker.stop();
  write_file(dir_.file("bridge.conf"), "[outbox]\nmax-bytes=16384\n");
  start_bridge(broker.url(), {"--config", dir_.file("bridge.conf")}, Ready::following);
  ChildProcess producer = produce({"net/eth0/ipv4"}, 200);
  expect_done(producer);
  EXPECT_TRUE(eventually([&] { return contains(bridge_->err(), "the outbox is full"); })) << bridge_->err();
  broker.start();
  EXPECT_TRUE(eventually([&] { return contains(subscriber.out(), "/status online\n"); })) << bridge_->err();
  const std::string out = subscriber.out();
  EXPECT_TRUE(contains(out, "/status online; outbox full, dropping newest events\n")) << out;
  const auto got = sequences(messages(out));
  ASSERT_EQ(got.size(), 1u);
  const std::vector<guint64> &numbers = got.begin()->second;
  EXPECT_GT(numbers.size(), 10u);
  EXPECT_LT(numbers.size(), 200u);
  EXPECT_EQ(numbers, bridge_test::one_to(numbers.size()));
}

// A certificate authority, the broker's certificate and the client's, made
// here with openssl.
class Certificates {
 public:
  explicit Certificates(const std::string &server_subject = "/CN=localhost",
                        const std::string &server_names = "DNS:localhost,IP:127.0.0.1") {
    const std::string subject_ca = "/CN=configuration-event test CA";
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out",
         file("ca.crt"), "-days", "2", "-subj", subject_ca});
    issue("server", server_subject, "subjectAltName=" + server_names);
    issue("client", "/CN=bridge", "extendedKeyUsage=clientAuth");
  }
  std::string file(const std::string &name) const { return dir_.file(name); }

 private:
  void run(const std::vector<std::string> &argv) {
    const auto result = daemon_test::run_program(argv, "");
    ASSERT_TRUE(result.succeeded()) << result.err;
  }
  void issue(const std::string &name, const std::string &subject, const std::string &extension) {
    write_file(file(name + ".ext"), extension + "\n");
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", file(name + ".key"), "-out",
         file(name + ".csr"), "-subj", subject});
    run({"openssl", "x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.crt"), "-CAkey", file("ca.key"),
         "-CAcreateserial", "-out", file(name + ".crt"), "-days", "2", "-extfile", file(name + ".ext")});
    g_chmod(file(name + ".key").c_str(), 0600);
  }
  TempDir dir_;
};

TEST_F(BridgeTest, TlsWithClientCertificates) {
  const Certificates certificates;
  Broker broker{"allow_anonymous true\nrequire_certificate true\ncafile " + certificates.file("ca.crt") +
                "\ncertfile " + certificates.file("server.crt") + "\nkeyfile " + certificates.file("server.key") +
                "\n"};
  const std::vector<std::string> client_tls{"-h", "localhost", "--cafile", certificates.file("ca.crt"), "--cert",
                                            certificates.file("client.crt"), "--key", certificates.file("client.key")};
  Subscriber subscriber{broker, "configuration-event/#", client_tls};
  write_file(dir_.file("bridge.conf"), "[broker]\nca-file=" + certificates.file("ca.crt") + "\ncert-file=" +
                                           certificates.file("client.crt") + "\nkey-file=" +
                                           certificates.file("client.key") + "\n");
  start_bridge("mqtts://localhost:" + std::to_string(broker.port()), {"--config", dir_.file("bridge.conf")});
  ChildProcess producer = produce({"net/eth0/ipv4"}, 3);
  expect_done(producer);
  EXPECT_TRUE(eventually([&] { return sequences(messages(subscriber.out())) == expected({"net/eth0/ipv4"}, 3); }))
      << subscriber.err() << broker.log();
  EXPECT_TRUE(contains(subscriber.out(), "configuration-event/dev1/status online\n"));
}

// Without the client certificate the broker refuses the bridge, which
// keeps trying and publishes nothing.
TEST_F(BridgeTest, TlsWithoutTheClientCertificateIsRefused) {
  const Certificates certificates;
  Broker broker{"allow_anonymous true\nrequire_certificate true\ncafile " + certificates.file("ca.crt") +
                "\ncertfile " + certificates.file("server.crt") + "\nkeyfile " + certificates.file("server.key") +
                "\n"};
  write_file(dir_.file("bridge.conf"), "[broker]\nca-file=" + certificates.file("ca.crt") + "\n");
  start_bridge("mqtts://localhost:" + std::to_string(broker.port()), {"--config", dir_.file("bridge.conf")},
               Ready::following);
  EXPECT_TRUE(eventually([&] { return contains(bridge_->err(), "retrying"); })) << bridge_->err() << broker.log();
  EXPECT_FALSE(contains(bridge_->err(), "connected to the MQTT broker"));
}

// The broker's ACL lets the bridge's user publish to the device's topics
// and nobody else: a forged status and a forged event never reach a reader.
TEST_F(BridgeTest, AnAclKeepsOtherClientsOffTheDevicesTopics) {
  TempDir auth;
  write_file(auth.file("passwords"), "");
  for (const auto &[user, password] : {std::pair{"bridge", "bridge-secret"}, std::pair{"intruder", "intruder-pw"},
                                       std::pair{"reader", "reader-pw"}}) {
    const auto result = daemon_test::run_program({"mosquitto_passwd", "-b", auth.file("passwords"), user, password}, "");
    ASSERT_TRUE(result.succeeded()) << result.err;
  }
  write_file(auth.file("acl"), "user bridge\ntopic readwrite configuration-event/dev1/#\n\n"
                               "user intruder\ntopic read configuration-event/#\n\n"
                               "user reader\ntopic read configuration-event/#\n");
  Broker broker{"allow_anonymous false\nlog_type all\npassword_file " + auth.file("passwords") + "\nacl_file " + auth.file("acl") +
                "\n"};
  Subscriber reader{broker, "configuration-event/#", {"-u", "reader", "-P", "reader-pw"}};
  write_file(dir_.file("bridge.conf"), "[broker]\nusername=bridge\npassword=bridge-secret\n");
  start_bridge(broker.url(), {"--config", dir_.file("bridge.conf")});
  for (const char *topic : {"configuration-event/dev1/status", "configuration-event/dev1/net/eth0/ipv4/events"}) {
    const auto forged = daemon_test::run_program({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                                  "-u", "intruder", "-P", "intruder-pw", "-q", "1", "-r", "-t", topic,
                                                  "-m", "forged"},
                                                 "");
    EXPECT_TRUE(forged.succeeded()) << forged.err;
  }
  ChildProcess producer = produce({"net/eth0/ipv4"}, 2);
  expect_done(producer);
  EXPECT_TRUE(eventually([&] { return sequences(messages(reader.out())) == expected({"net/eth0/ipv4"}, 2); }));
  EXPECT_TRUE(contains(reader.out(), "configuration-event/dev1/status online\n"));
  EXPECT_FALSE(contains(reader.out(), "forged")) << reader.out();
  const std::string log = broker.log();
  std::size_t denied = 0;
  for (std::size_t at = 0; (at = log.find("Denied PUBLISH from ", at)) != std::string::npos; ++at) ++denied;
  EXPECT_EQ(denied, 2u) << log;
  // The bridge's password is in no process's arguments and no log.
  EXPECT_FALSE(contains(bridge_->err(), "bridge-secret"));
  EXPECT_FALSE(contains(daemon_test::read_text("/proc/" + std::to_string(bridge_->pid()) + "/cmdline"), "secret"));
}

// A source's retained entries, with the times that vary left out.
std::string without_times(const std::string &json) {
  static const std::regex time{R"re("(changed|updated)":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z")re"};
  return std::regex_replace(json, time, "\"$1\":T");
}

// One event through the python peer: its "id" (none when null), "type"
// (none when null) and change string.
struct StateStep {
  const char *id;
  const char *type;
  const char *changes;
};

std::string step_values(const StateStep &step) {
  std::string values = "{";
  const auto add = [&](const char *key, const std::string &value) {
    if (values.size() > 1) values += ", ";
    values += std::string{"\""} + key + "\": \"" + value + "\"";
  };
  if (step.id != nullptr) add("id", step.id);
  if (step.type != nullptr) add("type", step.type);
  std::string escaped;
  for (const char byte : std::string{step.changes}) {
    if (byte == '"' || byte == '\\') escaped += '\\';
    escaped += byte;
  }
  add("configuration_changes", escaped);
  return values + "}";
}

// Every rule of the fold through the daemon and the bridge once; the fold's
// unit test goes into each in depth. A subscriber that comes after the
// events reads the entries from the retained state.
TEST_F(BridgeTest, ALateSubscriberReadsEachSourcesEntriesFromItsRetainedState) {
  Broker broker;
  start_bridge(broker.url());
  Peer producer{bus_.address()};
  const auto [id, path] = producer.declare("net", "eth0", "ipv4");
  const std::vector<StateStep> steps{
      {"eth0", "added_entries", R"("a=1" "b=2")"},       {"eth0", "changed_entries", R"("b=3")"},
      {"eth1", "changed_entries", R"("x=1")"},           {"eth1", "inactivated_entries", R"("y=2")"},
      {"eth2", "added_entries", R"("m=1")"},             {"eth2", "invalidated_entries", ""},
      {"eth0", "added_entries", R"("c=4")"},             {"eth3", nullptr, R"("k=v w")"},
      {"eth1", "renamed_entries", R"("z=9")"},           {nullptr, "changed_entries", R"("q=\"1\"")"}};
  for (const StateStep &step : steps) producer.send_values(id, step_values(step));
  const std::string topic = std::string{device_topic} + "net/eth0/ipv4/state";
  const auto state = [&] { return retained_payload(broker, topic); };
  ASSERT_TRUE(eventually([&] { return bridge_test::number_field(state(), "sequence") == steps.size(); }))
      << state() << bridge_->err();
  EXPECT_EQ(without_times(state()),
            R"({"source":{"service":"net","object":"eth0","interface":"ipv4"},"sequence":10,"updated":T,"entries":[)"
            R"({"id":"","state":"active","settings":{"q":"\"1\""},"type":"changed_entries","sequence":10,"changed":T},)"
            R"({"id":"eth0","state":"active","settings":{"c":"4"},"type":"added_entries","sequence":7,"changed":T},)"
            R"({"id":"eth1","state":"inactive","settings":{"x":"1","y":"2","z":"9"},"type":"renamed_entries",)"
            R"("sequence":9,"changed":T},)"
            R"({"id":"eth2","state":"invalid","settings":{"m":"1"},"type":"invalidated_entries","sequence":6,)"
            R"("changed":T},)"
            R"({"id":"eth3","state":"unknown","settings":{"k":"v w"},"sequence":8,"changed":T}]})");
}

// A burst gives a few state publishes, at most one each 250 ms, the last
// one after the burst's last event.
TEST_F(BridgeTest, ABurstsStateIsCoalescedAndTheLastOneFollowsTheLastEvent) {
  Broker broker;
  Subscriber states{broker, "configuration-event/dev1/+/+/+/state"};
  start_bridge(broker.url());
  constexpr guint64 events = 2000;
  const gint64 started = g_get_monotonic_time();
  // It stays: its leaving would clear the entries.
  ChildProcess producer = produce({"net/eth0/ipv4"}, events, {"--stay"});
  ASSERT_TRUE(eventually([&] { return contains(producer.out(), "ready"); }, 120)) << producer.err();
  const auto published = [&] {
    std::vector<guint64> numbers;
    for (const auto &message : messages(states.out())) numbers.push_back(bridge_test::number_field(message.payload, "sequence"));
    return numbers;
  };
  ASSERT_TRUE(eventually([&] { return !published().empty() && published().back() == events; })) << states.out();
  const double seconds = static_cast<double>(g_get_monotonic_time() - started) / G_USEC_PER_SEC;
  const std::vector<guint64> numbers = published();
  EXPECT_LE(numbers.size(), 1 + seconds / 0.25) << seconds << " s";
  EXPECT_LT(numbers.size(), events / 4);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

class StateRestartTest : public BridgeTest, public testing::WithParamInterface<int> {};

// Stopped or killed once its entries are on disk, the bridge comes back
// with them: it publishes them again (the broker's copy is gone here) and
// folds what comes next into them; the source's withdrawal clears them.
TEST_P(StateRestartTest, TheEntriesSurviveARestartAndGoWithTheSource) {
  Broker broker;
  start_bridge(broker.url());
  std::optional<Peer> producer{std::in_place, bus_.address()};
  const auto [id, path] = producer->declare("net", "eth0", "ipv4");
  producer->send_values(id, step_values({"eth0", "added_entries", R"("a=1")"}));
  const std::string topic = std::string{device_topic} + "net/eth0/ipv4/state";
  const auto state = [&] { return retained_payload(broker, topic); };
  ASSERT_TRUE(eventually([&] { return contains(state(), R"("a":"1")"); })) << bridge_->err();
  // On disk once the outbox's state holds the entry (written each second).
  EXPECT_TRUE(eventually([&] { return contains(daemon_test::read_text(outbox() + "/state"), " =eth0 active"); }));
  bridge_->send_signal(GetParam());
  bridge_->wait_exit(30);
  const auto cleared = daemon_test::run_program(
      {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", topic, "-r", "-n", "-q", "1"}, "");
  ASSERT_TRUE(cleared.succeeded()) << cleared.err;
  ASSERT_EQ(state(), "");
  start_bridge(broker.url());
  EXPECT_TRUE(eventually([&] { return contains(state(), R"("a":"1")"); })) << bridge_->err();
  producer->send_values(id, step_values({"eth1", "changed_entries", R"("b=2")"}));
  EXPECT_TRUE(eventually([&] { return contains(state(), R"("id":"eth1")"); })) << bridge_->err();
  EXPECT_TRUE(contains(state(), R"({"id":"eth0","state":"active","settings":{"a":"1"})")) << state();
  producer.reset();
  EXPECT_TRUE(eventually([&] { return state().empty() && retained_layouts(broker).empty(); })) << bridge_->err();
}

INSTANTIATE_TEST_SUITE_P(Signals, StateRestartTest, testing::Values(SIGTERM, SIGKILL),
                         [](const testing::TestParamInfo<int> &info) {
                           return info.param == SIGTERM ? "Stopped" : "Killed";
                         });

// Retained, so a late reader learns what the device runs and when it last
// published; refreshed at a clean exit, just before "offline".
// Stopped in the middle of a burst, the bridge publishes its events, their
// source's state and its device info before its "offline", nothing after.
TEST_F(BridgeTest, NothingFollowsTheOfflineOfAStoppedBridge) {
  Broker broker;
  Subscriber everything{broker, "configuration-event/dev1/#"};
  start_bridge(broker.url());
  ChildProcess producer = produce({"net/eth0/ipv4"}, 2000, {"--stay"});
  ASSERT_TRUE(eventually([&] { return contains(producer.out(), "ready"); }, 120)) << producer.err();
  ASSERT_TRUE(eventually([&] { return contains(everything.out(), "/state "); })) << everything.out();
  ASSERT_EQ(bridge_->stop(), 0) << bridge_->err();
  // The broker had all of the bridge's before it went; a message sent after
  // that comes behind them.
  const auto marked = daemon_test::run_program({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                                std::to_string(broker.port()), "-t", "configuration-event/dev1/marker",
                                                "-m", "after", "-q", "1"},
                                               "");
  ASSERT_TRUE(daemon_test::exited_with(marked.status, 0)) << marked.err;
  ASSERT_TRUE(eventually([&] { return contains(everything.out(), "configuration-event/dev1/marker after"); }))
      << everything.out();
  const auto seen = messages(everything.out());
  ASSERT_GE(seen.size(), 2u);
  const auto &last = seen[seen.size() - 2];
  EXPECT_EQ(last.topic + " " + last.payload, "configuration-event/dev1/status offline") << everything.out();
}

TEST_F(BridgeTest, TheDeviceInfoIsRetainedWithItsFields) {
  Broker broker;
  start_bridge(broker.url());
  const std::string topic = std::string{device_topic} + "device";
  const auto device = [&] { return retained_payload(broker, topic); };
  ASSERT_TRUE(eventually([&] { return !device().empty(); })) << bridge_->err();
  const std::string first = device();
  const std::regex fields{std::string{R"re(\{"device":"dev1","version":")re"} + CONFIGURATION_EVENT_VERSION +
                          R"re(","host":"([^"]*)","connected":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)",)re"
                          R"re("published":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"\})re"};
  std::smatch match;
  ASSERT_TRUE(std::regex_match(first, match, fields)) << first;
  EXPECT_EQ(match[1], g_get_host_name());
  EXPECT_LE(match[2].str(), match[3].str());
  ASSERT_EQ(bridge_->stop(), 0) << bridge_->err();
  const std::string last = device();
  std::smatch after;
  ASSERT_TRUE(std::regex_match(last, after, fields)) << last;
  EXPECT_EQ(after[2], match[2]);
  EXPECT_GT(after[3].str(), match[3].str());
}

// A unit gives --config alone: the file names the broker, the device and
// the prefix.
TEST_F(BridgeTest, TheConfigurationFileMayNameTheBrokerTheDeviceAndThePrefix) {
  Broker broker;
  write_file(dir_.file("bridge.conf"),
             "[bridge]\nbroker=" + broker.url() + "\ndevice-id=from-file\ntopic-prefix=configuration-event/site-1\n");
  std::vector<std::string> argv = wrapper();
  argv.insert(argv.end(), {CONFIGURATION_EVENT_TOOL, "bridge", "--config", dir_.file("bridge.conf"), "--address",
                           bus_.address(), "--outbox", outbox()});
  bridge_.emplace(argv, bus_.address());
  EXPECT_TRUE(eventually([&] {
    return retained_payload(broker, "configuration-event/site-1/from-file/status") == "online";
  })) << bridge_->err();
}

// What the bridge connects to is the resolved address; the certificate is
// still checked against the name it was given: "localhost" is not in a
// certificate for 127.0.0.1 alone.
struct NameCheck {
  const char *name;
  const char *server_names;
  bool connects;
};

void PrintTo(const NameCheck &check, std::ostream *out) { *out << check.name; }

class TlsNameTest : public BridgeTest, public testing::WithParamInterface<NameCheck> {};

TEST_P(TlsNameTest, TheCertificateIsCheckedAgainstTheBrokersName) {
  const Certificates certificates{"/CN=broker", GetParam().server_names};
  Broker broker{"allow_anonymous true\ncafile " + certificates.file("ca.crt") + "\ncertfile " +
                certificates.file("server.crt") + "\nkeyfile " + certificates.file("server.key") + "\n"};
  write_file(dir_.file("bridge.conf"), "[broker]\nca-file=" + certificates.file("ca.crt") + "\n");
  start_bridge("mqtts://localhost:" + std::to_string(broker.port()), {"--config", dir_.file("bridge.conf")},
               Ready::following);
  const auto connected = [&] { return contains(bridge_->err(), "connected to the MQTT broker localhost:"); };
  if (GetParam().connects) {
    EXPECT_TRUE(eventually(connected)) << bridge_->err() << broker.log();
    return;
  }
  EXPECT_TRUE(eventually([&] { return contains(bridge_->err(), "retrying"); })) << bridge_->err() << broker.log();
  EXPECT_FALSE(connected()) << bridge_->err();
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsNameTest,
                         testing::Values(NameCheck{"ForTheName", "DNS:localhost", true},
                                         NameCheck{"ForTheAddressOnly", "IP:127.0.0.1,IP:::1", false}),
                         [](const testing::TestParamInfo<NameCheck> &info) { return info.param.name; });

// A name that does not resolve: said, and tried again.
TEST_F(BridgeTest, ABrokerNameThatDoesNotResolveIsRetried) {
  start_bridge("mqtt://broker.invalid:1883", {}, Ready::following);
  EXPECT_TRUE(eventually([&] { return contains(bridge_->err(), "cannot resolve broker.invalid: "); }, 120))
      << bridge_->err();
  EXPECT_TRUE(contains(bridge_->err(), "retrying in")) << bridge_->err();
}

struct Refusal {
  const char *name;
  const char *configuration;
  mode_t mode;
  const char *message;
  const char *broker = "mqtt://127.0.0.1:1";
};

// gtest would print the bytes, padding included.
void PrintTo(const Refusal &refusal, std::ostream *out) { *out << refusal.name; }

class BridgeConfigurationTest : public testing::TestWithParam<Refusal> {};

// Refused before the bridge touches a bus or a broker.
TEST_P(BridgeConfigurationTest, IsRefusedWithAClearError) {
  TempDir dir;
  std::string text = GetParam().configuration;
  const std::size_t key_at = text.find("KEY");
  if (key_at != std::string::npos) {
    write_file(dir.file("client.key"), "not a key", 0644);
    text.replace(key_at, 3, dir.file("client.key"));
  }
  write_file(dir.file("bridge.conf"), text, GetParam().mode);
  const auto result = daemon_test::run_program(
      {CONFIGURATION_EVENT_TOOL, "bridge", "--broker", GetParam().broker,
       "--device-id", "dev1", "--address", "unix:path=" + dir.file("no-bus"), "--outbox", dir.file("outbox"),
       "--config", dir.file("bridge.conf")},
      "", 20);
  EXPECT_TRUE(daemon_test::exited_with(result.status, 1)) << daemon_test::describe_status(result.status);
  EXPECT_TRUE(contains(result.err, GetParam().message)) << result.err;
  EXPECT_FALSE(contains(result.err, "hunter2")) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BridgeConfigurationTest,
    testing::Values(
        Refusal{"WorldReadable", "[broker]\nusername=u\npassword=hunter2\n", 0644, "others must not read it"},
        Refusal{"GroupWritable", "[broker]\nusername=u\npassword=hunter2\n", 0660, "only its owner may write it"},
        Refusal{"WorldWritable", "[broker]\nusername=u\npassword=hunter2\n", 0602, "mode 0602"},
        Refusal{"WorldReadableKey", "[broker]\nca-file=/dev/null\ncert-file=/dev/null\nkey-file=KEY\n", 0600,
                "refusing the key file", "mqtts://127.0.0.1:1"},
        Refusal{"PasswordInTheClear", "[broker]\nusername=u\npassword=hunter2\n", 0600, "in the clear",
                "mqtt://192.0.2.1:1883"},
        // Names that only look like loopback ones.
        Refusal{"PasswordToA127Name", "[broker]\nusername=u\npassword=hunter2\n", 0600, "in the clear",
                "mqtt://127.example.net:1883"},
        Refusal{"PasswordToA127AddressName", "[broker]\nusername=u\npassword=hunter2\n", 0600, "in the clear",
                "mqtt://127.0.0.1.example.net:1883"},
        Refusal{"PasswordToALocalhostName", "[broker]\nusername=u\npassword=hunter2\n", 0600, "in the clear",
                "mqtt://localhost.example.net:1883"},
        Refusal{"PasswordToAnotherIpv6Address", "[broker]\nusername=u\npassword=hunter2\n", 0600, "in the clear",
                "mqtt://[::2]:1883"},
        Refusal{"TlsFilesWithoutTls", "[broker]\nca-file=/dev/null\n", 0600, "need an mqtts:// broker"},
        Refusal{"PasswordWithoutUser", "[broker]\npassword=hunter2\n", 0600, "password needs a username"},
        Refusal{"TinyOutbox", "[outbox]\nmax-bytes=10\n", 0600, "max-bytes must be"}),
    [](const testing::TestParamInfo<Refusal> &info) { return info.param.name; });

// Without --broker or --device-id, the configuration file must name them.
TEST(BridgeIdentityTest, WhatNeitherTheCommandLineNorTheFileNamesIsRefused) {
  TempDir dir;
  const struct {
    const char *configuration;
    const char *message;
  } cases[] = {
      {"[bridge]\ndevice-id=d\n", "--broker is required (or [bridge] broker in the configuration file)"},
      {"[bridge]\nbroker=mqtt://127.0.0.1:1\n", "--device-id is required (or [bridge] device-id"},
      {"[bridge]\nbroker=http://h:1\ndevice-id=d\n", "[bridge] broker: --broker wants mqtt://"},
      {"[bridge]\nbroker=mqtt://127.0.0.1:1\ndevice-id=a/b\n", "--device-id must be one topic level"},
  };
  for (const auto &refused : cases) {
    write_file(dir.file("bridge.conf"), refused.configuration);
    const auto result = daemon_test::run_program(
        {CONFIGURATION_EVENT_TOOL, "bridge", "--address", "unix:path=" + dir.file("no-bus"), "--outbox",
         dir.file("outbox"), "--config", dir.file("bridge.conf")},
        "", 20);
    EXPECT_TRUE(daemon_test::exited_with(result.status, 1)) << refused.configuration << result.err;
    EXPECT_TRUE(contains(result.err, refused.message)) << refused.configuration << result.err;
  }
}

class BridgePasswordTest : public testing::TestWithParam<const char *> {};

// A password goes to a loopback broker over mqtt://, and anywhere over
// mqtts://. The checks passed, the bridge goes on to the bus, which is
// not there: it fails there, before it tries any broker.
TEST_P(BridgePasswordTest, IsAcceptedWhereItStaysPrivate) {
  TempDir dir;
  write_file(dir.file("bridge.conf"), "[broker]\nusername=u\npassword=hunter2\n");
  const auto result = daemon_test::run_program(
      {CONFIGURATION_EVENT_TOOL, "bridge", "--broker", GetParam(), "--device-id", "dev1", "--address",
       "unix:path=" + dir.file("no-bus"), "--outbox", dir.file("outbox"), "--config", dir.file("bridge.conf")},
      "", 20);
  EXPECT_TRUE(daemon_test::exited_with(result.status, 1)) << daemon_test::describe_status(result.status);
  EXPECT_TRUE(contains(result.err, "cannot follow events on the bus")) << result.err;
  EXPECT_FALSE(contains(result.err, "error: configuration:")) << result.err;
  EXPECT_FALSE(contains(result.err, "hunter2")) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Brokers, BridgePasswordTest,
                         testing::Values("mqtt://127.0.0.1:1883", "mqtt://127.255.0.9:1883", "mqtt://localhost:1883",
                                         "mqtt://[::1]:1883", "mqtts://broker.example.net:8883",
                                         "mqtts://192.0.2.1:8883", "mqtts://[2001:db8::1]"));

struct Usage {
  const char *name;
  std::vector<std::string> arguments;
};

void PrintTo(const Usage &usage, std::ostream *out) { *out << usage.name; }

class BridgeUsageTest : public testing::TestWithParam<Usage> {};

TEST_P(BridgeUsageTest, IsAUsageError) {
  std::vector<std::string> argv{CONFIGURATION_EVENT_TOOL, "bridge"};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const auto result = daemon_test::run_program(argv, "", 20);
  EXPECT_TRUE(daemon_test::exited_with(result.status, 2)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, BridgeUsageTest,
    testing::Values(Usage{"NoBroker", {"--device-id", "d"}},
                    Usage{"NoDevice", {"--broker", "mqtt://h:1"}},
                    Usage{"NotMqtt", {"--broker", "http://h:1", "--device-id", "d"}},
                    Usage{"BadPort", {"--broker", "mqtt://h:99999", "--device-id", "d"}},
                    Usage{"DeviceWithSlash", {"--broker", "mqtt://h:1", "--device-id", "a/b"}},
                    Usage{"DeviceWildcard", {"--broker", "mqtt://h:1", "--device-id", "#"}},
                    Usage{"PrefixWildcard", {"--broker", "mqtt://h:1", "--device-id", "d", "--topic-prefix", "a/+"}},
                    Usage{"PasswordOnTheCommandLine", {"--broker", "mqtt://h:1", "--device-id", "d", "--password", "x"}},
                    Usage{"TwoBuses", {"--broker", "mqtt://h:1", "--device-id", "d", "--session", "--address", "x"}}),
    [](const testing::TestParamInfo<Usage> &info) { return info.param.name; });

}  // namespace
