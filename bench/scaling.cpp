// SPDX-License-Identifier: MIT
// Each many-declaration or many-event path must grow linearly: the time for
// 2N at most 2.3 times the time for N, with N = 100,000, so that both sizes
// outgrow the last-level cache and the ratio is not the cache's. Prints the
// ratios; exits non-zero when one is exceeded. An argument runs only the
// scenarios whose name holds it.
#include "scenarios.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

namespace configuration_event::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t base = 100000;
constexpr double allowed = 2.3;
constexpr int tries = 3;
constexpr int rounds = 3;

// The best of a few runs, each on a fresh handle whose control journals
// nothing, in a child process of its own so that neither size inherits the
// other's heap.
double seconds(const Scenario &scenario, std::size_t count) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return 0.0;
  const pid_t child = fork();
  if (child == 0) {
    const std::vector<std::string> names = objects(count);
    double best = 1e30;
    for (int attempt = 0; attempt < tries; ++attempt) {
      PrivateHandle handle{scenario.delivery};
      local_event_control_set_journal(handle.control(), FALSE);
      scenario.set_up(handle, names);
      const auto start = Clock::now();
      scenario.measured(handle, names);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    const bool written = write(pipe_ends[1], &best, sizeof best) == static_cast<ssize_t>(sizeof best);
    _exit(written ? EXIT_SUCCESS : EXIT_FAILURE);
  }
  close(pipe_ends[1]);
  double best = 0.0;
  if (child < 0 || read(pipe_ends[0], &best, sizeof best) != static_cast<ssize_t>(sizeof best)) best = 0.0;
  close(pipe_ends[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return best;
}

// The two sizes take turns, so that a burst of load from elsewhere on the
// machine cannot fall on one of them only; each keeps its best.
std::pair<double, double> best_of_rounds(const Scenario &scenario) {
  double once = 1e30;
  double twice = 1e30;
  for (int round = 0; round < rounds; ++round) {
    once = std::min(once, seconds(scenario, base));
    twice = std::min(twice, seconds(scenario, 2 * base));
  }
  return {once, twice};
}

}  // namespace

int run(const char *only) {
  bool failed = false;
  std::printf("%-22s %12s %12s %8s\n", "", "N = 100000", "N = 200000", "ratio");
  for (const Scenario *scenario : scenarios_matching(only)) {
    const auto [once, twice] = best_of_rounds(*scenario);
    const double ratio = once > 0.0 ? twice / once : 0.0;
    const bool ok = once > 0.0 && twice > 0.0 && ratio <= allowed;
    failed = failed || !ok;
    std::printf("%-22s %10.1fms %10.1fms %7.2fx %s\n", scenario->name, once * 1e3, twice * 1e3, ratio,
                ok ? "ok" : "FAIL");
  }
  return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}

}  // namespace configuration_event::bench

int main(int argc, char **argv) { return configuration_event::bench::run(argc > 1 ? argv[1] : nullptr); }
