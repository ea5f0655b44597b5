// SPDX-License-Identifier: MIT
// Sends, declarations and teardown through the library to a producer that
// completes everything inside the call and does nothing else.
#include "bench.h"
#include "change_string_reference.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace configuration_event::bench {
namespace {

// The control journals every call; clearing it now and then keeps its
// memory flat at a cost spread thin over the calls.
constexpr unsigned journal_span = 1024;

void clear_journal_now_and_then(LocalEventControl *control, unsigned &calls) {
  if (++calls % journal_span == 0) local_event_control_clear_calls(control);
}

void send_typical(benchmark::State &state) {
  const PrivateHandle handle;
  handle.declare("eth0");
  const Pairs pairs = make_pairs(Shape::typical);
  unsigned calls = 0;
  for (auto _ : state) {
    handle.build_change_string(pairs);
    benchmark::DoNotOptimize(handle.send("eth0", "eth0"));
    clear_journal_now_and_then(handle.control(), calls);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same event, prepared, filled and sent by hand: what the producer costs.
void send_to_producer_directly(benchmark::State &state) {
  const PrivateHandle handle;
  handle.declare("eth0");
  const Declared declared = latest_declared(handle.control());
  const std::string changes = write_pairs(make_pairs(Shape::typical), reference_append_pair);
  const std::string data = "eth0 " + changes;
  unsigned calls = 0;
  for (auto _ : state) {
    send_directly(declared, changes, data);
    clear_journal_now_and_then(handle.control(), calls);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void declare_and_undeclare(benchmark::State &state) {
  const PrivateHandle handle;
  unsigned calls = 0;
  for (auto _ : state) {
    handle.declare("eth0");
    handle.undeclare("eth0");
    clear_journal_now_and_then(handle.control(), calls);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void free_with_declarations(benchmark::State &state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> objects;
  for (std::size_t i = 0; i < count; ++i) objects.push_back("object" + std::to_string(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto handle = std::make_unique<PrivateHandle>();
    for (const std::string &object : objects) handle->declare(object.c_str());
    local_event_control_clear_calls(handle->control());
    state.ResumeTiming();
    handle->free_handle();
    state.PauseTiming();
    handle.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

}  // namespace

void register_handle_benchmarks() {
  benchmark::RegisterBenchmark("send/typical", send_typical);
  benchmark::RegisterBenchmark("send/producer_directly", send_to_producer_directly);
  benchmark::RegisterBenchmark("declare_undeclare", declare_and_undeclare);
  benchmark::RegisterBenchmark("free_with_declarations", free_with_declarations)->Arg(1000)->Arg(10000);
}

}  // namespace configuration_event::bench
