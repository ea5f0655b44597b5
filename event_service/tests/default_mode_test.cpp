// SPDX-License-Identifier: MIT
// Producers without a control: completions come from the creating thread's
// thread-default main context, in call order, never inside the asking call.
#include <gtest/gtest.h>

#include "support.h"

namespace {

using les_test::EventPtr;
using les_test::Recorder;
using Log = std::vector<std::string>;

// Makes a private context the thread default, so producers created in a test complete only when
// the test runs that context. Tests queue calls, check that the log is still empty, then drain and
// compare the order.
class DefaultMode : public ::testing::Test {
 protected:
  DefaultMode() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  // Draining first delivers the completions a test left queued, while rec_, which the callbacks
  // write to, still exists. Tests may therefore end right after free_producer().
  ~DefaultMode() override {
    drain();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void drain() {
    // FALSE makes each iteration return instead of waiting, and the loop ends when one dispatches
    // nothing. Completions queued by a callback during the drain are delivered too.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  AsyncProducer *new_producer() {
    return async_producer_new(nullptr, Recorder::ready, nullptr, &rec_);
  }
  // The declaration is freed on return, before its completion has run; the id is returned at once.
  guint32 declare(AsyncProducer *producer) {
    const auto declaration = les_test::simple_declaration();
    return async_producer_declare(producer, declaration.get(), nullptr, Recorder::declared, &rec_,
                                  nullptr);
  }
  // ASSERT_NE leaves only this helper, so a caller carries on after a failure here. The event is
  // freed on return, while its delivery still waits for the context.
  void send(AsyncProducer *producer, guint32 id) {
    const EventPtr event{async_producer_prepare_event(producer, id)};
    ASSERT_NE(event, nullptr);
    event_set_value(event.get(), "id", "a");
    async_producer_send_event(producer, event.get(), Recorder::sent, &rec_);
  }
  void free_producer(AsyncProducer *producer) {
    async_producer_free(producer, Recorder::freed, &rec_);
  }

  GMainContext *context_;
  Recorder rec_;
};

TEST_F(DefaultMode, CompletesInCallOrderFromTheContextReadyFirst) {
  AsyncProducer *const producer = new_producer();
  const guint32 first = declare(producer);
  const guint32 second = declare(producer);
  async_producer_undeclare(producer, first, Recorder::undeclared, &rec_);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // Even "ready" is missing, although the producer was created four calls earlier.
  EXPECT_TRUE(rec_.log.empty()) << "nothing may run inside the asking calls";

  drain();
  // The undeclare concerns declaration 1 but completes after "declared 2", because the order
  // follows the calls and not the ids.
  EXPECT_EQ(rec_.take(), (Log{"ready", "declared 1", "declared 2", "undeclared"}));

  send(producer, second);
  free_producer(producer);
  EXPECT_TRUE(rec_.log.empty());
  drain();
  EXPECT_EQ(rec_.take(), (Log{"sent 2", "freed"}));
  EXPECT_FALSE(g_main_context_pending(context_)) << "a freed producer leaves no source behind";
}

TEST_F(DefaultMode, DispatchesOnlyFromTheContextCurrentAtCreation) {
  AsyncProducer *const producer = new_producer();
  GMainContext *const other = g_main_context_new();
  // Declare and free are both called with this second context as the thread default, so a producer
  // that looked up the context at each call would complete on the wrong one.
  g_main_context_push_thread_default(other);
  declare(producer);
  while (g_main_context_iteration(other, FALSE)) {
  }
  // Running the other context until it was idle delivered nothing; the completions wait in the one
  // that was current at creation.
  EXPECT_TRUE(rec_.log.empty());
  free_producer(producer);
  g_main_context_pop_thread_default(other);
  g_main_context_unref(other);

  drain();
  EXPECT_EQ(rec_.take(), (Log{"ready", "declared 1", "freed"}));
}

TEST_F(DefaultMode, IdsArePerProducerAndNeverReused) {
  AsyncProducer *const a = new_producer();
  AsyncProducer *const b = new_producer();
  EXPECT_EQ(declare(a), 1u);
  EXPECT_EQ(declare(b), 1u);
  async_producer_undeclare(a, 1, Recorder::undeclared, &rec_);
  // Gives 2 and not 1, although 1 has just been withdrawn.
  EXPECT_EQ(declare(a), 2u);
  free_producer(a);
  free_producer(b);
}

TEST_F(DefaultMode, FreeDeliversOwedCompletionsThenFreedLast) {
  AsyncProducer *const producer = new_producer();
  drain();
  const guint32 id = declare(producer);
  drain();
  send(producer, id);
  // Takes id 2, so the declare made after the free below gets 3.
  declare(producer);
  async_producer_undeclare(producer, id, Recorder::undeclared, &rec_);
  free_producer(producer);
  EXPECT_EQ(declare(producer), 3u) << "until its freed callback a closing producer still answers";
  drain();
  // "sent 1" succeeds because the send was asked before the undeclare. "declared 3" was asked
  // after the free and still comes before "freed".
  EXPECT_EQ(rec_.take(),
            (Log{"ready", "declared 1", "sent 1", "declared 2", "undeclared", "declared 3", "freed"}));
  EXPECT_EQ(declare(producer), 0u) << "after it the pointer is unknown";
}

// Undeclares that must fail: the id is 0, withdrawn, or was never given.
class UnknownUndeclare : public DefaultMode, public ::testing::WithParamInterface<int> {};

TEST_P(UnknownUndeclare, CompletesWithUnknownDeclaration) {
  AsyncProducer *const producer = new_producer();
  const guint32 id = declare(producer);
  // Withdraws the id without a callback, so this first undeclare leaves no entry in the log.
  async_producer_undeclare(producer, id, nullptr, nullptr);
  // Index 0 is the id that is never given, index 1 the one just withdrawn, and index 2 one this
  // producer has not reached.
  const guint32 asked[] = {0, id, 7};
  async_producer_undeclare(producer, asked[GetParam()], Recorder::undeclared, &rec_);
  free_producer(producer);
  drain();
  EXPECT_EQ(rec_.take(), (Log{"ready", "declared 1", "undeclared error unknown", "freed"}));
}

INSTANTIATE_TEST_SUITE_P(Ids, UnknownUndeclare, ::testing::Values(0, 1, 2));

TEST_F(DefaultMode, PreparesOnlyForDeclaredLiveIds) {
  AsyncProducer *const producer = new_producer();
  const guint32 id = declare(producer);
  // The id is already known to the caller, but it cannot be used until its completion has been
  // delivered.
  EXPECT_EQ(async_producer_prepare_event(producer, id), nullptr) << "before on_declared";
  drain();
  EXPECT_EQ(async_producer_prepare_event(producer, 0), nullptr);
  EXPECT_EQ(async_producer_prepare_event(producer, id + 1), nullptr);
  EventPtr event{async_producer_prepare_event(producer, id)};
  EXPECT_NE(event, nullptr);

  // The other producer has a declaration 1 too, yet the event is not its own.
  AsyncProducer *const other = new_producer();
  declare(other);
  drain();
  // An event is tied to its producer and not just to an id: both producers have a live declaration
  // 1, and the send still fails.
  async_producer_send_event(other, event.get(), Recorder::sent, &rec_);
  free_producer(other);
  drain();
  EXPECT_EQ(rec_.take(),
            (Log{"ready", "declared 1", "ready", "declared 1", "sent 1 error unknown", "freed"}));

  async_producer_undeclare(producer, id, nullptr, nullptr);
  EXPECT_EQ(async_producer_prepare_event(producer, id), nullptr) << "after undeclare";
  // The event was prepared while its declaration was live, so this shows that the id is checked
  // again when sending.
  async_producer_send_event(producer, event.get(), Recorder::sent, &rec_);
  free_producer(producer);
  drain();
  EXPECT_EQ(rec_.take(), (Log{"sent 1 error unknown", "freed"}));
}

TEST_F(DefaultMode, RefusesNullAndUnknownProducers) {
  const les_test::CriticalCounter criticals;
  AsyncProducer *const freed = new_producer();
  free_producer(freed);
  drain();
  // Discards "ready" and "freed", so that the log can be required to stay empty below.
  rec_.take();
  const auto declaration = les_test::simple_declaration();
  // Makes the same five calls on a null pointer and on a producer whose freed callback has run.
  // None of the ten may complete, whereas a live producer given a null event does call back.
  for (AsyncProducer *const producer : {static_cast<AsyncProducer *>(nullptr), freed}) {
    EXPECT_EQ(async_producer_declare(producer, declaration.get(), nullptr, Recorder::declared,
                                     &rec_, nullptr),
              0u);
    EXPECT_EQ(async_producer_prepare_event(producer, 1), nullptr);
    async_producer_undeclare(producer, 1, Recorder::undeclared, &rec_);
    async_producer_send_event(producer, nullptr, Recorder::sent, &rec_);
    async_producer_free(producer, Recorder::freed, &rec_);
  }
  drain();
  EXPECT_TRUE(rec_.log.empty());
  EXPECT_EQ(criticals.count(), 3) << "NULL producers are caller bugs worth a critical";
}

TEST_F(DefaultMode, RefusedDeclarationsGiveZeroAndNoCallback) {
  AsyncProducer *const producer = new_producer();
  // Has a valid layout but no keys, which is enough for a declare to be refused.
  const les_test::DeclarationPtr empty{event_declaration_new(EVENT_DECLARATION_LAYOUT_V1)};
  EXPECT_EQ(async_producer_declare(producer, nullptr, nullptr, Recorder::declared, &rec_, nullptr),
            0u);
  EXPECT_EQ(
      async_producer_declare(producer, empty.get(), nullptr, Recorder::declared, &rec_, nullptr),
      0u);
  EXPECT_EQ(declare(producer), 1u) << "refusals use up no id";
  free_producer(producer);
  drain();
  EXPECT_EQ(rec_.take(), (Log{"ready", "declared 1", "freed"}));
}

TEST_F(DefaultMode, SendingANullEventStillCompletes) {
  AsyncProducer *const producer = new_producer();
  // With no event there is no declaration id to report, so the completion carries 0 with the
  // error.
  async_producer_send_event(producer, nullptr, Recorder::sent, &rec_);
  free_producer(producer);
  drain();
  EXPECT_EQ(rec_.take(), (Log{"ready", "sent 0 error unknown", "freed"}));
}

// A callback that frees its own producer while more completions are queued.
struct SelfFreeing {
  Recorder rec;
  static void on_declared(AsyncProducer *producer, gpointer data, guint32 id) {
    auto &self = *static_cast<SelfFreeing *>(data);
    Recorder::declared(producer, &self.rec, id);
    // Frees only for the first id, as this callback runs once for each declare and the producer
    // must be freed once.
    if (id == 1) async_producer_free(producer, Recorder::freed, &self.rec);
  }
};

TEST_F(DefaultMode, CallbackMayFreeItsOwnProducer) {
  SelfFreeing self;
  AsyncProducer *const producer = async_producer_new(nullptr, nullptr, nullptr, nullptr);
  const auto declaration = les_test::simple_declaration();
  // Both declares are queued before the context runs, so the second completion is still owed when
  // the first callback frees the producer.
  for (int i = 0; i < 2; ++i) {
    async_producer_declare(producer, declaration.get(), nullptr, SelfFreeing::on_declared, &self,
                           nullptr);
  }
  drain();
  // "declared 2" comes after the free was asked for, and "freed" is still last.
  EXPECT_EQ(self.rec.take(), (Log{"declared 1", "declared 2", "freed"}));
}

TEST_F(DefaultMode, ReceiversGetTheEventJustBeforeOnSent) {
  const les_test::ServicePtr service{local_event_service_new()};
  const guint subscription =
      local_event_service_subscribe(service.get(), Recorder::received, &rec_);
  AsyncProducerCreationArg arg{service.get(), nullptr, nullptr};
  AsyncProducer *const producer = async_producer_new(&arg, Recorder::ready, nullptr, &rec_);
  const guint32 id = declare(producer);
  drain();
  send(producer, id);
  send(producer, id);
  // Neither send has reached the receiver yet: without a control, delivery waits for the context
  // just as completions do.
  EXPECT_EQ(rec_.take(), (Log{"ready", "declared 1"}));
  drain();
  // The entries alternate, so each event is delivered together with its own completion; the
  // receiver does not get both events before the first "sent 1".
  EXPECT_EQ(rec_.take(), (Log{"received 1", "sent 1", "received 1", "sent 1"}));
  local_event_service_unsubscribe(service.get(), subscription);
  free_producer(producer);
}

}  // namespace

namespace {

// Runs a producer's whole life on its own thread and main context.
struct Worker {
  GThread *thread = nullptr;  // set by the worker itself
  std::vector<std::string> log;
  bool freed = false;

