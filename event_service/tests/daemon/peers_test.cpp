// SPDX-License-Identifier: MIT
// The daemon's peer table on its own: a peer's calls wait for its
// credentials, in order and up to the limit, and a peer that leaves or
// whose uid the bus does not tell is forgotten.
#include "peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

using eventd::Admission;
using Peers = eventd::Peers<int>;

std::vector<int> numbers(const std::deque<int> &calls) { return {calls.begin(), calls.end()}; }

Admission admit(Peers &peers, const std::string &name, int number) { return peers.admit(name, number); }

TEST(Peers, CallsWaitInOrderUntilTheCredentialsAndThenRunAtOnce) {
  Peers peers{8};
  EXPECT_EQ(admit(peers, ":1.1", 1), Admission::ask);  // asked once
  EXPECT_EQ(admit(peers, ":1.1", 2), Admission::queued);
  EXPECT_EQ(admit(peers, ":1.2", 3), Admission::ask);  // each peer on its own
  EXPECT_TRUE(peers.awaiting(":1.1"));
  EXPECT_EQ(peers.known(":1.1"), nullptr);
  EXPECT_EQ(numbers(peers.arrived(":1.1", {1000, 11})), (std::vector<int>{1, 2}));
  ASSERT_NE(peers.known(":1.1"), nullptr);
  EXPECT_EQ(peers.known(":1.1")->uid, 1000u);
  EXPECT_EQ(peers.known(":1.1")->pid, 11u);
  EXPECT_EQ(admit(peers, ":1.1", 4), Admission::run);
  EXPECT_TRUE(peers.arrived(":1.1", {0, 0}).empty());  // a second answer changes nothing
  EXPECT_EQ(peers.known(":1.1")->uid, 1000u);
  EXPECT_TRUE(peers.awaiting(":1.2"));
}

TEST(Peers, OneCallOverTheLimitIsRefusedAndTheOthersStillWait) {
  Peers peers{2};
  EXPECT_EQ(admit(peers, ":1.1", 1), Admission::ask);
  EXPECT_EQ(admit(peers, ":1.1", 2), Admission::queued);
  EXPECT_EQ(admit(peers, ":1.1", 3), Admission::full);
  EXPECT_EQ(admit(peers, ":1.2", 4), Admission::ask);  // another peer has its own count
  EXPECT_EQ(numbers(peers.arrived(":1.1", {})), (std::vector<int>{1, 2}));
  EXPECT_EQ(eventd::too_many_waiting(2).message, "at most 2 calls waiting per connection (--max-pending-calls)");
}

// Refused (no uid) and left both hand back the waiting calls and forget
// the peer; an answer for a forgotten peer finds nothing.
TEST(Peers, APeerRefusedOrGoneIsForgotten) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "left" : "refused");
    Peers peers{8};
    admit(peers, ":1.1", 1);
    admit(peers, ":1.1", 2);
    EXPECT_EQ(numbers(gone ? peers.left(":1.1") : peers.refused(":1.1")), (std::vector<int>{1, 2}));
    EXPECT_FALSE(peers.awaiting(":1.1"));
    EXPECT_TRUE(peers.arrived(":1.1", {1000, 11}).empty());
    EXPECT_EQ(peers.known(":1.1"), nullptr);
    EXPECT_EQ(admit(peers, ":1.1", 3), Admission::ask);  // asked anew
  }
  Peers peers{8};
  admit(peers, ":1.1", 1);
  peers.arrived(":1.1", {});
  EXPECT_TRUE(peers.left(":1.1").empty());
  EXPECT_EQ(peers.known(":1.1"), nullptr);
}

TEST(Peers, ClearingHandsBackEveryWaitingCall) {
  Peers peers{8};
  admit(peers, ":1.1", 1);
  admit(peers, ":1.2", 2);
  admit(peers, ":1.1", 3);
  std::vector<int> all = numbers(peers.clear());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(peers.awaiting(":1.1"));
}

}  // namespace
