// Refused declaration and event setters change nothing; the journal of a
// declare shows exactly the accepted operations.
#include <gtest/gtest.h>

#include "support.h"

namespace {

using les_test::DeclarationPtr;
using les_test::EventPtr;

// A fixed key "fixed" and a per-event key "free".
DeclarationPtr base_declaration() {
  DeclarationPtr d{event_declaration_new(EVENT_DECLARATION_LAYOUT_V1)};
  event_declaration_add_key_value(d.get(), "fixed", "v", EVENT_VALUE_TYPE_STRING);
  event_declaration_add_key(d.get(), "free", EVENT_VALUE_TYPE_STRING);
  return d;
}
constexpr const char *kBaseDescription =
    "declare 1 new(1) add_key_value(fixed,v,4) add_key(free,4)";

class Journaled : public ::testing::Test {
 protected:
  Journaled() { producer_ = async_producer_new(&arg_, nullptr, nullptr, nullptr); }
  ~Journaled() override { async_producer_free(producer_, nullptr, nullptr); }

  std::string describe_last() const {
    const guint count = local_event_control_call_count(control_.get());
    const les_test::CharPtr line{local_event_control_describe_call(control_.get(), count - 1)};
    return line.get();
  }

  les_test::ControlPtr control_{local_event_control_new(LOCAL_EVENT_DELIVERY_SYNCHRONOUS)};
  AsyncProducerCreationArg arg_{nullptr, control_.get(), nullptr};
  AsyncProducer *producer_;
};

struct Refusal {
  const char *name;
  gboolean (*apply)(EventDeclaration *d);
};

class RefusedSetter : public Journaled, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedSetter, ReturnsFalseAndRecordsNothing) {
  const DeclarationPtr d = base_declaration();
  EXPECT_FALSE(GetParam().apply(d.get()));
  EXPECT_EQ(async_producer_declare(producer_, d.get(), nullptr, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(describe_last(), kBaseDescription);
}

constexpr EventValueType kString = EVENT_VALUE_TYPE_STRING;

INSTANTIATE_TEST_SUITE_P(
    Setters, RefusedSetter,
    ::testing::Values(
        Refusal{"value_null_declaration",
                [](EventDeclaration *) {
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
                  return event_declaration_add_key_value(d, "k", "1", EVENT_VALUE_TYPE_INTEGER);
                }},
        Refusal{"value_key_twice",
                [](EventDeclaration *d) {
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
  event_declaration_free(nullptr);
  event_free(nullptr);
}

TEST_F(Journaled, DeclareKeepsItsOwnCopy) {
  DeclarationPtr d = base_declaration();
  async_producer_declare(producer_, d.get(), nullptr, nullptr, nullptr, nullptr);
  event_declaration_add_key(d.get(), "later", kString);
  d.reset();
  const EventPtr event{async_producer_prepare_event(producer_, 1)};
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event_set_value(event.get(), "free", "x"));
  EXPECT_FALSE(event_set_value(event.get(), "later", "x"));
}

TEST_F(Journaled, RefusedEventValuesChangeNothing) {
  const DeclarationPtr d = base_declaration();
  const guint32 id = async_producer_declare(producer_, d.get(), nullptr, nullptr, nullptr, nullptr);
  const EventPtr event{async_producer_prepare_event(producer_, id)};
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event_set_value(event.get(), "free", "kept"));

  EXPECT_FALSE(event_set_value(event.get(), "fixed", "x")) << "fixed key";
  EXPECT_FALSE(event_set_value(event.get(), "unknown", "x")) << "undeclared key";
  EXPECT_FALSE(event_set_value(event.get(), nullptr, "x"));
  EXPECT_FALSE(event_set_value(event.get(), "free", nullptr));
  EXPECT_FALSE(event_set_value(nullptr, "free", "x"));

  async_producer_send_event(producer_, event.get(), nullptr, nullptr);
  EXPECT_EQ(describe_last(), "send 1 free=kept");
}

}  // namespace
