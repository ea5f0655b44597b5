/* SPDX-License-Identifier: MIT */
// A private bus for tests, and waiting on the main context for it, on the
// process harness (tests/harness). Nothing here touches the host's own
// buses.
#ifndef LOCAL_EVENT_SERVICE_TEST_BUS_SUPPORT_H
#define LOCAL_EVENT_SERVICE_TEST_BUS_SUPPORT_H

#include "harness_gtest.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace les_test {

using process_harness::ConnectionPtr;
using process_harness::ObjectUnref;
using TestDBusPtr = std::unique_ptr<GTestDBus, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant *variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

using harness_gtest::in_ci;
using harness_gtest::missing_bus_tools;

#define LES_REQUIRE_BUS_TOOLS() HARNESS_REQUIRE_BUS_TOOLS()

// Iterates the default main context until done() holds; false if it did not
// within a generous bound (the peers are other processes or threads).
inline bool wait_until(const std::function<bool()> &done, guint seconds = 30) {
  return process_harness::wait_iterating(done, seconds);
}

inline ConnectionPtr connect_to(const gchar *address) { return process_harness::connect_to(address); }

inline std::string printed(GVariant *variant) {
  if (variant == nullptr) return "NULL";
  gchar *const text = g_variant_print(variant, FALSE);
  std::string result{text};
  g_free(text);
  return result;
}

}  // namespace les_test

#endif  // LOCAL_EVENT_SERVICE_TEST_BUS_SUPPORT_H
