// SPDX-License-Identifier: MIT
// The daemon's registry on its own: layouts, sends, ownership, withdrawal.
// Layouts and values are written as GVariant text, for short.
#include "registry.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace std::string_literals;

namespace {

using eventd::Declaration;
using eventd::Outcome;
using eventd::Refusal;
using eventd::Registry;

// Drives the daemon's registry directly, with no bus. GVariant text is parsed, turned into layouts
// and entries that point into the parsed variant, and handed to declare or compose; the outcome,
// the stored declaration or the composed event is then compared with what is expected. The variant
// has to outlive whatever views it, so the helpers keep it in an owning local for the whole call.
// The fixtures give each test a registry of its own, so ids start at 1 again, and the table-driven
// suites reuse those fixtures with small or default limits. Refusals are checked together with the
// state after them, since a refused call has to leave the registry as it was.
struct VariantUnref {
  void operator()(GVariant *variant) const noexcept { g_variant_unref(variant); }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

// The parser returns a floating reference; sinking it makes the unique_ptr the one owner. Text
// that does not parse, or an array like [] whose type cannot be inferred, aborts the process,
// which is why empty arrays are written with a type, as in @as [].
VariantRef parsed(const char *text) { return VariantRef{g_variant_ref_sink(g_variant_new_parsed(text))}; }

// A layout of a(ssbsssas) text, viewing the variant.
eventd::Layout layout_of(GVariant *layout) {
  eventd::Layout keys;
  for (std::size_t i = 0; i < g_variant_n_children(layout); ++i) {
    // Returns a new reference, which has to be dropped on every turn. The strings read from the
    // entry stay readable afterwards because the layout variant holds their memory.
    const VariantRef entry{g_variant_get_child_value(layout, i)};
    eventd::LayoutKey key;
    const char *text[5] = {};
    // A gboolean and not a bool: g_variant_get writes an int through this pointer and would
    // overrun a bool.
    gboolean fixed = FALSE;
    GVariant *tags = nullptr;
    // "&s" lends a pointer into the variant without copying, so these strings are not freed, while
    // "@as" hands out a new reference that tags_ref has to release.
    g_variant_get(entry.get(), "(&s&sb&s&s&s@as)", &text[0], &text[1], &fixed, &text[2], &text[3], &text[4], &tags);
    const VariantRef tags_ref{tags};
    key.name = text[0];
    key.value = text[1];
    key.fixed = fixed;
    key.name_space = text[2];
    key.key_nice_name = text[3];
    key.value_nice_name = text[4];
    for (std::size_t t = 0; t < g_variant_n_children(tags); ++t) {
      const char *tag = nullptr;
      g_variant_get_child(tags, t, "&s", &tag);
      key.tags.emplace_back(tag);
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<eventd::Entry> values_of(GVariant *values) {
  // Entries keep the order of the text, and a key written twice stays twice, because a GVariant
  // dictionary does not drop repeated keys. The KeyTwice send depends on this.
  std::vector<eventd::Entry> entries;
  for (std::size_t i = 0; i < g_variant_n_children(values); ++i) {
    eventd::Entry entry{nullptr, nullptr};
    g_variant_get_child(values, i, "{&s&s}", &entry.key, &entry.value);
    entries.push_back(entry);
  }
  return entries;
}

// "(id, {'key': 'value', ...})", as the event's signal would print.
std::string printed(eventd::DeclarationId id, const std::vector<eventd::Entry> &event) {
  std::string text = "(" + std::to_string(id) + ", {";
  // Keys and values are not escaped, so the tests compare only events without quotes in them. Two
  // entries a=1 and b=2 of declaration 1 give "(1, {'a': '1', 'b': '2'})".
  for (std::size_t i = 0; i < event.size(); ++i)
    text += (i ? ", '" : "'") + std::string{event[i].key} + "': '" + event[i].value + "'";
  return text + "})";
}

// The layout as the Layout property gives it back, in GVariant text.
std::string printed_layout(const Declaration &declaration) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssbsssas)"));
  for (const eventd::LayoutKey &key : declaration.layout()) {
    // A fresh builder for each key: adding it below through the "as" part of the format ends it
    // and takes its contents, so it needs no clearing.
    GVariantBuilder tags;
    g_variant_builder_init(&tags, G_VARIANT_TYPE("as"));
    // A string_view need not end in a null byte, so it is copied to a string first; the copy lives
    // until the call returns, and the builder takes its own.
    for (const std::string_view tag : key.tags) g_variant_builder_add(&tags, "s", std::string{tag}.c_str());
    g_variant_builder_add(&builder, "(ssbsssas)", std::string{key.name}.c_str(), std::string{key.value}.c_str(),
                          key.fixed, std::string{key.name_space}.c_str(), std::string{key.key_nice_name}.c_str(),
                          std::string{key.value_nice_name}.c_str(), &tags);
  }
  const VariantRef layout{g_variant_ref_sink(g_variant_builder_end(&builder))};
  gchar *const text = g_variant_print(layout.get(), FALSE);
  std::string result{text};
  g_free(text);
  return result;
}

// Expected and actual layouts both go through g_variant_print without type annotations, so
// differences in how the source text spells a value, such as @as [] for an empty array, do not
// matter.
std::string printed(GVariant *variant) {
  gchar *const text = g_variant_print(variant, FALSE);
  std::string result{text};
  g_free(text);
  return result;
}

// The two peers differ in both uid and pid, so a declaration recorded with the wrong peer's
// credentials shows up.
constexpr eventd::Credentials first_credentials{1000, 11};
constexpr eventd::Credentials second_credentials{1001, 22};

// Names other than ":1.2" all get the first credentials; a test that tells further peers apart by
// uid needs another case here.
eventd::Credentials credentials_of(const char *owner) {
  return std::string{owner} == ":1.2" ? second_credentials : first_credentials;
}

// The source layout that the library declares, in short.
constexpr const char *source_layout =
    "[('service', 'net', true, 'tns1', 'Service', '', ['onvif-source']),"
    " ('id', '', false, '', '', '', @as []),"
    " ('object', 'eth0', true, '', '', '', @as []),"
    " ('type', '', false, '', '', '', @as []),"
    " ('data', '', false, '', '', '', ['onvif-data'])]";

// Parses the layout, declares it with the owner's credentials and passes the outcome on. The
// variant is freed on return, so a test that prints the stored layout later also shows that the
// declaration does not lean on the caller's memory.
Outcome declare_in(Registry &registry, const char *owner, const std::string &layout,
                   eventd::DeclarationId *id = nullptr) {
  const VariantRef value = parsed(layout.c_str());
  const Declaration *declared = nullptr;
  Outcome outcome = registry.declare(owner, credentials_of(owner), layout_of(value.get()), &declared);
  // On a refusal declared may still be null and id keeps the value the caller gave it.
  if (outcome && id != nullptr) *id = declared->id;
  return outcome;
}

// Composes an event from text and, if asked, prints it with the id of the declaration it came
// from. On a refusal the event string is left untouched.
Outcome send_in(Registry &registry, const char *caller, eventd::DeclarationId id, const std::string &values,
                std::string *event = nullptr) {
  const VariantRef value = parsed(values.c_str());
  std::vector<eventd::Entry> composed;
  const Declaration *from = nullptr;
  Outcome outcome = registry.compose(caller, id, values_of(value.get()), &composed, &from);
  // Printed here, while value is still alive, because the composed entries are bare pointers that
  // may lead into it.
  if (outcome && event != nullptr) *event = printed(from->id, composed);
  return outcome;
}

class RegistryTest : public ::testing::Test {
 protected:
  eventd::DeclarationId declare(const char *owner, const char *layout = source_layout) {
    // The 0 stays if the declare is refused. It is no valid id, since ids start at 1, so callers
    // can tell failure from success.
    eventd::DeclarationId id = 0;
    const Outcome outcome = declare_in(registry_, owner, layout, &id);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(outcome) << outcome.message;
    return id;
  }

  Outcome send(const char *caller, eventd::DeclarationId id, const char *values, std::string *event = nullptr) {
    return send_in(registry_, caller, id, values, event);
  }

  Registry registry_;
};

TEST_F(RegistryTest, DeclarationsGetIncreasingIdsAndRecordTheirOwner) {
  const auto first = declare(":1.1");
  const auto second = declare(":1.2");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  const Declaration *const found = registry_.find(second);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->owner, ":1.2");
  EXPECT_EQ(found->credentials.uid, 1001u);
  EXPECT_EQ(found->credentials.pid, 22u);
  EXPECT_STREQ(eventd::DeclarationPath{second}.c_str(), "/io/configuration_event/EventService/declarations/2");
  // The layout makes the full round trip: text to variant, to the registry's copy, and back to
  // text.
  EXPECT_EQ(printed_layout(*found), printed(parsed(source_layout).get()));
}

TEST_F(RegistryTest, IdsAreNotReusedAfterAnUndeclare) {
  const auto first = declare(":1.1");
  Declaration withdrawn;
  ASSERT_TRUE(registry_.undeclare(":1.1", first, &withdrawn));
  EXPECT_EQ(withdrawn.id, first);
  EXPECT_EQ(registry_.find(first), nullptr);
  // The registry is empty again at this point, so an id taken from the count or from the first gap
  // would be 1; the counter gives 2. A late call with the old id therefore cannot reach someone
  // else's declaration.
  EXPECT_EQ(declare(":1.1"), first + 1);
}

TEST(RegistryIds, TheLastIdIsGivenOnceAndThenDeclaresAreRefused) {
  // The second argument is the first id to give out, here the largest that 32 bits hold. Counting
  // past it would wrap to 0, which means no declaration, so the next declare has to be refused.
  Registry registry{{}, 0xffffffffu};
  const char *const layout = "[('k', '', false, '', '', '', @as [])]";
  eventd::DeclarationId id = 0;
  ASSERT_TRUE(declare_in(registry, ":1.1", layout, &id));
  EXPECT_EQ(id, 0xffffffffu);
  EXPECT_EQ(declare_in(registry, ":1.1", layout).refusal, Refusal::limit_exceeded);
}

TEST_F(RegistryTest, AnEventCarriesTheFixedAndTheSetKeysInLayoutOrder) {
  const auto id = declare(":1.1");
  std::string event;
  // The caller sets data before id, but the event follows the layout: id comes second and data
  // last. The key type is neither fixed nor set, so it is left out rather than sent empty.
  ASSERT_TRUE(send(":1.1", id, "{'data': 'x', 'id': '7'}", &event));
  EXPECT_EQ(event, "(1, {'service': 'net', 'id': '7', 'object': 'eth0', 'data': 'x'})");
  // An empty dictionary has no type of its own to infer, hence the annotation. Just the fixed keys
  // remain.
  ASSERT_TRUE(send(":1.1", id, "@a{ss} {}", &event));
  EXPECT_EQ(event, "(1, {'service': 'net', 'object': 'eth0'})");
}

TEST_F(RegistryTest, AnotherConnectionsDeclarationIsRefused) {
  const auto id = declare(":1.1");
  EXPECT_EQ(send(":1.2", id, "{'id': '7'}").refusal, Refusal::access_denied);
  Declaration withdrawn;
  EXPECT_EQ(registry_.undeclare(":1.2", id, &withdrawn).refusal, Refusal::access_denied);
  EXPECT_NE(registry_.find(id), nullptr);
  // Id 2 was not given to anyone, so the refusal is about the argument and not about access:
  // existence is told apart from ownership.
  EXPECT_EQ(send(":1.2", id + 1, "{'id': '7'}").refusal, Refusal::invalid_args);
}

TEST_F(RegistryTest, WithdrawingAPeerTakesAllItsDeclarationsInDeclareOrder) {
  const auto a = declare(":1.1");
  const auto other = declare(":1.2");
  // The other peer's declaration lies between the two, so the withdrawal has to pick by owner and
  // cannot take a run of neighbouring ids.
  const auto b = declare(":1.1");
  const std::vector<Declaration> withdrawn = registry_.withdraw_all(":1.1");
  ASSERT_EQ(withdrawn.size(), 2u);
  EXPECT_EQ(withdrawn[0].id, a);
  EXPECT_EQ(withdrawn[1].id, b);
  EXPECT_TRUE(registry_.owned_by(":1.1").empty());
  EXPECT_EQ(registry_.find(a), nullptr);
  EXPECT_NE(registry_.find(other), nullptr);
  EXPECT_TRUE(send(":1.2", other, "{'id': '1'}"));
  // A peer that declared nothing gives an empty list, not an error.
  EXPECT_TRUE(registry_.withdraw_all(":1.9").empty());
}

// Only a path spelt as the daemon spells it names a declaration.
TEST(DeclarationPaths, NameTheirIdExactly) {
  // An id of 0 means that the path names no declaration. 4294967295 is the largest 32-bit id and
  // one more must not wrap to 0 or be cut short; 07 and 1a show that a leading zero or trailing
  // characters are not skipped over.
  const std::pair<const char *, eventd::DeclarationId> cases[] = {
      {"/io/configuration_event/EventService/declarations/7", 7},
      {"/io/configuration_event/EventService/declarations/4294967295", 0xffffffffu},
      {"/io/configuration_event/EventService/declarations/4294967296", 0},
      {"/io/configuration_event/EventService/declarations/07", 0},
      {"/io/configuration_event/EventService/declarations/0", 0},
      {"/io/configuration_event/EventService/declarations/1/x", 0},
      {"/io/configuration_event/EventService/declarations/", 0},
      {"/io/configuration_event/EventService/declarations", 0},
      {"/io/configuration_event/EventService/declarations/1a", 0},
  };
  for (const auto &[path, id] : cases) EXPECT_EQ(eventd::path_id(path), id) << path;
  EXPECT_EQ(eventd::path_id(eventd::DeclarationPath{123}.c_str()), 123u);
}

struct InvalidLayout {
  // Becomes the end of the test's name, so it has to be unique in its table and hold only letters
  // and digits.
  const char *name;
  std::string layout;
  const char *message;  // part of the refusal's message
};

// Builds the text of a layout with count keys named k0, k1 and so on, none of them fixed. The
// count has to be at least 1, because a bare [] has no type and would not parse.
std::string many_keys(int count) {
  std::string layout = "[";
  for (int i = 0; i < count; ++i)
    layout += (i ? ", ('k" : "('k") + std::to_string(i) + "', '', false, '', '', '', @as [])";
  return layout + "]";
}

std::string long_string(std::size_t bytes) { return std::string(bytes, 'x'); }

// GoogleTest finds this overload through the type's namespace. It keeps failure output to the
// case's name instead of a dump of the struct, whose layout can run to thousands of characters.
void PrintTo(const InvalidLayout &layout, std::ostream *out) { *out << layout.name; }

class InvalidLayouts : public RegistryTest, public ::testing::WithParamInterface<InvalidLayout> {};

TEST_P(InvalidLayouts, AreRefusedWithWhatIsWrong) {
  const Outcome outcome = declare_in(registry_, ":1.1", GetParam().layout);
  EXPECT_EQ(outcome.refusal, Refusal::invalid_args);
  EXPECT_NE(outcome.message.find(GetParam().message), std::string::npos) << outcome.message;
  // A refused layout leaves neither a declaration nor an entry for its owner.
  EXPECT_TRUE(registry_.declarations().empty());
  EXPECT_TRUE(registry_.owned_by(":1.1").empty());
}

// The counted cases go one past the bound: 257 keys for 256, 65 tags (t0 to t64) for 64, and 4097
// bytes for strings. TheLargestSaneLayoutIsAccepted holds the other side of the bound, so change
// the two together.
INSTANTIATE_TEST_SUITE_P(
    Table, InvalidLayouts,
    ::testing::Values(
        InvalidLayout{"NoKeys", "@a(ssbsssas) []", "no keys"},
        InvalidLayout{"EmptyKey", "[('', '', false, '', '', '', @as [])]", "empty name"},
        InvalidLayout{"KeyTwice", "[('a', '', false, '', '', '', @as []), ('b', '', false, '', '', '', @as []),"
                                  " ('a', 'v', true, '', '', '', @as [])]",
                      "\"a\" appears twice"},
        InvalidLayout{"ValueOnAKeyNotFixed", "[('a', 'v', false, '', '', '', @as [])]", "not fixed but carries"},
        InvalidLayout{"EmptyTag", "[('a', '', false, '', '', '', ['t', ''])]", "empty tag"},
        InvalidLayout{"TooManyKeys", many_keys(257), "more than 256 keys"},
        InvalidLayout{"TooManyTags",
                      "[('a', '', false, '', '', '', [" + [] {
                        std::string tags;
                        for (int i = 0; i < 65; ++i) tags += (i ? ", 't" : "'t") + std::to_string(i) + "'";
                        return tags;
                      }() + "])]",
                      "more than 64 tags"},
        InvalidLayout{"LongKey", "[('" + long_string(4097) + "', '', false, '', '', '', @as [])]", "longer than"},
        InvalidLayout{"LongValue", "[('a', '" + long_string(4097) + "', true, '', '', '', @as [])]", "longer than"},
        InvalidLayout{"LongTag", "[('a', '', false, '', '', '', ['" + long_string(4097) + "'])]", "longer than"}),
    [](const ::testing::TestParamInfo<InvalidLayout> &info) { return std::string{info.param.name}; });

TEST_F(RegistryTest, TheLargestSaneLayoutIsAccepted) {
  // 256 keys and, below, 4096 bytes for both key and value sit exactly at the bounds that the
  // table above passes by one.
  EXPECT_NE(declare(":1.1", many_keys(256).c_str()), 0u);
  const std::string layout = "[('" + long_string(4096) + "', '" + long_string(4096) + "', true, '', '', '', @as [])]";
  EXPECT_NE(declare(":1.1", layout.c_str()), 0u);
}

struct InvalidSend {
  const char *name;
  const char *values;
  const char *message;
};

void PrintTo(const InvalidSend &send, std::ostream *out) { *out << send.name; }

class InvalidSends : public RegistryTest, public ::testing::WithParamInterface<InvalidSend> {};

TEST_P(InvalidSends, AreRefusedWithWhatIsWrong) {
  const auto id = declare(":1.1");
  const Outcome outcome = send(":1.1", id, GetParam().values);
  EXPECT_EQ(outcome.refusal, Refusal::invalid_args);
  EXPECT_NE(outcome.message.find(GetParam().message), std::string::npos) << outcome.message;
  std::string event;
  // The unknown and the repeated key come after a valid id, so a registry that kept part of the
  // refused send would show it in this event.
  EXPECT_TRUE(send(":1.1", id, "{'id': '1'}", &event));  // nothing left behind
  EXPECT_EQ(event, "(1, {'service': 'net', 'id': '1', 'object': 'eth0'})");
}

INSTANTIATE_TEST_SUITE_P(
    Table, InvalidSends,
    ::testing::Values(InvalidSend{"UnknownKey", "{'id': '1', 'colour': 'red'}", "\"colour\" is not a key"},
                      InvalidSend{"FixedKey", "{'service': 'other'}", "\"service\" is a fixed key"},
                      InvalidSend{"KeyTwice", "[{'id', '1'}, {'type', 't'}, {'id', '2'}]", "\"id\" is set twice"}),
    [](const ::testing::TestParamInfo<InvalidSend> &info) { return std::string{info.param.name}; });


// ---- Per-connection limits ----------------------------------------------

// Small limits: the source layout's fixed keys and values have 20 bytes.
constexpr eventd::Limits small_limits{2, 8, 40, 128};

// A fixture with limits small enough to reach by hand: 2 declarations per connection, 8 bytes per
// value and 40 bytes of keys and values per event.
class RegistryLimits : public ::testing::Test {
 protected:
  Outcome declare(const char *owner, const std::string &layout, eventd::DeclarationId *id = nullptr) {
    return declare_in(registry_, owner, layout, id);
  }

