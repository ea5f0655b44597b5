// SPDX-License-Identifier: MIT
// Runs the benchmarks, then prints each of ours as a ratio against its
// reference, the parser against its floor, and each against memcpy of the
// same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace configuration_event::bench {

// Registers the benchmarks at run time, runs them through a console reporter that also remembers
// their times, and prints a table of ratios from those times. The benchmark names are the link
// between the steps: a row is found only if its benchmarks were registered under the
// part/kind/shape names that the table looks up. Registration must therefore come before the run,
// and the run before the table.
void register_change_string_benchmarks();
void register_handle_benchmarks();

namespace {

// Keeps each benchmark's time, the median when repeated, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) record(run);
    ConsoleReporter::ReportRuns(runs);
  }

  // A median wins over a single time. 0.0 means that nothing was recorded under the name, which
  // callers must check before dividing.
  double time_of(const std::string &name) const {
    const auto median = medians_.find(name);
    if (median != medians_.end()) return median->second;
    const auto single = times_.find(name);
    return single != times_.end() ? single->second : 0.0;
  }

 private:
  // Failed runs leave no entry. With repetitions, each plain run overwrites the one before it,
  // while the median arrives as an aggregate under the same run name and goes into its own map.
  void record(const Run &run) {
    if (run.error_occurred) return;
    const std::string name = run.run_name.str();
    // The adjusted time is per iteration and in the benchmark's own time unit, so the ratios hold
    // only between benchmarks that share a unit.
    if (run.run_type == Run::RT_Iteration) times_[name] = run.GetAdjustedRealTime();
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") medians_[name] = run.GetAdjustedRealTime();
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> medians_;
};

void print_ratios(const RatioReporter &reporter) {
  std::printf("\n%-8s %-11s %18s %14s %15s\n", "", "input", "reference / ours", "ours / floor", "ours / memcpy");
  for (const char *const part : {"writer", "parser"}) {
    for (const char *const shape : {"typical", "large", "long_value", "worst_case"}) {
      // The names built here look like "writer/ours/typical".
      const std::string suffix = std::string{"/"} + shape;
      const double ours = reporter.time_of(part + std::string{"/ours"} + suffix);
      const double reference = reporter.time_of(part + std::string{"/reference"} + suffix);
      const double copy = reporter.time_of(part + std::string{"/memcpy"} + suffix);
      const double floor = reporter.time_of(part + std::string{"/floor"} + suffix);
      // A filtered or failed benchmark reads as 0.0, so its row is dropped rather than divided by
      // zero.
      if (ours <= 0.0 || reference <= 0.0 || copy <= 0.0) continue;
      // The floor is optional: without one its column stays blank. With ours at 100 and the
      // reference at 300, the first ratio prints 3.00x, so higher is better there and lower is
      // better in the other two.
      if (floor > 0.0)
        std::printf("%-8s %-11s %17.2fx %13.2fx %14.2fx\n", part, shape, reference / ours, ours / floor, ours / copy);
      else
        std::printf("%-8s %-11s %17.2fx %14s %14.2fx\n", part, shape, reference / ours, "", ours / copy);
    }
  }
}

}  // namespace
}  // namespace configuration_event::bench

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever is left is a mistake.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  configuration_event::bench::register_change_string_benchmarks();
  configuration_event::bench::register_handle_benchmarks();
  configuration_event::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  configuration_event::bench::print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
