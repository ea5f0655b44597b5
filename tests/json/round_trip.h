/* SPDX-License-Identifier: MIT */
// Python's json module as a second, strict reader of the tools' JSON
// (json_round_trip.py, whose path the test target defines as
// JSON_ROUND_TRIP): what it reads in json, one document a line, and writes
// back. The tools' writer gives the very same text.
#ifndef CONFIGURATION_EVENT_TESTS_JSON_ROUND_TRIP_H
#define CONFIGURATION_EVENT_TESTS_JSON_ROUND_TRIP_H

#include "process_harness.h"

#include <glib.h>

#include <string>

namespace json_test {

inline process_harness::ProgramResult python_round_trip(const std::string &json) {
  const process_harness::TempDir dir{"json-round-trip"};
  const std::string path = dir.file("in.json");
  if (!g_file_set_contents(path.c_str(), json.data(), static_cast<gssize>(json.size()), nullptr))
    return {std::nullopt, "", "", "cannot write " + path};
  return process_harness::run_program({"python3", JSON_ROUND_TRIP, path}, "");
}

}  // namespace json_test

#endif  // CONFIGURATION_EVENT_TESTS_JSON_ROUND_TRIP_H
