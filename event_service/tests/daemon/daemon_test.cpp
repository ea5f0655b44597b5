// configuration-eventd as its own process on a private bus, driven by
// GDBus connections of the test and by clients we did not write.
#include "daemon_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using daemon_test::DaemonProcess;
using daemon_test::PrivateBus;
using les_test::ConnectionPtr;
using les_test::printed;
using les_test::VariantPtr;
using les_test::wait_until;

constexpr const char *source_layout =
    "[('service', 'net', true, 'tns1', 'Service', '', ['onvif-source']),"
    " ('id', '', false, '', '', '', @as []),"
    " ('object', 'eth0', true, '', '', '', @as []),"
    " ('data', '', false, '', '', '', ['onvif-data'])]";

// A method call's reply, or the D-Bus error name and message.
struct Reply {
  VariantPtr value;
  std::string error;  // D-Bus error name, "" on success
  std::string message;
};

Reply call(GDBusConnection *connection, const char *path, const char *interface, const char *method,
           GVariant *parameters) {
  GError *error = nullptr;
  Reply reply;
  reply.value.reset(g_dbus_connection_call_sync(connection, EVENT_SERVICE_BUS_NAME, path, interface, method,
                                                parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  if (error != nullptr) {
    gchar *const name = g_dbus_error_get_remote_error(error);
    reply.error = name != nullptr ? name : "(not remote)";
    g_free(name);
    g_dbus_error_strip_remote_error(error);
    reply.message = error->message;
    g_error_free(error);
  }
  return reply;
}

Reply call_service(GDBusConnection *connection, const char *method, GVariant *parameters) {
  return call(connection, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, method, parameters);
}

guint32 declare(GDBusConnection *connection, const char *layout = source_layout) {
  const Reply reply = call_service(connection, EVENT_SERVICE_METHOD_DECLARE,
                                   g_variant_new_parsed(("(@" EVENT_SERVICE_LAYOUT_TYPE " " + std::string{layout} +
                                                         ",)").c_str()));
  EXPECT_EQ(reply.error, "") << reply.message;
  guint32 id = 0;
  if (reply.value) g_variant_get_child(reply.value.get(), 0, "u", &id);
  return id;
}

Reply send(GDBusConnection *connection, guint32 id, const char *values) {
  return call_service(connection, EVENT_SERVICE_METHOD_SEND,
                      g_variant_new("(u@a{ss})", id, g_variant_new_parsed(values)));
}

// Every signal the daemon emits, as "member path parameters".
class Signals {
 public:
  explicit Signals(GDBusConnection *connection) : connection_{connection} {
    id_ = g_dbus_connection_signal_subscribe(
        connection, EVENT_SERVICE_BUS_NAME, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *path, const gchar *, const gchar *member,
           GVariant *parameters, gpointer self) {
          static_cast<Signals *>(self)->seen.push_back(std::string{member} + " " + path + " " + printed(parameters));
        },
        this, nullptr);
    // A round trip to the bus makes sure the match rule is in place.
    VariantPtr{g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
  }
  ~Signals() { g_dbus_connection_signal_unsubscribe(connection_, id_); }
  bool wait_for(std::size_t count) {
    return wait_until([&] { return seen.size() >= count; });
  }

  std::vector<std::string> seen;

 private:
  GDBusConnection *connection_;
  guint id_ = 0;
};

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    LES_REQUIRE_BUS_TOOLS();
    ASSERT_FALSE(bus_.address().empty());
    daemon_.emplace(bus_.address());
    ASSERT_FALSE(daemon_->unique_name().empty());
    producer_ = connect();
    receiver_ = connect();
    ASSERT_TRUE(producer_ && receiver_);
  }
  void TearDown() override {
    if (!daemon_) return;
    const int status = daemon_->stop();
    EXPECT_TRUE(daemon_test::exited_with(status, 0))
        << daemon_test::describe_status(status) << "\n" << daemon_->err();
  }

  ConnectionPtr connect() const { return les_test::connect_to(bus_.address().c_str()); }
  static std::string unique_name(GDBusConnection *connection) {
    return g_dbus_connection_get_unique_name(connection);
  }

  PrivateBus bus_;
  std::optional<DaemonProcess> daemon_;
  ConnectionPtr producer_;
  ConnectionPtr receiver_;
};

