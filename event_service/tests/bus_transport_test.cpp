// The bus transport, seen from a client of our own on a private bus: the
// exported layout, the signals, completion order, and losing the bus.
#include <gtest/gtest.h>

#include <regex>

#include "bus_support.h"
#include "support.h"

namespace {

using les_test::ConnectionPtr;
using les_test::EventPtr;
using les_test::printed;
using les_test::Recorder;
using les_test::VariantPtr;
using les_test::wait_until;
using Log = std::vector<std::string>;

std::string path_of(guint32 id) { return LOCAL_EVENT_BUS_PATH_PREFIX + std::to_string(id); }

// Signals as "<path> <parameters>", in arrival order.
struct SignalLog {
  std::vector<std::string> lines;
  static void record(GDBusConnection *, const gchar *, const gchar *path, const gchar *,
                     const gchar *, GVariant *parameters, gpointer self) {
    static_cast<SignalLog *>(self)->lines.push_back(std::string{path} + " " + printed(parameters));
  }
};

class BusTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    LES_REQUIRE_BUS_TOOLS();
    bus_.reset(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(bus_.get());
    address_ = g_test_dbus_get_bus_address(bus_.get());
    client_ = les_test::connect_to(address_.c_str());
    ASSERT_NE(client_, nullptr);
    g_dbus_connection_signal_subscribe(client_.get(), nullptr, LOCAL_EVENT_BUS_INTERFACE,
                                       LOCAL_EVENT_BUS_SIGNAL, nullptr, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, SignalLog::record, &signals_,
                                       nullptr);
  }

  void TearDown() override {
    client_.reset();
    if (bus_ && !stopped_) g_test_dbus_down(bus_.get());
  }

  AsyncProducer *new_producer(const gchar *address) {
    AsyncProducerCreationArg arg{service_.get(), nullptr, address};
    AsyncProducer *const producer = async_producer_new(&arg, Recorder::ready, nullptr, &log_);
    EXPECT_TRUE(wait_until([this] { return !log_.log.empty(); }));
    return producer;
  }

  guint32 declare(AsyncProducer *producer, const EventDeclaration *declaration) {
    const guint32 id =
        async_producer_declare(producer, declaration, nullptr, Recorder::declared, &log_, nullptr);
    EXPECT_TRUE(wait_until([&] { return last_is("declared " + std::to_string(id)); }));
    return id;
  }

  void send(AsyncProducer *producer, guint32 id, const gchar *value) {
    const EventPtr event{async_producer_prepare_event(producer, id)};
    ASSERT_NE(event, nullptr);
    event_set_value(event.get(), "id", value);
    async_producer_send_event(producer, event.get(), Recorder::sent, &log_);
  }

  void free_producer(AsyncProducer *producer) {
    async_producer_free(producer, Recorder::freed, &log_);
    EXPECT_TRUE(wait_until([this] { return last_is("freed"); }));
  }

  bool last_is(const std::string &line) const {
    return !log_.log.empty() && log_.log.back() == line;
  }

  // The answer to Properties.Get, or the D-Bus error name. Asynchronous: the
  // producer answers from this thread's main context.
  std::string property(guint32 id, const char *name) {
    struct Call {
      GAsyncResult *result = nullptr;
    } call;
    g_dbus_connection_call(
        client_.get(), LOCAL_EVENT_BUS_NAME, path_of(id).c_str(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", LOCAL_EVENT_BUS_INTERFACE, name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *, GAsyncResult *result, gpointer data) {
          static_cast<Call *>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
        },
        &call);
    EXPECT_TRUE(wait_until([&call] { return call.result != nullptr; }));
    if (call.result == nullptr) return "no answer";
    GError *error = nullptr;
    const VariantPtr reply{g_dbus_connection_call_finish(client_.get(), call.result, &error)};
    g_object_unref(call.result);
    if (reply == nullptr) {
      gchar *const remote = g_dbus_error_get_remote_error(error);
      const std::string text = remote != nullptr ? remote : error->message;
      g_free(remote);
      g_error_free(error);
      return text;
    }
    GVariant *inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    const VariantPtr owned{inner};
    return printed(inner);
  }

