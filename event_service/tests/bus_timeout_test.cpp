// LOCAL_EVENT_BUS_TIMEOUT_MS as the bus client reads it.
#include <gtest/gtest.h>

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

}  // namespace
