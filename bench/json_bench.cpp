// SPDX-License-Identifier: MIT
// The bridge's JSON per event: event_json on a typical event and on one
// with many changes, and the string writer on plain and non-ASCII text.
#include "encoding.h"
#include "json.h"  // tools/json

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Times two layers of JSON output: whole events through bridge::event_json and single strings
// through json::append_string. The inputs are built before each timing loop, so only the
// serialization is measured. The benchmark argument sets how many settings the event carries.
// Throughput counts output bytes for events but input bytes for strings, so the two rates don't
// compare directly.
bridge::Declaration source() {
  bridge::Declaration declaration;
  declaration.id = 7;
  declaration.service = "network";
  declaration.object = "eth0";
  declaration.interface = "ipv4";
  return declaration;
}

std::string change_string(int pairs) {
  std::string text;
  for (int index = 0; index < pairs; ++index) {
    if (!text.empty()) text += ' ';
    text += "\"setting" + std::to_string(index) + "=192.168.0." + std::to_string(index) + "/24\"";
  }
  return text;
}

bridge::Pairs values(int pairs) {
  const std::string changes = change_string(pairs);
  return {{"topic0", "Device"},      {"topic1", "Configuration"},
          {"service", "network"},    {"object", "eth0"},
          {"interface", "ipv4"},     {"id", "2"},
          {"type", "changed_entries"}, {"configuration_changes", changes},
          {"configuration_data", "2 " + changes}};
}

void event_json(benchmark::State &state) {
  const bridge::Declaration declaration = source();
  const bridge::Pairs event = values(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = bridge::event_json(declaration, event, 2, 1798068675123456);
    // The inputs never change, so the last iteration's size stands for each of them in the total
    // below.
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(event_json)->Arg(2)->Arg(32);

void json_string(benchmark::State &state, const std::string &text) {
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer's capacity in practice, so iterations after the first measure
    // writing rather than allocation.
    out.clear();
    json::append_string(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(json_string, ascii, std::string(256, 'a'));
// Each round appends 15 bytes mixing one- to four-byte sequences, so 18 rounds give 270 bytes and
// no character is cut at the end.
BENCHMARK_CAPTURE(json_string, utf8, [] {
  std::string text;
  while (text.size() < 256) text += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 ";
  return text;
}());

}  // namespace

BENCHMARK_MAIN();
