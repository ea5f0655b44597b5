// SPDX-License-Identifier: MIT
// configuration-eventd's per-connection limits, with the daemon as its own
// process on a private bus: each limit over by one is refused with
// LimitExceeded naming the option that raises it, at the limit accepted,
// and nothing else of that connection or of another is disturbed. Also the
// daemon's word when the bus refuses it its name.
#include "daemon_calls.h"
#include "support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using daemon_test::call_service;
using daemon_test::DaemonProcess;
using daemon_test::PrivateBus;
using daemon_test::Reply;
using les_test::ConnectionPtr;
using les_test::wait_until;

constexpr const char *limit_exceeded = EVENT_SERVICE_ERROR_LIMIT_EXCEEDED;

// Five keys that are not fixed and one that is.
constexpr const char *layout = "[('a', '', false, '', '', '', @as []), ('b', '', false, '', '', '', @as []),"
                               " ('c', '', false, '', '', '', @as []), ('d', '', false, '', '', '', @as []),"
                               " ('e', '', false, '', '', '', @as []), ('f', 'x', true, '', '', '', @as [])]";

GVariant *declare_body(const std::string &text = layout) {
  return g_variant_new_parsed(("(@" EVENT_SERVICE_LAYOUT_TYPE " " + text + ",)").c_str());
}

Reply declare(GDBusConnection *connection, const std::string &text = layout) {
  return call_service(connection, EVENT_SERVICE_METHOD_DECLARE, declare_body(text));
}

// values: key -> value of a Send.
GVariant *send_body(guint32 id, const std::map<std::string, std::string> &values) {
  GVariantBuilder dict;
  g_variant_builder_init(&dict, G_VARIANT_TYPE(EVENT_SERVICE_VALUES_TYPE));
  for (const auto &[key, value] : values) g_variant_builder_add(&dict, "{ss}", key.c_str(), value.c_str());
  return g_variant_new("(u@a{ss})", id, g_variant_builder_end(&dict));
}

Reply send(GDBusConnection *connection, guint32 id, const std::map<std::string, std::string> &values) {
  return call_service(connection, EVENT_SERVICE_METHOD_SEND, send_body(id, values));
}

std::string bytes(std::size_t count) { return std::string(count, 'v'); }

class Limits : public ::testing::Test {
 protected:
  void start(std::vector<std::string> options) {
    ASSERT_FALSE(bus_.address().empty());
    daemon_.emplace(bus_.address(), true, std::move(options));
    ASSERT_FALSE(daemon_->unique_name().empty());
    producer_ = les_test::connect_to(bus_.address().c_str());
    other_ = les_test::connect_to(bus_.address().c_str());
    ASSERT_TRUE(producer_ && other_);
  }
  void SetUp() override { LES_REQUIRE_BUS_TOOLS(); }
  void TearDown() override {
    if (!daemon_) return;
    const std::optional<int> status = daemon_->stop();
    EXPECT_TRUE(daemon_test::exited_with(status, 0))
        << daemon_test::describe_status(status) << "\n" << daemon_->err();
  }

  // The same connection's next call and another connection's calls work.
  void expect_undisturbed(guint32 id) {
    EXPECT_EQ(send(producer_.get(), id, {{"a", "next"}}).error, "");
    const Reply declared = declare(other_.get());
    ASSERT_EQ(declared.error, "") << declared.message;
    guint32 other_id = 0;
    g_variant_get_child(declared.value.get(), 0, "u", &other_id);
    EXPECT_EQ(send(other_.get(), other_id, {{"a", bytes(100)}}).error, "");
    EXPECT_TRUE(daemon_->running());
  }

  PrivateBus bus_;
  std::optional<DaemonProcess> daemon_;
  ConnectionPtr producer_;
  ConnectionPtr other_;
};

// One limit: the calls that reach it, then the one that passes it.
struct Limit {
  const char *name;
  std::vector<std::string> options;  // of the daemon; none: the defaults
  // After a first declaration (id 1) of layout: these succeed...
  std::vector<std::string> declares;
  std::vector<std::map<std::string, std::string>> sends;
  // ...and this one is refused.
  std::string over_declare;  // "" for a send
  std::map<std::string, std::string> over_send;
  const char *message;
};

