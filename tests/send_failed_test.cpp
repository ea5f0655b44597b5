// SPDX-License-Identifier: MIT
// The handler of failed sends on the in-process event service: which sends
// it hears of, in which order, and what freeing, replacing and re-entering
// do to it.
#include "support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <random>

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing_support::Controlled;

namespace {

// The inner parentheses build a std::string first, since two plain C strings cannot be added. Code
// 2 of a domain gives "DOMAIN:2", so one comparison covers both domain and code.
std::string error_text(GQuark domain, int code) { return g_quark_to_string(domain) + (":" + std::to_string(code)); }

// Each call as one line, "report SERVICE OBJECT INTERFACE ID DOMAIN:CODE"
// or "destroy", in the order they came.
struct Recorder {
  std::vector<std::string> log;
  // Called once the report's own line is in the log, so an expectation inside it already sees that
  // line.
  std::function<void(ConfigurationEvent *, const std::string &id)> inside;  // runs in each report

  // The handle gets a plain pointer to this recorder, which must therefore stay alive and in place
  // until "destroy" is logged. That can be well after the handle is freed.
  void attach(ConfigurationEvent *handle) {
    configuration_event_set_send_failed_handler(handle, on_failed, this, on_destroy);
  }
  // Leaves "destroy" out, for checks made when the handler may or may not have been let go of yet.
  std::vector<std::string> reports() const {
    std::vector<std::string> reports;
    for (const auto &line : log)
      if (line != "destroy") reports.push_back(line);
    return reports;
  }
  long destroyed() const { return std::count(log.begin(), log.end(), "destroy"); }

  static void on_failed(ConfigurationEvent *handle, const gchar *service, const gchar *object,
                        const gchar *interface, const gchar *id, const GError *error, gpointer self) {
    auto &recorder = *static_cast<Recorder *>(self);
    recorder.log.push_back(std::string{"report "} + service + " " + object + " " + interface + " " + id + " " +
                           error_text(error->domain, error->code));
    // The id becomes a std::string of its own before the call, so it stays valid even if the
    // callback frees the handle.
    if (recorder.inside) recorder.inside(handle, id);
  }
  // Shares the log with the reports, so a test can also see that no report follows the letting go.
  static void on_destroy(gpointer self) { static_cast<Recorder *>(self)->log.push_back("destroy"); }
};

// The reasons a send is reported here: the producer completes it with an error, its queued event
// cannot be prepared, or its record is withdrawn while it is still queued.
const std::string injected = error_text(LOCAL_EVENT_SERVICE_ERROR, LOCAL_EVENT_SERVICE_ERROR_INJECTED);
const std::string not_prepared = error_text(CONFIGURATION_EVENT_ERROR, CONFIGURATION_EVENT_ERROR_FAILED);
const std::string withdrawn = error_text(CONFIGURATION_EVENT_ERROR, CONFIGURATION_EVENT_ERROR_NOT_FOUND);

// Must match the line built by on_failed word for word: report("b") is "report svc obj ifc b "
// followed by the injected error.
std::string report(const std::string &id, const std::string &error = injected, const std::string &service = "svc") {
  return "report " + service + " obj ifc " + id + " " + error;
}

class SendFailedTest : public testing::Test {
 protected:
  explicit SendFailedTest(LocalEventDelivery delivery = LOCAL_EVENT_DELIVERY_HELD) : events{delivery} {}
  void SetUp() override {
    producer = events.new_shared_producer();
    handle = configuration_event_new(nullptr, producer);
    ASSERT_TRUE(configuration_event_declare(handle, "svc", "obj", "ifc", nullptr));
    // Confirms the record, so that later sends to "svc" go straight to the producer instead of
    // being queued.
    events.release_all();
    recorder.attach(handle);
  }
  void TearDown() override {
    if (handle != nullptr) configuration_event_free(handle);
    // Sends may still be outstanding after the free, and the handler is kept until they complete.
    // They have to be released before "destroy" is counted, and before the producer that the
    // handle works on is freed.
    events.release_all();
    events.free_shared_producer(producer);
    EXPECT_EQ(recorder.destroyed(), 1) << "the handler is let go of exactly once";
  }

