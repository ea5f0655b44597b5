// SPDX-License-Identifier: MIT
// Writes the view tests' hand-made history (history_events.h) to a
// database, for the browser test: view_history_fill URI
#include "history_events.h"

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: view_history_fill URI\n", stderr);
    return 2;
  }
  const std::string problem = view_test::write_hand_made_history(argv[1]);
  if (problem.empty()) return 0;
  std::fprintf(stderr, "view_history_fill: %s\n", problem.c_str());
  return 1;
}