void PrintTo(const Limit &limit, std::ostream *out) { *out << limit.name; }

class OverALimit : public Limits, public ::testing::WithParamInterface<Limit> {};

TEST_P(OverALimit, IsRefusedNamingTheOptionAndDisturbsNothingElse) {
  const Limit &limit = GetParam();
  start(limit.options);
  ASSERT_EQ(declare(producer_.get()).error, "");
  for (const std::string &text : limit.declares) {
    const Reply reply = declare(producer_.get(), text);
    EXPECT_EQ(reply.error, "") << reply.message;
  }
  for (const auto &values : limit.sends) {
    const Reply reply = send(producer_.get(), 1, values);
    EXPECT_EQ(reply.error, "") << reply.message;
  }
  const Reply over = limit.over_declare.empty() ? send(producer_.get(), 1, limit.over_send)
                                                : declare(producer_.get(), limit.over_declare);
  EXPECT_EQ(over.error, limit_exceeded);
  EXPECT_EQ(over.message, limit.message);
  expect_undisturbed(1);
}

const std::vector<std::string> small = {"--max-declarations", "3", "--max-value-size", "100",
                                        "--max-event-size", "300"};
// The layout with a tag on its first key: 8 bytes more than its 296.
const std::string tagged_layout = "[('a', '', false, '', '', '', ['t'])" + std::string{layout}.substr(std::string{layout}.find("),") + 1);

// Two keys of 64 tags of 4096 bytes: 262704 bytes each in a message, and 8.
std::string two_full_keys() {
  std::string tags = "[";
  for (int i = 0; i < 64; ++i) tags += (i ? ", '" : "'") + bytes(4096) + "'";
  tags += "]";
  return "[('k1', '', false, '', '', '', " + tags + "), ('k2', '', false, '', '', '', " + tags + ")]";
}

const std::string fixed_100 = "[('f', '" + bytes(100) + "', true, '', '', '', @as [])]";
const std::string fixed_101 = "[('f', '" + bytes(101) + "', true, '', '', '', @as [])]";

INSTANTIATE_TEST_SUITE_P(
    Table, OverALimit,
    ::testing::Values(
        Limit{"Declarations", small, {layout, layout}, {}, layout, {},
              "at most 3 declarations per connection (--max-declarations)"},
        Limit{"Value", small, {}, {{{"a", bytes(100)}}}, "", {{"a", bytes(101)}},
              "the value of key \"a\" has 101 bytes: at most 100 bytes per value (--max-value-size)"},
        Limit{"FixedValue", small, {fixed_100}, {}, fixed_101, {},
              "the fixed value of key \"f\" has 101 bytes: at most 100 bytes per value (--max-value-size)"},
        // 'f' and 'x' are 2 bytes of every event.
        Limit{"Event", small, {}, {{{"a", bytes(100)}, {"b", bytes(100)}, {"c", bytes(95)}}}, "",
              {{"a", bytes(100)}, {"b", bytes(100)}, {"c", bytes(96)}},
              "the event has 301 bytes of keys and values: at most 300 bytes per event (--max-event-size)"},
        Limit{"DefaultValue", {}, {}, {{{"a", bytes(65536)}}}, "", {{"a", bytes(65537)}},
              "the value of key \"a\" has 65537 bytes: at most 65536 bytes per value (--max-value-size)"},
        Limit{"DefaultDeclarations", {}, std::vector<std::string>(1023, layout), {}, layout, {},
              "at most 1024 declarations per connection (--max-declarations)"},
        Limit{"DefaultEvent", {}, {},
              {{{"a", bytes(65536)}, {"b", bytes(65536)}, {"c", bytes(65536)}, {"d", bytes(65530)}}}, "",
              {{"a", bytes(65536)}, {"b", bytes(65536)}, {"c", bytes(65536)}, {"d", bytes(65531)}},
              "the event has 262145 bytes of keys and values: at most 262144 bytes per event (--max-event-size)"},
        Limit{"LayoutSize", {"--max-layout-size", "296"}, {layout}, {}, tagged_layout, {},
              "the layout has 304 bytes: at most 296 bytes per layout (--max-layout-size)"},
        Limit{"DefaultLayoutSize", {}, {}, {}, two_full_keys(), {},
              "the layout has 525416 bytes: at most 524288 bytes per layout (--max-layout-size)"}),
    [](const ::testing::TestParamInfo<Limit> &info) { return std::string{info.param.name}; });

