// SPDX-License-Identifier: MIT
// Receivers: what a notification carries, and subscriptions per service.
#include <gtest/gtest.h>

#include "support.h"

namespace {

using les_test::EventPtr;
using les_test::Recorder;
using les_test::ServicePtr;
using Log = std::vector<std::string>;

// A std::string must not be built from a null pointer, and the word NULL keeps an absent value
// apart from an empty one in the expected lines.
std::string text(const gchar *value) { return value != nullptr ? value : "NULL"; }

// One line per item, so a whole notification compares as a list of strings.
std::string describe(const LocalEventItem &item) {
  std::string line = text(item.key) + "=" + text(item.value) + (item.fixed ? " fixed" : "") +
                     " ns=" + text(item.name_space) + " names=" + text(item.key_nice_name) + "/" +
                     text(item.value_nice_name) + " tags=";
  // The tag list ends with a null entry and is read without a null check, so a key without tags
  // must still come with an empty list.
  for (const gchar *const *tag = item.tags; *tag != nullptr; ++tag) line += text(*tag) + ";";
  return line;
}

// Everything is turned into strings inside the callback, so a Snapshot keeps no pointer into the
// notification.
struct Snapshot {
  std::vector<Log> notifications;
  static void receive(const LocalEventNotification *n, gpointer data) {
    Log items{"declaration " + std::to_string(n->declaration_id)};
    for (gsize i = 0; i < n->n_items; ++i) items.push_back(describe(n->items[i]));
    static_cast<Snapshot *>(data)->notifications.push_back(items);
  }
};

// GoogleTest builds the fixture anew for each test, so a test starts with its own control and
// service. Delivery is synchronous, and the tests check the logs straight after sending without
// running a main loop.
class Receivers : public ::testing::Test {
 protected:
  // A null service is allowed and makes the producer use the default service.
  AsyncProducer *new_producer(LocalEventService *service) {
    AsyncProducerCreationArg arg{service, control_.get(), nullptr};
    return async_producer_new(&arg, nullptr, nullptr, nullptr);
  }
  static void send(AsyncProducer *producer, guint32 id, const char *value) {
    const EventPtr event{async_producer_prepare_event(producer, id)};
    // A fatal assertion only leaves this helper, not the calling test; it also needs a function
    // returning void.
    ASSERT_NE(event, nullptr);
    event_set_value(event.get(), "id", value);
    // The event still belongs to the EventPtr, which frees it on return, so sending does not take
    // it over.
    async_producer_send_event(producer, event.get(), nullptr, nullptr);
  }
  // The declaration is freed on return; callers go on with the id alone.
  static guint32 declare_simple(AsyncProducer *producer) {
    const auto d = les_test::simple_declaration();
    return async_producer_declare(producer, d.get(), nullptr, nullptr, nullptr, nullptr);
  }