  void send(const char *id, bool fail = false, const char *service = "svc") {
    // Arms a single failure, which the send just below takes up. This is what ties a failure to an
    // id.
    if (fail) local_event_control_fail_sends(events.control(), 1);
    ASSERT_TRUE(configuration_event_send(handle, service, "obj", "ifc", id, 1, nullptr));
  }
  // Releases the held sent completion of the send'th send still held.
  void release_sent(guint send) {
    guint seen = 0;
    // Completions of other kinds are passed over in the count. Numbers start at 0 and shift with
    // each release: once a of a, b, c is gone, 0 means b.
    for (guint i = 0; i < events.held(); ++i)
      if (events.held_kind(i) == LOCAL_EVENT_COMPLETION_SENT && seen++ == send) return events.release(i);
    ADD_FAILURE() << "no held send " << send;
  }
  // The member is NULL before the free starts, so TearDown does not free the handle again.
  void free_handle() { configuration_event_free(std::exchange(handle, nullptr)); }

  Controlled events;
  AsyncProducer *producer = nullptr;
  ConfigurationEvent *handle = nullptr;
  Recorder recorder;
};

TEST_F(SendFailedTest, EachFailedSendIsReportedOnceWithItsSourceIdAndErrorAndSuccessesAreNot) {
  ASSERT_TRUE(configuration_event_declare(handle, "other", "obj", "ifc", nullptr));
  events.release_all();
  send("a");
  send("b", true);
  send("c", false, "other");
  send("d", true, "other");
  send("e", true);
  EXPECT_THAT(recorder.log, IsEmpty()) << "a failure is known only once the producer completes the send";
  events.release_all();
  // The order holds across records: d of "other" stands between b and e of "svc".
  EXPECT_THAT(recorder.log, ElementsAre(report("b"), report("d", injected, "other"), report("e")));
  EXPECT_THAT(events.received(), testing::SizeIs(2));
  events.release_all();
  EXPECT_THAT(recorder.reports(), testing::SizeIs(3)) << "nothing is reported twice";
}

TEST_F(SendFailedTest, CompletionsOutOfOrderAreReportedInSendOrder) {
  send("a", true);
  send("b");
  send("c", true);
  release_sent(2);
  EXPECT_THAT(recorder.log, IsEmpty()) << "c waits for the sends before it";
  release_sent(0);
  EXPECT_THAT(recorder.log, ElementsAre(report("a")));
  // With a and c gone from the held sends, 0 now means b. Its success is not reported, but it lets
  // the waiting report of c through.
  release_sent(0);
  EXPECT_THAT(recorder.log, ElementsAre(report("a"), report("c")));
}

TEST_F(SendFailedTest, QueuedEventsThatNeverReachTheProducerAreReported) {
  ASSERT_TRUE(configuration_event_declare(handle, "late", "obj", "ifc", nullptr));
  ASSERT_TRUE(configuration_event_send(handle, "late", "obj", "ifc", "unprepared", 1, nullptr));
  ASSERT_TRUE(configuration_event_send(handle, "late", "obj", "ifc", "sent", 1, nullptr));
  // The queue is flushed in order, so the one armed failure hits "unprepared" and "sent" still
  // goes out.
  local_event_control_fail_prepares(events.control(), 1);
  events.release_first(LOCAL_EVENT_COMPLETION_DECLARED);
  EXPECT_THAT(recorder.log, ElementsAre(report("unprepared", not_prepared, "late")));

  events.release_all();  // so that the undeclare below does not wait for a send
  ASSERT_TRUE(configuration_event_declare(handle, "gone2", "obj", "ifc", nullptr));
  ASSERT_TRUE(configuration_event_send(handle, "gone2", "obj", "ifc", "dropped2", 1, nullptr));
  // The declaration is not confirmed yet, so the event is still queued. The undeclare reports it
  // without any completion being released.
  ASSERT_TRUE(configuration_event_undeclare(handle, "gone2", "obj", "ifc", nullptr));
  EXPECT_THAT(recorder.reports(), ElementsAre(report("unprepared", not_prepared, "late"),
                                              report("dropped2", withdrawn, "gone2")));
  ASSERT_TRUE(configuration_event_declare(handle, "gone3", "obj", "ifc", nullptr));
  ASSERT_TRUE(configuration_event_send(handle, "gone3", "obj", "ifc", "dropped3", 1, nullptr));
  free_handle();
  ASSERT_THAT(recorder.reports(), testing::SizeIs(3));
  EXPECT_EQ(recorder.reports().back(), report("dropped3", withdrawn, "gone3")) << "the free withdraws it";
  EXPECT_THAT(events.received(), testing::SizeIs(1)) << "only \"sent\"";
}

TEST_F(SendFailedTest, FreeReportsOutstandingFailuresThenLetsGoOfTheHandler) {
  send("a", true);
  send("b");
  send("c", true);
  free_handle();
  // The free itself reports nothing, as the outcome of the sends is not known yet. The handler
  // outlives the handle until the last of them completes.
  EXPECT_THAT(recorder.log, IsEmpty());
  events.release_all();
  EXPECT_THAT(recorder.log, ElementsAre(report("a"), report("c"), "destroy"));
}

TEST_F(SendFailedTest, FreeFromInsideTheHandlerKeepsReportingTheRest) {
  // The free runs while the report of a is being made and three later sends wait. Their failures
  // must still reach the same handler, and "destroy" must come after them.
  recorder.inside = [&](ConfigurationEvent *reporting, const std::string &id) {
    if (id == "a") configuration_event_free(std::exchange(handle, nullptr));
    EXPECT_NE(reporting, nullptr);
  };
  send("a", true);
  send("b", true);
  send("c");
  send("d", true);
  events.release_all();
  EXPECT_EQ(handle, nullptr);
  EXPECT_THAT(recorder.log, ElementsAre(report("a"), report("b"), report("d"), "destroy"));
}

struct ClosureCase {
  const char *name;
  bool null_handle;
  bool null_handler;
};

void PrintTo(const ClosureCase &closure, std::ostream *out) { *out << closure.name; }

class ClosureTest : public testing::TestWithParam<ClosureCase> {};

// The closure is let go of inside the setting call, since no report could ever use it. Taking a
// handler away afterwards and freeing the handle must not let go of it a second time.
TEST_P(ClosureTest, ANullHandleOrHandlerLetsGoOfTheClosureAtOnce) {
  Controlled events;
  AsyncProducer *const producer = events.new_shared_producer();
  ConfigurationEvent *const handle = configuration_event_new(nullptr, producer);
  Recorder recorder;
  configuration_event_set_send_failed_handler(GetParam().null_handle ? nullptr : handle,
                                              GetParam().null_handler ? nullptr : Recorder::on_failed, &recorder,
                                              Recorder::on_destroy);
  EXPECT_THAT(recorder.log, ElementsAre("destroy"));
  configuration_event_set_send_failed_handler(handle, nullptr, nullptr, nullptr);
  configuration_event_free(handle);
  events.release_all();
  events.free_shared_producer(producer);
  EXPECT_THAT(recorder.log, ElementsAre("destroy"));
}

INSTANTIATE_TEST_SUITE_P(Closures, ClosureTest,
                         testing::Values(ClosureCase{"NullHandle", true, false}, ClosureCase{"NullHandler", false, true},
                                         ClosureCase{"Both", true, true}),
                         [](const auto &info) { return std::string{info.param.name}; });

TEST_F(SendFailedTest, ReplacingOrRemovingLetsGoOfTheOldHandlerOnce) {
  Recorder second;
  second.attach(handle);
  EXPECT_THAT(recorder.log, ElementsAre("destroy"));
  send("a", true);
  events.release_all();
  EXPECT_THAT(second.log, ElementsAre(report("a")));
  // Also needed because "second" is local to this test: the handle must drop its pointer to it
  // before it goes out of scope, whereas TearDown runs later.
  configuration_event_set_send_failed_handler(handle, nullptr, nullptr, nullptr);
  EXPECT_THAT(second.log, ElementsAre(report("a"), "destroy"));
  send("b", true);
  events.release_all();
  EXPECT_THAT(second.log, ElementsAre(report("a"), "destroy")) << "no handler: not reported";
  EXPECT_THAT(recorder.log, ElementsAre("destroy"));
}

class SynchronousSendFailedTest : public SendFailedTest {
 protected:
  // Completions now arrive inside the send call, so a failing send runs the handler before send
  // returns.
  SynchronousSendFailedTest() : SendFailedTest{LOCAL_EVENT_DELIVERY_SYNCHRONOUS} {}
};

TEST_F(SynchronousSendFailedTest, AHandlerThatSendsOrReplacesItselfKeepsTheOrder) {
  Recorder replacement;
  recorder.inside = [&](ConfigurationEvent *reporting, const std::string &id) {
    if (id == "a") {
      // Fails a send made from within a report. Its own report must wait until the running one
      // returns, otherwise the handler would be nested in itself.
      local_event_control_fail_sends(events.control(), 1);
      EXPECT_TRUE(configuration_event_send(reporting, "svc", "obj", "ifc", "from-handler", 1, nullptr));
      EXPECT_THAT(recorder.log, ElementsAre(report("a"))) << "reported once this report returns";
    }
    if (id == "from-handler") {
      // Replaces the handler that is running at this moment. Its "destroy" is put off until it
      // returns, so its closure is still valid for the expectation that follows.
      replacement.attach(reporting);
      EXPECT_THAT(recorder.log, ElementsAre(report("a"), report("from-handler")))
          << "the running handler is let go of once it returns";
    }
  };
  send("a", true);
  EXPECT_THAT(recorder.log, ElementsAre(report("a"), report("from-handler"), "destroy"));
  send("b", true);
  EXPECT_THAT(replacement.log, ElementsAre(report("b")));
  // Frees the handle while "replacement" is in scope, since the free lets go of it and writes to
  // its log.
  free_handle();
  EXPECT_THAT(replacement.log, ElementsAre(report("b"), "destroy"));
}

// Completions released in a random order, some sends failing: every send
// is delivered or reported, never both, and the reports keep send order.
TEST_F(SendFailedTest, EverySendIsDeliveredOrReportedWhateverTheCompletionOrder) {
  // Each run takes a new seed and prints it. Putting the printed number here repeats a failed run.
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{seed};
  constexpr int sends = 2000;
  std::vector<std::string> failing;
  for (int i = 0; i < sends; ++i) {
    const std::string id = std::to_string(i);
    const bool fail = random() % 3 == 0;
    // Filled in while sending, so the expected list is in send order however the completions are
    // released later.
    if (fail) failing.push_back(report(id));
    send(id.c_str(), fail);
    // Releases one completion after about a quarter of the sends, so a long backlog builds up and
    // is mixed before the loop below drains it. The test for held completions also keeps the
    // modulo from dividing by zero.
    if (random() % 4 == 0 && events.held() > 0) events.release(static_cast<guint>(random() % events.held()));
  }
  while (events.held() > 0) events.release(static_cast<guint>(random() % events.held()));
  EXPECT_THAT(recorder.reports(), ElementsAreArray(failing));
  // A lost send makes the sum smaller than 2000, and one both delivered and reported makes it
  // larger.
  EXPECT_EQ(events.received().size() + recorder.reports().size(), static_cast<std::size_t>(sends));
}

}  // namespace