// ---- Calls waiting ------------------------------------------------------

// A connection of our own on the bus's socket, so that a batch of calls goes
// in one write: the bus hands them to the daemon together, ahead of the
// answer to the daemon's question for the caller's credentials, and so all
// of them are waiting at once.
class Pipeline {
 public:
  explicit Pipeline(const std::string &address) {
    stream_ = g_dbus_address_get_stream_sync(address.c_str(), nullptr, nullptr, nullptr);
    if (stream_ == nullptr) return;
    if (G_IS_SOCKET_CONNECTION(stream_))
      g_socket_set_timeout(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream_)), 60);
    std::string hex;
    for (const char c : std::to_string(getuid())) hex += "3" + std::string(1, c);
    write(std::string{"\0AUTH EXTERNAL ", 15} + hex + "\r\nBEGIN\r\n");
    batch_ = blob(g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "Hello"));
  }
  ~Pipeline() {
    if (stream_ != nullptr) g_object_unref(stream_);
  }
  Pipeline(const Pipeline &) = delete;
  Pipeline &operator=(const Pipeline &) = delete;
  bool connected() const { return stream_ != nullptr; }

  // Adds a call to the service to the batch; its serial.
  guint32 add(const char *method, GVariant *body, bool reply = true) {
    GDBusMessage *const message =
        g_dbus_message_new_method_call(EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, method);
    g_dbus_message_set_body(message, body);
    if (!reply) g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    batch_ += blob(message, reply);
    return serial_;
  }

  // Writes the batch at once and reads until each call of it is answered:
  // serial -> "ok" or "ERROR-NAME: message".
  std::map<guint32, std::string> run() {
    write(std::exchange(batch_, {}));
    std::map<guint32, std::string> answers;
    while (answers.size() < expected_) {
      GDBusMessage *const message = read();
      if (message == nullptr) break;
      const guint32 serial = g_dbus_message_get_reply_serial(message);
      const GDBusMessageType type = g_dbus_message_get_message_type(message);
      if (serial > first_ && (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)) {
        const gchar *text = "";
        GVariant *const body = g_dbus_message_get_body(message);
        if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) g_variant_get(body, "(&s)", &text);
        answers[serial] = type == G_DBUS_MESSAGE_TYPE_ERROR
                              ? std::string{g_dbus_message_get_error_name(message)} + ": " + text
                              : "ok";
      }
      g_object_unref(message);
    }
    first_ = serial_;
    expected_ = 0;
    return answers;
  }

 private:
  std::string blob(GDBusMessage *message, bool counted = false) {
    g_dbus_message_set_serial(message, ++serial_);
    if (counted) ++expected_;
    gsize size = 0;
    guchar *const data = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    g_object_unref(message);
    std::string bytes{reinterpret_cast<const char *>(data), size};
    g_free(data);
    return bytes;
  }

  void write(const std::string &bytes) {
    g_output_stream_write_all(g_io_stream_get_output_stream(stream_), bytes.data(), bytes.size(), nullptr, nullptr,
                              nullptr);
  }

  // The next message, past the bus's "OK <guid>" line; nullptr on an error.
  GDBusMessage *read() {
    for (;;) {
      if (!authenticated_) {
        const std::size_t end = input_.find("\r\n");
        if (end != std::string::npos) {
          input_.erase(0, end + 2);
          authenticated_ = true;
          continue;
        }
      } else if (input_.size() >= 16) {
        const gssize needed = g_dbus_message_bytes_needed(reinterpret_cast<guchar *>(input_.data()), 16, nullptr);
        if (needed <= 0) return nullptr;
        if (input_.size() >= static_cast<std::size_t>(needed)) {
          GDBusMessage *const message = g_dbus_message_new_from_blob(
              reinterpret_cast<guchar *>(input_.data()), needed, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
          input_.erase(0, needed);
          return message;
        }
      }
      char chunk[65536];
      const gssize got = g_input_stream_read(g_io_stream_get_input_stream(stream_), chunk, sizeof chunk, nullptr,
                                             nullptr);
      if (got <= 0) return nullptr;
      input_.append(chunk, got);
    }
  }

  GIOStream *stream_ = nullptr;
  std::string batch_;
  std::string input_;
  bool authenticated_ = false;
  guint32 serial_ = 0;
  guint32 first_ = 1;  // answers to serials up to this one are not wanted
  std::size_t expected_ = 0;
};

