/* SPDX-License-Identifier: MIT */
// The paths that handle many declarations or events, each set up for N
// items and then run: timed by configuration_event_scaling, counted in
// instructions by configuration_event_callgrind_driver.
#ifndef CONFIGURATION_EVENT_BENCH_SCENARIOS_H
#define CONFIGURATION_EVENT_BENCH_SCENARIOS_H

#include "bench.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace configuration_event::bench {

inline std::vector<std::string> objects(std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.push_back("object" + std::to_string(i));
  return names;
}

inline void declare_all(const PrivateHandle &handle, const std::vector<std::string> &names) {
  for (const std::string &name : names) handle.declare(name.c_str());
}

// A scenario sets up a handle for count items, then runs the measured part.
struct Scenario {
  const char *name;
  LocalEventDelivery delivery;
  std::function<void(const PrivateHandle &, const std::vector<std::string> &)> set_up;
  std::function<void(PrivateHandle &, const std::vector<std::string> &)> measured;
};

inline void no_set_up(const PrivateHandle &, const std::vector<std::string> &) {}

inline void release_held(const PrivateHandle &handle) { local_event_control_release_all(handle.control()); }

inline const std::vector<Scenario> &scenarios() {
  static const std::vector<Scenario> all = {
      {"declare", LOCAL_EVENT_DELIVERY_SYNCHRONOUS, no_set_up,
       [](PrivateHandle &handle, const std::vector<std::string> &names) { declare_all(handle, names); }},
      {"send to each", LOCAL_EVENT_DELIVERY_SYNCHRONOUS, declare_all,
       [](PrivateHandle &handle, const std::vector<std::string> &names) {
         for (const std::string &name : names) handle.send(name.c_str(), "id");
       }},
      {"undeclare each", LOCAL_EVENT_DELIVERY_SYNCHRONOUS, declare_all,
       [](PrivateHandle &handle, const std::vector<std::string> &names) {
         for (const std::string &name : names) handle.undeclare(name.c_str());
       }},
      {"free", LOCAL_EVENT_DELIVERY_SYNCHRONOUS, declare_all,
       [](PrivateHandle &handle, const std::vector<std::string> &) { handle.free_handle(); }},
      // Queued before the declaration is confirmed, flushed when it is.
      {"flush queued events", LOCAL_EVENT_DELIVERY_HELD,
       [](const PrivateHandle &handle, const std::vector<std::string> &names) {
         release_held(handle);
         handle.declare("queued");
         for (std::size_t i = 0; i < names.size(); ++i) handle.send("queued", "id");
       },
       [](PrivateHandle &handle, const std::vector<std::string> &) { release_held(handle); }},
      // Undeclares wait for an outstanding send, then go out together.
      {"deferred undeclares", LOCAL_EVENT_DELIVERY_HELD,
       [](const PrivateHandle &handle, const std::vector<std::string> &names) {
         release_held(handle);
         declare_all(handle, names);
         release_held(handle);
         handle.send(names.front().c_str(), "id");
         for (const std::string &name : names) handle.undeclare(name.c_str());
       },
       [](PrivateHandle &handle, const std::vector<std::string> &) { release_held(handle); }},
  };
  return all;
}

// The scenarios whose name holds only; all for NULL.
inline std::vector<const Scenario *> scenarios_matching(const char *only) {
  std::vector<const Scenario *> found;
  for (const Scenario &scenario : scenarios())
    if (only == nullptr || std::strstr(scenario.name, only) != nullptr) found.push_back(&scenario);
  return found;
}

}  // namespace configuration_event::bench

#endif  // CONFIGURATION_EVENT_BENCH_SCENARIOS_H
