// SPDX-License-Identifier: MIT
// Completions that find their counter at zero, which no well-behaved
// producer delivers, leave it there.
#include "internal.h"

#include <gtest/gtest.h>

namespace {

using namespace configuration_event;

TEST(InternalTest, CompletionsAtZeroLeaveTheCountersAtZero) {
  int not_a_producer = 0;
  ConfigurationEvent *const handle = configuration_event_new(nullptr, &not_a_producer);
  SendInFlight stray;  // never handed to a producer
  stray.handle = handle;
  on_event_sent(&stray, g_error_new_literal(CONFIGURATION_EVENT_ERROR, 0, "late"));
  EXPECT_EQ(handle->pending_sends, 0);
  on_undeclared(RecordRef::create(handle).release(), nullptr);
  EXPECT_EQ(handle->pending_undeclares, 0);
  configuration_event_free(handle);
}

}  // namespace