// A new connection's calls wait for its credentials: four of them are
// accepted, the fifth is refused, and the connection goes on.
TEST_F(Limits, CallsWaitingPerConnectionAreBounded) {
  start({"--max-pending-calls", "4"});
  Pipeline pipeline{bus_.address()};
  ASSERT_TRUE(pipeline.connected());
  std::vector<guint32> serials;
  // Small calls: the bus reads the batch in one go (it reads 2048 bytes at a time).
  for (int i = 0; i < 5; ++i)
    serials.push_back(pipeline.add(EVENT_SERVICE_METHOD_DECLARE, declare_body("[('a', '', false, '', '', '', @as [])]")));
  std::map<guint32, std::string> answers = pipeline.run();
  ASSERT_EQ(answers.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[serials[i]], "ok") << i;
  EXPECT_EQ(answers[serials[4]],
            std::string{limit_exceeded} + ": at most 4 calls waiting per connection (--max-pending-calls)");
  // Its next calls, and another connection's, are served.
  const guint32 next = pipeline.add(EVENT_SERVICE_METHOD_SEND, send_body(1, {{"a", "next"}}));
  answers = pipeline.run();
  EXPECT_EQ(answers[next], "ok");
  ASSERT_EQ(declare(producer_.get()).error, "");
  EXPECT_EQ(send(producer_.get(), 5, {{"a", "1"}}).error, "");
}

// Calls that want no reply are held to the same bound: those over it are
// dropped, not queued.
TEST_F(Limits, CallsWaitingThatWantNoReplyAreDroppedOverTheLimit) {
  start({"--max-pending-calls", "4"});
  Pipeline pipeline{bus_.address()};
  ASSERT_TRUE(pipeline.connected());
  for (int i = 0; i < 8; ++i)
    pipeline.add(EVENT_SERVICE_METHOD_DECLARE, declare_body("[('a', '', false, '', '', '', @as [])]"), false);
  pipeline.run();
  const auto declarations = [this] {
    const Reply managed = daemon_test::call(producer_.get(), EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
                                            "GetManagedObjects", nullptr);
    GVariant *const objects = g_variant_get_child_value(managed.value.get(), 0);
    const std::size_t count = g_variant_n_children(objects);
    g_variant_unref(objects);
    return count;
  };
  ASSERT_TRUE(wait_until([&] { return declarations() == 4; }));
  // Behind the batch on the same connection: nothing more of it was queued.
  const guint32 check = pipeline.add(EVENT_SERVICE_METHOD_SEND, send_body(4, {{"a", "1"}}));
  const guint32 beyond = pipeline.add(EVENT_SERVICE_METHOD_SEND, send_body(5, {{"a", "1"}}));
  std::map<guint32, std::string> answers = pipeline.run();
  EXPECT_EQ(answers[check], "ok");
  EXPECT_EQ(answers[beyond], "org.freedesktop.DBus.Error.InvalidArgs: there is no declaration 5");
  EXPECT_EQ(declarations(), 4u);
}

