// Each many-declaration or many-event path must grow linearly: the time for
// 2N at most 2.3 times the time for N. Prints the ratios; exits non-zero
// when one is exceeded.
#include "bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace configuration_event::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t base = 50000;
constexpr double allowed = 2.3;
constexpr int tries = 3;

std::vector<std::string> objects(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("object" + std::to_string(i));
  return names;
}

// The journal would hold every call; it is cleared as the benchmarks do.
void clear_journal_now_and_then(const PrivateHandle &handle, std::size_t index) {
  if (index % 1024 == 1023) local_event_control_clear_calls(handle.control());
}

void declare_all(const PrivateHandle &handle, const std::vector<std::string> &names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    handle.declare(names[i].c_str());
    clear_journal_now_and_then(handle, i);
  }
}

// A scenario sets up a handle for count items, then runs the timed part.
struct Scenario {
  const char *name;
  LocalEventDelivery delivery;
  std::function<void(const PrivateHandle &, const std::vector<std::string> &)> set_up;
  std::function<void(const PrivateHandle &, const std::vector<std::string> &)> timed;
};

void no_set_up(const PrivateHandle &, const std::vector<std::string> &) {}

void release_ready(const PrivateHandle &handle, const std::vector<std::string> &) {
  local_event_control_release_all(handle.control());
}

const Scenario scenarios[] = {
    {"declare", LOCAL_EVENT_DELIVERY_SYNCHRONOUS, no_set_up, declare_all},
    {"send to each", LOCAL_EVENT_DELIVERY_SYNCHRONOUS, declare_all,
     [](const PrivateHandle &handle, const std::vector<std::string> &names) {
       for (std::size_t i = 0; i < names.size(); ++i) {
         handle.send(names[i].c_str(), "id");
         clear_journal_now_and_then(handle, i);
       }
     }},
    {"undeclare each", LOCAL_EVENT_DELIVERY_SYNCHRONOUS, declare_all,
     [](const PrivateHandle &handle, const std::vector<std::string> &names) {
       for (std::size_t i = 0; i < names.size(); ++i) {
         handle.undeclare(names[i].c_str());
         clear_journal_now_and_then(handle, i);
       }
     }},
    {"free", LOCAL_EVENT_DELIVERY_SYNCHRONOUS,
     [](const PrivateHandle &handle, const std::vector<std::string> &names) {
       declare_all(handle, names);
       local_event_control_clear_calls(handle.control());
     },
     [](const PrivateHandle &handle, const std::vector<std::string> &) {
       const_cast<PrivateHandle &>(handle).free_handle();
     }},
    // Queued before the declaration is confirmed, flushed when it is.
    {"flush queued events", LOCAL_EVENT_DELIVERY_HELD,
     [](const PrivateHandle &handle, const std::vector<std::string> &names) {
       release_ready(handle, names);
       handle.declare("queued");
       for (std::size_t i = 0; i < names.size(); ++i) handle.send("queued", "id");
     },
     [](const PrivateHandle &handle, const std::vector<std::string> &) {
       local_event_control_release_all(handle.control());
     }},
    // Undeclares wait for an outstanding send, then go out together.
    {"deferred undeclares", LOCAL_EVENT_DELIVERY_HELD,
     [](const PrivateHandle &handle, const std::vector<std::string> &names) {
       release_ready(handle, names);
       for (const std::string &name : names) handle.declare(name.c_str());
       local_event_control_release_all(handle.control());
       handle.send(names.front().c_str(), "id");
       for (const std::string &name : names) handle.undeclare(name.c_str());
       local_event_control_clear_calls(handle.control());
     },
     [](const PrivateHandle &handle, const std::vector<std::string> &) {
       local_event_control_release_all(handle.control());
     }},
};

double seconds(const Scenario &scenario, std::size_t count) {
  const std::vector<std::string> names = objects(count);
  double best = 1e30;
  for (int attempt = 0; attempt < tries; ++attempt) {
    PrivateHandle handle{scenario.delivery};
    scenario.set_up(handle, names);
    const auto start = Clock::now();
    scenario.timed(handle, names);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

// only: run the scenarios whose name holds it; NULL runs all.
int run(const char *only) {
  bool failed = false;
  std::printf("%-22s %12s %12s %8s\n", "", "N = 50000", "N = 100000", "ratio");
  for (const Scenario &scenario : scenarios) {
    if (only != nullptr && std::strstr(scenario.name, only) == nullptr) continue;
    const double once = seconds(scenario, base);
    const double twice = seconds(scenario, 2 * base);
    const double ratio = twice / once;
    const bool ok = ratio <= allowed;
    failed = failed || !ok;
    std::printf("%-22s %10.1fms %10.1fms %7.2fx %s\n", scenario.name, once * 1e3, twice * 1e3, ratio,
                ok ? "ok" : "FAIL");
  }
  return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}

}  // namespace configuration_event::bench

int main(int argc, char **argv) { return configuration_event::bench::run(argc > 1 ? argv[1] : nullptr); }
