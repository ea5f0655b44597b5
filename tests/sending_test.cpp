// SPDX-License-Identifier: MIT
// What sends put on the wire, when they are queued, and how they interact
// with undeclares and the handle's release.
#include "support.h"

#include <gmock/gmock.h>

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::Controlled;
using testing_support::ErrorPtr;

namespace {

// Each test starts with one confirmed record, "svc", and an empty list of calls. Sends are held as
// outstanding until a test releases them, and the recorded calls show what was passed to the
// producer.
class SendingTest : public testing::Test {
 protected:
  void SetUp() override {
    producer = events.new_shared_producer();
    handle = configuration_event_new(nullptr, producer);
    ASSERT_TRUE(configuration_event_declare(handle, "svc", "obj", "ifc", nullptr));
    events.release_all();
    // Drops the calls made by the setup, so that calls_of returns just those of the test.
    events.clear_calls();
  }
  void TearDown() override {
    // The handle goes before the producer it was given, and the release between them completes
    // sends that a test left outstanding.
    if (handle != nullptr) configuration_event_free(handle);
    events.release_all();
    events.free_shared_producer(producer);
  }

  gboolean send(const char *id, int type = 1, GError **error = nullptr) {
    return configuration_event_send(handle, "svc", "obj", "ifc", id, type, error);
  }
  // The change string of the next send: NULL for none, otherwise raw text.
  void set_change_string(const char *pairs_key, const char *pairs_value) {
    // Initializing without appending is a state of its own: the change string is then empty rather
    // than absent, and the two look different in configuration_data.
    configuration_event_initialize_change_string(handle);
    if (pairs_key != nullptr) configuration_event_append_escaped_pair_to_change_string(handle, pairs_key, pairs_value);
  }

  Controlled events;
  AsyncProducer *producer = nullptr;
  ConfigurationEvent *handle = nullptr;
};

struct TypeCase {
  int type;
  const char *text;  // NULL: "type" stays unset
};

void PrintTo(const TypeCase &type, std::ostream *out) { *out << type.type; }

// SendingTest is already a testing::Test, so the parameter comes in through WithParamInterface
// instead of TestWithParam, which would bring in a second Test base.
class TypeTest : public SendingTest, public testing::WithParamInterface<TypeCase> {};

TEST_P(TypeTest, SetsTheTypeTextOnlyForKnownTypes) {
  ASSERT_TRUE(send("7", GetParam().type));
  // An unknown type leaves the whole "type=" word out. For 0 the call reads "send 1
  // type=added_entries id=7 ...", for 4 it reads "send 1 id=7 ...".
  const std::string type = GetParam().text ? std::string{"type="} + GetParam().text + " " : "";
  EXPECT_THAT(events.calls_of("send"), ElementsAre("send 1 " + type + "id=7 configuration_changes= configuration_data=7"));
}

// 4 and -1 lie just outside the known range 0 to 3, and the int limits are far outside it. An
// unknown type does not make the send fail.
INSTANTIATE_TEST_SUITE_P(Types, TypeTest,
                         testing::Values(TypeCase{0, "added_entries"}, TypeCase{1, "changed_entries"},
                                         TypeCase{2, "inactivated_entries"}, TypeCase{3, "invalidated_entries"},
                                         TypeCase{4, nullptr}, TypeCase{-1, nullptr}, TypeCase{G_MININT, nullptr},
                                         TypeCase{G_MAXINT, nullptr}));

TEST_F(SendingTest, ChangeStringStatesGiveTheirWireValues) {
  ASSERT_TRUE(send("none"));
  configuration_event_initialize_change_string(handle);
  ASSERT_TRUE(send("empty"));
  // configuration_data is the id, then a space and the change string if there is one. An empty
  // change string thus shows only as the trailing space after "empty", while configuration_changes
  // is the same for both.
  EXPECT_THAT(events.calls_of("send"),
              ElementsAre("send 1 type=changed_entries id=none configuration_changes= configuration_data=none",
                          "send 1 type=changed_entries id=empty configuration_changes= configuration_data=empty "));
  events.release_all();
  EXPECT_THAT(events.received(),
              ElementsAre("id=none type=changed_entries configuration_changes= configuration_data=none",
                          "id=empty type=changed_entries configuration_changes= configuration_data=empty "))
      << "receivers see the values in declaration order once the send completes";
}

TEST_F(SendingTest, ChangeStringTravelsWithTheSendAndIsConsumed) {
  // The pair becomes one quoted word, "mode=on". It appears alone in configuration_changes and
  // after the id in configuration_data, and the send of 6 no longer has it.
  set_change_string("mode", "on");
  ASSERT_TRUE(send("5"));
  ASSERT_TRUE(send("6"));
  EXPECT_THAT(events.calls_of("send"),
              ElementsAre("send 1 type=changed_entries id=5 configuration_changes=\"mode=on\" configuration_data=5 \"mode=on\"",
                          "send 1 type=changed_entries id=6 configuration_changes= configuration_data=6"));
}

TEST_F(SendingTest, FailuresConsumeTheChangeStringToo) {
  local_event_control_fail_prepares(events.control(), 1);
  set_change_string("k", "v");
  GError *raw = nullptr;
  EXPECT_FALSE(send("1", 1, &raw));
  // Takes ownership before the first assertion, so the error is freed even when an assertion ends
  // the test early.
  const ErrorPtr error{raw};
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, CONFIGURATION_EVENT_ERROR_FAILED);
  EXPECT_STREQ(error->message, "Event could not be prepared");

