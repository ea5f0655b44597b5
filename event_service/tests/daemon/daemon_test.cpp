// SPDX-License-Identifier: MIT
// configuration-eventd as its own process on a private bus, driven by
// GDBus connections of the test and by clients we did not write.
#include "daemon_calls.h"
#include "undecodable_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using daemon_test::call;
using daemon_test::call_service;
using daemon_test::DaemonProcess;
using daemon_test::PrivateBus;
using daemon_test::Reply;
using les_test::ConnectionPtr;
using les_test::printed;
using les_test::VariantPtr;
using les_test::wait_until;

// The tests count on this mix: service and object are fixed keys with values of their own, id and
// data are left for a Send to set. A Send of {'id': '7'} so comes out as service, id, object, and
// data is left out. The empty lists are written "@as []" because GVariant text cannot tell the
// type of a bare [].
constexpr const char *source_layout =
    "[('service', 'net', true, 'tns1', 'Service', '', ['onvif-source']),"
    " ('id', '', false, '', '', '', @as []),"
    " ('object', 'eth0', true, '', '', '', @as []),"
    " ('data', '', false, '', '', '', ['onvif-data'])]";

// The type goes in front of the layout, and the trailing comma makes a tuple of one, the form a
// D-Bus body needs. The result is a floating reference, which the message or call it is given to
// takes over, so each body serves one call. GLib reads the text as a format string: a layout
// passed here must hold no percent sign, and text that does not parse ends the process.
GVariant *declare_body(const char *layout = source_layout) {
  return g_variant_new_parsed(("(@" EVENT_SERVICE_LAYOUT_TYPE " " + std::string{layout} + ",)").c_str());
}

// The values must already parse as a{ss}, because "@a{ss}" takes the parsed value as it is. An
// empty set of values therefore has to be written "@a{ss} {}". The parsed dictionary is floating
// and is taken over by the tuple built around it.
GVariant *send_body(guint32 id, const char *values) {
  return g_variant_new("(u@a{ss})", id, g_variant_new_parsed(values));
}

// Declares a layout and gives the id from the first member of the reply. A refusal is recorded as
// a test failure but does not stop the test; the id is then 0, which a caller can assert against,
// as ids start at 1.
guint32 declare(GDBusConnection *connection, const char *layout = source_layout) {
  const Reply reply = call_service(connection, EVENT_SERVICE_METHOD_DECLARE, declare_body(layout));
  EXPECT_EQ(reply.error, "") << reply.message;
  guint32 id = 0;
  if (reply.value) g_variant_get_child(reply.value.get(), 0, "u", &id);
  return id;
}

// Hands back the whole Reply without checking it, so that a caller can expect either success or
// one particular refusal.
Reply send(GDBusConnection *connection, guint32 id, const char *values) {
  return call_service(connection, EVENT_SERVICE_METHOD_SEND, send_body(id, values));
}

// Every signal the daemon emits, as "member path parameters".
class Signals {
 public:
  // The subscription keeps the address of this object, so a Signals must stay where it was built.
  // Build it before the action whose signals are wanted, or after a declare whose InterfacesAdded
  // should not be in the list: several tests compare seen[0] and would be off by one.
  explicit Signals(GDBusConnection *connection) : connection_{connection} {
    // Filtering by sender alone lets the object manager's signals and the declarations' Event
    // signals land in one list, in the order they came. The callback runs from the main context,
    // so seen grows while wait_until runs that context and not during a synchronous call.
    id_ = g_dbus_connection_signal_subscribe(
        connection, EVENT_SERVICE_BUS_NAME, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *path, const gchar *, const gchar *member,
           GVariant *parameters, gpointer self) {
          // The text is path and printed parameters after the member, for example "Event", the
          // declaration's path, then "(1, {'id': '7'})". The tests match on the start of this
          // string, so its order and its spaces matter to them.
          static_cast<Signals *>(self)->seen.push_back(std::string{member} + " " + path + " " + printed(parameters));
        },
        this, nullptr);
    // A round trip to the bus makes sure the match rule is in place.
    VariantPtr{g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
  }
  // The callback holds a bare pointer to this object, so the subscription has to end before seen
  // is destroyed.
  ~Signals() { g_dbus_connection_signal_unsubscribe(connection_, id_); }
  // Waits for at least count signals and gives false if they do not come in time. It returns as
  // soon as the count is reached, so it does not show that no more follow; a test that needs an
  // exact number makes a round_trip first.
  bool wait_for(std::size_t count) {
    return wait_until([&] { return seen.size() >= count; });
  }

  // Written by the callback and read by the test on the same thread, hence no lock, unlike the
  // record kept by the message filter in TheReplyToASendFollowsItsEvent.
  std::vector<std::string> seen;

 private:
  // Borrowed: the connection must outlive this object, since the destructor still uses it.
  GDBusConnection *connection_;
  guint id_ = 0;
};

// Gives each test a bus and a daemon of its own. Declaration ids therefore start at 1 in each
// test, and several expectations spell out paths that end in "/1" on the strength of that.
class Daemon : public ::testing::Test {
 protected:
  // The order matters: the daemon needs the bus's address, and the connections are made once the
  // daemon has a unique name, so that a test's first call finds it. When an assertion fails here,
  // googletest leaves out the test body but still runs TearDown.
  void SetUp() override {
    LES_REQUIRE_BUS_TOOLS();
    ASSERT_FALSE(bus_.address().empty());
    daemon_.emplace(bus_.address());
    ASSERT_FALSE(daemon_->unique_name().empty());
    producer_ = connect();
    receiver_ = connect();
    ASSERT_TRUE(producer_ && receiver_);
  }
  // Also runs when SetUp ended early, before there was a daemon to stop; hence the first check.
  // Otherwise each test of this fixture ends by requiring that the daemon stops with status 0, so
  // a daemon that died during a test fails it here even when no step of the test noticed.
  void TearDown() override {
    if (!daemon_) return;
    const std::optional<int> status = daemon_->stop();
    EXPECT_TRUE(daemon_test::exited_with(status, 0))
        << daemon_test::describe_status(status) << "\n" << daemon_->err();
  }

  // A declaration belongs to the connection that made it, so a further connection from here stands
  // for another peer although it comes from the same process, uid and pid.
  ConnectionPtr connect() const { return les_test::connect_to(bus_.address().c_str()); }
  // For connections to a message bus only: GLib gives null for a connection without a unique name,
  // and a std::string cannot be made from that.
  static std::string unique_name(GDBusConnection *connection) {
    return g_dbus_connection_get_unique_name(connection);
  }

  // Members are destroyed in reverse order, so the bus goes last, after the connections and the
  // daemon that use it.
  PrivateBus bus_;
  // Empty until SetUp has an address to start the daemon with, and still empty in TearDown if it
  // never got that far.
  std::optional<DaemonProcess> daemon_;
  ConnectionPtr producer_;
  ConnectionPtr receiver_;
};