// With the default, a batch as large as the system bus lets a connection
// have waiting is served whole.
TEST_F(Limits, ByDefaultTheSystemBussShareOfCallsWaitingIsServed) {
  start({});
  Pipeline pipeline{bus_.address()};
  ASSERT_TRUE(pipeline.connected());
  for (int i = 0; i < 128; ++i) pipeline.add(EVENT_SERVICE_METHOD_SEND, send_body(1, {{"a", "1"}}));
  const std::map<guint32, std::string> answers = pipeline.run();
  ASSERT_EQ(answers.size(), 128u);
  for (const auto &[serial, answer] : answers)
    EXPECT_EQ(answer, "org.freedesktop.DBus.Error.InvalidArgs: there is no declaration 1") << serial;
}

// ---- The name refused ---------------------------------------------------

// A bus whose policy lets nobody own the service's name.
class DenyingBus : public harness_gtest::PrivateBus {
 public:
  DenyingBus() : PrivateBus{options()} {}

 private:
  static process_harness::BusOptions options() {
    process_harness::BusOptions options;
    options.limits = {};
    options.every_uid = true;
    options.mandatory_policy = "    <deny own=\"" EVENT_SERVICE_BUS_NAME "\"/>\n";
    return options;
  }
};

std::string user_name() {
  const struct passwd *const entry = getpwuid(geteuid());
  const std::string number = "uid " + std::to_string(geteuid());
  return entry != nullptr ? std::string{entry->pw_name} + " (" + number + ")" : number;
}

// Not "already owned": the name is free, the policy is what stands in the way.
TEST(NameRefused, TheDaemonNamesTheUserAndThePolicyFile) {
  LES_REQUIRE_BUS_TOOLS();
  const DenyingBus bus;
  ASSERT_FALSE(bus.address().empty());
  DaemonProcess daemon{bus.address(), false};
  const std::optional<int> status = daemon.wait_exit(30);
  EXPECT_TRUE(daemon_test::exited_with(status, 1)) << daemon_test::describe_status(status);
  EXPECT_EQ(daemon.err(), "configuration-eventd: error: the policy of the bus at " + bus.address() + " does not let user " +
                              user_name() + " own " EVENT_SERVICE_BUS_NAME
                              " (see its policy file " EVENT_SERVICE_BUS_NAME ".conf)\n");
}

// ---- A producer through the library --------------------------------------

// Every completion as one short line, and the message of every error.
struct Completions {
  std::vector<std::string> log;
  std::vector<std::string> messages;

  static Completions &of(gpointer self) { return *static_cast<Completions *>(self); }
  void note(const std::string &line, GError *error) {
    const bool refused = error != nullptr && g_error_matches(error, LOCAL_EVENT_SERVICE_ERROR,
                                                             LOCAL_EVENT_SERVICE_ERROR_REFUSED);
    log.push_back(line + (error == nullptr ? "" : refused ? " refused" : " other error"));
    if (error == nullptr) return;
    messages.push_back(error->message);
    g_error_free(error);
  }
  static void ready(AsyncProducer *, gpointer self) { of(self).note("ready", nullptr); }
  static void declared(AsyncProducer *, gpointer self, guint32 id) {
    of(self).note("declared " + std::to_string(id), nullptr);
  }
  static void sent(AsyncProducer *, guint32 id, gpointer self, GError *error) {
    of(self).note("sent " + std::to_string(id), error);
  }
  static void freed(AsyncProducer *, gpointer self) { of(self).note("freed", nullptr); }
};

