// SPDX-License-Identifier: MIT
// Heap allocations per send, warmed up: through the library, and the same
// event handed to the producer directly. The difference is the library's.
#include "allocation_count.h"
#include "bench.h"
#include "change_string_reference.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace configuration_event::bench {
namespace {

constexpr int rounds = 1000;

// Counts rounds of step after as many rounds of warm-up; the journal is
// cleared outside the count.
template <typename Step>
double per_round(const PrivateHandle &handle, Step step) {
  unsigned long total = 0;
  for (int round = 0; round < 2 * rounds; ++round) {
    local_event_control_clear_calls(handle.control());
    if (round < rounds) {
      step();
      continue;
    }
    total += step();
  }
  return static_cast<double>(total) / rounds;
}

}  // namespace

int run() {
  const PrivateHandle handle;
  handle.declare("eth0");
  const Declared declared = latest_declared(handle.control());
  const Pairs pairs = make_pairs(Shape::typical);
  const std::string changes = write_pairs(pairs, reference_append_pair);
  const std::string data = "eth0 " + changes;

  const double send_only = per_round(handle, [&]() {
    handle.build_change_string(pairs);
    allocation_count_start();
    handle.send("eth0", "eth0");
    return allocation_count_stop();
  });
  const double whole_cycle = per_round(handle, [&]() {
    allocation_count_start();
    handle.build_change_string(pairs);
    handle.send("eth0", "eth0");
    return allocation_count_stop();
  });
  const double producer = per_round(handle, [&]() {
    allocation_count_start();
    send_directly(declared, changes, data);
    return allocation_count_stop();
  });
  std::printf("allocations per typical send, warmed up\n");
  std::printf("  send through the library:                  %6.2f\n", send_only);
  std::printf("  build the change string and send:          %6.2f\n", whole_cycle);
  std::printf("  the producer alone, same event:            %6.2f\n", producer);
  std::printf("  the library's own (send - producer):       %6.2f\n", send_only - producer);
  std::printf("  the library's own (build and send - producer): %6.2f\n", whole_cycle - producer);
  return send_only - producer > 0.0 || whole_cycle - producer > 0.0 ? EXIT_FAILURE : EXIT_SUCCESS;
}

}  // namespace configuration_event::bench

int main() {
  // GLib's slice allocator would hide allocations in its own slabs.
  setenv("G_SLICE", "always-malloc", 1);
  return configuration_event::bench::run();
}