// Checks one set of properties through three ways of reading it: the InterfacesAdded signal,
// GetManagedObjects and a single Get. The Signals object comes before the declare, or the signal
// would be missed.
TEST_F(Daemon, ADeclarationIsAddedToTheObjectManagerWithItsOwner) {
  Signals signals{receiver_.get()};
  const guint32 id = declare(producer_.get());
  ASSERT_EQ(id, 1u);
  ASSERT_TRUE(signals.wait_for(1));
  const std::string path = EVENT_SERVICE_DECLARATIONS_PATH "/1";
  // The layout is parsed and printed again rather than pasted in, so that both sides of the
  // comparison have GVariant's own spelling. ref_sink turns the floating reference into the strong
  // one that VariantPtr releases. The producer's connection is opened by this process, so its own
  // uid and pid are the expected owner's.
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
  // The same property text as in the signal, now inside the dictionary of objects; as this is the
  // whole reply, a second object would fail the comparison too.
  EXPECT_EQ(printed(managed.value.get()),
            "({'" + path + "': {'" EVENT_SERVICE_DECLARATION_INTERFACE "': " + properties + "}},)");
  const Reply property = call(receiver_.get(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", EVENT_SERVICE_DECLARATION_INTERFACE, "OwnerPid"));
  EXPECT_EQ(printed(property.value.get()), "(<uint32 " + std::to_string(getpid()) + ">,)");
}

// The first Send names data before id, yet the event has them in the layout's order with the fixed
// keys in their places. The second sets nothing: the event then has the two fixed keys, and id and
// data are absent rather than empty.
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
  // The filter below runs on GDBus's worker thread while the test runs on its own, hence the lock.
  struct Seen {
    std::mutex lock;
    std::vector<std::string> messages;
  } seen;
  // A filter sees messages as they come off the socket. Later the order is lost: signals are
  // queued for the main context, while a reply goes straight to the synchronous call that waits
  // for it.
  const guint filter = g_dbus_connection_add_filter(
      producer_.get(),
      [](GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) -> GDBusMessage * {
        auto &record = *static_cast<Seen *>(data);
        // A filter owns the message it is given and must hand it back. Returning null would drop
        // it, and the call below would never see its reply.
        if (!incoming) return message;
        const std::lock_guard<std::mutex> hold{record.lock};
        // What is not a signal is taken for a reply and recorded with the serial of the call it
        // answers, which is how the Send's reply is told from the others.
        if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL)
          record.messages.push_back(g_dbus_message_get_member(message));
        else
          record.messages.push_back("reply " + std::to_string(g_dbus_message_get_reply_serial(message)));
        return message;
      },
      &seen, nullptr);
  // Without a match rule the bus would not pass the broadcast Event to the producer's connection.
  // Its contents are not read here; the filter does the recording.
  Signals events{producer_.get()};
  guint32 serial = 0;
  // Built by hand because sending a message this way gives back its serial, which the ordinary
  // call function does not.
  GDBusMessage *const message = g_dbus_message_new_method_call(EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH,
                                                               EVENT_SERVICE_INTERFACE, EVENT_SERVICE_METHOD_SEND);
  g_dbus_message_set_body(message, g_variant_new("(u@a{ss})", id, g_variant_new_parsed("{'id': '1'}")));
  // Returns once the reply has arrived. An Event that was sent ahead of it has by then passed the
  // filter, so nothing more has to be waited for.
  GDBusMessage *const reply = g_dbus_connection_send_message_with_reply_sync(
      producer_.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, &serial, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(g_dbus_message_get_message_type(reply), G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
  g_object_unref(reply);
  g_object_unref(message);
  g_dbus_connection_remove_filter(producer_.get(), filter);
  const std::lock_guard<std::mutex> hold{seen.lock};
  const std::vector<std::string> expected{"Event", "reply " + std::to_string(serial)};
  // Only the last two messages count. With a serial of 6, a record of "reply 5", "Event", "reply
  // 6" is cut to "Event", "reply 6" and passes. Had the Event come after the reply, the last two
  // would not be in that order, or the Event would be missing.
  std::vector<std::string> tail = seen.messages;
  while (tail.size() > expected.size()) tail.erase(tail.begin());  // the subscription's own round trip
  EXPECT_EQ(tail, expected);
}

// Once the daemon has answered a call of connection, every signal it
// emitted before has reached connection and been dispatched here.
bool round_trip(GDBusConnection *connection) {
  // The call is asynchronous on purpose. Its reply is dispatched from the same main context as the
  // signals and so queues behind those that came before it, while a synchronous call would return
  // with them still undispatched.
  bool answered = false;
  g_dbus_connection_call(
      connection, EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
      "GetManagedObjects", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer done) {
        // Taking the result frees the reply. Its content is not looked at, so an error reply ends
        // the wait as well: what counts is that an answer came.
        const VariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)};
        *static_cast<bool *>(done) = true;
      },
      &answered);
  return wait_until([&] { return answered; });
}

// Method calls sent at once, without waiting; each reply recorded as it
// comes, as "NAME ok" or "NAME ERROR-NAME". A reply that comes after the
// test has ended is recorded where nothing reads it.
class Batch {
 public:
  explicit Batch(GDBusConnection *connection) : connection_{connection} {}

  // Sends one call and returns at once; name is the label its reply gets in replies(). A body is
  // floating when it comes in and is taken over by the message, so the caller has nothing to free.
  void call(const std::string &name, const char *interface, const char *method, GVariant *body) {
    GDBusMessage *const message =
        g_dbus_message_new_method_call(EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, interface, method);
    if (body != nullptr) g_dbus_message_set_body(message, body);
    // The record outlives this function: GDBus carries the bare pointer to on_reply, which makes
    // it a unique_ptr again and frees it there. It shares the list of replies, so the list still
    // exists when a reply comes after the Batch is gone.
    auto pending = std::make_unique<Pending>(Pending{replies_, name});
    g_dbus_connection_send_message_with_reply(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr,
                                              nullptr, on_reply, pending.release());
    // Sending does not take over our reference to the message, so it is dropped here.
    g_object_unref(message);
  }
  void service(const std::string &name, const char *method, GVariant *body) {
    call(name, EVENT_SERVICE_INTERFACE, method, body);
  }

  // In the order the replies arrived, which need not be the order of the calls; that difference is
  // what the test looks for. The reference is good as long as the Batch is.
  const std::vector<std::string> &replies() const { return *replies_; }
  bool answered(const std::string &name) const {
    return std::any_of(replies_->begin(), replies_->end(),
                       [&](const std::string &reply) { return reply.rfind(name + " ", 0) == 0; });
  }

 private:
  using Replies = std::shared_ptr<std::vector<std::string>>;
  struct Pending {
    Replies replies;
    std::string name;
  };

  // Runs from the main context, once for each call sent.
  static void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
    const std::unique_ptr<Pending> pending{static_cast<Pending *>(data)};
    GDBusMessage *const reply =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, nullptr);
    // An error reply is still a message here, not a null: its error name is read from it, and a
    // normal return has no such name and is recorded as "ok". Without a message, as when the
    // connection closed, the label is "NAME none", which no expected list contains.
    const char *const error = reply != nullptr ? g_dbus_message_get_error_name(reply) : "none";
    pending->replies->push_back(pending->name + " " + (error != nullptr ? error : "ok"));
    if (reply != nullptr) g_object_unref(reply);
  }

  GDBusConnection *connection_;
  // Shared with each Pending, not owned by the Batch alone, so that late replies still have
  // somewhere to go.
  Replies replies_ = std::make_shared<std::vector<std::string>>();
};

// Continues a stopped process when it goes, also when a test fails.
struct Resume {
  pid_t pid;
  // Runs on a failed ASSERT too, before TearDown asks the daemon to stop, which a stopped process
  // could not act on. On the normal way through the daemon has been continued already, and a
  // second SIGCONT changes nothing.
  ~Resume() { kill(pid, SIGCONT); }
};

// The daemon stopped (SIGSTOP) while the whole batch reaches its socket,
// so that it reads every call before it runs any: a Send that overtook
// the Declare or Undeclare before it would be answered against the
// declarations as they were, every run, not by chance. A peer known
// already runs its calls at once; a new one waits for its credentials,
// which the daemon asks for only once it runs again. A round trip to the
// bus from the same connection tells when the bus has passed the batch on.
TEST_F(Daemon, PipelinedCallsOfAPeerKeepTheirOrder) {
  // Serves twice: it makes the producer a peer the daemon knows already, and it fixes where the
  // ids stand. With 1 given here, the two rounds below get 2 and 3.
  guint32 last = declare(producer_.get());
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "a peer known already" : "a new peer");
    // Held for the whole round: closing this connection would withdraw its declaration and add
    // signals the test does not expect.
    const ConnectionPtr fresh = known ? nullptr : connect();
    GDBusConnection *const caller = known ? producer_.get() : fresh.get();
    Batch batch{caller};
    Signals signals{receiver_.get()};
    // The Send and the Undeclare have to name the id before the Declare has been answered, so the
    // id is worked out beforehand. Another declare added to this test must also advance last.
    const guint32 id = ++last;  // ids are given in order
    const std::string path = EVENT_SERVICE_DECLARATIONS_PATH "/" + std::to_string(id);
    // Waits until the process has really stopped. If it were still running, it could read and
    // answer the first calls before the later ones arrive, and the test would pass without testing
    // the order.
    ASSERT_TRUE(process_harness::stop_and_wait(daemon_->pid()));
    const Resume resume{daemon_->pid()};
    // The four calls depend on each other: Send needs the Declare before it, and SendAfter has to
    // find the declaration gone. Any swap changes a reply or a signal.
    batch.service("Declare", EVENT_SERVICE_METHOD_DECLARE, declare_body());
    batch.service("Send", EVENT_SERVICE_METHOD_SEND, send_body(id, "{'id': '1'}"));
    batch.service("Undeclare", EVENT_SERVICE_METHOD_UNDECLARE, g_variant_new("(u)", id));
    batch.service("SendAfter", EVENT_SERVICE_METHOD_SEND, send_body(id, "{'id': '2'}"));
    ASSERT_TRUE(VariantPtr{g_dbus_connection_call_sync(caller, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)});
    kill(daemon_->pid(), SIGCONT);
    ASSERT_TRUE(wait_until([&] { return batch.replies().size() == 4; }));
    // The replies went to the caller, the signals go to the receiver. This makes sure that the
    // signals have been dispatched there too before they are compared as a complete list.
    ASSERT_TRUE(round_trip(receiver_.get()));
    EXPECT_EQ(batch.replies(), (std::vector<std::string>{"Declare ok", "Send ok", "Undeclare ok",
                                                         "SendAfter org.freedesktop.DBus.Error.InvalidArgs"}));
    // The object manager's signals up to the object's path.
    std::vector<std::string> seen = signals.seen;
    // An InterfacesAdded text goes on with all the properties, which other tests check. Cutting at
    // the first comma leaves the path with its closing quote, as in "('" + path + "'", and the
    // Event is left whole.
    for (std::string &signal : seen)
      if (signal.rfind("Interfaces", 0) == 0) signal.resize(signal.find(','));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "InterfacesAdded " EVENT_SERVICE_PATH " ('" + path + "'",
                        "Event " + path + " (" + std::to_string(id) +
                            ", {'service': 'net', 'id': '1', 'object': 'eth0'})",
                        "InterfacesRemoved " EVENT_SERVICE_PATH " ('" + path + "'"}));
  }
}

