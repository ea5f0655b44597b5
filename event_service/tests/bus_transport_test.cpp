// SPDX-License-Identifier: MIT
// The producers' bus client against configuration-eventd as its own process
// on a private bus, with an independent subscriber (python3-dbus) watching
// the signals: completion order, the daemon's view, errors that name the
// bus and the service, text D-Bus cannot carry, losing the connection, and
// the window of calls on a bus with the system bus's limit.
#include <gtest/gtest.h>

#include <regex>

#include "client_support.h"
#include "support.h"
#include "undecodable_messages.h"

namespace {

using client_test::LimitedBus;
using client_test::Subscriber;
using daemon_test::DaemonProcess;
using les_test::EventPtr;
using les_test::VariantPtr;
using les_test::wait_until;
using Log = std::vector<std::string>;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string code_name(const GError *error) {
  if (error == nullptr) return "";
  if (error->domain != LOCAL_EVENT_SERVICE_ERROR) return " error foreign";
  switch (error->code) {
    case LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED:
      return " error disconnected";
    case LOCAL_EVENT_SERVICE_ERROR_INVALID_TEXT:
      return " error invalid text";
    case LOCAL_EVENT_SERVICE_ERROR_NO_SERVICE:
      return " error no service";
    case LOCAL_EVENT_SERVICE_ERROR_REFUSED:
      return " error refused";
    default:
      return " error other";
  }
}

// Every callback as one short line, and the message of every error.
struct Calls {
  Log log;
  Log messages;

  static Calls &of(gpointer self) { return *static_cast<Calls *>(self); }
  void note(const std::string &line, GError *error) {
    log.push_back(line + code_name(error));
    if (error == nullptr) return;
    messages.push_back(error->message);
    g_error_free(error);
  }
  static void ready(AsyncProducer *, gpointer self) { of(self).note("ready", nullptr); }
  static void declared(AsyncProducer *, gpointer self, guint32 id) {
    of(self).note("declared " + std::to_string(id), nullptr);
  }
  static void undeclared(AsyncProducer *, gpointer self, GError *error) { of(self).note("undeclared", error); }
  static void sent(AsyncProducer *, guint32 id, gpointer self, GError *error) {
    of(self).note("sent " + std::to_string(id), error);
  }
  static void freed(AsyncProducer *, gpointer self) { of(self).note("freed", nullptr); }

