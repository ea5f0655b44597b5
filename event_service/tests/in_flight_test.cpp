// SPDX-License-Identifier: MIT
// The bus client's table of calls awaiting a reply, on its own.
#include <gtest/gtest.h>

#include "../src/bus/in_flight.h"

namespace {

using les::bus::InFlight;

TEST(InFlight, AReplyTakesItsCallOnceAndTheOldestAwaitedCallSetsTheDeadline) {
  InFlight calls;
  // Each call is added with its key, the value take() hands back, and its deadline: take(7) gives
  // 0, and 100 is the deadline.
  calls.add(7, 0, 100);
  calls.add(8, 1, 200);
  calls.add(9, 2, 300);
  EXPECT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls.take(8), 1U) << "replies may come out of order";
  EXPECT_EQ(calls.take(8), std::nullopt) << "a second reply to one call is ignored";
  EXPECT_EQ(calls.take(42), std::nullopt);
  EXPECT_EQ(calls.next_deadline(), 100);
  EXPECT_EQ(calls.take(7), 0U);
  // With 7 and 8 taken only call 9 is left, so the deadline moves from 100 to 300.
  EXPECT_EQ(calls.next_deadline(), 300) << "answered calls no longer count";
  EXPECT_EQ(calls.size(), 1U);
}

TEST(InFlight, ExpiredCallsComeOldestFirstUntilTakenAndOnlyOnceDue) {
  InFlight calls;
  calls.add(1, 10, 100);
  calls.add(2, 11, 100);
  calls.add(3, 12, 250);
  EXPECT_EQ(calls.take_expired(99), std::nullopt);
  // Calls 1 and 2 share deadline 100, so the order of adding decides. take_expired() gives the
  // key, 1, while take() gives the stored value, 10.
  EXPECT_EQ(calls.take_expired(200), 1U);
  EXPECT_EQ(calls.take_expired(200), 1U) << "still awaited until taken";
  EXPECT_EQ(calls.take(1), 10U);
  EXPECT_EQ(calls.take_expired(200), 2U);
  EXPECT_EQ(calls.take(2), 11U);
  EXPECT_EQ(calls.take_expired(200), std::nullopt);
  // Call 3 is not due until 250, yet any() finds it, as it looks at no deadline.
  EXPECT_EQ(calls.any(), 3U);
  EXPECT_EQ(calls.take(3), 12U);
  EXPECT_EQ(calls.any(), std::nullopt);
  EXPECT_EQ(calls.next_deadline(), std::nullopt);
}

}  // namespace