TEST_F(Daemon, ADeclarationIsAddedToTheObjectManagerWithItsOwner) {
  Signals signals{receiver_.get()};
  const guint32 id = declare(producer_.get());
  ASSERT_EQ(id, 1u);
  ASSERT_TRUE(signals.wait_for(1));
  const std::string path = EVENT_SERVICE_DECLARATIONS_PATH "/1";
  const std::string properties =
      "{'DeclarationId': <uint32 1>, 'Layout': <" + printed(VariantPtr{g_variant_ref_sink(g_variant_new_parsed(
                                                        ("@" EVENT_SERVICE_LAYOUT_TYPE " " + std::string{source_layout})
                                                            .c_str()))}.get()) +
      ">, 'Owner': <'" + unique_name(producer_.get()) + "'>, 'OwnerUid': <uint32 " + std::to_string(getuid()) +
      ">, 'OwnerPid': <uint32 " + std::to_string(getpid()) + ">}";
  EXPECT_EQ(signals.seen[0], "InterfacesAdded " EVENT_SERVICE_PATH " ('" + path +
                                 "', {'" EVENT_SERVICE_DECLARATION_INTERFACE "': " + properties + "})");
  const Reply managed = call(receiver_.get(), EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
                             "GetManagedObjects", nullptr);
  EXPECT_EQ(printed(managed.value.get()),
            "({'" + path + "': {'" EVENT_SERVICE_DECLARATION_INTERFACE "': " + properties + "}},)");
  const Reply property = call(receiver_.get(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", EVENT_SERVICE_DECLARATION_INTERFACE, "OwnerPid"));
  EXPECT_EQ(printed(property.value.get()), "(<uint32 " + std::to_string(getpid()) + ">,)");
}

TEST_F(Daemon, ASendIsEmittedFromTheDeclarationWithFixedAndSetKeysInLayoutOrder) {
  const guint32 id = declare(producer_.get());
  Signals signals{receiver_.get()};
  EXPECT_EQ(send(producer_.get(), id, "{'data': 'd', 'id': '7'}").error, "");
  EXPECT_EQ(send(producer_.get(), id, "@a{ss} {}").error, "");
  ASSERT_TRUE(signals.wait_for(2));
  EXPECT_EQ(signals.seen[0], "Event " EVENT_SERVICE_DECLARATIONS_PATH
                             "/1 (1, {'service': 'net', 'id': '7', 'object': 'eth0', 'data': 'd'})");
  EXPECT_EQ(signals.seen[1], "Event " EVENT_SERVICE_DECLARATIONS_PATH
                             "/1 (1, {'service': 'net', 'object': 'eth0'})");
}

// The producer's own connection sees the daemon's messages in wire order.
TEST_F(Daemon, TheReplyToASendFollowsItsEvent) {
  const guint32 id = declare(producer_.get());
  struct Seen {
    std::mutex lock;
    std::vector<std::string> messages;
  } seen;
  const guint filter = g_dbus_connection_add_filter(
      producer_.get(),
      [](GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) -> GDBusMessage * {
        auto &record = *static_cast<Seen *>(data);
        if (!incoming) return message;
        const std::lock_guard<std::mutex> hold{record.lock};
        if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL)
          record.messages.push_back(g_dbus_message_get_member(message));
        else
          record.messages.push_back("reply " + std::to_string(g_dbus_message_get_reply_serial(message)));
        return message;
      },
      &seen, nullptr);
  Signals events{producer_.get()};
  guint32 serial = 0;
  GDBusMessage *const message = g_dbus_message_new_method_call(EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH,
                                                               EVENT_SERVICE_INTERFACE, EVENT_SERVICE_METHOD_SEND);
  g_dbus_message_set_body(message, g_variant_new("(u@a{ss})", id, g_variant_new_parsed("{'id': '1'}")));
  GDBusMessage *const reply = g_dbus_connection_send_message_with_reply_sync(
      producer_.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, &serial, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(g_dbus_message_get_message_type(reply), G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
  g_object_unref(reply);
  g_object_unref(message);
  g_dbus_connection_remove_filter(producer_.get(), filter);
  const std::lock_guard<std::mutex> hold{seen.lock};
  const std::vector<std::string> expected{"Event", "reply " + std::to_string(serial)};
  std::vector<std::string> tail = seen.messages;
  while (tail.size() > expected.size()) tail.erase(tail.begin());  // the subscription's own round trip
  EXPECT_EQ(tail, expected);
}

TEST_F(Daemon, AnUndeclareRemovesTheObject) {
  const guint32 id = declare(producer_.get());
  Signals signals{receiver_.get()};
  EXPECT_EQ(call_service(producer_.get(), EVENT_SERVICE_METHOD_UNDECLARE, g_variant_new("(u)", id)).error, "");
  ASSERT_TRUE(signals.wait_for(1));
  EXPECT_EQ(signals.seen[0], "InterfacesRemoved " EVENT_SERVICE_PATH " ('" EVENT_SERVICE_DECLARATIONS_PATH
                             "/1', ['" EVENT_SERVICE_DECLARATION_INTERFACE "'])");
  const Reply managed = call(receiver_.get(), EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
                             "GetManagedObjects", nullptr);
  EXPECT_EQ(printed(managed.value.get()), "({},)");
  EXPECT_EQ(send(producer_.get(), id, "{'id': '1'}").error, "org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F(Daemon, AnotherConnectionCannotSendOrUndeclareADeclaration) {
  const guint32 id = declare(producer_.get());
  const ConnectionPtr other = connect();
  const Reply sent = send(other.get(), id, "{'id': '1'}");
  EXPECT_EQ(sent.error, "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_NE(sent.message.find("another connection"), std::string::npos) << sent.message;
  EXPECT_EQ(call_service(other.get(), EVENT_SERVICE_METHOD_UNDECLARE, g_variant_new("(u)", id)).error,
            "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(send(producer_.get(), id, "{'id': '1'}").error, "");
}

TEST_F(Daemon, ALeavingConnectionsDeclarationsAreWithdrawn) {
  ConnectionPtr leaving = connect();
  const guint32 gone = declare(leaving.get());
  const guint32 kept = declare(producer_.get());
  Signals signals{receiver_.get()};
  g_dbus_connection_close_sync(leaving.get(), nullptr, nullptr);
  ASSERT_TRUE(signals.wait_for(1));
  EXPECT_EQ(signals.seen[0], "InterfacesRemoved " EVENT_SERVICE_PATH " ('" EVENT_SERVICE_DECLARATIONS_PATH
                             "/" + std::to_string(gone) + "', ['" EVENT_SERVICE_DECLARATION_INTERFACE "'])");
  EXPECT_EQ(send(producer_.get(), kept, "{'id': '1'}").error, "");
}

TEST_F(Daemon, ASecondDaemonExitsWithAClearMessage) {
  DaemonProcess second{bus_.address(), false};
  const std::optional<int> status = second.wait_exit(30);
  EXPECT_TRUE(daemon_test::exited_with(status, 1)) << daemon_test::describe_status(status);
  EXPECT_EQ(second.err(), "configuration-eventd: " EVENT_SERVICE_BUS_NAME " is already owned on the bus at " +
                              bus_.address() + "; is another configuration-eventd running?\n");
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
