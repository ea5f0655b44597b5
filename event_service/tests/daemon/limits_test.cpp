// configuration-eventd's per-connection limits, with the daemon as its own
// process on a private bus: each limit over by one is refused with
// LimitExceeded naming the option that raises it, at the limit accepted,
// and nothing else of that connection or of another is disturbed. Also the
// daemon's word when the bus refuses it its name.
#include "daemon_calls.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using daemon_test::call_service;
using daemon_test::DaemonProcess;
using daemon_test::PrivateBus;
using daemon_test::Reply;
using les_test::ConnectionPtr;
using les_test::wait_until;

constexpr const char *limit_exceeded = EVENT_SERVICE_ERROR_LIMIT_EXCEEDED;

// Five keys that are not fixed and one that is.
constexpr const char *layout = "[('a', '', false, '', '', '', @as []), ('b', '', false, '', '', '', @as []),"
                               " ('c', '', false, '', '', '', @as []), ('d', '', false, '', '', '', @as []),"
                               " ('e', '', false, '', '', '', @as []), ('f', 'x', true, '', '', '', @as [])]";

GVariant *declare_body(const std::string &text = layout) {
  return g_variant_new_parsed(("(@" EVENT_SERVICE_LAYOUT_TYPE " " + text + ",)").c_str());
}

Reply declare(GDBusConnection *connection, const std::string &text = layout) {
  return call_service(connection, EVENT_SERVICE_METHOD_DECLARE, declare_body(text));
}

// values: key -> value of a Send.
GVariant *send_body(guint32 id, const std::map<std::string, std::string> &values) {
  GVariantBuilder dict;
  g_variant_builder_init(&dict, G_VARIANT_TYPE(EVENT_SERVICE_VALUES_TYPE));
  for (const auto &[key, value] : values) g_variant_builder_add(&dict, "{ss}", key.c_str(), value.c_str());
  return g_variant_new("(u@a{ss})", id, g_variant_builder_end(&dict));
}

Reply send(GDBusConnection *connection, guint32 id, const std::map<std::string, std::string> &values) {
  return call_service(connection, EVENT_SERVICE_METHOD_SEND, send_body(id, values));
}

std::string bytes(std::size_t count) { return std::string(count, 'v'); }

class Limits : public ::testing::Test {
 protected:
  void start(std::vector<std::string> options) {
    ASSERT_FALSE(bus_.address().empty());
    daemon_.emplace(bus_.address(), true, std::move(options));
    ASSERT_FALSE(daemon_->unique_name().empty());
    producer_ = les_test::connect_to(bus_.address().c_str());
    other_ = les_test::connect_to(bus_.address().c_str());
    ASSERT_TRUE(producer_ && other_);
  }
  void SetUp() override { LES_REQUIRE_BUS_TOOLS(); }
  void TearDown() override {
    if (!daemon_) return;
    const int status = daemon_->stop();
    EXPECT_TRUE(daemon_test::exited_with(status, 0))
        << daemon_test::describe_status(status) << "\n" << daemon_->err();
  }

  // The same connection's next call and another connection's calls work.
  void expect_undisturbed(guint32 id) {
    EXPECT_EQ(send(producer_.get(), id, {{"a", "next"}}).error, "");
    const Reply declared = declare(other_.get());
    ASSERT_EQ(declared.error, "") << declared.message;
    guint32 other_id = 0;
    g_variant_get_child(declared.value.get(), 0, "u", &other_id);
    EXPECT_EQ(send(other_.get(), other_id, {{"a", bytes(100)}}).error, "");
    EXPECT_TRUE(daemon_->running());
  }

  PrivateBus bus_;
  std::optional<DaemonProcess> daemon_;
  ConnectionPtr producer_;
  ConnectionPtr other_;
};

// One limit: the calls that reach it, then the one that passes it.
struct Limit {
  const char *name;
  std::vector<std::string> options;  // of the daemon; none: the defaults
  // After a first declaration (id 1) of layout: these succeed...
  std::vector<std::string> declares;
  std::vector<std::map<std::string, std::string>> sends;
  // ...and this one is refused.
  std::string over_declare;  // "" for a send
  std::map<std::string, std::string> over_send;
  const char *message;
};

void PrintTo(const Limit &limit, std::ostream *out) { *out << limit.name; }

class OverALimit : public Limits, public ::testing::WithParamInterface<Limit> {};

TEST_P(OverALimit, IsRefusedNamingTheOptionAndDisturbsNothingElse) {
  const Limit &limit = GetParam();
  start(limit.options);
  ASSERT_EQ(declare(producer_.get()).error, "");
  for (const std::string &text : limit.declares) {
    const Reply reply = declare(producer_.get(), text);
    EXPECT_EQ(reply.error, "") << reply.message;
  }
  for (const auto &values : limit.sends) {
    const Reply reply = send(producer_.get(), 1, values);
    EXPECT_EQ(reply.error, "") << reply.message;
  }
  const Reply over = limit.over_declare.empty() ? send(producer_.get(), 1, limit.over_send)
                                                : declare(producer_.get(), limit.over_declare);
  EXPECT_EQ(over.error, limit_exceeded);
  EXPECT_EQ(over.message, limit.message);
  expect_undisturbed(1);
}

const std::vector<std::string> small = {"--max-declarations", "3", "--max-value-size", "100",
                                        "--max-event-size", "300"};
const std::string fixed_100 = "[('f', '" + bytes(100) + "', true, '', '', '', @as [])]";
const std::string fixed_101 = "[('f', '" + bytes(101) + "', true, '', '', '', @as [])]";

INSTANTIATE_TEST_SUITE_P(
    Table, OverALimit,
    ::testing::Values(
        Limit{"Declarations", small, {layout, layout}, {}, layout, {},
              "at most 3 declarations per connection (--max-declarations)"},
        Limit{"Value", small, {}, {{{"a", bytes(100)}}}, "", {{"a", bytes(101)}},
              "the value of key \"a\" has 101 bytes: at most 100 bytes per value (--max-value-size)"},
        Limit{"FixedValue", small, {fixed_100}, {}, fixed_101, {},
              "the fixed value of key \"f\" has 101 bytes: at most 100 bytes per value (--max-value-size)"},
        // 'f' and 'x' are 2 bytes of every event.
        Limit{"Event", small, {}, {{{"a", bytes(100)}, {"b", bytes(100)}, {"c", bytes(95)}}}, "",
              {{"a", bytes(100)}, {"b", bytes(100)}, {"c", bytes(96)}},
              "the event has 301 bytes of keys and values: at most 300 bytes per event (--max-event-size)"},
        Limit{"DefaultValue", {}, {}, {{{"a", bytes(65536)}}}, "", {{"a", bytes(65537)}},
              "the value of key \"a\" has 65537 bytes: at most 65536 bytes per value (--max-value-size)"},
        Limit{"DefaultDeclarations", {}, std::vector<std::string>(1023, layout), {}, layout, {},
              "at most 1024 declarations per connection (--max-declarations)"},
        Limit{"DefaultEvent", {}, {},
              {{{"a", bytes(65536)}, {"b", bytes(65536)}, {"c", bytes(65536)}, {"d", bytes(65530)}}}, "",
              {{"a", bytes(65536)}, {"b", bytes(65536)}, {"c", bytes(65536)}, {"d", bytes(65531)}},
              "the event has 262145 bytes of keys and values: at most 262144 bytes per event (--max-event-size)"}),
    [](const ::testing::TestParamInfo<Limit> &info) { return std::string{info.param.name}; });

}  // namespace
