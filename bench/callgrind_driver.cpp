// SPDX-License-Identifier: MIT
// Runs work for counting its instructions under callgrind:
//   OPERATION COUNT      send, append or parse, COUNT times after a warm-up;
//   scenario NAME COUNT  the scenario NAME (bench/scenarios.h) for COUNT
//                        items, its measured part inside measured_part(),
//                        which scripts/callgrind gives --toggle-collect.
#include "scenarios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Performs work in fixed amounts, so that two counts of instructions can be compared. The main
// function picks the path by the number of arguments: four with "scenario" first lead to
// run_scenario, three lead to run. run_scenario keeps the lookup, the object names and the set-up
// outside this function, whose C linkage gives it a plain symbol name and whose noinline keeps it
// a real call that a tool can find. run has no such border: its warm-up and set-up belong to the
// same process total.
extern "C" __attribute__((noinline)) void measured_part(const configuration_event::bench::Scenario *scenario,
                                                       configuration_event::bench::PrivateHandle *handle,
                                                       const std::vector<std::string> *names) {
  scenario->measured(*handle, *names);
}

namespace configuration_event::bench {
namespace {

constexpr long warm_up = 1000;

}  // namespace

int run_scenario(const char *name, long count) {
  const Scenario *found = nullptr;
  for (const Scenario &scenario : scenarios())
    if (std::strcmp(scenario.name, name) == 0) found = &scenario;
  if (found == nullptr) {
    std::fprintf(stderr, "unknown scenario %s\n", name);
    return EXIT_FAILURE;
  }
  const std::vector<std::string> names = objects(static_cast<std::size_t>(count));
  PrivateHandle handle{found->delivery};
  // Off before set_up, so that neither the set-up nor the measured part runs with the journal on.
  local_event_control_set_journal(handle.control(), FALSE);
  found->set_up(handle, names);
  measured_part(found, &handle, &names);
  return EXIT_SUCCESS;
}

int run(const char *operation, long count) {
  const PrivateHandle handle;
  handle.declare("eth0");
  const Pairs pairs = make_pairs(Shape::typical);
  const std::string text = write_pairs(pairs, reference_append_pair);
  // COUNT comes on top of the warm-up: 500 makes 1500 rounds, and two runs with different counts
  // differ by their extra rounds alone.
  for (long round = 0; round < warm_up + count; ++round) {
    // Clears at rounds 0, 1024, 2048 and so on; round 0 also drops what declare left behind.
    if (round % 1024 == 0) local_event_control_clear_calls(handle.control());
    if (std::strcmp(operation, "send") == 0) {
      handle.build_change_string(pairs);
      handle.send("eth0", "eth0");
    } else if (std::strcmp(operation, "append") == 0) {
      handle.build_change_string(pairs);
    } else if (std::strcmp(operation, "parse") == 0) {
      // The table belongs to the caller, so the cost of freeing it is part of a parse round.
      g_hash_table_unref(configuration_event_get_hashtable_from_change_string(text.c_str()));
    } else {
      std::fprintf(stderr, "unknown operation %s\n", operation);
      return EXIT_FAILURE;
    }
  }
  return EXIT_SUCCESS;
}

}  // namespace configuration_event::bench

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "scenario") == 0)
    return configuration_event::bench::run_scenario(argv[2], std::atol(argv[3]));
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s send|append|parse COUNT\n       %s scenario NAME COUNT\n", argv[0], argv[0]);
    return EXIT_FAILURE;
  }
  return configuration_event::bench::run(argv[1], std::atol(argv[2]));
}