// A refusal for a limit fails exactly the operation that met it, with the
// daemon's words; the operations after it go on.
TEST_F(Limits, AProducerGetsTheRefusalOnThatOperationOnly) {
  start({"--max-declarations", "1", "--max-value-size", "8"});
  const les_test::ServicePtr service{local_event_service_new()};
  Completions completions;
  const AsyncProducerCreationArg arg{service.get(), nullptr, bus_.address().c_str()};
  AsyncProducer *const producer = async_producer_new(&arg, Completions::ready, nullptr, &completions);
  const auto declaration = les_test::simple_declaration();
  const auto declare_one = [&] {
    return async_producer_declare(producer, declaration.get(), nullptr, Completions::declared, &completions,
                                  nullptr);
  };
  const auto send_one = [&](guint32 id, const char *value) {
    const les_test::EventPtr event{async_producer_prepare_event(producer, id)};
    ASSERT_NE(event, nullptr);
    event_set_value(event.get(), "id", value);
    async_producer_send_event(producer, event.get(), Completions::sent, &completions);
  };
  const guint32 first = declare_one();
  const guint32 second = declare_one();
  ASSERT_TRUE(wait_until([&] { return completions.log.size() == 3; }));
  send_one(first, "12345678");
  send_one(first, "123456789");
  send_one(first, "next");
  send_one(second, "any");
  async_producer_free(producer, Completions::freed, &completions);
  ASSERT_TRUE(wait_until([&] { return !completions.log.empty() && completions.log.back() == "freed"; }));
  EXPECT_EQ(completions.log, (std::vector<std::string>{"ready", "declared 1", "declared 2", "sent 1",
                                                       "sent 1 refused", "sent 1", "sent 2 refused", "freed"}));
  ASSERT_EQ(completions.messages.size(), 2u);
  const std::string by_the_daemon = "the event service (" EVENT_SERVICE_BUS_NAME ") on bus " + bus_.address() +
                                    " refused ";
  EXPECT_EQ(completions.messages[0], by_the_daemon + "Send: " + limit_exceeded +
                                         ": the value of key \"id\" has 9 bytes: at most 8 bytes per value "
                                         "(--max-value-size)");
  EXPECT_EQ(completions.messages[1], by_the_daemon + "Declare: " + limit_exceeded +
                                         ": at most 1 declarations per connection (--max-declarations)");
}

// ---- Bytes of declarations ---------------------------------------------

// Each declaration of layout counts its 296 bytes, its owner's name and 512.
TEST_F(Limits, DeclarationBytesPerConnectionAreBounded) {
  start({"--max-declarations-size", "2000"});
  const std::size_t each = 296 + std::strlen(g_dbus_connection_get_unique_name(producer_.get())) + 512;
  ASSERT_LE(2 * each, 2000u);
  ASSERT_GT(3 * each, 2000u);
  ASSERT_EQ(declare(producer_.get()).error, "");
  ASSERT_EQ(declare(producer_.get()).error, "");
  const Reply over = declare(producer_.get());
  EXPECT_EQ(over.error, limit_exceeded);
  EXPECT_EQ(over.message, "the connection's declarations would have " + std::to_string(3 * each) +
                              " bytes: at most 2000 bytes of declarations per connection (--max-declarations-size)");
  expect_undisturbed(1);
  ASSERT_EQ(call_service(producer_.get(), EVENT_SERVICE_METHOD_UNDECLARE, g_variant_new("(u)", 1u)).error, "");
  EXPECT_EQ(declare(producer_.get()).error, "");  // the room it left
}

// A command line of the daemon's own (left out under emulation).
TEST(DaemonOptions, TheListingLimitCannotBeSetBeyondWhatOneMessageCarries) {
  const daemon_test::ProgramResult result =
      daemon_test::run_program({CONFIGURATION_EVENTD_PATH, "--session", "--max-listing-size", "33488897"}, "", 30);
  EXPECT_TRUE(daemon_test::exited_with(result.status, 2)) << result.err;
  EXPECT_NE(result.err.find("--max-listing-size needs a whole number from 1 to 33488896"), std::string::npos)
      << result.err;
}

// keys keys, each with tags tags of size bytes.
GVariant *large_layout(int keys, int tags, std::size_t size) {
  const std::string tag = bytes(size);
  GVariantBuilder layout;
  g_variant_builder_init(&layout, G_VARIANT_TYPE(EVENT_SERVICE_LAYOUT_TYPE));
  for (int k = 0; k < keys; ++k) {
    GVariantBuilder tag_list;
    g_variant_builder_init(&tag_list, G_VARIANT_TYPE("as"));
    for (int t = 0; t < tags; ++t) g_variant_builder_add(&tag_list, "s", tag.c_str());
    g_variant_builder_add(&layout, "(ssbsssas)", ("k" + std::to_string(k)).c_str(), "", FALSE, "", "", "",
                          &tag_list);
  }
  return g_variant_new("(@" EVENT_SERVICE_LAYOUT_TYPE ")", g_variant_builder_end(&layout));
}

