// SPDX-License-Identifier: MIT
// Refused declaration and event setters change nothing; the journal of a
// declare shows exactly the accepted operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using les_test::DeclarationPtr;
using les_test::EventPtr;

// A fixed key "fixed" and a per-event key "free".
DeclarationPtr base_declaration() {
  DeclarationPtr d{event_declaration_new(EVENT_DECLARATION_LAYOUT_V1)};
  // The order of these two calls is the order in which the journal and the receivers list the
  // keys.
  event_declaration_add_key_value(d.get(), "fixed", "v", EVENT_VALUE_TYPE_STRING);
  event_declaration_add_key(d.get(), "free", EVENT_VALUE_TYPE_STRING);
  return d;
}
// The leading 1 is the id a fresh producer gives its first declaration, and new(1) shows the
// layout version. Each 4 is how the journal prints EVENT_VALUE_TYPE_STRING, the type given to both
// keys. Tests append their own operations to this text, so it must stay in step with
// base_declaration().
constexpr const char *kBaseDescription =
    "declare 1 new(1) add_key_value(fixed,v,4) add_key(free,4)";

// Gives each test a producer attached to a control that delivers synchronously and keeps a journal
// of calls. A test can therefore check the effect of a call on the next line, without running a
// main loop.
class Journaled : public ::testing::Test {
 protected:
  Journaled() { producer_ = async_producer_new(&arg_, nullptr, nullptr, nullptr); }
  // Runs before the members are destroyed, so the producer is freed while the control it was
  // created with still exists.
  ~Journaled() override { async_producer_free(producer_, nullptr, nullptr); }

  // Returns the journal's newest entry. At least one call must have been recorded: the count is
  // unsigned, so with 0 calls count - 1 would wrap to the largest guint.
  std::string describe_last() const {
    const guint count = local_event_control_call_count(control_.get());
    const les_test::CharPtr line{local_event_control_describe_call(control_.get(), count - 1)};
    return line.get();
  }

  // Must be declared before arg_, whose initializer takes the control's pointer; members are
  // initialized in declaration order. producer_ is set later, in the constructor's body, once both
  // are ready.
  les_test::ControlPtr control_{local_event_control_new(LOCAL_EVENT_DELIVERY_SYNCHRONOUS)};
  AsyncProducerCreationArg arg_{nullptr, control_.get(), nullptr};
  AsyncProducer *producer_;
};

// One setter call that must be refused. The name becomes the suffix of the test's name, and a
// plain function pointer is enough because the lambdas below capture nothing.
struct Refusal {
  const char *name;
  gboolean (*apply)(EventDeclaration *d);
};

class RefusedSetter : public Journaled, public ::testing::WithParamInterface<Refusal> {};