  // Each refused send gets a fresh change string: first for a record that was not declared, then
  // for a NULL id. Had either been kept, "k=v" would turn up in the send of 3.
  set_change_string("k", "v");
  EXPECT_FALSE(configuration_event_send(handle, "other", "obj", "ifc", "2", 1, nullptr));
  set_change_string("k", "v");
  EXPECT_FALSE(configuration_event_send(handle, "svc", "obj", "ifc", nullptr, 1, nullptr));
  ASSERT_TRUE(send("3"));
  EXPECT_THAT(events.calls_of("send"),
              ElementsAre("send 1 type=changed_entries id=3 configuration_changes= configuration_data=3"));
}

TEST_F(SendingTest, SendsBeforeConfirmationAreQueuedAndFlushedInOrder) {
  // Delivery is held, so "late" stays unconfirmed until its completion is released below, and
  // sends to it are queued.
  ASSERT_TRUE(configuration_event_declare(handle, "late", "obj", "ifc", nullptr));
  set_change_string("a", "1");
  // A queued event keeps the type and change string it was sent with. The three cover a pair, no
  // change string and an empty one, so a mix-up in the flush would show.
  ASSERT_TRUE(configuration_event_send(handle, "late", "obj", "ifc", "first", 0, nullptr));
  ASSERT_TRUE(configuration_event_send(handle, "late", "obj", "ifc", "second", 4, nullptr));
  configuration_event_initialize_change_string(handle);
  ASSERT_TRUE(configuration_event_send(handle, "late", "obj", "ifc", "third", 3, nullptr));
  EXPECT_THAT(events.calls_of("prepare"), IsEmpty());

  events.release_first(LOCAL_EVENT_COMPLETION_DECLARED);
  // The calls carry 2 because the setup declared "svc" first, as 1.
  EXPECT_THAT(events.calls_of("send"),
              ElementsAre("send 2 type=added_entries id=first configuration_changes=\"a=1\" configuration_data=first \"a=1\"",
                          "send 2 id=second configuration_changes= configuration_data=second",
                          "send 2 type=invalidated_entries id=third configuration_changes= configuration_data=third "));
  EXPECT_EQ(events.held(), 3u) << "each flushed event is outstanding";
}

