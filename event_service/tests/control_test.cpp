// SPDX-License-Identifier: MIT
// Producers under a control: held and synchronous delivery, injected
// failures, the journal, and callbacks that re-enter the service.
#include <gtest/gtest.h>

#include "support.h"

namespace {

using les_test::ControlPtr;
using les_test::EventPtr;
using les_test::Recorder;
using Log = std::vector<std::string>;

// Each test gets its own control, starting in held mode, so a callback runs only once the test
// releases its completion or switches to synchronous delivery. Tests drive producers through the
// helpers and compare two views: the Recorder's log of delivered callbacks and held(), the queue
// of those still waiting. Producers have no service unless a test sets arg_.service before
// creating them.
class Controlled : public ::testing::Test {
 protected:
  // The recorder's address is the callback data, so rec has to outlive every completion still to
  // be delivered for this producer.
  AsyncProducer *new_producer(Recorder &rec) {
    return async_producer_new(&arg_, Recorder::ready, nullptr, &rec);
  }
  // Returns the new id at once, even while its declared completion is held. The local declaration
  // goes away on return, so a later release must not depend on it.
  static guint32 declare(AsyncProducer *producer, Recorder &rec) {
    const auto declaration = les_test::simple_declaration();
    return async_producer_declare(producer, declaration.get(), nullptr, Recorder::declared, &rec,
                                  nullptr);
  }
  // Works only for an id whose declared completion has been delivered, since preparing is refused
  // before that. The ASSERT leaves just this helper, so a calling test carries on after the
  // failure. The event is released on return, though its sent completion may still be held.
  static void send(AsyncProducer *producer, guint32 id, Recorder &rec) {
    const EventPtr event{async_producer_prepare_event(producer, id)};
    ASSERT_NE(event, nullptr);
    async_producer_send_event(producer, event.get(), Recorder::sent, &rec);
  }
  std::string describe(guint index) const {
    const les_test::CharPtr line{local_event_control_describe_call(control_.get(), index)};
    return line ? line.get() : "<none>";
  }
  // Lists the waiting completions in queue order as "kind id". Ready and freed belong to no
  // declaration and show id 0.
  Log held() const {
    // Indexed directly by the held kind, so the order has to match that enum's values, and a new
    // kind needs an entry here or the lookup runs past the end.
    static const char *const kinds[] = {"ready", "declared", "undeclared", "sent", "freed"};
    Log out;
    for (guint i = 0; i < local_event_control_held_count(control_.get()); ++i) {
      out.push_back(std::string{kinds[local_event_control_held_kind(control_.get(), i)]} + " " +
                    std::to_string(local_event_control_held_declaration_id(control_.get(), i)));
    }
    return out;
  }

