// SPDX-License-Identifier: MIT
// The change string writer and parser against their plain GLib references
// and against memcpy of the same bytes.
#include "bench.h"
#include "change_string_reference.h"
#include "configuration_event.h"
#include "local_event_service.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace configuration_event::bench {
namespace {

struct HashTableUnref {
  void operator()(GHashTable *table) const noexcept { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

std::string text_of(const Pairs &pairs) { return write_pairs(pairs, reference_append_pair); }

void write_ours(benchmark::State &state, const Pairs &pairs) {
  PrivateHandle handle;
  for (auto _ : state) {
    handle.build_change_string(pairs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_of(pairs).size()));
}

// On a reused buffer, as the handle's change string is.
void write_reference(benchmark::State &state, const Pairs &pairs) {
  GString *const text = g_string_new(nullptr);
  for (auto _ : state) {
    g_string_truncate(text, 0);
    for (const auto &[key, value] : pairs) reference_append_pair(*text, key.c_str(), value.c_str());
    benchmark::DoNotOptimize(text->str);
  }
  g_string_free(text, TRUE);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_of(pairs).size()));
}

void copy_bytes(benchmark::State &state, const std::string &bytes) {
  std::vector<char> buffer(bytes.size() + 1);
  for (auto _ : state) {
    std::memcpy(buffer.data(), bytes.data(), bytes.size() + 1);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <GHashTable *(*Parse)(const gchar *)>
void parse_with(benchmark::State &state, const std::string &text) {
  for (auto _ : state) {
    const HashTablePtr table{Parse(text.c_str())};
    benchmark::DoNotOptimize(table.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

GHashTable *parse_ours(const gchar *text) { return configuration_event_get_hashtable_from_change_string(text); }

// What any parser returning this table pays without reading a byte of text:
// the pairs, already split and unescaped, copied into strings of their own
// and inserted. The parser's ratio to the reference cannot pass the floor's.
gchar *copy_of(const std::string &text) {
  auto *const copy = static_cast<gchar *>(g_malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void build_table_only(benchmark::State &state, const Pairs &pairs) {
  for (auto _ : state) {
    const HashTablePtr table{g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)};
    for (const auto &[key, value] : pairs) g_hash_table_replace(table.get(), copy_of(key), copy_of(value));
    benchmark::DoNotOptimize(table.get());
  }
}

}  // namespace

void register_change_string_benchmarks() {
  for (const auto &[shape, shape_name] : shapes) {
    const Pairs pairs = make_pairs(shape);
    const std::string text = text_of(pairs);
    const std::string suffix = std::string{"/"} + shape_name;
    benchmark::RegisterBenchmark(("writer/ours" + suffix).c_str(), write_ours, pairs);
    benchmark::RegisterBenchmark(("writer/reference" + suffix).c_str(), write_reference, pairs);
    benchmark::RegisterBenchmark(("writer/memcpy" + suffix).c_str(), copy_bytes, text);
    benchmark::RegisterBenchmark(("parser/ours" + suffix).c_str(), parse_with<parse_ours>, text);
    benchmark::RegisterBenchmark(("parser/reference" + suffix).c_str(), parse_with<reference_parse>, text);
    benchmark::RegisterBenchmark(("parser/floor" + suffix).c_str(), build_table_only, pairs);
    benchmark::RegisterBenchmark(("parser/memcpy" + suffix).c_str(), copy_bytes, text);
  }
}

}  // namespace configuration_event::bench