TEST_F(SendingTest, QueuedEventWhoseEventCannotBePreparedIsLoggedAndSkipped) {
  ASSERT_TRUE(configuration_event_declare(handle, "late", "obj", "ifc", nullptr));
  for (const char *id : {"a", "b", "c"}) ASSERT_TRUE(configuration_event_send(handle, "late", "obj", "ifc", id, 1, nullptr));

  // The log handler is a C callback, so its lambda cannot capture anything and reaches this struct
  // through the data pointer.
  struct Log {
    int warnings = 0;
    std::string message;
  } log;
  const guint handler = g_log_set_handler(
      nullptr, G_LOG_LEVEL_WARNING,
      [](const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
        auto *const seen = static_cast<Log *>(data);
        ++seen->warnings;
        seen->message = message;
      },
      &log);
  // The single failure hits a, the first in the queue. The flush must go on with b and c.
  local_event_control_fail_prepares(events.control(), 1);
  events.release_first(LOCAL_EVENT_COMPLETION_DECLARED);
  // Removed right after the flush, because the handler points to a struct on this test's stack.
  g_log_remove_handler(nullptr, handler);

  EXPECT_EQ(log.warnings, 1);
  EXPECT_EQ(log.message, "Event could not be prepared");
  EXPECT_THAT(events.calls_of("send"), ElementsAre(testing::HasSubstr("id=b"), testing::HasSubstr("id=c")));
  // If the skipped event were counted as outstanding, a later undeclare would wait for a
  // completion that never comes.
  EXPECT_EQ(events.held(), 2u) << "the dropped event is not counted";
}

TEST_F(SendingTest, UndeclareDuringASendWaitsForItsCompletion) {
  ASSERT_TRUE(send("1"));
  ASSERT_TRUE(configuration_event_undeclare(handle, "svc", "obj", "ifc", nullptr));
  // Undeclaring a record that is already waiting to be withdrawn succeeds and adds no second
  // undeclare call.
  ASSERT_TRUE(configuration_event_undeclare(handle, "svc", "obj", "ifc", nullptr));

  gboolean exists = FALSE;
  ASSERT_TRUE(configuration_event_declaration_exists(handle, "svc", "obj", "ifc", &exists, nullptr));
  // While it waits, the record still counts as declared: it exists, cannot be declared again and
  // accepts sends.
  EXPECT_TRUE(exists);
  GError *raw = nullptr;
  EXPECT_FALSE(configuration_event_declare(handle, "svc", "obj", "ifc", &raw));
  EXPECT_EQ(ErrorPtr{raw}->code, CONFIGURATION_EVENT_ERROR_ALREADY_DECLARED);
  ASSERT_TRUE(send("2"));
  EXPECT_THAT(events.calls_of("undeclare"), IsEmpty());

  // Two sends are outstanding now, as 2 was sent after the undeclare. The first completion leaves
  // one, and the second sets off the real undeclare.
  events.release_first(LOCAL_EVENT_COMPLETION_SENT);
  EXPECT_THAT(events.calls_of("undeclare"), IsEmpty());
  events.release_first(LOCAL_EVENT_COMPLETION_SENT);
  EXPECT_THAT(events.calls_of("undeclare"), ElementsAre("undeclare 1"));
  ASSERT_TRUE(configuration_event_declaration_exists(handle, "svc", "obj", "ifc", &exists, nullptr));
  EXPECT_FALSE(exists);
}

TEST_F(SendingTest, CompletionInsideTheSendCallIsCounted) {
  // Switched after the setup, so that only this send completes before the producer's send call
  // returns. That completion has to be counted, or the undeclare would wait forever.
  local_event_control_set_delivery(events.control(), LOCAL_EVENT_DELIVERY_SYNCHRONOUS);
  ASSERT_TRUE(send("1"));
  ASSERT_TRUE(configuration_event_undeclare(handle, "svc", "obj", "ifc", nullptr));
  EXPECT_THAT(events.calls_of("undeclare"), ElementsAre("undeclare 1")) << "no send is outstanding any more";
}