// The declare after the refused call is the real check: had the setter left a trace, the journal
// line would show an operation beyond those in kBaseDescription.
TEST_P(RefusedSetter, ReturnsFalseAndRecordsNothing) {
  const DeclarationPtr d = base_declaration();
  EXPECT_FALSE(GetParam().apply(d.get()));
  // The result is 1 because every parameter gets a new fixture and so a new producer. It also
  // shows that a refused setter does not make the declaration itself unusable.
  EXPECT_EQ(async_producer_declare(producer_, d.get(), nullptr, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(describe_last(), kBaseDescription);
}

constexpr EventValueType kString = EVENT_VALUE_TYPE_STRING;

INSTANTIATE_TEST_SUITE_P(
    Setters, RefusedSetter,
    ::testing::Values(
        Refusal{"value_null_declaration",
                [](EventDeclaration *) {
                  // Ignores the declaration it is handed, which the test then still declares
                  // unchanged.
                  return event_declaration_add_key_value(nullptr, "k", "v", kString);
                }},
        Refusal{"value_null_key",
                [](EventDeclaration *d) {
                  return event_declaration_add_key_value(d, nullptr, "v", kString);
                }},
        Refusal{"value_null_value",
                [](EventDeclaration *d) {
                  return event_declaration_add_key_value(d, "k", nullptr, kString);
                }},
        Refusal{"value_integer_type",
                [](EventDeclaration *d) {
                  // The text "1" would read as an integer, so the refusal is about the value type
                  // and not about the text.
                  return event_declaration_add_key_value(d, "k", "1", EVENT_VALUE_TYPE_INTEGER);
                }},
        Refusal{"value_key_twice",
                [](EventDeclaration *d) {
                  // "free" was added without a value, by the other function. Together with
                  // key_twice, which adds "fixed" again as a key without a value, this shows that
                  // a key is unique across both kinds.
                  return event_declaration_add_key_value(d, "free", "v", kString);
                }},
        Refusal{"key_null_key",
                [](EventDeclaration *d) { return event_declaration_add_key(d, nullptr, kString); }},
        Refusal{"key_boolean_type",
                [](EventDeclaration *d) {
                  return event_declaration_add_key(d, "k", EVENT_VALUE_TYPE_BOOLEAN);
                }},
        Refusal{"key_twice",
                [](EventDeclaration *d) { return event_declaration_add_key(d, "fixed", kString); }},
        Refusal{"name_space_unknown_key",
                [](EventDeclaration *d) { return event_declaration_set_name_space(d, "k", "ns"); }},
        Refusal{"name_space_null",
                [](EventDeclaration *d) {
                  // The key exists, so the null name space is the only possible reason for the
                  // refusal.
                  return event_declaration_set_name_space(d, "free", nullptr);
                }},
        Refusal{"tag_unknown_key",
                [](EventDeclaration *d) { return event_declaration_add_key_tag(d, "k", "t"); }},
        Refusal{
            "tag_null",
            [](EventDeclaration *d) { return event_declaration_add_key_tag(d, "fixed", nullptr); }},
        Refusal{
            "nice_names_unknown_key",
            [](EventDeclaration *d) { return event_declaration_set_nice_names(d, "k", "a", "b"); }},
        Refusal{"nice_names_null_key",
                [](EventDeclaration *d) {
                  return event_declaration_set_nice_names(d, nullptr, "a", "b");
                }}),
    [](const auto &info) { return std::string{info.param.name}; });

TEST(Declaration, OnlyLayoutOneIsKnownAndNullFreesAreIgnored) {
  EXPECT_EQ(event_declaration_new(0), nullptr);
  EXPECT_EQ(event_declaration_new(2), nullptr);
  // Nothing is asserted for these two calls; the test passes if they return.
  event_declaration_free(nullptr);
  event_free(nullptr);
}

TEST_F(Journaled, DeclareKeepsItsOwnCopy) {
  DeclarationPtr d = base_declaration();
  async_producer_declare(producer_, d.get(), nullptr, nullptr, nullptr, nullptr);
  // The declaration still accepts keys after its declare, but the key reaches only the caller's
  // object: the event prepared below does not know "later".
  event_declaration_add_key(d.get(), "later", kString);
  d.reset();
  // Uses id 1 directly, as this is the producer's first declaration. Preparing works at once
  // because the synchronous control has already completed the declare; without a control it would
  // give NULL until the main context had run.
  const EventPtr event{async_producer_prepare_event(producer_, 1)};
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event_set_value(event.get(), "free", "x"));
  EXPECT_FALSE(event_set_value(event.get(), "later", "x"));
}

// Every item of a notification: key=value, then its name space, nice names
// and tags, "-" for an unset string.
std::string describe_items(const LocalEventNotification &n) {
  // Unset strings arrive as NULL, from which a std::string must not be built.
  const auto or_dash = [](const gchar *text) { return std::string{text != nullptr ? text : "-"}; };
  std::string line;
  for (gsize i = 0; i < n.n_items; ++i) {
    const LocalEventItem &item = n.items[i];
    // The separator goes before every item but the first, which is recognised by the line still
    // being empty.
    line += std::string{line.empty() ? "" : " | "} + item.key + "=" + or_dash(item.value) + " " +
            or_dash(item.name_space) + " " + or_dash(item.key_nice_name) + " " + or_dash(item.value_nice_name);
    // The tags end with a NULL pointer. Each adds a leading space, so an item without tags ends
    // right after its value's nice name, as in "free=x - Free -".
    for (const gchar *const *tag = item.tags; *tag != nullptr; ++tag) line += std::string{" "} + *tag;
  }
  return line;
}

// A declaration changed or freed after its declare leaves what was declared
// as it was, in events and in the journal, however often it is declared.
TEST_F(Journaled, DeclaredLayoutOutlivesChangesToTheDeclaration) {
  DeclarationPtr d = base_declaration();
  event_declaration_set_name_space(d.get(), "fixed", "ns");
  event_declaration_add_key_tag(d.get(), "fixed", "t1");
  event_declaration_set_nice_names(d.get(), "free", "Free", nullptr);
  // Accepted and journaled, yet it clears nothing: a NULL nice name leaves the earlier one in
  // place, which is why the first event below still shows "Free".
  event_declaration_set_nice_names(d.get(), "free", nullptr, nullptr);
  const guint32 first = async_producer_declare(producer_, d.get(), nullptr, nullptr, nullptr, nullptr);
  const std::string first_line = std::string{kBaseDescription} +
                                 " set_name_space(fixed,ns) add_key_tag(fixed,t1)"
                                 " set_nice_names(free,Free,NULL) set_nice_names(free,NULL,NULL)";
  EXPECT_EQ(describe_last(), first_line);

  // These three changes come after the first declare, so they may appear only under the second id.
  event_declaration_set_nice_names(d.get(), "free", "Changed", "Value");
  event_declaration_add_key_tag(d.get(), "fixed", "t2");
  event_declaration_add_key_value(d.get(), "later", "w", kString);
  const guint32 second = async_producer_declare(producer_, d.get(), nullptr, nullptr, nullptr, nullptr);
  // Cuts "declare 1" off the first line and puts "declare 2" in its place. The journal lists the
  // declaration's whole history, so the earlier operations come again, followed by the three new
  // ones.
  EXPECT_EQ(describe_last(), "declare 2" + first_line.substr(std::string{"declare 1"}.size()) +
                                 " set_nice_names(free,Changed,Value) add_key_tag(fixed,t2) add_key_value(later,w,4)");
  // From here on, whatever the events deliver must come from the producer's own copies.
  d.reset();

  std::vector<std::string> received;
  const auto receive = [](const LocalEventNotification *n, gpointer self) {
    // Turns the notification into text during the callback, so no pointer into it is kept.
    static_cast<std::vector<std::string> *>(self)->push_back(describe_items(*n));
  };
  // The fixture's arg_ names no service, and the events arrive through the default one.
  const guint subscription = local_event_service_subscribe(local_event_service_get_default(), receive, &received);
  // Both ids are still live: declaring the same object again adds a second declaration and does
  // not replace the first.
  for (const guint32 id : {first, second}) {
    const EventPtr event{async_producer_prepare_event(producer_, id)};
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(event_set_value(event.get(), "free", "x"));
    async_producer_send_event(producer_, event.get(), nullptr, nullptr);
  }
  // The default service outlives this test, so the subscription has to go before the vector it
  // points to does.
  local_event_service_unsubscribe(local_event_service_get_default(), subscription);
  EXPECT_EQ(received, (std::vector<std::string>{
                          "fixed=v ns - - t1 | free=x - Free -",
                          "fixed=v ns - - t1 t2 | free=x - Changed Value | later=w - - -",
                      }));
  // Entry 0 was recorded while the fixture created its producer, so entry 1 is the first declare.
  // Its text is unchanged by the setters and the declare that followed.
  EXPECT_EQ(les_test::CharPtr{local_event_control_describe_call(control_.get(), 1)}.get(), first_line);
}

// A declaration takes the strings it has in common with one declared before
// it from that one; they stay valid once the earlier one is gone, and those
// it does not share are its own.
TEST_F(Journaled, StringsSharedWithAnEarlierDeclarationOutliveIt) {
  // The two declarations built here have their keys, name space, nice name and tag in common. They
  // differ in the value of "fixed" and in the "extra" key.
  const auto build = [](const char *value, bool extra) {
    DeclarationPtr d{event_declaration_new(EVENT_DECLARATION_LAYOUT_V1)};
    event_declaration_add_key_value(d.get(), "fixed", value, kString);
    event_declaration_set_name_space(d.get(), "fixed", "ns");
    event_declaration_add_key(d.get(), "free", kString);
    event_declaration_set_nice_names(d.get(), "free", "Free", nullptr);
    event_declaration_add_key_tag(d.get(), "free", "t");
    if (extra) event_declaration_add_key_value(d.get(), "extra", "e", kString);
    return d;
  };
  DeclarationPtr earlier = build("v", false);
  const guint32 first = async_producer_declare(producer_, earlier.get(), nullptr, nullptr, nullptr, nullptr);
  const DeclarationPtr later = build("w", true);
  const guint32 second = async_producer_declare(producer_, later.get(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(describe_last(), "declare 2 new(1) add_key_value(fixed,w,4) set_name_space(fixed,ns) add_key(free,4)"
                             " set_nice_names(free,Free,NULL) add_key_tag(free,t) add_key_value(extra,e,4)");
  // This and the next two calls remove the earlier declaration from the caller, the producer and
  // the journal, so that the later one has to stand without it.
  earlier.reset();
  async_producer_undeclare(producer_, first, nullptr, nullptr);
  local_event_control_clear_calls(control_.get());

  std::vector<std::string> received;
  const auto receive = [](const LocalEventNotification *n, gpointer self) {
    static_cast<std::vector<std::string> *>(self)->push_back(describe_items(*n));
  };
  const guint subscription = local_event_service_subscribe(local_event_service_get_default(), receive, &received);
  const EventPtr event{async_producer_prepare_event(producer_, second)};
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event_set_value(event.get(), "free", "x"));
  async_producer_send_event(producer_, event.get(), nullptr, nullptr);
  local_event_service_unsubscribe(local_event_service_get_default(), subscription);
  EXPECT_EQ(received, std::vector<std::string>{"fixed=w ns - - | free=x - Free - t | extra=e - - -"});

  // Declared again, it shows the same content.
  async_producer_declare(producer_, later.get(), nullptr, nullptr, nullptr, nullptr);
  // The id is 3 although the first declaration was withdrawn and the journal cleared: neither
  // makes an id available again.
  EXPECT_EQ(describe_last(), "declare 3 new(1) add_key_value(fixed,w,4) set_name_space(fixed,ns) add_key(free,4)"
                             " set_nice_names(free,Free,NULL) add_key_tag(free,t) add_key_value(extra,e,4)");
}

TEST_F(Journaled, RefusedEventValuesChangeNothing) {
  const DeclarationPtr d = base_declaration();
  const guint32 id = async_producer_declare(producer_, d.get(), nullptr, nullptr, nullptr, nullptr);
  const EventPtr event{async_producer_prepare_event(producer_, id)};
  ASSERT_NE(event, nullptr);
  // Sets a value first, so that a refused call that cleared or replaced it would show in the
  // journal line at the end.
  EXPECT_TRUE(event_set_value(event.get(), "free", "kept"));

  EXPECT_FALSE(event_set_value(event.get(), "fixed", "x")) << "fixed key";
  EXPECT_FALSE(event_set_value(event.get(), "unknown", "x")) << "undeclared key";
  EXPECT_FALSE(event_set_value(event.get(), nullptr, "x"));
  EXPECT_FALSE(event_set_value(event.get(), "free", nullptr));
  EXPECT_FALSE(event_set_value(nullptr, "free", "x"));

  async_producer_send_event(producer_, event.get(), nullptr, nullptr);
  // The line has the declaration's id and the value the event set; the fixed key is not repeated.
  EXPECT_EQ(describe_last(), "send 1 free=kept");
}

}  // namespace
