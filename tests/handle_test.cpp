// SPDX-License-Identifier: MIT
// Handles, declarations and the teardown protocol, driven through a
// controlled producer so that every completion order can be chosen.
#include "support.h"

#include <gmock/gmock.h>

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::Controlled;
using testing_support::ErrorPtr;

namespace {

// The adjacent literals join into one string that is compared whole, so the order of the steps and
// the single space ending each piece but the last both matter. The names svc, obj and ifc are
// baked in, so it matches only a declaration made with exactly those three.
const char *const kDeclaredLayout =
    "new(1) add_key_value(topic0,Device,4) add_key_value(topic1,Configuration,4) "
    "set_name_space(topic0,tns1) set_name_space(topic1,tnsvulp) add_key_tag(topic1,isApplicationData) "
    "add_key_value(service,svc,4) add_key_value(object,obj,4) add_key_value(interface,ifc,4) "
    "set_nice_names(topic1,NULL,Configuration) set_nice_names(service,Service,NULL) "
    "set_nice_names(object,Object,NULL) set_nice_names(interface,Interface,NULL) "
    "add_key(id,4) add_key(type,4) add_key(configuration_changes,4) add_key(configuration_data,4) "
    "set_nice_names(id,Id,NULL) set_nice_names(configuration_changes,Configuration changes,NULL) "
    "set_nice_names(configuration_data,Configuration data,NULL) "
    "add_key_tag(service,onvif-source) add_key_tag(configuration_data,onvif-data)";

class HandleTest : public testing::Test {
 protected:
  // With a null producer the handle creates its own, recorded as "new", and has to free it again.
  // Declarations then wait until the test releases the READY completion, unless delivery is
  // synchronous.
  ConfigurationEvent *owned() { return configuration_event_new(events.creation_arg(), nullptr); }
  // The producer is kept in the fixture because the handle does not free a producer it was given;
  // TearDown does. A second call in one test would overwrite that pointer.
  ConfigurationEvent *shared() {
    producer = events.new_shared_producer();
    return configuration_event_new(nullptr, producer);
  }
  // Runs after the test body even when a fatal assertion ended it early. The shared producer goes
  // first, then whatever completions are still held are delivered. A test that frees the producer
  // itself must reset the member, or it would be freed twice here.
  void TearDown() override {
    if (producer != nullptr) events.free_shared_producer(producer);
    events.release_all();
  }

  // ASSERT_TRUE needs a function returning void and leaves only this helper, so a failed declare
  // is reported but the calling test carries on.
  static void declare(ConfigurationEvent *handle, const char *service, const char *object = "obj",
                      const char *interface = "ifc") {
    ASSERT_TRUE(configuration_event_declare(handle, service, object, interface, nullptr));
  }
  // Success of the query and its answer are checked apart: a failing call is reported by
  // EXPECT_TRUE and yields false. ASSERT_TRUE cannot be used in a function that returns a value.
  static bool exists(ConfigurationEvent *handle, const char *service, const char *object = "obj",
                     const char *interface = "ifc") {
    gboolean found = FALSE;
    EXPECT_TRUE(configuration_event_declaration_exists(handle, service, object, interface, &found, nullptr));
    return found;
  }
  // Object and interface are fixed to the defaults of declare(), so only sources declared with
  // those defaults can be sent to.
  static void send(ConfigurationEvent *handle, const char *service, const char *id = "1") {
    ASSERT_TRUE(configuration_event_send(handle, service, "obj", "ifc", id, 1, nullptr));
  }

