// SPDX-License-Identifier: MIT
// BusSource, the GSource that drives an sd-bus connection, on a private
// bus: a connection flooded with messages shares its context with the
// context's other sources instead of holding it until the flood is over.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "../src/bus/bus_source.h"
#include "bus_support.h"

namespace {

using les::bus::BusSource;
using les::bus::SdBusClosePtr;
using les::bus::SdBusSlotPtr;
using les_test::wait_until;

// A connection of ours on a bus, driven from the default main context, that
// counts the Flood signals it receives.
class Receiver {
 public:
  explicit Receiver(const std::string &address) {
    sd_bus *raw = nullptr;
    EXPECT_GE(sd_bus_new(&raw), 0);
    bus_.reset(raw);
    EXPECT_GE(sd_bus_set_address(raw, address.c_str()), 0);
    EXPECT_GE(sd_bus_set_bus_client(raw, 1), 0);
    EXPECT_GE(sd_bus_start(raw), 0);
    sd_bus_slot *filter = nullptr;
    EXPECT_GE(sd_bus_add_filter(raw, &filter, count, this), 0);
    filter_.reset(filter);
    source_.emplace(raw, g_main_context_default(), this, failed);
  }

  std::string unique_name() const {
    const char *name = nullptr;
    return sd_bus_get_unique_name(bus_.get(), &name) >= 0 ? name : "";
  }
  // Bytes on the connection's socket that it has not read yet.
  int unread() const {
    int bytes = 0;
    return ioctl(sd_bus_get_fd(bus_.get()), FIONREAD, &bytes) == 0 ? bytes : -1;
  }
  guint floods() const { return floods_; }
  guint probes() const { return probes_; }

 private:
  static int count(sd_bus_message *message, void *self, sd_bus_error *) {
    auto &receiver = *static_cast<Receiver *>(self);
    if (sd_bus_message_is_signal(message, "org.example.Test", "Flood") > 0) ++receiver.floods_;
    if (sd_bus_message_is_signal(message, "org.example.Test", "Probe") > 0) ++receiver.probes_;
    return 0;
  }
  static void failed(void *, int error) { ADD_FAILURE() << "the connection failed: " << g_strerror(-error); }

  SdBusClosePtr bus_;
  SdBusSlotPtr filter_;
  std::optional<BusSource> source_;  // last: goes before the bus
  guint floods_ = 0;
  guint probes_ = 0;
};

void emit(GDBusConnection *sender, const std::string &to, const gchar *member) {
  EXPECT_TRUE(g_dbus_connection_emit_signal(sender, to.c_str(), "/", "org.example.Test", member, nullptr, nullptr));
}

TEST(BusSource, AFloodedConnectionLetsTheContextsOtherSourcesRunWhileItReads) {
  LES_REQUIRE_BUS_TOOLS();
  constexpr guint flood = 200;  // small signals: all of them fit in the socket's buffer
  const harness_gtest::PrivateBus bus;
  Receiver receiver{bus.address()};
  ASSERT_TRUE(wait_until([&] { return !receiver.unique_name().empty(); }));
  const les_test::ConnectionPtr sender = les_test::connect_to(bus.address().c_str());
  ASSERT_TRUE(sender);
  // Once the probe is in, nothing is left unread: the flood is all there is.
  emit(sender.get(), receiver.unique_name(), "Probe");
  ASSERT_TRUE(g_dbus_connection_flush_sync(sender.get(), nullptr, nullptr));
  ASSERT_TRUE(wait_until([&] { return receiver.probes() == 1 && receiver.unread() == 0; }));

  // Every signal of the flood has the same size: the first tells it.
  emit(sender.get(), receiver.unique_name(), "Flood");
  ASSERT_TRUE(g_dbus_connection_flush_sync(sender.get(), nullptr, nullptr));
  ASSERT_TRUE(process_harness::wait_for([&] { return receiver.unread() > 0; }));
  const int size = receiver.unread();
  for (guint i = 1; i < flood; ++i) emit(sender.get(), receiver.unique_name(), "Flood");
  ASSERT_TRUE(g_dbus_connection_flush_sync(sender.get(), nullptr, nullptr));
  ASSERT_TRUE(process_harness::wait_for([&] { return receiver.unread() == size * static_cast<int>(flood); }))
      << receiver.unread() << " bytes of " << size * flood;

  // An idle source of the same priority notes how far the flood got each time it runs.
  std::vector<guint> seen;
  struct Idle {
    std::vector<guint> *seen;
    const Receiver *receiver;
  } idle{&seen, &receiver};
  const guint idle_id = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto &self = *static_cast<Idle *>(data);
        self.seen->push_back(self.receiver->floods());
        return G_SOURCE_CONTINUE;
      },
      &idle, nullptr);
  ASSERT_TRUE(wait_until([&] { return receiver.floods() == flood; }));
  g_source_remove(idle_id);
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.front(), flood) << "the flood held the context until it was over";
  EXPECT_GT(std::count_if(seen.begin(), seen.end(), [&](guint n) { return n > 0 && n < flood; }), 1)
      << testing::PrintToString(seen);
}

// Whether the default context's poll, right after its prepare, would
// return at once: something is ready or woke the context up.
bool poll_would_return_at_once() {
  GMainContext *const context = g_main_context_default();
  EXPECT_TRUE(g_main_context_acquire(context));
  gint priority = 0;
  g_main_context_prepare(context, &priority);
  std::vector<GPollFD> fds(8);
  gint timeout = 0;
  gint count = 0;
  while ((count = g_main_context_query(context, priority, &timeout, fds.data(), static_cast<gint>(fds.size()))) >
         static_cast<gint>(fds.size()))
    fds.resize(static_cast<std::size_t>(count));
  const bool ready = g_poll(fds.data(), static_cast<guint>(count), 0) > 0;
  g_main_context_check(context, priority, fds.data(), count);
  g_main_context_dispatch(context);
  g_main_context_release(context);
  return ready;
}

// An idle connection lets the context sleep: preparing the source must
// not wake the context it is about to poll in.
TEST(BusSource, AnIdleConnectionLetsThePollWait) {
  LES_REQUIRE_BUS_TOOLS();
  const harness_gtest::PrivateBus bus;
  Receiver receiver{bus.address()};
  ASSERT_TRUE(wait_until([&] { return !receiver.unique_name().empty() && receiver.unread() == 0; }));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(poll_would_return_at_once());
  EXPECT_FALSE(poll_would_return_at_once());
}

}  // namespace