  les_test::ControlPtr control_{local_event_control_new(LOCAL_EVENT_DELIVERY_SYNCHRONOUS)};
  ServicePtr service_{local_event_service_new()};
};

TEST_F(Receivers, SeeEveryKeyOfTheDeclarationInOrder) {
  Snapshot snapshot;
  local_event_service_subscribe(service_.get(), Snapshot::receive, &snapshot);
  AsyncProducer *const producer = new_producer(service_.get());
  const les_test::DeclarationPtr d{event_declaration_new(EVENT_DECLARATION_LAYOUT_V1)};
  event_declaration_add_key_value(d.get(), "topic0", "Device", EVENT_VALUE_TYPE_STRING);
  event_declaration_set_name_space(d.get(), "topic0", "tns1");
  event_declaration_add_key(d.get(), "id", EVENT_VALUE_TYPE_STRING);
  event_declaration_add_key_tag(d.get(), "id", "isApplicationData");
  event_declaration_add_key_tag(d.get(), "id", "isProperty");
  // Each call passes NULL for one of the two names, and NULL leaves that name as it was: the
  // result is Identifier/Entry, with neither call undoing the other.
  event_declaration_set_nice_names(d.get(), "id", "Identifier", nullptr);
  event_declaration_set_nice_names(d.get(), "id", nullptr, "Entry");
  event_declaration_add_key(d.get(), "unset", EVENT_VALUE_TYPE_STRING);
  const guint32 id = async_producer_declare(producer, d.get(), nullptr, nullptr, nullptr, nullptr);
  send(producer, id, "a");
  async_producer_free(producer, nullptr, nullptr);

  // The key "unset" never gets a value, yet it is listed in its declared place with NULL.
  const std::vector<Log> expected{{
      "declaration 1",
      "topic0=Device fixed ns=tns1 names=NULL/NULL tags=",
      "id=a ns=NULL names=Identifier/Entry tags=isApplicationData;isProperty;",
      "unset=NULL ns=NULL names=NULL/NULL tags=",
  }};
  EXPECT_EQ(snapshot.notifications, expected);
}

TEST_F(Receivers, AreSubscribedPerService) {
  const ServicePtr other{local_event_service_new()};
  Recorder here;
  Recorder there;
  local_event_service_subscribe(service_.get(), Recorder::received, &here);
  local_event_service_subscribe(other.get(), Recorder::received, &there);
  AsyncProducer *const producer = new_producer(other.get());
  send(producer, declare_simple(producer), "a");
  async_producer_free(producer, nullptr, nullptr);
  EXPECT_TRUE(here.log.empty());
  EXPECT_EQ(there.take(), (Log{"received 1"}));
}

// Unsubscribes the next receiver and subscribes a new one on its first event.
struct Churn {
  LocalEventService *service;
  // The subscription to remove, or 0 when there is none, either not yet known or already removed.
  guint victim;
  Recorder late;
  Recorder log;
  static void receive(const LocalEventNotification *n, gpointer data) {
    auto &self = *static_cast<Churn *>(data);
    Recorder::received(n, &self.log);
    if (self.victim == 0) return;
    // Clearing the id as it is used makes this happen once; without it the second event would
    // subscribe `late` again.
    local_event_service_unsubscribe(self.service, std::exchange(self.victim, 0));
    local_event_service_subscribe(self.service, Recorder::received, &self.late);
  }
};

TEST_F(Receivers, MaySubscribeAndUnsubscribeInsideAReceiver) {
  // The victim's id is known only after Churn has subscribed, and Churn must subscribe first to
  // get its turn before the victim. So the id starts at 0 and is filled in below.
  Churn churn{service_.get(), 0, {}, {}};
  Recorder victim;
  local_event_service_subscribe(service_.get(), Churn::receive, &churn);
  churn.victim = local_event_service_subscribe(service_.get(), Recorder::received, &victim);
  AsyncProducer *const producer = new_producer(service_.get());
  const guint32 id = declare_simple(producer);
  send(producer, id, "a");
  EXPECT_TRUE(victim.log.empty()) << "unsubscribed before its turn";
  EXPECT_TRUE(churn.late.log.empty()) << "subscribed after the event was published";
  send(producer, id, "b");
  async_producer_free(producer, nullptr, nullptr);
  EXPECT_EQ(churn.log.take(), (Log{"received 1", "received 1"}));
  // Event "a" reaches Churn alone. Event "b" reaches Churn and `late`, which gives two lines in
  // one log and one in the other.
  EXPECT_EQ(churn.late.take(), (Log{"received 1"}));
}

TEST_F(Receivers, ProducersKeepTheirServiceAlive) {
  Recorder rec;
  LocalEventService *const service = local_event_service_new();
  local_event_service_subscribe(service, Recorder::received, &rec);
  AsyncProducer *const producer = new_producer(service);
  // This drops the test's own reference before anything is declared, so only the producer can keep
  // the service for the calls that follow.
  local_event_service_unref(service);
  send(producer, declare_simple(producer), "a");
  async_producer_free(producer, nullptr, nullptr);
  EXPECT_EQ(rec.take(), (Log{"received 1"}));
}

TEST_F(Receivers, TheDefaultServiceIsSharedAndOutlivesEveryUnref) {
  LocalEventService *const service = local_event_service_get_default();
  EXPECT_EQ(local_event_service_get_default(), service);
  EXPECT_EQ(local_event_service_ref(service), service);
  // Two unrefs answer a single ref. On a service from local_event_service_new() the second would
  // drop the last reference, but this one is still used below.
  local_event_service_unref(service);
  local_event_service_unref(service);
  Recorder rec;
  const guint subscription = local_event_service_subscribe(service, Recorder::received, &rec);
  EXPECT_NE(subscription, 0u);
  AsyncProducer *const producer = new_producer(nullptr);
  send(producer, declare_simple(producer), "a");
  async_producer_free(producer, nullptr, nullptr);
  // The default service outlives the test while rec is a local, so the subscription must go before
  // rec does.
  local_event_service_unsubscribe(service, subscription);
  EXPECT_EQ(rec.take(), (Log{"received 1"}));
}

}  // namespace