  // Has to stay above arg_: members are initialized in declaration order, and arg_ reads
  // control_.get().
  ControlPtr control_{local_event_control_new(LOCAL_EVENT_DELIVERY_HELD)};
  AsyncProducerCreationArg arg_{nullptr, control_.get(), nullptr};
};

TEST_F(Controlled, HeldCompletionsWaitAndReleaseByIndexInAnyOrder) {
  Recorder rec;
  AsyncProducer *const producer = new_producer(rec);
  for (int i = 0; i < 3; ++i) declare(producer, rec);
  EXPECT_TRUE(rec.log.empty());
  EXPECT_EQ(held(), (Log{"ready 0", "declared 1", "declared 2", "declared 3"}));
  EXPECT_EQ(local_event_control_held_producer(control_.get(), 1), producer);

  EXPECT_TRUE(local_event_control_release(control_.get(), 2));
  EXPECT_EQ(rec.take(), (Log{"declared 2"})) << "not even ready has to come first";
  // Releasing closes the gap, so indexes shift. After "declared 2" leaves, the queue is ready,
  // declared 1, declared 3, and index 2 now means declared 3. The two releases of index 0 below
  // then give ready and declared 1.
  EXPECT_TRUE(local_event_control_release(control_.get(), 2));
  EXPECT_TRUE(local_event_control_release(control_.get(), 0));
  EXPECT_TRUE(local_event_control_release(control_.get(), 0));
  EXPECT_EQ(rec.take(), (Log{"declared 3", "ready", "declared 1"}));
  // With nothing held, release and drop report FALSE.
  EXPECT_FALSE(local_event_control_release(control_.get(), 0));
  EXPECT_FALSE(local_event_control_drop(control_.get(), 0));

  async_producer_free(producer, Recorder::freed, &rec);
  EXPECT_EQ(local_event_control_release_all(control_.get()), 1u);
  EXPECT_EQ(rec.take(), (Log{"freed"}));
}

TEST_F(Controlled, ReleasingFreedDeliversOnlyItsProducersEarlierCompletions) {
  Recorder a;
  Recorder b;
  AsyncProducer *const pa = new_producer(a);
  AsyncProducer *const pb = new_producer(b);
  declare(pa, a);
  declare(pb, b);
  async_producer_free(pa, Recorder::freed, &a);
  // Both producers share one queue, ordered by the causing calls, while ids count per producer,
  // hence two entries "declared 1".
  EXPECT_EQ(held(), (Log{"ready 0", "ready 0", "declared 1", "declared 1", "freed 0"}));

  // Index 4 is pa's freed. Its earlier entries at 0 and 2 are delivered first, so that freed stays
  // a producer's last callback, and pb's entries at 1 and 3 remain.
  EXPECT_TRUE(local_event_control_release(control_.get(), 4));
  EXPECT_EQ(a.take(), (Log{"ready", "declared 1", "freed"}));
  EXPECT_TRUE(b.log.empty());
  EXPECT_EQ(held(), (Log{"ready 0", "declared 1"}));
  async_producer_free(pb, Recorder::freed, &b);
  local_event_control_release_all(control_.get());
  EXPECT_EQ(b.take(), (Log{"ready", "declared 1", "freed"}));
}

// A late declared completion of a withdrawn declaration still comes.
TEST_F(Controlled, UndeclaredMayBeReleasedBeforeItsDeclared) {
  Recorder rec;
  AsyncProducer *const producer = new_producer(rec);
  // Takes ready out of the queue, so the two declared completions sit at 0 and 1 and the
  // undeclared one at 2.
  local_event_control_release(control_.get(), 0);
  declare(producer, rec);
  declare(producer, rec);
  async_producer_undeclare(producer, 2, Recorder::undeclared, &rec);
  EXPECT_TRUE(local_event_control_release(control_.get(), 2));
  EXPECT_EQ(rec.take(), (Log{"ready", "undeclared"}));
  async_producer_free(producer, Recorder::freed, &rec);
  local_event_control_release_all(control_.get());
  EXPECT_EQ(rec.take(), (Log{"declared 1", "declared 2", "freed"}));
}

// Sends from its on_declared, so release_all meets completions caused meanwhile.
struct Chaining {
  Recorder rec;
  // The callback data is the Chaining object, not its recorder, so the recorder is passed on
  // explicitly. The id can already be prepared inside its own on_declared. Sending before freeing
  // queues sent ahead of freed.
  static void on_declared(AsyncProducer *producer, gpointer data, guint32 id) {
    auto &self = *static_cast<Chaining *>(data);
    Recorder::declared(producer, &self.rec, id);
    const EventPtr event{async_producer_prepare_event(producer, id)};
    async_producer_send_event(producer, event.get(), Recorder::sent, &self.rec);
    async_producer_free(producer, Recorder::freed, &self.rec);
  }
};

TEST_F(Controlled, ReleaseAllDeliversCompletionsCausedMeanwhile) {
  Chaining chain;
  AsyncProducer *const producer = new_producer(chain.rec);
  const auto declaration = les_test::simple_declaration();
  async_producer_declare(producer, declaration.get(), nullptr, Chaining::on_declared, &chain,
                         nullptr);
  // Two completions are held at the start, ready and declared 1. The callback adds sent 1 and
  // freed during the run, and the returned count includes them.
  EXPECT_EQ(local_event_control_release_all(control_.get()), 4u);
  EXPECT_EQ(chain.rec.take(), (Log{"ready", "declared 1", "sent 1", "freed"}));
  EXPECT_EQ(local_event_control_held_count(control_.get()), 0u);
}

TEST_F(Controlled, DroppedCompletionsNeverComeAndLeakNothing) {
  const les_test::ServicePtr service{local_event_service_new()};
  Recorder rec;
  local_event_service_subscribe(service.get(), Recorder::received, &rec);
  // Set before new_producer, which passes arg_ to the creation call.
  arg_.service = service.get();
  AsyncProducer *const producer = new_producer(rec);
  const guint32 kept = declare(producer, rec);
  declare(producer, rec);
  local_event_control_release_all(control_.get());
  send(producer, kept, rec);
  // Makes the held undeclared completion a failed one, so that dropping also covers a completion
  // that carries an error.
  local_event_control_fail_undeclares(control_.get(), 1);
  async_producer_undeclare(producer, kept, Recorder::undeclared, &rec);
  async_producer_free(producer, Recorder::freed, &rec);
  EXPECT_EQ(held(), (Log{"sent 1", "undeclared 1", "freed 0"}));

  // Each drop moves the next entry to index 0.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(local_event_control_drop(control_.get(), 0));
  EXPECT_EQ(rec.take(), (Log{"ready", "declared 1", "declared 2"}))
      << "no receiver, on_sent, on_undeclared or on_freed for dropped completions";
}

TEST_F(Controlled, DroppedDeclaredLeavesTheDeclarationUnpreparable) {
  Recorder rec;
  AsyncProducer *const producer = new_producer(rec);
  const guint32 id = declare(producer, rec);
  // Index 0 is ready and index 1 the declared completion. An id becomes usable when that
  // completion is delivered, not when declare returns it, so after the drop preparing keeps
  // returning null.
  EXPECT_TRUE(local_event_control_drop(control_.get(), 1));
  local_event_control_release_all(control_.get());
  EXPECT_EQ(async_producer_prepare_event(producer, id), nullptr);
  async_producer_free(producer, Recorder::freed, &rec);
  local_event_control_release_all(control_.get());
  EXPECT_EQ(rec.take(), (Log{"ready", "freed"}));
}

TEST_F(Controlled, SynchronousDeliveryRunsInsideTheCausingCall) {
  local_event_control_set_delivery(control_.get(), LOCAL_EVENT_DELIVERY_SYNCHRONOUS);
  Recorder rec;
  AsyncProducer *const producer = new_producer(rec);
  EXPECT_EQ(rec.take(), (Log{"ready"}));
  const guint32 id = declare(producer, rec);
  EXPECT_EQ(rec.take(), (Log{"declared 1"}));
  send(producer, id, rec);
  EXPECT_EQ(rec.take(), (Log{"sent 1"}));
  async_producer_undeclare(producer, id, Recorder::undeclared, &rec);
  EXPECT_EQ(rec.take(), (Log{"undeclared"}));
  async_producer_free(producer, Recorder::freed, &rec);
  EXPECT_EQ(rec.take(), (Log{"freed"}));
  EXPECT_EQ(local_event_control_held_count(control_.get()), 0u);
}

TEST_F(Controlled, SwitchingToSynchronousKeepsHeldOnesAndFreeDeliversThemFirst) {
  Recorder rec;
  AsyncProducer *const producer = new_producer(rec);
  declare(producer, rec);
  // The switch affects only completions caused from now on. Declared 2 therefore overtakes ready
  // and declared 1, which stay queued until the free delivers them ahead of its own freed.
  local_event_control_set_delivery(control_.get(), LOCAL_EVENT_DELIVERY_SYNCHRONOUS);
  declare(producer, rec);
  EXPECT_EQ(rec.take(), (Log{"declared 2"}));
  EXPECT_EQ(held(), (Log{"ready 0", "declared 1"}));
  async_producer_free(producer, Recorder::freed, &rec);
  EXPECT_EQ(rec.take(), (Log{"ready", "declared 1", "freed"}));
}

// The name becomes the test's suffix, inject is the control function that sets how many operations
// fail, and expected is the whole log after the injection.
struct InjectedCase {
  const char *name;
  void (*inject)(LocalEventControl *, guint);
  Log expected;
};

// Controlled already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Injected : public Controlled, public ::testing::WithParamInterface<InjectedCase> {};

// Runs the same script each time: two prepares with sends, then two undeclares.
TEST_P(Injected, FailsTheNextCountOperationsOnly) {
  const les_test::ServicePtr service{local_event_service_new()};
  Recorder rec;
  local_event_service_subscribe(service.get(), Recorder::received, &rec);
  arg_.service = service.get();
  local_event_control_set_delivery(control_.get(), LOCAL_EVENT_DELIVERY_SYNCHRONOUS);
  AsyncProducer *const producer = new_producer(rec);
  const guint32 id = declare(producer, rec);
  // Discards ready and declared 1, so the expected logs start at the injection.
  rec.take();
  // One failure against two attempts of each operation shows both the failure and the return to
  // normal.
  GetParam().inject(control_.get(), 1);
  for (int i = 0; i < 2; ++i) {
    const EventPtr event{async_producer_prepare_event(producer, id)};
    // Delivery is synchronous, so this marker lands in the log just before the callbacks of the
    // send that follows.
    rec.log.push_back(event ? "prepared" : "not prepared");
    if (event) async_producer_send_event(producer, event.get(), Recorder::sent, &rec);
  }
  // Both calls withdraw the same id. The second reports an unknown declaration unless the first
  // one failed.
  for (int i = 0; i < 2; ++i) async_producer_undeclare(producer, id, Recorder::undeclared, &rec);
  // Without a callback the free logs nothing, so no expected log ends in "freed".
  async_producer_free(producer, nullptr, nullptr);
  EXPECT_EQ(rec.take(), GetParam().expected);
}

// A refused prepare leaves nothing to send, so that case has a single received and sent pair. A
// failed send still calls on_sent, with the error, but the subscriber receives nothing for it.
INSTANTIATE_TEST_SUITE_P(
    Failures, Injected,
    ::testing::Values(InjectedCase{"prepares",
                                   local_event_control_fail_prepares,
                                   {"not prepared", "prepared", "received 1", "sent 1",
                                    "undeclared", "undeclared error unknown"}},
                      InjectedCase{"sends",
                                   local_event_control_fail_sends,
                                   {"prepared", "sent 1 error injected", "prepared", "received 1",
                                    "sent 1", "undeclared", "undeclared error unknown"}},
                      // The failed withdrawal leaves the declaration live, so the retry succeeds.
                      InjectedCase{"undeclares",
                                   local_event_control_fail_undeclares,
                                   {"prepared", "received 1", "sent 1", "prepared", "received 1",
                                    "sent 1", "undeclared error injected", "undeclared"}}),
    [](const auto &info) { return std::string{info.param.name}; });

TEST_F(Controlled, JournalDescribesEveryCallInOrder) {
  Recorder rec;
  AsyncProducer *const producer = new_producer(rec);
  const les_test::DeclarationPtr d{event_declaration_new(EVENT_DECLARATION_LAYOUT_V1)};
  event_declaration_add_key_value(d.get(), "topic0", "Device", EVENT_VALUE_TYPE_STRING);
  event_declaration_set_name_space(d.get(), "topic0", "tns1");
  event_declaration_add_key_value(d.get(), "topic1", "Configuration", EVENT_VALUE_TYPE_STRING);
  event_declaration_add_key_tag(d.get(), "topic1", "isApplicationData");
  event_declaration_set_nice_names(d.get(), "topic1", nullptr, "Configuration");
  event_declaration_add_key(d.get(), "id", EVENT_VALUE_TYPE_STRING);
  event_declaration_add_key(d.get(), "type", EVENT_VALUE_TYPE_STRING);
  const guint32 id =
      async_producer_declare(producer, d.get(), nullptr, Recorder::declared, &rec, nullptr);
  // A null declaration gets id 0 and is journaled as "declare 0".
  async_producer_declare(producer, nullptr, nullptr, Recorder::declared, &rec, nullptr);
  // Refused because declared 1 is still held; the journal keeps refused prepares too.
  async_producer_prepare_event(producer, id);
  local_event_control_release_all(control_.get());
  const EventPtr event{async_producer_prepare_event(producer, id)};
  event_set_value(event.get(), "type", "changed_entries");
  event_set_value(event.get(), "id", "old");
  // Setting a key again replaces its value and keeps its place after "type". The undeclared key
  // "configuration" below leaves no trace in the journaled send.
  event_set_value(event.get(), "id", "a");
  event_set_value(event.get(), "configuration", "ignored");
  async_producer_send_event(producer, event.get(), Recorder::sent, &rec);
  // No declaration has id 3, yet the call is journaled all the same.
  async_producer_undeclare(producer, 3, Recorder::undeclared, &rec);
  async_producer_free(producer, Recorder::freed, &rec);
  local_event_control_release_all(control_.get());

  // The declare entry replays the calls that built the declaration, with value types as numbers (4
  // for a string) and a null argument written as NULL.
  const Log expected{
      "new",
      "declare 1 new(1) add_key_value(topic0,Device,4) set_name_space(topic0,tns1) "
      "add_key_value(topic1,Configuration,4) add_key_tag(topic1,isApplicationData) "
      "set_nice_names(topic1,NULL,Configuration) add_key(id,4) add_key(type,4)",
      "declare 0",
      "prepare 1 refused",
      "prepare 1",
      "send 1 type=changed_entries id=a",
      "undeclare 3",
      "free",
  };
  // An ASSERT, because the lookups below rely on fixed positions: 1 is the first declare and 5 the
  // send.
  ASSERT_EQ(local_event_control_call_count(control_.get()), expected.size());
  for (guint i = 0; i < expected.size(); ++i) EXPECT_EQ(describe(i), expected[i]);
  EXPECT_EQ(describe(static_cast<guint>(expected.size())), "<none>");

  const LocalEventCall *const send_call = local_event_control_call(control_.get(), 5);
  ASSERT_NE(send_call, nullptr);
  // The producer has been freed by now, so its pointer serves only as an identity and must not be
  // dereferenced.
  EXPECT_EQ(send_call->producer, producer);
  ASSERT_EQ(send_call->n_values, 2u);
  EXPECT_STREQ(send_call->values[1].key, "id");
  EXPECT_STREQ(send_call->values[1].value, "a");
  const LocalEventCall *const declare_call = local_event_control_call(control_.get(), 1);
  ASSERT_EQ(declare_call->n_ops, 8u);
  // Operation 0 is the declaration's creation, which makes set_nice_names number 5. Its missing
  // argument is kept as a real null here, not as the text "NULL".
  EXPECT_EQ(declare_call->ops[5].first, nullptr);
  EXPECT_STREQ(declare_call->ops[5].second, "Configuration");

  local_event_control_clear_calls(control_.get());
  EXPECT_EQ(local_event_control_call_count(control_.get()), 0u);
}

TEST_F(Controlled, JournalSwitchedOffRecordsNothingAndKeepsWhatItHas) {
  Recorder rec;
  AsyncProducer *const producer = new_producer(rec);
  // Only recording stops: the declare, prepare and send below still work and complete, as the
  // recorder's log shows, but leave no journal entries.
  local_event_control_set_journal(control_.get(), FALSE);
  const guint32 id = declare(producer, rec);
  local_event_control_release_all(control_.get());
  send(producer, id, rec);
  local_event_control_set_journal(control_.get(), TRUE);
  async_producer_free(producer, Recorder::freed, &rec);
  local_event_control_release_all(control_.get());

  ASSERT_EQ(local_event_control_call_count(control_.get()), 2u);
  EXPECT_EQ(describe(0), "new");
  EXPECT_EQ(describe(1), "free");
  EXPECT_EQ(rec.log, (Log{"ready", "declared " + std::to_string(id), "sent " + std::to_string(id), "freed"}));
}

// Frees the control from on_freed while release_all is still running.
struct ControlOwner {
  LocalEventControl *control;
  Recorder rec;
  static void on_freed(AsyncProducer *producer, gpointer data) {
    auto &self = *static_cast<ControlOwner *>(data);
    Recorder::freed(producer, &self.rec);
    local_event_control_free(self.control);
  }
};

TEST_F(Controlled, OnFreedMayFreeTheControlDuringReleaseAll) {
  // The fixture gives up ownership, since on_freed frees the control; otherwise it would be freed
  // a second time at teardown.
  ControlOwner owner{control_.release(), {}};
  arg_.control = owner.control;
  AsyncProducer *const producer = new_producer(owner.rec);
  async_producer_free(producer, ControlOwner::on_freed, &owner);
  // The control is gone before this call returns, so release_all has to finish and return its
  // count without touching it. Nothing may use owner.control afterwards.
  EXPECT_EQ(local_event_control_release_all(owner.control), 2u);
  EXPECT_EQ(owner.rec.take(), (Log{"ready", "freed"}));
}

// Releases another producer's completions and frees itself from on_ready.
struct Meddler {
  LocalEventControl *control;
  Recorder rec;
  // Freeing itself first queues its own freed behind the other producer's entries. The loop then
  // releases from the front until it meets that entry, which is left for the test to release.
  static void on_ready(AsyncProducer *producer, gpointer data) {
    auto &self = *static_cast<Meddler *>(data);
    Recorder::ready(producer, &self.rec);
    async_producer_free(producer, Recorder::freed, &self.rec);
    while (local_event_control_held_count(self.control) > 0 &&
           local_event_control_held_producer(self.control, 0) != producer) {
      local_event_control_release(self.control, 0);
    }
  }
};

TEST_F(Controlled, CallbacksMayReleaseOthersAndFreeThemselves) {
  Meddler meddler{control_.get(), {}};
  Recorder other;
  AsyncProducer *const meddling = async_producer_new(&arg_, Meddler::on_ready, nullptr, &meddler);
  AsyncProducer *const quiet = new_producer(other);
  declare(quiet, other);
  async_producer_free(quiet, Recorder::freed, &other);
  EXPECT_EQ(async_producer_declare(meddling, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);

  // The queue starts as meddling's ready, then quiet's ready, declared 1 and freed. This single
  // release runs the first, whose callback delivers the other three from within and leaves only
  // meddling's freed.
  EXPECT_TRUE(local_event_control_release(control_.get(), 0));
  EXPECT_EQ(meddler.rec.take(), (Log{"ready"}));
  EXPECT_EQ(other.take(), (Log{"ready", "declared 1", "freed"}));
  EXPECT_EQ(held(), (Log{"freed 0"}));
  local_event_control_release_all(control_.get());
  EXPECT_EQ(meddler.rec.take(), (Log{"freed"}));
}

TEST_F(Controlled, ProducersOutlivingTheirControlFallBackToTheMainContext) {
  GMainContext *const context = g_main_context_new();
  // Pushed before any producer call, so that the fallback deliveries go to this private context,
  // which the loop below can run to the end.
  g_main_context_push_thread_default(context);
  Recorder rec;
  AsyncProducer *const producer = new_producer(rec);
  // Destroys the control while ready is still held, so that completion is lost. Only what the
  // later calls cause reaches the context.
  control_.reset();
  declare(producer, rec);
  async_producer_free(producer, Recorder::freed, &rec);
  // Iterates without blocking and stops once a pass dispatches nothing.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  EXPECT_EQ(rec.take(), (Log{"declared 1", "freed"})) << "held ones go with the control";
}

}  // namespace
