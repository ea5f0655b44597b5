// SPDX-License-Identifier: MIT
// LOCAL_EVENT_BUS_TIMEOUT_MS as the bus client reads it, and its backoff
// between attempts to reconnect.
#include <gtest/gtest.h>

#include <set>

#include "../src/bus/connector.h"

namespace {

struct Case {
  const char *text;  // nullptr: unset
  guint expected_ms;
};

TEST(BusTimeout, AValueFrom1To3600000MillisecondsHoldsAndAnythingElseGivesTheDefault) {
  const Case cases[] = {{nullptr, 25000}, {"300", 300},  {"1", 1},         {"3600000", 3600000},
                        {"0", 25000},      {"3600001", 25000}, {"", 25000}, {" 300", 25000},
                        {"+300", 25000},   {"-300", 25000},   {"300ms", 25000}, {"0x10", 25000},
                        {"18446744073709551616", 25000}};
  for (const Case &c : cases) {
    if (c.text == nullptr)
      g_unsetenv("LOCAL_EVENT_BUS_TIMEOUT_MS");
    else
      g_setenv("LOCAL_EVENT_BUS_TIMEOUT_MS", c.text, TRUE);
    EXPECT_EQ(les::bus::bus_timeout_ms(), c.expected_ms) << (c.text != nullptr ? c.text : "(unset)");
  }
  g_unsetenv("LOCAL_EVENT_BUS_TIMEOUT_MS");
}

// Each step within a tenth of 100 ms doubled up to 10 s: the bands do not
// overlap, so each step is told from its neighbours. A fixed seed makes the
// jitter the same every run.
TEST(Backoff, GrowsFromTheShortestStepToTheLongestInOrderAndStartsOverWhenReset) {
  g_random_set_seed(20240601);
  les::bus::Backoff backoff;
  const guint steps[] = {100, 200, 400, 800, 1600, 3200, 6400, 10000, 10000, 10000};
  for (int round = 0; round < 2; ++round) {
    for (const guint step : steps) {
      const guint delay = backoff.next_ms();
      EXPECT_GE(delay, step - step / 10) << "round " << round << ", step " << step;
      EXPECT_LE(delay, step + step / 10) << "round " << round << ", step " << step;
    }
    backoff.reset();
  }
}

// Producers that lose their bus together do not all come back at once.
TEST(Backoff, EachStepVariesAtRandom) {
  g_random_set_seed(20240601);
  les::bus::Backoff backoff;
  std::set<guint> first_steps;
  for (int i = 0; i < 20; ++i) {
    first_steps.insert(backoff.next_ms());
    backoff.reset();
  }
  EXPECT_GT(first_steps.size(), 1u);
}

}  // namespace