  bool name_has_owner() {
    const VariantPtr reply{g_dbus_connection_call_sync(
        client_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", LOCAL_EVENT_BUS_NAME), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned != FALSE;
  }

  les_test::TestDBusPtr bus_;
  bool stopped_ = false;
  std::string address_;
  ConnectionPtr client_;
  SignalLog signals_;
  Recorder log_;
  les_test::ServicePtr service_{local_event_service_new()};
};

TEST_F(BusTransport, ExportsTheLayoutAndEmitsEveryValueOfEachEvent) {
  guint in_process = 0;
  local_event_service_subscribe(
      service_.get(), [](const LocalEventNotification *, gpointer n) { ++*static_cast<guint *>(n); },
      &in_process);
  AsyncProducer *const producer = new_producer(address_.c_str());
  EXPECT_TRUE(name_has_owner());
  const auto d = les_test::simple_declaration();
  event_declaration_set_name_space(d.get(), "topic", "tns1");
  event_declaration_add_key_tag(d.get(), "topic", "isApplicationData");
  event_declaration_add_key_tag(d.get(), "topic", "second");
  event_declaration_set_nice_names(d.get(), "id", "Id", "Identifier");
  const guint32 id = declare(producer, d.get());

  EXPECT_EQ(property(id, "DeclarationId"), std::to_string(id));
  EXPECT_EQ(property(id, "Layout"),
            "[('topic', 'Device', true, 'tns1', '', '', ['isApplicationData', 'second']), "
            "('id', '', false, '', 'Id', 'Identifier', []), ('type', '', false, '', '', '', [])]");

  send(producer, id, "eth0");
  send(producer, id, "say \"hi\"\\");
  send(producer, id, "caf\xe9");
  ASSERT_TRUE(wait_until([this] { return signals_.lines.size() == 3 && log_.log.size() == 5; }));
  EXPECT_EQ(log_.take(), (Log{"ready", "declared 1", "sent 1", "sent 1", "sent 1"}));
  const std::string path = path_of(id);
  EXPECT_EQ(signals_.lines, (Log{path + " (1, {'topic': 'Device', 'id': 'eth0'})",
                                 path + " (1, {'topic': 'Device', 'id': 'say \"hi\"\\\\'})",
                                 path + " (1, {'topic': 'Device', 'id': 'caf\xef\xbf\xbd'})"}));
  EXPECT_EQ(in_process, 3U) << "the bus comes in addition to in-process receivers";
  free_producer(producer);
}

TEST_F(BusTransport, UndeclareAndFreeWithdrawTheObjectsAndTheName) {
  AsyncProducer *const producer = new_producer(address_.c_str());
  const auto d = les_test::simple_declaration();
  const guint32 first = declare(producer, d.get());
  const guint32 second = declare(producer, d.get());
  async_producer_undeclare(producer, first, Recorder::undeclared, &log_);
  ASSERT_TRUE(wait_until([this] { return last_is("undeclared"); }));
  EXPECT_EQ(property(first, "DeclarationId"), "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_EQ(property(second, "DeclarationId"), std::to_string(second));

  free_producer(producer);
  EXPECT_TRUE(wait_until([this] { return !name_has_owner(); })) << "the connection is released";
}

TEST_F(BusTransport, CompletionsCausedAfterASendWaitForIt) {
  AsyncProducer *const producer = new_producer(address_.c_str());
  const auto d = les_test::simple_declaration();
  const guint32 id = declare(producer, d.get());
  log_.take();
  send(producer, id, "a");
  send(producer, id, "b");
  async_producer_undeclare(producer, id, Recorder::undeclared, &log_);
  async_producer_undeclare(producer, id, Recorder::undeclared, &log_);
  free_producer(producer);
  EXPECT_EQ(log_.take(), (Log{"sent 1", "sent 1", "undeclared", "undeclared error unknown", "freed"}));
  EXPECT_TRUE(wait_until([this] { return signals_.lines.size() == 2; }));
}

TEST_F(BusTransport, AnUnreachableBusFailsEverySendButFreesCleanly) {
  les_test::CriticalCounter criticals;
  AsyncProducer *const producer = new_producer("unix:path=/nonexistent/local-event-bus");
  const auto d = les_test::simple_declaration();
  const guint32 id = declare(producer, d.get());
  send(producer, id, "a");
  free_producer(producer);
  EXPECT_EQ(log_.take(), (Log{"ready", "declared 1", "sent 1 error disconnected", "freed"}));
  EXPECT_EQ(criticals.count(), 0);
}

// Losing the bus in the middle of sends: each completes once, in order, the
// ones that made it before the loss first; the rest and every later one fail.
enum class Loss { ClosedConnection, DaemonGone };

class BusLoss : public BusTransport, public ::testing::WithParamInterface<Loss> {
 protected:
  void lose(AsyncProducer *producer) {
    if (GetParam() == Loss::ClosedConnection) {
      EXPECT_TRUE(local_event_control_disconnect(producer));
      return;
    }
    g_test_dbus_stop(bus_.get());
    stopped_ = true;
  }
};

TEST_P(BusLoss, FailsTheRemainingSendsAndStillFrees) {
  AsyncProducer *const producer = new_producer(address_.c_str());
  const auto d = les_test::simple_declaration();
  const guint32 id = declare(producer, d.get());
  log_.take();
  send(producer, id, "before");
  ASSERT_TRUE(wait_until([this] { return log_.log.size() == 1; }));
  for (int i = 0; i < 3; ++i) send(producer, id, "in flight");
  lose(producer);
  // The daemon's end may take a moment to show: send until a send fails.
  std::size_t sends = 4;
  const auto failed = [this] {
    return !log_.log.empty() && log_.log.back() == "sent 1 error disconnected";
  };
  while (wait_until([&] { return log_.log.size() == sends; }) && !failed()) {
    send(producer, id, "probe");
    ++sends;
  }
  send(producer, id, "after");
  send(producer, id, "after");
  free_producer(producer);

  const Log log = log_.take();
  ASSERT_EQ(log.size(), sends + 3);
  EXPECT_EQ(log.back(), "freed");
  std::string joined;
  for (std::size_t i = 0; i + 1 < log.size(); ++i) joined += log[i] + ";";
  EXPECT_TRUE(std::regex_match(joined, std::regex{"sent 1;(sent 1;)*(sent 1 error disconnected;){3,}"}))
      << joined;
}

INSTANTIATE_TEST_SUITE_P(Ways, BusLoss, ::testing::Values(Loss::ClosedConnection, Loss::DaemonGone),
                         [](const auto &info) {
                           return info.param == Loss::ClosedConnection ? "closed_connection"
                                                                       : "daemon_gone";
                         });

}  // namespace