TEST_F(SendingTest, QueuedEventsOfARecordWithdrawnBeforeConfirmationAreDropped) {
  ASSERT_TRUE(configuration_event_declare(handle, "late", "obj", "ifc", nullptr));
  ASSERT_TRUE(configuration_event_send(handle, "late", "obj", "ifc", "x", 1, nullptr));
  ASSERT_TRUE(configuration_event_undeclare(handle, "late", "obj", "ifc", nullptr));
  // Releases the confirmation of the withdrawn record too, which must not bring its queued event
  // back.
  events.release_all();
  EXPECT_THAT(events.calls_of("send"), IsEmpty());
}

// A client may free its handle from code that a receiver runs, also while
// the handle is inside the send that delivered the event.
class FreeFromReceiverTest : public testing::TestWithParam<LocalEventDelivery> {};

TEST_P(FreeFromReceiverTest, TouchesNoFreedMemory) {
  Controlled events{GetParam()};
  // Here the handle creates its own producer from the argument, so freeing the handle must also
  // free the producer, exactly once.
  ConfigurationEvent *handle = configuration_event_new(events.creation_arg(), nullptr);
  events.release_all();
  ASSERT_TRUE(configuration_event_declare(handle, "svc", "obj", "ifc", nullptr));
  ASSERT_TRUE(configuration_event_declare(handle, "other", "obj", "ifc", nullptr));
  events.release_all();
  events.on_receive = [&handle](const LocalEventNotification &) {
    // The variable is NULL before the free begins, so a receiver called again would not free the
    // handle twice.
    if (handle != nullptr) configuration_event_free(std::exchange(handle, nullptr));
  };
  configuration_event_initialize_change_string(handle);
  // With synchronous delivery the receiver frees the handle inside this call. With held delivery
  // that happens in the release_all below, inside the completion.
  ASSERT_TRUE(configuration_event_send(handle, "svc", "obj", "ifc", "1", 1, nullptr));
  events.release_all();
  EXPECT_EQ(handle, nullptr);
  // One undeclare for each of the two records, although only "svc" had a send in progress.
  EXPECT_EQ(events.calls_of("undeclare").size(), 2u);
  EXPECT_THAT(events.calls_of("free"), ElementsAre("free"));
}

INSTANTIATE_TEST_SUITE_P(Deliveries, FreeFromReceiverTest,
                         testing::Values(LOCAL_EVENT_DELIVERY_HELD, LOCAL_EVENT_DELIVERY_SYNCHRONOUS));

}  // namespace

namespace {

// A receiver undeclares the record whose queued events are being flushed
// inside the confirmation: the undeclare waits for the send in progress,
// whose completion withdraws the record, and the rest of the queue is
// dropped rather than sent for a withdrawn record.
TEST(FlushTest, WithdrawalDuringTheFlushDropsTheRestOfTheQueue) {
  Controlled events{LOCAL_EVENT_DELIVERY_HELD};
  ConfigurationEvent *const handle = configuration_event_new(events.creation_arg(), nullptr);
  // Nothing has been released yet, so the producer is not ready and the three sends below are
  // queued.
  ASSERT_TRUE(configuration_event_declare(handle, "svc", "obj", "ifc", nullptr));
  for (const char *id : {"1", "2", "3"}) ASSERT_TRUE(configuration_event_send(handle, "svc", "obj", "ifc", id, 1, nullptr));
  events.on_receive = [handle](const LocalEventNotification &) {
    EXPECT_TRUE(configuration_event_undeclare(handle, "svc", "obj", "ifc", nullptr));
  };
  // The ready completion is already held and stays so. What follows from it is synchronous, so the
  // release below runs confirmation, flush, receiver and undeclare in one nested call.
  local_event_control_set_delivery(events.control(), LOCAL_EVENT_DELIVERY_SYNCHRONOUS);
  events.release_first(LOCAL_EVENT_COMPLETION_READY);
  EXPECT_THAT(events.calls_of("send"), ElementsAre(testing::HasSubstr("id=1")));
  EXPECT_THAT(events.calls_of("undeclare"), ElementsAre("undeclare 1"));
  // The receiver holds a copy of the handle pointer, so it is taken away before the handle is
  // freed.
  events.on_receive = nullptr;
  configuration_event_free(handle);
  events.release_all();
}

}  // namespace
