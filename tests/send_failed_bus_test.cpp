// SPDX-License-Identifier: MIT
// The handler of failed sends with the bus producer: configuration-eventd
// refusing values over its limit, and killed in the middle of a stream. The
// bus, the daemon and the python3-dbus subscriber that counts deliveries are
// processes of their own.
#include "client_support.h"
#include "configuration_event.h"
#include "local_event_service.h"

#include <gmock/gmock.h>

#include <csignal>
#include <functional>
#include <set>

namespace {

using daemon_test::DaemonProcess;
using testing::Each;
using testing::ElementsAreArray;

// What the handler heard of, and whether it was let go of.
struct Failures {
  std::vector<std::string> ids;
  std::set<int> codes;
  std::vector<std::string> messages;
  int destroyed = 0;

  static void on_failed(ConfigurationEvent *, const gchar *service, const gchar *object, const gchar *interface,
                        const gchar *id, const GError *error, gpointer self) {
    auto &failures = *static_cast<Failures *>(self);
    EXPECT_EQ(std::string{service} + "/" + object + "/" + interface, "network/eth0/ipv4");
    EXPECT_EQ(error->domain, LOCAL_EVENT_SERVICE_ERROR);
    failures.ids.emplace_back(id);
    failures.codes.insert(error->code);
    if (failures.messages.size() < 3) failures.messages.emplace_back(error->message);
  }
  static void on_destroy(gpointer self) { ++static_cast<Failures *>(self)->destroyed; }
};

// The ids of the events the subscriber printed, in the order they came.
// Ids here are digits, so the JSON text holds them as they are.
std::vector<std::string> delivered_ids(const client_test::Subscriber &subscriber) {
  static const std::string key = R"(["id", ")";
  std::vector<std::string> ids;
  for (const auto &line : subscriber.lines()) {
    const std::size_t start = line.find(key);
    if (start == std::string::npos) continue;
    const std::size_t begin = start + key.size();
    ids.push_back(line.substr(begin, line.find('"', begin) - begin));
  }
  return ids;
}

// Waits for done() with the main context running; done() reads the
// subscriber's whole output, so it is asked at most every 50 ms.
bool wait_iterating_every_50ms(const std::function<bool()> &done, double seconds) {
  gint64 next = 0;
  return process_harness::wait_iterating(
      [&] {
        if (g_get_monotonic_time() < next) return false;
        next = g_get_monotonic_time() + 50 * G_TIME_SPAN_MILLISECOND;
        return done();
      },
      seconds) || done();
}

class BusSendFailedTest : public testing::Test {
 protected:
  void start(std::vector<std::string> daemon_args = {}) {
    daemon.emplace(bus.address(), true, std::move(daemon_args));
    subscriber.emplace(bus.address(), std::vector<std::string>{"--print"});
    const AsyncProducerCreationArg arg{nullptr, nullptr, bus.address().c_str()};
    handle = configuration_event_new(const_cast<AsyncProducerCreationArg *>(&arg), nullptr);
    configuration_event_set_send_failed_handler(handle, Failures::on_failed, &failures, Failures::on_destroy);
    ASSERT_TRUE(configuration_event_declare(handle, "network", "eth0", "ipv4", nullptr));
  }
  void TearDown() override {
    if (handle != nullptr) configuration_event_free(handle);
    EXPECT_TRUE(process_harness::wait_iterating([&] { return failures.destroyed > 0; }, 60))
        << "the handle's release lets go of the handler";
    EXPECT_EQ(failures.destroyed, 1);
  }
  void send(const std::string &id, const std::string &value) {
    configuration_event_initialize_change_string(handle);
    configuration_event_append_escaped_pair_to_change_string(handle, "value", value.c_str());
    ASSERT_TRUE(configuration_event_send(handle, "network", "eth0", "ipv4", id.c_str(),
                                         CONFIGURATION_EVENT_TYPE_CHANGED_ENTRIES, nullptr));
  }

  daemon_test::PrivateBus bus;
  std::optional<DaemonProcess> daemon;
  std::optional<client_test::Subscriber> subscriber;
  ConfigurationEvent *handle = nullptr;
  Failures failures;
};

TEST_F(BusSendFailedTest, SendsTheDaemonRefusesAreReportedAndTheOthersDelivered) {
  start({"--max-value-size", "64"});
  std::vector<std::string> refused;
  std::vector<std::string> accepted;
  for (int i = 0; i < 300; ++i) {
    const std::string id = std::to_string(i);
    const bool too_big = i % 10 == 3;
    (too_big ? refused : accepted).push_back(id);
    send(id, too_big ? std::string(100, 'x') : "small");
  }
  ASSERT_TRUE(wait_iterating_every_50ms(
      [&] { return failures.ids.size() >= refused.size() && delivered_ids(*subscriber).size() >= accepted.size(); },
      60))
      << failures.ids.size() << " reported, " << delivered_ids(*subscriber).size() << " delivered";
  EXPECT_THAT(failures.ids, ElementsAreArray(refused));
  EXPECT_EQ(failures.codes, std::set<int>{LOCAL_EVENT_SERVICE_ERROR_REFUSED});
  EXPECT_THAT(failures.messages, Each(testing::HasSubstr("--max-value-size")));
  EXPECT_THAT(delivered_ids(*subscriber), ElementsAreArray(accepted));
}

// The user's case: sends accepted, the daemon gone mid-stream. The daemon
// is stopped before the second half is sent, so that it handles none of it
// when it is killed: the first half is delivered, the second reported.
TEST_F(BusSendFailedTest, DaemonKilledMidStreamEverySendIsDeliveredOrReported) {
  start();
  constexpr int half = 2500;
  std::vector<std::string> first;
  std::vector<std::string> second;
  for (int i = 0; i < 2 * half; ++i) (i < half ? first : second).push_back(std::to_string(i));
  for (const auto &id : first) send(id, "seq");
  ASSERT_TRUE(wait_iterating_every_50ms([&] { return delivered_ids(*subscriber).size() >= first.size(); }, 60));
  ASSERT_TRUE(process_harness::stop_and_wait(daemon->pid()));
  for (const auto &id : second) send(id, "seq");
  // Some of them onto the bus, to the stopped daemon.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  ASSERT_EQ(kill(daemon->pid(), SIGKILL), 0);
  ASSERT_TRUE(daemon->wait_exit(30).has_value());

  ASSERT_TRUE(process_harness::wait_iterating([&] { return failures.ids.size() >= second.size(); }, 60))
      << failures.ids.size() << " of " << second.size() << " reported";
  EXPECT_THAT(failures.ids, ElementsAreArray(second)) << "each once, in send order";
  EXPECT_THAT(failures.codes, Each(testing::AnyOf(LOCAL_EVENT_SERVICE_ERROR_NO_SERVICE,
                                                  LOCAL_EVENT_SERVICE_ERROR_DISCONNECTED)));
  EXPECT_THAT(delivered_ids(*subscriber), ElementsAreArray(first));
}

}  // namespace