  Controlled events;
  // Stays null in tests that use only owned(), which tells TearDown there is nothing to free.
  AsyncProducer *producer = nullptr;
};

// ---- Errors -----------------------------------------------------------------

struct Call {
  // Becomes the suffix of the generated test name, so it must be unique within the suite and made
  // of characters GoogleTest accepts there.
  const char *name;
  // Receives the live handle and the error location. The null-handle cases ignore the first
  // argument and pass nullptr themselves.
  std::function<gboolean(ConfigurationEvent *, GError **)> run;
  int code;
  const char *message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Call.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Call &call, std::ostream *out) { *out << call.name; }

class ErrorTest : public HandleTest, public testing::WithParamInterface<Call> {};

// Each case runs twice against the same two declarations, first with an error location and then
// with none. Neither run may reach the producer or disturb what is declared.
TEST_P(ErrorTest, ReportsCodeAndMessageInTheDomain) {
  ConfigurationEvent *const handle = shared();
  declare(handle, "svc");
  // Sets up the collision case: "a_b" with "c" and "a" with "b_c" both join to a_b_c, so declaring
  // the second pair must be refused as a duplicate of the first.
  declare(handle, "a_b", "c");
  // A shared producer is ready at once, so both declares are already recorded and would spoil the
  // check for an empty call list below.
  events.clear_calls();

  // GLib expects an error location to hold null before the call that may fill it.
  GError *raw = nullptr;
  EXPECT_FALSE(GetParam().run(handle, &raw));
  const ErrorPtr error{raw};
  // Fatal, because the lines below dereference the error.
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(g_quark_to_string(error->domain), "ConfigurationEventError");
  EXPECT_EQ(error->code, GetParam().code);
  EXPECT_STREQ(error->message, GetParam().message);
  EXPECT_FALSE(GetParam().run(handle, nullptr)) << "a NULL error location still fails";
  EXPECT_THAT(events.calls(), IsEmpty()) << "a failed call reaches no producer";
  // Matters most for the duplicate case: refusing the second declare must leave the first one in
  // place.
  EXPECT_TRUE(exists(handle, "svc"));
  configuration_event_free(handle);
}

// Gives the table's lambdas a valid out parameter, so that only the argument under test is null.
// The fixture's exists() will not do, since it expects success and passes no error location.
gboolean exists_call(ConfigurationEvent *h, const char *s, const char *o, const char *i, GError **e) {
  gboolean found = FALSE;
  return configuration_event_declaration_exists(h, s, o, i, &found, e);
}

const char *const kMissing = "Parameters must be set";

// Each null case leaves its other arguments set, so one missing argument alone must give code 4.
// Several undeclare, exists and send cases name a source that was not declared, yet expect 4 and
// not 1: the argument check comes before the lookup. The cases for a null id and a null out
// parameter use the declared svc, so nothing else is wrong with them. The last lambda turns the
// name into the test suffix.
INSTANTIATE_TEST_SUITE_P(
    Calls, ErrorTest,
    testing::Values(
        Call{"DeclareNullHandle", [](auto, auto e) { return configuration_event_declare(nullptr, "s", "o", "i", e); }, 4, kMissing},
        Call{"DeclareNullService", [](auto h, auto e) { return configuration_event_declare(h, nullptr, "o", "i", e); }, 4, kMissing},
        Call{"DeclareNullObject", [](auto h, auto e) { return configuration_event_declare(h, "s", nullptr, "i", e); }, 4, kMissing},
        Call{"DeclareNullInterface", [](auto h, auto e) { return configuration_event_declare(h, "s", "o", nullptr, e); }, 4, kMissing},
        Call{"DeclareTwice", [](auto h, auto e) { return configuration_event_declare(h, "svc", "obj", "ifc", e); }, 3, "svc is already declared"},
        Call{"DeclareJoinedKeyCollision", [](auto h, auto e) { return configuration_event_declare(h, "a", "b_c", "ifc", e); }, 3, "a is already declared"},
        Call{"UndeclareNullHandle", [](auto, auto e) { return configuration_event_undeclare(nullptr, "s", "o", "i", e); }, 4, kMissing},
        Call{"UndeclareNullService", [](auto h, auto e) { return configuration_event_undeclare(h, nullptr, "o", "i", e); }, 4, kMissing},
        Call{"UndeclareNullObject", [](auto h, auto e) { return configuration_event_undeclare(h, "s", nullptr, "i", e); }, 4, kMissing},
        Call{"UndeclareNullInterface", [](auto h, auto e) { return configuration_event_undeclare(h, "s", "o", nullptr, e); }, 4, kMissing},
        Call{"UndeclareUnknown", [](auto h, auto e) { return configuration_event_undeclare(h, "other", "obj", "ifc", e); }, 1, "Could not find declaration"},
        Call{"ExistsNullHandle", [](auto, auto e) { return exists_call(nullptr, "s", "o", "i", e); }, 4, kMissing},
        Call{"ExistsNullService", [](auto h, auto e) { return exists_call(h, nullptr, "o", "i", e); }, 4, kMissing},
        Call{"ExistsNullObject", [](auto h, auto e) { return exists_call(h, "s", nullptr, "i", e); }, 4, kMissing},
        Call{"ExistsNullInterface", [](auto h, auto e) { return exists_call(h, "s", "o", nullptr, e); }, 4, kMissing},
        Call{"ExistsNullOut", [](auto h, auto e) { return configuration_event_declaration_exists(h, "svc", "obj", "ifc", nullptr, e); }, 4, kMissing},
        Call{"SendNullHandle", [](auto, auto e) { return configuration_event_send(nullptr, "s", "o", "i", "id", 1, e); }, 4, kMissing},
        Call{"SendNullService", [](auto h, auto e) { return configuration_event_send(h, nullptr, "o", "i", "id", 1, e); }, 4, kMissing},
        Call{"SendNullObject", [](auto h, auto e) { return configuration_event_send(h, "s", nullptr, "i", "id", 1, e); }, 4, kMissing},
        Call{"SendNullInterface", [](auto h, auto e) { return configuration_event_send(h, "s", "o", nullptr, "id", 1, e); }, 4, kMissing},
        Call{"SendNullId", [](auto h, auto e) { return configuration_event_send(h, "svc", "obj", "ifc", nullptr, 1, e); }, 4, kMissing},
        Call{"SendUnknown", [](auto h, auto e) { return configuration_event_send(h, "other", "obj", "ifc", "id", 1, e); }, 1, "Could not find declaration"}),
    [](const testing::TestParamInfo<Call> &info) { return std::string{info.param.name}; });

TEST_F(HandleTest, ExistsLeavesItsOutParameterAloneOnFailure) {
  ConfigurationEvent *const handle = shared();
  // Neither TRUE nor FALSE, so a write of either value would show.
  gboolean found = 7;
  EXPECT_FALSE(configuration_event_declaration_exists(handle, nullptr, "o", "i", &found, nullptr));
  EXPECT_EQ(found, 7);
  configuration_event_free(handle);
}

// GLib interns quark strings, so the same text yields the same number for the life of the process.
// The function and the macro must both agree with a direct lookup.
TEST_F(HandleTest, ErrorQuarkIsStable) {
  EXPECT_EQ(Configuration_event_error_quark(), g_quark_from_string("ConfigurationEventError"));
  EXPECT_EQ(CONFIGURATION_EVENT_ERROR, Configuration_event_error_quark());
}

// ---- Declarations -----------------------------------------------------------

TEST_F(HandleTest, SharedProducerIsReadyAtOnceAndGetsTheFullLayout) {
  ConfigurationEvent *const handle = shared();
  declare(handle, "svc");
  // No completion has been released yet, so the call must have gone out from inside the declare
  // itself, with identifier 1.
  EXPECT_THAT(events.calls(), ElementsAre(std::string{"declare 1 "} + kDeclaredLayout));
  EXPECT_TRUE(exists(handle, "svc"));
  // Only the interface differs, which shows that the lookup covers all three names and not just
  // the service.
  EXPECT_FALSE(exists(handle, "svc", "obj", "other"));
  configuration_event_free(handle);
}

// The names are declared as c, a, b so that a sorted hand-over would fail the test.
TEST_F(HandleTest, DeclarationsWaitForReadinessAndGoOutInDeclareOrder) {
  ConfigurationEvent *const handle = owned();
  declare(handle, "c");
  declare(handle, "a");
  declare(handle, "b");
  // A record counts as declared as soon as the handle accepts it, although the producer has not
  // heard of it yet.
  EXPECT_TRUE(exists(handle, "a"));
  EXPECT_THAT(events.calls(), ElementsAre("new"));

  events.release_first(LOCAL_EVENT_COMPLETION_READY);
  const auto declares = events.calls_of("declare");
  // Fatal, because the elements are indexed next.
  ASSERT_EQ(declares.size(), 3u);
  EXPECT_THAT(declares[0], testing::HasSubstr("add_key_value(service,c,4)"));
  EXPECT_THAT(declares[1], testing::HasSubstr("add_key_value(service,a,4)"));
  EXPECT_THAT(declares[2], testing::HasSubstr("add_key_value(service,b,4)"));

  declare(handle, "d");
  EXPECT_EQ(events.calls_of("declare").size(), 4u) << "once ready, a declare is handed over at once";
  configuration_event_free(handle);
}

TEST_F(HandleTest, UndeclareWithdrawsAndTheSourceCanBeDeclaredAgain) {
  ConfigurationEvent *const handle = shared();
  declare(handle, "svc");
  events.release_all();
  ASSERT_TRUE(configuration_event_undeclare(handle, "svc", "obj", "ifc", nullptr));
  // The undeclare's completion is still held here, so the record has to leave the lookup when the
  // call is made and not when the producer answers. The declare below relies on this to avoid a
  // duplicate error.
  EXPECT_FALSE(exists(handle, "svc"));
  EXPECT_THAT(events.calls_of("undeclare"), ElementsAre("undeclare 1"));
  declare(handle, "svc");
  EXPECT_TRUE(exists(handle, "svc"));
  configuration_event_free(handle);
}

// ---- Teardown ---------------------------------------------------------------

TEST_F(HandleTest, FreeOfNullDoesNothing) { configuration_event_free(nullptr); }

// With nothing to withdraw and no producer of its own to free, the handle has no completion to
// wait for.
TEST_F(HandleTest, SharedProducerHandleWithNothingDeclaredIsReleasedAtOnce) {
  ConfigurationEvent *const handle = shared();
  configuration_event_free(handle);
  EXPECT_THAT(events.calls(), IsEmpty()) << "a shared producer is left untouched";
  EXPECT_EQ(events.held(), 0u);
}

TEST_F(HandleTest, OwnedProducerIsFreedOnceAndTheHandleGoesWithIt) {
  ConfigurationEvent *const handle = owned();
  events.release_all();
  configuration_event_free(handle);
  EXPECT_THAT(events.calls(), ElementsAre("new", "free"));
  // The free has been requested but not answered, so the handle must stay alive until this
  // completion has been delivered.
  EXPECT_EQ(events.held_kind(0), LOCAL_EVENT_COMPLETION_FREED);
  events.release_all();  // the handle is released here; a leak or double free shows under the sanitizers
}

TEST_F(HandleTest, FreeWithDeclarationsWithdrawsEachAndWaitsForTheLastUndeclare) {
  ConfigurationEvent *const handle = owned();
  events.release_all();
  declare(handle, "a");
  declare(handle, "b");
  declare(handle, "c");
  // Confirms the three declarations, leaving the undeclare completions as the ones that hold back
  // the free.
  events.release_all();
  events.clear_calls();

  configuration_event_free(handle);
  EXPECT_EQ(events.calls_of("undeclare").size(), 3u);
  // Releasing them one by one takes the outstanding count from 3 to 2 to 1. Only the last release
  // may bring it to 0 and trigger the producer's free.
  events.release_first(LOCAL_EVENT_COMPLETION_UNDECLARED);
  events.release_first(LOCAL_EVENT_COMPLETION_UNDECLARED);
  EXPECT_THAT(events.calls_of("free"), IsEmpty());
  events.release_first(LOCAL_EVENT_COMPLETION_UNDECLARED);
  EXPECT_THAT(events.calls_of("free"), ElementsAre("free"));
}

// The table links its records in declare order; undeclaring the first, a
// middle and the last one must leave the others linked in that order.
TEST_F(HandleTest, FreeUndeclaresWhatIsLeftInDeclareOrder) {
  ConfigurationEvent *const handle = owned();
  events.release_all();
  // The declarations get identifiers 1 to 5 in this order, and f below gets 6. Removing a, c and e
  // takes out 1, 3 and 5, so 2, 4 and 6 remain for the final check.
  for (const char *service : {"a", "b", "c", "d", "e"}) declare(handle, service);
  events.release_all();
  for (const char *service : {"a", "c", "e"})
    ASSERT_TRUE(configuration_event_undeclare(handle, service, "obj", "ifc", nullptr));
  // Appending after the last record was removed fails if the table still links new records to the
  // old tail.
  declare(handle, "f");
  events.release_all();
  events.clear_calls();

  configuration_event_free(handle);
  EXPECT_THAT(events.calls_of("undeclare"), ElementsAre("undeclare 2", "undeclare 4", "undeclare 6"));
  events.release_all();
}

TEST_F(HandleTest, FreeWaitsForOutstandingUndeclares) {
  ConfigurationEvent *const handle = owned();
  events.release_all();
  declare(handle, "a");
  events.release_all();
  ASSERT_TRUE(configuration_event_undeclare(handle, "a", "obj", "ifc", nullptr));
  // The table is empty by now, so the producer's free must be held back by the count of unanswered
  // undeclares, not by the records left.
  configuration_event_free(handle);
  EXPECT_THAT(events.calls_of("free"), IsEmpty());
  events.release_first(LOCAL_EVENT_COMPLETION_UNDECLARED);
  EXPECT_THAT(events.calls_of("free"), ElementsAre("free"));
}

TEST_F(HandleTest, FreeWaitsForOutstandingSendsThenWithdraws) {
  ConfigurationEvent *const handle = owned();
  events.release_all();
  declare(handle, "a");
  declare(handle, "b");
  events.release_all();
  send(handle, "a");
  send(handle, "b");
  events.clear_calls();

  // Two phases follow: the two sends must complete before the two withdrawals go out, and both
  // withdrawals must complete before the producer is freed.
  configuration_event_free(handle);
  events.release_first(LOCAL_EVENT_COMPLETION_SENT);
  EXPECT_THAT(events.calls(), IsEmpty()) << "nothing happens before the last send completes";
  events.release_first(LOCAL_EVENT_COMPLETION_SENT);
  EXPECT_EQ(events.calls_of("undeclare").size(), 2u);
  EXPECT_THAT(events.calls_of("free"), IsEmpty());
  events.release_all();
  EXPECT_THAT(events.calls_of("free"), ElementsAre("free"));
}

// A client that frees its producer right after the handle, with a send still
// outstanding: the producer answers the withdrawal the handle makes once the
// send completes, and the handle goes before the producer does.
TEST_F(HandleTest, SharedProducerFreedRightAfterTheHandle) {
  ConfigurationEvent *const handle = shared();
  declare(handle, "a");
  events.release_all();
  send(handle, "a");
  configuration_event_free(handle);
  // Clearing the member keeps TearDown from freeing the producer again. No completion is released
  // by hand here, so the send's completion, and the undeclare that it sets off, must both happen
  // within this call.
  events.free_shared_producer(std::exchange(producer, nullptr));
  EXPECT_THAT(events.calls_of("undeclare"), ElementsAre("undeclare 1"));
  EXPECT_EQ(events.held(), 0u);
}

// The outstanding counts must drop whatever result a completion carries. If a failed send or
// undeclare were not counted, the handle would wait forever and the producer would not be freed.
TEST_F(HandleTest, FailedCompletionsStillCount) {
  ConfigurationEvent *const handle = owned();
  events.release_all();
  declare(handle, "a");
  events.release_all();
  local_event_control_fail_sends(events.control(), 1);
  local_event_control_fail_undeclares(events.control(), 1);
  send(handle, "a");
  configuration_event_free(handle);
  events.release_all();
  EXPECT_THAT(events.calls_of("free"), ElementsAre("free"));
}

// Every completion runs inside the call that causes it; the handle must
// outlive the loops and calls that are still running when its last
// completion arrives.
TEST_F(HandleTest, SynchronousCompletionsReleaseExactlyOnceAfterTheLoop) {
  // Set before the handle exists, so that even readiness arrives while configuration_event_new is
  // still running.
  local_event_control_set_delivery(events.control(), LOCAL_EVENT_DELIVERY_SYNCHRONOUS);
  ConfigurationEvent *const handle = owned();
  for (const char *service : {"a", "b", "c"}) declare(handle, service);
  send(handle, "b");
  ASSERT_TRUE(configuration_event_undeclare(handle, "a", "obj", "ifc", nullptr));
  configuration_event_free(handle);
  // One comes from the explicit undeclare of a, the other two from the free withdrawing b and c.
  EXPECT_EQ(events.calls_of("undeclare").size(), 3u);
  EXPECT_THAT(events.calls_of("free"), ElementsAre("free"));
  EXPECT_EQ(events.held(), 0u);
}

TEST_F(HandleTest, SynchronousCompletionsWithSharedProducer) {
  local_event_control_set_delivery(events.control(), LOCAL_EVENT_DELIVERY_SYNCHRONOUS);
  ConfigurationEvent *const handle = shared();
  declare(handle, "a");
  declare(handle, "b");
  configuration_event_free(handle);
  EXPECT_EQ(events.calls_of("undeclare").size(), 2u);
  // Only a handle that created its producer frees it; this one is left to TearDown.
  EXPECT_THAT(events.calls_of("free"), IsEmpty());
}

// ---- Records withdrawn before their declaration is confirmed ------------------

TEST_F(HandleTest, RecordWithdrawnWhileWaitingForReadinessIsNeverHandedOver) {
  ConfigurationEvent *const handle = owned();
  declare(handle, "a");
  declare(handle, "b");
  // Without a confirmed declaration the send can only be queued with its record, and it has to
  // vanish when the record is withdrawn.
  send(handle, "a");
  ASSERT_TRUE(configuration_event_undeclare(handle, "a", "obj", "ifc", nullptr));
  // The producer is asked to undeclare even though it was not handed the record. Identifier 0
  // stands for a record that has none yet.
  EXPECT_THAT(events.calls(), ElementsAre("new", "undeclare 0"));
  events.release_all();
  const auto declares = events.calls_of("declare");
  ASSERT_EQ(declares.size(), 1u);
  EXPECT_THAT(declares[0], testing::HasSubstr("add_key_value(service,b,4)"));
  EXPECT_THAT(events.calls_of("send"), IsEmpty());
  configuration_event_free(handle);
}

// The handle is freed while readiness is still to come. When that arrives, the withdrawn record
// must not be declared, and the producer's free has to wait for the undeclare's answer.
TEST_F(HandleTest, FreeBeforeReadinessWithdrawsPendingRecordsWithIdentifierZero) {
  ConfigurationEvent *const handle = owned();
  declare(handle, "a");
  configuration_event_free(handle);
  EXPECT_THAT(events.calls(), ElementsAre("new", "undeclare 0"));
  events.release_all();
  EXPECT_THAT(events.calls(), ElementsAre("new", "undeclare 0", "free"));
}

struct LateConfirmation {
  const char *name;
  // Decides whether readiness must be released first and whether the handle is expected to free
  // the producer at the end.
  bool shared;
  bool declared_first;  // on_declared before on_undeclared
  bool by_free;         // withdrawn by the handle's release rather than an undeclare
};

void PrintTo(const LateConfirmation &order, std::ostream *out) { *out << order.name; }

class LateConfirmationTest : public HandleTest, public testing::WithParamInterface<LateConfirmation> {};

// Withdrawn after hand-over but before confirmation: whenever the
// confirmation arrives, even after the handle is gone, it sends nothing.
TEST_P(LateConfirmationTest, SendsNothingAndTouchesNothingFreed) {
  const LateConfirmation &order = GetParam();
  ConfigurationEvent *const handle = order.shared ? shared() : owned();
  // Only readiness is released, so the declare below is handed over at once while its confirmation
  // stays held.
  if (!order.shared) events.release_first(LOCAL_EVENT_COMPLETION_READY);
  declare(handle, "a");
  configuration_event_initialize_change_string(handle);
  // Both sends wait for the confirmation, which makes them the ones a late confirmation could
  // wrongly flush.
  send(handle, "a", "queued-1");
  send(handle, "a", "queued-2");
  if (order.by_free)
    configuration_event_free(handle);
  else
    ASSERT_TRUE(configuration_event_undeclare(handle, "a", "obj", "ifc", nullptr));
  // The identifier is known from the hand-over on, so the withdrawal carries 1 here and not the 0
  // of a record still waiting for readiness.
  EXPECT_THAT(events.calls_of("undeclare"), ElementsAre("undeclare 1"));

  const auto first = order.declared_first ? LOCAL_EVENT_COMPLETION_DECLARED : LOCAL_EVENT_COMPLETION_UNDECLARED;
  const auto second = order.declared_first ? LOCAL_EVENT_COMPLETION_UNDECLARED : LOCAL_EVENT_COMPLETION_DECLARED;
  events.release_first(first);
  events.release_first(second);
  // In the by_free cases the handle was given up above and may already be gone, so it must not be
  // touched again.
  if (!order.by_free) configuration_event_free(handle);
  events.release_all();

  EXPECT_THAT(events.calls_of("prepare"), IsEmpty());
  EXPECT_THAT(events.calls_of("send"), IsEmpty());
  // An owned producer is freed exactly once in each order, a shared one not at all by the handle.
  EXPECT_THAT(events.calls_of("free"), order.shared ? testing::SizeIs(0) : testing::SizeIs(1));
}

// The eight entries cover every combination of the three flags.
INSTANTIATE_TEST_SUITE_P(
    Orders, LateConfirmationTest,
    testing::Values(LateConfirmation{"OwnedDeclaredFirst", false, true, false},
                    LateConfirmation{"OwnedUndeclaredFirst", false, false, false},
                    LateConfirmation{"OwnedByFreeDeclaredFirst", false, true, true},
                    LateConfirmation{"OwnedByFreeUndeclaredFirst", false, false, true},
                    LateConfirmation{"SharedDeclaredFirst", true, true, false},
                    LateConfirmation{"SharedUndeclaredFirst", true, false, false},
                    LateConfirmation{"SharedByFreeDeclaredFirst", true, true, true},
                    // The handle is released by the undeclare's completion; the
                    // confirmation comes after it.
                    LateConfirmation{"SharedByFreeUndeclaredFirst", true, false, true}),
    [](const testing::TestParamInfo<LateConfirmation> &info) { return std::string{info.param.name}; });

TEST_F(HandleTest, ConfirmationDeliveredInsideTheDeclareCallStillFlushes) {
  ConfigurationEvent *const handle = owned();
  declare(handle, "a");
  send(handle, "a", "early");
  // Switched only now, so that readiness is still held from the creation above. Once it is
  // released, the declare goes out and is confirmed before that call returns, and the queued send
  // must already carry identifier 1.
  local_event_control_set_delivery(events.control(), LOCAL_EVENT_DELIVERY_SYNCHRONOUS);
  events.release_first(LOCAL_EVENT_COMPLETION_READY);
  EXPECT_THAT(events.calls_of("send"), ElementsAre(testing::StartsWith("send 1 type=changed_entries id=early")));
  configuration_event_free(handle);
}

}  // namespace