  // Compares the running thread with the worker's, so a callback dispatched from the wrong thread
  // shows up as "elsewhere" in the log.
  void note(const char *what) {
    log.push_back(std::string{what} + (g_thread_self() == thread ? " on worker" : " elsewhere"));
  }
  static void on_ready(AsyncProducer *, gpointer self) {
    static_cast<Worker *>(self)->note("ready");
  }
  static void on_freed(AsyncProducer *, gpointer self) {
    static_cast<Worker *>(self)->note("freed");
    // Ends the loop in run(). A plain bool is enough as long as the callback runs inside that
    // loop's own iterations.
    static_cast<Worker *>(self)->freed = true;
  }
  static gpointer run(gpointer self) {
    auto &worker = *static_cast<Worker *>(self);
    // Set here because the new thread may already be running before g_thread_new() returns its
    // handle to the creator.
    worker.thread = g_thread_self();
    GMainContext *const context = g_main_context_new();
    // Has to come before the producer is created, since that is when the producer picks its
    // context.
    g_main_context_push_thread_default(context);
    AsyncProducer *const producer = async_producer_new(nullptr, on_ready, nullptr, self);
    // Freed before the context has run even once; "ready" is still owed and comes first.
    async_producer_free(producer, on_freed, self);
    while (!worker.freed) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return nullptr;
  }
};

TEST(DefaultModeThreads, CompletesOnTheCreatingThreadsContext) {
  Worker worker;
  // Joining waits for the worker to finish, so its log can be read afterwards without a lock.
  g_thread_join(g_thread_new("producer", Worker::run, &worker));
  EXPECT_EQ(worker.log, (std::vector<std::string>{"ready on worker", "freed on worker"}));
}

}  // namespace