  Outcome send(eventd::DeclarationId id, const std::string &values) { return send_in(registry_, ":1.1", id, values); }

  Registry registry_{small_limits};
};

// Checks both the kind of refusal and a part of its message; the message names the option that
// sets the limit, so a send stopped by the wrong limit fails here.
void expect_over(const Outcome &outcome, const std::string &message) {
  EXPECT_EQ(outcome.refusal, Refusal::limit_exceeded);
  EXPECT_NE(outcome.message.find(message), std::string::npos) << outcome.message;
}

TEST_F(RegistryLimits, DeclarationsPerConnectionAreCountedAndFreedByAnUndeclare) {
  eventd::DeclarationId first = 0;
  ASSERT_TRUE(declare(":1.1", source_layout, &first));
  ASSERT_TRUE(declare(":1.1", source_layout));
  expect_over(declare(":1.1", source_layout), "at most 2 declarations per connection (--max-declarations)");
  // The refused third declare was not counted, so undeclaring one of the two frees exactly one
  // place.
  EXPECT_EQ(registry_.owned_by(":1.1").size(), 2u);
  EXPECT_TRUE(declare(":1.2", source_layout));  // another connection has its own count
  EXPECT_TRUE(send(first, "{'id': '1'}"));
  Declaration withdrawn;
  ASSERT_TRUE(registry_.undeclare(":1.1", first, &withdrawn));
  EXPECT_TRUE(declare(":1.1", source_layout));
}

// Holds a pair of inputs on either side of a limit. The layout table below uses the same struct,
// with whole layouts in place of a send's values.
struct SizeLimit {
  const char *name;
  std::string at_limit;  // values of a send of the source layout
  std::string over;      // one byte more
  const char *message;
};

void PrintTo(const SizeLimit &limit, std::ostream *out) { *out << limit.name; }

class SendSizeLimits : public RegistryLimits, public ::testing::WithParamInterface<SizeLimit> {};

TEST_P(SendSizeLimits, AreReachedButNotPassed) {
  eventd::DeclarationId id = 0;
  ASSERT_TRUE(declare(":1.1", source_layout, &id));
  EXPECT_TRUE(send(id, GetParam().at_limit));
  expect_over(send(id, GetParam().over), GetParam().message);
  EXPECT_TRUE(send(id, "{'id': '1'}"));  // nothing left behind
}

// Each case passes one limit alone. An id of 9 bytes makes an event of 20 + 2 + 9 = 31 bytes, well
// under 40, so it is the value limit that refuses it; in the Event case both values stay within 8
// bytes and only the sum is too large.
INSTANTIATE_TEST_SUITE_P(
    Table, SendSizeLimits,
    ::testing::Values(
        SizeLimit{"Value", "{'id': '12345678'}", "{'id': '123456789'}",
                  "the value of key \"id\" has 9 bytes: at most 8 bytes per value (--max-value-size)"},
        SizeLimit{"ValueAfterOthers", "{'data': 'x', 'id': '12345678'}", "{'data': 'x', 'id': '123456789'}",
                  "at most 8 bytes per value (--max-value-size)"},
        // 20 fixed, then 2 + 8 and 4 + 6 (or 7) bytes.
        SizeLimit{"Event", "{'id': '12345678', 'data': '123456'}", "{'id': '12345678', 'data': '1234567'}",
                  "the event has 41 bytes of keys and values: at most 40 bytes per event (--max-event-size)"}),
    [](const ::testing::TestParamInfo<SizeLimit> &info) { return std::string{info.param.name}; });

class LayoutSizeLimits : public RegistryLimits, public ::testing::WithParamInterface<SizeLimit> {};

// Every event carries the fixed keys, so they must fit one.
TEST_P(LayoutSizeLimits, AreReachedButNotPassed) {
  EXPECT_TRUE(declare(":1.1", GetParam().at_limit));
  expect_over(declare(":1.1", GetParam().over), GetParam().message);
  // The layout at the limit stays declared and the one over it adds nothing.
  EXPECT_EQ(registry_.owned_by(":1.1").size(), 1u);
}

// FixedKeys counts 11 + 8 + 13 + 8 = 40 bytes, and one more letter in the second name makes 41.
// The key named free is not fixed, so its 4 bytes do not count at declare time.
INSTANTIATE_TEST_SUITE_P(
    Table, LayoutSizeLimits,
    ::testing::Values(
        SizeLimit{"FixedValue", "[('k', '12345678', true, '', '', '', @as [])]",
                  "[('k', '123456789', true, '', '', '', @as [])]",
                  "the fixed value of key \"k\" has 9 bytes: at most 8 bytes per value (--max-value-size)"},
        SizeLimit{"FixedKeys",
                  "[('aaaaaaaaaaa', '12345678', true, '', '', '', @as []),"
                  " ('bbbbbbbbbbbbb', '12345678', true, '', '', '', @as []), ('free', '', false, '', '', '', @as [])]",
                  "[('aaaaaaaaaaa', '12345678', true, '', '', '', @as []),"
                  " ('bbbbbbbbbbbbbb', '12345678', true, '', '', '', @as [])]",
                  "the fixed keys and values have 41 bytes: at most 40 bytes per event (--max-event-size)"}),
    [](const ::testing::TestParamInfo<SizeLimit> &info) { return std::string{info.param.name}; });

// ---- Bytes of layouts and declarations ----------------------------------

// The bytes of a Declare's body carrying layout, as GDBus writes the message.
std::size_t body_bytes(const std::string &layout) {
  // Measures a whole message, headers included. The two messages compared below differ only in the
  // array, so the headers cancel out in the subtraction.
  const auto blob_bytes = [](const std::string &text) {
    GDBusMessage *const message = g_dbus_message_new_method_call(":1.1", "/p", "i.f", "m");
    g_dbus_message_set_body(message, g_variant_new_parsed(("(@a(ssbsssas) " + text + ",)").c_str()));
    gsize size = 0;
    guchar *const blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    g_free(blob);
    g_object_unref(message);
    return static_cast<std::size_t>(size);
  };
  // The subtraction also removes the empty array's own 8 bytes, 4 of length and 4 of padding up to
  // the first struct, so they are added back. For one_key that gives 48 + 8 = 56.
  return blob_bytes(layout) - blob_bytes("[]") + 8;  // an empty array: its length, padded to 8
}

std::size_t wire_bytes(const std::string &layout) {
  // The parsed variant is a temporary that lives until the end of this full expression, long
  // enough for the layout that points into it to be measured.
  return eventd::layout_wire_bytes(layout_of(parsed(layout.c_str()).get()));
}

// The measure the limits count must be what a message carries: never less,
// and more only by the last key's padding.
TEST(LayoutWireBytes, AreWhatAMessageCarries) {
  std::string tags = "[";
  // Tag lengths run from 1 to 7 and round again, so that strings end at every offset from the
  // 4-byte boundary at which the next one starts. 64 tags is the most a key may have.
  for (int i = 0; i < 64; ++i) tags += (i ? ", '" : "'") + std::string(static_cast<std::size_t>(i % 7 + 1), 't') + "'";
  tags += "]";
  for (const std::string &layout :
       {std::string{source_layout}, "[('a', '', false, '', '', '', @as [])]"s,
        "[('abcde', 'xy', true, 'n', 'nice', 'v', ['t'])]"s, "[('k', '', false, '', '', '', " + tags + ")]",
        "[('k', '" + std::string(4096, 'v') + "', true, 'ns', 'kn', 'vn', ['a', 'bc']), ('l', '', false, "
        "'', '', '', " + tags + ")]"}) {
    // The layout with abcde carries 70 bytes: 8 for the array's start and 62 for its key, which
    // does not end on a multiple of 8. The measure may then be anything from 70 to 77.
    const std::size_t carried = body_bytes(layout);
    EXPECT_GE(wire_bytes(layout), carried) << layout;
    EXPECT_LT(wire_bytes(layout), carried + 8) << layout;
  }
}

// One key of 56 bytes a message: 48 and the array's 8.
constexpr const char *one_key = "[('a', '', false, '', '', '', @as [])]";

// Sets just the three byte limits and leaves the others at their defaults.
eventd::Limits bytes_limits(std::size_t layout, std::size_t connection, std::size_t all) {
  eventd::Limits limits;
  limits.layout_bytes = layout;
  limits.declarations_bytes = connection;
  limits.listing_bytes = all;
  return limits;
}

TEST(RegistryBytes, ALayoutAtItsBoundIsAcceptedAndOneOverRefused) {
  // The bounds of 56 and 55 below rest on this size. In a message the key takes 8 bytes for its
  // name with padding, 8 for the value, 4 for the flag, 8 for each of three empty strings and 4
  // for the empty tag array: 48, plus 8 for the array. The other limits are 1 MiB, far out of
  // reach.
  ASSERT_EQ(wire_bytes(one_key), 56u);
  Registry at{bytes_limits(56, 1 << 20, 1 << 20)};
  EXPECT_TRUE(declare_in(at, ":1.1", one_key));
  Registry under{bytes_limits(55, 1 << 20, 1 << 20)};
  expect_over(declare_in(under, ":1.1", one_key), "the layout has 56 bytes: at most 55 bytes per layout "
                                                  "(--max-layout-size)");
  EXPECT_TRUE(under.owned_by(":1.1").empty());
  // The refusal comes without the bytes being counted, so the total stays 0.
  EXPECT_EQ(under.bytes(), 0u);
}

// Each declaration of one_key by ":1.N" counts 56 + 4 + 512 bytes.
constexpr std::size_t one_key_declaration = 572;

TEST(RegistryBytes, AConnectionsDeclarationsAreBoundedAndFreedByUndeclareAndWithdrawal) {
  ASSERT_EQ(eventd::declaration_bytes(56, ":1.1"), one_key_declaration);
  // Room for exactly two: 2 * 572 = 1144, and a third would make 1716.
  Registry registry{bytes_limits(56, 2 * one_key_declaration, 1 << 20)};
  eventd::DeclarationId first = 0;
  ASSERT_TRUE(declare_in(registry, ":1.1", one_key, &first));
  ASSERT_TRUE(declare_in(registry, ":1.1", one_key));
  EXPECT_EQ(registry.bytes_of(":1.1"), 2 * one_key_declaration);
  expect_over(declare_in(registry, ":1.1", one_key),
              "the connection's declarations would have 1716 bytes: at most 1144 bytes of declarations per "
              "connection (--max-declarations-size)");
  EXPECT_TRUE(declare_in(registry, ":1.2", one_key));  // another connection has its own
  Declaration withdrawn;
  ASSERT_TRUE(registry.undeclare(":1.1", first, &withdrawn));
  EXPECT_TRUE(declare_in(registry, ":1.1", one_key));
  registry.withdraw_all(":1.1");
  EXPECT_EQ(registry.bytes_of(":1.1"), 0u);
  // Only the declaration of :1.2 is left; the withdrawal gave back the bytes of both from :1.1,
  // the one declared after the undeclare included.
  EXPECT_EQ(registry.bytes(), one_key_declaration);
  EXPECT_TRUE(declare_in(registry, ":1.1", one_key));
}

TEST(RegistryBytes, AllDeclarationsTogetherAreBoundedAcrossConnections) {
  // The connection bound is too high to matter, so the sum over all owners decides: three
  // declarations fill 1716 bytes and a fourth, from a peer with none, would make 2288.
  Registry registry{bytes_limits(56, 1 << 20, 3 * one_key_declaration)};
  for (const char *const owner : {":1.1", ":1.1", ":1.2"}) ASSERT_TRUE(declare_in(registry, owner, one_key));
  expect_over(declare_in(registry, ":1.3", one_key),
              "the service's declarations would have 2288 bytes: at most 1716 bytes of declarations in all "
              "(--max-listing-size)");
  EXPECT_TRUE(registry.owned_by(":1.3").empty());
  // Frees two of the three places, which :1.3 then fills. The last declare is refused although its
  // peer holds just one declaration, because the total is full again.
  registry.withdraw_all(":1.1");
  EXPECT_TRUE(declare_in(registry, ":1.3", one_key));
  EXPECT_TRUE(declare_in(registry, ":1.3", one_key));
  expect_over(declare_in(registry, ":1.2", one_key), "(--max-listing-size)");
}

}  // namespace