// How many declarations a python3-dbus client, its own process, lists.
constexpr const char *list_declarations =
    "import dbus, sys\n"
    "bus = dbus.bus.BusConnection(sys.argv[1])\n"
    "service = bus.get_object('" EVENT_SERVICE_BUS_NAME "', '" EVENT_SERVICE_PATH "')\n"
    "print(len(service.GetManagedObjects(dbus_interface='org.freedesktop.DBus.ObjectManager')))\n";

// With the system bus's largest message: whatever many producers declare,
// each layout within its bounds, every listing fits one message. Nine
// declare 16 keys of 64 tags of 4096 bytes first (4 MiB each), then all
// declare layouts of 256 KiB until refused: far more than 32 MiB in all.
TEST(ListingLimit, ManyConnectionsDeclaringLargeLayoutsNeverCostTheDaemonItsBus) {
  LES_REQUIRE_BUS_TOOLS();
  process_harness::BusOptions options;
  options.limits = {{"max_replies_per_connection", 128}, {"max_message_size", 33554432}};
  const harness_gtest::PrivateBus bus{options};
  ASSERT_FALSE(bus.address().empty());
  DaemonProcess daemon{bus.address(), true, {}};
  ASSERT_FALSE(daemon.unique_name().empty());
  std::vector<ConnectionPtr> producers;
  std::size_t accepted = 0;
  std::size_t listing_refusals = 0;
  for (int i = 0; i < 20; ++i) {
    producers.push_back(les_test::connect_to(bus.address().c_str()));
    ASSERT_TRUE(producers.back());
    GDBusConnection *const producer = producers.back().get();
    if (i < 9) {
      const Reply huge = call_service(producer, EVENT_SERVICE_METHOD_DECLARE, large_layout(16, 64, 4096));
      EXPECT_EQ(huge.error, limit_exceeded);
      EXPECT_NE(huge.message.find("at most 524288 bytes per layout (--max-layout-size)"), std::string::npos)
          << huge.message;
    }
    for (int d = 0; d < 8; ++d) {
      const Reply reply = call_service(producer, EVENT_SERVICE_METHOD_DECLARE, large_layout(1, 64, 4096));
      if (reply.error.empty()) {
        ++accepted;
        continue;
      }
      ASSERT_EQ(reply.error, limit_exceeded) << reply.message;
      const bool listing = reply.message.find("(--max-listing-size)") != std::string::npos;
      EXPECT_TRUE(listing || reply.message.find("(--max-declarations-size)") != std::string::npos) << reply.message;
      listing_refusals += listing;
      break;
    }
  }
  EXPECT_GT(listing_refusals, 0u);
  const ConnectionPtr listener = les_test::connect_to(bus.address().c_str());
  ASSERT_TRUE(listener);
  const Reply listed = daemon_test::call(listener.get(), EVENT_SERVICE_PATH, "org.freedesktop.DBus.ObjectManager",
                                         "GetManagedObjects", nullptr);
  ASSERT_EQ(listed.error, "") << listed.message;
  const les_test::VariantPtr objects{g_variant_get_child_value(listed.value.get(), 0)};
  EXPECT_EQ(g_variant_n_children(objects.get()), accepted);
  const daemon_test::ProgramResult monitor =
      daemon_test::run_program({daemon_test::python, "-c", list_declarations, bus.address()}, bus.address(), 120);
  EXPECT_TRUE(monitor.succeeded()) << monitor.err;
  EXPECT_EQ(monitor.out, std::to_string(accepted) + "\n");
  EXPECT_TRUE(daemon.running()) << daemon.err();
  const std::optional<int> status = daemon.stop();
  EXPECT_TRUE(daemon_test::exited_with(status, 0)) << daemon_test::describe_status(status) << "\n" << daemon.err();
}

}  // namespace
