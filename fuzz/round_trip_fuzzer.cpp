// SPDX-License-Identifier: MIT
// What the writer puts on a handle, the parser must give back: the input is
// split at NUL bytes into key, value, key, value...; empty keys are skipped,
// as the format cannot carry them, and a later key wins over an earlier one.
#include "internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<std::string> fields_of(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      fields.emplace_back();
    else
      fields.back() += static_cast<char>(data[i]);
  }
  return fields;
}

void mismatch(const char *what, const std::string &key) {
  std::fprintf(stderr, "round trip lost a pair: %s (key of %zu bytes)\n", what, key.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::vector<std::string> fields = fields_of(data, size);
  // The handle never calls its producer unless something is declared or sent.
  int not_a_producer = 0;
  ConfigurationEvent *const handle = configuration_event_new(nullptr, &not_a_producer);
  std::map<std::string, std::string> expected;
  configuration_event_initialize_change_string(handle);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i].empty()) continue;
    configuration_event_append_escaped_pair_to_change_string(handle, fields[i].c_str(), fields[i + 1].c_str());
    expected[fields[i]] = fields[i + 1];
  }
  // The text is private to the handle; this target links the library's
  // objects to read it, as a send would.
  GHashTable *const table = configuration_event_get_hashtable_from_change_string(handle->change_string->str);
  if (g_hash_table_size(table) != expected.size()) mismatch("size differs", {});
  for (const auto &pair : expected) {
    const auto *const value = static_cast<const gchar *>(g_hash_table_lookup(table, pair.first.c_str()));
    if (value == nullptr) mismatch("key missing", pair.first);
    if (pair.second != value) mismatch("value differs", pair.first);
  }
  g_hash_table_unref(table);
  configuration_event_free(handle);
  return 0;
}