  Log take() { return std::exchange(log, {}); }
};

// The daemon's declarations: object path -> printed Layout.
std::map<std::string, std::string> daemon_declarations(const std::string &address) {
  const les_test::ConnectionPtr connection = les_test::connect_to(address.c_str());
  const VariantPtr reply{g_dbus_connection_call_sync(
      connection.get(), EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
      "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr)};
  std::map<std::string, std::string> declarations;
  if (!reply) return declarations;
  GVariantIter *objects = nullptr;
  g_variant_get(reply.get(), "(a{oa{sa{sv}}})", &objects);
  const gchar *path = nullptr;
  GVariant *interfaces = nullptr;
  while (g_variant_iter_loop(objects, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    const VariantPtr layout{g_variant_lookup_value(
        VariantPtr{g_variant_lookup_value(interfaces, EVENT_SERVICE_DECLARATION_INTERFACE, nullptr)}.get(),
        "Layout", nullptr)};
    declarations[path] = les_test::printed(layout.get());
  }
  g_variant_iter_free(objects);
  return declarations;
}

// The unique bus name of the connection that made the daemon's only declaration.
std::string declaration_owner(const std::string &address) {
  const les_test::ConnectionPtr connection = les_test::connect_to(address.c_str());
  const VariantPtr reply{g_dbus_connection_call_sync(
      connection.get(), EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
      "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr)};
  if (!reply) return "";
  const VariantPtr objects{g_variant_get_child_value(reply.get(), 0)};
  if (g_variant_n_children(objects.get()) != 1) return "";
  const VariantPtr entry{g_variant_get_child_value(objects.get(), 0)};
  const VariantPtr interfaces{g_variant_get_child_value(entry.get(), 1)};
  const VariantPtr properties{g_variant_lookup_value(interfaces.get(), EVENT_SERVICE_DECLARATION_INTERFACE, nullptr)};
  const VariantPtr owner{properties ? g_variant_lookup_value(properties.get(), "Owner", G_VARIANT_TYPE_STRING)
                                    : nullptr};
  return owner ? g_variant_get_string(owner.get(), nullptr) : "";
}

class BusClient : public ::testing::Test {
 protected:
  void SetUp() override { LES_REQUIRE_BUS_TOOLS(); }

  void start_daemon() { daemon_.emplace(bus_.address()); }

  AsyncProducer *new_producer(const std::string &address) {
    const AsyncProducerCreationArg arg{service_.get(), nullptr, address.c_str()};
    return async_producer_new(&arg, Calls::ready, nullptr, &calls_);
  }

  guint32 declare(AsyncProducer *producer, const EventDeclaration *declaration) {
    return async_producer_declare(producer, declaration, nullptr, Calls::declared, &calls_, nullptr);
  }

  guint32 declare_and_wait(AsyncProducer *producer, const EventDeclaration *declaration) {
    const guint32 id = declare(producer, declaration);
    EXPECT_TRUE(wait_until([&] { return last_is("declared " + std::to_string(id)); }));
    return id;
  }

  void send(AsyncProducer *producer, guint32 id, const gchar *value, AsyncProducerSentCallback sent = Calls::sent,
            gpointer data = nullptr) {
    const EventPtr event{async_producer_prepare_event(producer, id)};
    ASSERT_NE(event, nullptr);
    event_set_value(event.get(), "id", value);
    async_producer_send_event(producer, event.get(), sent, data != nullptr ? data : &calls_);
  }

  void undeclare(AsyncProducer *producer, guint32 id) {
    async_producer_undeclare(producer, id, Calls::undeclared, &calls_);
  }

  void free_producer(AsyncProducer *producer) {
    async_producer_free(producer, Calls::freed, &calls_);
    EXPECT_TRUE(wait_until([this] { return last_is("freed"); }));
  }

  bool last_is(const std::string &line) const { return !calls_.log.empty() && calls_.log.back() == line; }

  LimitedBus bus_;
  std::optional<DaemonProcess> daemon_;
  Calls calls_;
  les_test::ServicePtr service_{local_event_service_new()};
};

TEST_F(BusClient, DeclareSendAndUndeclareCompleteInOrderAndReachAnIndependentSubscriber) {
  start_daemon();
  Subscriber subscriber{bus_.address(), {"--print"}};
  guint in_process = 0;
  local_event_service_subscribe(
      service_.get(), [](const LocalEventNotification *, gpointer n) { ++*static_cast<guint *>(n); }, &in_process);
  const auto d = les_test::simple_declaration();
  event_declaration_set_name_space(d.get(), "topic", "tns1");
  event_declaration_add_key_tag(d.get(), "topic", "isApplicationData");
  event_declaration_add_key_tag(d.get(), "topic", "second");
  event_declaration_set_nice_names(d.get(), "id", "Id", "Identifier");

  // Asked before the connection is up: everything waits for it, in order.
  AsyncProducer *const producer = new_producer(bus_.address());
  const guint32 id = declare_and_wait(producer, d.get());
  const auto declared = daemon_declarations(bus_.address());
  ASSERT_EQ(declared.size(), 1U);
  const std::string path = declared.begin()->first;
  EXPECT_EQ(declared.begin()->second,
            "[('topic', 'Device', true, 'tns1', '', '', ['isApplicationData', 'second']), "
            "('id', '', false, '', 'Id', 'Identifier', []), ('type', '', false, '', '', '', [])]");

  send(producer, id, "eth0");
  send(producer, id, "say \"hi\"\\");
  send(producer, id, "caf\xc3\xa9");
  undeclare(producer, id);
  free_producer(producer);
  EXPECT_EQ(calls_.take(), (Log{"ready", "declared 1", "sent 1", "sent 1", "sent 1", "undeclared", "freed"}));
  EXPECT_EQ(in_process, 3U) << "in-process receivers get the events too";

  // Each send completed once its signal was out, so the subscriber has them.
  ASSERT_TRUE(wait_until([&] { return subscriber.lines().size() >= 3; }, 30)) << subscriber.err();
  const std::string head = "[\"" + path + "\", ";
  const std::string daemon_id = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(subscriber.lines(),
            (Log{head + daemon_id + ", [[\"topic\", \"Device\"], [\"id\", \"eth0\"]]]",
                 head + daemon_id + ", [[\"topic\", \"Device\"], [\"id\", \"say \\\"hi\\\"\\\\\"]]]",
                 head + daemon_id + ", [[\"topic\", \"Device\"], [\"id\", \"caf\\u00e9\"]]]"}));
  EXPECT_TRUE(daemon_declarations(bus_.address()).empty()) << "undeclared on the daemon";
}

TEST_F(BusClient, AnUndeclareAskedBeforeTheDaemonAnsweredWaitsForTheDaemonsId) {
  start_daemon();
  AsyncProducer *const producer = new_producer(bus_.address());
  const auto d = les_test::simple_declaration();
  const guint32 first = declare(producer, d.get());
  undeclare(producer, first);
  const guint32 second = declare_and_wait(producer, d.get());
  send(producer, second, "kept");
  ASSERT_TRUE(wait_until([this] { return last_is("sent 2"); }));
  EXPECT_EQ(calls_.take(), (Log{"ready", "declared 1", "undeclared", "declared 2", "sent 2"}));
  EXPECT_EQ(daemon_declarations(bus_.address()).size(), 1U) << "only the second is left";
  free_producer(producer);
  EXPECT_TRUE(wait_until([this] { return daemon_declarations(bus_.address()).empty(); }))
      << "closing the connection withdraws the rest";
}

// With no event service to talk to, the declaration still completes (its
// callback has no error to carry) and everything asked of it fails with a
// message that names the bus and the service.
struct Unreachable {
  const char *name;
  bool bus_up;  // false: the address leads nowhere
};

// By name: printed as bytes, the padding after bus_up would be read.
void PrintTo(const Unreachable &way, std::ostream *out) { *out << way.name; }

class WithoutTheService : public BusClient, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(WithoutTheService, EveryOperationFailsNamingTheBusAndTheService) {
  const std::string address = GetParam().bus_up ? bus_.address() : "unix:path=/nonexistent/event-bus";
  AsyncProducer *const producer = new_producer(address);
  const auto d = les_test::simple_declaration();
  const guint32 id = declare_and_wait(producer, d.get());
  send(producer, id, "a");
  send(producer, id, "b");
  undeclare(producer, id);
  free_producer(producer);
  EXPECT_EQ(calls_.take(), (Log{"ready", "declared 1", "sent 1 error no service", "sent 1 error no service",
                                "undeclared error no service", "freed"}));
  ASSERT_EQ(calls_.messages.size(), 3U);
  for (const std::string &message : calls_.messages) {
    EXPECT_TRUE(contains(message, "no event service (" EVENT_SERVICE_BUS_NAME ") on bus " + address + ": "))
        << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, WithoutTheService,
                         ::testing::Values(Unreachable{"no_daemon_on_the_bus", true},
                                           Unreachable{"no_bus_at_the_address", false}),
                         [](const auto &info) { return std::string{info.param.name}; });

TEST_F(BusClient, TextThatIsNotUtf8IsRefusedAndNothingOfItReachesTheBus) {
  start_daemon();
  Subscriber subscriber{bus_.address(), {"--print"}};
  AsyncProducer *const producer = new_producer(bus_.address());
  const auto d = les_test::simple_declaration();
  const guint32 id = declare_and_wait(producer, d.get());
  send(producer, id, "before");
  send(producer, id, "caf\xe9");
  send(producer, id, "after");

  // A declaration string D-Bus cannot carry: the daemon never hears of it.
  const les_test::DeclarationPtr latin1{event_declaration_new(EVENT_DECLARATION_LAYOUT_V1)};
  event_declaration_add_key_value(latin1.get(), "topic", "D\xe9vice", EVENT_VALUE_TYPE_STRING);
  event_declaration_add_key(latin1.get(), "id", EVENT_VALUE_TYPE_STRING);
  const guint32 refused = declare_and_wait(producer, latin1.get());
  send(producer, refused, "any");
  undeclare(producer, refused);
  free_producer(producer);

  EXPECT_EQ(calls_.take(), (Log{"ready", "declared 1", "sent 1", "sent 1 error invalid text", "sent 1",
                                "declared 2", "sent 2 error invalid text", "undeclared error invalid text",
                                "freed"}));
  ASSERT_EQ(calls_.messages.size(), 3U);
  EXPECT_EQ(calls_.messages[0],
            "The value of key \"id\" \"caf\\351\" is not valid UTF-8, which D-Bus needs; it was not sent");
  EXPECT_EQ(calls_.messages[1],
            "The declaration's string \"D\\351vice\" is not valid UTF-8, which D-Bus needs; it was not sent");
  for (const std::string &message : calls_.messages) EXPECT_TRUE(g_utf8_validate(message.c_str(), -1, nullptr));

  ASSERT_TRUE(wait_until([&] { return subscriber.lines().size() >= 2; }, 30)) << subscriber.err();
  subscriber.stop();
  const Log lines = subscriber.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(contains(lines[0], "[\"id\", \"before\"]")) << lines[0];
  EXPECT_TRUE(contains(lines[1], "[\"id\", \"after\"]")) << lines[1];
}

// The declared callback has no error to carry: a declaration the daemon
// refuses still completes, and what is asked of it fails with the reason.
TEST_F(BusClient, ADeclarationTheDaemonRefusesCompletesAndItsSendsFailWithTheDaemonsReason) {
  start_daemon();
  AsyncProducer *const producer = new_producer(bus_.address());
  const les_test::DeclarationPtr absurd{event_declaration_new(EVENT_DECLARATION_LAYOUT_V1)};
  event_declaration_add_key_value(absurd.get(), "topic", std::string(1 << 16, 'x').c_str(), EVENT_VALUE_TYPE_STRING);
  event_declaration_add_key(absurd.get(), "id", EVENT_VALUE_TYPE_STRING);
  const guint32 refused = declare_and_wait(producer, absurd.get());
  send(producer, refused, "a");
  undeclare(producer, refused);
  const auto d = les_test::simple_declaration();
  const guint32 accepted = declare_and_wait(producer, d.get());
  send(producer, accepted, "b");
  free_producer(producer);
  EXPECT_EQ(calls_.take(), (Log{"ready", "declared 1", "sent 1 error refused", "undeclared error refused",
                                "declared 2", "sent 2", "freed"}));
  ASSERT_EQ(calls_.messages.size(), 2U);
  EXPECT_TRUE(contains(calls_.messages[0], "the event service (" EVENT_SERVICE_BUS_NAME ") on bus " + bus_.address() +
                                               " refused Declare: org.freedesktop.DBus.Error.InvalidArgs: "))
      << calls_.messages[0];
  EXPECT_EQ(calls_.messages[1], calls_.messages[0]);
}

// Losing the way to the daemon in the middle of sends: each completes once,
// in order, those answered before the loss first; the rest and every later
// one fail with the error the loss gives.
enum class Loss { closed_connection, daemon_killed, bus_gone };

class BusLoss : public BusClient, public ::testing::WithParamInterface<Loss> {
 protected:
  void lose(AsyncProducer *producer) {
    switch (GetParam()) {
      case Loss::closed_connection:
        EXPECT_TRUE(local_event_control_disconnect(producer));
        break;
      case Loss::daemon_killed:
        kill(daemon_->pid(), SIGKILL);
        break;
      case Loss::bus_gone:
        bus_.stop();
        break;
    }
  }

  // A bus that shuts down may let the daemon's connection go before the
  // producer's, and then the daemon is seen to leave first.
  std::string failure() const {
    switch (GetParam()) {
      case Loss::closed_connection:
        return "sent 1 error disconnected";
      case Loss::daemon_killed:
        return "sent 1 error no service";
      default:
        return "sent 1 error (disconnected|no service)";
    }
  }
};

TEST_P(BusLoss, FailsTheRemainingSendsInOrderAndStillFrees) {
  start_daemon();
  AsyncProducer *const producer = new_producer(bus_.address());
  const auto d = les_test::simple_declaration();
  const guint32 id = declare_and_wait(producer, d.get());
  calls_.take();
  send(producer, id, "before");
  ASSERT_TRUE(wait_until([this] { return calls_.log.size() == 1; }));
  for (int i = 0; i < 3; ++i) send(producer, id, "in flight");
  lose(producer);
  // The loss may take a moment to show: send until a send fails.
  std::size_t sends = 4;
  while (wait_until([&] { return calls_.log.size() == sends; }) &&
         !std::regex_match(calls_.log.back(), std::regex{failure()})) {
    send(producer, id, "probe");
    ++sends;
  }
  send(producer, id, "after");
  send(producer, id, "after");
  free_producer(producer);

  const Log log = calls_.take();
  ASSERT_EQ(log.size(), sends + 3);
  EXPECT_EQ(log.back(), "freed");
  std::string joined;
  for (std::size_t i = 0; i + 1 < log.size(); ++i) joined += log[i] + ";";
  EXPECT_TRUE(std::regex_match(joined, std::regex{"sent 1;(sent 1;)*(" + failure() + ";){3,}"})) << joined;
  EXPECT_TRUE(contains(calls_.messages.back(), bus_.address())) << calls_.messages.back();
}

INSTANTIATE_TEST_SUITE_P(Ways, BusLoss,
                         ::testing::Values(Loss::closed_connection, Loss::daemon_killed, Loss::bus_gone),
                         [](const auto &info) {
                           switch (info.param) {
                             case Loss::closed_connection:
                               return "closed_connection";
                             case Loss::daemon_killed:
                               return "daemon_killed";
                             default:
                               return "bus_gone";
                           }
                         });

// The bus refuses calls beyond its limit of awaited replies: many sends at
// once must stay within it and still all complete, in order.
TEST_F(BusClient, ManySendsAtOnceStayWithinTheSystemBusLimitOfAwaitedReplies) {
  constexpr int count = 1000;
  start_daemon();
  Subscriber subscriber{bus_.address(), {"--print"}};
  AsyncProducer *const producer = new_producer(bus_.address());
  const auto d = les_test::simple_declaration();
  const guint32 id = declare_and_wait(producer, d.get());
  calls_.take();
  for (int i = 0; i < count; ++i) send(producer, id, std::to_string(i).c_str());
  free_producer(producer);
  Log expected(count, "sent 1");
  expected.push_back("freed");
  EXPECT_EQ(calls_.take(), expected) << (calls_.messages.empty() ? "" : calls_.messages[0]);

  ASSERT_TRUE(wait_until([&] { return subscriber.lines().size() >= count; }, 60)) << subscriber.err();
  const Log lines = subscriber.lines();
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(contains(lines[i], "[\"id\", \"" + std::to_string(i) + "\"]")) << i << ": " << lines[i];
  }
}

// Messages that some D-Bus decoders misread and then drop their connection
// for, and a peer's word that the daemon left, sent by any local user to
// the producer's own connection: it stays connected and believes only the
// bus, and what is sent after them arrives.
TEST_F(BusClient, MessagesOtherDecodersMisreadOrAPeersLiesLeaveTheProducerConnected) {
  start_daemon();
  Subscriber subscriber{bus_.address(), {"--print"}};
  AsyncProducer *const producer = new_producer(bus_.address());
  const auto d = les_test::simple_declaration();
  const guint32 id = declare_and_wait(producer, d.get());
  send(producer, id, "before");
  ASSERT_TRUE(wait_until([this] { return last_is("sent 1"); }));
  const std::string owner = declaration_owner(bus_.address());
  ASSERT_FALSE(owner.empty());
  ASSERT_EQ(process_harness::send_undecodable_messages(bus_.address(), {owner}), "");
  const les_test::ConnectionPtr liar = les_test::connect_to(bus_.address().c_str());
  const std::string daemon = process_harness::name_owner(liar.get(), EVENT_SERVICE_BUS_NAME);
  ASSERT_TRUE(g_dbus_connection_emit_signal(liar.get(), owner.c_str(), "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameOwnerChanged",
                                            g_variant_new("(sss)", EVENT_SERVICE_BUS_NAME, daemon.c_str(), ""),
                                            nullptr));
  ASSERT_EQ(process_harness::name_owner(liar.get(), EVENT_SERVICE_BUS_NAME), daemon);  // a round trip behind it
  for (const gchar *value : {"after 1", "after 2", "after 3"}) send(producer, id, value);
  free_producer(producer);
  EXPECT_EQ(calls_.take(), (Log{"ready", "declared 1", "sent 1", "sent 1", "sent 1", "sent 1", "freed"}))
      << testing::PrintToString(calls_.messages);
  ASSERT_TRUE(wait_until([&] { return subscriber.lines().size() >= 4; }, 30)) << subscriber.err();
  EXPECT_TRUE(contains(subscriber.lines().back(), "[\"id\", \"after 3\"]")) << subscriber.lines().back();
}

// Freeing the producer from inside one of its completions: the sends
// asked before still complete, then the free, and nothing is left behind.
TEST_F(BusClient, AProducerFreedFromInsideACompletionCompletesWhatItAskedAndGoes) {
  start_daemon();
  AsyncProducer *const producer = new_producer(bus_.address());
  const auto d = les_test::simple_declaration();
  const guint32 id = declare_and_wait(producer, d.get());
  calls_.take();
  struct Freeing {
    Calls *calls;
    AsyncProducer *producer;
    int until_free;
  } freeing{&calls_, producer, 5};
  const auto sent = [](AsyncProducer *, guint32, gpointer data, GError *error) {
    auto &self = *static_cast<Freeing *>(data);
    self.calls->note("sent", error);
    if (--self.until_free == 0) async_producer_free(self.producer, Calls::freed, self.calls);
  };
  for (int i = 0; i < 300; ++i) send(producer, id, std::to_string(i).c_str(), sent, &freeing);
  ASSERT_TRUE(wait_until([this] { return last_is("freed"); }));
  Log expected(300, "sent");
  expected.push_back("freed");
  EXPECT_EQ(calls_.take(), expected) << testing::PrintToString(calls_.messages);
}

// Sends that wait together go out together; one of them the daemon refuses
// (a value over its limit): that one fails with the daemon's reason and
// every other is delivered in the order sent, each completing in order.
// Runs against a daemon with SendBatch and against one without it alike.
TEST_F(BusClient, AmongSendsWaitingTogetherOnlyTheOneTheDaemonRefusesFails) {
  constexpr int count = 1000;
  constexpr int refused = 700;
  start_daemon();
  Subscriber subscriber{bus_.address(), {"--print"}};
  AsyncProducer *const producer = new_producer(bus_.address());
  const auto d = les_test::simple_declaration();
  const guint32 id = declare_and_wait(producer, d.get());
  calls_.take();
  const std::string too_long(65 * 1024, 'x');
  for (int i = 0; i < count; ++i) send(producer, id, i == refused ? too_long.c_str() : std::to_string(i).c_str());
  free_producer(producer);
  Log expected(count, "sent 1");
  expected[refused] = "sent 1 error refused";
  expected.push_back("freed");
  EXPECT_EQ(calls_.take(), expected) << testing::PrintToString(calls_.messages);
  ASSERT_EQ(calls_.messages.size(), 1U);
  EXPECT_TRUE(contains(calls_.messages[0], "refused Send: " EVENT_SERVICE_ERROR_LIMIT_EXCEEDED)) << calls_.messages[0];

  ASSERT_TRUE(wait_until([&] { return subscriber.lines().size() >= count - 1; }, 60)) << subscriber.err();
  std::vector<std::string> values;
  for (const std::string &line : subscriber.lines()) {
    const std::size_t at = line.find("[\"id\", \"");
    if (at != std::string::npos) values.push_back(line.substr(at + 8, line.find('"', at + 8) - at - 8));
  }
  std::vector<std::string> sent;
  for (int i = 0; i < count; ++i)
    if (i != refused) sent.push_back(std::to_string(i));
  EXPECT_EQ(values, sent);
}

}  // namespace