// After the Undeclare the object manager lists nothing, and a Send to the old id is InvalidArgs,
// the error for an id that does not exist, not AccessDenied, which is for a declaration of someone
// else.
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

// The child nodes the tree lists under path, sorted.
std::vector<std::string> child_nodes(GDBusConnection *connection, const char *path) {
  // Reads the tree from the introspection XML, where child nodes have relative names: a
  // declaration with id 2 under the declarations' path is just "2". The names are sorted as text,
  // so "10" would come before "2"; the ids used here have one digit.
  const Reply reply = call(connection, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  EXPECT_EQ(reply.error, "") << reply.message;
  std::vector<std::string> nodes;
  if (!reply.value) return nodes;
  const gchar *xml = nullptr;
  // "&s" lends a pointer into the reply, so reply must live until the XML has been parsed.
  g_variant_get(reply.value.get(), "(&s)", &xml);
  GDBusNodeInfo *const info = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (info == nullptr) return nodes;
  // The array ends with a null entry, and the pointer to it may itself be null when there are no
  // children. Both cases are covered, and both give an empty list.
  for (GDBusNodeInfo **node = info->nodes; node != nullptr && *node != nullptr; ++node) nodes.emplace_back((*node)->path);
  g_dbus_node_info_unref(info);
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

// A declaration withdrawn, by its Undeclare or by its owner leaving the
// bus, leaves the bus with its object: the tree no longer lists it, and a
// call to its path finds no object. The other declaration stays.
TEST_F(Daemon, AWithdrawnDeclarationsObjectIsGoneFromTheBus) {
  // Gets id 1 and stays through both rounds, whose declarations get 2 and 3. It shows that
  // withdrawing one declaration does not take down its neighbour or their common parent node.
  const guint32 kept = declare(producer_.get());
  const std::string kept_path = EVENT_SERVICE_DECLARATIONS_PATH "/" + std::to_string(kept);
  for (const bool by_undeclare : {true, false}) {
    SCOPED_TRACE(by_undeclare ? "undeclared" : "its owner left");
    // Not const, as the second round resets it to make the owner leave the bus.
    ConnectionPtr owner = connect();
    const guint32 id = declare(owner.get());
    const std::string path = EVENT_SERVICE_DECLARATIONS_PATH "/" + std::to_string(id);
    ASSERT_EQ(child_nodes(receiver_.get(), EVENT_SERVICE_DECLARATIONS_PATH),
              (std::vector<std::string>{std::to_string(kept), std::to_string(id)}));
    Signals signals{receiver_.get()};
    if (by_undeclare)
      EXPECT_EQ(call_service(owner.get(), EVENT_SERVICE_METHOD_UNDECLARE, g_variant_new("(u)", id)).error, "");
    else
      owner.reset();  // its connection closes
    // A closed connection reaches the daemon by way of the bus, some time after the reset. Without
    // waiting for the removal, the questions below could be answered from the tree as it still
    // was.
    ASSERT_TRUE(signals.wait_for(1));
    // The match includes the quote after the path, so that id 2 is not confused with an id such as
    // 20. The text is compared from its start, at position 0.
    EXPECT_EQ(signals.seen[0].rfind("InterfacesRemoved " EVENT_SERVICE_PATH " ('" + path + "'", 0), 0u)
        << signals.seen[0];
    EXPECT_EQ(child_nodes(receiver_.get(), EVENT_SERVICE_DECLARATIONS_PATH),
              std::vector<std::string>{std::to_string(kept)});
    // The same question for both paths: for the withdrawn one the error matters, for the kept one
    // the value.
    const auto property = [&](const std::string &of) {
      return call(receiver_.get(), of.c_str(), "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", EVENT_SERVICE_DECLARATION_INTERFACE, "DeclarationId"));
    };
    EXPECT_EQ(property(path).error, "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_EQ(call(receiver_.get(), path.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect", nullptr).error,
              "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_EQ(printed(property(kept_path).value.get()), "(<uint32 " + std::to_string(kept) + ">,)");
  }
}

// Being known to the bus under the same uid and pid is not enough: ownership goes by connection.
// The last Send shows that the refused Undeclare left the declaration in place for its owner.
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

// ---- SendBatch -------------------------------------------------------------

GVariant *batch_body(const std::vector<std::pair<guint32, std::string>> &events) {
  // The builder starts with the full array type, which is why an empty list of events still gives
  // a valid, empty batch. Each values text is parsed into a floating dictionary that the builder
  // takes over. It is read as a format string, so it must hold no percent sign.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE(EVENT_SERVICE_BATCH_TYPE));
  for (const auto &[id, values] : events)
    g_variant_builder_add(&builder, "(u@a{ss})", id, g_variant_new_parsed(values.c_str()));
  return g_variant_new("(@" EVENT_SERVICE_BATCH_TYPE ")", g_variant_builder_end(&builder));
}

// A refusal inside the reply names an event by its position in this list, counted from 0. An error
// of the whole Reply means instead that the batch was not taken.
Reply send_batch(GDBusConnection *connection, const std::vector<std::pair<guint32, std::string>> &events) {
  return call_service(connection, EVENT_SERVICE_METHOD_SEND_BATCH, batch_body(events));
}

// The events of a batch come one Event each, in the batch's order, from
// the declarations they name.
TEST_F(Daemon, ABatchIsEmittedInOrder) {
  // The two declarations have different layouts, so an event sent from the wrong one would show in
  // its keys as well as in its path.
  const guint32 first = declare(producer_.get());
  const guint32 second =
      declare(producer_.get(), "[('k', 'fixed', true, '', '', '', @as []), ('n', '', false, '', '', '', @as [])]");
  Signals signals{producer_.get()};
  std::vector<std::pair<guint32, std::string>> events;
  // Even numbers go to the first declaration, odd ones to the second. Were events grouped by
  // declaration, they would come as 0, 2, 4, 1, 3, 5 and fail at the second one.
  for (int i = 0; i < 6; ++i)
    events.emplace_back(i % 2 ? second : first, i % 2 ? "{'n': '" + std::to_string(i) + "'}"
                                                      : "{'id': '" + std::to_string(i) + "'}");
  ASSERT_EQ(send_batch(producer_.get(), events).error, "");
  ASSERT_TRUE(signals.wait_for(events.size()));
  ASSERT_EQ(signals.seen.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const guint32 id = events[i].first;
    const std::string n = std::to_string(i);
    // For i = 3 and a second declaration with id 2 this expects path "/2" and "(2, {'k': 'fixed',
    // 'n': '3'})": the number sent with the event is found again at its place in the order.
    EXPECT_EQ(signals.seen[i], "Event " EVENT_SERVICE_DECLARATIONS_PATH "/" + std::to_string(id) + " (" +
                                   std::to_string(id) +
                                   (i % 2 ? ", {'k': 'fixed', 'n': '" + n + "'})"
                                          : ", {'service': 'net', 'id': '" + n + "', 'object': 'eth0'})"));
  }
  EXPECT_EQ(send_batch(producer_.get(), {}).error, "");  // an empty batch is no fault
}

// A batch does what its Sends would: the events that pass are emitted in
// order, each refused one is named in the reply with its Send's refusal.
// One that cannot be taken as a whole is refused and emits nothing.
TEST_F(Daemon, ABatchEmitsWhatItsSendsWouldAndNamesEachRefusal) {
  const guint32 own = declare(producer_.get());
  const ConnectionPtr other = connect();
  const guint32 others = declare(other.get());
  Signals signals{receiver_.get()};
  // Positions 0, 1 and 3 pass, and 2, 4 and 5 are refused, each for another reason: a key the
  // layout lacks, a declaration of another connection, an id never given. The refusals lie between
  // and after good events, so stopping at the first one would lose the event with id 3.
  const Reply reply = send_batch(producer_.get(), {{own, "{'id': '1'}"},
                                                   {own, "{'id': '2'}"},
                                                   {own, "{'colour': 'red'}"},
                                                   {own, "{'id': '3'}"},
                                                   {others, "{'id': '4'}"},
                                                   {own + 99, "{'id': '5'}"}});
  ASSERT_EQ(reply.error, "") << reply.message;
  // The expected refusals in rising order of index; the reply must list them in that order, and
  // exactly these.
  const struct {
    guint32 index;
    const char *error;
    const char *message;  // the start of it
  } expected[] = {
      {2, "org.freedesktop.DBus.Error.InvalidArgs", "key \"colour\" is not a key"},
      {4, "org.freedesktop.DBus.Error.AccessDenied", "declaration"},
      {5, "org.freedesktop.DBus.Error.InvalidArgs", "there is no declaration"},
  };
  // This gives a strong reference, released below. The strings read with "&s" point into it, so
  // they must not be used after that.
  GVariant *const refused = g_variant_get_child_value(reply.value.get(), 0);
  ASSERT_EQ(g_variant_n_children(refused), std::size(expected)) << g_variant_print(refused, TRUE);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    guint32 index = 0;
    const gchar *error = nullptr;
    const gchar *message = nullptr;
    g_variant_get_child(refused, i, "(u&s&s)", &index, &error, &message);
    EXPECT_EQ(index, expected[i].index);
    EXPECT_STREQ(error, expected[i].error);
    EXPECT_EQ(std::string{message}.rfind(expected[i].message, 0), 0u) << message;
  }
  g_variant_unref(refused);
  // The signals were not waited for by number; after this, those of the batch have all been
  // dispatched, and the count can be checked as exact.
  ASSERT_TRUE(round_trip(receiver_.get()));
  ASSERT_EQ(signals.seen.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(signals.seen[i].find("'id': '" + std::to_string(i + 1) + "'"), std::string::npos) << signals.seen[i];

  // One over the limit is refused whole; at the limit, all go through.
  std::vector<std::pair<guint32, std::string>> too_many(EVENT_SERVICE_BATCH_MAX_EVENTS + 1, {own, "{'id': '1'}"});
  // One event more than the limit, each of them good by itself, so the size is the only ground for
  // refusal.
  const Reply over = send_batch(producer_.get(), too_many);
  EXPECT_EQ(over.error, EVENT_SERVICE_ERROR_LIMIT_EXCEEDED);
  EXPECT_EQ(over.message.rfind("the batch has more than 256 events", 0), 0u) << over.message;
  // Now exactly at the limit.
  too_many.pop_back();
  EXPECT_EQ(send_batch(producer_.get(), too_many).error, "");
  ASSERT_TRUE(round_trip(receiver_.get()));
  // The three events from the first batch and one for each event of the last. A refused batch that
  // had emitted a part of its events would make the sum too high.
  EXPECT_EQ(signals.seen.size(), 3u + EVENT_SERVICE_BATCH_MAX_EVENTS);
}

// ---- Messages GLib misreads ---------------------------------------------------

// Any peer may send the daemon messages that GLib 2.74 misreads, as
// signals to its unique name and as calls; the daemon reads past them
// and goes on serving.
TEST_F(Daemon, MessagesGlibMisreadsLeaveTheDaemonServing) {
  // Both targets use the daemon's unique name. One aims at the service's own object and method,
  // the other at the standard Peer interface on the root path, so the messages do not depend on
  // the service's interface being the one addressed.
  const process_harness::UndecodableTarget targets[] = {
      {daemon_->unique_name(), EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, EVENT_SERVICE_METHOD_DECLARE},
      {daemon_->unique_name(), "/", "org.freedesktop.DBus.Peer", "Ping"},
  };
  for (const process_harness::UndecodableTarget &target : targets)
    ASSERT_EQ(process_harness::send_undecodable_messages(bus_.address(), target), "");
  // Behind them: the daemon still owns its name and relays a new declaration's event.
  const ConnectionPtr fresh = connect();
  Signals signals{receiver_.get()};
  const guint32 id = declare(fresh.get());
  ASSERT_NE(id, 0u);
  EXPECT_EQ(send(fresh.get(), id, "{'id': '1'}").error, "");
  // Looks for an Event anywhere in the list, because the new declaration's InterfacesAdded comes
  // before it.
  ASSERT_TRUE(wait_until([&] {
    return std::any_of(signals.seen.begin(), signals.seen.end(),
                       [](const std::string &seen) { return seen.rfind("Event ", 0) == 0; });
  }));
  EXPECT_TRUE(daemon_->running());
  // The owner must still be the unique name from the start of the test. A daemon that had lost its
  // connection and come back would have another one.
  const VariantPtr owner{g_dbus_connection_call_sync(receiver_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "GetNameOwner",
                                                     g_variant_new("(s)", EVENT_SERVICE_BUS_NAME), nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
  EXPECT_EQ(printed(owner.get()), "('" + daemon_->unique_name() + "',)");
}

// Only the bus tells who left: a peer's NameOwnerChanged, sent to the
// daemon alone, withdraws nothing.
TEST_F(Daemon, APeersWordThatAnotherLeftWithdrawsNothing) {
  // Its owner is the one the false signal names. Were the signal believed, this declaration would
  // be withdrawn and the last Send refused.
  const guint32 id = declare(producer_.get());
  const ConnectionPtr liar = connect();
  const std::string victim = unique_name(producer_.get());
  // Path, interface, member and arguments are those of the bus's own signal: name, old owner, and
  // an empty new owner for a name that left. What differs is the sender, which the bus fills in
  // itself and a peer cannot choose.
  ASSERT_TRUE(g_dbus_connection_emit_signal(liar.get(), daemon_->unique_name().c_str(), "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameOwnerChanged",
                                            g_variant_new("(sss)", victim.c_str(), victim.c_str(), ""), nullptr));
  // Calls from the same connection reach the daemon behind the signal, so its answer means that
  // the signal has been read. Without this the Send could be handled first and prove nothing.
  ASSERT_TRUE(round_trip(liar.get()));
  EXPECT_EQ(send(producer_.get(), id, "{'id': '1'}").error, "");
}

TEST_F(Daemon, ALeavingConnectionsDeclarationsAreWithdrawn) {
  // Two owners, one declaration each; the check at the end is that only the one of the closed
  // connection goes.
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
  // Started against the bus on which the fixture's daemon already owns the name. It must give up
  // with status 1, leave the first one running and write nothing but the one line, as its whole
  // error output is compared.
  DaemonProcess second{bus_.address(), false};
  const std::optional<int> status = second.wait_exit(30);
  EXPECT_TRUE(daemon_test::exited_with(status, 1)) << daemon_test::describe_status(status);
  EXPECT_EQ(second.err(), "configuration-eventd: error: " EVENT_SERVICE_BUS_NAME " is already owned on the bus at " +
                              bus_.address() + "; is another configuration-eventd running?\n");
  EXPECT_TRUE(daemon_->running());
}

// ---- Options ------------------------------------------------------------

struct BusOption {
  // Becomes part of the googletest name, so it may hold letters and digits but no spaces or
  // dashes.
  const char *name;
  std::vector<std::string> arguments;
  const char *bus;  // as the daemon names it
};

// googletest finds this by its name and the parameter's type, so it must stay in the same
// namespace as BusOption. Without it a failure would show the parameter as raw bytes.
void PrintTo(const BusOption &option, std::ostream *out) { *out << option.name; }

// Not built on the Daemon fixture, which starts its daemon with an address; here the options under
// test must choose the bus.
class BusOptions : public ::testing::TestWithParam<BusOption> {};

// The children's system and session bus addresses are both the private
// bus, so that neither default reaches the host's buses.
TEST_P(BusOptions, ServeTheBusTheyName) {
  LES_REQUIRE_BUS_TOOLS();
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  std::vector<std::string> argv{CONFIGURATION_EVENTD_PATH};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  daemon_test::ChildProcess daemon{argv, bus.address()};
  const ConnectionPtr watcher = les_test::connect_to(bus.address().c_str());
  ASSERT_TRUE(watcher);
  // The connection to the private bus is the test's own, so a daemon that had gone to another bus
  // would never show up here as the owner of the name.
  const std::string owner = process_harness::wait_for_name_owner(watcher.get(), EVENT_SERVICE_BUS_NAME, &daemon);
  ASSERT_FALSE(owner.empty()) << daemon.err();
  // Ties the name's owner to the process started above: the pid the bus has for it must be the
  // child's.
  const VariantPtr pid{g_dbus_connection_call_sync(watcher.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                   g_variant_new("(s)", owner.c_str()), G_VARIANT_TYPE("(u)"),
                                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
  EXPECT_EQ(printed(pid.get()), "(" + std::to_string(daemon.pid()) + ",)");
  // The same options once more while the name is taken. The refusal names the bus in words, which
  // shows which one the options selected; the addresses cannot, being the same for both.
  const daemon_test::ProgramResult second = daemon_test::run_program(argv, bus.address(), 30);
  EXPECT_TRUE(daemon_test::exited_with(second.status, 1)) << daemon_test::describe_status(second.status);
  EXPECT_EQ(second.err, std::string{"configuration-eventd: error: " EVENT_SERVICE_BUS_NAME " is already owned on "} +
                            GetParam().bus + "; is another configuration-eventd running?\n");
  const std::optional<int> status = daemon.stop();
  EXPECT_TRUE(daemon_test::exited_with(status, 0)) << daemon_test::describe_status(status) << daemon.err();
}

INSTANTIATE_TEST_SUITE_P(Table, BusOptions,
                         ::testing::Values(BusOption{"SystemByDefault", {}, "the system bus"},
                                           BusOption{"Session", {"--session"}, "the session bus"}),
                         [](const ::testing::TestParamInfo<BusOption> &info) { return std::string{info.param.name}; });

// No bus address is given, so help and the checks of the command line must be done before any
// connection is tried. Wrong use exits with 2, apart from the 1 for trouble with the bus.
TEST(DaemonOptions, AreExplainedAndCheckedWithoutABus) {
  const daemon_test::ProgramResult help = daemon_test::run_program({CONFIGURATION_EVENTD_PATH, "--help"}, "", 30);
  EXPECT_TRUE(help.succeeded());
  EXPECT_NE(help.out.find("--session"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--address=ADDRESS"), std::string::npos) << help.out;
  // In turn an unknown option, an option without its value, two options that each name a bus, and
  // a stray argument. Only the start of the message is fixed, so the wording after the program's
  // name can change.
  for (const std::vector<std::string> &wrong : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--address"}, {"--session", "--address", "unix:path=/nonexistent"}, {"extra"}}) {
    std::vector<std::string> argv{CONFIGURATION_EVENTD_PATH};
    argv.insert(argv.end(), wrong.begin(), wrong.end());
    const daemon_test::ProgramResult result = daemon_test::run_program(argv, "", 30);
    EXPECT_TRUE(daemon_test::exited_with(result.status, 2)) << wrong.front() << ": " << result.err;
    EXPECT_EQ(result.err.rfind("configuration-eventd: ", 0), 0u) << result.err;
  }
}

// Uses no Daemon fixture, because its TearDown requires status 0 and this daemon has to exit with
// 1.
TEST(DaemonBus, WhenTheBusGoesTheDaemonExitsWithAClearMessage) {
  LES_REQUIRE_BUS_TOOLS();
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  DaemonProcess daemon{bus.address()};
  ASSERT_FALSE(daemon.unique_name().empty());
  // SIGKILL leaves the bus no chance to say goodbye: the daemon learns of it from the closed
  // connection alone.
  kill(bus.pid(), SIGKILL);
  const std::optional<int> status = daemon.wait_exit(30);
  EXPECT_TRUE(daemon_test::exited_with(status, 1)) << daemon_test::describe_status(status);
  EXPECT_EQ(daemon.err(), "configuration-eventd: error: lost the connection to the bus at " + bus.address() + "\n");
}

// ---- Malformed calls ------------------------------------------------------

struct MalformedCall {
  // Part of the test's name, so letters and digits only.
  const char *name;
  const char *path;  // nullptr: the first declaration's
  const char *interface;
  const char *method;
  // A std::string and not a literal's pointer, because some rows build their text, with keys() or
  // a very long key. It must be a tuple, as in "(uint32 1,)", since that is what a message body
  // is.
  std::string body;  // GVariant text, "" for none
  const char *error;
  const char *message;  // part of the error's message
};

// The text of a layout with count different keys, none of them fixed. keys(2) gives entries k0 and
// k1 with a comma between them. With a count of 0 it would be "[]", which has no type of its own.
std::string keys(int count) {
  std::string layout = "[";
  for (int i = 0; i < count; ++i) layout += (i ? ", ('k" : "('k") + std::to_string(i) + "', '', false, '', '', '', @as [])";
  return layout + "]";
}

void PrintTo(const MalformedCall &call, std::ostream *out) { *out << call.name; }

// As a Daemon test each row gets a fresh daemon, so the declaration made at the start has id 1.
// Rows that write "uint32 1" or a path below "/1" depend on it, and 99 and 0 are ids that do not
// exist.
class MalformedCalls : public Daemon, public ::testing::WithParamInterface<MalformedCall> {};

TEST_P(MalformedCalls, GetTheStandardErrorThatNamesTheProblem) {
  const MalformedCall &malformed = GetParam();
  const guint32 id = declare(producer_.get());
  const std::string declaration = EVENT_SERVICE_DECLARATIONS_PATH "/" + std::to_string(id);
  // The message is built and sent as it is, so that the reply can be read raw, with its error name
  // and text, and not turned into a GError first.
  GDBusMessage *const message = g_dbus_message_new_method_call(
      EVENT_SERVICE_BUS_NAME, malformed.path != nullptr ? malformed.path : declaration.c_str(), malformed.interface,
      malformed.method);
  if (!malformed.body.empty()) {
    GError *error = nullptr;
    // The table's text is parsed as plain data, not as a format string, and a mistake in a row is
    // reported as a failure of that row instead of ending the whole program.
    GVariant *const body = g_variant_parse(nullptr, malformed.body.c_str(), nullptr, nullptr, &error);
    ASSERT_NE(body, nullptr) << error->message;
    g_dbus_message_set_body(message, body);
    g_variant_unref(body);  // g_variant_parse gives a strong reference
  }
  // An error reply is a message too, so null here means that no reply came at all.
  GDBusMessage *const reply = g_dbus_connection_send_message_with_reply_sync(
      producer_.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(message);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(g_dbus_message_get_message_type(reply), G_DBUS_MESSAGE_TYPE_ERROR);
  EXPECT_STREQ(g_dbus_message_get_error_name(reply), malformed.error);
  const gchar *text = "";
  GVariant *const body = g_dbus_message_get_body(reply);
  // The type is checked first, as GLib does not allow reading a value with a format that does not
  // fit it. If the body is something else, text stays empty and the search below fails.
  if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) g_variant_get(body, "(&s)", &text);
  EXPECT_NE(std::string{text}.find(malformed.message), std::string::npos) << text;
  g_object_unref(reply);
  // The daemon is unharmed.
  EXPECT_EQ(send(producer_.get(), id, "{'id': '1'}").error, "");
  // Together with the Send before it, this shows that the malformed call neither ended the daemon
  // nor disturbed the declaration.
  EXPECT_TRUE(daemon_->running());
}

constexpr const char *invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char *unknown_method = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char *unknown_object = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char *unknown_interface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char *unknown_property = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char *read_only = "org.freedesktop.DBus.Error.PropertyReadOnly";
constexpr const char *properties = "org.freedesktop.DBus.Properties";

// Some rows are wrong in more than one way and so settle which fault is named. UnknownPath and
// UnknownInterface call Declare without its argument, yet the path and the interface are reported,
// not the signature. Event exists on a declaration, but as a signal, so calling it is an unknown
// method. A path ending in "/01" is not another way to write "/1". The large rows, 100000 keys and
// a key of 1048576 characters, must be answered with an ordinary error.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedCalls,
    ::testing::Values(
        MalformedCall{"DeclareWithAString", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Declare", "('layout',)",
                      invalid_args, "(a(ssbsssas))"},
        MalformedCall{"SendWithVariants", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Send",
                      "(uint32 1, {'id': <'1'>})", invalid_args, "(ua{ss})"},
        MalformedCall{"UndeclareWithoutArguments", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Undeclare", "",
                      invalid_args, "(u)"},
        MalformedCall{"UnknownMethod", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Frobnicate", "", unknown_method,
                      "Frobnicate"},
        MalformedCall{"UnknownInterface", EVENT_SERVICE_PATH, "io.configuration_event.Nothing", "Declare", "",
                      unknown_interface, "io.configuration_event.Nothing"},
        MalformedCall{"UnknownInterfaceNamedABC", EVENT_SERVICE_PATH, "a.b.C", "Declare", "", unknown_interface,
                      "a.b.C"},
        MalformedCall{"ServiceInterfaceOfADeclaration", nullptr, EVENT_SERVICE_INTERFACE, "Send",
                      "(uint32 1, {'id': '1'})", unknown_interface, EVENT_SERVICE_INTERFACE},
        MalformedCall{"UnknownPath", EVENT_SERVICE_PATH "/nothing", EVENT_SERVICE_INTERFACE, "Declare", "",
                      unknown_object, EVENT_SERVICE_PATH "/nothing"},
        MalformedCall{"PathWithNoObject", "/x", EVENT_SERVICE_INTERFACE, "Undeclare", "(uint32 1,)", unknown_object,
                      "/x"},
        MalformedCall{"PropertiesOfAPathWithNoObject", "/x", properties, "GetAll",
                      "('" EVENT_SERVICE_DECLARATION_INTERFACE "',)", unknown_object, "/x"},
        MalformedCall{"ObjectManagerOfANode", "/io", EVENT_SERVICE_OBJECT_MANAGER_INTERFACE, "GetManagedObjects", "",
                      unknown_object, "/io"},
        MalformedCall{"UnknownDeclarationPath", EVENT_SERVICE_DECLARATIONS_PATH "/99",
                      "org.freedesktop.DBus.Properties", "GetAll", "('" EVENT_SERVICE_DECLARATION_INTERFACE "',)",
                      unknown_object, EVENT_SERVICE_DECLARATIONS_PATH "/99"},
        MalformedCall{"DeclarationPathSpeltOtherwise", EVENT_SERVICE_DECLARATIONS_PATH "/01",
                      "org.freedesktop.DBus.Properties", "GetAll", "('" EVENT_SERVICE_DECLARATION_INTERFACE "',)",
                      unknown_object, EVENT_SERVICE_DECLARATIONS_PATH "/01"},
        MalformedCall{"BelowADeclaration", EVENT_SERVICE_DECLARATIONS_PATH "/1/more",
                      "org.freedesktop.DBus.Introspectable", "Introspect", "", unknown_object,
                      EVENT_SERVICE_DECLARATIONS_PATH "/1/more"},
        MalformedCall{"MethodOfADeclaration", nullptr, EVENT_SERVICE_DECLARATION_INTERFACE, "Event", "",
                      unknown_method, "Event"},
        MalformedCall{"UnknownProperty", nullptr, properties, "Get",
                      "('" EVENT_SERVICE_DECLARATION_INTERFACE "', 'Colour')", unknown_property, "Colour"},
        MalformedCall{"PropertyNope", nullptr, properties, "Get", "('" EVENT_SERVICE_DECLARATION_INTERFACE "', 'Nope')",
                      unknown_property, "Nope"},
        MalformedCall{"PropertyOfTheService", EVENT_SERVICE_PATH, properties, "Get",
                      "('" EVENT_SERVICE_INTERFACE "', 'DeclarationId')", unknown_property, "DeclarationId"},
        MalformedCall{"SettingAProperty", nullptr, properties, "Set",
                      "('" EVENT_SERVICE_DECLARATION_INTERFACE "', 'OwnerUid', <uint32 0>)", read_only, "OwnerUid"},
        MalformedCall{"SettingTheDeclarationId", nullptr, properties, "Set",
                      "('" EVENT_SERVICE_DECLARATION_INTERFACE "', 'DeclarationId', <uint32 7>)", read_only,
                      "DeclarationId"},
        MalformedCall{"PropertiesOfAnUnknownInterface", nullptr, properties, "Get", "('a.b.C', 'DeclarationId')",
                      unknown_interface, "a.b.C"},
        MalformedCall{"AllPropertiesOfAnInterfaceTheServiceLacks", EVENT_SERVICE_PATH, properties, "GetAll",
                      "('" EVENT_SERVICE_DECLARATION_INTERFACE "',)", unknown_interface,
                      EVENT_SERVICE_DECLARATION_INTERFACE},
        MalformedCall{"PropertiesWithAWrongSignature", nullptr, properties, "Get",
                      "(['" EVENT_SERVICE_DECLARATION_INTERFACE "', 'Owner'],)", invalid_args, "(as)"},
        MalformedCall{"PropertiesWithoutArguments", EVENT_SERVICE_PATH, properties, "GetAll", "", invalid_args,
                      "(s)"},
        MalformedCall{"UnknownPropertiesMethod", nullptr, properties, "Delete",
                      "('" EVENT_SERVICE_DECLARATION_INTERFACE "', 'Owner')", unknown_method, "Delete"},
        MalformedCall{"EmptyLayout", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Declare", "(@a(ssbsssas) [],)",
                      invalid_args, "no keys"},
        MalformedCall{"KeyTwice", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Declare",
                      "([('a', '', false, '', '', '', @as []), ('a', '', false, '', '', '', @as [])],)", invalid_args,
                      "appears twice"},
        MalformedCall{"AbsurdlyManyKeys", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Declare",
                      "(" + keys(100000) + ",)", invalid_args, "more than 256 keys"},
        MalformedCall{"AbsurdlyLongKey", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Declare",
                      "([('" + std::string(1 << 20, 'k') + "', '', false, '', '', '', @as [])],)", invalid_args,
                      "longer than"},
        MalformedCall{"UnknownId", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Send", "(uint32 99, {'id': '1'})",
                      invalid_args, "no declaration 99"},
        MalformedCall{"UndeclareUnknownId", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Undeclare",
                      "(uint32 0,)", invalid_args, "no declaration 0"},
        MalformedCall{"UnknownKey", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Send",
                      "(uint32 1, {'colour': 'red'})", invalid_args, "\"colour\" is not a key"},
        // The bus lets noncharacters through; sd-bus does not read them.
        MalformedCall{"NoncharacterInALayout", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Declare",
                      "([('a\\uffff', '', false, '', '', '', @as [])],)", invalid_args, "noncharacters"},
        MalformedCall{"NoncharacterInAValue", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Send",
                      "(uint32 1, {'id': '\\ufdd0'})", invalid_args, "noncharacters"},
        MalformedCall{"NoncharacterInAPropertyName", nullptr, properties, "Get",
                      "('" EVENT_SERVICE_DECLARATION_INTERFACE "', 'Owner\\ufffe')", invalid_args, "noncharacters"},
        MalformedCall{"FixedKey", EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, "Send",
                      "(uint32 1, {'service': 'other'})", invalid_args, "\"service\" is a fixed key"}),
    [](const ::testing::TestParamInfo<MalformedCall> &info) { return std::string{info.param.name}; });

// The calls beside the malformed ones that the daemon answers itself or
// leaves to GDBus: the standard interfaces, known properties, the tree.
TEST_F(Daemon, WellAddressedCallsBesideTheMalformedOnesSucceed) {
  const guint32 id = declare(producer_.get());
  const std::string declaration = EVENT_SERVICE_DECLARATIONS_PATH "/" + std::to_string(id);
  // One call and its exact printed reply. body is nullptr for a call without arguments, which is
  // sent with no body at all.
  struct Case {
    std::string path;
    const char *interface;
    const char *method;
    const char *body;  // GVariant text, nullptr for none
    std::string reply;
  };
  // Standard interfaces have no properties, so GetAll answers with an empty dictionary and no
  // error. Ping works even on "/x", where no object is, while the table above expects
  // UnknownObject there for the service's interface and for Properties.
  const Case cases[] = {
      {declaration, properties, "Get", "('" EVENT_SERVICE_DECLARATION_INTERFACE "', 'DeclarationId')",
       "(<uint32 " + std::to_string(id) + ">,)"},
      {declaration, properties, "GetAll", "('org.freedesktop.DBus.Peer',)", "({},)"},
      {EVENT_SERVICE_PATH, properties, "GetAll", "('" EVENT_SERVICE_INTERFACE "',)", "({},)"},
      {EVENT_SERVICE_PATH, properties, "GetAll", "('" EVENT_SERVICE_OBJECT_MANAGER_INTERFACE "',)", "({},)"},
      {EVENT_SERVICE_PATH, properties, "GetAll", "('org.freedesktop.DBus.Properties',)", "({},)"},
      {"/x", "org.freedesktop.DBus.Peer", "Ping", nullptr, "()"},
      {declaration, "org.freedesktop.DBus.Peer", "Ping", nullptr, "()"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " " + c.interface + "." + c.method);
    const Reply reply = call(receiver_.get(), c.path.c_str(), c.interface, c.method,
                             c.body != nullptr ? g_variant_new_parsed(c.body) : nullptr);
    EXPECT_EQ(reply.error, "") << reply.message;
    EXPECT_EQ(printed(reply.value.get()), c.reply);
  }
  // Every node of the tree can be introspected, down to the declaration.
  for (const std::string &node : {std::string{"/"}, std::string{"/io"}, std::string{EVENT_SERVICE_DECLARATIONS_PATH},
                                   declaration}) {
    // Includes "/io", a mere step on the way to the service: it can be introspected, although
    // GetManagedObjects on it is refused in the table above.
    const Reply reply = call(receiver_.get(), node.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect",
                             nullptr);
    EXPECT_EQ(reply.error, "") << node << ": " << reply.message;
  }
}

// ---- Producers we did not write -----------------------------------------

// A python3-dbus producer: declares, prints its id, then sends n=0, 1, ...
// until killed (or, with "idle", just stays).
constexpr const char *python_producer = R"(
import signal, sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
service = dbus.Interface(bus.get_object('io.configuration_event.EventService', '/io/configuration_event/EventService'),
                         'io.configuration_event.EventService')
layout = dbus.Array([('source', sys.argv[2], True, '', '', '', dbus.Array([], signature='s')),
                     ('n', '', False, '', '', '', dbus.Array([], signature='s'))], signature='(ssbsssas)')
declaration_id, path = service.Declare(layout)
print(int(declaration_id), flush=True)
n = 0
while sys.argv[3] == 'stream':
    service.Send(declaration_id, dbus.Dictionary({'n': str(n)}, signature='ss'))
    n += 1
signal.pause()  # until the test stops it, however long the test takes
)";

class PythonProducer {
 public:
  // The script reads the address, source and mode as sys.argv[1] to [3], so their order here is
  // fixed. prefix is a command to run python under and goes in front of it.
  PythonProducer(const std::string &address, const std::string &source, const char *mode,
                 std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {daemon_test::python, "-c", python_producer, address, source, mode});
    process_.emplace(argv, address);
  }
  // The declaration id it printed, or 0.
  guint32 declaration_id() {
    // Waits for a complete line, because output may arrive in pieces and the first digit of "12"
    // would pass for an id. The wait also ends when the process has exited, so that a script that
    // failed is reported at once with its error output, not after the full time.
    guint32 id = 0;
    wait_until([&] {
      const std::string out = process_->out();
      if (out.find('\n') != std::string::npos) id = static_cast<guint32>(std::stoul(out));
      return id != 0 || !process_->running();
    });
    if (id == 0) ADD_FAILURE() << "the python producer declared nothing: " << process_->err();
    return id;
  }
  daemon_test::ChildProcess &process() { return *process_; }

 private:
  std::optional<daemon_test::ChildProcess> process_;
};

// Counts the events each declaration path emitted.
class EventCounts {
 public:
  explicit EventCounts(GDBusConnection *connection) : signals_{connection} {}
  // Counts by looking through the list each time. The space after the id keeps events of 12 from
  // being counted for 1.
  std::size_t events(guint32 id) const {
    const std::string prefix = "Event " EVENT_SERVICE_DECLARATIONS_PATH "/" + std::to_string(id) + " ";
    std::size_t count = 0;
    for (const std::string &seen : signals_.seen) count += seen.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }
  // Here the quote and comma after the path do the same job. False means that the receiver has not
  // dispatched a removal so far, not that none was sent.
  bool removed(guint32 id) const {
    const std::string removal = "InterfacesRemoved " EVENT_SERVICE_PATH " ('" EVENT_SERVICE_DECLARATIONS_PATH "/" +
                                std::to_string(id) + "',";
    for (const std::string &seen : signals_.seen)
      if (seen.rfind(removal, 0) == 0) return true;
    return false;
  }
  std::vector<std::string> &seen() { return signals_.seen; }

 private:
  Signals signals_;
};

TEST_F(Daemon, AProducerKilledMidStreamIsWithdrawnWhileTheOthersGoOn) {
  // Subscribed before the producers start, so that the survivor's events are seen from n = 0 on,
  // which the check at the end requires.
  EventCounts counts{receiver_.get()};
  PythonProducer killed{bus_.address(), "killed", "stream"};
  PythonProducer survivor{bus_.address(), "survivor", "stream"};
  const guint32 killed_id = killed.declaration_id();
  const guint32 survivor_id = survivor.declaration_id();
  // Both streams must be well under way, so that the kill falls in the middle of one.
  ASSERT_TRUE(wait_until([&] { return counts.events(killed_id) >= 20 && counts.events(survivor_id) >= 20; }));
  // SIGKILL leaves the producer no chance to undeclare: the daemon has to notice from the
  // connection that closes.
  killed.process().send_signal(SIGKILL);
  ASSERT_TRUE(killed.process().wait_exit(30).has_value());
  // Asked from a connection of its own: the receiver's InterfacesRemoved
  // waits behind the survivor's stream, which a slow receiver (under
  // valgrind, on two cores) may never catch up with.
  const ConnectionPtr lister = connect();
  // Searches the printed objects for the path with its closing quote, so that id 1 does not match
  // 10. A failed call counts as not listed, but is also recorded as a failure.
  const auto listed = [&](guint32 id) {
    const Reply managed =
        call(lister.get(), EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE, "GetManagedObjects", nullptr);
    EXPECT_EQ(managed.error, "") << managed.message;
    const std::string path = EVENT_SERVICE_DECLARATIONS_PATH "/" + std::to_string(id) + "'";
    return managed.value && printed(managed.value.get()).find(path) != std::string::npos;
  };
  ASSERT_TRUE(wait_until([&] { return !listed(killed_id); }, 120));
  const std::size_t before = counts.events(survivor_id);
  ASSERT_TRUE(wait_until([&] { return counts.events(survivor_id) >= before + 50; }));
  EXPECT_TRUE(daemon_->running());
  EXPECT_FALSE(counts.removed(survivor_id));
  // The survivor's stream is whole: n counts up from 0 without a gap.
  std::size_t expected = 0;
  // Ends right where the value of n begins, so what is left of each event is its number and the
  // closing marks.
  const std::string prefix = "Event " EVENT_SERVICE_DECLARATIONS_PATH "/" + std::to_string(survivor_id) + " (" +
                             std::to_string(survivor_id) + ", {'source': 'survivor', 'n': '";
  // The number expected rises by one with each event of the survivor. If 5 were lost, the event
  // with 6 would be compared with 5 and fail; one sent twice or out of order would fail as well.
  for (const std::string &seen : counts.seen()) {
    if (seen.rfind(prefix, 0) != 0) continue;
    EXPECT_EQ(seen, prefix + std::to_string(expected) + "'})");
    ++expected;
  }
  EXPECT_FALSE(listed(killed_id));
  EXPECT_TRUE(listed(survivor_id));
}

// The credentials come from the bus, not from the caller: a producer run
// as another user is recorded as that user.
TEST_F(Daemon, TheOwnersUidAndPidAreTheProducersOwn) {
  // Changing to another uid takes root, so for other users the test is skipped.
  if (getuid() != 0) GTEST_SKIP() << "setpriv to another uid needs root";
  // setpriv becomes the python process instead of starting a child, so the pid of the process
  // started here is also the one the bus has for the producer.
  PythonProducer other{bus_.address(), "nobody", "idle",
                       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}};
  const guint32 id = other.declaration_id();
  ASSERT_NE(id, 0u);
  const std::string path = EVENT_SERVICE_DECLARATIONS_PATH "/" + std::to_string(id);
  const Reply all = call(receiver_.get(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", EVENT_SERVICE_DECLARATION_INTERFACE));
  const std::string properties = printed(all.value.get());
  EXPECT_NE(properties.find("'OwnerUid': <uint32 65534>"), std::string::npos) << properties;
  // The uid is not the test's own and the pid is the child's, so neither can come from the
  // daemon's or the test's own process by mistake.
  EXPECT_NE(properties.find("'OwnerPid': <uint32 " + std::to_string(other.process().pid()) + ">"),
            std::string::npos)
      << properties;
  // Neither root's connection may use it.
  EXPECT_EQ(send(producer_.get(), id, "{'n': '1'}").error, "org.freedesktop.DBus.Error.AccessDenied");
}

// A caller whose uid the bus does not tell (one that authenticated
// ANONYMOUSly over TCP) is refused every call, and nothing of it is
// recorded: it is never taken for uid 0.
TEST(Credentials, ACallerWhoseUidTheBusDoesNotTellIsRefused) {
  LES_REQUIRE_BUS_TOOLS();
  // This bus needs a second, anonymous way in, so the test sets up its own bus and daemon instead
  // of using the fixture.
  process_harness::BusOptions options;
  options.anonymous_tcp = true;
  const harness_gtest::PrivateBus bus{options};
  ASSERT_FALSE(bus.tcp_address().empty()) << bus.why();
  DaemonProcess daemon{bus.address()};
  ASSERT_FALSE(daemon.unique_name().empty());
  const ConnectionPtr producer = les_test::connect_to(bus.address().c_str());
  const ConnectionPtr anonymous = les_test::connect_to(bus.tcp_address().c_str());
  ASSERT_TRUE(producer && anonymous);
  const guint32 id = declare(producer.get());
  // Bodies are floating and each is used up by its call, so the second Declare needs one of its
  // own. The Send and the Undeclare name a declaration that exists: the refusal must come from the
  // unknown uid, not from the id.
  const std::pair<const char *, GVariant *> calls[] = {
      {EVENT_SERVICE_METHOD_DECLARE, declare_body()},
      {EVENT_SERVICE_METHOD_SEND, send_body(id, "{'id': '1'}")},
      {EVENT_SERVICE_METHOD_UNDECLARE, g_variant_new("(u)", id)},
      {EVENT_SERVICE_METHOD_DECLARE, declare_body()},  // asked again: still unknown
  };
  for (const auto &[method, body] : calls) {
    const Reply reply = call_service(anonymous.get(), method, body);
    EXPECT_EQ(reply.error, "org.freedesktop.DBus.Error.AccessDenied") << method;
    EXPECT_EQ(reply.message, "the bus does not tell the caller's uid") << method;
  }
  const Reply managed = call(producer.get(), EVENT_SERVICE_PATH, EVENT_SERVICE_OBJECT_MANAGER_INTERFACE,
                             "GetManagedObjects", nullptr);
  ASSERT_TRUE(managed.value);
  // The dictionary of objects is a new strong reference, which VariantPtr releases.
  const VariantPtr objects{g_variant_get_child_value(managed.value.get(), 0)};
  // One object, the producer's: the two refused Declares left nothing behind, and the refused
  // Undeclare did not remove it.
  EXPECT_EQ(g_variant_n_children(objects.get()), 1u) << printed(objects.get());
  EXPECT_EQ(send(producer.get(), id, "{'id': '1'}").error, "");
  const std::optional<int> status = daemon.stop();
  EXPECT_TRUE(daemon_test::exited_with(status, 0)) << daemon_test::describe_status(status) << "\n" << daemon.err();
}

// ---- Text that is not UTF-8 --------------------------------------------

// D-Bus carries only UTF-8: a client that writes other bytes into a string
// is cut off by the bus itself before the daemon sees the message, and its
// declarations go as for any connection that leaves.
class RawClient {
 public:
  explicit RawClient(const std::string &address) {
    // GLib opens the stream but does nothing else on it: no authentication and no message checks,
    // which is what lets this class send bytes a GDBusConnection would not. On failure the stream
    // stays null and connected() says so.
    stream_ = g_dbus_address_get_stream_sync(address.c_str(), nullptr, nullptr, nullptr);
    if (stream_ == nullptr) return;
    const std::string uid = std::to_string(getuid());
    std::string hex;
    // The EXTERNAL mechanism wants the uid's decimal digits as hex of their ASCII codes. The
    // digits 0 to 9 are 0x30 to 0x39, so each becomes a 3 followed by itself: 1000 gives 31303030.
    for (const char c : uid) hex += "3" + std::string(1, c);
    // The protocol starts with a zero byte, so the length has to be given: 1 for it, 4 for AUTH, 8
    // for EXTERNAL and 2 spaces make 15. Without it the string would end before its first letter.
    // BEGIN is sent without waiting for the bus's answer, and messages may follow directly.
    write(std::string{"\0AUTH EXTERNAL ", 15} + hex + "\r\nBEGIN\r\n");
  }
  ~RawClient() {
    if (stream_ != nullptr) g_object_unref(stream_);
  }
  // The class holds a bare reference to the stream, and a copy would release it a second time.
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  bool connected() const { return stream_ != nullptr; }

  // Writes a method call; replace, when given, is overwritten in the
  // serialized message with bytes that are not UTF-8.
  void call(const char *destination, const char *path, const char *interface, const char *method, GVariant *body,
            const std::string &replace = {}) {
    GDBusMessage *const message = g_dbus_message_new_method_call(destination, path, interface, method);
    if (body != nullptr) g_dbus_message_set_body(message, body);
    // A connection would number its messages itself; here it has to be done by hand. The count is
    // raised first because 0 is not a valid serial.
    g_dbus_message_set_serial(message, ++serial_);
    gsize size = 0;
    guchar *const blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    g_object_unref(message);
    std::string bytes{reinterpret_cast<const char *>(blob), size};
    g_free(blob);
    if (!replace.empty()) {
      // Overwrites the first place where the text occurs, so it should be a text found nowhere
      // else in the message. The length stays the same, so the sizes in the message still hold and
      // the encoding is its only fault.
      const std::size_t at = bytes.find(replace);
      ASSERT_NE(at, std::string::npos);
      // Neither 0xff nor 0xfe occurs anywhere in UTF-8. They alternate, so a text of nine bytes
      // starts and ends with 0xff.
      for (std::size_t i = 0; i < replace.size(); ++i) bytes[at + i] = static_cast<char>(i % 2 ? 0xfe : 0xff);
    }
    write(bytes);
  }

 private:
  void write(const std::string &bytes) {
    // Replies are never read and a failed write is not reported: the tests see the effect of a
    // message in the signals that reach another connection.
    g_output_stream_write_all(g_io_stream_get_output_stream(stream_), bytes.data(), bytes.size(), nullptr, nullptr,
                              nullptr);
  }

  GIOStream *stream_ = nullptr;
  guint32 serial_ = 0;
};

TEST_F(Daemon, TheBusCutsOffAClientThatSendsTextThatIsNotUtf8) {
  EventCounts counts{receiver_.get()};
  const guint32 other = declare(producer_.get());
  RawClient raw{bus_.address()};
  ASSERT_TRUE(raw.connected());
  // The bus requires Hello as the first message of a connection; it gives the client the unique
  // name under which it can own a declaration.
  raw.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr);
  raw.call(EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, EVENT_SERVICE_METHOD_DECLARE,
           g_variant_new_parsed("([('id', '', false, '', '', '', @as [])],)"));
  // The client does not read its replies, so the id is worked out: the next one after the
  // producer's.
  const guint32 raw_id = other + 1;
  // Waiting for the declaration shows that the hand-made client is accepted as long as its
  // messages are sound, so its removal further down is due to the changed bytes.
  ASSERT_TRUE(wait_until([&] {
    for (const std::string &seen : counts.seen())
      if (seen.rfind("InterfacesAdded " EVENT_SERVICE_PATH " ('" EVENT_SERVICE_DECLARATIONS_PATH "/" +
                         std::to_string(raw_id) + "'",
                     0) == 0)
        return true;
    return false;
  }));
  // "%u" takes raw_id as an argument of the format text. The value is a marker that call() finds
  // in the finished message and overwrites.
  raw.call(EVENT_SERVICE_BUS_NAME, EVENT_SERVICE_PATH, EVENT_SERVICE_INTERFACE, EVENT_SERVICE_METHOD_SEND,
           g_variant_new_parsed("(%u, {'id': 'NOT-UTF-8'})", raw_id), "NOT-UTF-8");
  ASSERT_TRUE(wait_until([&] { return counts.removed(raw_id); }));
  // The removal came and no event before it, so the daemon never acted on the Send.
  EXPECT_EQ(counts.events(raw_id), 0u);
  EXPECT_EQ(send(producer_.get(), other, "{'id': '1'}").error, "");
  // The other producer was not touched: its Send goes through and gives the one event counted for
  // it.
  EXPECT_TRUE(wait_until([&] { return counts.events(other) == 1; }));
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
