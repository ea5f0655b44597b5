// A private bus for tests, and waiting on the main context for it. Nothing
// here touches the host's own buses.
#ifndef LOCAL_EVENT_SERVICE_TEST_BUS_SUPPORT_H
#define LOCAL_EVENT_SERVICE_TEST_BUS_SUPPORT_H

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace les_test {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using TestDBusPtr = std::unique_ptr<GTestDBus, ObjectUnref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant *variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Why the bus tests cannot run here, or "" when they can. CI must have the
// tools, so there a missing one fails the test instead of skipping it.
inline std::string missing_bus_tools() {
  for (const char *tool : {"dbus-daemon", "dbus-monitor"}) {
    gchar *const path = g_find_program_in_path(tool);
    const bool found = path != nullptr;
    g_free(path);
    if (!found) return std::string{tool} + " not found (scripts/install-dependencies installs it)";
  }
  return {};
}

inline bool in_ci() {
  const char *const ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string{ci} != "false";
}

#define LES_REQUIRE_BUS_TOOLS()                             \
  do {                                                      \
    const std::string missing = les_test::missing_bus_tools(); \
    if (!missing.empty() && les_test::in_ci()) FAIL() << missing; \
    if (!missing.empty()) GTEST_SKIP() << missing;          \
  } while (0)

// Iterates the default main context until done() holds; false if it did not
// within a generous bound (the peers are other processes or threads). A
// tick wakes the loop for conditions no source reports, such as a file
// another process writes.
inline bool wait_until(const std::function<bool()> &done, guint seconds = 30) {
  bool expired = false;
  const guint timeout = g_timeout_add_seconds(
      seconds, [](gpointer flag) { *static_cast<bool *>(flag) = true; return G_SOURCE_REMOVE; },
      &expired);
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  if (!expired) g_source_remove(timeout);
  return done();
}

inline ConnectionPtr connect_to(const gchar *address) {
  const auto flags = static_cast<GDBusConnectionFlags>(
      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return ConnectionPtr{
      g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr)};
}

inline std::string printed(GVariant *variant) {
  if (variant == nullptr) return "NULL";
  gchar *const text = g_variant_print(variant, FALSE);
  std::string result{text};
  g_free(text);
  return result;
}

}  // namespace les_test

#endif  // LOCAL_EVENT_SERVICE_TEST_BUS_SUPPORT_H
